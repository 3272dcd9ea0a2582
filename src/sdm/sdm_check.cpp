// The stored form of a *.MSG directory, checked without changing a byte: one
// file per message number, every file long enough for a header, and the
// high-water message (message 1, when there is one) as the driver writes it.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi/api_internal.h"
#include "platform/platform.h"
#include "sdm/sdm_types.h"
#include "util/fs.h"
#include "util/text.h"

namespace sdm {
namespace {

using platform::Access;
using platform::File;
using platform::Whence;

using util::ReadAt;



std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}


}  // namespace

bool SdmCheckFiles(const std::string& dir, std::vector<std::string>& faults, std::string* pwhy) {
  platform::Env& env = platform::CurrentEnv();
  if (!util::DirectoryExists(dir.c_str())) {
    apiErr = AE_MISSING;
    *pwhy = "no directory \"" + dir + "\"";
    return false;
  }
  std::vector<platform::DirEntry> entries;
  if (!env.FindMatching(JoinPath(dir, "*.msg"), 0, entries)) {
    apiErr = AE_READ;
    *pwhy = "cannot read directory \"" + dir + "\"";
    return false;
  }
  std::map<uint16_t, std::string> listed;  // number -> file name
  for (const platform::DirEntry& e : entries) {
    const uint16_t number = util::Number16(e.diskName.c_str());
    if (number == 0) continue;
    if (e.size < MSGFILEHDR_SIZE) {
      faults.push_back(util::Format("file %s: length: expected at least %zu (a full header), found "
                                  "%llu: too short to be message %u, so a scan passes over it",
                                  e.diskName.c_str(), MSGFILEHDR_SIZE,
                                  static_cast<unsigned long long>(e.size), number));
      continue;
    }
    auto [it, fresh] = listed.emplace(number, e.diskName);
    if (!fresh)
      faults.push_back(util::Format("file %s: number: expected one file for message %u, found it "
                                  "and %s",
                                  e.diskName.c_str(), number, it->second.c_str()));
  }
  auto first = listed.find(1);
  if (first == listed.end()) return true;
  const std::string name = first->second;
  std::unique_ptr<File> f = env.Open(JoinPath(dir, name), Access::Read);
  uint8_t stored[MSGFILEHDR_SIZE];
  const int64_t got = f ? ReadAt(*f, 0, stored, sizeof stored) : -1;
  if (got != static_cast<int64_t>(sizeof stored)) {
    faults.push_back(util::Format("message 1 (%s): header: expected %zu bytes, found %lld", name.c_str(),
                                MSGFILEHDR_SIZE, static_cast<long long>(got < 0 ? 0 : got)));
    return true;
  }
  const MSGFILEHDR hdr = MsgFileHdrDecode(stored);
  // The driver takes the last byte of each field as NUL.
  auto field = [](const auto& text) { return std::string(util::FieldText(text, sizeof text - 1)); };
  if (field(hdr.szFrom) != kHwmName) return true;  // an ordinary message 1: no high-water message
  const std::string to = field(hdr.szTo);
  if (to != kHwmName)
    faults.push_back("message 1 (high-water message): szTo: expected \"" +
                            util::EscapeControls(kHwmName) + "\", found \"" + util::EscapeControls(to) + "\"");
  const std::string subject = field(hdr.szSubject);
  if (subject != kHwmSubject)
    faults.push_back(std::string("message 1 (high-water message): szSubject: expected \"") +
                            kHwmSubject + "\", found \"" + util::EscapeControls(subject) + "\"");
  const uint16_t attrib = hdr.wAttrib;
  if (attrib != kHwmAttrib)
    faults.push_back(util::Format("message 1 (high-water message): wAttrib: expected 0x%04X, found "
                                "0x%04X",
                                kHwmAttrib, attrib));
  // The mark itself may be any number: kills (the library's own among them)
  // lower it only when they remove the marked message, so it can stay above
  // the highest one left.
  return true;
}


int16_t SdmRepair(const char* szName, uint16_t, AREAREPAIR*, AREANOTE pfnNote, void* pv) {
  // A *.MSG area has no index to rebuild: the damaged files are only named.
  std::vector<std::string> faults;
  std::string why;
  if (!SdmCheckFiles(szName, faults, &why)) return -1;
  if (pfnNote != nullptr)
    for (const std::string& f : faults) pfnNote(f.c_str(), pv);
  return 0;
}

}  // namespace sdm
