// Opening and closing Squish messages in every mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

// Tests opening and closing against small numbered bases that Open builds, writes and opens.
// OpenMsg goes through the area's operation table, and the results are checked in three places:
// the message handle, the area's state (count, next UID, position cache, list of open handles) and
// the files read back from disk. Reading comes first, then new messages and rewrites that are
// closed unwritten, then failures injected through env_ or an allocation hook. Where an error code
// is checked, apiErr is mostly preset before the call, so that a code left by an earlier step
// cannot pass for the expected one.
SqMsgSpec Msg(int i) { return NumberedMsg(i, "Poster ", "Recipient ", "Hello "); }

class SqMsgOpen : public SqAreaTest {
 protected:
  SqMsgOpen() : SqAreaTest("m") {}
  // kinds gives a frame kind for each message in order, so {FK_MSG, FK_FREE, FK_MSG} makes only
  // message 2 unusual. Tests that loop over several bases call Close before the next Open.
  void Open(int n, std::vector<uint16_t> kinds = {}, testsupport::SqBaseOptions opt = {}) {
    b_ = NumberedBuilder(n, Msg, opt, kinds);
    WriteAndOpen(true);
  }
  HMSG OpenMsg(uint16_t mode, MSGNUM n) { return ha_->pOps->MsgOpen(ha_, mode, n); }
};

TEST_F(SqMsgOpen, ReadModesMoveTheCurrentMessage) {
  struct Case {
    const char* name;
    MSGNUM from;  // current message before
    uint16_t mode;
    MSGNUM n;
    uint16_t err;  // AE_OK: opens
    MSGNUM cur;    // current message after
  };
  const Case cases[] = {
      {"first", 0, OPEN_READ, 1, AE_OK, 1},
      {"last", 2, OPEN_RDWR, 6, AE_OK, 6},
      {"write mode opens too", 0, OPEN_WRITE, 3, AE_OK, 3},
      {"after the current", 4, OPEN_READ, RELMSG_AFTER, AE_OK, 5},
      {"before the current", 4, OPEN_READ, RELMSG_BEFORE, AE_OK, 3},
      {"the current", 4, OPEN_READ, RELMSG_CURRENT, AE_OK, 4},
      {"current while before the first", 0, OPEN_READ, RELMSG_CURRENT, AE_MISSING, 0},
      {"after the last", 6, OPEN_READ, RELMSG_AFTER, AE_MISSING, 6},
      {"number zero goes before the first", 4, OPEN_READ, 0, AE_MISSING, 0},
      {"beyond the count keeps the position", 4, OPEN_READ, 7, AE_MISSING, 4},
  };
  Open(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the position where the case wants it, so the rows do not depend on their order. Reading
    // message 4 and closing it leaves 4 current; opening number 0 fails but still moves the
    // position before the first message.
    if (c.from != 0) {
      HMSG m = OpenMsg(OPEN_READ, c.from);
      ASSERT_NE(m, nullptr);
      ha_->pOps->MsgClose(m);
    } else {
      EXPECT_EQ(OpenMsg(OPEN_READ, 0), nullptr);
    }
    apiErr = AE_OK;
    HMSG m = OpenMsg(c.mode, c.n);
    EXPECT_EQ(m != nullptr, c.err == AE_OK);
    if (c.err != AE_OK) {
      EXPECT_EQ(apiErr, c.err);  // read only after a failure
    }
    EXPECT_EQ(ha_->dwMsgCurrent, c.cur);
    EXPECT_EQ(sd_->foThis, F(static_cast<int>(c.cur)));
    // The cached neighbours must move with the current message: at 4 they are the frames of 3 and
    // 5, at 1 there is nothing before and at 6 nothing after, which is stored as 0. A stale
    // neighbour would send the next relative open to the wrong frame.
    EXPECT_EQ(sd_->foBefore, c.cur > 1 ? F(static_cast<int>(c.cur) - 1) : 0u);
    EXPECT_EQ(sd_->foAfter, c.cur < 6 ? F(static_cast<int>(c.cur) + 1) : 0u);
    if (m != nullptr) {
      const sq::SqMsg* sm = sq::SqmOf(m);
      EXPECT_EQ(sm->ha, ha_);
      EXPECT_EQ(sm->dwMsgSig, MSG_SIGNATURE);
      EXPECT_EQ(sm->dwMsgNum, c.cur);
      EXPECT_EQ(sm->foRead, F(static_cast<int>(c.cur)));
      EXPECT_EQ(sm->hdrRead.dwMsgSize, 238u + Msg(static_cast<int>(c.cur)).text.size());
      EXPECT_EQ(sm->wOpenMode, c.mode);
      // Only one handle is open here, so it heads the list, and closing it has to leave the list
      // empty.
      EXPECT_EQ(sd_->pOpenMsgs, sm);
      EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
      EXPECT_EQ(sd_->pOpenMsgs, nullptr);
    }
  }
}

