// Binary files: opening, creating, positions, lengths and descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fault_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Access;
using platform::IoErr;
using platform::Whence;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Checks the POSIX Env on real files: opening, creating, seeking, reading, writing, lengths,
// renaming and removing, then the errno table and local time. Failures show in the return value,
// with the reason in LastError. Contents are compared through ReadFile rather than through the
// handle under test, so a wrong position in the handle cannot hide a wrong byte. Several tests run
// a table with a new TempDir for each case; the seek table instead carries one handle's position
// from case to case.
platform::Env& Env() { return platform::PosixEnv(); }

TEST(FileOpen, NeverCreatesAndReportsWhy) {
  struct Case {
    Access access;
    const char* name;
  } cases[] = {{Access::Read, "r"}, {Access::Write, "w"}, {Access::ReadWrite, "rw"}};
  for (const Case& c : cases) {
    TempDir dir;
    // Cleared so that the NotFound below comes from this Open and not from the case before.
    platform::SetLastError(IoErr::None);
    EXPECT_FALSE(Env().Open(dir / "none", c.access)) << c.name;
    EXPECT_EQ(platform::LastError(), IoErr::NotFound) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "none")) << c.name;
    // A directory cannot be opened for writing.
    if (c.access != Access::Read) {
      // Reading is left out because POSIX lets a directory be opened read-only; only the writing
      // modes get EISDIR from the system.
      EXPECT_FALSE(Env().Open(dir.path().string(), c.access)) << c.name;
      EXPECT_EQ(platform::LastError(), IoErr::IsDirectory) << c.name;
    }
  }
}

TEST(FileOpen, AccessModesAreKept) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "abc");
  char buf[4] = {};
  auto r = Env().Open(path, Access::Read);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Write("x", 1), -1);
  // The refused write did not move the position, so all three bytes are still ahead.
  EXPECT_EQ(r->Read(buf, 3), 3);
  auto w = Env().Open(path, Access::Write);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Read(buf, 1), -1);
  // The position starts at 0 and the write replaces one byte there; it does not append.
  EXPECT_EQ(w->Write("X", 1), 1);
  EXPECT_EQ(ReadFile(path), "Xbc");  // opening for writing does not cut
}

// A directory held open: files opened and read by name in it, as Open by the
// joined path would, another letter case and failures included.
TEST(Directory, OpensAndReadsByNameAsOpenDoes) {
  TempDir dir;
  fs::create_directory(dir.path() / "Mail");
  WriteFile(dir / "Mail/7.msg", "seven");
  WriteFile(dir / "Mail/8.MSG", "eight");
  // Through the real system, and through an Env made of another (its Open).
  testsupport::FaultEnv wrapped;
  // The cast gives both entries the same pointer type, which the braced list needs for its element
  // type to be deduced.
  for (platform::Env* env : {&Env(), static_cast<platform::Env*>(&wrapped)}) {
    SCOPED_TRACE(env == &Env() ? "system" : "wrapped");
    const auto d = env->OpenDirectory(dir / "mail");  // the directory's case too
    ASSERT_TRUE(d);
    char buf[8] = {};
    auto f = d->Open("7.msg", Access::Read);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Read(buf, sizeof buf), 5);
    EXPECT_EQ(d->ReadFront("8.msg", buf, 3), 3);  // 8.MSG on disk
    EXPECT_EQ(std::string(buf, 3), "eig");
    // ReadFront starts at the first byte each time, whatever f has read. The count of 5 with room
    // for 8 is the whole file.
    EXPECT_EQ(d->ReadFront("7.msg", buf, sizeof buf), 5);
    platform::SetLastError(IoErr::None);
    EXPECT_FALSE(d->Open("9.msg", Access::Read));
    EXPECT_EQ(platform::LastError(), IoErr::NotFound);
    platform::SetLastError(IoErr::None);
    EXPECT_EQ(d->ReadFront("9.msg", buf, sizeof buf), -1);
    EXPECT_EQ(platform::LastError(), IoErr::NotFound);
    // Writing through it changes the file.
    auto w = d->Open("7.msg", Access::ReadWrite);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Write("S", 1), 1);
    EXPECT_EQ(ReadFile(dir / "Mail/7.msg"), "Seven");
    // Put back so that in the second pass writing S changes a byte again; otherwise the check
    // above would hold without the write.
    WriteFile(dir / "Mail/7.msg", "seven");
  }
  // Every open through the wrapped one reached its Open, where faults are.
  EXPECT_EQ(wrapped.Calls(testsupport::FaultOp::Open, "7.msg"), 3);
  // The slash in the suffix matches only if the rules see the directory and the name joined, not
  // the bare name.
  wrapped.Add({.op = testsupport::FaultOp::Read, .suffix = "/7.msg"});
  char buf[8];
  EXPECT_EQ(wrapped.OpenDirectory(dir / "Mail")->ReadFront("7.msg", buf, sizeof buf), -1);
  platform::SetLastError(IoErr::None);
  EXPECT_FALSE(Env().OpenDirectory(dir / "none"));
  EXPECT_EQ(platform::LastError(), IoErr::NotFound);
}

