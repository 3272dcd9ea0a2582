// The byte lock, exclusive access and the area lock of a Squish base.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "sq_test_base.h"

namespace {

using namespace sqtest;

// Exercises three layers of locking on a Squish base. The byte lock is counted in cLockHolds and
// taken on the file once; BaseAcquire adds exclusive access, which does not nest, rereads the
// header, and has BaseRelease write it back; the area lock nests through cAreaLocks and keeps the
// index in memory until the outermost unlock. Tests compare these counters with the lock, read and
// write calls counted by env_, and with what a second opening of the file sees. Failure tests
// check that a step that fails gives back what earlier steps took.
SqMsgSpec Msg(int i) { return NumberedMsg(i, "Sender ", "Reader ", "Body "); }

// Writes a base without opening it, so a test can replace the files under an area that is already
// open. A failed ASSERT here returns from this helper, not from the calling test.
void Build(const std::string& base, int n, testsupport::SqBaseOptions opt = {}) {
  ASSERT_TRUE(NumberedBuilder(n, Msg, opt).Write(base));
}

// A base of n messages, opened; the fixture closes it.
class SqLock : public SqAreaTest {
 protected:
  SqLock() : SqAreaTest("lk") {}
  void Open(int n, testsupport::SqBaseOptions opt = {}) {
    b_ = NumberedBuilder(n, Msg, opt);
    WriteAndOpen(true);
  }
  int Calls(FaultOp op, const char* suffix = "") { return env_.Calls(op, suffix); }
  // Whether another open file description sees byte 0 locked.
  bool LockedFromOutside() {
    // Opens the file a second time, since a lock does not conflict with the description that holds
    // it. Going through PosixEnv() directly keeps this probe out of the call counts and faults of
    // env_. If the file cannot be opened the answer is false, the same as for an unlocked one.
    auto f = platform::PosixEnv().Open(base_ + ".sqd", platform::Access::Read);
    return f && f->LockedElsewhere(0, 1);
  }
};

TEST_F(SqLock, ByteLockIsCounted) {
  Open(1);
  const int locks = Calls(FaultOp::LockRange), unlocks = Calls(FaultOp::UnlockRange);
  EXPECT_EQ(sq::ByteLockTake(ha_), 1);
  // The second take just raises the count; the file lock is requested once.
  EXPECT_EQ(sq::ByteLockTake(ha_), 1);
  EXPECT_EQ(sd_->cLockHolds, 2);
  EXPECT_EQ(Calls(FaultOp::LockRange) - locks, 1);
  EXPECT_TRUE(LockedFromOutside());
  // One hold is left after this drop, so the file must still be locked.
  EXPECT_EQ(sq::ByteLockDrop(ha_), 1);
  EXPECT_TRUE(LockedFromOutside());
  EXPECT_EQ(sq::ByteLockDrop(ha_), 1);
  EXPECT_EQ(sd_->cLockHolds, 0);
  EXPECT_FALSE(LockedFromOutside());
  EXPECT_EQ(Calls(FaultOp::UnlockRange) - unlocks, 1);
  // A drop with nothing held unlocks nothing.
  EXPECT_EQ(sq::ByteLockDrop(ha_), 1);
  EXPECT_EQ(Calls(FaultOp::UnlockRange) - unlocks, 1);
}

// Lock attempts refused `refused` times in a row (-1: always).
TEST_F(SqLock, ByteLockRetriesFiveTimesOneSecondApart) {
  struct Case {
    int refused;
    uint16_t result;
    int attempts;
    int64_t sleptMs;
  };
  // Each refused attempt is followed by a one-second sleep, the fifth included. Four refusals
  // therefore cost 4000 ms and succeed on attempt 5, while constant refusal gives up after 5
  // attempts and 5000 ms.
  const Case cases[] = {{0, 1, 1, 0}, {2, 1, 3, 2000}, {4, 1, 5, 4000}, {-1, 0, 5, 5000}};
  Open(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    env_.ClearFaults();
    if (c.refused != 0) {
      env_.Add({.op = FaultOp::LockRange, .suffix = ".sqd", .times = c.refused,
                .err = platform::IoErr::AccessDenied});
    }
    const int locks = Calls(FaultOp::LockRange);
    const int64_t slept = env_.SleptMs();
    // Set by hand, without an acquire, so that the failing row can show the flag being cleared.
    sd_->fHaveExclusive = 1;  // a failure clears it
    apiErr = AE_OK;
    EXPECT_EQ(sq::ByteLockTake(ha_), c.result);
    EXPECT_EQ(Calls(FaultOp::LockRange) - locks, c.attempts);
    EXPECT_EQ(env_.SleptMs() - slept, c.sleptMs);
    if (c.result) {
      EXPECT_EQ(sd_->cLockHolds, 1);
      sq::ByteLockDrop(ha_);
      sd_->fHaveExclusive = 0;
    } else {
      EXPECT_EQ(apiErr, AE_INUSE);
      EXPECT_EQ(sd_->cLockHolds, 0);
      EXPECT_EQ(sd_->fHaveExclusive, 0);
      // A later call tries the lock again.
      env_.ClearFaults();
      EXPECT_EQ(sq::ByteLockTake(ha_), 1);
      // Five failed attempts plus the one that now succeeds; the earlier failure leaves no state
      // that blocks a new try.
      EXPECT_EQ(Calls(FaultOp::LockRange) - locks, 6);
      sq::ByteLockDrop(ha_);
    }
  }
}

TEST_F(SqLock, ExclusiveAccessDoesNotNest) {
  Open(2);
  apiErr = AE_OK;
  // A release without an acquire fails and reports it, unlike ByteLockDrop, which returns 1 with
  // nothing held.
  EXPECT_EQ(sq::BaseRelease(ha_), 0);
  EXPECT_EQ(apiErr, AE_UNLOCKED);
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  EXPECT_EQ(sd_->fHaveExclusive, 1);
  EXPECT_TRUE(LockedFromOutside());
  // The second acquire is refused without adding a lock hold or disturbing the first, so a single
  // release is enough to free the file.
  EXPECT_EQ(sq::BaseAcquire(ha_), 0);
  EXPECT_EQ(apiErr, AE_INUSE);
  EXPECT_EQ(sd_->cLockHolds, 1);
  EXPECT_EQ(sq::BaseRelease(ha_), 1);
  EXPECT_EQ(sd_->fHaveExclusive, 0);
  EXPECT_EQ(sd_->cLockHolds, 0);
  EXPECT_FALSE(LockedFromOutside());
}

TEST_F(SqLock, AcquireRereadsTheHeaderAndKeepsThePosition) {
  Open(3);
  ASSERT_NO_FATAL_FAILURE(MakeCurrent(2));
  const FOFS foThis = sd_->foThis;
  // Another program changed these while we were not looking.
  testsupport::PatchU32(base_ + ".sqd", 16, 9);    // dwHwm
  testsupport::PatchU32(base_ + ".sqd", 20, 40);   // dwNextUid
  testsupport::PatchU32(base_ + ".sqd", 124, 25);  // dwMsgLimit
  testsupport::PatchU32(base_ + ".sqd", 12, 2);    // dwProtect
  // The settings come from the file, while the position survives because the message chain itself
  // was not changed.
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  EXPECT_EQ(ha_->dwWaterMark, 9u);
  EXPECT_EQ(sd_->dwNextUid, 40u);
  EXPECT_EQ(sd_->dwMsgLimit, 25u);
  EXPECT_EQ(sd_->wProtected, 2);
  EXPECT_EQ(ha_->dwMsgCurrent, 2u);
  EXPECT_EQ(sd_->foThis, foThis);
  EXPECT_EQ(sq::BaseRelease(ha_), 1);
}

TEST_F(SqLock, ReleaseWritesTheHeaderRebuiltFromMemory) {
  testsupport::SqBaseOptions opt;
  opt.baseSize = 1023;
  // Memory keeps the low 16 bits of the protect count, so 0x12340005 comes back as 5.
  opt.protect = 0x12340005;
  opt.achBase = "old name of the base";
  opt.retain = 4;
  Open(2, opt);
  testsupport::PatchU16(base_ + ".sqd", 2, 0x5555);       // wBaseRsvd
  testsupport::PatchU32(base_ + ".sqd", 200, 0xDEADBEEF);  // abBaseRsvd
  const std::string before = ReadFile(base_ + ".sqd");
  // Nothing is changed between acquire and release, so any difference in the file comes from the
  // header being rebuilt. Fields with no copy in memory, such as achBase and the reserved ones,
  // are written as zeros, while wBaseSize and wRetain return with their old values.
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  ASSERT_EQ(sq::BaseRelease(ha_), 1);
  const std::string after = ReadFile(base_ + ".sqd");
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(256), before.substr(256));  // only the 256 header bytes written

