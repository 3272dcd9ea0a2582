// A message being written while another process removes messages before it
// and next to it: it must end up whole, reachable under its UID, in a sound base.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

// Runs the kills in another process on its own handle of the base; true when
// every one succeeded.
bool OtherProcessKillsAll(const std::string& base, const std::vector<MSGNUM>& kills) {
  const int rc = OtherProcessKills(base, kills);
  EXPECT_EQ(rc, 0);
  return rc == 0;
}

MSGINFO Info(const char* from, const char* to) {
  MSGINFO mi;
  std::strncpy(mi.szFrom, from, sizeof mi.szFrom - 1);
  std::strncpy(mi.szTo, to, sizeof mi.szTo - 1);
  return mi;
}

const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class SqWriteTwoProcTest : public SqDirectAreaTest {
 protected:
  SqWriteTwoProcTest() : SqDirectAreaTest("shared") {}
  void SetUp() override {
    SqDirectAreaTest::SetUp();
    SqBaseBuilder b = NumberedBuilder(5, [](int i) {
      SqMsgSpec m = NumberedMsg(i, "From ", "To ", "");
      m.text = std::string(100, static_cast<char>('0' + i));
      return m;
    });
    WriteAndOpen(b);
  }
  // Closes without checking the result: the tests check the files themselves.
  void TearDown() override {
    if (ha_ != nullptr) ha_->pOps->AreaClose(ha_);
  }
  // Reopens the area (this process's position cache predates the other's
  // changes) and reads the message with this UID.
  std::string TextOf(MSGUID uid, MSGNUM* pn) {
    ha_->pOps->AreaClose(ha_);
    ha_ = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    EXPECT_NE(ha_, nullptr);
    if (ha_ == nullptr) return "";
    *pn = ha_->pOps->UidToNum(ha_, uid, UMATCH_EXACT);
    HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_READ, *pn);
    EXPECT_NE(m, nullptr) << apiErr;
    if (m == nullptr) return "";
    std::string text(ha_->pOps->TextLen(m), '\0');
    ha_->pOps->MsgRead(m, nullptr, 0, static_cast<uint32_t>(text.size()),
                       reinterpret_cast<uint8_t*>(text.data()), 0, nullptr);
    ha_->pOps->MsgClose(m);
    return text;
  }
};

TEST_F(SqWriteTwoProcTest, NewMessageWhileTheOtherRemovesBeforeAndNextToIt) {
  HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0);  // message 6, UID 6
  ASSERT_NE(m, nullptr);
  // Message 1, and message 5, the frame the new one is to follow.
  ASSERT_TRUE(OtherProcessKillsAll(base_, {1, 4}));
  const std::string text = std::string(3000, 'a') + std::string(2000, 'b');
  const MSGINFO mi = Info("Writer", "Reader");
  ASSERT_EQ(ha_->pOps->MsgWrite(m, 0, &mi, P(text), 3000, 5000, 0, nullptr), 0) << apiErr;
  // Between the two calls the other removes again, before and next to it.
  ASSERT_TRUE(OtherProcessKillsAll(base_, {1, 2}));
  ASSERT_EQ(ha_->pOps->MsgWrite(m, 1, &mi, P(text) + 3000, 2000, 0, 0, nullptr), 0) << apiErr;
  ASSERT_EQ(ha_->pOps->MsgClose(m), 0);

  EXPECT_EQ(SqBaseReader(base_).CheckInvariants(), "");
  MSGNUM n = 0;
  EXPECT_EQ(TextOf(6, &n), text);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(SqBaseReader(base_).Header().dwMsgCount, 2u);
}

TEST_F(SqWriteTwoProcTest, ReplacementWhileTheOtherRemovesItsNeighbours) {
  HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 3);  // replaces UID 3
  ASSERT_NE(m, nullptr);
  // The message before it (2), then the one after it (old 4, now 3), then 1.
  ASSERT_TRUE(OtherProcessKillsAll(base_, {2, 3, 1}));
  const std::string text(4000, 'r');  // does not fit the old frame: a new one
  const MSGINFO mi = Info("Replacer", "Someone");
  ASSERT_EQ(ha_->pOps->MsgWrite(m, 0, &mi, P(text), 4000, 4000, 0, nullptr), 0) << apiErr;
  ASSERT_EQ(ha_->pOps->MsgClose(m), 0);

  const SqBaseReader d(base_);
  EXPECT_EQ(d.CheckInvariants(), "");
  EXPECT_EQ(d.MessageChain().size(), 2u);
  MSGNUM n = 0;
  EXPECT_EQ(TextOf(3, &n), text);
  EXPECT_EQ(n, 1u);
}

}  // namespace
