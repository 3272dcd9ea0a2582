// Message numbers and UIDs, the high-water mark and the next UID, on bases
// built byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

// Message numbers follow the order of the list given to Make: with {10, 20, 30}, number 2 has UID
// 20. Make overwrites ha_, so a test that calls it twice must close the first area itself.
class SqUidTest : public SqDirectAreaTest {
 protected:
  // A base whose messages carry these UIDs.
  void Make(const std::vector<uint32_t>& uids, testsupport::SqBaseOptions opt = {}) {
    SqBaseBuilder b(opt);
    for (uint32_t u : uids) {
      SqMsgSpec m;
      m.from = "From " + std::to_string(u);
      m.to = "To " + std::to_string(u);
      m.text = "text";
      m.uid = u;
      b.Add(m);
    }
    WriteAndOpen(b);
  }
  MSGNUM U2N(MSGUID u, uint16_t mode) { return ha_->pOps->UidToNum(ha_, u, mode); }
};

// The number expected in each match mode for one UID; 0 means that no message matches.
struct U2NCase {
  MSGUID uid;
  MSGNUM exact, up, down;
};

TEST_F(SqUidTest, UidToNumInEveryMode) {
  Make({10, 20, 30});
  // UID 25 lies between numbers 2 and 3, so up gives 3 and down gives 2. The ends differ: below
  // the first UID, down finds nothing (5 gives 0), but above the last, up still gives the last
  // message (35 gives 3).
  const U2NCase cases[] = {
      {10, 1, 1, 1}, {20, 2, 2, 2}, {30, 3, 3, 3}, {25, 0, 3, 2},
      {15, 0, 2, 1}, {5, 0, 1, 0},  {35, 0, 3, 3}, {0xFFFFFFFF, 0, 3, 3},
  };
  for (const U2NCase& c : cases) {
    apiErr = AE_OK;
    EXPECT_EQ(U2N(c.uid, UMATCH_EXACT), c.exact) << c.uid;
    EXPECT_EQ(apiErr, c.exact ? AE_OK : AE_MISSING) << c.uid;
    EXPECT_EQ(U2N(c.uid, UMATCH_UP), c.up) << c.uid;
    EXPECT_EQ(U2N(c.uid, UMATCH_DOWN), c.down) << c.uid;
  }
  // An unknown mode is treated as exact.
  apiErr = AE_OK;
  EXPECT_EQ(U2N(25, 7), 0u);
  EXPECT_EQ(apiErr, AE_MISSING);
  EXPECT_EQ(U2N(30, 7), 3u);
}

TEST_F(SqUidTest, UidToNumFindsEveryMessageOfALargerBase) {
  std::vector<uint32_t> uids;
  // The UIDs are multiples of 3, which leaves gaps to probe: number 8 has UID 24, so UID 25 must
  // give 9 going up and 8 going down.
  for (uint32_t i = 1; i <= 3000; ++i) uids.push_back(i * 3);
  Make(uids);
  for (uint32_t n = 1; n <= 3000; n += 7) {
    ASSERT_EQ(U2N(n * 3, UMATCH_EXACT), n);
    ASSERT_EQ(U2N(n * 3 + 1, UMATCH_UP), n == 3000 ? 3000 : n + 1);
    ASSERT_EQ(U2N(n * 3 + 1, UMATCH_DOWN), n);
  }
}

TEST_F(SqUidTest, UidToNumOnAnEmptyBaseAndOfUidZero) {
  Make({});
  for (uint16_t mode : {UMATCH_EXACT, UMATCH_UP, UMATCH_DOWN}) {
    EXPECT_EQ(U2N(5, mode), 0u) << mode;
  }
  // The second Make writes to the same path and replaces the handle, so the first area has to be
  // closed before it.
  ha_->pOps->AreaClose(ha_);
  ha_ = nullptr;
  Make({10});
  apiErr = AE_OK;
  // UID 0 matches nothing even going up, although any other UID below the first, such as 5 in the
  // table above, gives message 1.
  EXPECT_EQ(U2N(0, UMATCH_UP), 0u);
  EXPECT_EQ(apiErr, AE_MISSING);
}

// On an area that is not locked, the lookup's own buffering leaves the index
// file as it is, even when it is longer than the message count.
TEST_F(SqUidTest, LookupOnAnUnlockedAreaChangesNoFile) {
  testsupport::SqBaseOptions opt;
  // Three messages with five filler records behind them: a lookup that wrote the index back at the
  // length of the message count would change the file and fail the comparison below.
  opt.fillerRecords = 5;
  Make({10, 20, 30}, opt);
  const std::string before = testsupport::ReadFile(base_ + ".sqi");
  EXPECT_EQ(U2N(20, UMATCH_EXACT), 2u);
  EXPECT_EQ(ha_->pOps->HwmGet(ha_), 0u);
  EXPECT_EQ(testsupport::ReadFile(base_ + ".sqi"), before);
  // Inside an area lock it answers from the buffered index.
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  EXPECT_EQ(U2N(30, UMATCH_EXACT), 3u);
  // The one level left is the area lock's own; a lookup that added a level without dropping it
  // would leave 2.
  EXPECT_EQ(sq::Sqd(ha_)->pIdx->cBufferNest, 1);
  ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
}