TEST(FileCreate, CutsAndTakesTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "f";
    // The umask belongs to the whole process, so the old one returns right after Create, before
    // any ASSERT can leave the test.
    mode_t old = umask(c.umask);
    auto f = Env().Create(path);
    umask(old);
    ASSERT_TRUE(f);
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Create asks for 0666 and the umask takes bits away: 0666 without 022 is 0644, without 077 it
    // is 0600. The mask 0777 drops the file type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.umask;
    ASSERT_EQ(f->Write("long content", 12), 12);
    f.reset();
    // Created again: cut to length 0, readable and writable.
    auto again = Env().Create(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(again->Write("ab", 2), 2);
    EXPECT_EQ(again->Seek(0, Whence::Begin), 0);
    char buf[4] = {};
    EXPECT_EQ(again->Read(buf, 4), 2);
  }
}

TEST(FileSeek, TargetsAndRefusals) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "0123456789");
  auto f = Env().Open(path, Access::ReadWrite);
  ASSERT_TRUE(f);
  struct Case {
    int64_t offset;
    Whence whence;
    // Resulting position from the file's start.
    int64_t result;  // -1: refused, position unchanged
    int64_t after;
  } cases[] = {
      {3, Whence::Begin, 3, 3},     {2, Whence::Current, 5, 5},  {-1, Whence::Current, 4, 4},
      {0, Whence::End, 10, 10},     {-4, Whence::End, 6, 6},     {5, Whence::End, 15, 15},
      {-1, Whence::Begin, -1, 15},  {-16, Whence::Current, -1, 15}, {-11, Whence::End, -1, 15},
      {0, Whence::Begin, 0, 0},     {INT64_MAX, Whence::Current, INT64_MAX, INT64_MAX},
      {1, Whence::Current, -1, INT64_MAX},
  };
  // The order of the cases matters, as each starts where the last one ended. From 15, which is
  // past the end and allowed, -16 would give -1 and is refused; so is -11 from the end at 10. The
  // seek to 0 makes room for INT64_MAX, after which one more step would overflow and must be
  // refused.
  for (const auto& c : cases) {
    EXPECT_EQ(f->Seek(c.offset, c.whence), c.result) << c.offset;
    // A seek by 0 from the current position reads it without moving it.
    EXPECT_EQ(f->Seek(0, Whence::Current), c.after) << c.offset;
  }
}

