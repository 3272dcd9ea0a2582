// What the drivers share inside the library: the setup copy, the allocation
// hooks, the consistency-check facility and the drivers' entry points.
#pragma once

#include <string>
#include <vector>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "msgapi/msgapi.h"

namespace api {

// The library's copy of the caller's setup record (wHomeZone, wSharePresent).
const APISETUP& Setup();

// The six allocation hooks, as installed (defaults: the general heap).
void* Alloc(size_t cb);
void Free(void* p);
void* Realloc(void* p, size_t cb);
void* BulkAlloc(size_t cb);
void BulkFree(void* p);
void* BulkRealloc(void* p, size_t cb);

// A zero-filled object of type T in a block from hook 1, constructed in place
// (so records may hold RAII members); nullptr when the hook gives none.
template <typename T>
T* HookNew() {
  void* p = Alloc(sizeof(T));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  return ::new (p) T();
}

// Destroys an object made by HookNew and gives its block back through hook 2.
template <typename T>
void HookDelete(T* p) {
  if (p == nullptr) return;
  std::destroy_at(p);
  Free(p);
}

// A failed internal consistency check: writes
// "Assertion failed: %s, file %s, line %d\n" and "Abnormal program termination"
// to standard error and ends the program with exit code 3.
[[noreturn]] void CheckFailed(const char* expr, const char* module, int line);

}  // namespace api

// LIB_CHECK(condition, "expression text", "module"): the text is what the
// message shows, so that it reads as the original system's did.
#define LIB_CHECK(cond, text, module)                    \
  do {                                                   \
    if (!(cond)) ::api::CheckFailed(text, module, __LINE__); \
  } while (0)

// Declares a driver's 17 operations of the table, in slot order, each named
// prefix + the slot's name (SdmMsgOpen for prefix Sdm; MsgOpen for none).
#define LIB_DECLARE_AREA_OPS(prefix)                                                          \
  int16_t prefix##AreaClose(HAREA ha);                                                        \
  HMSG prefix##MsgOpen(HAREA ha, uint16_t wMode, MSGNUM msgn);                                \
  int16_t prefix##MsgClose(HMSG hmsg);                                                        \
  uint32_t prefix##MsgRead(HMSG hmsg, MSGINFO* pmi, uint32_t dwOfs, uint32_t cbText,          \
                           uint8_t* pText, uint32_t cbCtrl, uint8_t* pCtrl);                  \
  int16_t prefix##MsgWrite(HMSG hmsg, uint16_t fAppend, const MSGINFO* pmi,                   \
                           const uint8_t* pText, uint32_t cbText, uint32_t cbTotal,           \
                           uint32_t cbCtrl, const uint8_t* pCtrl);                            \
  int16_t prefix##MsgKill(HAREA ha, MSGNUM msgn);                                             \
  int16_t prefix##AreaLock(HAREA ha);                                                         \
  int16_t prefix##AreaUnlock(HAREA ha);                                                       \
  int16_t prefix##PosSet(HMSG hmsg, uint32_t dwPos);                                          \
  uint32_t prefix##PosGet(HMSG hmsg);                                                         \
  MSGUID prefix##NumToUid(HAREA ha, MSGNUM msgn);                                             \
  MSGNUM prefix##UidToNum(HAREA ha, MSGUID uid, uint16_t wMode);                              \
  MSGNUM prefix##HwmGet(HAREA ha);                                                            \
  int16_t prefix##HwmSet(HAREA ha, MSGNUM msgn);                                              \
  uint32_t prefix##TextLen(HMSG hmsg);                                                        \
  uint32_t prefix##CtrlLen(HMSG hmsg);                                                        \
  MSGUID prefix##NextUid(HAREA ha)

// The drivers' entry points that the interface frame calls.
namespace sdm {
HAREA SdmAreaOpen(const char* szName, uint16_t wMode, uint16_t wType);
uint16_t SdmAreaValidate(const char* szName);
// The stored form of a *.MSG directory, checked: one text per fault. False
// when it could not be examined (apiErr and *pwhy say why).
bool SdmCheckFiles(const std::string& dir, std::vector<std::string>& faults, std::string* pwhy);
}  // namespace sdm

namespace sq {
HAREA SqdAreaOpen(const char* szName, uint16_t wMode, uint16_t wType);
uint16_t SqdAreaExists(const char* szName);
uint16_t SqdCloseAll();
// Whether the handle is one of this driver's areas.
bool SqdOwns(HAREA ha);
uint32_t SqdPendingKills(HAREA ha);
int16_t SqdFlush(HAREA ha);
uint16_t SqdTakeRebuilt(HAREA ha, uint32_t* pdwMsgs);
int16_t SqdCheck(const char* szName, AREANOTE pfnFault, void* pv);
int16_t SqdRepair(const char* szName, uint16_t fDryRun, AREAREPAIR* pr);
int16_t SqdBaseInfoRead(const char* szName, SQBASEINFO* pbi);
}  // namespace sq
