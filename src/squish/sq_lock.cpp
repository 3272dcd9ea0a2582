// The locking protocol of a Squish base: a counted lock on byte 0 of the data
// file, exclusive access (header re-read on entry, written back on exit), and
// the area lock that holds both the byte lock and the buffered index across a
// long series of operations.
#include "msgapi/api_internal.h"
#include "platform/platform.h"
#include "squish/sq_types.h"
#include "util/fs.h"

namespace sq {

namespace {


bool ShareOn() { return api::Setup().wSharePresent != 0; }

// Re-reads the base header into memory; the acceptance rule is for opens only.
bool BaseReload(HAREA ha) {
  uint8_t buf[BASEHDR_SIZE];
  if (!SqdBaseLoad(ha, buf)) return false;
  const BASEHDR bh = BaseHdrDecode(buf);
  // Another program may have written such a header since the open.
  if (!BaseHdrUsable(bh)) {
    apiErr = AE_READ;
    return false;
  }
  SqdBaseToMemory(ha, bh);
  return true;
}

// The area lock's index for a read-only area: the damage the checks find is
// noted (never mended), and an index shorter than the count is loaded as far
// as it goes, the count in memory lowered to match, so that the lock period
// reads the messages its records name. 1; 0 when the load failed (apiErr).
bool ReadOnlyBufferIndex(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  if (LooksDamaged(ha, true)) {
    sd->fDamaged = 1;
    const int64_t len = sd->hSqi->Seek(0, platform::Whence::End);
    const uint64_t recs = len > 0 ? static_cast<uint64_t>(len) / IDXREC_SIZE : 0;
    if (recs < ha->dwMsgTotal) ha->dwMsgTotal = static_cast<uint32_t>(recs);
    if (recs < ha->dwMsgHighest) ha->dwMsgHighest = static_cast<uint32_t>(recs);
  }
  if (!IdxBufferBegin(sd->pIdx)) return false;
  if (LooksDamaged(ha)) sd->fDamaged = 1;
  return true;
}

}  // namespace

uint16_t ByteLockTake(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  if (sd->cLockHolds++ != 0) return 1;
  if (!ShareOn()) return 1;
  if (util::LockFirstByte(*sd->hSqd)) return 1;
  apiErr = AE_INUSE;
  sd->fHaveExclusive = 0;
  --sd->cLockHolds;
  return 0;
}

uint16_t ByteLockDrop(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  if (sd->cLockHolds == 0) return 1;  // nothing held: an unlock would be a stranger's
  if (--sd->cLockHolds == 0 && ShareOn()) sd->hSqd->UnlockRange(0, 1);
  return 1;
}

uint16_t BaseAcquire(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  // Exclusive access is for changes, which a read-only area refuses.
  if (sd->fReadOnly) {
    apiErr = AE_MODE;
    return 0;
  }
  if (sd->fHaveExclusive) {
    apiErr = AE_INUSE;
    return 0;
  }
  // A change inside a lock period sees the period's removals on disk first.
  if (sd->cAreaLocks != 0 && !sd->pending.empty() && !CommitRemovals(ha)) return 0;
  if (!ByteLockTake(ha)) return 0;
  if (!BaseReload(ha)) {
    ByteLockDrop(ha);
    return 0;
  }
  if (sd->cAreaLocks == 0) {
    // Opened for a change: a base left half-way by a crash is mended first.
    sd->fRebuiltNow = 0;
    if (!HealIfDamaged(ha)) {
      KeepError keep;
      ByteLockDrop(ha);
      return 0;
    }
  }
  sd->fHaveExclusive = 1;
  return 1;
}

uint16_t BaseRelease(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  if (!sd->fHaveExclusive) {
    apiErr = AE_UNLOCKED;
    return 0;
  }
  uint8_t buf[BASEHDR_SIZE];
  BaseHdrEncode(SqdMemoryToBase(ha), buf);
  const uint16_t stored = SqdBaseStore(ha, buf);
  ByteLockDrop(ha);
  sd->fHaveExclusive = 0;
  return stored;
}

int16_t AreaLock(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  SQDATA* sd = Sqd(ha);
  if (sd->cAreaLocks++ != 0) return 0;
  if (!ByteLockTake(ha)) {
    --sd->cAreaLocks;
    return -1;
  }
  // Another program may have changed the base since it was opened or last
  // released; the index is buffered at the count read here, so a stale count
  // would cut its records off at the write-back.
  // Under exclusive access memory is authoritative and is not replaced.
  const FOFS foFirst = sd->foFirst, foLast = sd->foLast, foEof = sd->foEof;
  const FOFS foFreeHead = sd->foFreeHead, foFreeTail = sd->foFreeTail;
  const uint32_t dwTotal = ha->dwMsgTotal, dwNextUid = sd->dwNextUid;
  if (!sd->fHaveExclusive && !BaseReload(ha)) {
    ByteLockDrop(ha);
    --sd->cAreaLocks;
    return -1;
  }
  if (foFirst != sd->foFirst || foLast != sd->foLast || foEof != sd->foEof ||
      foFreeHead != sd->foFreeHead || foFreeTail != sd->foFreeTail ||
      dwTotal != ha->dwMsgTotal || dwNextUid != sd->dwNextUid) {
    // The position cache named frames of the base as it was; numbers and
    // frames may have moved, so start again before the first message.
    sd->foAfter = sd->foFirst;
    sd->foBefore = 0;
    sd->foThis = 0;
    ha->dwMsgCurrent = 0;
  }
  sd->foVerified = 0;
  sd->linkSeen.valid = false;
  if (sd->fReadOnly) {
    if (!ReadOnlyBufferIndex(ha)) {
      KeepError keep;
      ByteLockDrop(ha);
      --sd->cAreaLocks;
      return -1;
    }
    if (ShareOn()) sd->pAhead->Enable();
    return 0;
  }
  // Opened for a change: a base that a crash or a failed write left half-way
  // is mended before anything reads it. An index too short to load is mended
  // from the files; anything else from the index in memory.
  sd->fRebuiltNow = 0;
  sd->fDamaged = 0;
  const bool mendOk = sd->fHaveExclusive || HealIfDamaged(ha, true);
  if (!mendOk || !IdxBufferBegin(sd->pIdx) || (!sd->fHaveExclusive && !HealIfDamaged(ha))) {
    KeepError keep;
    IdxBufferDrop(sd->pIdx);
    ByteLockDrop(ha);
    --sd->cAreaLocks;
    return -1;
  }
  // Nobody else changes the base while its lock is ours.
  if (ShareOn()) sd->pAhead->Enable();
  return 0;
}

int16_t AreaUnlock(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  SQDATA* sd = Sqd(ha);
  if (sd->cAreaLocks == 0) {
    apiErr = AE_UNLOCKED;
    return -1;
  }
  int16_t result = 0;
  if (sd->cAreaLocks == 1 && sd->fReadOnly) {
    // Nothing was changed, and what the checks found stays as it is.
    sd->cAreaLocks = 0;
    IdxBufferDrop(sd->pIdx);
    sd->pAhead->Disable();
    ByteLockDrop(ha);
  } else if (sd->cAreaLocks == 1) {
    // The period's removals, then the mending of damage met on the way, then
    // the rest of the index; a failure of any is reported, never hidden.
    uint16_t err = CommitAndMend(ha);
    sd->cAreaLocks = 0;
    if (!IdxBufferEnd(sd->pIdx) && err == AE_OK) err = apiErr == AE_OK ? AE_WRITE : apiErr;
    sd->pAhead->Disable();  // the lock goes: others may change the file from here on
    ByteLockDrop(ha);
    if (err != AE_OK) {
      apiErr = err;
      result = -1;
    }
  } else {
    --sd->cAreaLocks;
  }
  return result;
}

}  // namespace sq
