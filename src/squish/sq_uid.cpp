// Mapping between message numbers and UIDs, the high-water mark (kept as a
// UID so that renumbering leaves it alone) and the next UID.
#include "squish/sq_types.h"

namespace sq {

MSGUID NumToUid(HAREA ha, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return 0;
  if (msgn == 0 || msgn > ha->dwMsgTotal) {
    apiErr = AE_MISSING;
    return 0;
  }
  IDXREC rec;
  if (!IdxGetRecord(Sqd(ha)->pIdx, msgn, &rec)) return 0;
  return rec.dwUid;
}

MSGNUM UidToNum(HAREA ha, MSGUID uid, uint16_t wMode) {
  if (AreaHandleBad(ha)) return 0;
  if (uid == 0) {
    apiErr = AE_MISSING;
    return 0;
  }
  IDXCACHE* hix = Sqd(ha)->pIdx;
  if (!IdxBufferBegin(hix)) return 0;

  // UIDs increase with message number: a binary search over 1..n.
  const int32_t n = static_cast<int32_t>(ha->dwMsgTotal);
  int32_t lo = 1;
  int32_t hi = n;
  int32_t mid = 1;
  IDXREC rec{};
  bool haveRec = false;
  MSGNUM result = 0;
  bool exact = false;
  bool readFailed = false;
  while (lo <= hi) {
    mid = static_cast<int32_t>((static_cast<int64_t>(lo) + hi) / 2);
    if (!IdxGetRecord(hix, static_cast<MSGNUM>(mid), &rec)) {
      readFailed = true;
      break;
    }
    haveRec = true;
    if (rec.dwUid == uid) {
      result = static_cast<MSGNUM>(mid);
      exact = true;
      break;
    }
    if (uid > rec.dwUid) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }

  if (readFailed) {
    // An index that cannot be read gives no number, whatever the mode.
    result = 0;
  } else if (!exact) {
    if (n == 0 && (wMode == UMATCH_UP || wMode == UMATCH_DOWN)) {
      result = 0;
    } else if (wMode == UMATCH_DOWN) {
      result = haveRec && rec.dwUid < uid ? static_cast<MSGNUM>(mid) : static_cast<MSGNUM>(mid - 1);
    } else if (wMode == UMATCH_UP) {
      if (haveRec && rec.dwUid > uid) {
        result = static_cast<MSGNUM>(mid);
      } else {
        result = mid == n ? static_cast<MSGNUM>(n) : static_cast<MSGNUM>(mid + 1);
      }
    } else {
      apiErr = AE_MISSING;
      result = 0;
    }
  }

  if (!IdxBufferEnd(hix)) result = 0;
  return result;
}

MSGNUM HwmGet(HAREA ha) {
  if (AreaHandleBad(ha)) return 0xFFFFFFFFu;
  return UidToNum(ha, ha->dwWaterMark, UMATCH_DOWN);
}

int16_t HwmSet(HAREA ha, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return -1;
  if (msgn > ha->dwMsgTotal) {
    apiErr = AE_MISSING;
    return -1;
  }
  if (!BaseAcquire(ha)) return -1;
  // The re-read may have lowered the count, and the index may fail: then the
  // mark stays as it was instead of becoming 0.
  const MSGUID uid = msgn == 0 ? 0 : NumToUid(ha, msgn);
  if (msgn != 0 && uid == 0) {
    KeepError keep;
    BaseRelease(ha);
    return -1;
  }
  ha->dwWaterMark = uid;
  if (!BaseRelease(ha)) return -1;
  return 0;
}

MSGUID NextUid(HAREA ha) {
  if (AreaHandleBad(ha)) return 0;
  return Sqd(ha)->dwNextUid;
}

}  // namespace sq
