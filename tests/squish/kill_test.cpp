// Removing messages from a Squish base: chains, index, counts and position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

SqMsgSpec Msg(int i) { return NumberedMsg(i, "Writer ", "Addressee ", "Line of text ", "\r"); }

class SqKill : public SqAreaTest {
 protected:
  SqKill() : SqAreaTest("k") {}
  // The entries of kinds go by message position: {0, sq::FK_FREE, 0} marks the second of three
  // frames as free while it still stands in the message chain.
  void Open(int n, testsupport::SqBaseOptions opt = {}, std::vector<uint16_t> kinds = {}) {
    b_ = NumberedBuilder(n, Msg, opt, kinds);
    WriteAndOpen(true);
  }
};

// Position afterwards, as original message numbers (0 = none).
TEST_F(SqKill, RemovesTheMessageAndKeepsThePositionRight) {
  struct Case {
    const char* name;
    int n;
    int current;
    int kill;
    MSGNUM cur;
    int thisMsg, before, after;
  };
  // After the name, the columns are count, current, killed number, then the expected current
  // number and three frames. When the current message is killed, the position falls back to its
  // predecessor: with 5 messages, current 3 and kill 3, the number becomes 2, foThis and foBefore
  // name 2 and 1, and foAfter skips the gap to 4. Killing 2 below current 4 keeps the frame of 4
  // but lowers its number to 3.
  const Case cases[] = {
      {"only message", 1, 0, 1, 0, 0, 0, 0},
      {"current in the middle", 5, 3, 3, 2, 2, 1, 4},
      {"current first", 5, 1, 1, 0, 0, 0, 2},
      {"before the first, kill 1", 5, 0, 1, 0, 0, 0, 2},
      {"below the current", 5, 4, 2, 3, 4, 3, 5},
      {"right before the current", 5, 4, 3, 3, 4, 2, 5},
      {"above the current", 5, 2, 4, 2, 2, 1, 3},
      {"right after the current", 5, 2, 3, 2, 2, 1, 4},
      {"current last", 5, 5, 5, 4, 4, 3, 0},
  };
  // Both rounds must end in the same files, although under the area lock the kill works on an
  // index held in memory and not yet written.
  for (bool locked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (locked ? ", area locked" : ", unlocked"));
      testsupport::SqBaseOptions opt;
      opt.hwm = static_cast<uint32_t>(c.kill);  // the killed message is the high-water one
      Open(c.n, opt);
      MakeCurrent(c.current);
      if (locked) {
        ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
      }
      ASSERT_EQ(ha_->pOps->MsgKill(ha_, c.kill), 0) << ApiErrName(apiErr);
      EXPECT_EQ(ha_->dwMsgTotal, static_cast<uint32_t>(c.n - 1));
      EXPECT_EQ(ha_->dwMsgHighest, static_cast<uint32_t>(c.n - 1));
      EXPECT_EQ(ha_->dwMsgCurrent, c.cur);
      EXPECT_EQ(sd_->foThis, F(c.thisMsg));
      EXPECT_EQ(sd_->foBefore, F(c.before));
      EXPECT_EQ(sd_->foAfter, F(c.after));
      // The high-water mark stays at the killed number; it is neither lowered nor cleared, in
      // memory or in the header.
      EXPECT_EQ(ha_->dwWaterMark, static_cast<uint32_t>(c.kill));
      // The locked round never calls AreaUnlock itself, so the file checks below also require that
      // closing the area brings the index on disk up to date.
      Close();

      const SqBaseReader r(base_);
      EXPECT_EQ(r.CheckInvariants(), "");
      const testsupport::SqHdrView h = r.Header();
      EXPECT_EQ(h.dwMsgCount, static_cast<uint32_t>(c.n - 1));
      EXPECT_EQ(h.dwTopMsg, static_cast<uint32_t>(c.n - 1));
      EXPECT_EQ(h.dwHwm, static_cast<uint32_t>(c.kill));
      // A single kill makes the freed frame both head and tail of the free chain.
      EXPECT_EQ(h.foFreeHead, F(c.kill));
      EXPECT_EQ(h.foFreeTail, F(c.kill));
      std::vector<uint32_t> chain;
      for (int i = 1; i <= c.n; ++i) {
        if (i != c.kill) chain.push_back(F(i));
      }
      EXPECT_EQ(r.MessageChain(), chain);
      EXPECT_EQ(h.foFirst, chain.empty() ? 0u : chain.front());
      EXPECT_EQ(h.foLast, chain.empty() ? 0u : chain.back());
      // Later records moved down; the index keeps its length with a filler last.
      const std::vector<SqIdxView> idx = r.Index();
      ASSERT_EQ(idx.size(), static_cast<size_t>(c.n));
      // With 5 messages and 3 killed the expected uids are 1, 2, 4, 5: at i = 1, 2 < 3 gives uid
      // 2, and at i = 2, 3 < 3 fails and gives uid 4. Uids stay with their message even though its
      // number changes.
      for (size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(idx[i].foFrame, chain[i]);
        EXPECT_EQ(idx[i].uid, static_cast<uint32_t>(i + 1 < static_cast<size_t>(c.kill) ? i + 1
                                                                                       : i + 2));
      }
      EXPECT_EQ(idx.back().foFrame, 0u);
      EXPECT_EQ(idx.back().uid, 0xFFFFFFFFu);
      EXPECT_EQ(idx.back().hash, 0xFFFFFFFFu);
    }
  }
}

