// The least a scan of a Squish base must do, as a floor for the benchmark: read
// the index once, then one read of 266 bytes (frame header and message header)
// per message, at the frame the index names. Usage: floor_squish BASE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t kIdxRec = 12;
constexpr size_t kFrameAndHeader = 28 + 238;

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_squish BASE\n");
    return 2;
  }
  const std::string base = argv[1];
  const int idx = open((base + ".sqi").c_str(), O_RDONLY | O_CLOEXEC);
  const int sqd = open((base + ".sqd").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (idx < 0 || sqd < 0 || fstat(idx, &st) != 0) {
    std::perror(base.c_str());
    return 1;
  }
  std::vector<uint8_t> index(static_cast<size_t>(st.st_size));
  if (pread(idx, index.data(), index.size(), 0) != static_cast<ssize_t>(index.size())) {
    std::perror("index");
    return 1;
  }
  close(idx);
  // Something of every header is looked at, so that no read can be left out.
  uint32_t seen = 0;
  size_t messages = 0;
  uint8_t buf[kFrameAndHeader];
  for (size_t at = 0; at + kIdxRec <= index.size(); at += kIdxRec) {
    const uint32_t fo = Get32(&index[at]);
    if (fo == 0) continue;
    if (pread(sqd, buf, sizeof buf, fo) != static_cast<ssize_t>(sizeof buf)) {
      std::perror("frame");
      return 1;
    }
    seen += buf[28 + 4];  // the first byte of the sender's name
    ++messages;
  }
  close(sqd);
  std::printf("%zu messages (%u)\n", messages, seen);
  return 0;
}