TEST_F(SqMsgOpen, FramesThatCannotBeRead) {
  struct Case {
    const char* name;
    uint16_t kind;
    bool linkBeyondEof;
    uint16_t err;
  };
  const Case cases[] = {
      {"free frame", sq::FK_FREE, false, AE_DELETED},
      {"frame being rewritten", sq::FK_BUSY, false, AE_INUSE},
      {"kind 2", 2, false, AE_READ},
      {"next link beyond the end", sq::FK_MSG, true, AE_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(3, {sq::FK_MSG, c.kind, sq::FK_MSG});
    if (c.linkBeyondEof) {
      // The link is patched once the area is open, because the value comes from sd_->foEof: one
      // byte past the end is the smallest offset that lies outside. The frame's kind stays valid,
      // so the link alone must cause the AE_READ.
      testsupport::PatchU32(base_ + ".sqd", F(2) + 4, sd_->foEof + 1);
    }
    apiErr = AE_OK;
    EXPECT_EQ(OpenMsg(OPEN_READ, 2), nullptr);
    EXPECT_EQ(apiErr, c.err);
    // A refused open must leave no handle on the list, or the area would still count as having a
    // message open.
    EXPECT_EQ(sd_->pOpenMsgs, nullptr);
    Close();
  }
}

TEST_F(SqMsgOpen, BadHandlesAndModeChecks) {
  apiErr = AE_OK;
  // Called directly instead of through pOps, because a null handle leads to no operation table.
  EXPECT_EQ(sq::MsgOpen(nullptr, OPEN_READ, 1), nullptr);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
  apiErr = AE_OK;
  EXPECT_EQ(sq::MsgClose(nullptr), -1);
  EXPECT_EQ(apiErr, AE_BADHANDLE);

  struct Case {
    uint16_t mode;
    uint16_t read, write;
  };
  // OPEN_NEW and OPEN_WRITE allow writing only, OPEN_RDWR allows both, and 7, which is none of the
  // four, allows neither.
  const Case cases[] = {{OPEN_NEW, 0, 1}, {OPEN_READ, 1, 0}, {OPEN_WRITE, 0, 1},
                        {OPEN_RDWR, 1, 1}, {7, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    sq::SqMsg sm{};
    sm.wOpenMode = c.mode;
    apiErr = AE_OK;
    EXPECT_EQ(sq::ModeAllowsRead(&sm), c.read);
    EXPECT_EQ(apiErr, c.read ? AE_OK : AE_MODE);
    // Reset between the two checks, since a refused read has just left AE_MODE and would spoil the
    // check of an allowed write.
    apiErr = AE_OK;
    EXPECT_EQ(sq::ModeAllowsWrite(&sm), c.write);
    EXPECT_EQ(apiErr, c.write ? AE_OK : AE_MODE);
  }
}

TEST_F(SqMsgOpen, NewMessageIsCountedAtOnceAndGivenBackWhenUnwritten) {
  Open(10);
  // Both passes use the same base. The first gives its number back but not its UID, so the second
  // gets number 11 again with a UID one higher.
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "area locked" : "unlocked");
    if (locked) {
      ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
    }
    const uint32_t uid = sd_->dwNextUid;
    HMSG m = OpenMsg(OPEN_NEW, 0);
    ASSERT_NE(m, nullptr) << ApiErrName(apiErr);
    const sq::SqMsg* sm = sq::SqmOf(m);
    EXPECT_EQ(sm->dwMsgNum, 11u);
    EXPECT_EQ(sm->dwMsgUid, uid);
    EXPECT_EQ(sm->foRead, 0u);
    EXPECT_EQ(ha_->dwMsgTotal, 11u);
    EXPECT_EQ(sd_->dwNextUid, uid + 1);
    // Already on disk: the count, the next UID and the placeholder record.
    EXPECT_EQ(SqBaseReader(base_).Header().dwMsgCount, 11u);
    EXPECT_EQ(SqBaseReader(base_).Header().dwNextUid, uid + 1);
    {
      sq::IDXREC rec;
      ASSERT_EQ(sq::IdxGetRecord(sd_->pIdx, 11, &rec), 1);
      EXPECT_EQ(rec.foFrame, 0u);
      EXPECT_EQ(rec.dwUid, uid);
      EXPECT_EQ(rec.dwHash, 0xFFFFFFFFu);
    }
    EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
    EXPECT_EQ(ha_->dwMsgTotal, 10u);
    // Only the count goes back. The UID stays used up, so no later message can be mistaken for the
    // abandoned one.
    EXPECT_EQ(sd_->dwNextUid, uid + 1);
    if (locked) {
      ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
    }
    // Read after the unlock, so that the same check of the files holds for both passes.
    const SqBaseReader r(base_);
    EXPECT_EQ(r.Header().dwMsgCount, 10u);
    EXPECT_EQ(r.Header().dwNextUid, uid + 1);
    EXPECT_EQ(r.CheckInvariants(), "");
  }
}