TEST(FileReadWrite, CountsAtTheKeptPosition) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "0123456789");
  auto f = Env().Open(path, Access::ReadWrite);
  ASSERT_TRUE(f);
  char buf[16] = {};
  EXPECT_EQ(f->Seek(7, Whence::Begin), 7);
  EXPECT_EQ(f->Read(buf, 16), 3);  // short at the end
  EXPECT_EQ(std::string(buf, 3), "789");
  // At the end a read gives 0, which is not the -1 of a failure.
  EXPECT_EQ(f->Read(buf, 16), 0);
  EXPECT_EQ(f->Seek(0, Whence::Current), 10);
  EXPECT_EQ(f->Seek(2, Whence::Begin), 2);
  EXPECT_EQ(f->Write("ab", 2), 2);
  EXPECT_EQ(f->Seek(0, Whence::Current), 4);
  // Past the end: the gap reads as zeros.
  EXPECT_EQ(f->Seek(12, Whence::Begin), 12);
  EXPECT_EQ(f->Write("Z", 1), 1);
  // The length is given because the literal holds zero bytes: ten old positions, two of gap and
  // the Z make 13.
  EXPECT_EQ(ReadFile(path), std::string("01ab456789\0\0Z", 13));
}

TEST(FileSetLength, CutsOrExtendsAndKeepsThePosition) {
  struct Case {
    uint64_t length;
    std::string content;
  } cases[] = {{3, "012"}, {0, ""}, {12, std::string("0123456789\0\0", 12)}, {10, "0123456789"}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "f";
    WriteFile(path, "0123456789");
    auto f = Env().Open(path, Access::ReadWrite);
    ASSERT_TRUE(f);
    // Position 5 lies past the new ends 0 and 3, so cutting must not pull it back.
    ASSERT_EQ(f->Seek(5, Whence::Begin), 5);
    ASSERT_TRUE(f->SetLength(c.length));
    EXPECT_EQ(f->Seek(0, Whence::Current), 5);
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

TEST(FileSetLength, RefusedOnAFileOpenForReading) {
  TempDir dir;
  WriteFile(dir / "f", "abc");
  auto f = Env().Open(dir / "f", Access::Read);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->SetLength(1));
  EXPECT_NE(platform::LastError(), IoErr::None);
  EXPECT_EQ(ReadFile(dir / "f"), "abc");
}

// Whether the descriptor this process holds for path is close-on-exec.
int CloexecOf(const std::string& path) {
  // The links under /proc/self/fd show resolved paths, so a symlink in the temporary path would
  // spoil the comparison. canonical throws if the file does not exist, even when only asking
  // whether it is closed.
  std::string real = fs::canonical(path).string();
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code form skips an entry that cannot be read instead of throwing, such as a
    // descriptor closed since it was listed.
    fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target != real) continue;
    int fd = std::stoi(e.path().filename().string());
    // Answers for the first descriptor found, so a caller should hold only one on the path.
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 1 : 0;
  }
  return -1;  // not open
}

TEST(FileDescriptors, AreNotInheritedAndAreClosed) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "x");
  {
    auto f = Env().Open(path, Access::ReadWrite);
    ASSERT_TRUE(f);
    EXPECT_EQ(CloexecOf(path), 1);
  }
  // The File went out of scope, and with it the last descriptor on the path.
  EXPECT_EQ(CloexecOf(path), -1);
  {
    auto f = Env().Create(dir / "g");
    ASSERT_TRUE(f);
    EXPECT_EQ(CloexecOf(dir / "g"), 1);
  }
  {
    // Each block closes its file before the next opens the same path, so the flag found belongs to
    // the new descriptor.
    auto t = Env().OpenText(path);
    ASSERT_TRUE(t);
    EXPECT_EQ(CloexecOf(path), 1);
  }
  {
    auto a = Env().AppendText(path);
    ASSERT_TRUE(a);
    EXPECT_EQ(CloexecOf(path), 1);
  }
  EXPECT_EQ(CloexecOf(path), -1);
}

TEST(FileRemove, RemovesFilesOnly) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  fs::create_directory(dir.path() / "d");
  EXPECT_TRUE(Env().Remove(dir / "f"));
  EXPECT_FALSE(fs::exists(dir.path() / "f"));
  EXPECT_FALSE(Env().Remove(dir / "f"));
  EXPECT_EQ(platform::LastError(), IoErr::NotFound);
  // The directory is empty, so a removal that falls back to rmdir, as the C library's remove does,
  // would delete it.
  EXPECT_FALSE(Env().Remove(dir / "d"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "d"));
}

