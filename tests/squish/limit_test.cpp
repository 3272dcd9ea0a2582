// The message-count limit: the oldest unprotected messages make room for a new one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

// Opens a new message in a base with a message limit and checks which old messages are removed,
// how the current position moves and what remains on disk. Removal happens in MsgOpen, before
// anything is written, and it is not undone when the message is closed unwritten; closing takes
// back just the count of the new message. Expected removals are listed by original number, and the
// surviving and free chains are derived from that list.
class SqLimit : public SqAreaTest {
 protected:
  SqLimit() : SqAreaTest("lim") {}
  void Open(int n, uint32_t limit, uint32_t protect) {
    testsupport::SqBaseOptions opt;
    opt.msgLimit = limit;
    opt.protect = protect;
    // Fixed at 4 for all rows, including those that remove message 4 or hold fewer messages, to
    // show that making room leaves the mark alone.
    opt.hwm = 4;
    b_ = NumberedBuilder(n, [](int i) {
      SqMsgSpec m;
      m.from = "Old " + std::to_string(i);
      m.to = "Someone";
      // The text length grows with the number, 7 bytes for message 1 and 35 for message 5, so the
      // frames are not interchangeable.
      m.text = std::string(static_cast<size_t>(i) * 7, 't');
      return m;
    }, opt);
    WriteAndOpen(false);
  }
};

// Messages and position by their original numbers (0 = none).
TEST_F(SqLimit, NewMessageRemovesTheOldestUnprotected) {
  struct Case {
    const char* name;
    int n;
    uint32_t limit, protect;
    int current;
    std::vector<int> removed;
    MSGNUM newNum;
    MSGNUM cur;
    int thisMsg, before, after;
  };
  // Enough is removed for the new message to bring the total to the limit: 7 messages with limit 5
  // lose 3 and keep 4. Removal starts behind the protected messages, so with two protected it
  // takes 3, 4 and 5. Protection wins over the limit: 4 messages with limit 2 and two protected
  // lose just 3 and 4, and the new message becomes number 3. A removed current message falls back
  // to the nearest survivor before it, or to 0 if there is none.
  const Case cases[] = {
      {"no limit", 5, 0, 0, 0, {}, 6, 0, 0, 0, 1},
      {"limit 5, none protected", 5, 5, 0, 0, {1}, 5, 0, 0, 0, 2},
      {"limit 5, two protected", 7, 5, 2, 0, {3, 4, 5}, 5, 0, 0, 0, 1},
      {"high bits of the protect count ignored", 7, 5, 0x00010002, 0, {3, 4, 5}, 5, 0, 0, 0, 1},
      {"current removed, two protected", 7, 5, 2, 4, {3, 4, 5}, 5, 2, 2, 1, 6},
      {"current removed, none protected", 5, 5, 0, 1, {1}, 5, 0, 0, 0, 2},
      {"current after the block", 7, 5, 2, 7, {3, 4, 5}, 5, 4, 7, 6, 0},
      {"current right after the block", 7, 5, 2, 6, {3, 4, 5}, 5, 3, 6, 2, 7},
      {"current right after, none protected", 5, 5, 0, 2, {1}, 5, 1, 2, 0, 3},
      {"current is the last protected", 7, 5, 2, 2, {3, 4, 5}, 5, 2, 2, 1, 6},
      {"count not above the protected", 3, 2, 3, 0, {}, 4, 0, 0, 0, 1},
      {"below the limit", 3, 5, 0, 2, {}, 4, 2, 2, 1, 3},
      // Limits of at most protected + 1: never beyond the last message.
      {"limit 1 empties the base", 3, 1, 0, 2, {1, 2, 3}, 1, 0, 0, 0, 0},
      {"limit 2, two protected", 4, 2, 2, 0, {3, 4}, 3, 0, 0, 0, 1},
      {"limit 3, two protected", 4, 3, 2, 4, {3, 4}, 3, 2, 2, 1, 0},
  };
  for (bool locked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (locked ? ", area locked" : ""));
      Open(c.n, c.limit, c.protect);
      ASSERT_NO_FATAL_FAILURE(MakeCurrent(c.current));
      if (locked) {
        ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
      }
      HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0);
      ASSERT_NE(m, nullptr) << ApiErrName(apiErr);
      const uint32_t left = static_cast<uint32_t>(c.n) - static_cast<uint32_t>(c.removed.size());
      EXPECT_EQ(sq::SqmOf(m)->dwMsgNum, c.newNum);
      // The new message already counts here, although it has no frame in the chain yet.
      EXPECT_EQ(ha_->dwMsgTotal, left + 1);
      EXPECT_EQ(ha_->dwMsgCurrent, c.cur);
      EXPECT_EQ(sd_->foThis, F(c.thisMsg));
      EXPECT_EQ(sd_->foBefore, F(c.before));
      EXPECT_EQ(sd_->foAfter, F(c.after));
      EXPECT_EQ(ha_->dwWaterMark, 4u);
      ASSERT_EQ(ha_->pOps->MsgClose(m), 0);  // unwritten: the count is given back
      EXPECT_EQ(ha_->dwMsgTotal, left);
      Close();

      const SqBaseReader r(base_);
      EXPECT_EQ(r.CheckInvariants(), "");
      std::vector<uint32_t> chain, freed;
      for (int i = 1; i <= c.n; ++i) {
        bool gone = false;
        for (int k : c.removed) gone = gone || k == i;
        if (!gone) chain.push_back(F(i));
      }
      // The free chain must list the frames in the order of removal, oldest first.
      for (int k : c.removed) freed.push_back(F(k));
      EXPECT_EQ(r.MessageChain(), chain);
      EXPECT_EQ(r.FreeChain(), freed);
      EXPECT_EQ(r.Header().dwMsgCount, left);
      EXPECT_EQ(r.Header().dwHwm, 4u);
      EXPECT_EQ(r.Header().foLast, chain.empty() ? 0u : chain.back());
    }
  }
}

