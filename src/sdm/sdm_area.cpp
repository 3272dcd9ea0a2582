// *.MSG areas: open with the directory scan, close with the high-water message,
// and the area-level operations of the table.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "sdm/sdm_types.h"
#include "msgapi/dates.h"
#include "util/fs.h"
#include "util/text.h"

namespace sdm {

const char kHwmText[] =
    "NOECHO\r\r"
    "Please ignore.  This message is only used by the ZudadeDiru system to store\r"
    "the high water mark for each conference area."
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"
    "(Gribb was here!)\r\r\r";
static_assert(sizeof kHwmText == kHwmTextLen, "the high-water text is 177 bytes with its NUL");

namespace {

const AREAOPS kSdmOps = {
    SdmAreaClose, SdmMsgOpen,   SdmMsgClose,  SdmMsgRead,  SdmMsgWrite,  SdmMsgKill,
    SdmAreaLock,  SdmAreaUnlock, SdmPosSet,   SdmPosGet,   SdmNumToUid,  SdmUidToNum,
    SdmHwmGet,    SdmHwmSet,    SdmTextLen,   SdmCtrlLen,  SdmNextUid,
};

// Gives back everything an area handle holds, whatever stage its open reached.
void ReleaseArea(HAREA ha) {
  if (SDMINFO* sd = Info(ha)) {
    api::Free(sd->pwNumbers);
    sd->pwNumbers = nullptr;
    api::HookDelete(sd);
    ha->apidata = nullptr;
  }
  api::HookDelete(ha->pOps);
  ha->pOps = nullptr;
  ha->dwAreaSig = 0;
  api::HookDelete(ha);
}

void WriteHighWaterMessage(HAREA ha) {
  HMSG hmsg = SdmMsgOpen(ha, OPEN_NEW, 1);
  if (hmsg == nullptr) return;  // the mark is simply not kept
  MSGINFO mi;
  mi.dwAttrib = kHwmAttrib;
  std::memcpy(mi.szFrom, kHwmName, sizeof kHwmName);
  std::memcpy(mi.szTo, kHwmName, sizeof kHwmName);
  std::memcpy(mi.szSubject, kHwmSubject, sizeof kHwmSubject);
  mi.naOrig.wZone = api::Setup().wHomeZone;
  mi.naDest.wZone = api::Setup().wHomeZone;
  api::StampNow(&mi.stWritten);
  mi.stArrived = mi.stWritten;
  mi.dwReplyTo = ha->dwWaterMark;
  SdmMsgWrite(hmsg, 0, &mi, reinterpret_cast<const uint8_t*>(kHwmText), kHwmTextLen,
              kHwmTextLen, 0, nullptr);
  SdmMsgClose(hmsg);
}

}  // namespace

const std::string& MsgFileName(const SDMINFO& sd, uint32_t n) {
  char digits[5];
  size_t len = 0;
  uint32_t v = n & 0xFFFF;
  do {
    digits[sizeof digits - 1 - len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::string& name = sd.fileName;
  name.assign(sd.szDir).append(digits + sizeof digits - len, len).append(".msg");
  return name;
}

int NumbersGrow(uint16_t*& pwNumbers, uint32_t& cNumbersMax) {
  if (cNumbersMax > 0xFFFFFFFFu - kNumbersStep) {
    apiErr = AE_MEMORY;
    return 0;
  }
  const uint32_t cap = cNumbersMax + kNumbersStep;
  void* p = api::Realloc(pwNumbers, static_cast<size_t>(cap) * sizeof(uint16_t));
  if (p == nullptr) {
    apiErr = AE_MEMORY;
    return 0;
  }
  pwNumbers = static_cast<uint16_t*>(p);
  cNumbersMax = cap;
  return 1;
}

// The new table is built aside, so that a failure leaves the area as it was
// rather than with an empty listing.
int SdmScan(HAREA ha) {
  SDMINFO& sd = *Info(ha);
  uint32_t cap = kNumbersStep;
  auto* table = static_cast<uint16_t*>(api::Alloc(cap * sizeof(uint16_t)));
  if (table == nullptr) {
    apiErr = AE_MEMORY;
    return 0;
  }
  uint32_t count = 0;
  uint32_t highest = ha->dwMsgHighest;
  // The ordinary files only, each with its length unless the header read is
  // to check it, from one listing. A directory that cannot be read lists nothing.
  std::vector<platform::DirEntry> entries;
  const auto lengths = sd.fLengthsAtRead ? platform::Env::Lengths::Unasked
                                         : platform::Env::Lengths::Wanted;
  if (!platform::CurrentEnv().ListFiles(sd.szDir + "*.msg", entries, lengths)) entries.clear();
  for (const platform::DirEntry& entry : entries) {
    if (entry.size != platform::kLengthUnknown && entry.size < MSGFILEHDR_SIZE) continue;
    const uint16_t n = util::Number16(entry.diskName.c_str());
    if (n == 0) continue;
    if (count == cap && !NumbersGrow(table, cap)) {
      api::Free(table);
      return 0;
    }
    table[count++] = n;
    if (n > highest) highest = n;
  }
  // Ascending as unsigned numbers, as the names are: every lookup and move
  // through the table relies on that order.
  std::sort(table, table + count);
  api::Free(sd.pwNumbers);
  sd.pwNumbers = table;
  sd.cNumbersMax = cap;
  ha->dwMsgTotal = count;
  ha->dwMsgHighest = highest;
  return 1;
}

namespace {

HAREA OpenArea(const char* szName, uint16_t wMode, uint16_t wType, bool lengthsAtRead) {
  if (szName == nullptr || *szName == '\0') {
    apiErr = AE_ARGUMENT;
    return nullptr;
  }
  HAREA ha = api::HookNew<_areah>();
  if (ha == nullptr) {
    apiErr = AE_MEMORY;
    return nullptr;
  }
  ha->dwAreaSig = AREA_SIGNATURE;
  ha->cbAreaRec = 36;
  ha->fEchoArea = (wType & AREA_ECHO) ? 1 : 0;
  ha->wAreaType = static_cast<uint16_t>(wType & ~AREA_ECHO);
  ha->pOps = api::HookNew<AREAOPS>();
  if (ha->pOps != nullptr) ha->apidata = api::HookNew<SDMINFO>();
  if (ha->apidata == nullptr) {
    ReleaseArea(ha);
    apiErr = AE_MEMORY;
    return nullptr;
  }
  SDMINFO& sd = *Info(ha);
  sd.szDir = szName;
  util::TrailCharAdd(sd.szDir, '/');
  sd.fLengthsAtRead = lengthsAtRead;
  sd.fReadOnly = (wMode & AOPEN_READONLY) != 0;
  wMode = static_cast<uint16_t>(wMode & ~AOPEN_READONLY);
  ha->dwMsgTotal = 0;
  ha->dwMsgHighest = 0;
  ha->dwWaterMark = kUnknown;

  if (!util::DirectoryExists(szName) &&
      (wMode == AOPEN_MUSTEXIST || !platform::CurrentEnv().MakeDirectory(szName))) {
    ReleaseArea(ha);
    apiErr = AE_MISSING;
    return nullptr;
  }
  if (!SdmScan(ha)) {
    ReleaseArea(ha);
    return nullptr;
  }
  *ha->pOps = kSdmOps;
  if (sd.fReadOnly) api::RefuseChanges(*ha->pOps);
  ha->cbMsgInfo = MSGINFO_SIZE;
  apiErr = AE_OK;
  return ha;
}

}  // namespace

HAREA SdmAreaOpen(const char* szName, uint16_t wMode, uint16_t wType) {
  return OpenArea(szName, wMode, wType, false);
}

HAREA SdmAreaOpenToScan(const char* szName, uint16_t wType) {
  return OpenArea(szName, AOPEN_MUSTEXIST, wType, true);
}

uint16_t SdmAreaValidate(const char* szName) {
  apiErr = AE_OK;
  return (szName != nullptr && util::DirectoryExists(szName)) ? 1 : 0;
}

namespace {

bool SdmOwns(HAREA ha) { return ha->pOps != nullptr && ha->pOps->AreaClose == &SdmAreaClose; }
// A removal happens at once and nothing is rebuilt: the lock period leaves
// nothing to write or report, and no area stays open behind the caller.
uint32_t SdmPendingKills(HAREA) { return 0; }
int16_t SdmFlush(HAREA) { return 0; }
uint16_t SdmTakeRebuilt(HAREA, uint32_t*) { return 0; }
uint16_t SdmDamaged(HAREA) { return 0; }
uint16_t SdmCloseAll() { return 1; }

// Each file written, then the directory that names the new ones.
int16_t SdmSync(HAREA ha) {
  SDMINFO& sd = *Info(ha);
  platform::Env& env = platform::CurrentEnv();
  const auto synced = [&env](const std::string& name) {
    const std::unique_ptr<platform::File> f = env.Open(name, platform::Access::Read);
    return f != nullptr && f->Sync();
  };
  bool ok = true;
  for (const std::string& name : sd.unsynced) {
    // A file a failed write removed again is nothing to keep.
    platform::DirEntry entry;
    if (!env.Stat(name, entry)) continue;
    ok = synced(name) && ok;
  }
  if (ok && !sd.unsynced.empty()) ok = util::SyncDirectoryOf(sd.unsynced.front());
  if (!ok) {
    apiErr = AE_WRITE;
    return -1;
  }
  sd.unsynced.clear();
  return 0;
}

}  // namespace

const api::AreaDriver kMsgDirDriver = {
    AREA_MSGDIR,     SdmAreaOpen, SdmAreaOpenToScan, SdmAreaValidate, SdmOwns,
    SdmPendingKills, SdmFlush,    SdmTakeRebuilt,    SdmDamaged,      SdmCheckFiles,
    SdmRepair,       SdmCloseAll, api::NoWholeNames, SdmCtrlValue,
    SdmGlance,       SdmSync,         SdmAreaClose,
};

int16_t SdmAreaClose(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  SDMINFO& sd = *Info(ha);
  if (sd.fMarkChanged) WriteHighWaterMessage(ha);
  if (sd.cMsgsOpen != 0) {
    apiErr = AE_MSGSOPEN;
    return -1;
  }
  ReleaseArea(ha);
  apiErr = AE_OK;
  return 0;
}

int16_t SdmAreaLock(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  apiErr = AE_OK;
  return 0;
}

int16_t SdmAreaUnlock(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  apiErr = AE_OK;
  return 0;
}

MSGUID SdmNumToUid(HAREA ha, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return kUnknown;
  apiErr = AE_OK;
  return msgn;
}

// The table is in ascending order, so the first listed number that qualifies
// is found by halving: the equal one, the next above for UMATCH_UP, and for
// UMATCH_DOWN the last one below unless the uid itself follows it.
MSGNUM SdmUidToNum(HAREA ha, MSGUID uid, uint16_t wMode) {
  if (AreaHandleBad(ha)) return kUnknown;
  const SDMINFO& sd = *Info(ha);
  const uint16_t want = static_cast<uint16_t>(uid);
  const uint16_t* const first = sd.pwNumbers;
  const uint16_t* const last = first + ha->dwMsgTotal;
  const uint16_t* const at = std::lower_bound(first, last, want);
  const bool equal = at != last && *at == want;
  const uint16_t* hit = nullptr;
  if (wMode == UMATCH_DOWN && at != first && !equal) {
    hit = at - 1;
  } else if (equal || (wMode == UMATCH_UP && at != last)) {
    hit = at;
  }
  if (hit == nullptr) {
    apiErr = AE_MISSING;
    return 0;
  }
  apiErr = AE_OK;
  return *hit;
}

MSGNUM SdmHwmGet(HAREA ha) {
  if (AreaHandleBad(ha)) return kUnknown;
  if (ha->dwWaterMark == kUnknown) {
    HMSG hmsg = SdmMsgOpen(ha, OPEN_READ, 1);
    if (hmsg == nullptr) return 0;  // read again next time
    MSGINFO mi;
    const uint32_t got = SdmMsgRead(hmsg, &mi, 0, 0, nullptr, 0, nullptr);
    ha->dwWaterMark =
        (got != kUnknown && std::strcmp(mi.szFrom, kHwmName) == 0) ? mi.dwReplyTo : 0;
    SdmMsgClose(hmsg);
  }
  return ha->dwWaterMark;
}

int16_t SdmHwmSet(HAREA ha, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return -1;
  if (msgn != ha->dwWaterMark) Info(ha)->fMarkChanged = 1;
  ha->dwWaterMark = msgn;
  return 0;
}

MSGUID SdmNextUid(HAREA ha) {
  if (AreaHandleBad(ha)) return 0;
  if (!ha->fLockHeld) {
    apiErr = AE_UNLOCKED;
    return 0;
  }
  return ha->dwMsgHighest + 1;
}

}  // namespace sdm