  const testsupport::SqHdrView h = SqBaseReader(base_).Header();
  EXPECT_EQ(h.wBaseSize, 1023);
  EXPECT_EQ(h.wBaseRsvd, 0);
  EXPECT_EQ(h.dwMsgCount, 2u);
  EXPECT_EQ(h.dwTopMsg, 2u);
  EXPECT_EQ(h.dwProtect, 5u);
  EXPECT_EQ(h.achBase, std::string(80, '\0'));
  EXPECT_EQ(h.abBaseRsvd, std::string(124, '\0'));
  EXPECT_EQ(h.wRetain, 4);
  EXPECT_EQ(h.wFrameHdrSize, 28);
  EXPECT_EQ(SqBaseReader(base_).CheckInvariants(), "");
}

TEST_F(SqLock, FailedReloadOrStoreGivesTheLockBack) {
  Open(2);
  // The lock is already held when the header read fails, so the acquire must drop it before
  // returning 0.
  env_.Add({.op = FaultOp::Read, .suffix = ".sqd", .err = platform::IoErr::Other});
  EXPECT_EQ(sq::BaseAcquire(ha_), 0);
  EXPECT_EQ(apiErr, AE_READ);
  EXPECT_EQ(sd_->cLockHolds, 0);
  EXPECT_EQ(sd_->fHaveExclusive, 0);
  EXPECT_FALSE(LockedFromOutside());

  env_.ClearFaults();
  env_.Add({.op = FaultOp::Write, .suffix = ".sqd", .shortCount = 3});
  // The fault is already in place but affects writes alone, so the acquire succeeds and the
  // release meets it: 3 bytes of the header get written.
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  EXPECT_EQ(sq::BaseRelease(ha_), 0);
  EXPECT_EQ(apiErr, AE_WRITE);
  // A failed release still ends exclusive access. The caller gets an error, not a base that stays
  // locked.
  EXPECT_EQ(sd_->cLockHolds, 0);
  EXPECT_EQ(sd_->fHaveExclusive, 0);
  EXPECT_FALSE(LockedFromOutside());
}

