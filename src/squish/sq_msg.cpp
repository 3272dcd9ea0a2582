// Squish message handles: open in every mode (existing messages become the
// current one; OPEN_NEW counts a new message or marks an existing one for
// rewriting), close with the give-back of an unwritten message, and the
// message-count limit applied when a new message is made.
#include <string_view>
#include <type_traits>

#include "msgapi/api_internal.h"
#include "msgapi/ctrl.h"
#include "squish/sq_types.h"

namespace sq {

namespace {

void MsgListRemove(SqMsg* sm) {
  SQDATA* sd = Sqd(sm->ha);
  for (SqMsg** pp = &sd->pOpenMsgs; *pp != nullptr; pp = &(*pp)->pNextMsg) {
    if (*pp == sm) {
      *pp = sm->pNextMsg;
      sm->pNextMsg = nullptr;
      return;
    }
  }
  apiErr = AE_ARGUMENT;
}

MSGNUM MsgNumResolve(HAREA ha, MSGNUM msgn) {
  switch (msgn) {
    case RELMSG_CURRENT: return ha->dwMsgCurrent;
    case RELMSG_BEFORE: return ha->dwMsgCurrent - 1;
    case RELMSG_AFTER: return ha->dwMsgCurrent + 1;
    default: return msgn;
  }
}

// Whether both links of the frame stay within the file.
inline bool LinksWithin(const SQDATA* sd, const FRAMEHDR& fh) {
  const int32_t eof = static_cast<int32_t>(sd->foEof);
  return static_cast<int32_t>(fh.foNextFrame) <= eof && static_cast<int32_t>(fh.foPrevFrame) <= eof;
}

// 1 when the frame holds a live message that may be opened.
uint16_t FrameCheckReadable(HAREA ha, const FRAMEHDR& fh) {
  if (!LinksWithin(Sqd(ha), fh)) {
    apiErr = AE_READ;
    return 0;
  }
  switch (fh.wKind) {
    case FK_MSG: return 1;
    case FK_FREE: apiErr = AE_DELETED; return 0;
    case FK_BUSY: apiErr = AE_INUSE; return 0;
    default: apiErr = AE_READ; return 0;
  }
}

// Message n, whose frame at fo has the header fh, becomes the current one.
void PositionSet(HAREA ha, MSGNUM n, FOFS fo, const FRAMEHDR& fh) {
  SQDATA* sd = Sqd(ha);
  ha->dwMsgCurrent = n;
  sd->foThis = fo;
  sd->foBefore = fh.foPrevFrame;
  sd->foAfter = fh.foNextFrame;
}

// The handle's frame header (sm->hdrRead) is already the one read at fo.
void MsgPositionSet(SqMsg* sm, MSGNUM n, FOFS fo) {
  PositionSet(sm->ha, n, fo, sm->hdrRead);
  sm->foRead = fo;
}

// Whether one of this area's open messages is rewriting the frame at fo.
bool OwnRewrite(const SQDATA* sd, FOFS fo) {
  for (const SqMsg* m = sd->pOpenMsgs; m != nullptr; m = m->pNextMsg)
    if (m->foRead == fo && m->wOpenMode == OPEN_NEW) return true;
  return false;
}

// Messages opened one after the other under the lock (a scan) must be linked
// to each other both ways: a link that a power loss lost shows here, at no
// cost beyond remembering the last frame, and the base is mended at the end.
void NoteLinks(SQDATA* sd, MSGNUM n, FOFS fo, const FRAMEHDR& fh) {
  SQDATA::LinkSeen& seen = sd->linkSeen;
  if (seen.valid && n == seen.num + 1 && (fh.foPrevFrame != seen.frame || seen.next != fo))
    sd->fDamaged = 1;
  seen = SQDATA::LinkSeen{true, n, fo, fh.foNextFrame};
}

uint16_t MsgOpenExisting(SqMsg* sm, MSGNUM n) {
  HAREA ha = sm->ha;
  SQDATA* sd = Sqd(ha);
  if (n == 0) {
    sd->foBefore = 0;
    sd->foThis = 0;
    sd->foAfter = sd->foFirst;
    ha->dwMsgCurrent = 0;
    apiErr = AE_MISSING;
    return 0;
  }
  if (n > ha->dwMsgTotal) {
    apiErr = AE_MISSING;
    return 0;
  }
  sm->dwMsgNum = n;
  FOFS fo = 0;
  if (sd->pIdx->cBufferNest != 0) {
    // The index is in memory: its record always has the right number.
    IDXREC rec;
    if (!IdxGetRecord(sd->pIdx, n, &rec)) {
      apiErr = AE_MISSING;
      return 0;
    }
    if (rec.foFrame == 0) {
      apiErr = AE_INUSE;  // being written or rewritten
      return 0;
    }
    fo = rec.foFrame;
    sm->fHaveRecUid = true;
    sm->dwRecUid = rec.dwUid;
  } else {
    fo = MsgFrameOffset(ha, n);
    if (fo == 0) return 0;
  }
  // Read straight into the handle: nothing else looks at it when the open fails.
  FRAMEHDR& fh = sm->hdrRead;
  const bool loaded = FrameAndInfoLoad(ha, fo, &fh, sm->abInfo, &sm->fHaveInfo, &sm->pInfoView);
  // The bytes in view are the file's until the read-ahead changes from now.
  if (sm->pInfoView != nullptr) sm->infoGen = sd->pAhead->Generation();
  if (!loaded || !FrameCheckReadable(ha, fh)) {
    // Under the lock a record that names no live frame is damage (a crash, a
    // failed write): the base is mended when the lock period ends. So is one
    // that names a frame marked for rewriting: a writer takes the record's
    // frame away when it marks it, unless the rewrite is this program's own.
    const bool busy = loaded && fh.wKind == FK_BUSY;
    if (sd->cAreaLocks != 0 && (apiErr != AE_INUSE || (busy && !OwnRewrite(sd, fo))))
      sd->fDamaged = 1;
    return 0;
  }
  if (sd->cAreaLocks != 0) NoteLinks(sd, n, fo, fh);
  MsgPositionSet(sm, n, fo);
  return 1;
}

}  // namespace

int16_t SqdGlance(HAREA ha, MSGNUM n, uint16_t fWant, MSGGLANCE* pg) {
  SQDATA* sd = Sqd(ha);
  // Only bytes that the lock keeps as they were read may stand for the file.
  if (sd->cAreaLocks == 0 || sd->pAhead == nullptr || sd->pIdx->cBufferNest == 0) return -1;
  if (n == 0 || n > ha->dwMsgTotal) return 0;
  const IDXREC* rec = IdxPeekRecord(sd->pIdx, n);
  if (rec == nullptr || rec->foFrame == 0) return 0;
  const FOFS fo = rec->foFrame;
  const MSGUID uid = rec->dwUid;
  FRAMEHDR fh;
  // Anything an open would stop at, or note as damage, is left to the open;
  // so is a record that is not in the read-ahead (the views would go).
  const uint8_t* info = FrameAndInfoView(ha, fo, &fh);
  // As FrameCheckReadable would take it: a live message, its links within.
  if (info == nullptr || fh.wKind != FK_MSG || !LinksWithin(sd, fh)) return 0;
  if ((api::MsgInfoAttribOf(info) & ATTR_FRAME_UID) && api::MsgInfoFrameUidOf(info) != uid)
    return 0;
  pg->fWholeNames = 0;
  pg->fMsgid = 0;
  if ((fWant & GLANCE_MSGID) != 0 && fh.dwCtrlSize != 0) {
    // The record and the control information in one view: a refill for the
    // one must not take the other away.
    const uint32_t len = fh.dwCtrlSize < kCtrlLooked ? fh.dwCtrlSize : kCtrlLooked;
    const uint64_t at = uint64_t{fo} + sd->wFrameHdrSize;
    const uint8_t* both = sd->pAhead->Peek(at, MSGINFO_SIZE + size_t{len});
    if (both == nullptr) return 0;
    info = both;
    std::string_view value;
    if (ctrl::CtrlValueOf(std::string_view(reinterpret_cast<const char*>(both + MSGINFO_SIZE), len),
                          "MSGID", &value)) {
      pg->fMsgid = 1;
      pg->pchMsgid = value.data();
      pg->cbMsgid = static_cast<uint32_t>(value.size());
    }
  }
  api::MsgInfoGlanceTo(info, fWant, *pg);
  // What an open of the message notes, it notes.
  NoteLinks(sd, n, fo, fh);
  PositionSet(ha, n, fo, fh);
  sd->foVerified = fo;
  sd->dwVerifiedUid = uid;
  return 1;
}

namespace {

// UIDs only grow, and the index is kept in UID order: a UID of 0 (none)
// cannot be given, nor one of the last two: after 0xFFFFFFFE the next UID
// would be 0xFFFFFFFF, and a header whose count is above that plus one
// (0, wrapped) is one that no open accepts.
uint16_t UidAvailable(const SQDATA* sd) {
  if (sd->dwNextUid != 0 && sd->dwNextUid < 0xFFFFFFFEu) return 1;
  apiErr = AE_NOROOM;
  return 0;
}

uint16_t MsgOpenCreate(SqMsg* sm) {
  SQDATA* sd = Sqd(sm->ha);
  sm->dwMsgUid = sd->dwNextUid++;
  IDXREC rec;
  rec.foFrame = 0;
  rec.dwUid = sm->dwMsgUid;
  rec.dwHash = IDX_NO_HASH;
  return IdxPutRecord(sd->pIdx, sm->dwMsgNum, &rec);
}

uint16_t MsgOpenReplace(SqMsg* sm, MSGNUM n) {
  HAREA ha = sm->ha;
  SQDATA* sd = Sqd(ha);
  IDXREC rec;
  if (!IdxGetRecord(sd->pIdx, n, &rec)) return 0;
  if (rec.foFrame == 0) {
    apiErr = AE_INUSE;  // another writer has it
    return 0;
  }
  sm->foRead = rec.foFrame;
  if (!FrameHeaderLoad(ha, sm->foRead, &sm->hdrRead)) return 0;
  // Only a live message may be marked for rewriting; a free frame named by
  // the index is damage.
  if (!FrameCheckReadable(ha, sm->hdrRead)) return 0;
  sm->dwMsgUid = rec.dwUid;
  sm->idxOld = rec;
  IDXREC busy = rec;
  busy.foFrame = 0;
  busy.dwHash = IDX_NO_HASH;
  if (!IdxPutRecord(sd->pIdx, n, &busy)) return 0;
  sm->hdrRead.wKind = FK_BUSY;
  if (!FrameHeaderStore(ha, sm->foRead, &sm->hdrRead)) {
    // The handle is given up, so the record must name its frame again.
    KeepError keep;
    IdxPutRecord(sd->pIdx, n, &rec);
    sm->hdrRead.wKind = FK_MSG;
    return 0;
  }
  return 1;
}

uint16_t MsgOpenForWrite(SqMsg* sm, MSGNUM n) {
  HAREA ha = sm->ha;
  if (!BaseAcquire(ha)) return 0;
  if (n > ha->dwMsgTotal) n = 0;
  const bool isNew = n == 0;
  // Refused before the limit removes anything: a new message needs a UID.
  uint16_t ok = isNew ? UidAvailable(Sqd(ha)) : 1;
  if (ok && isNew) ok = MsgLimitEnforce(ha);
  if (ok && isNew && ha->dwMsgTotal >= MAX_MSG_COUNT) {
    // A base of more messages would be refused by every later open.
    apiErr = AE_NOROOM;
    ok = 0;
  }
  sm->dwMsgNum = isNew ? ha->dwMsgTotal + 1 : n;
  if (ok) ok = isNew ? MsgOpenCreate(sm) : MsgOpenReplace(sm, n);
  // Counted only once its index record is there: a failed open is released at
  // once and could not give the count back.
  if (isNew && ok) {
    ++ha->dwMsgTotal;
    ++ha->dwMsgHighest;
  }
  if (!BaseRelease(ha)) ok = 0;
  return ok;
}


// Under exclusive access, finds the handle's message by its UID (wherever its
// number is now) and, when it is there, runs step(n, rec), which gives 1 or 0.
// 0 also when access, the lookup or the release fails.
template <typename Step>
uint16_t WithOwnMessage(SqMsg* sm, Step step) {
  HAREA ha = sm->ha;
  if (!BaseAcquire(ha)) return 0;
  uint16_t ok = 1;
  MSGNUM n = 0;
  IDXREC rec;
  const Lookup found = FindByUid(ha, sm->dwMsgUid, sm->dwMsgNum, &n, &rec);
  if (found == Lookup::Error) {
    ok = 0;
  } else if (found == Lookup::Found) {
    ok = step(n, rec);
  }
  if (!BaseRelease(ha)) ok = 0;
  return ok;
}

// A new message closed before anything was written: its count is given back
// when it is still the last message.
uint16_t MsgUncount(SqMsg* sm) {
  HAREA ha = sm->ha;
  return WithOwnMessage(sm, [&](MSGNUM n, const IDXREC& rec) -> uint16_t {
    if (n == ha->dwMsgTotal && rec.foFrame == 0) {
      --ha->dwMsgTotal;
      --ha->dwMsgHighest;
    }
    return 1;
  });
}

// A rewrite closed before anything was written: the old message is put back
// (frame kind and index record) wherever its number is now.
uint16_t MsgRestoreOld(SqMsg* sm) {
  HAREA ha = sm->ha;
  return WithOwnMessage(sm, [&](MSGNUM n, const IDXREC& rec) -> uint16_t {
    if (rec.foFrame != 0 && rec.foFrame != sm->foRead) return 1;
    FRAMEHDR fh;
    if (!FrameHeaderLoad(ha, sm->foRead, &fh)) return 0;
    if (fh.wKind != FK_BUSY && fh.wKind != FK_MSG) return 1;
    // The links are taken as they are now: neighbours may have changed.
    uint16_t ok = 1;
    if (fh.wKind == FK_BUSY) {
      fh.wKind = FK_MSG;
      ok = FrameHeaderStore(ha, sm->foRead, &fh);
    }
    if (ok && rec.foFrame == 0) {
      IDXREC back = sm->idxOld;
      back.foFrame = sm->foRead;
      back.dwUid = rec.dwUid;
      ok = IdxPutRecord(Sqd(ha)->pIdx, n, &back);
    }
    return ok;
  });
}

// ---------------------------------------------------------------------------
// Message-count limit.

struct Purge {
  uint32_t count = 0;
  FOFS foSucc = 0;  // frame of the first message after the removed block
  FOFS foPred = 0;  // frame of the last protected message
};

uint16_t PurgeOldest(HAREA ha, Purge& p) {
  SQDATA* sd = Sqd(ha);
  const uint32_t protect = sd->wProtected;
  const MSGNUM m = protect + 1;  // the first unprotected message; the next moves in
  // Never a protected message, and never beyond the last one.
  while (ha->dwMsgTotal >= sd->dwMsgLimit && ha->dwMsgTotal > protect) {
    IDXREC rec;
    FRAMEHDR fh;
    if (!IdxGetRecord(sd->pIdx, m, &rec)) return 0;
    if (!FrameHeaderLoad(ha, rec.foFrame, &fh)) return 0;
    if (fh.wKind == FK_FREE) {
      apiErr = AE_READ;  // already free: freeing it again would loop the chain
      return 0;
    }
    if (!FreeChainAppend(ha, rec.foFrame, &fh)) return 0;
    // The frame is gone from the message chain from here on; count it so that
    // the relinking covers it.
    --ha->dwMsgTotal;
    --ha->dwMsgHighest;
    ++p.count;
    p.foSucc = fh.foNextFrame;
    if (p.foPred == 0) p.foPred = fh.foPrevFrame;
    if (!IdxDelete(sd->pIdx, m, nullptr, &fh, 0)) return 0;
  }
  return 1;
}

uint16_t PurgeRelink(HAREA ha, const Purge& p, MSGNUM cur) {
  SQDATA* sd = Sqd(ha);
  if (p.count == 0) return 1;  // nothing left the chain
  const MSGNUM s = sd->wProtected;
  const uint32_t n = p.count;
  const FOFS a = p.foSucc;
  const FOFS b = s == 0 ? 0 : p.foPred;
  uint16_t ok = 1;
  if (s == 0) {
    sd->foFirst = a;
  } else if (!FrameLinkNext(ha, b, a)) {
    ok = 0;
  }
  if (a != 0) {
    if (!FrameLinkPrev(ha, a, b)) ok = 0;
  } else {
    sd->foLast = b;  // the block reached the end of the chain
  }

  if (cur == s + n + 1) {
    sd->foBefore = b;
  } else if (cur == s) {
    sd->foAfter = a;
  }
  if (cur > s) {
    if (cur > s + n) {
      ha->dwMsgCurrent = cur - n;
    } else {
      FRAMEHDR fh;
      if (s != 0 && b != 0 && FrameHeaderLoad(ha, b, &fh)) {
        sd->foThis = b;
        sd->foBefore = fh.foPrevFrame;
        sd->foAfter = fh.foNextFrame;
        ha->dwMsgCurrent = s;
      } else {
        sd->foAfter = sd->foFirst;
        sd->foThis = 0;
        sd->foBefore = 0;
        ha->dwMsgCurrent = 0;
      }
    }
  }
  return ok;
}

}  // namespace

static void ReleaseHandle(SqMsg* sm) {
  SQDATA* sd = Sqd(sm->ha);
  if (sd->pSpareMsg == nullptr) {
    sd->pSpareMsg = sm;  // its signature is cleared: it is no handle until reopened
    return;
  }
  api::HookDelete(sm);
}

void MsgDropAll(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  while (sd->pOpenMsgs != nullptr) {
    SqMsg* sm = sd->pOpenMsgs;
    MsgListRemove(sm);
    sm->dwMsgSig = 0;
    ReleaseHandle(sm);
  }
}

uint16_t MsgLimitEnforce(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  LIB_CHECK(sd->fHaveExclusive, "Sqd->fHaveExclusive", "sq_msg");
  if (sd->dwMsgLimit == 0 || ha->dwMsgTotal < sd->dwMsgLimit || ha->dwMsgTotal <= sd->wProtected)
    return 1;
  if (!IdxBufferBegin(sd->pIdx)) return 0;
  const MSGNUM cur = ha->dwMsgCurrent;
  Purge p;
  const uint16_t purged = PurgeOldest(ha, p);
  const uint16_t relinked = PurgeRelink(ha, p, cur);
  const uint16_t flushed = IdxBufferEnd(sd->pIdx);
  if (!(purged && relinked && flushed)) return 0;
  // The removed frames may be taken at once for the new message: what the
  // removal wrote reaches the disk first, so that a power loss cannot keep the
  // new message's bytes in a frame whose removal it lost.
  if (p.count != 0 && (!sd->hSqi->Sync() || !sd->hSqd->Sync())) {
    apiErr = AE_WRITE;
    return 0;
  }
  return 1;
}

uint16_t ModeAllowsRead(SqMsg* hmsg) {
  if (hmsg->wOpenMode == OPEN_READ || hmsg->wOpenMode == OPEN_RDWR) return 1;
  apiErr = AE_MODE;
  return 0;
}

uint16_t ModeAllowsWrite(SqMsg* hmsg) {
  if (hmsg->wOpenMode == OPEN_NEW || hmsg->wOpenMode == OPEN_WRITE ||
      hmsg->wOpenMode == OPEN_RDWR)
    return 1;
  apiErr = AE_MODE;
  return 0;
}

HMSG MsgOpen(HAREA ha, uint16_t wMode, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return nullptr;
  SQDATA* sdArea = Sqd(ha);
  // Any other mode may change the message; a read-only area refuses that.
  if (sdArea->fReadOnly && wMode != OPEN_READ) {
    apiErr = AE_MODE;
    return nullptr;
  }
  SqMsg* sm = nullptr;
  if (sdArea->pSpareMsg != nullptr) {
    // A kept handle holds nothing that needs letting go: it is made new by
    // resetting its fields.
    static_assert(std::is_trivially_destructible_v<SqMsg>, "a kept handle owns nothing");
    sm = sdArea->pSpareMsg;
    sdArea->pSpareMsg = nullptr;
    // Every field but the header record's bytes, which count only with
    // fHaveInfo. Field by field: a block clear of this size becomes a string
    // instruction whose start-up alone costs more than the stores.
    SqMsg& m = *sm;
    m.dwTextPos = 0;
    m.dwMsgNum = 0;
    m.foRead = 0;
    m.hdrRead = FRAMEHDR{};
    m.foWrite = 0;
    m.hdrWrite = FRAMEHDR{};
    m.dwMsgUid = 0;
    m.dwTextWritten = 0;
    m.fWriteDone = 0;
    m.fLinked = false;
    m.pNextMsg = nullptr;
    m.idxOld = IDXREC{};
    m.fHaveRecUid = false;
    m.dwRecUid = 0;
    m.pInfoView = nullptr;
    m.infoGen = 0;
    m.fHaveInfo = false;
  } else {
    sm = api::HookNew<SqMsg>();
  }
  if (sm == nullptr) return nullptr;
  sm->fLinked = false;
  sm->ha = ha;
  sm->dwMsgSig = MSG_SIGNATURE;
  sm->wOpenMode = wMode;
  const MSGNUM n = MsgNumResolve(ha, msgn);
  const uint16_t ok = wMode == OPEN_NEW ? MsgOpenForWrite(sm, n) : MsgOpenExisting(sm, n);
  if (!ok) {
    sm->dwMsgSig = 0;
    ReleaseHandle(sm);
    return nullptr;
  }
  SQDATA* sd = Sqd(ha);
  sm->pNextMsg = sd->pOpenMsgs;
  sd->pOpenMsgs = sm;
  return sm;
}

int16_t MsgClose(HMSG hmsg) {
  if (MsgHandleBad(hmsg)) return -1;
  SqMsg* sm = SqmOf(hmsg);
  // A frame fixed but never linked (its first write failed) goes back to the
  // free chain; then a handle without a frame is undone. Once a frame is
  // linked the message is in the chain and must stay counted.
  if (sm->wOpenMode == OPEN_NEW && sm->foWrite != 0 && !sm->fLinked && sm->foWrite != sm->foRead) {
    if (!GiveBackFrame(sm)) return -1;
    sm->fWriteDone = 0;
  }
  if (sm->wOpenMode == OPEN_NEW && !sm->fWriteDone && sm->foWrite == 0) {
    const uint16_t ok = sm->foRead == 0 ? MsgUncount(sm) : MsgRestoreOld(sm);
    if (!ok) return -1;
  }
  MsgListRemove(sm);
  sm->dwMsgSig = 0;
  ReleaseHandle(sm);
  return 0;
}

// The present number of the message with this UID; it can only have moved
// down (earlier messages removed) since it was numbered `hint`.
Lookup FindByUid(HAREA ha, MSGUID uid, MSGNUM hint, MSGNUM* pn, IDXREC* prec) {
  IDXCACHE* hix = Sqd(ha)->pIdx;
  MSGNUM lo = 1;
  MSGNUM hi = hint < ha->dwMsgTotal ? hint : ha->dwMsgTotal;
  bool first = true;
  while (lo <= hi) {
    // Try the old number first: usually nothing moved.
    const MSGNUM mid = first ? hi : lo + (hi - lo) / 2;
    first = false;
    IDXREC rec;
    if (!IdxGetRecord(hix, mid, &rec)) return Lookup::Error;
    if (rec.dwUid == uid) {
      *pn = mid;
      *prec = rec;
      return Lookup::Found;
    }
    if (rec.dwUid < uid) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return Lookup::Absent;
}

}  // namespace sq
