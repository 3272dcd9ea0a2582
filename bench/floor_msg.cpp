// The least a scan of a *.MSG area must do, as a floor for the benchmark: one
// listing of the directory, then per message file an open, one read of the
// 190-byte header and a close. Usage: floor_msg DIR
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeader = 190;

bool IsMsgName(const char* name) {
  const size_t n = std::strlen(name);
  return n > 4 && strcasecmp(name + n - 4, ".msg") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_msg DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  DIR* d = opendir(argv[1]);
  if (d == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (IsMsgName(e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(d);
  // Something of every header is looked at, so that no read can be left out.
  uint32_t seen = 0;
  uint8_t buf[kHeader];
  for (const std::string& name : names) {
    const int fd = open((dir + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(name.c_str());
      return 1;
    }
    if (pread(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) {
      std::perror(name.c_str());
      return 1;
    }
    seen += buf[0];
    close(fd);
  }
  std::printf("%zu messages (%u)\n", names.size(), seen);
  return 0;
}
