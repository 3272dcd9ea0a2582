// The POSIX implementation of the platform layer: the only code that makes
// system calls.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "platform/name_resolver.h"
#include "platform/platform.h"

namespace platform {

namespace {

IoErr g_lastError = IoErr::None;

bool Fail(int err) {
  SetLastError(MapErrno(err));
  return false;
}

bool NotFoundErrno(int err) { return err == ENOENT || err == ENOTDIR; }

// Runs attempt on the path as written; when that finds nothing, on the path
// resolved ignoring case, and once more after refreshing the directory's table
// if the name it gave does not work (the table may be stale within one mtime
// tick). attempt returns success and leaves errno. resolvedOut receives the path
// that worked when it was not the one written.
template <typename Attempt>
bool TryResolved(const std::string& path, Attempt attempt, std::string* resolvedOut = nullptr) {
  if (attempt(path.c_str())) return true;
  int err = errno;
  if (!NotFoundErrno(err)) return false;
  bool fresh = false;
  std::optional<std::string> resolved = detail::Resolver().ResolveExisting(path, false, &fresh);
  if (resolved && *resolved != path) {
    if (attempt(resolved->c_str())) {
      if (resolvedOut != nullptr) *resolvedOut = *resolved;
      return true;
    }
    if (!NotFoundErrno(errno)) return false;
  }
  if (resolved && !fresh) {
    resolved = detail::Resolver().ResolveExisting(path, true, &fresh);
    if (resolved && *resolved != path) {
      if (attempt(resolved->c_str())) {
        if (resolvedOut != nullptr) *resolvedOut = *resolved;
        return true;
      }
      return false;
    }
  }
  errno = err;
  return false;
}

// Writes all of text to fd, over partial writes and interruptions. Standard
// output may be a pipe that another program made non-blocking: a full pipe is
// waited for, not a reason to drop the rest.
// written (when given) receives the count that reached the file, also on failure.
bool WriteAll(int fd, std::string_view text, size_t* written = nullptr) {
  const char* p = text.data();
  size_t left = text.size();
  if (written != nullptr) *written = 0;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (written != nullptr) *written += static_cast<size_t>(n);
  }
  return true;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  int64_t Read(void* buf, size_t count) override {
    return Moved([&] { return pread(fd_, buf, count, pos_); });
  }

  int64_t Write(const void* buf, size_t count) override {
    return Moved([&] { return pwrite(fd_, buf, count, pos_); });
  }

  int64_t Seek(int64_t offset, Whence whence) override {
    int64_t base = 0;
    switch (whence) {
      case Whence::Begin:
        base = 0;
        break;
      case Whence::Current:
        base = pos_;
        break;
      case Whence::End: {
        struct stat st;
        if (fstat(fd_, &st) != 0) return Fail(errno), -1;
        base = st.st_size;
        break;
      }
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
      return Fail(EINVAL), -1;
    }
    pos_ = target;
    return pos_;
  }

