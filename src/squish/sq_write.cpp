// The message writer: fixes a frame for the message under exclusive access
// (a new frame, the frame of a replacement, or the old frame for a rewrite in
// place), writes header record, control information and text at their places
// in it, and binds the index record to the frame.
#include <algorithm>
#include <cstring>

#include "squish/sq_types.h"
#include "util/fs.h"

namespace sq {

namespace {

constexpr const char* kModule = "sq_write";
constexpr const char* kExclusiveText =
    "((SQDATA *)(((struct _msgh   *)hmsg)->ha->apidata)) ->fHaveExclusive";
constexpr const char* kFirstText =
    "hmsg->foRead==((SQDATA *)(((struct _msgh   *)hmsg)->ha->apidata)) ->foFirst || ((SQDATA "
    "*)(((struct _msgh   *)hmsg)->ha->apidata)) ->foFirst==((FOFS)0L)";
constexpr const char* kLastText =
    "hmsg->foRead==((SQDATA *)(((struct _msgh   *)hmsg)->ha->apidata)) ->foLast";

// Frames live at offsets that compare as signed 32-bit values.
constexpr uint64_t kMaxTotal = 0x7FFFFFFFu;

// The present number of the handle's message, found by its UID; a message
// without a UID keeps its number.
Lookup CurrentNumber(SqMsg* sm, MSGNUM* pn, IDXREC* prec) {
  HAREA ha = sm->ha;
  if (sm->dwMsgUid == 0) {
    if (sm->dwMsgNum == 0 || sm->dwMsgNum > ha->dwMsgTotal) return Lookup::Absent;
    if (!IdxGetRecord(Sqd(ha)->pIdx, sm->dwMsgNum, prec)) return Lookup::Error;
    *pn = sm->dwMsgNum;
    return Lookup::Found;
  }
  return FindByUid(ha, sm->dwMsgUid, sm->dwMsgNum, pn, prec);
}

// Finds the handle's message now; false (with the error set) when it is gone.
bool Renumber(SqMsg* sm, IDXREC* prec) {
  MSGNUM n = 0;
  switch (CurrentNumber(sm, &n, prec)) {
    case Lookup::Found:
      sm->dwMsgNum = n;
      return true;
    case Lookup::Absent:
      apiErr = AE_MISSING;
      return false;
    case Lookup::Error:
      break;
  }
  return false;
}

// Writes all bytes at p, with as many system writes as they need.
bool WritePiece(SqMsg* sm, int64_t& pos, uint64_t p, const uint8_t* data, uint64_t len) {
  platform::File& f = *Sqd(sm->ha)->hSqd;
  if (pos != static_cast<int64_t>(p)) {
    if (f.Seek(static_cast<int64_t>(p), platform::Whence::Begin) != static_cast<int64_t>(p)) {
      apiErr = AE_WRITE;
      return false;
    }
  }
  uint64_t done = 0;
  while (done < len) {
    const uint64_t left = len - done;
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(left, 0x40000000u));
    const uint32_t got = util::WriteBlock(f, data + done, ask);
    if (got == 0 || got == 0xFFFFFFFFu) {
      pos = -1;
      apiErr = AE_WRITE;
      return false;
    }
    done += got;
  }
  pos = static_cast<int64_t>(p + len);
  return true;
}

// The new frame's header, with the links it will have in the chain; nothing
// is written.
void NewFrameHeader(SqMsg* hmsg, uint32_t dwTotal, uint32_t cbCtrl, uint32_t dwFrameLen, FOFS foPrev,
                    FOFS foNext) {
  LIB_CHECK(dwFrameLen == 0 || dwFrameLen >= dwTotal, "dwFrameLen==0 || dwFrameLen >= dwTotal",
            kModule);
  FRAMEHDR& fh = hmsg->hdrWrite;
  fh = FRAMEHDR{};
  fh.dwSignature = FRAME_SIGNATURE;
  fh.dwCapacity = dwFrameLen != 0 ? dwFrameLen : dwTotal;
  fh.dwMsgSize = dwTotal;
  fh.dwCtrlSize = cbCtrl;
  fh.wKind = FK_MSG;
  fh.wFrameRsvd = 0;
  if (hmsg->foRead != 0) {
    // The new frame takes the old one's place in the message chain.
    fh.foNextFrame = hmsg->hdrRead.foNextFrame;
    fh.foPrevFrame = hmsg->hdrRead.foPrevFrame;
  } else {
    // In UID order, normally after foLast (see NewFramePlace).
    fh.foPrevFrame = foPrev;
    fh.foNextFrame = foNext;
  }
}

// Links the filled frame into the chain: its neighbours' links, then its own
// header, which makes it a message frame.
uint16_t LinkNewFrame(SqMsg* hmsg) {
  HAREA ha = hmsg->ha;
  SQDATA* sd = Sqd(ha);
  LIB_CHECK(sd->fHaveExclusive, kExclusiveText, kModule);
  const FRAMEHDR& fh = hmsg->hdrWrite;
  if (fh.foNextFrame != 0 && !FrameLinkPrev(ha, fh.foNextFrame, hmsg->foWrite)) return 0;
  if (fh.foPrevFrame != 0 && !FrameLinkNext(ha, fh.foPrevFrame, hmsg->foWrite)) return 0;
  if (!FrameHeaderStore(ha, hmsg->foWrite, &fh)) return 0;
  hmsg->fLinked = true;
  if (fh.foPrevFrame == 0) {
    LIB_CHECK(hmsg->foRead == sd->foFirst || sd->foFirst == 0 || sd->foFirst == fh.foNextFrame,
              kFirstText, kModule);
    sd->foFirst = hmsg->foWrite;
  }
  if (fh.foNextFrame == 0) {
    if (hmsg->foRead != 0) LIB_CHECK(hmsg->foRead == sd->foLast, kLastText, kModule);
    sd->foLast = hmsg->foWrite;
  }

  const MSGNUM cur = ha->dwMsgCurrent;
  if (hmsg->dwMsgNum == cur) {
    sd->foThis = hmsg->foWrite;
  } else if (hmsg->dwMsgNum == cur + 1) {
    sd->foAfter = hmsg->foWrite;
  } else if (hmsg->dwMsgNum + 1 == cur) {
    sd->foBefore = hmsg->foWrite;
  }
  return 1;
}

// The UID stored in the header record of the frame at fo; 0 when it carries none.
bool StoredUid(HAREA ha, FOFS fo, uint32_t* puid) {
  SQDATA* sd = Sqd(ha);
  platform::File& f = *sd->hSqd;
  const int64_t p = static_cast<int64_t>(fo) + sd->wFrameHdrSize;
  uint8_t raw[MSGINFO_SIZE];
  if (f.Seek(p, platform::Whence::Begin) != p || util::ReadBlock(f, raw, MSGINFO_SIZE) != MSGINFO_SIZE) {
    apiErr = AE_READ;
    return false;
  }
  const MSGINFO mi = MsgInfoDecode(raw);
  *puid = (mi.dwAttrib & ATTR_FRAME_UID) ? mi.dwFrameUid : 0;
  return true;
}

// Where a new message's frame goes in the message chain: after the last frame
// whose message has a lower UID. That is foLast, unless a message opened after
// this one was written first; as the chain's n-th frame must be message n, it
// then goes before that one. The end of the chain must be a live message
// frame: linking after a freed one would join the two chains.
uint16_t NewFramePlace(SqMsg* hmsg, FOFS* pfoPrev, FOFS* pfoNext) {
  HAREA ha = hmsg->ha;
  SQDATA* sd = Sqd(ha);
  if ((sd->foFirst == 0) != (sd->foLast == 0)) {
    apiErr = AE_READ;
    return 0;
  }
  FOFS prev = sd->foLast;
  FOFS next = 0;
  for (uint64_t steps = 0; prev != 0; ++steps) {
    FRAMEHDR fh;
    if (!FrameHeaderLoad(ha, prev, &fh)) return 0;
    if ((fh.wKind != FK_MSG && fh.wKind != FK_BUSY) || fh.foNextFrame != next ||
        steps > ha->dwMsgTotal) {
      apiErr = AE_READ;
      return 0;
    }
    uint32_t uid = 0;
    if (hmsg->dwMsgUid == 0 || !StoredUid(ha, prev, &uid)) {
      if (hmsg->dwMsgUid != 0) return 0;
      break;
    }
    // Without a stored UID, or with one that no message opened later can
    // have (a damaged copy): taken as older.
    if (uid == 0 || uid <= hmsg->dwMsgUid || uid >= sd->dwNextUid) break;
    next = prev;
    prev = fh.foPrevFrame;
  }
  if (prev == 0 && next != 0 && next != sd->foFirst) {
    apiErr = AE_READ;
    return 0;
  }
  *pfoPrev = prev;
  *pfoNext = next;
  return 1;
}

// A replacement's new frame holds the message and its record names it: the
// old frame goes to the free chain.
bool FreeReplaced(SqMsg* sm) {
  // Once only: later calls that bind the record again find it freed.
  if (sm->foRead == 0 || sm->foRead == sm->foWrite || sm->hdrRead.wKind == FK_FREE) return true;
  // The new form reaches the disk before the old one may be lost: a power
  // loss keeps unflushed writes in any order.
  if (!Sqd(sm->ha)->hSqd->Sync()) {
    apiErr = AE_WRITE;
    return false;
  }
  if (!FreeChainAppend(sm->ha, sm->foRead, &sm->hdrRead)) return false;
  sm->hdrRead.wKind = FK_FREE;
  return true;
}

// A replacement whose new frame was linked but could not be filled or bound:
// the old frame, still whole and still linked to the same neighbours, takes
// its place again and the new frame is freed. The error of the step that
// failed first is kept; should this fail too, the next mend finds the old
// frame by the UID it stores.
void UnlinkReplacement(SqMsg* sm) {
  HAREA ha = sm->ha;
  SQDATA* sd = Sqd(ha);
  if (sm->foRead == 0 || sm->foWrite == 0 || sm->foRead == sm->foWrite || !sm->fLinked) return;
  KeepError keep;
  const FRAMEHDR& old = sm->hdrRead;
  if (old.foPrevFrame != 0 && !FrameLinkNext(ha, old.foPrevFrame, sm->foRead)) return;
  if (old.foNextFrame != 0 && !FrameLinkPrev(ha, old.foNextFrame, sm->foRead)) return;
  if (sd->foFirst == sm->foWrite) sd->foFirst = sm->foRead;
  if (sd->foLast == sm->foWrite) sd->foLast = sm->foRead;
  for (FOFS* p : {&sd->foThis, &sd->foBefore, &sd->foAfter})
    if (*p == sm->foWrite) *p = sm->foRead;
  FreeChainAppend(ha, sm->foWrite, &sm->hdrWrite);
  sm->foWrite = 0;
  sm->fLinked = false;
}


uint16_t FrameSetup(SqMsg* hmsg, uint32_t cbTotal, uint32_t cbCtrl) {
  HAREA ha = hmsg->ha;
  SQDATA* sd = Sqd(ha);
  LIB_CHECK(sd->fHaveExclusive, kExclusiveText, kModule);

  const uint64_t total64 = static_cast<uint64_t>(cbTotal) + cbCtrl + MSGINFO_SIZE;

  if (hmsg->wOpenMode == OPEN_WRITE || hmsg->wOpenMode == OPEN_RDWR) {
    // Compared unwrapped: a total past 32 bits does not fit either.
    if (hmsg->hdrRead.dwMsgSize < total64) {
      apiErr = AE_NOROOM;
      return 0;
    }
    hmsg->foWrite = hmsg->foRead;
    hmsg->hdrWrite = hmsg->hdrRead;
    hmsg->fLinked = true;  // rewritten where it is
    hmsg->dwTextWritten = 0;
    return 1;
  }

  if (total64 > kMaxTotal) {
    // A size that wraps would make the frame smaller than what is written into it.
    apiErr = AE_ARGUMENT;
    return 0;
  }
  const uint32_t total = static_cast<uint32_t>(total64);
  FOFS foPrev = 0;
  FOFS foNext = 0;

  // Another program may have removed messages since MsgOpen: find ours again.
  IDXREC rec;
  if (!Renumber(hmsg, &rec)) return 0;

  if (hmsg->foRead != 0) {
    // The neighbours may have changed too: the old frame's links as they are now.
    FRAMEHDR now;
    if (!FrameHeaderLoad(ha, hmsg->foRead, &now)) return 0;
    if (now.wKind != FK_BUSY) {
      apiErr = AE_READ;
      return 0;
    }
    const bool endsAgree = (now.foPrevFrame != 0 || hmsg->foRead == sd->foFirst) &&
                           (now.foNextFrame != 0 || hmsg->foRead == sd->foLast);
    if (!endsAgree) {
      apiErr = AE_READ;  // a damaged base: refuse before anything is linked
      return 0;
    }
    // The new frame takes the old one's place between its neighbours; one
    // that is not a frame is refused before anything is linked.
    FRAMEHDR side;
    if ((now.foNextFrame != 0 && !FrameHeaderLoad(ha, now.foNextFrame, &side)) ||
        (now.foPrevFrame != 0 && !FrameHeaderLoad(ha, now.foPrevFrame, &side))) {
      return 0;
    }
    hmsg->hdrRead = now;
  } else if (!NewFramePlace(hmsg, &foPrev, &foNext)) {
    return 0;
  }

  // A replacement's old frame is freed only once the new one holds the
  // message (FreeReplaced): at every instant the message is in one of them.
  FOFS fo = 0;
  uint32_t cap = 0;
  if (!FrameObtain(hmsg, total, &fo, &cap)) {
    hmsg->foWrite = 0;
    return 0;
  }
  hmsg->foWrite = fo;
  hmsg->fLinked = false;
  NewFrameHeader(hmsg, total, cbCtrl, cap, foPrev, foNext);
  hmsg->dwTextWritten = 0;
  return 1;
}

bool WriteHeader(SqMsg* sm, int64_t& pos, const MSGINFO& mi) {
  SQDATA* sd = Sqd(sm->ha);
  const uint64_t p = static_cast<uint64_t>(sm->foWrite) + sd->wFrameHdrSize;
  if (sm->dwMsgUid == 0) {
    KeepError keep;  // the stored UID is optional
    IDXREC rec;
    if (IdxGetRecord(sd->pIdx, sm->dwMsgNum, &rec)) {
      sm->dwMsgUid = rec.dwUid;
      keep.Dismiss();
    }
  }
  MSGINFO copy = mi;
  if (sm->dwMsgUid != 0) {
    copy.dwAttrib |= ATTR_FRAME_UID;
    copy.dwFrameUid = sm->dwMsgUid;
  } else {
    copy.dwAttrib &= ~ATTR_FRAME_UID;
    copy.dwFrameUid = 0;
  }
  uint8_t raw[MSGINFO_SIZE];
  MsgInfoEncode(copy, raw);
  return WritePiece(sm, pos, p, raw, MSGINFO_SIZE);
}

bool WriteCtrl(SqMsg* sm, int64_t& pos, const uint8_t* pCtrl, uint32_t cbCtrl) {
  if (sm->fWriteDone) return true;
  const uint32_t len = std::min(cbCtrl, sm->hdrWrite.dwCtrlSize);
  if (len == 0) return true;
  const uint64_t p = static_cast<uint64_t>(sm->foWrite) + Sqd(sm->ha)->wFrameHdrSize + MSGINFO_SIZE;
  return WritePiece(sm, pos, p, pCtrl, len);
}

bool WriteText(SqMsg* sm, int64_t& pos, uint16_t fAppend, const uint8_t* pText, uint32_t cbText) {
  const FRAMEHDR& fh = sm->hdrWrite;
  uint64_t p = static_cast<uint64_t>(sm->foWrite) + Sqd(sm->ha)->wFrameHdrSize + MSGINFO_SIZE +
               fh.dwCtrlSize;
  // A frame header whose sizes do not add up (a damaged base) leaves no room,
  // rather than room that runs over the next frames.
  const uint64_t used = static_cast<uint64_t>(MSGINFO_SIZE) + fh.dwCtrlSize;
  uint32_t room = fh.dwMsgSize >= used ? static_cast<uint32_t>(fh.dwMsgSize - used) : 0;
  if (fAppend) {
    p += sm->dwTextWritten;
    room = sm->dwTextWritten > room ? 0 : room - sm->dwTextWritten;
  }
  const uint32_t n = std::min(cbText, room);
  if (n != 0 && !WritePiece(sm, pos, p, pText, n)) return false;
  sm->dwTextWritten += n;
  return true;
}

// Binds the message's index record to its frame at the message's present
// number (exclusive access held).
bool IndexBind(SqMsg* sm, const MSGINFO& mi) {
  IDXREC rec;
  if (!Renumber(sm, &rec)) return false;
  char to[sizeof mi.szTo + 1] = {};
  std::memcpy(to, mi.szTo, sizeof mi.szTo);
  rec.foFrame = sm->foWrite;
  rec.dwHash = NameHash(to) | ((mi.dwAttrib & ATTR_RECEIVED) ? 0x80000000u : 0u);
  return IdxPutRecord(Sqd(sm->ha)->pIdx, sm->dwMsgNum, &rec) != 0;
}

// After the first write's pieces: what they wrote reaches the disk, then the
// frame is linked (a power loss keeps unflushed writes in any order, and a
// frame in the chain must hold its whole first write), then the record is
// bound, then a replacement's old frame is freed.
bool Complete(SqMsg* sm, const MSGINFO* pmi) {
  if (!sm->fLinked) {
    if (!Sqd(sm->ha)->hSqd->Sync()) {
      apiErr = AE_WRITE;
      return false;
    }
    if (!LinkNewFrame(sm)) return false;
  }
  if (pmi == nullptr) return true;
  if (!IndexBind(sm, *pmi)) {
    UnlinkReplacement(sm);
    return false;
  }
  return FreeReplaced(sm);
}

// The pieces this call carries, at their places in the fixed frame.
bool WritePieces(SqMsg* sm, int64_t& pos, uint16_t fAppend, const MSGINFO* pmi,
                 const uint8_t* pText, uint32_t cbText, uint32_t cbCtrl, const uint8_t* pCtrl) {
  if (pmi != nullptr && !WriteHeader(sm, pos, *pmi)) return false;
  if (pCtrl != nullptr && !WriteCtrl(sm, pos, pCtrl, cbCtrl)) return false;
  if (pText != nullptr && !WriteText(sm, pos, fAppend, pText, cbText)) return false;
  sm->fWriteDone = 1;
  return true;
}

// Runs step under exclusive access; the error of a failed step is kept.
template <typename Step>
bool Exclusively(HAREA ha, Step step) {
  if (!BaseAcquire(ha)) return false;
  const bool ok = step();
  KeepError keep(!ok);
  if (!BaseRelease(ha)) {
    keep.Dismiss();
    return false;
  }
  return ok;
}

}  // namespace

