// The interface frame: start and stop, area open by kind, handle checks, the
// allocation hooks and the consistency-check facility.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "util/fs.h"

uint16_t apiErr = AE_OK;

namespace api {
namespace {

void* DefaultAlloc(size_t cb) { return std::malloc(cb == 0 ? 1 : cb); }
void DefaultFree(void* p) { std::free(p); }
void* DefaultRealloc(void* p, size_t cb) { return std::realloc(p, cb == 0 ? 1 : cb); }

// The installed hooks, in the setup record's own fields: the defaults until
// ApiInit installs the caller's.
APISETUP g_hooks = {.pfnAlloc = DefaultAlloc,
                    .pfnFree = DefaultFree,
                    .pfnRealloc = DefaultRealloc,
                    .pfnBulkAlloc = DefaultAlloc,
                    .pfnBulkFree = DefaultFree,
                    .pfnBulkRealloc = DefaultRealloc};
APISETUP g_setup;

}  // namespace

const APISETUP& Setup() { return g_setup; }

void* Alloc(size_t cb) { return g_hooks.pfnAlloc(cb); }
void Free(void* p) {
  if (p != nullptr) g_hooks.pfnFree(p);
}
void* Realloc(void* p, size_t cb) { return g_hooks.pfnRealloc(p, cb); }
void* BulkAlloc(size_t cb) { return g_hooks.pfnBulkAlloc(cb); }
void BulkFree(void* p) {
  if (p != nullptr) g_hooks.pfnBulkFree(p);
}
void* BulkRealloc(void* p, size_t cb) { return g_hooks.pfnBulkRealloc(p, cb); }

void CheckFailed(const char* expr, const char* module, int line) {
  platform::Env& env = platform::CurrentEnv();
  char buf[64];
  std::snprintf(buf, sizeof buf, ", line %d\n", line);
  env.WriteStderr(std::string("Assertion failed: ") + expr + ", file " + module + buf);
  env.WriteStderr("Abnormal program termination");
  env.Exit(3);
  // Exit never returns; the compiler cannot see that through the virtual call.
  std::abort();
}

namespace {

int16_t RefusedWrite(HMSG, uint16_t, const MSGINFO*, const uint8_t*, uint32_t, uint32_t, uint32_t,
                     const uint8_t*) {
  apiErr = AE_MODE;
  return -1;
}

int16_t RefusedKill(HAREA, MSGNUM) {
  apiErr = AE_MODE;
  return -1;
}

int16_t RefusedHwmSet(HAREA, MSGNUM) {
  apiErr = AE_MODE;
  return -1;
}

}  // namespace

uint16_t NoWholeNames(HMSG, const char**, const char**) { return 0; }

int16_t NoGlance(HAREA, MSGNUM, uint16_t, MSGGLANCE*) { return -1; }

void RefuseChanges(AREAOPS& ops) {
  ops.MsgWrite = RefusedWrite;
  ops.MsgKill = RefusedKill;
  ops.HwmSet = RefusedHwmSet;
}

}  // namespace api

uint16_t ApiInit(APISETUP* pas) {
  api::g_setup = APISETUP{};
  if (pas != nullptr) api::g_setup = *pas;
  const uint16_t share = util::FileSharingActive();
  api::g_setup.wSharePresent = share;
  if (pas != nullptr) pas->wSharePresent = share;
  if (api::g_setup.wApiVersion == 0) return 0;
  // Each hook given replaces the one installed; the others stay.
  if (pas->pfnAlloc) api::g_hooks.pfnAlloc = pas->pfnAlloc;
  if (pas->pfnFree) api::g_hooks.pfnFree = pas->pfnFree;
  if (pas->pfnRealloc) api::g_hooks.pfnRealloc = pas->pfnRealloc;
  if (pas->pfnBulkAlloc) api::g_hooks.pfnBulkAlloc = pas->pfnBulkAlloc;
  if (pas->pfnBulkFree) api::g_hooks.pfnBulkFree = pas->pfnBulkFree;
  if (pas->pfnBulkRealloc) api::g_hooks.pfnBulkRealloc = pas->pfnBulkRealloc;
  return 0;
}

