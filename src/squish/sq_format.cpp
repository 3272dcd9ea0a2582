// Exact byte codecs of the three stored Squish records, and the rule a base
// header must pass before an area is opened on it.
#include <cstring>

#include "squish/sq_types.h"
#include "util/bytes.h"

namespace sq {

using util::GetU16;
using util::GetU32;
using util::PutU16;
using util::PutU32;

void BaseHdrEncode(const BASEHDR& bh, uint8_t out[BASEHDR_SIZE]) {
  PutU16(out + 0, bh.wBaseSize);
  PutU16(out + 2, bh.wBaseRsvd);
  PutU32(out + 4, bh.dwMsgCount);
  PutU32(out + 8, bh.dwTopMsg);
  PutU32(out + 12, bh.dwProtect);
  PutU32(out + 16, bh.dwHwm);
  PutU32(out + 20, bh.dwNextUid);
  std::memcpy(out + 24, bh.achBase, sizeof bh.achBase);
  PutU32(out + 104, bh.foFirst);
  PutU32(out + 108, bh.foLast);
  PutU32(out + 112, bh.foFreeHead);
  PutU32(out + 116, bh.foFreeTail);
  PutU32(out + 120, bh.foEof);
  PutU32(out + 124, bh.dwMsgLimit);
  PutU16(out + 128, bh.wRetain);
  PutU16(out + 130, bh.wFrameHdrSize);
  std::memcpy(out + 132, bh.abBaseRsvd, sizeof bh.abBaseRsvd);
}

BASEHDR BaseHdrDecode(const uint8_t in[BASEHDR_SIZE]) {
  BASEHDR bh;
  bh.wBaseSize = GetU16(in + 0);
  bh.wBaseRsvd = GetU16(in + 2);
  bh.dwMsgCount = GetU32(in + 4);
  bh.dwTopMsg = GetU32(in + 8);
  bh.dwProtect = GetU32(in + 12);
  bh.dwHwm = GetU32(in + 16);
  bh.dwNextUid = GetU32(in + 20);
  std::memcpy(bh.achBase, in + 24, sizeof bh.achBase);
  bh.foFirst = GetU32(in + 104);
  bh.foLast = GetU32(in + 108);
  bh.foFreeHead = GetU32(in + 112);
  bh.foFreeTail = GetU32(in + 116);
  bh.foEof = GetU32(in + 120);
  bh.dwMsgLimit = GetU32(in + 124);
  bh.wRetain = GetU16(in + 128);
  bh.wFrameHdrSize = GetU16(in + 130);
  std::memcpy(bh.abBaseRsvd, in + 132, sizeof bh.abBaseRsvd);
  return bh;
}

void FrameHdrEncode(const FRAMEHDR& fh, uint8_t out[FRAMEHDR_SIZE]) {
  PutU32(out + 0, fh.dwSignature);
  PutU32(out + 4, fh.foNextFrame);
  PutU32(out + 8, fh.foPrevFrame);
  PutU32(out + 12, fh.dwCapacity);
  PutU32(out + 16, fh.dwMsgSize);
  PutU32(out + 20, fh.dwCtrlSize);
  PutU16(out + 24, fh.wKind);
  PutU16(out + 26, fh.wFrameRsvd);
}

FRAMEHDR FrameHdrDecode(const uint8_t in[FRAMEHDR_SIZE]) {
  FRAMEHDR fh;
  FrameHdrDecodeTo(in, fh);
  return fh;
}

void FrameHdrDecodeTo(const uint8_t in[FRAMEHDR_SIZE], FRAMEHDR& fh) {
  fh.dwSignature = GetU32(in + 0);
  fh.foNextFrame = GetU32(in + 4);
  fh.foPrevFrame = GetU32(in + 8);
  fh.dwCapacity = GetU32(in + 12);
  fh.dwMsgSize = GetU32(in + 16);
  fh.dwCtrlSize = GetU32(in + 20);
  fh.wKind = GetU16(in + 24);
  fh.wFrameRsvd = GetU16(in + 26);
}

void IdxRecEncode(const IDXREC& rec, uint8_t out[IDXREC_SIZE]) {
  PutU32(out + 0, rec.foFrame);
  PutU32(out + 4, rec.dwUid);
  PutU32(out + 8, rec.dwHash);
}

IDXREC IdxRecDecode(const uint8_t in[IDXREC_SIZE]) {
  IDXREC rec;
  rec.foFrame = GetU32(in + 0);
  rec.dwUid = GetU32(in + 4);
  rec.dwHash = GetU32(in + 8);
  return rec;
}

bool BaseHdrUsable(const BASEHDR& bh) {
  // A frame header smaller than the 28 bytes every frame has would put each
  // header record over its own frame's header; an offset that is negative as
  // a signed value is one no file of this kind can hold.
  if (bh.wFrameHdrSize < FRAMEHDR_SIZE) return false;
  for (FOFS fo : {bh.foFirst, bh.foLast, bh.foFreeHead, bh.foFreeTail, bh.foEof})
    if (static_cast<int32_t>(fo) < 0) return false;
  return true;
}

bool BaseHdrAcceptable(const BASEHDR& bh) {
  // Offsets compare as signed 32-bit values, counts as unsigned.
  const auto sgn = [](FOFS fo) { return static_cast<int32_t>(fo); };
  const int32_t eof = sgn(bh.foEof);
  if (!BaseHdrUsable(bh)) return false;
  return bh.dwMsgCount == bh.dwTopMsg &&
         bh.dwMsgCount <= static_cast<uint32_t>(bh.dwNextUid + 1u) &&
         bh.dwMsgCount <= MAX_MSG_COUNT && bh.wBaseSize >= 256 && bh.wBaseSize <= 1023 &&
         sgn(bh.foFirst) <= eof && sgn(bh.foLast) <= eof && sgn(bh.foFreeHead) <= eof &&
         sgn(bh.foFreeTail) <= eof && bh.foEof != 0;
}

}  // namespace sq