// The free chain is a queue: a freed frame goes to the tail, so killing 3 and then 1 gives 3, 1
// and not file order.
TEST_F(SqKill, FreedFramesQueueInOrderAndTheFirstIsReusedFirst) {
  Open(4);
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 3), 0);
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 1), 0);
  Close();
  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(r.FreeChain(), (std::vector<uint32_t>{F(3), F(1)}));
  EXPECT_EQ(r.MessageChain(), (std::vector<uint32_t>{F(2), F(4)}));

  ha_ = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  ASSERT_NE(ha_, nullptr);
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  sq::SqMsg msg{};
  msg.ha = ha_;
  FOFS fo = 0;
  uint32_t cap = 0;
  // The search starts at the head of the free chain, so it returns frame 3 although frame 1 lies
  // earlier in the file.
  ASSERT_EQ(sq::FrameObtain(&msg, 238, &fo, &cap), 1);  // both fit
  EXPECT_EQ(fo, F(3));
  ASSERT_EQ(sq::BaseRelease(ha_), 1);
}

TEST_F(SqKill, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    MSGNUM kill;
    std::vector<uint16_t> kinds;
    testsupport::Fault fault;
    bool withFault;
    uint16_t err;
  };
  // The first two rows fail on the number, the next three on the kind of the frame found, and the
  // last three on a lock, read or write that fails.
  const Case cases[] = {
      {"number zero", 0, {}, {}, false, AE_MISSING},
      {"one past the count", 4, {}, {}, false, AE_MISSING},
      {"frame already free", 2, {0, sq::FK_FREE, 0}, {}, false, AE_DELETED},
      {"frame being rewritten", 2, {0, sq::FK_BUSY, 0}, {}, false, AE_INUSE},
      {"frame of an unknown kind", 2, {0, 2, 0}, {}, false, AE_READ},
      {"base locked elsewhere", 2, {},
       {.op = FaultOp::LockRange, .suffix = "", .times = -1, .err = platform::IoErr::AccessDenied},
       true, AE_INUSE},
      {"frame header unreadable", 2, {}, {.op = FaultOp::Read, .suffix = ".sqd"}, true, AE_READ},
      {"predecessor link not written", 2, {},
       {.op = FaultOp::Write, .suffix = ".sqd", .shortCount = 0}, true, AE_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(3, {}, c.kinds);
    const std::string sqd = ReadFile(base_ + ".sqd"), sqi = ReadFile(base_ + ".sqi");
    // The fault is added after Open and after the snapshots, so it strikes the kill and not the
    // preparation.
    if (c.withFault) env_.Add(c.fault);
    apiErr = AE_OK;
    EXPECT_EQ(ha_->pOps->MsgKill(ha_, c.kill), -1);
    EXPECT_EQ(apiErr, c.err);
    EXPECT_EQ(ha_->dwMsgTotal, 3u);
    // A refused kill has to give back whatever lock it took on the way, or the next operation
    // would find the base in use.
    EXPECT_EQ(sd_->fHaveExclusive, 0);
    EXPECT_EQ(sd_->cLockHolds, 0);
    Close();
    EXPECT_EQ(ReadFile(base_ + ".sqd"), sqd);
    EXPECT_EQ(ReadFile(base_ + ".sqi"), sqi);
  }
  apiErr = AE_OK;
  // A null handle has no pOps to call through, so the function is called directly.
  EXPECT_EQ(sq::MsgKill(nullptr, 1), -1);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
}

TEST_F(SqKill, EveryMessageOneByOne) {
  Open(6);
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  for (int left = 6; left > 0; --left) {
    // Kills the middle message each time, which covers inner, first, last and sole frames in one
    // run under a single area lock.
    ASSERT_EQ(ha_->pOps->MsgKill(ha_, (left + 1) / 2), 0);
  }
  Close();
  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(r.Header().dwMsgCount, 0u);
  EXPECT_EQ(r.Header().foFirst, 0u);
  EXPECT_EQ(r.Header().foLast, 0u);
  // Numbers 3, 3, 2, 2, 1, 1 were the original messages 3, 4, 2, 5, 1, 6.
  EXPECT_EQ(r.FreeChain(), (std::vector<uint32_t>{F(3), F(4), F(2), F(5), F(1), F(6)}));
  // The index is not shortened even when the base is empty: six records remain for zero messages.
  EXPECT_EQ(r.Index().size(), 6u);
}

// A new message counted but not written yet is the last number, not the last
// frame of the chain: removing the last frame must still move foLast.
TEST_F(SqKill, LastFrameWhileANewMessageIsCounted) {
  Open(3);
  HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ha_->dwMsgTotal, 4u);
  // Number 3 is below the total of 4, so a test for the last message by number would miss that its
  // frame ends the chain and leave foLast on a freed frame.
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 3), 0);
  EXPECT_EQ(sd_->foLast, F(2));
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 1), 0);
  EXPECT_EQ(sd_->foFirst, F(2));
  ASSERT_EQ(ha_->pOps->MsgClose(m), 0);
  // Two kills and the unwritten message given back take the total from 4 to 1.
  EXPECT_EQ(ha_->dwMsgTotal, 1u);
  Close();
  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(r.MessageChain(), (std::vector<uint32_t>{F(2)}));
}

}  // namespace