namespace {

// The kinds of area. The last is the default: the kind of an area type that
// names none of the others, and of a handle that no other kind owns.
const api::AreaDriver* const kDrivers[] = {&sq::kSquishDriver, &jam::kJamDriver,
                                           &sdm::kMsgDirDriver};

const api::AreaDriver& DriverFor(uint16_t wType) {
  for (const api::AreaDriver* d : kDrivers)
    if (wType & d->wType) return *d;
  return *kDrivers[std::size(kDrivers) - 1];
}

// The kind whose area the handle is; nullptr for a table of the caller's own.
const api::AreaDriver* OwnerOf(HAREA ha) {
  // A scan asks once per message: the table's close entry names the kind.
  if (ha->pOps != nullptr && ha->apidata != nullptr)
    for (const api::AreaDriver* d : kDrivers)
      if (ha->pOps->AreaClose == d->AreaClose) return d;
  for (const api::AreaDriver* d : kDrivers)
    if (d->Owns(ha)) return d;
  return nullptr;
}

// The owner, else the *.MSG kind, whose entries need no area data.
const api::AreaDriver& DriverOf(HAREA ha) {
  const api::AreaDriver* d = OwnerOf(ha);
  return d != nullptr ? *d : *kDrivers[std::size(kDrivers) - 1];
}

}  // namespace

int16_t ApiTerm() {
  bool ok = true;
  for (const api::AreaDriver* d : kDrivers)
    if (!d->CloseAll()) ok = false;
  return ok ? 0 : -1;
}

namespace {

// An area without a name would open the file system's root as a *.MSG area:
// false, with AE_ARGUMENT.
bool AreaNamed(const char* szName) {
  if (szName != nullptr && *szName != '\0') return true;
  apiErr = AE_ARGUMENT;
  return false;
}

}  // namespace

HAREA AreaOpen(const char* szName, uint16_t wMode, uint16_t wType) {
  // Only an existing area can be opened without writing.
  if ((wMode & AOPEN_READONLY) != 0 && wMode != (AOPEN_MUSTEXIST | AOPEN_READONLY)) {
    apiErr = AE_ARGUMENT;
    return nullptr;
  }
  return AreaNamed(szName) ? DriverFor(wType).Open(szName, wMode, wType) : nullptr;
}

HAREA AreaOpenToScan(const char* szName, uint16_t wType) {
  return AreaNamed(szName) ? DriverFor(wType).OpenToScan(szName, wType) : nullptr;
}

uint16_t AreaValidate(uint16_t wType, const char* szName) {
  // No name names no area (and must not reach the drivers' path handling).
  if (szName == nullptr) return 0;
  return DriverFor(wType).Exists(szName);
}

uint32_t AreaPendingKills(HAREA ha) {
  if (AreaHandleBad(ha)) return 0;
  return DriverOf(ha).PendingKills(ha);
}

int16_t AreaFlush(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  return DriverOf(ha).Flush(ha);
}

uint16_t AreaTakeRebuilt(HAREA ha, uint32_t* pdwMsgs) {
  if (AreaHandleBad(ha)) return 0;
  return DriverOf(ha).TakeRebuilt(ha, pdwMsgs);
}

int16_t AreaSync(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  return DriverOf(ha).Sync(ha);
}

uint16_t AreaDamaged(HAREA ha) {
  if (AreaHandleBad(ha)) return 0;
  return DriverOf(ha).Damaged(ha);
}

int16_t AreaCheck(const char* szName, uint16_t wType, AREANOTE pfnFault, void* pv) {
  if (szName == nullptr || *szName == '\0' || pfnFault == nullptr) {
    apiErr = AE_ARGUMENT;
    return -1;
  }
  std::vector<std::string> faults;
  std::string why;
  if (!DriverFor(wType).CheckFiles(szName, faults, &why)) {
    pfnFault(why.c_str(), pv);
    return -1;
  }
  for (const std::string& f : faults) pfnFault(f.c_str(), pv);
  return 0;
}