TEST_F(SqMsgOpen, NumberBeyondTheCountIsANewMessage) {
  Open(2);
  HMSG m = OpenMsg(OPEN_NEW, 40);
  ASSERT_NE(m, nullptr);
  // Number 40 in a base of two is appended as message 3 and leaves no gap. foRead is 0 because
  // there is no old frame to replace.
  EXPECT_EQ(sq::SqmOf(m)->dwMsgNum, 3u);
  EXPECT_EQ(sq::SqmOf(m)->foRead, 0u);
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  EXPECT_EQ(ha_->dwMsgTotal, 2u);
}

TEST_F(SqMsgOpen, RewriteMarksTheFrameBusyAndAnAbandonedOneRestoresIt) {
  for (int n : {3, 6}) {  // a middle message and the last one
    SCOPED_TRACE(n);
    Open(6);
    // Both files are kept whole, so the comparison at the end also catches a change in a header, a
    // link or a record of another message.
    const std::string sqd = ReadFile(base_ + ".sqd"), sqi = ReadFile(base_ + ".sqi");
    // Read before the open, because the placeholder keeps the UID but overwrites the frame offset
    // and the hash.
    const SqIdxView old = SqBaseReader(base_).Index()[n - 1];
    HMSG m = OpenMsg(OPEN_NEW, n);
    ASSERT_NE(m, nullptr) << ApiErrName(apiErr);
    const sq::SqMsg* sm = sq::SqmOf(m);
    EXPECT_EQ(sm->dwMsgNum, static_cast<MSGNUM>(n));
    EXPECT_EQ(sm->foRead, F(n));
    EXPECT_EQ(sm->dwMsgUid, old.uid);
    EXPECT_EQ(ha_->dwMsgTotal, 6u);
    {
      const SqBaseReader r(base_);
      EXPECT_EQ(r.Frame(F(n))->kind, sq::FK_BUSY);
      EXPECT_EQ(r.Index()[n - 1].foFrame, 0u);
      EXPECT_EQ(r.Index()[n - 1].uid, old.uid);
      EXPECT_EQ(r.Index()[n - 1].hash, 0xFFFFFFFFu);
    }
    // A reader of that message is told it is in use, and so is a second writer.
    apiErr = AE_OK;
    HMSG reader = OpenMsg(OPEN_READ, n);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(apiErr, AE_INUSE);
    apiErr = AE_OK;
    EXPECT_EQ(OpenMsg(OPEN_NEW, n), nullptr);
    EXPECT_EQ(apiErr, AE_INUSE);
    // Also when the reader reaches the frame by the position cache.
    HMSG before = OpenMsg(OPEN_READ, n - 1);
    ASSERT_NE(before, nullptr);
    ha_->pOps->MsgClose(before);
    apiErr = AE_OK;
    // Reading n - 1 has cached the busy frame as its next neighbour. This open can therefore get
    // there without the index record, whose offset is 0 by now, and the frame's kind has to stop
    // it.
    EXPECT_EQ(OpenMsg(OPEN_READ, RELMSG_AFTER), nullptr);
    EXPECT_EQ(apiErr, AE_INUSE);

    EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
    EXPECT_EQ(ha_->dwMsgTotal, 6u);  // nothing given back for a rewrite
    Close();
    // Compared after the area is closed, so anything that closing writes is covered too.
    EXPECT_EQ(ReadFile(base_ + ".sqd"), sqd);
    EXPECT_EQ(ReadFile(base_ + ".sqi"), sqi);
  }
}

TEST_F(SqMsgOpen, AbandonedRewriteFindsItsMessageAfterEarlierRemovals) {
  Open(6);
  const SqIdxView old = SqBaseReader(base_).Index()[4];
  HMSG m = OpenMsg(OPEN_NEW, 5);
  ASSERT_NE(m, nullptr);
  // The two kills move message 5 down to number 3 while its rewrite is open. Closing must not
  // trust the number noted at open, or it would restore the wrong record; the checks below expect
  // the old frame, UID and hash at idx[2], which is message 3.
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 1), 0);
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 2), 0);
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  Close();
  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(r.Header().dwMsgCount, 4u);
  const std::vector<SqIdxView> idx = r.Index();
  EXPECT_EQ(idx[2].foFrame, F(5));
  EXPECT_EQ(idx[2].uid, old.uid);
  EXPECT_EQ(idx[2].hash, old.hash);
  EXPECT_EQ(r.Frame(F(5))->kind, sq::FK_MSG);
}

