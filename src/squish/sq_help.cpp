// Frame-level helpers: frame headers and their links, the frame of a message
// number, the free chain (oldest freed first, first fit, never split) and new
// frames at the end of the data file.
#include <cstdint>
#include <cstring>

#include "msgapi/api_internal.h"
#include "platform/platform.h"
#include "squish/sq_types.h"
#include "util/bytes.h"

namespace sq {

namespace {

// The largest frame header whose header record is read with it.
constexpr size_t kMaxFrameHdrSize = 1024;

// File offsets compare as signed 32-bit values.
inline int32_t Signed(FOFS fo) { return static_cast<int32_t>(fo); }

inline void NeedExclusive(HAREA ha) {
  LIB_CHECK(Sqd(ha)->fHaveExclusive, "Sqd->fHaveExclusive", "sq_help");
}

}  // namespace

uint16_t FrameHeaderLoad(HAREA ha, FOFS fo, FRAMEHDR* pfh) {
  return FrameAndInfoLoad(ha, fo, pfh, nullptr, nullptr);
}

uint16_t FrameAndInfoLoad(HAREA ha, FOFS fo, FRAMEHDR* pfh, uint8_t* pInfo, bool* pHaveInfo,
                          const uint8_t** ppView) {
  SQDATA* sd = Sqd(ha);
  if (pHaveInfo != nullptr) *pHaveInfo = false;
  if (ppView != nullptr) *ppView = nullptr;
  if (Signed(fo) < static_cast<int32_t>(BASEHDR_SIZE)) {
    apiErr = AE_ARGUMENT;
    return 0;
  }
  if (Signed(fo) >= Signed(sd->foEof)) {
    apiErr = AE_READ;
    return 0;
  }
  // With the header record wanted too, both come from one read.
  const size_t hdr = sd->wFrameHdrSize;
  const bool both = pInfo != nullptr && hdr >= FRAMEHDR_SIZE && hdr <= kMaxFrameHdrSize;
  const size_t want = both ? hdr + MSGINFO_SIZE : FRAMEHDR_SIZE;
  uint8_t buf[kMaxFrameHdrSize + MSGINFO_SIZE];
  // Under the area lock the bytes are usually in the read-ahead already.
  const uint8_t* bytes = sd->pAhead != nullptr ? sd->pAhead->View(fo, want) : nullptr;
  int64_t got = static_cast<int64_t>(want);
  if (bytes == nullptr) {
    platform::File& f = *sd->hSqd;
    got = f.Seek(fo, platform::Whence::Begin) == static_cast<int64_t>(fo) ? f.Read(buf, want) : -1;
    bytes = buf;
  }
  if (got < static_cast<int64_t>(FRAMEHDR_SIZE)) {
    apiErr = AE_READ;
    return 0;
  }
  if (both && static_cast<size_t>(got) == want) {
    if (ppView != nullptr && bytes != buf) {
      *ppView = bytes + hdr;
    } else {
      std::memcpy(pInfo, bytes + hdr, MSGINFO_SIZE);
      *pHaveInfo = true;
    }
  }
  // The signature is looked at in place, and the header decoded straight
  // into the caller's record (not through a temporary).
  if (util::GetU32(bytes) != FRAME_SIGNATURE) {
    apiErr = AE_READ;
    return 0;
  }
  FrameHdrDecodeTo(bytes, *pfh);
  return 1;
}

const uint8_t* FrameAndInfoView(HAREA ha, FOFS fo, FRAMEHDR* pfh) {
  SQDATA* sd = Sqd(ha);
  const size_t hdr = sd->wFrameHdrSize;
  if (sd->pAhead == nullptr || Signed(fo) < static_cast<int32_t>(BASEHDR_SIZE) ||
      Signed(fo) >= Signed(sd->foEof) || hdr < FRAMEHDR_SIZE || hdr > kMaxFrameHdrSize)
    return nullptr;
  const uint8_t* bytes = sd->pAhead->View(fo, hdr + MSGINFO_SIZE);
  if (bytes == nullptr || util::GetU32(bytes) != FRAME_SIGNATURE) return nullptr;
  FrameHdrDecodeTo(bytes, *pfh);
  return bytes + hdr;
}

uint16_t FrameHeaderStore(HAREA ha, FOFS fo, const FRAMEHDR* pfh) {
  if (Signed(fo) < static_cast<int32_t>(BASEHDR_SIZE)) {
    apiErr = AE_ARGUMENT;
    return 0;
  }
  uint8_t buf[FRAMEHDR_SIZE];
  FrameHdrEncode(*pfh, buf);
  Sqd(ha)->linkSeen.valid = false;  // links may change: nothing to check against
  platform::File& f = *Sqd(ha)->hSqd;
  if (f.Seek(fo, platform::Whence::Begin) != static_cast<int64_t>(fo) ||
      f.Write(buf, FRAMEHDR_SIZE) != static_cast<int64_t>(FRAMEHDR_SIZE)) {
    apiErr = AE_WRITE;
    return 0;
  }
  return 1;
}

uint16_t FrameLinkNext(HAREA ha, FOFS fo, FOFS foNext) {
  FRAMEHDR fh;
  if (!FrameHeaderLoad(ha, fo, &fh)) return 0;
  fh.foNextFrame = foNext;
  return FrameHeaderStore(ha, fo, &fh);
}

uint16_t FrameLinkPrev(HAREA ha, FOFS fo, FOFS foPrev) {
  FRAMEHDR fh;
  if (!FrameHeaderLoad(ha, fo, &fh)) return 0;
  fh.foPrevFrame = foPrev;
  return FrameHeaderStore(ha, fo, &fh);
}

FOFS MsgFrameOffset(HAREA ha, MSGNUM msgn) {
  SQDATA* sd = Sqd(ha);
  apiErr = AE_MISSING;
  const MSGNUM cur = ha->dwMsgCurrent;
  FOFS cached = 0;
  bool inCache = true;
  if (msgn == cur) {
    cached = sd->foThis;
  } else if (msgn == cur - 1) {
    cached = sd->foBefore;
  } else if (msgn == cur + 1) {
    cached = sd->foAfter;
  } else {
    inCache = false;
  }
  // The chain's neighbour is message n + 1 only while no message before it is
  // counted without a frame yet (another program's new message being written).
  // With the index in memory the record, which always has the right number,
  // costs nothing to ask.
  if (inCache && (cached == 0 || sd->pIdx->cBufferNest == 0)) return cached;
  IDXREC rec;
  if (!IdxGetRecord(sd->pIdx, msgn, &rec)) return inCache ? cached : 0;
  // A record without a frame belongs to a message being written or rewritten.
  if (rec.foFrame == 0) apiErr = AE_INUSE;
  return rec.foFrame;
}

uint16_t FreeChainAppend(HAREA ha, FOFS fo, const FRAMEHDR* pfh) {
  NeedExclusive(ha);
  SQDATA* sd = Sqd(ha);
  FRAMEHDR fh = *pfh;
  fh.dwSignature = FRAME_SIGNATURE;
  fh.wKind = FK_FREE;
  fh.dwMsgSize = 0;
  fh.dwCtrlSize = 0;
  fh.foNextFrame = 0;
  if (sd->foFreeTail == 0) {
    fh.foPrevFrame = 0;
    if (!FrameHeaderStore(ha, fo, &fh)) return 0;
    sd->foFreeHead = fo;
    sd->foFreeTail = fo;
    return 1;
  }
  const FOFS oldTail = sd->foFreeTail;
  fh.foPrevFrame = oldTail;
  if (!FrameLinkNext(ha, oldTail, fo)) return 0;
  if (!FrameHeaderStore(ha, fo, &fh)) {
    KeepError keep;
    FrameLinkNext(ha, oldTail, 0);
    return 0;
  }
  sd->foFreeTail = fo;
  return 1;
}

uint64_t MaxFrames(const SQDATA* sd) {
  const uint64_t hdr = sd->wFrameHdrSize >= FRAMEHDR_SIZE ? sd->wFrameHdrSize : FRAMEHDR_SIZE;
  return sd->foEof > BASEHDR_SIZE ? (sd->foEof - BASEHDR_SIZE) / hdr + 1 : 1;
}

uint16_t FreeChainFind(HAREA ha, uint32_t cbNeeded, FOFS* pfo, FRAMEHDR* pfh,
                       uint32_t* pcbCapacity) {
  SQDATA* sd = Sqd(ha);
  *pfo = 0;
  *pcbCapacity = 0;
  const uint64_t bound = MaxFrames(sd);
  FOFS prev = 0;
  uint64_t steps = 0;
  for (FOFS fo = sd->foFreeHead; fo != 0; ++steps) {
    FRAMEHDR fh;
    // A frame reached a second time would need two different predecessors, so
    // the back-link test stops a loop; the count stops one that test misses.
    const bool sound = steps <= bound && FrameHeaderLoad(ha, fo, &fh) && fh.wKind == FK_FREE &&
                       fh.foPrevFrame == prev && fh.foNextFrame != fo;
    if (!sound) {
      // New mail is never refused for a damaged free chain: it is cut where it
      // stops being sound, and the frames cut off wait for the next mend.
      NeedExclusive(ha);
      if (prev != 0 && !FrameLinkNext(ha, prev, 0)) return 0;
      sd->foFreeTail = prev;
      if (prev == 0) sd->foFreeHead = 0;
      sd->fDamaged = 1;
      return 1;
    }
    if (fh.dwCapacity >= cbNeeded) {
      *pfo = fo;
      *pfh = fh;
      *pcbCapacity = fh.dwCapacity;
      return 1;
    }
    prev = fo;
    fo = fh.foNextFrame;
  }
  // The chain ended: it must end where the header says it does.
  if (prev != sd->foFreeTail) {
    NeedExclusive(ha);
    sd->foFreeTail = prev;
    if (prev == 0) sd->foFreeHead = 0;
    sd->fDamaged = 1;
  }
  return 1;
}

uint16_t FreeChainUnlink(HAREA ha, FOFS fo, const FRAMEHDR* pfh) {
  NeedExclusive(ha);
  SQDATA* sd = Sqd(ha);
  if ((pfh->foPrevFrame == 0 && fo != sd->foFreeHead) ||
      (pfh->foNextFrame == 0 && fo != sd->foFreeTail)) {
    apiErr = AE_READ;
    return 0;
  }
  if (pfh->foPrevFrame != 0 && !FrameLinkNext(ha, pfh->foPrevFrame, pfh->foNextFrame)) return 0;
  if (pfh->foNextFrame != 0 && !FrameLinkPrev(ha, pfh->foNextFrame, pfh->foPrevFrame)) return 0;
  if (fo == sd->foFreeHead) sd->foFreeHead = pfh->foNextFrame;
  if (fo == sd->foFreeTail) sd->foFreeTail = pfh->foPrevFrame;
  return 1;
}

uint16_t FrameAppendAtEnd(HAREA ha, FOFS* pfo, uint32_t cbCapacity) {
  NeedExclusive(ha);
  SQDATA* sd = Sqd(ha);
  const uint64_t size = static_cast<uint64_t>(sd->wFrameHdrSize) + cbCapacity;
  const uint64_t end = static_cast<uint64_t>(sd->foEof) + size;
  // Offsets are signed 32-bit: a frame ending past that range would wrap.
  if (end > static_cast<uint64_t>(INT32_MAX)) {
    apiErr = AE_WRITE;
    return 0;
  }
  if (size != 0) {
    static const uint8_t zero = 0;
    platform::File& f = *sd->hSqd;
    const int64_t last = static_cast<int64_t>(end) - 1;
    if (f.Seek(last, platform::Whence::Begin) != last || f.Write(&zero, 1) != 1) {
      apiErr = AE_WRITE;
      return 0;
    }
  }
  *pfo = sd->foEof;
  sd->foEof = static_cast<FOFS>(end);
  return 1;
}

uint16_t FrameObtain(SqMsg* hmsg, uint32_t cbNeeded, FOFS* pfo, uint32_t* pcbCapacity) {
  HAREA ha = hmsg->ha;
  NeedExclusive(ha);
  *pcbCapacity = 0;
  FOFS fo = 0;
  FRAMEHDR fh;
  uint32_t cap = 0;
  if (!FreeChainFind(ha, cbNeeded, &fo, &fh, &cap)) return 0;
  if (fo != 0) {
    if (!FreeChainUnlink(ha, fo, &fh)) return 0;
    *pfo = fo;
    *pcbCapacity = cap;
    return 1;
  }
  return FrameAppendAtEnd(ha, pfo, cbNeeded);
}

}  // namespace sq