TEST_F(SqUidTest, NumToUid) {
  Make({10, 20, 30});
  const struct {
    // Zero serves as the failure value because no message here has UID 0. Number 0 and numbers
    // past the count of 3 must both give it, with AE_MISSING.
    MSGNUM n;
    MSGUID uid;
  } cases[] = {{1, 10}, {2, 20}, {3, 30}, {0, 0}, {4, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    apiErr = AE_OK;
    EXPECT_EQ(ha_->pOps->NumToUid(ha_, c.n), c.uid) << c.n;
    EXPECT_EQ(apiErr, c.uid ? AE_OK : AE_MISSING) << c.n;
  }
}

TEST_F(SqUidTest, HighWaterMarkIsStoredAsAUid) {
  testsupport::SqBaseOptions opt;
  opt.hwm = 25;  // between messages 2 and 3
  Make({10, 20, 30}, opt);
  // The stored 25 belongs to no message, so the mark reads as the nearest one below, number 2 with
  // UID 20.
  EXPECT_EQ(ha_->pOps->HwmGet(ha_), 2u);
  ASSERT_EQ(ha_->pOps->HwmSet(ha_, 3), 0);
  // The call takes number 3 but stores that message's UID, 30, both in the open area and in the
  // header on disk.
  EXPECT_EQ(ha_->dwWaterMark, 30u);
  EXPECT_EQ(SqBaseReader(base_).Header().dwHwm, 30u);
  EXPECT_EQ(ha_->pOps->HwmGet(ha_), 3u);
  // Removing the high-water message leaves the UID; the mark then names the
  // message below it.
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 3), 0);
  EXPECT_EQ(SqBaseReader(base_).Header().dwHwm, 30u);
  EXPECT_EQ(ha_->pOps->HwmGet(ha_), 2u);

  ASSERT_EQ(ha_->pOps->HwmSet(ha_, 0), 0);
  EXPECT_EQ(SqBaseReader(base_).Header().dwHwm, 0u);
  apiErr = AE_OK;
  EXPECT_EQ(ha_->pOps->HwmGet(ha_), 0u);
  EXPECT_EQ(apiErr, AE_MISSING);

  apiErr = AE_OK;
  // The kill above left two messages, so 3 is now just past the end.
  EXPECT_EQ(ha_->pOps->HwmSet(ha_, 3), -1);  // count + 1
  EXPECT_EQ(apiErr, AE_MISSING);
}

TEST_F(SqUidTest, HwmSetKeepsTheMarkWhenTheIndexCannotBeRead) {
  testsupport::SqBaseOptions opt;
  opt.hwm = 20;
  Make({10, 20, 30}, opt);
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  // Make opened the area before env was installed, so it is opened again to send its file calls
  // through env. The read fault is added only after that open.
  ha_->pOps->AreaClose(ha_);
  ha_ = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  ASSERT_NE(ha_, nullptr);
  env.Add({.op = testsupport::FaultOp::Read, .suffix = ".sqi"});
  apiErr = AE_OK;
  EXPECT_EQ(ha_->pOps->HwmSet(ha_, 3), -1);
  EXPECT_EQ(apiErr, AE_READ);
  // Storing the mark needs message 3's UID from the index, so the failed read must leave the old
  // mark both in memory and on disk.
  EXPECT_EQ(ha_->dwWaterMark, 20u);
  EXPECT_EQ(SqBaseReader(base_).Header().dwHwm, 20u);
  // Closed here because env and its scope end with this body, before TearDown runs.
  ha_->pOps->AreaClose(ha_);
  ha_ = nullptr;
}

TEST_F(SqUidTest, NextUidAndBadHandles) {
  testsupport::SqBaseOptions opt;
  opt.nextUid = 77;
  Make({10}, opt);
  EXPECT_EQ(ha_->pOps->NextUid(ha_), 77u);
  EXPECT_EQ(ha_->pOps->NextUid(ha_), 77u);  // asking does not take one

  // A zeroed handle has no operations table of its own, so the calls go through the table of the
  // live area.
  _areah bad{};
  const AREAOPS& ops = *ha_->pOps;
  apiErr = AE_OK;
  EXPECT_EQ(ops.NumToUid(&bad, 1), 0u);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
  apiErr = AE_OK;
  EXPECT_EQ(ops.UidToNum(&bad, 10, UMATCH_EXACT), 0u);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
  apiErr = AE_OK;
  // Failure is 0xFFFFFFFF here because 0 is already the answer when no mark is set.
  EXPECT_EQ(ops.HwmGet(&bad), 0xFFFFFFFFu);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
  apiErr = AE_OK;
  EXPECT_EQ(ops.HwmSet(nullptr, 1), -1);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
  apiErr = AE_OK;
  EXPECT_EQ(ops.NextUid(nullptr), 0u);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
}

}  // namespace