TEST(FileRename, ReplacesInOneStepAndIgnoresCase) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // files there first (each holds its own name)
    std::string from, to;
    bool ok;
    std::vector<std::string> after;  // files there afterwards
    std::string moved;               // the file that holds "new" afterwards
  };
  const Case cases[] = {
      {"to a new name", {"new"}, "new", "dst", true, {"dst"}, "dst"},
      {"over an existing file", {"new", "dst"}, "new", "dst", true, {"dst"}, "dst"},
      {"over a case variant", {"new", "DST.MSG"}, "new", "dst.msg", true, {"DST.MSG"}, "DST.MSG"},
      {"from a case variant", {"NEW"}, "new", "dst", true, {"dst"}, "dst"},
      {"missing source", {"dst"}, "none", "dst", false, {"dst"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The source holds "new" under either spelling and other files hold their own names, so the
    // contents tell which file was moved.
    for (const std::string& f : c.before) WriteFile(dir / f, f == c.from || f == "NEW" ? "new" : f);
    platform::SetLastError(IoErr::None);
    EXPECT_EQ(Env().Rename(dir / c.from, dir / c.to), c.ok);
    if (!c.ok) {
      EXPECT_EQ(platform::LastError(), IoErr::NotFound);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // A directory is listed in no fixed order.
    std::sort(names.begin(), names.end());
    // The whole list is compared to catch a second file: renaming onto dst.msg with DST.MSG there
    // must leave one file, under the old spelling.
    EXPECT_EQ(names, c.after);
    if (!c.moved.empty()) {
      EXPECT_EQ(ReadFile(dir / c.moved), "new");
      // The name table follows: the new name is found at once, the old one is gone.
      EXPECT_TRUE(Env().Open(dir / c.to, Access::Read));
      // In the case that starts from NEW, this also shows that no spelling of the source is left
      // to be found.
      EXPECT_FALSE(Env().Open(dir / c.from, Access::Read));
    }
  }
}

TEST(ErrnoMapping, Table) {
  struct Case {
    int err;
    IoErr want;
  } cases[] = {
      {ENOENT, IoErr::NotFound},     {ENOTDIR, IoErr::NotFound},   {EACCES, IoErr::AccessDenied},
      {EPERM, IoErr::AccessDenied},  {EAGAIN, IoErr::AccessDenied}, {EROFS, IoErr::AccessDenied},
      {EEXIST, IoErr::Exists},       {ENOSPC, IoErr::NoSpace},     {EDQUOT, IoErr::NoSpace},
      {EFBIG, IoErr::NoSpace},       {EISDIR, IoErr::IsDirectory}, {EIO, IoErr::Other},
      {EBADF, IoErr::Other},         {0, IoErr::Unknown},
  };
  // EIO and EBADF fall under Other, while 0 gives Unknown and not None, so a failure without an
  // errno does not read as success.
  for (const Case& c : cases) EXPECT_EQ(platform::MapErrno(c.err), c.want) << c.err;
}

TEST(Clock, LocalTimeOfAKnownInstant) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  platform::BrokenTime t = Env().LocalTimeOf(1623761106);  // 2021-06-15 12:45:06 UTC
  // Restored before the checks, and unset again if it was not set, since an empty TZ is not the
  // same as none.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The fields count as in struct tm: years from 1900, months and days of the year from 0,
  // weekdays from Sunday as 0. June 15 is 151 days of January to May plus 14, which is 165.
  EXPECT_EQ(t.year, 121);
  EXPECT_EQ(t.mon, 5);
  EXPECT_EQ(t.mday, 15);
  EXPECT_EQ(t.hour, 12);
  EXPECT_EQ(t.min, 45);
  EXPECT_EQ(t.sec, 6);
  EXPECT_EQ(t.wday, 2);
  EXPECT_EQ(t.yday, 165);
}

}  // namespace