// A frame fixed for the message but never linked goes back to the free chain.
uint16_t GiveBackFrame(SqMsg* sm) {
  const bool ok =
      Exclusively(sm->ha, [&] { return FreeChainAppend(sm->ha, sm->foWrite, &sm->hdrWrite) != 0; });
  if (ok) {
    sm->foWrite = 0;
    sm->hdrWrite = FRAMEHDR{};
  }
  return ok ? 1 : 0;
}

int16_t MsgWrite(HMSG hmsg, uint16_t fAppend, const MSGINFO* pmi, const uint8_t* pText,
                 uint32_t cbText, uint32_t cbTotal, uint32_t cbCtrl, const uint8_t* pCtrl) {
  int64_t pos = -1;  // where this call's previous write ended
  if (MsgHandleBad(hmsg)) return -1;
  SqMsg* sm = SqmOf(hmsg);
  if (!ModeAllowsWrite(sm)) return -1;
  sm->fHaveInfo = false;  // what was read at open is no longer the message
  sm->pInfoView = nullptr;
  if (cbText == 0) pText = nullptr;
  if (cbCtrl == 0) pCtrl = nullptr;

  if (sm->foWrite == 0) {
    if (pmi == nullptr) {
      apiErr = AE_ARGUMENT;
      return -1;
    }
    // The first call fills the frame it links, and binds the index record,
    // before others may look: a reader holding the lock never meets a linked
    // frame that still holds a removed message's header, and no other program
    // can free the frame (and hand it on) while it is being filled.
    const bool ok = Exclusively(sm->ha, [&] {
      if (!FrameSetup(sm, cbTotal, cbCtrl)) return false;
      LIB_CHECK(sm->foWrite, "hmsg->foWrite", kModule);
      return WritePieces(sm, pos, fAppend, pmi, pText, cbText, cbCtrl, pCtrl) && Complete(sm, pmi);
    });
    return ok ? 0 : -1;
  }
  LIB_CHECK(sm->foWrite, "hmsg->foWrite", kModule);

  if (!WritePieces(sm, pos, fAppend, pmi, pText, cbText, cbCtrl, pCtrl)) return -1;
  if ((pmi != nullptr || !sm->fLinked) && !Exclusively(sm->ha, [&] { return Complete(sm, pmi); }))
    return -1;
  return 0;
}

}  // namespace sq
