// Byte-range locks between two processes: the child holds or asks for locks on
// command, the parent checks what the platform layer sees.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

using platform::Access;
using platform::IoErr;

// Commands the child understands; each answers one byte ('1' yes, '0' no).
enum Cmd : char {
  kClassicWrite = 'c',  // hold a classic fcntl write lock on byte 0
  kClassicRead = 'r',   // hold a classic fcntl read lock on byte 0
  kOfd = 'o',           // hold a lock on byte 0 through the platform File
  kUnlock = 'u',        // drop whatever it holds
  kTryOfd = 't',        // can it lock byte 0 through the platform File? (released again)
  kTryClassic = 'k',    // can it take a classic write lock on byte 0? (released again)
  kElsewhere = 'e',     // does LockedElsewhere(0, 1) say yes?
  kQuit = 'q',
};

bool ClassicLock(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_SETLK, &fl) == 0;
}

class LockChild {
 public:
  explicit LockChild(const std::string& path) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      _exit(Serve(path, toChild[0], toParent[1]));
    }
    close(toChild[0]);
    close(toParent[1]);
    out_ = toChild[1];
    in_ = toParent[0];
  }
  ~LockChild() {
    Do(kQuit);
    close(out_);
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  bool Do(Cmd cmd) {
    char c = cmd, answer = 0;
    if (write(out_, &c, 1) != 1) return false;
    if (read(in_, &answer, 1) != 1) return false;
    return answer == '1';
  }

 private:
  static int Serve(const std::string& path, int in, int out) {
    int fd = open(path.c_str(), O_RDWR);
    std::unique_ptr<platform::File> file = platform::PosixEnv().Open(path, Access::ReadWrite);
    if (fd < 0 || !file) return 2;
    char c;
    while (read(in, &c, 1) == 1) {
      bool ok = false;
      switch (c) {
        case kClassicWrite: ok = ClassicLock(fd, F_WRLCK); break;
        case kClassicRead: ok = ClassicLock(fd, F_RDLCK); break;
        case kOfd: ok = file->LockRange(0, 1); break;
        case kUnlock: ok = ClassicLock(fd, F_UNLCK) && file->UnlockRange(0, 1); break;
        case kTryOfd: ok = file->LockRange(0, 1) && file->UnlockRange(0, 1); break;
        case kTryClassic: ok = ClassicLock(fd, F_WRLCK) && ClassicLock(fd, F_UNLCK); break;
        case kElsewhere: ok = file->LockedElsewhere(0, 1); break;
        case kQuit: ok = true; break;
      }
      char answer = ok ? '1' : '0';
      if (write(out, &answer, 1) != 1 || c == kQuit) break;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::WriteFile(path_, "0123456789"); }
  std::unique_ptr<platform::File> OpenIt() {
    return platform::PosixEnv().Open(path_, Access::ReadWrite);
  }
  testsupport::TempDir dir_;
  std::string path_ = dir_ / "base.sqd";
};

struct HolderCase {
  const char* label;
  Cmd hold;
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.label << " lock"; }

class LockHeldByChild : public LockTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(LockHeldByChild, RefusedAndSeenUntilReleased) {
  auto file = OpenIt();
  ASSERT_TRUE(file);
  LockChild child(path_);
  ASSERT_TRUE(child.Do(GetParam().hold));

  platform::SetLastError(IoErr::None);
  EXPECT_FALSE(file->LockRange(0, 1));
  EXPECT_EQ(platform::LastError(), IoErr::AccessDenied);
  EXPECT_TRUE(file->LockedElsewhere(0, 1));
  EXPECT_TRUE(file->LockedElsewhere(0, 10));  // a range that covers the held byte
  // A range the child does not hold is free.
  EXPECT_FALSE(file->LockedElsewhere(1, 1));
  EXPECT_TRUE(file->LockRange(1, 1));
  EXPECT_TRUE(file->UnlockRange(1, 1));

  ASSERT_TRUE(child.Do(kUnlock));
  EXPECT_FALSE(file->LockedElsewhere(0, 1));
  ASSERT_TRUE(file->LockRange(0, 1));
  // Now the child is the one refused, by either kind of lock.
  EXPECT_FALSE(child.Do(kTryOfd));
  EXPECT_FALSE(child.Do(kTryClassic));
  EXPECT_TRUE(child.Do(kElsewhere));
  // Our own lock is not "elsewhere" for us.
  EXPECT_FALSE(file->LockedElsewhere(0, 1));

  ASSERT_TRUE(file->UnlockRange(0, 1));
  EXPECT_TRUE(child.Do(kTryOfd));
  EXPECT_TRUE(child.Do(kTryClassic));
  EXPECT_FALSE(child.Do(kElsewhere));
}

INSTANTIATE_TEST_SUITE_P(Holders, LockHeldByChild,
                         ::testing::Values(HolderCase{"ClassicWrite", kClassicWrite},
                                           HolderCase{"ClassicRead", kClassicRead},
                                           HolderCase{"Ofd", kOfd}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LockTest, ClosingAnotherDescriptorKeepsTheLock) {
  auto file = OpenIt();
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->LockRange(0, 1));
  // A classic lock would be dropped by either of these closes.
  OpenIt().reset();
  int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);

  LockChild child(path_);
  EXPECT_TRUE(child.Do(kElsewhere));
  EXPECT_FALSE(child.Do(kTryClassic));
  EXPECT_FALSE(child.Do(kTryOfd));
}

TEST_F(LockTest, AnotherOpenInThisProcessConflicts) {
  auto first = OpenIt();
  auto second = OpenIt();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->LockRange(0, 1));
  EXPECT_FALSE(second->LockRange(0, 1));
  EXPECT_EQ(platform::LastError(), IoErr::AccessDenied);
  EXPECT_TRUE(second->LockedElsewhere(0, 1));
  first.reset();  // closing the holder releases its lock
  EXPECT_FALSE(second->LockedElsewhere(0, 1));
  EXPECT_TRUE(second->LockRange(0, 1));
}

}  // namespace
