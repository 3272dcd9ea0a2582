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
  const FOFS fo = MsgFrameOffset(ha, msgn);
  if (fo == 0) return -1;
  FRAMEHDR fh;
  if (!FrameHeaderLoad(ha, fo, &fh)) return -1;
  // Freeing a frame that is not a live message would put it on the free chain
  // twice, or free a frame another writer is filling.
  if (fh.wKind != FK_MSG) {
    apiErr = fh.wKind == FK_FREE ? AE_DELETED : fh.wKind == FK_BUSY ? AE_INUSE : AE_READ;
    return -1;
  }
  SQDATA* sd = Sqd(ha);
  // Without the area lock another program may change the base until ours is
  // taken: remember which message this is, and find it again under the lock, so
  // that links read before it are never written back.
  IDXREC rec;
  const bool unlocked = sd->cAreaLocks == 0;
  if (unlocked && !IdxGetRecord(sd->pIdx, msgn, &rec)) return -1;
  if (!BaseAcquire(ha)) return -1;
  MSGNUM n = msgn;
  FOFS at = fo;
  bool found = true;
  if (unlocked && rec.dwUid != 0) {
    found = FindByUid(ha, rec.dwUid, msgn, &n, &rec) == Lookup::Found;
    if (!found) apiErr = AE_MISSING;
    at = rec.foFrame;
    if (found && at == 0) {
      apiErr = AE_INUSE;  // being rewritten: its record names no frame
      found = false;
    }
    found = found && FrameHeaderLoad(ha, at, &fh);
    if (found && fh.wKind != FK_MSG) {
      apiErr = fh.wKind == FK_FREE ? AE_DELETED : fh.wKind == FK_BUSY ? AE_INUSE : AE_READ;
      found = false;
    }
  }
  const uint16_t freed = found && FrameUnlinkAndFree(ha, n, &fh, at);
  const uint16_t err = apiErr;
  const uint16_t released = BaseRelease(ha);
  if (!freed) apiErr = err;
  return freed && released ? 0 : -1;
}

}  // namespace sq