TEST_F(SqLock, NestedAreaLockLoadsAndWritesTheIndexOnce) {
  Open(5);
  const int reads = Calls(FaultOp::Read, ".sqi"), writes = Calls(FaultOp::Write, ".sqi");
  const int locks = Calls(FaultOp::LockRange);
  // The index is read with the first lock; the second one raises cAreaLocks without reading or
  // locking again.
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  EXPECT_EQ(sd_->cAreaLocks, 2);
  EXPECT_EQ(Calls(FaultOp::Read, ".sqi") - reads, 1);
  EXPECT_EQ(Calls(FaultOp::LockRange) - locks, 1);
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 2), 0);
  // Number 2 now means the original message 3, as the first kill moved the later numbers down.
  // Both kills work on the index in memory and reuse the lock already held.
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 2), 0);
  EXPECT_EQ(Calls(FaultOp::Read, ".sqi") - reads, 1);
  EXPECT_EQ(Calls(FaultOp::Write, ".sqi") - writes, 0);
  EXPECT_EQ(Calls(FaultOp::LockRange) - locks, 1);
  // The inner unlock must neither write the index nor free the byte lock, since the outer holder
  // still relies on both.
  EXPECT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
  EXPECT_EQ(Calls(FaultOp::Write, ".sqi") - writes, 0);
  EXPECT_TRUE(LockedFromOutside());
  EXPECT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
  EXPECT_EQ(Calls(FaultOp::Write, ".sqi") - writes, 1);
  EXPECT_FALSE(LockedFromOutside());
  EXPECT_EQ(SqBaseReader(base_).CheckInvariants(), "");
  EXPECT_EQ(SqBaseReader(base_).Header().dwMsgCount, 3u);

  // The third unlock has no matching lock and is refused, so cAreaLocks cannot drop below zero.
  EXPECT_EQ(ha_->pOps->AreaUnlock(ha_), -1);
  EXPECT_EQ(apiErr, AE_UNLOCKED);
}

