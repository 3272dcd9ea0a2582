/*
 * Posts, reads back and checks whole message areas through the message API, so that callers handle
 * plain values and no handles. Posting, reading and checking each start the API, open or check one
 * area by path and type, and end the API again before returning a result. Posting gives an empty
 * string on success and checking an empty list, while reading gives no value if the area can't be
 * opened or locked. The content key turns a message into one string for comparing what was posted
 * with what was read.
 */
#include "support/areas.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace testsupport {
namespace {

bool Start() {
  APISETUP setup{};
  setup.wApiVersion = 1;
  return ApiInit(&setup) == 0;
}

// Keeps at most size - 1 bytes, so the field ends in a NUL: 40 characters into a 36-byte field
// leave 35. The size must not be 0, as size - 1 would wrap.
void CopyField(char* field, size_t size, const std::string& s) {
  std::memset(field, 0, size);
  std::memcpy(field, s.data(), std::min(s.size(), size - 1));
}

}  // namespace

// Attributes are left out, and control information counts only up to its first NUL, so a stored
// terminator makes no difference.
std::string ContentKey(const PlainMsg& m) {
  auto addr = [](const NODEADDR& a) {
    return std::to_string(a.wZone) + ":" + std::to_string(a.wNet) + "/" + std::to_string(a.wNode) +
           "." + std::to_string(a.wPoint);
  };
  return m.from + "|" + m.to + "|" + m.subject + "|" + addr(m.orig) + "|" + addr(m.dest) + "|" +
         m.ctrl.substr(0, m.ctrl.find('\0')) + "|" + m.text;
}

// Stops at the first failure and returns its reason; messages posted before it stay in the area.
std::string PostAll(const std::string& path, uint16_t type, const std::vector<PlainMsg>& msgs) {
  if (type == AREA_MSGDIR) std::filesystem::create_directories(path);
  if (!Start()) return "ApiInit failed";
  std::string why;
  HAREA ha = AreaOpen(path.c_str(), AOPEN_MAYCREATE, type);
  if (ha == nullptr) why = std::string("open: ") + ApiErrName(apiErr);
  for (size_t i = 0; ha != nullptr && why.empty() && i < msgs.size(); ++i) {
    const PlainMsg& m = msgs[i];
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    if (h == nullptr) {
      why = std::string("MsgOpen: ") + ApiErrName(apiErr);
      break;
    }
    MSGINFO mi;
    CopyField(mi.szFrom, sizeof mi.szFrom, m.from);
    CopyField(mi.szTo, sizeof mi.szTo, m.to);
    CopyField(mi.szSubject, sizeof mi.szSubject, m.subject);
    mi.naOrig = m.orig;
    mi.naDest = m.dest;
    mi.dwAttrib = m.attrib;
    const auto* text = reinterpret_cast<const uint8_t*>(m.text.data());
    const auto cbText = static_cast<uint32_t>(m.text.size());
    // The terminating NUL is counted, so 5 characters are written as 6 bytes; empty control
    // information is passed as 0 bytes and a null pointer.
    const uint32_t cbCtrl = m.ctrl.empty() ? 0 : static_cast<uint32_t>(m.ctrl.size() + 1);
    if (ha->pOps->MsgWrite(h, 0, &mi, text, cbText, cbText, cbCtrl,
                           cbCtrl != 0 ? reinterpret_cast<const uint8_t*>(m.ctrl.c_str()) : nullptr) != 0)
      why = std::string("MsgWrite: ") + ApiErrName(apiErr);
    // The handle is closed after a failed write too, but the write's error is the one kept.
    if (ha->pOps->MsgClose(h) != 0 && why.empty()) why = std::string("MsgClose: ") + ApiErrName(apiErr);
  }
  if (ha != nullptr) ha->pOps->AreaClose(ha);
  ApiTerm();
  return why;
}

std::optional<std::vector<PlainMsg>> ReadAll(const std::string& path, uint16_t type,
                                             bool locked) {
  if (!Start()) return std::nullopt;
  HAREA ha = AreaOpen(path.c_str(), locked ? AOPEN_MUSTEXIST : AOPEN_MUSTEXIST | AOPEN_READONLY, type);
  if (ha != nullptr && locked && ha->pOps->AreaLock(ha) != 0) {
    ha->pOps->AreaClose(ha);
    ha = nullptr;
  }
  if (ha == nullptr) {
    ApiTerm();
    return std::nullopt;
  }
  std::vector<PlainMsg> out;
  // The 64-bit counter lets the loop end even if the highest number is 0xFFFFFFFF, where a 32-bit
  // one would wrap to 0. Numbers that don't open are skipped.
  for (uint64_t n = 0; n <= ha->dwMsgHighest; ++n) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, static_cast<MSGNUM>(n));
    if (h == nullptr) continue;
    const uint32_t textLen = ha->pOps->TextLen(h), ctrlLen = ha->pOps->CtrlLen(h);
    MSGINFO mi;
    PlainMsg m;
    // A message with either length at 16 MiB or more is left out of the result without an error.
    if (textLen < (1u << 24) && ctrlLen < (1u << 24)) {  // not damage read as lengths
      m.text.assign(textLen, '\0');
      m.ctrl.assign(ctrlLen, '\0');
      if (ha->pOps->MsgRead(h, &mi, 0, textLen, reinterpret_cast<uint8_t*>(m.text.data()), ctrlLen,
                            reinterpret_cast<uint8_t*>(m.ctrl.data())) == textLen) {
        m.from = mi.szFrom;
        m.to = mi.szTo;
        m.subject = mi.szSubject;
        m.orig = mi.naOrig;
        m.dest = mi.naDest;
        m.attrib = mi.dwAttrib;
        // Drops the terminator that posting added: 6 bytes read become 5 characters again.
        m.ctrl.resize(std::strlen(m.ctrl.c_str()));
        out.push_back(std::move(m));
      }
    }
    ha->pOps->MsgClose(h);
  }
  if (locked) ha->pOps->AreaUnlock(ha);
  ha->pOps->AreaClose(ha);
  ApiTerm();
  return out;
}

std::vector<std::string> CheckArea(const std::string& path, uint16_t type) {
  std::vector<std::string> faults;
  if (!Start()) return {"cannot check: ApiInit failed"};
  // The callback captures nothing, so the list reaches it through the user pointer. A failed check
  // that reported nothing still adds an entry, or it would look like a sound area.
  if (AreaCheck(path.c_str(), type,
                [](const char* t, void* pv) { static_cast<std::vector<std::string>*>(pv)->push_back(t); },
                &faults) != 0 && faults.empty())
    faults.push_back(std::string("cannot check: ") + ApiErrName(apiErr));
  ApiTerm();
  return faults;
}

}  // namespace testsupport
