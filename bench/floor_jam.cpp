// The least a scan of a JAM base must do, as a floor for the benchmark: read
// the index (.jdx) once, then one pread per message of its header in .jhr, at
// the offset the index names, and compare the sender's and the recipient's
// names with one name the way the filter compares them (whole, a-z folded to
// upper case). Usage: floor_jam BASE NAME
//
// The one read is of a size known from the benchmark's bases (jam_layout.h):
// the 76 fixed bytes and room for all of a header's subfields, so that no read
// waits on what an earlier one found. A header with more subfields than that
// (not one the benchmark builds) gets a second pread for the rest, so that the
// program still reads every header of another base whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "jam_layout.h"

namespace {

constexpr size_t kIdxRec = 8;
constexpr uint16_t kSenderName = 2;
constexpr uint16_t kReceiverName = 3;
constexpr uint32_t kDeleted = 0x80000000u;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// name already folded; the stored one is folded as it is compared.
bool SameName(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (Upper(stored[i]) != name[i]) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_jam BASE NAME\n");
    return 2;
  }
  const std::string base = argv[1];
  std::string name = argv[2];
  for (char& c : name) c = Upper(c);
  const int idx = open((base + ".jdx").c_str(), O_RDONLY | O_CLOEXEC);
  const int jhr = open((base + ".jhr").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (idx < 0 || jhr < 0 || fstat(idx, &st) != 0) {
    std::perror(base.c_str());
    return 1;
  }
  std::vector<uint8_t> index(static_cast<size_t>(st.st_size));
  if (pread(idx, index.data(), index.size(), 0) != static_cast<ssize_t>(index.size())) {
    std::perror("index");
    return 1;
  }
  close(idx);
  size_t messages = 0;
  size_t matches = 0;
  std::vector<uint8_t> buf(benchjam::kHeaderRead);
  for (size_t at = 0; at + kIdxRec <= index.size(); at += kIdxRec) {
    const uint32_t toCrc = Get32(&index[at]);
    const uint32_t hdrOffset = Get32(&index[at + 4]);
    if (toCrc == 0xFFFFFFFFu && hdrOffset == 0xFFFFFFFFu) continue;  // names no header
    buf.resize(benchjam::kHeaderRead);
    // The last header of the file ends before the read's end: a short read.
    const ssize_t got = pread(jhr, buf.data(), buf.size(), hdrOffset);
    if (got < static_cast<ssize_t>(benchjam::kMsgHdr) || Get32(buf.data()) != 0x004D414Au) {
      std::fprintf(stderr, "%s: no header at %u\n", base.c_str(), hdrOffset);
      return 1;
    }
    const size_t whole = benchjam::kMsgHdr + Get32(&buf[8]);
    if (whole > static_cast<size_t>(got)) {
      buf.resize(whole);
      const size_t rest = whole - static_cast<size_t>(got);
      if (pread(jhr, buf.data() + got, rest, hdrOffset + got) != static_cast<ssize_t>(rest)) {
        std::fprintf(stderr, "%s: header at %u cut short\n", base.c_str(), hdrOffset);
        return 1;
      }
    }
    if ((Get32(&buf[52]) & kDeleted) != 0) continue;
    ++messages;
    bool match = false;
    for (size_t p = benchjam::kMsgHdr; p + 8 <= whole;) {
      const uint16_t id = Get16(&buf[p]);
      const uint32_t len = Get32(&buf[p + 4]);
      if (len > whole - p - 8) break;
      const std::string_view data(reinterpret_cast<const char*>(&buf[p + 8]), len);
      if ((id == kSenderName || id == kReceiverName) && SameName(data, name)) match = true;
      p += 8 + len;
    }
    if (match) ++matches;
  }
  close(jhr);
  std::printf("%zu messages, %zu from or to the name\n", messages, matches);
  return 0;
}
