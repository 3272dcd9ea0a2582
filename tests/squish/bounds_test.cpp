// What a base can never be given: a UID that is 0 or would wrap, more messages
// than any open accepts, and limits for another kind of area or past that count.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

class SqBoundsTest : public SqDirectAreaTest {
 protected:
  void Make(int messages, const testsupport::SqBaseOptions& opt) {
    SqBaseBuilder b = NumberedBuilder(messages, [](int i) { return NumberedMsg(i, "F", "T", "text"); }, opt);
    WriteAndOpen(b);
  }
  // Opens a new message, writes and closes it; AE_OK or the refusal's code.
  uint16_t Post() {
    HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0);
    if (m == nullptr) return apiErr;
    MSGINFO mi;
    const uint8_t text[] = "new";
    const bool ok = ha_->pOps->MsgWrite(m, 0, &mi, text, 3, 3, 0, nullptr) == 0;
    const bool closed = ha_->pOps->MsgClose(m) == 0;
    return ok && closed ? AE_OK : apiErr;
  }
  std::string Files() const {
    return testsupport::ReadFile(base_ + ".sqd") + "|" + testsupport::ReadFile(base_ + ".sqi");
  }
};

TEST_F(SqBoundsTest, NewMessageNeedsAUidThatIsNeitherZeroNorTheLast) {
  const struct Case {
    const char* name;
    int messages;
    uint32_t nextUid;
    uint32_t limit;
    uint16_t want;
  } cases[] = {
      {"next UID 0", 0, 0, 0, AE_NOROOM},
      {"next UID 0 after a message", 1, 0, 0, AE_NOROOM},
      {"the last UID would wrap the count", 0, 0xFFFFFFFFu, 0, AE_NOROOM},
      // The next UID would be the last: no open accepts a count above it + 1.
      {"the one before the last would leave no base to open", 2, 0xFFFFFFFEu, 0, AE_NOROOM},
      // The limit would remove the oldest message for a message that cannot be.
      {"refused before the limit removes anything", 1, 0, 1, AE_NOROOM},
      {"two before the last is given", 2, 0xFFFFFFFDu, 0, AE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SqBaseOptions opt;
    opt.nextUid = c.nextUid;
    opt.msgLimit = c.limit;
    Make(c.messages, opt);
    const std::string before = Files();
    EXPECT_EQ(Post(), c.want) << ApiErrName(apiErr);
    if (c.want == AE_OK) {
      EXPECT_EQ(ha_->pOps->NumToUid(ha_, ha_->dwMsgTotal), c.nextUid);
      EXPECT_EQ(Post(), AE_NOROOM) << "the UID after it would be 0";
      EXPECT_EQ(ha_->dwMsgTotal, static_cast<uint32_t>(c.messages) + 1);
    } else {
      EXPECT_EQ(ha_->dwMsgTotal, static_cast<uint32_t>(c.messages));
    }
    CloseArea();
    if (c.want == AE_OK) {
      EXPECT_EQ(SqBaseReader(base_).CheckInvariants(), "");
      HAREA again = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
      EXPECT_NE(again, nullptr) << "the base must open after the post: " << ApiErrName(apiErr);
      if (again != nullptr) again->pOps->AreaClose(again);
    } else {
      EXPECT_EQ(Files(), before);
    }
  }
}

TEST_F(SqBoundsTest, NoNewMessagePastTheMostAnOpenAccepts) {
  testsupport::SqBaseOptions opt;
  opt.nextUid = 2000000;
  Make(2, opt);
  CloseArea();
  // A base that already holds the most: count and top message in the header.
  testsupport::PatchU32(base_ + ".sqd", 4, sq::MAX_MSG_COUNT);
  testsupport::PatchU32(base_ + ".sqd", 8, sq::MAX_MSG_COUNT);
  // An index as long as the count (else the base is mended before the change).
  std::filesystem::resize_file(base_ + ".sqi", uint64_t{sq::MAX_MSG_COUNT} * sq::IDXREC_SIZE);
  ha_ = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  ASSERT_NE(ha_, nullptr) << ApiErrName(apiErr);
  const std::string before = Files();
  EXPECT_EQ(ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0), nullptr);
  EXPECT_EQ(apiErr, AE_NOROOM);
  EXPECT_EQ(ha_->dwMsgTotal, sq::MAX_MSG_COUNT);
  CloseArea();
  EXPECT_EQ(Files(), before);
}

TEST_F(SqBoundsTest, LimitsAboveTheMostAreRefused) {
  testsupport::SqBaseOptions opt;
  opt.msgLimit = 7;
  Make(1, opt);
  const std::string before = Files();
  for (uint32_t limit : {sq::MAX_MSG_COUNT + 1, 0xFFFFFFFEu}) {
    apiErr = AE_OK;
    SqdSetLimits(ha_, limit, 3, 4);
    EXPECT_EQ(apiErr, AE_ARGUMENT) << limit;
    EXPECT_EQ(Files(), before) << "nothing of a refused call is stored";
  }
  SqdSetLimits(ha_, sq::MAX_MSG_COUNT, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(SqBaseReader(base_).Header().dwMsgLimit, sq::MAX_MSG_COUNT);
}

TEST_F(SqBoundsTest, SetLimitsRefusesAnotherKindOfArea) {
  testsupport::TempDir dir;
  HAREA msg = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, AREA_MSGDIR);
  ASSERT_NE(msg, nullptr) << ApiErrName(apiErr);
  apiErr = AE_OK;
  SqdSetLimits(msg, 10, 1, 1);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  // The handle is untouched and still works.
  EXPECT_EQ(msg->dwMsgTotal, 0u);
  EXPECT_EQ(msg->pOps->AreaClose(msg), 0);
}

}  // namespace
