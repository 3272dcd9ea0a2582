// The small per-message operations (read position, text and control lengths),
// the base's limit settings, and the recipient-name hash of the index.
#include "squish/sq_types.h"

namespace sq {

namespace {

// A handle that may be asked for its read position and lengths.
bool Readable(HMSG hmsg) { return !MsgHandleBad(hmsg) && ModeAllowsRead(SqmOf(hmsg)); }

}  // namespace

int16_t PosSet(HMSG hmsg, uint32_t dwPos) {
  if (!Readable(hmsg)) return -1;
  SqmOf(hmsg)->dwTextPos = dwPos;
  return 0;
}

uint32_t PosGet(HMSG hmsg) {
  if (!Readable(hmsg)) return 0xFFFFFFFFu;
  return SqmOf(hmsg)->dwTextPos;
}

uint32_t TextLen(HMSG hmsg) {
  if (!Readable(hmsg)) return 0xFFFFFFFFu;
  const FRAMEHDR& fh = SqmOf(hmsg)->hdrRead;
  return fh.dwMsgSize - static_cast<uint32_t>(MSGINFO_SIZE) - fh.dwCtrlSize;
}

uint32_t CtrlLen(HMSG hmsg) {
  if (!Readable(hmsg)) return 0xFFFFFFFFu;
  return SqmOf(hmsg)->hdrRead.dwCtrlSize;
}

bool IsSquishArea(HAREA ha) { return ha->pOps != nullptr && ha->pOps->AreaClose == &AreaClose; }

uint32_t NameHash(const char* szName) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(szName); *p != 0; ++p) {
    uint32_t v = *p;
    if (*p >= 'A' && *p <= 'Z') {
      v = *p + 0x20u;
    } else if (*p == 0xFF) {
      v = 0xFFFFFFFFu;
    }
    h = (h << 4) + v;
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h |= g >> 24;
  }
  return h & 0x7FFFFFFFu;
}

}  // namespace sq

void SqdSetLimits(HAREA ha, uint32_t dwMaxMsgs, uint32_t dwProtect, uint32_t dwRetain) {
  if (AreaHandleBad(ha)) return;
  // Another kind of area keeps other data behind the handle.
  if (!sq::IsSquishArea(ha)) {
    apiErr = AE_ARGUMENT;
    return;
  }
  constexpr uint32_t kKeep = 0xFFFFFFFFu;
  // A base is never let grow past the count that every open accepts.
  if (dwMaxMsgs != kKeep && dwMaxMsgs > sq::MAX_MSG_COUNT) {
    apiErr = AE_ARGUMENT;
    return;
  }
  sq::SQDATA* sd = sq::Sqd(ha);
  const bool change = (dwMaxMsgs != kKeep && dwMaxMsgs != sd->dwMsgLimit) ||
                      (dwProtect != kKeep && dwProtect != sd->wProtected) ||
                      (dwRetain != kKeep && dwRetain != sd->wRetain);
  if (!change) return;
  if (!sq::BaseAcquire(ha)) return;
  if (dwMaxMsgs != kKeep) sd->dwMsgLimit = dwMaxMsgs;
  if (dwProtect != kKeep) sd->wProtected = static_cast<uint16_t>(dwProtect);
  if (dwRetain != kKeep) sd->wRetain = static_cast<uint16_t>(dwRetain);
  sq::BaseRelease(ha);
}
