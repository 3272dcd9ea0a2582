// JAM removals. A removed message keeps its number and its header: the
// header gets DELETED, its index record's ToCRC all ones (HdrOffset kept, so
// a maintenance tool can still find it), ActiveMsgs goes down and ModCounter
// up. Under the area lock the removals wait and are written together: every
// header bit, synced; then the index records; then the fixed header once. A
// crash between the steps leaves each message whole, and at worst ActiveMsgs
// too high, which the next walk under the lock sets right.
#include <algorithm>
#include <cstring>

#include "jam/jam_types.h"
#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"
#include "util/bytes.h"

namespace jam {

namespace {

constexpr uint64_t kAttributeAt = 52;  // Attribute within a message header

bool MarkHeader(JamData& jd, uint32_t hdrOffset, uint32_t attribute) {
  uint8_t raw[4];
  util::PutU32(raw, attribute | MSG_DELETED);
  return WriteAt(*jd.hJhr, uint64_t{hdrOffset} + kAttributeAt, raw, sizeof raw);
}

bool MarkRecord(JamData& jd, uint32_t pos) {
  JAMIDXREC rec = jd.index[pos];
  rec.dwToCrc = NO_CRC;
  return IndexStore(jd, pos, rec);
}

// The removal of the live message at pos, now (the byte lock held).
bool KillNow(HAREA ha, uint32_t pos, const StoredHeader& sh) {
  JamData& jd = *Jd(ha);
  AheadDrop(jd);
  if (!MarkHeader(jd, sh.offset, sh.hdr.dwAttribute) || !SyncFile(*jd.hJhr)) return false;
  if (!MarkRecord(jd, pos) || !SyncFile(*jd.hJdx)) return false;
  JAMFIXEDHDR fh = jd.fixed;
  if (fh.dwActiveMsgs != 0) --fh.dwActiveMsgs;
  fh.dwModCounter = NextMod(fh.dwModCounter);
  return FixedStore(jd, fh) && SyncFile(*jd.hJhr);
}

// Whether the record at pos names a live message: AE_OK, or the reason.
uint16_t Killable(JamData& jd, uint32_t pos, StoredHeader& sh) {
  if (IsPendingKill(jd, pos)) return AE_DELETED;
  const JAMIDXREC& rec = jd.index[pos];
  if (rec.NamesNoHeader()) return AE_DELETED;
  if (HeaderRead(jd, rec.dwHdrOffset, sh) != HdrFault::None ||
      sh.hdr.dwMessageNumber != jd.fixed.dwBaseMsgNum + pos)
    return AE_READ;
  return (sh.hdr.dwAttribute & MSG_DELETED) ? AE_DELETED : AE_OK;
}

}  // namespace

bool IsPendingKill(const JamData& jd, uint32_t pos) {
  return pos < jd.killMarks.size() && jd.killMarks[pos];
}

void KillsClear(JamData& jd) {
  jd.kills.clear();
  jd.killMarks.clear();
}

int16_t JamMsgKill(HAREA ha, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return -1;
  JamData& jd = *Jd(ha);
  auto inRange = [&] {
    return msgn >= jd.fixed.dwBaseMsgNum && msgn - jd.fixed.dwBaseMsgNum < jd.index.size();
  };
  if (ha->fLockHeld) {
    if (!inRange()) {
      apiErr = AE_MISSING;
      return -1;
    }
    const uint32_t pos = msgn - jd.fixed.dwBaseMsgNum;
    StoredHeader sh;
    const uint16_t why = Killable(jd, pos, sh);
    if (why != AE_OK) {
      apiErr = why;
      return -1;
    }
    // A removal ahead of the walk would be counted twice at its end.
    if (pos >= jd.sweepNext) jd.sweepValid = false;
    jd.kills.push_back(PendingKill{pos, sh.offset, sh.hdr.dwAttribute});
    if (jd.killMarks.size() < jd.index.size()) jd.killMarks.resize(jd.index.size());
    jd.killMarks[pos] = true;
    apiErr = AE_OK;
    return 0;
  }
  if (!Hold(ha)) return -1;
  bool ok = Refresh(ha);
  if (ok && !inRange()) {
    apiErr = AE_MISSING;
    ok = false;
  }
  if (ok) {
    const uint32_t pos = msgn - jd.fixed.dwBaseMsgNum;
    StoredHeader sh;
    const uint16_t why = Killable(jd, pos, sh);
    if (why != AE_OK) {
      apiErr = why;
      ok = false;
    } else {
      ok = KillNow(ha, pos, sh);
    }
  }
  KeepError keep(!ok);
  Drop(ha);
  AreaCounts(ha);
  if (!ok) return -1;
  apiErr = AE_OK;
  return 0;
}

bool FlushKills(HAREA ha) {
  JamData& jd = *Jd(ha);
  const bool swept = jd.sweepValid && jd.sweepNext == jd.index.size();
  const uint32_t kills = static_cast<uint32_t>(jd.kills.size());
  JAMFIXEDHDR fh = jd.fixed;
  const uint32_t expected = fh.dwActiveMsgs >= kills ? fh.dwActiveMsgs - kills : 0;
  const uint32_t counted = swept ? jd.sweepLive - std::min(jd.sweepLive, kills) : expected;
  std::vector<std::pair<uint32_t, uint32_t>> crcFixes;
  if (swept) crcFixes.swap(jd.crcFixes);
  jd.crcFixes.clear();
  jd.sweepValid = false;
  if (kills == 0 && counted == fh.dwActiveMsgs && crcFixes.empty()) return true;

  bool ok = true;
  AheadDrop(jd);
  for (const PendingKill& k : jd.kills)
    if (ok) ok = MarkHeader(jd, k.hdrOffset, k.attribute);
  ok = ok && (kills == 0 || SyncFile(*jd.hJhr));
  // The records change in memory, then the stretch of the index from the
  // first changed to the last is written from memory in a few large writes:
  // under the lock the file holds what memory does, so the records between
  // are written as they already are.
  uint64_t lo = UINT64_MAX, hi = 0;
  auto touch = [&](uint32_t pos, uint32_t crc) {
    jd.index[pos].dwToCrc = crc;
    lo = std::min<uint64_t>(lo, pos);
    hi = std::max<uint64_t>(hi, pos);
  };
  for (const auto& [pos, crc] : crcFixes)
    if (!IsPendingKill(jd, pos)) touch(pos, crc);
  for (const PendingKill& k : jd.kills) touch(k.pos, NO_CRC);
  if (ok && lo <= hi) ok = IndexWriteRange(jd, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
  // Only the header bits must reach the disk before the removals count as
  // done: a record or a count that a power loss takes back is set right by
  // the next walk, and readers go by the DELETED bit.
  fh.dwActiveMsgs = counted;
  fh.dwModCounter = NextMod(fh.dwModCounter);
  ok = ok && FixedStore(jd, fh);
  KillsClear(jd);
  if (!ok) {
    // What reached the files is what holds: read them back.
    FixedLoad(jd, jd.fixed);
    IndexLoad(jd);
    AreaCounts(ha);
    apiErr = AE_WRITE;
    return false;
  }
  if (counted != expected || !crcFixes.empty()) {
    jd.fRebuilt = true;
    jd.rebuiltMsgs = counted;
  }
  AreaCounts(ha);
  return true;
}

}  // namespace jam
