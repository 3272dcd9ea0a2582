// Message removal: unlink the frame from the message chain, drop its index
// record (later messages move down one number), put the frame on the free
// chain, and bring the counts, chain ends and position cache up to date.
#include "msgapi/api_internal.h"
#include "squish/sq_types.h"

namespace sq {

namespace {

inline void NeedExclusive(HAREA ha) {
  LIB_CHECK(Sqd(ha)->fHaveExclusive, "Sqd->fHaveExclusive", "sq_kill");
}

}  // namespace

uint16_t MsgUnlinkUpdate(HAREA ha, MSGNUM msgn, const FRAMEHDR* pfhRemoved) {
  NeedExclusive(ha);
  SQDATA* sd = Sqd(ha);
  MSGNUM cur = ha->dwMsgCurrent;
  // The chain ends follow the frame's own links: a new message counted but not
  // yet written is the last number without being on the chain.
  if (pfhRemoved->foPrevFrame == 0) sd->foFirst = pfhRemoved->foNextFrame;
  if (pfhRemoved->foNextFrame == 0) sd->foLast = pfhRemoved->foPrevFrame;
  if (msgn == cur + 1) sd->foAfter = pfhRemoved->foNextFrame;
  if (msgn == cur - 1) sd->foBefore = pfhRemoved->foPrevFrame;
  if (msgn == cur) {
    // The message before the removed one becomes current; its next link
    // already points past the removed frame.
    FRAMEHDR prev;
    const FOFS foPrev = pfhRemoved->foPrevFrame;
    if (foPrev != 0 && FrameHeaderLoad(ha, foPrev, &prev)) {
      sd->foThis = foPrev;
      sd->foBefore = prev.foPrevFrame;
      sd->foAfter = prev.foNextFrame;
      --cur;
    } else {
      sd->foBefore = 0;
      sd->foThis = 0;
      sd->foAfter = sd->foFirst;
      cur = 0;
    }
  } else if (cur > msgn) {
    --cur;
  }
  ha->dwMsgCurrent = cur;
  --ha->dwMsgTotal;
  --ha->dwMsgHighest;
  // dwWaterMark holds a UID, which renumbering leaves alone.
  return 1;
}

uint16_t FrameUnlinkAndFree(HAREA ha, MSGNUM msgn, const FRAMEHDR* pfh, FOFS fo) {
  NeedExclusive(ha);
  SQDATA* sd = Sqd(ha);
  if (pfh->foPrevFrame != 0 && !FrameLinkNext(ha, pfh->foPrevFrame, pfh->foNextFrame)) return 0;
  if (pfh->foNextFrame != 0 && !FrameLinkPrev(ha, pfh->foNextFrame, pfh->foPrevFrame)) return 0;
  if (!IdxDelete(sd->pIdx, msgn, nullptr, pfh, 1)) return 0;
  return FreeChainAppend(ha, fo, pfh);
}

int16_t MsgKill(HAREA ha, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return -1;
  if (msgn == 0 || msgn > ha->dwMsgTotal) {
    apiErr = AE_MISSING;
    return -1;
  }
  SQDATA* sd = Sqd(ha);
  if (sd->fHaveExclusive) {
    apiErr = AE_INUSE;  // exclusive access does not nest
    return -1;
  }
  // Under the area lock the removal is decided now and written with the others
  // of the lock period (CommitRemovals), index first.
  if (sd->cAreaLocks != 0) return DecideRemoval(ha, msgn) ? 0 : -1;

  // Alone: a batch of one under a lock of its own. Another program may change
  // the base until the lock is taken, so the message is found again by its UID.
  IDXREC rec;
  if (!IdxGetRecord(sd->pIdx, msgn, &rec)) return -1;
  if (AreaLock(ha) != 0) return -1;
  MSGNUM n = msgn;
  bool ok = true;
  if (rec.dwUid != 0) {
    IDXREC now;
    const Lookup found = FindByUid(ha, rec.dwUid, msgn, &n, &now);
    if (found == Lookup::Absent) apiErr = AE_MISSING;
    ok = found == Lookup::Found;
  } else if (n > ha->dwMsgTotal) {
    apiErr = AE_MISSING;
    ok = false;
  }
  ok = ok && DecideRemoval(ha, n) && CommitRemovals(ha);
  {
    KeepError keep(!ok);
    AreaUnlock(ha);
  }
  return ok ? 0 : -1;
}

}  // namespace sq