int16_t AreaRepair(const char* szName, uint16_t wType, uint16_t fDryRun, AREAREPAIR* pr,
                   AREANOTE pfnNote, void* pv) {
  if (szName == nullptr || *szName == '\0' || pr == nullptr) {
    apiErr = AE_ARGUMENT;
    return -1;
  }
  *pr = AREAREPAIR{};
  return DriverFor(wType).Repair(szName, fDryRun, pr, pfnNote, pv);
}

uint16_t AreaHandleBad(HAREA ha) {
  if (ha != nullptr && ha->dwAreaSig == AREA_SIGNATURE) return 0;
  apiErr = AE_BADHANDLE;
  return 1;
}

uint16_t MsgHandleBad(HMSG hmsg) {
  if (hmsg != nullptr && hmsg->dwMsgSig == MSG_SIGNATURE && !AreaHandleBad(hmsg->ha)) return 0;
  apiErr = AE_BADHANDLE;
  return 1;
}

uint16_t MsgWholeNames(HMSG hmsg, const char** ppszFrom, const char** ppszTo) {
  if (MsgHandleBad(hmsg) || ppszFrom == nullptr || ppszTo == nullptr) return 0;
  return DriverOf(hmsg->ha).WholeNames(hmsg, ppszFrom, ppszTo);
}

int16_t MsgGlance(HAREA ha, MSGNUM msgn, uint16_t fWant, MSGGLANCE* pg) {
  if (AreaHandleBad(ha)) return -1;
  if (pg == nullptr) {
    apiErr = AE_ARGUMENT;
    return -1;
  }
  const api::AreaDriver* d = OwnerOf(ha);
  return d != nullptr ? d->Glance(ha, msgn, fWant, pg) : -1;
}

int16_t MsgGlanceRun(HAREA ha, MSGNUM* pmsgn, MSGNUM msgnLast, uint16_t fWant, PFNGLANCE pfnEach,
                     void* pv) {
  if (AreaHandleBad(ha)) return -1;
  if (pmsgn == nullptr || pfnEach == nullptr) {
    apiErr = AE_ARGUMENT;
    return -1;
  }
  // The kind is found once for the whole walk.
  const api::AreaDriver* d = OwnerOf(ha);
  if (d == nullptr) return -1;
  MSGGLANCE g;
  for (uint64_t n = *pmsgn; n <= msgnLast; ++n) {
    const MSGNUM msgn = static_cast<MSGNUM>(n);
    const int16_t got = d->Glance(ha, msgn, fWant, &g);
    if (got != 1) {
      *pmsgn = msgn;
      return got;
    }
    if (pfnEach(&g, msgn, pv) == 0) {
      *pmsgn = msgn;
      return 1;
    }
  }
  if (*pmsgn <= msgnLast) *pmsgn = msgnLast;
  return 2;
}

int16_t MsgCtrlValue(HMSG hmsg, const char* szName, char* pszValue, uint32_t cbValue,
                     uint32_t* pcbWhole) {
  if (MsgHandleBad(hmsg)) return -1;
  if (szName == nullptr || *szName == '\0' || (pszValue == nullptr && cbValue != 0)) {
    apiErr = AE_ARGUMENT;
    return -1;
  }
  return DriverOf(hmsg->ha).CtrlValue(hmsg, szName, pszValue, cbValue, pcbWhole);
}

char* CtrlToBlanks(char* sz) {
  if (sz == nullptr) return nullptr;
  for (char* p = sz; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) < 32) *p = ' ';
  }
  return sz;
}

const char* ApiErrName(uint16_t code) {
  static const char* const kNames[] = {
      "AE_OK",       "AE_BADHANDLE", "AE_READ",   "AE_MEMORY", "AE_WRITE",
      "AE_MISSING",  "AE_ARGUMENT",  "AE_MSGSOPEN", "AE_UNLOCKED", "AE_INUSE",
      "AE_MODE",     "AE_DELETED",   "AE_NOROOM"};
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "AE_UNKNOWN";
}
