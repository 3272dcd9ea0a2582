// What the drivers share inside the library: the setup copy, the allocation
// hooks, the consistency-check facility and the record by which the interface
// frame reaches each driver.
//
// Contracts. None of these needs a hold, and none sets apiErr: an allocation
// that fails gives nullptr, and the caller says why (AE_MEMORY). Setup() and
// the hooks are as the last ApiInit left them (the defaults before any).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "msgapi/msgapi.h"
#include "util/bytes.h"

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

// For an area opened with AOPEN_READONLY: the handle's own table gets MsgWrite,
// MsgKill and HwmSet entries that refuse with AE_MODE. The driver's MsgOpen
// refuses every mode but OPEN_READ itself.
void RefuseChanges(AREAOPS& ops);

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

namespace api {

// One kind of area as the interface frame reaches it: each driver defines one
// (in its own folder) and the table in api.cpp lists them. Every entry is set.
struct AreaDriver {
  // The area-type bit that selects this kind (AREA_SQUISH, AREA_MSGDIR).
  uint16_t wType;
  // Opens (wMode: AOPEN_MUSTEXIST, AOPEN_NEW, AOPEN_MAYCREATE, or
  // AOPEN_MUSTEXIST | AOPEN_READONLY with the contract msgapi.h states) the
  // area at szName, a non-empty name: the handle, or nullptr with apiErr.
  HAREA (*Open)(const char* szName, uint16_t wMode, uint16_t wType);
  // AreaOpenToScan on a non-empty name.
  HAREA (*OpenToScan)(const char* szName, uint16_t wType);
  // 1 when an area of this kind is at szName (never null), else 0.
  uint16_t (*Exists)(const char* szName);
  // Whether the handle (a sound one) is one of this kind's areas.
  bool (*Owns)(HAREA ha);
  // AreaPendingKills, AreaFlush and AreaTakeRebuilt on a handle this kind owns.
  uint32_t (*PendingKills)(HAREA ha);
  int16_t (*Flush)(HAREA ha);
  uint16_t (*TakeRebuilt)(HAREA ha, uint32_t* pdwMsgs);
  // AreaDamaged on a handle this kind owns.
  uint16_t (*Damaged)(HAREA ha);
  // The stored form at name, checked without changing a byte: one text per
  // fault. False when it could not be examined (apiErr and *pwhy say why).
  bool (*CheckFiles)(const std::string& name, std::vector<std::string>& faults, std::string* pwhy);
  // AreaRepair on the area at szName, a non-empty name; *pr starts zeroed.
  int16_t (*Repair)(const char* szName, uint16_t fDryRun, AREAREPAIR* pr, AREANOTE pfnNote,
                    void* pv);
  // At ApiTerm: closes what the kind keeps open; 1, or 0 when something failed.
  uint16_t (*CloseAll)();
  // MsgWholeNames on a sound message handle of this kind (NoWholeNames for a
  // kind whose names fit MSGINFO).
  uint16_t (*WholeNames)(HMSG hmsg, const char** ppszFrom, const char** ppszTo);
  // MsgCtrlValue on a sound message handle of this kind, a non-empty name and
  // a buffer that is there when cbValue is not 0.
  int16_t (*CtrlValue)(HMSG hmsg, std::string_view name, char* pszValue, uint32_t cbValue,
                       uint32_t* pcbWhole);
  // MsgGlance on a sound handle this kind owns and a record that is there.
  int16_t (*Glance)(HAREA ha, MSGNUM msgn, uint16_t fWant, MSGGLANCE* pg);
  // AreaSync on a handle this kind owns.
  int16_t (*Sync)(HAREA ha);
  // The AreaClose of this kind's table: a handle whose table has it (and
  // whose area data is there) is this kind's, as Owns says, found without a
  // call.
  int16_t (*AreaClose)(HAREA ha);
};

// The WholeNames entry of a kind whose names MSGINFO holds whole: 0.
uint16_t NoWholeNames(HMSG hmsg, const char** ppszFrom, const char** ppszTo);

// A stored record's fields that a glance gives (names and, as fWant asks, the
// subject as views into in, up to each field's first NUL, and the origin),
// and two fields read in place: the attributes and the stored UID.
void MsgInfoGlanceTo(const uint8_t in[MSGINFO_SIZE], uint16_t fWant, MSGGLANCE& g);
inline constexpr size_t kMsgInfoOfsAttrib = 0;
inline constexpr size_t kMsgInfoOfsFrameUid = 214;
inline uint32_t MsgInfoAttribOf(const uint8_t in[MSGINFO_SIZE]) {
  return util::GetU32(in + kMsgInfoOfsAttrib);
}
inline uint32_t MsgInfoFrameUidOf(const uint8_t in[MSGINFO_SIZE]) {
  return util::GetU32(in + kMsgInfoOfsFrameUid);
}

// The text, at most N - 1 bytes of it, into a record's field whose other bytes
// are zero, with control characters made blanks as every kind's record has
// them: the length put there.
template <size_t N>
uint32_t CutBlanked(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    field[i] = static_cast<unsigned char>(c) < 32 ? ' ' : c;
  }
  return static_cast<uint32_t>(n);
}

// The Glance entry of a kind that gives none: -1.
int16_t NoGlance(HAREA ha, MSGNUM msgn, uint16_t fWant, MSGGLANCE* pg);

// Keeps the last-error code of a step that failed across the clean-up after
// it: whatever those set, apiErr holds the kept code again when the scope
// ends. Made with false, or after Dismiss(), it keeps nothing.
class KeepError {
 public:
  explicit KeepError(bool keep = true) : err_(apiErr), keep_(keep) {}
  ~KeepError() {
    if (keep_) apiErr = err_;
  }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;
  void Dismiss() { keep_ = false; }

 private:
  const uint16_t err_;
  bool keep_;
};

}  // namespace api

// The drivers. The interface frame knows each only by this record.
namespace sq {
extern const api::AreaDriver kSquishDriver;
}  // namespace sq
namespace sdm {
extern const api::AreaDriver kMsgDirDriver;
}  // namespace sdm
namespace jam {
extern const api::AreaDriver kJamDriver;
}  // namespace jam