TEST_F(SqMsgOpen, UnwrittenNewMessageIsGivenBackByItsUid) {
  Open(4);
  HMSG m = OpenMsg(OPEN_NEW, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(sq::SqmOf(m)->dwMsgNum, 5u);
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 2), 0);  // the placeholder is number 4 now
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  // Four messages and one placeholder, less the killed one and the placeholder given back, leave
  // three.
  EXPECT_EQ(ha_->dwMsgTotal, 3u);
  Close();
  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(r.Header().dwMsgCount, 3u);
}

TEST_F(SqMsgOpen, OpenForWritingNeedsExclusiveAccess) {
  Open(3);
  const std::string sqd = ReadFile(base_ + ".sqd");
  env_.Add({.op = FaultOp::LockRange, .suffix = "", .times = -1,
            .err = platform::IoErr::AccessDenied});
  // The lock keeps failing for both numbers: 0 asks for a new message, 2 for a rewrite. Neither
  // may change the count or a byte of the data file.
  for (MSGNUM n : {0u, 2u}) {
    apiErr = AE_OK;
    EXPECT_EQ(OpenMsg(OPEN_NEW, n), nullptr);
    EXPECT_EQ(apiErr, AE_INUSE);
  }
  EXPECT_EQ(ha_->dwMsgTotal, 3u);
  EXPECT_EQ(ReadFile(base_ + ".sqd"), sqd);
}

TEST_F(SqMsgOpen, CloseThatCannotGiveBackKeepsTheHandleOpen) {
  Open(3);
  HMSG m = OpenMsg(OPEN_NEW, 0);
  ASSERT_NE(m, nullptr);
  env_.Add({.op = FaultOp::LockRange, .suffix = "", .times = -1,
            .err = platform::IoErr::AccessDenied});
  EXPECT_EQ(ha_->pOps->MsgClose(m), -1);
  EXPECT_EQ(apiErr, AE_INUSE);
  // After the failed close the handle is still valid and listed, which is why AreaClose refuses.
  // Had it been freed, the second MsgClose below would work on dead memory and the placeholder
  // would stay in the base.
  EXPECT_EQ(sd_->pOpenMsgs, sq::SqmOf(m));
  EXPECT_EQ(ha_->pOps->AreaClose(ha_), -1);
  EXPECT_EQ(apiErr, AE_MSGSOPEN);
  env_.ClearFaults();
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  EXPECT_EQ(ha_->dwMsgTotal, 3u);
}

TEST_F(SqMsgOpen, FailedBusyMarkPutsTheIndexRecordBack) {
  Open(3);
  const std::string sqi = ReadFile(base_ + ".sqi");
  // Writes on the data file: the header at BaseAcquire's end is the second.
  env_.Add({.op = FaultOp::Write, .suffix = ".sqd", .shortCount = 0});
  // A rewrite touches the index record as well as the frame. When the write to the data file
  // fails, the record must get its offset and hash back, or message 2 would be lost to readers.
  EXPECT_EQ(OpenMsg(OPEN_NEW, 2), nullptr);
  EXPECT_EQ(apiErr, AE_WRITE);
  env_.ClearFaults();
  Close();
  // Only the index is compared byte for byte; the data file is judged by the invariants.
  EXPECT_EQ(ReadFile(base_ + ".sqi"), sqi);
  EXPECT_EQ(SqBaseReader(base_).CheckInvariants(), "");
}

// Allocation hook 1 that fails on request.
bool g_failNext = false;
// The flag clears itself, so one request fails and later ones work. A request for 0 bytes asks for
// 1, because malloc(0) may return null, which would look like a lack of memory.
void* MaybeAlloc(size_t cb) {
  if (g_failNext) {
    g_failNext = false;
    return nullptr;
  }
  return std::malloc(cb == 0 ? 1 : cb);
}
void PlainFree(void* p) { std::free(p); }

TEST_F(SqMsgOpen, NoMemoryForTheHandleLeavesTheErrorCode) {
  Open(2);
  APISETUP as{};
  as.wApiVersion = 1;
  as.pfnAlloc = MaybeAlloc;
  as.pfnFree = PlainFree;
  ApiInit(&as);
  // Set only after the area is open, so that the failure meets the message open and not the setup.
  g_failNext = true;
  // AE_NOROOM is only a marker here: finding it unchanged shows that the failed open did not set
  // an error code of its own.
  apiErr = AE_NOROOM;
  EXPECT_EQ(OpenMsg(OPEN_READ, 1), nullptr);
  EXPECT_EQ(apiErr, AE_NOROOM);
  EXPECT_EQ(ha_->dwMsgCurrent, 0u);
}

}  // namespace
