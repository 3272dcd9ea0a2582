// Control information: the stored lines at the start of a *.MSG body and the
// caller's control buffer. Every buffer handed out comes from api::Alloc.
#include "msgapi/ctrl.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "msgapi/api_internal.h"
#include "util/text.h"

namespace ctrl {

namespace {

constexpr uint8_t kSoh = 0x01;

bool IsLineEnd(uint8_t c) { return c == '\r' || c == '\n' || c == 0x8D; }

// The bytes that end a stored control line's text: a line end, or a NUL.
constexpr auto kLineStop = [] {
  std::array<bool, 256> t{};
  t[0] = t['\r'] = t['\n'] = t[0x8D] = true;
  return t;
}();

// Walks the control lines of a stored body. With out == nullptr it only
// counts; the second pass copies exactly what the first counted. Never looks
// at a byte beyond cb. Returns the number of bytes written (or to be written,
// not counting the terminating NUL); *pEnd receives where the text begins.
size_t WalkStored(const uint8_t* s, uint32_t cb, char* out, uint32_t* pEnd) {
  // A line at a time: a scan parses every message's lines, twice.
  size_t n = 1;
  if (out != nullptr) out[0] = static_cast<char>(kSoh);
  uint32_t i = 0;
  while (i < cb && IsLineEnd(s[i])) ++i;
  while (i < cb && (s[i] == kSoh || (cb - i >= 5 && std::memcmp(s + i, "AREA:", 5) == 0))) {
    if (s[i] == kSoh) ++i;
    const uint32_t from = i;
    while (i < cb && !kLineStop[s[i]]) ++i;
    if (out != nullptr) {
      std::memcpy(out + n, s + from, i - from);
      out[n + (i - from)] = static_cast<char>(kSoh);
    }
    n += i - from + 1;
    while (i < cb && IsLineEnd(s[i])) ++i;
  }
  *pEnd = i;
  return n;
}

// The text after "NAME " in a line copy; a line shorter than that has none.
const char* AfterName(const char* line) {
  const size_t len = std::strlen(line);
  return line + (len < 5 ? len : 5);
}

// Sets *point from the named point line (FMPT, TOPT) if there is one, then
// removes every such line.
void AbsorbPoint(char* pCtrl, const char* name, uint16_t* point) {
  char* line = CtrlGetLine(pCtrl, name);
  if (line == nullptr) return;
  *point = util::Number16(AfterName(line));
  api::Free(line);
  CtrlDeleteLines(pCtrl, name);
}

}  // namespace

char* CtrlFromStored(const uint8_t* pStored, uint32_t* pcb, const uint8_t** ppText) {
  if (pcb == nullptr || (pStored == nullptr && *pcb != 0)) return nullptr;
  const uint32_t cb = *pcb;
  uint32_t end = 0;
  // The lines of a scan's first read (a few hundred bytes) are walked once,
  // into a buffer on the stack; a longer body is counted first.
  char local[1024];
  const bool once = cb < sizeof local - 1;
  const size_t counted = WalkStored(pStored, cb, once ? local : nullptr, &end) + 1;  // + the NUL
  char* out = static_cast<char*>(api::Alloc(counted + 20));
  if (out == nullptr) return nullptr;
  std::memset(out, 0, counted + 20);
  size_t n = counted - 1;
  if (once)
    std::memcpy(out, local, n);
  else
    n = WalkStored(pStored, cb, out, &end);
  // The buffer ends with a line's text, never with a bare SOH; an empty line
  // at the end leaves nothing behind.
  while (n > 0 && out[n - 1] == static_cast<char>(kSoh)) out[--n] = '\0';
  *pcb = cb - end;
  if (ppText != nullptr) *ppText = pStored + end;
  return out;
}

char* CtrlToStored(const char* pCtrl) {
  if (pCtrl == nullptr) return nullptr;
  size_t len = 0, sohs = 0;
  for (const char* p = pCtrl; *p != '\0'; ++p, ++len) {
    if (*p == static_cast<char>(kSoh)) ++sohs;
  }
  char* out = static_cast<char*>(api::Alloc(len + sohs + 20));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  const char* p = pCtrl;
  while (p[0] == static_cast<char>(kSoh) && p[1] != '\0') {
    // AREA: lines are stored without their SOH.
    if (std::strncmp(p + 1, "AREA:", 5) != 0) out[n++] = static_cast<char>(kSoh);
    ++p;
    while (*p != '\0' && *p != static_cast<char>(kSoh)) out[n++] = *p++;
    out[n++] = '\r';
  }
  out[n] = '\0';
  return out;
}

bool CtrlValueOf(std::string_view ctrl, std::string_view name, std::string_view* value) {
  // One pass over the bytes: the scan of an address twit asks this of every
  // message, and the line it wants is mostly the first.
  const char* p = ctrl.data();
  const char* const end = p + ctrl.size();
  const size_t n = name.size();
  while (p != end && *p != '\0') {
    if (*p++ != SOH) continue;
    if (static_cast<size_t>(end - p) <= n || p[n] != ':') continue;
    size_t i = 0;  // names are a few letters: no call for them
    while (i < n && p[i] == name[i]) ++i;
    if (i != n) continue;
    const char* v = p + n + 1;
    while (v != end && (*v == ' ' || *v == '\t')) ++v;
    // Up to an SOH or a NUL: bytes above SOH are most of them, tested four
    // at a time while four are left.
    const char* e = v;
    const auto above = [](char c) { return static_cast<unsigned char>(c) > static_cast<unsigned char>(SOH); };
    while (end - e >= 4 && above(e[0]) && above(e[1]) && above(e[2]) && above(e[3])) e += 4;
    while (e != end && above(*e)) ++e;
    *value = std::string_view(v, static_cast<size_t>(e - v));
    return true;
  }
  return false;
}

char* CtrlGetLine(const char* pCtrl, const char* szName) {
  if (pCtrl == nullptr || szName == nullptr || *szName == '\0') return nullptr;
  const char* found = std::strstr(pCtrl, szName);
  // Only the first occurrence counts, and only as the start of a line.
  if (found == nullptr || found == pCtrl || found[-1] != static_cast<char>(kSoh)) return nullptr;
  const char* end = std::strchr(found, static_cast<char>(kSoh));
  const size_t len = end != nullptr ? static_cast<size_t>(end - found) : std::strlen(found);
  char* line = static_cast<char*>(api::Alloc(len + 1));
  if (line == nullptr) return nullptr;
  std::memcpy(line, found, len);
  line[len] = '\0';
  return line;
}

void CtrlDeleteLines(char* pCtrl, const char* szName) {
  if (pCtrl == nullptr || szName == nullptr) return;
  const size_t nameLen = std::strlen(szName);
  char* key = static_cast<char*>(api::Alloc(nameLen + 2));
  if (key == nullptr) return;
  key[0] = static_cast<char>(kSoh);
  std::memcpy(key + 1, szName, nameLen + 1);
  // Each pass removes at least the SOH it found, so the loop ends.
  for (char* hit = std::strstr(pCtrl, key); hit != nullptr; hit = std::strstr(pCtrl, key)) {
    char* next = std::strchr(hit + 1, static_cast<char>(kSoh));
    if (next == nullptr) next = hit + std::strlen(hit);
    util::TextCopyOverlap(hit, next);
  }
  api::Free(key);
}

void CtrlAbsorbAddresses(char* pCtrl, NODEADDR* pOrig, NODEADDR* pDest) {
  if (pCtrl == nullptr || pOrig == nullptr || pDest == nullptr) return;

  if (char* line = CtrlGetLine(pCtrl, "INTL"); line != nullptr) {
    NODEADDR dest = *pDest;
    NODEADDR orig = *pOrig;
    const char* text = AfterName(line);
    util::AddrParse(text, &dest.wZone, &dest.wNet, &dest.wNode, &dest.wPoint);
    if (const char* blank = std::strchr(text, ' '); blank != nullptr) {
      util::AddrParse(blank + 1, &orig.wZone, &orig.wNet, &orig.wNode, &orig.wPoint);
    }
    api::Free(line);
    // An INTL line that names other systems than the header belongs to no one
    // here: keep it and the addresses as they are.
    if (dest.wNet == pDest->wNet && dest.wNode == pDest->wNode && orig.wNet == pOrig->wNet &&
        orig.wNode == pOrig->wNode) {
      *pDest = dest;
      *pOrig = orig;
      CtrlDeleteLines(pCtrl, "INTL");
    }
  }
  AbsorbPoint(pCtrl, "FMPT", &pOrig->wPoint);
  AbsorbPoint(pCtrl, "TOPT", &pDest->wPoint);
}

}  // namespace ctrl