  bool SetLength(uint64_t length) override {
    if (length > static_cast<uint64_t>(INT64_MAX)) return Fail(EFBIG);
    int rc;
    do {
      rc = ftruncate(fd_, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || Fail(errno);
  }

  bool LockRange(uint64_t offset, uint64_t length) override {
    return SetLock(F_WRLCK, offset, length);
  }

  bool UnlockRange(uint64_t offset, uint64_t length) override {
    return SetLock(F_UNLCK, offset, length);
  }

  bool LockedElsewhere(uint64_t offset, uint64_t length) override {
    struct flock fl = {};
    if (!FillLock(fl, F_WRLCK, offset, length)) return false;
    if (fcntl(fd_, F_OFD_GETLK, &fl) != 0) {
      Fail(errno);
      return false;
    }
    return fl.l_type != F_UNLCK;
  }

  bool Sync() override {
    int rc;
    do {
      rc = fdatasync(fd_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || Fail(errno);
  }

 private:
  // One read or write at the position, tried again when a signal cut it
  // short; the count moved (the position moves past it), or -1.
  template <typename Io>
  int64_t Moved(Io io) {
    ssize_t n;
    do {
      n = io();
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno), -1;
    pos_ += n;
    return n;
  }

  static bool FillLock(struct flock& fl, short type, uint64_t offset, uint64_t length) {
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(EINVAL);
    }
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;  // required for open-file-description locks
    return true;
  }

  bool SetLock(short type, uint64_t offset, uint64_t length) {
    struct flock fl = {};
    if (!FillLock(fl, type, offset, length)) return false;
    if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) return Fail(errno);
    return true;
  }

  int fd_;
  int64_t pos_ = 0;
};

class PosixTextReader final : public TextReader {
 public:
  explicit PosixTextReader(int fd) : fd_(fd), buf_(kBufSize) {}
  ~PosixTextReader() override { close(fd_); }
  PosixTextReader(const PosixTextReader&) = delete;
  PosixTextReader& operator=(const PosixTextReader&) = delete;

  bool ReadLine(std::string& line, size_t maxChars) override {
    line.clear();
    if (maxChars == 0) return false;
    while (line.size() < maxChars) {
      int c = Get();
      if (c < 0) break;
      if (c == 0x1A) {  // DOS end-of-file mark: nothing after it counts
        ended_ = true;
        break;
      }
      if (c == '\r') {
        int next = Peek();
        if (next == '\n') continue;  // CR LF reads as LF
      }
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return !line.empty();
  }

 private:
  static constexpr size_t kBufSize = 65536;

  bool Fill() {
    ssize_t n;
    do {
      n = read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) Fail(errno);
      ended_ = true;
      return false;
    }
    have_ = static_cast<size_t>(n);
    at_ = 0;
    return true;
  }

  int Peek() {
    if (ended_) return -1;
    if (at_ == have_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[at_]);
  }

  int Get() {
    int c = Peek();
    if (c >= 0) ++at_;
    return c;
  }

  int fd_;
  std::vector<char> buf_;
  size_t have_ = 0;
  size_t at_ = 0;
  bool ended_ = false;
};

class PosixTextAppender final : public TextAppender {
 public:
  explicit PosixTextAppender(int fd) : fd_(fd) {}
  ~PosixTextAppender() override {
    Flush();
    close(fd_);
  }
  PosixTextAppender(const PosixTextAppender&) = delete;
  PosixTextAppender& operator=(const PosixTextAppender&) = delete;

  bool Write(std::string_view text) override {
    pending_.append(text);
    if (pending_.size() >= kFlushAt) return Flush();
    return true;
  }

  bool Flush() override {
    if (pending_.empty()) return true;
    size_t written = 0;
    const bool ok = WriteAll(fd_, pending_, &written);
    if (!ok) Fail(errno);
    // What did not reach the file waits for the next Flush.
    pending_.erase(0, written);
    return ok;
  }

 private:
  static constexpr size_t kFlushAt = 8192;
  int fd_;
  std::string pending_;
};

// Whether this process may write to the entry, from its mode bits. The
// superuser may write anything, so for it an entry without any write bit is
// the one that counts as read-only (the mark a user set on purpose).
bool Writable(const struct stat& st) {
  uid_t euid = geteuid();
  if (euid == 0) return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  if (st.st_uid == euid) return (st.st_mode & S_IWUSR) != 0;
  bool inGroup = st.st_gid == getegid();
  if (!inGroup) {
    static std::vector<gid_t> groups = [] {
      int n = getgroups(0, nullptr);
      std::vector<gid_t> g(n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0 && getgroups(n, g.data()) < 0) g.clear();
      return g;
    }();
    inGroup = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  }
  if (inGroup) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

void FillEntry(const std::string& diskName, const struct stat* st, DirEntry& out) {
  out.diskName = diskName;
  out.name = detail::FoldUpper(diskName);
  out.attr = 0;
  out.size = 0;
  out.mtime = 0;
  if (st == nullptr) {  // e.g. a dangling symbolic link
    out.attr = kAttrSystem;
  } else {
    if (S_ISDIR(st->st_mode)) {
      out.attr = kAttrDirectory;
    } else if (S_ISREG(st->st_mode)) {
      out.attr = kAttrArchive;
      out.size = static_cast<uint64_t>(st->st_size);
    } else {
      out.attr = kAttrSystem;
    }
    if (!Writable(*st)) out.attr |= kAttrReadOnly;
    out.mtime = st->st_mtim.tv_sec;
  }
  if (!diskName.empty() && diskName[0] == '.') out.attr |= kAttrHidden;
}

// What the original system's search let through: entries of the hidden, system
// and directory kinds only when the mask asks for them.
bool PassesMask(uint16_t attr, uint16_t mask) {
  constexpr uint16_t kSpecial = kAttrHidden | kAttrSystem | kAttrDirectory;
  return (attr & kSpecial & ~mask) == 0;
}

bool HasWildcard(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// '*' matches any run of characters, '?' any one; letters match ignoring case.
bool WildMatch(std::string_view pat, std::string_view name) {
  // "*.msg", the listing of every message of a *.MSG area: the name's end
  // compared once instead of trying the star at every place.
  bool oneStar = pat.size() > 1 && pat[0] == '*';
  for (size_t i = 1; oneStar && i < pat.size(); ++i) oneStar = pat[i] != '*' && pat[i] != '?';
  if (oneStar) {
    const std::string_view tail = pat.substr(1);
    if (name.size() < tail.size()) return false;
    const std::string_view end = name.substr(name.size() - tail.size());
    for (size_t i = 0; i < tail.size(); ++i)
      if (Fold(tail[i]) != Fold(end[i])) return false;
    return true;
  }
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pat.size() && (pat[p] == '?' || Fold(pat[p]) == Fold(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

BrokenTime ToBroken(const struct tm& tm) {
  BrokenTime bt;
  bt.sec = tm.tm_sec;
  bt.min = tm.tm_min;
  bt.hour = tm.tm_hour;
  bt.mday = tm.tm_mday;
  bt.mon = tm.tm_mon;
  bt.year = tm.tm_year;
  bt.wday = tm.tm_wday;
  bt.yday = tm.tm_yday;
  return bt;
}

// Env's own directory: every open through Env::Open of the joined path.
class JoinedDirectory final : public Directory {
 public:
  JoinedDirectory(Env& env, std::string path) : env_(env), path_(std::move(path)) {}
  std::unique_ptr<File> Open(const char* name, Access access) override {
    return env_.Open(detail::JoinPath(path_, name), access);
  }

 private:
  Env& env_;
  const std::string path_;
};

int OpenFlags(Access access) {
  return access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
}

// A directory's descriptor, the start of each lookup (a scan opens thousands
// of files in one directory: the walk from the root each time costs more
// than the open itself).
class PosixDirectory final : public Directory {
 public:
  PosixDirectory(Env& env, int fd, std::string path) : env_(env), fd_(fd), path_(std::move(path)) {}
  ~PosixDirectory() override { close(fd_); }
  std::unique_ptr<File> Open(const char* name, Access access) override {
    const int fd = openat(fd_, name, OpenFlags(access) | O_CLOEXEC);
    if (fd >= 0) return std::make_unique<PosixFile>(fd);
    // Another letter case, and every error, the long way: it resolves the
    // name and sets the error.
    return env_.Open(detail::JoinPath(path_, name), access);
  }
  int64_t ReadFront(const char* name, void* buf, size_t count) override {
    const int fd = openat(fd_, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The long way, as Open goes it (without trying the same name here again).
      const std::unique_ptr<File> f = env_.Open(detail::JoinPath(path_, name), Access::Read);
      return f != nullptr ? f->Read(buf, count) : -1;
    }
    ssize_t got;
    do {
      got = pread(fd, buf, count, 0);
    } while (got < 0 && errno == EINTR);
    const int err = errno;
    close(fd);
    if (got < 0) return Fail(err), -1;
    return got;
  }

 private:
  Env& env_;
  const int fd_;
  const std::string path_;
};

class PosixEnvImpl final : public Env {
 public:
  std::unique_ptr<File> Open(const std::string& path, Access access) override {
    const int flags = OpenFlags(access);
    int fd = -1;
    bool ok = TryResolved(path, [&](const char* p) {
      fd = open(p, flags | O_CLOEXEC);
      return fd >= 0;
    });
    if (!ok) return Fail(errno), nullptr;
    return std::make_unique<PosixFile>(fd);
  }

  std::unique_ptr<Directory> OpenDirectory(const std::string& path) override {
    int fd = -1;
    std::string resolved;
    const bool ok = TryResolved(path, [&](const char* p) {
      fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      return fd >= 0;
    }, &resolved);
    if (!ok) return Fail(errno), nullptr;
    return std::make_unique<PosixDirectory>(*this, fd, resolved.empty() ? path : resolved);
  }

  std::unique_ptr<File> Create(const std::string& path) override {
    int fd = CreateFd(path, O_RDWR | O_TRUNC);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixFile>(fd);
  }

  bool Remove(const std::string& path) override {
    std::string resolved;
    bool ok = TryResolved(path, [](const char* p) { return unlink(p) == 0; }, &resolved);
    if (!ok) return Fail(errno);
    // Through the exact name as well: in a directory whose names mix cases, the
    // next lookup of a variant must not read the whole directory again.
    std::string dir, name;
    detail::SplitPath(resolved.empty() ? path : resolved, dir, name);
    detail::Resolver().NoteChange(dir, name, false);
    return true;
  }

  bool Rename(const std::string& from, const std::string& to) override {
    std::string source;
    struct stat st;
    if (!TryResolved(from, [&](const char* p) { return lstat(p, &st) == 0; }, &source))
      return Fail(errno);
    if (source.empty()) source = from;
    // The new name as Create would choose it: as written when it exists, else
    // an existing case variant, else as given.
    std::string target = to;
    bool added = false;
    std::string dir, name;
    if (lstat(to.c_str(), &st) != 0) {
      if (!NotFoundErrno(errno)) return Fail(errno);
      bool variant = false;
      std::optional<std::string> t = detail::Resolver().ResolveForCreate(to, &variant, &dir, &name);
      if (!t) return Fail(errno);
      target = *t;
      added = !variant;
    }
    if (rename(source.c_str(), target.c_str()) != 0) return Fail(errno);
    std::string fromDir, fromName;
    detail::SplitPath(source, fromDir, fromName);
    detail::Resolver().NoteChange(fromDir, fromName, false);
    if (added) detail::Resolver().NoteChange(dir, name, true);
    return true;
  }

  bool MakeDirectory(const std::string& path) override {
    bool variant = false;
    std::string dir, name;
    std::optional<std::string> target =
        detail::Resolver().ResolveForCreate(path, &variant, &dir, &name);
    if (!target) return Fail(errno);
    if (variant) return Fail(EEXIST);
    if (mkdir(target->c_str(), 0777) != 0) return Fail(errno);
    detail::Resolver().NoteChange(dir, name, true);
    return true;
  }

  std::unique_ptr<TextReader> OpenText(const std::string& path) override {
    int fd = -1;
    bool ok = TryResolved(path, [&](const char* p) {
      fd = open(p, O_RDONLY | O_CLOEXEC);
      return fd >= 0;
    });
    if (!ok) return Fail(errno), nullptr;
    // A directory opens for reading here; as a text file it is an error.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(fd);
      return Fail(EISDIR), nullptr;
    }
    return std::make_unique<PosixTextReader>(fd);
  }

  std::unique_ptr<TextAppender> AppendText(const std::string& path) override {
    int fd = CreateFd(path, O_WRONLY | O_APPEND);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixTextAppender>(fd);
  }

  bool ReadStdin(std::string& out) override {
    char buf[65536];
    for (;;) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errno);
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  void WriteStdout(std::string_view text) override { WriteAll(STDOUT_FILENO, text); }
  void WriteStderr(std::string_view text) override { WriteAll(STDERR_FILENO, text); }

  bool FindMatching(const std::string& pattern, uint16_t attrMask,
                    std::vector<DirEntry>& out) override {
    out.clear();
    std::string dir, name;
    detail::SplitPath(pattern, dir, name);
    if (!HasWildcard(name)) {
      DirEntry entry;
      if (Stat(pattern, entry)) {
        if (PassesMask(entry.attr, attrMask)) out.push_back(std::move(entry));
        return true;
      }
      if (LastError() != IoErr::NotFound) return false;
      // No such entry: a search without a match, as long as the directory is there.
      if (!detail::Resolver().ResolveDir(dir)) return Fail(errno);
      return true;
    }
    if (!detail::Resolver().ResolveDir(dir)) return Fail(errno);
    int fd = open(detail::SysPath(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    struct stat dirSt;
    if (fstat(fd, &dirSt) != 0) {
      int err = errno;
      close(fd);
      return Fail(err);
    }
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      close(fd);
      return Fail(err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = readdir(d)) {
      std::string entryName = e->d_name;
      if (entryName == "." || entryName == "..") continue;
      names.push_back(std::move(entryName));
    }
    int readErr = errno;
    if (readErr == 0) detail::Resolver().Store(dir, dirSt, names);
    for (const std::string& entryName : names) {
      if (!WildMatch(name, entryName)) continue;
      struct stat st;
      bool haveStat = fstatat(dirfd(d), entryName.c_str(), &st, 0) == 0;
      DirEntry entry;
      FillEntry(entryName, haveStat ? &st : nullptr, entry);
      if (PassesMask(entry.attr, attrMask)) out.push_back(std::move(entry));
    }
    closedir(d);
    if (readErr != 0) {
      out.clear();
      return Fail(readErr);
    }
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.diskName < b.diskName; });
    return true;
  }

  bool ListFiles(const std::string& pattern, std::vector<DirEntry>& out,
                 Lengths lengths) override {
    out.clear();
    std::string dir, name;
    detail::SplitPath(pattern, dir, name);
    if (!HasWildcard(name)) return FindMatching(pattern, 0, out);
    if (!detail::Resolver().ResolveDir(dir)) return Fail(errno);
    int fd = open(detail::SysPath(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      close(fd);
      return Fail(err);
    }
    int readErr = 0;
    for (;;) {
      errno = 0;
      struct dirent* e = readdir(d);
      if (e == nullptr) {
        readErr = errno;
        break;
      }
      // Names with a leading dot are hidden ("." and ".." among them), and a
      // directory is never an ordinary file: neither needs asking about.
      if (e->d_name[0] == '.' || e->d_type == DT_DIR || !WildMatch(name, e->d_name)) continue;
      DirEntry entry;
      entry.diskName = e->d_name;
      entry.attr = kAttrArchive;
      entry.size = kLengthUnknown;
      if (lengths == Lengths::Wanted || e->d_type != DT_REG) {
        // A link is taken as what it names, as the search takes it.
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        entry.size = static_cast<uint64_t>(st.st_size);
      }
      out.push_back(std::move(entry));
    }
    closedir(d);
    if (readErr != 0) {
      out.clear();
      return Fail(readErr);
    }
    return true;
  }

  bool Stat(const std::string& path, DirEntry& out) override {
    struct stat st;
    std::string resolved;
    bool ok = TryResolved(path, [&](const char* p) { return stat(p, &st) == 0; }, &resolved);
    if (!ok) return Fail(errno);
    std::string dir, name;
    detail::SplitPath(resolved.empty() ? path : resolved, dir, name);
    if (name.empty()) name.assign(1, path.empty() ? '.' : '/');
    FillEntry(name, &st, out);
    return true;
  }

  BrokenTime LocalNow() override { return LocalTimeOf(static_cast<int64_t>(time(nullptr))); }

  BrokenTime LocalTimeOf(int64_t secondsSinceEpoch) override {
    time_t t = static_cast<time_t>(secondsSinceEpoch);
    struct tm tm = {};
    if (localtime_r(&t, &tm) == nullptr) return BrokenTime{};
    return ToBroken(tm);
  }

  void SleepMs(int milliseconds) override {
    if (milliseconds <= 0) return;
    struct timespec want = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    struct timespec left = {};
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
  }

  std::string SelfPath(const char* argv0) override {
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) break;
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      if (buf.size() > kMaxPath * 4) break;
      buf.resize(buf.size() * 2);
    }
    return argv0 != nullptr ? std::string(argv0) : std::string();
  }

  std::optional<std::string> GetEnv(const char* name) override {
    if (name == nullptr) return std::nullopt;
    const char* value = getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::string SearchPath(const std::string& fileName) override {
    if (fileName.empty()) return "";
    std::string cwd = CurrentDirectory();
    auto found = [this](const std::string& path) {
      DirEntry entry;
      return Stat(path, entry) && (entry.attr & kAttrDirectory) == 0;
    };
    auto inDir = [&](const std::string& dir) {
      if (dir.empty()) return cwd.empty() ? fileName : detail::JoinPath(cwd, fileName);
      std::string full = detail::JoinPath(dir, fileName);
      if (dir[0] != '/' && !cwd.empty()) full = detail::JoinPath(cwd, full);
      return full;
    };
    std::string here = inDir("");
    if (found(here)) return here;
    std::optional<std::string> path = GetEnv("PATH");
    if (!path) return "";
    size_t start = 0;
    for (;;) {
      size_t colon = path->find(':', start);
      std::string dir = path->substr(start, colon == std::string::npos ? colon : colon - start);
      std::string candidate = inDir(dir);
      if (found(candidate)) return candidate;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return "";
  }

  // Nothing of this layer is buffered across calls except an open TextAppender,
  // which its owner flushes; std::exit still runs the C library's handlers.
  [[noreturn]] void Exit(int code) override { std::exit(code); }

  void HoldInterrupts(bool hold) override {
    if (hold ? holds_++ != 0 : (holds_ == 0 || --holds_ != 0)) return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
      // A signal that was blocked before the hold (the mask is inherited from
      // whoever started us) stays blocked after it.
      if (hold || !sigismember(&heldBefore_, sig)) sigaddset(&set, sig);
    }
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, hold ? &heldBefore_ : nullptr);
  }

  PosixEnvImpl() {
    // A reader that closes our standard output early (a pager, head) must not
    // end the run halfway through an area: the write fails and is ignored.
    signal(SIGPIPE, SIG_IGN);
  }

 private:
  int holds_ = 0;
  sigset_t heldBefore_ = {};  // the signal mask when the outermost hold began

  static std::string CurrentDirectory() {
    std::string buf(kMaxPath + 1, '\0');
    if (getcwd(buf.data(), buf.size()) == nullptr) return "";
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
  }

  // Opens path with flags, creating it (0666 less the umask) when it does not
  // exist. An existing entry is used under any case; a new one takes the name
  // of a case variant if one turns up, else the name as given.
  static int CreateFd(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (!NotFoundErrno(errno)) return Fail(errno), -1;
    bool variant = false;
    std::string dir, name;
    std::optional<std::string> target =
        detail::Resolver().ResolveForCreate(path, &variant, &dir, &name);
    if (!target) return Fail(errno), -1;
    fd = open(target->c_str(), flags | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(errno), -1;
    if (!variant) detail::Resolver().NoteChange(dir, name, true);
    return fd;
  }
};

Env* g_current = nullptr;

}  // namespace

bool Env::ListFiles(const std::string& pattern, std::vector<DirEntry>& out, Lengths) {
  return FindMatching(pattern, 0, out);
}

int64_t Directory::ReadFront(const char* name, void* buf, size_t count) {
  const std::unique_ptr<File> f = Open(name, Access::Read);
  return f != nullptr ? f->Read(buf, count) : -1;
}

std::unique_ptr<Directory> Env::OpenDirectory(const std::string& path) {
  return std::make_unique<JoinedDirectory>(*this, path);
}

IoErr LastError() { return g_lastError; }
void SetLastError(IoErr err) { g_lastError = err; }

IoErr MapErrno(int err) {
  switch (err) {
    case 0:
      return IoErr::Unknown;
    case ENOENT:
    case ENOTDIR:
      return IoErr::NotFound;
    case EACCES:
    case EPERM:
    case EAGAIN:
    case EROFS:
      return IoErr::AccessDenied;
    case EEXIST:
      return IoErr::Exists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return IoErr::NoSpace;
    case EISDIR:
      return IoErr::IsDirectory;
    default:
      return IoErr::Other;
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool haveA = TryResolved(a, [&sa](const char* p) { return stat(p, &sa) == 0; });
  const bool haveB = haveA && TryResolved(b, [&sb](const char* p) { return stat(p, &sb) == 0; });
  return haveB && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Env& PosixEnv() {
  static PosixEnvImpl env;
  return env;
}

Env& CurrentEnv() { return g_current != nullptr ? *g_current : PosixEnv(); }

InterruptHold::InterruptHold() { CurrentEnv().HoldInterrupts(true); }
InterruptHold::~InterruptHold() { CurrentEnv().HoldInterrupts(false); }

Env* SetEnv(Env* env) {
  Env* previous = &CurrentEnv();
  g_current = env;
  return previous;
}

}  // namespace platform
