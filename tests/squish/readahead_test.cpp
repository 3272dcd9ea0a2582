// The read-ahead under the area lock never serves bytes that are no longer the
// file's: our own writes reach it, and it is gone once the lock is let go, so
// another program's changes between two locked scans are seen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

class SqReadAhead : public SqDirectAreaTest {
 protected:
  void Build(int n) {
    SqBaseBuilder b = NumberedBuilder(n, [](int i) { return NumberedMsg(i, "From ", "To ", "Text "); });
    WriteAndOpen(b);
  }
  std::string FromOf(MSGNUM n) {
    HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_READ, n);
    if (m == nullptr) return "<none: " + std::string(ApiErrName(apiErr)) + ">";
    MSGINFO mi;
    const uint32_t got = ha_->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr);
    ha_->pOps->MsgClose(m);
    return got == 0xFFFFFFFFu ? "<unread>" : std::string(mi.szFrom);
  }
  void Rewrite(MSGNUM n, const char* from) {
    HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_NEW, n);
    ASSERT_NE(m, nullptr) << ApiErrName(apiErr);
    MSGINFO mi{};
    std::snprintf(mi.szFrom, sizeof mi.szFrom, "%s", from);
    std::snprintf(mi.szTo, sizeof mi.szTo, "%s", "Someone");
    const std::string text = "new\r";  // fits the old frame: rewritten in place
    ASSERT_EQ(ha_->pOps->MsgWrite(m, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<uint32_t>(text.size()),
                                  static_cast<uint32_t>(text.size()), 0, nullptr),
              0)
        << ApiErrName(apiErr);
    ASSERT_EQ(ha_->pOps->MsgClose(m), 0);
  }
};

TEST_F(SqReadAhead, OurOwnWriteIsReadBackUnderTheLock) {
  Build(5);
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  for (MSGNUM n = 1; n <= 5; ++n) EXPECT_EQ(FromOf(n), "From " + std::to_string(n));
  Rewrite(3, "Changed");  // in place: the same frame, inside the buffered stretch
  EXPECT_EQ(FromOf(3), "Changed");
  Rewrite(5, std::string(300, 'x').substr(0, 30).c_str());
  EXPECT_EQ(FromOf(5), std::string(30, 'x'));
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 1), 0);
  EXPECT_EQ(FromOf(1), "From 2");
  ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
  EXPECT_EQ(FromOf(2), "Changed");
  EXPECT_EQ(SqBaseReader(base_).CheckInvariants(), "");
}

TEST_F(SqReadAhead, AnotherProgramsChangeBetweenTwoLockedScansIsSeen) {
  Build(6);
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  for (MSGNUM n = 1; n <= 6; ++n) EXPECT_EQ(FromOf(n), "From " + std::to_string(n));
  ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
  // Another process takes the lock, rewrites message 4 in its own frame and
  // removes messages 2 and 3.
  const std::string base = base_;
  ASSERT_EQ(ExitCodeInOtherProcess([&] {
              InitApi();
              ha_ = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
              if (ha_ == nullptr) return 10;
              Rewrite(4, "Other program");
              const int rc = ::testing::Test::HasFailure() ? 11 : 0;
              ha_->pOps->AreaClose(ha_);
              return rc;
            }),
            0);
  ASSERT_EQ(OtherProcessKills(base_, {2, 2}), 0);
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  EXPECT_EQ(ha_->dwMsgTotal, 4u);
  const std::vector<std::string> want = {"From 1", "Other program", "From 5", "From 6"};
  for (MSGNUM n = 1; n <= 4; ++n) EXPECT_EQ(FromOf(n), want[n - 1]) << n;
  ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
}

// A handle opened under the lock keeps its header record in the read-ahead;
// what happens to the buffer before the handle is read must not change what it
// reads.
TEST_F(SqReadAhead, AnOpenHandleReadsItsOwnHeaderWhateverTheBufferDid) {
  struct Case {
    const char* name;
    std::function<void()> between;
  };
  const Case cases[] = {
      {"a message far on is read: the buffer is filled again elsewhere",
       [this] { EXPECT_EQ(FromOf(400), "From 400"); }},
      {"messages after it are read: the buffer moves on",
       [this] {
         for (MSGNUM n = 2; n <= 60; ++n) ASSERT_EQ(FromOf(n), "From " + std::to_string(n));
       }},
      {"the lock is let go", [this] { ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(400);
    ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
    HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_READ, 1);
    ASSERT_NE(m, nullptr);
    c.between();
    MSGINFO mi;
    ASSERT_EQ(ha_->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0u);
    EXPECT_STREQ(mi.szFrom, "From 1");
    EXPECT_STREQ(mi.szTo, "To 1");
    ASSERT_EQ(ha_->pOps->MsgClose(m), 0);
    CloseArea();
  }
}

}  // namespace
