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
#include "util/bytes.h"
#include "util/fs.h"
#include "util/text.h"

namespace sdm {
namespace {

using platform::Access;
using platform::File;
using platform::Whence;

using util::ReadAt;



// The decimal number at the start of a file name, as the *.MSG driver reads it
// (the standard text-to-integer conversion, kept modulo 65536).
uint16_t LeadingNumber(const std::string& name) {
  size_t i = 0;
  while (i < name.size() && (name[i] == ' ' || (name[i] >= '\t' && name[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
  uint32_t v = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i)
    v = (v * 10 + static_cast<uint32_t>(name[i] - '0')) & 0xFFFFu;
  return static_cast<uint16_t>(negative ? (0x10000u - v) & 0xFFFFu : v);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

constexpr char kHwmName[] = "-=|\xFFZudadeDiru\xFF|=-";
constexpr char kHwmSubject[] = "High wadda' mark";
constexpr uint16_t kHwmAttrib = 0x010D;
constexpr size_t kMsgHdrSize = 190;

// A terminated text field of fixed width: its bytes up to the first NUL.
std::string_view FieldText(const char* field, size_t width) {
  const void* nul = std::memchr(field, 0, width);
  return std::string_view(field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                                     : width);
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
    const uint16_t number = LeadingNumber(e.diskName);
    if (number == 0) continue;
    if (e.size < kMsgHdrSize) {
      faults.push_back(util::Format("file %s: length: expected at least %zu (a full header), found "
                                  "%llu, so the area does not list message %u",
                                  e.diskName.c_str(), kMsgHdrSize,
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
  uint8_t hdr[kMsgHdrSize];
  const int64_t got = f ? ReadAt(*f, 0, hdr, sizeof hdr) : -1;
  if (got != static_cast<int64_t>(sizeof hdr)) {
    faults.push_back(util::Format("message 1 (%s): header: expected %zu bytes, found %lld", name.c_str(),
                                kMsgHdrSize, static_cast<long long>(got < 0 ? 0 : got)));
    return true;
  }
  // The driver takes the last byte of each field as NUL.
  auto field = [&](size_t offset, size_t width) {
    return std::string(FieldText(reinterpret_cast<const char*>(hdr) + offset, width - 1));
  };
  if (field(0, 36) != kHwmName) return true;  // an ordinary message 1: no high-water message
  const std::string to = field(36, 36);
  if (to != kHwmName)
    faults.push_back("message 1 (high-water message): szTo: expected \"" +
                            util::EscapeControls(kHwmName) + "\", found \"" + util::EscapeControls(to) + "\"");
  const std::string subject = field(72, 72);
  if (subject != kHwmSubject)
    faults.push_back(std::string("message 1 (high-water message): szSubject: expected \"") +
                            kHwmSubject + "\", found \"" + util::EscapeControls(subject) + "\"");
  const uint16_t attrib = util::GetU16(hdr + 186);
  if (attrib != kHwmAttrib)
    faults.push_back(util::Format("message 1 (high-water message): wAttrib: expected 0x%04X, found "
                                "0x%04X",
                                kHwmAttrib, attrib));
  // The mark itself may be any number: kills (the library's own among them)
  // lower it only when they remove the marked message, so it can stay above
  // the highest one left.
  return true;
}


}  // namespace sdm