TEST(SqAreaLockHandle, BadHandlesAreRefused) {
  apiErr = AE_OK;
  EXPECT_EQ(sq::AreaLock(nullptr), -1);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
  apiErr = AE_OK;
  EXPECT_EQ(sq::AreaUnlock(nullptr), -1);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
}

TEST_F(SqLock, AreaLockFailuresLeaveNothingHeld) {
  Open(3);
  struct Case {
    const char* name;
    testsupport::Fault fault;
    uint16_t err;
  };
  // The rows follow the order of work in AreaLock: byte lock, header, index. The later the
  // failure, the more there is to give back.
  const Case cases[] = {
      {"lock refused",
       {.op = FaultOp::LockRange, .suffix = "", .times = -1, .err = platform::IoErr::AccessDenied},
       AE_INUSE},
      {"header unreadable", {.op = FaultOp::Read, .suffix = ".sqd"}, AE_READ},
      {"index unreadable", {.op = FaultOp::Read, .suffix = ".sqi"}, AE_READ},
  };
  // All rows share one open base, so a lock or count left behind by one row would upset the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.ClearFaults();
    env_.Add(c.fault);
    apiErr = AE_OK;
    EXPECT_EQ(ha_->pOps->AreaLock(ha_), -1);
    EXPECT_EQ(apiErr, c.err);
    EXPECT_EQ(sd_->cAreaLocks, 0);
    EXPECT_EQ(sd_->cLockHolds, 0);
    EXPECT_FALSE(LockedFromOutside());
  }
  // And it works once the trouble is gone.
  env_.ClearFaults();
  EXPECT_EQ(ha_->pOps->AreaLock(ha_), 0);
  EXPECT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
}

// The base grows on disk between the open and the area lock.
TEST_F(SqLock, AreaLockRereadsTheHeaderBeforeLoadingTheIndex) {
  Open(3);
  ASSERT_NO_FATAL_FAILURE(MakeCurrent(3));
  Build(base_, 6);  // rewritten in place: the open files see it
  // The index must be loaded after the header is read again. With the old count of 3 in use, the
  // three added messages would be missing from the index in memory and from the one written at
  // unlock.
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  EXPECT_EQ(ha_->dwMsgTotal, 6u);
  // The position named the old base's frames: it starts again.
  EXPECT_EQ(ha_->dwMsgCurrent, 0u);
  EXPECT_EQ(sd_->foAfter, sd_->foFirst);
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 1), 0);
  ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0);

  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(r.Header().dwMsgCount, 5u);
  // With the first message killed, number n holds the original n + 1: number 1 is from "Sender 2"
  // and number 5 from "Sender 6".
  for (uint32_t n = 1; n <= 5; ++n) {
    auto v = r.MessageByNumber(n);
    ASSERT_TRUE(v.has_value()) << n;
    EXPECT_EQ(std::string(v->info.szFrom), "Sender " + std::to_string(n + 1));
  }
}

// The counterpart of the rewritten base: when the header still matches, the area lock must not
// reset the position.
TEST_F(SqLock, AreaLockOnAnUnchangedBaseKeepsThePosition) {
  Open(4);
  ASSERT_NO_FATAL_FAILURE(MakeCurrent(2));
  const FOFS foThis = sd_->foThis;
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  EXPECT_EQ(ha_->dwMsgCurrent, 2u);
  EXPECT_EQ(sd_->foThis, foThis);
  EXPECT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
}

}  // namespace