TEST_F(SqLimit, RewriteOfAnExistingMessageRemovesNothing) {
  Open(5, 5, 0);
  // The base is full at 5 of 5, but a message number other than 0 replaces that message instead of
  // adding one, so the count does not grow and no room is needed.
  HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ha_->dwMsgTotal, 5u);
  ASSERT_EQ(ha_->pOps->MsgClose(m), 0);
  Close();
  EXPECT_EQ(SqBaseReader(base_).FreeChain(), std::vector<uint32_t>{});
}

TEST_F(SqLimit, FailedRemovalLeavesASoundBase) {
  Open(5, 5, 0);
  const std::string sqi = ReadFile(base_ + ".sqi");
  // Data-file reads: those of BaseAcquire (the header, the chain ends it
  // checks), then the first frame to remove.
  const int before = env_.Calls(FaultOp::Read, ".sqd");
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  ASSERT_EQ(sq::BaseRelease(ha_), 1);
  const int acquireReads = env_.Calls(FaultOp::Read, ".sqd") - before;
  // The reads of an acquire are measured, not assumed: if it takes r reads, the fault hits read r
  // + 1, the first one after the lock and header work is done. The failure then falls inside the
  // removal itself.
  env_.Add({.op = FaultOp::Read, .suffix = ".sqd", .nth = acquireReads + 1});
  apiErr = AE_OK;
  // When no room can be made the open fails as a whole: no handle is returned, and the new message
  // must not stay in the count.
  EXPECT_EQ(ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0), nullptr);
  EXPECT_EQ(apiErr, AE_READ);
  EXPECT_EQ(ha_->dwMsgTotal, 5u);
  Close();
  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(r.Header().dwMsgCount, 5u);
  EXPECT_EQ(r.sqi(), sqi);
}

}  // namespace
