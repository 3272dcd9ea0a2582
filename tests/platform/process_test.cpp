// Process services: the search along PATH, the program's own path, the environment.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// Checks the process services against the real state of the running test: the search for a file in
// the current directory and along PATH, the program's own path, environment variables, exit and
// the standard streams. Environment and current directory belong to the whole process, so small
// scope objects set them and put them back. Where a test points a standard stream at its own pipe
// or file, it does so in a forked child.
platform::Env& Env() { return platform::PosixEnv(); }

// Sets an environment variable for one scope.
class ScopedVar {
 public:
  // A null value unsets the variable. The old value is copied, as setenv may invalidate what
  // getenv returned; the name is kept as a bare pointer and must outlive the object.
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset and one that was empty are told apart: the former is unset again,
  // the latter set back to an empty string.
  ~ScopedVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

struct SearchCase {
  const char* label;
  std::vector<std::string> files;  // relative to the temporary root; "x/" is a directory
  const char* path;                // PATH, with @ standing for the temporary root
  const char* want;                // relative to the root; "" for none
};

// What a failure message and the test's listing show: the case's PATH.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << "PATH=" << c.path; }

class Search : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Search, CurrentDirectoryThenPath) {
  const SearchCase& c = GetParam();
  TempDir root;
  // The current directory comes back from the system with links resolved, so the expected paths
  // need a resolved root as well.
  const std::string base = fs::canonical(root.path()).string();
  for (const char* d : {"cwd", "p1", "p2", "cwd/rel"}) fs::create_directory(root.path() / d);
  for (const std::string& f : c.files) {
    if (f.back() == '/') {
      fs::create_directories(root.path() / f);
    } else {
      WriteFile(root / f, "x");
    }
  }
  std::string path = c.path;
  for (size_t at; (at = path.find('@')) != std::string::npos;) path.replace(at, 1, base);
  ScopedVar pathVar("PATH", path.c_str());
  // Declared after the temporary root and so destroyed before it: the process has left the
  // directory when it is deleted.
  ScopedCwd cwd(root.path() / "cwd");
  std::string want = *c.want ? base + "/" + c.want : "";
  EXPECT_EQ(Env().SearchPath("squish.cfg"), want);
}

// The result joins the directory with the name as asked, so SQUISH.CFG on disk comes back as
// squish.cfg; an entry ending in a slash gains no second one. A directory called squish.cfg is
// passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, Search,
    ::testing::Values(
        SearchCase{"CurrentDirectoryFirst", {"cwd/squish.cfg", "p1/squish.cfg"}, "@/p1", "cwd/squish.cfg"},
        SearchCase{"PathInOrder", {"p1/squish.cfg", "p2/squish.cfg"}, "@/p2:@/p1", "p2/squish.cfg"},
        SearchCase{"LaterPathEntry", {"p2/squish.cfg"}, "@/p1:@/p2", "p2/squish.cfg"},
        SearchCase{"EmptyEntriesAndTrailingSlash", {"p2/squish.cfg"}, "::@/p1:@/p2/:", "p2/squish.cfg"},
        SearchCase{"RelativeEntryFromCwd", {"cwd/rel/squish.cfg"}, "rel", "cwd/rel/squish.cfg"},
        SearchCase{"DirectoryIsNoMatch", {"cwd/squish.cfg/", "p1/squish.cfg"}, "@/p1", "p1/squish.cfg"},
        SearchCase{"CaseIgnoredNameAsAsked", {"p1/SQUISH.CFG"}, "@/p1", "p1/squish.cfg"},
        SearchCase{"Nowhere", {"p1/other.cfg"}, "@/p1:@/p2", ""},
        SearchCase{"EmptyPath", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Search, UnsetPathSearchesOnlyTheCurrentDirectory) {
  TempDir root;
  WriteFile(root / "squish.cfg", "x");
  ScopedVar pathVar("PATH", nullptr);
  ScopedCwd cwd(root.path());
  EXPECT_EQ(Env().SearchPath("squish.cfg"), fs::canonical(root.path()).string() + "/squish.cfg");
  EXPECT_EQ(Env().SearchPath("other.cfg"), "");
}

TEST(SelfPath, IsTheRealPathOfThisProgram) {
  std::string self = Env().SelfPath("ignored");
  EXPECT_EQ(self, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(fs::path(self).filename(), "test_platform");
}

// A variable set to nothing yields an empty string, not nullopt; a null name is answered like an
// unset one.
TEST(GetEnv, SetEmptyAndUnset) {
  {
    ScopedVar v("BRK_TEST_VAR", "value here");
    EXPECT_EQ(Env().GetEnv("BRK_TEST_VAR"), std::optional<std::string>("value here"));
  }
  {
    ScopedVar v("BRK_TEST_VAR", "");
    EXPECT_EQ(Env().GetEnv("BRK_TEST_VAR"), std::optional<std::string>(""));
  }
  ScopedVar v("BRK_TEST_VAR", nullptr);
  EXPECT_EQ(Env().GetEnv("BRK_TEST_VAR"), std::nullopt);
  EXPECT_EQ(Env().GetEnv(nullptr), std::nullopt);
}

TEST(Exit, EndsWithTheCode) {
  // EXPECT_EXIT runs the call in a child process, so the test program outlives it.
  EXPECT_EXIT(Env().Exit(5), ::testing::ExitedWithCode(5), "");
}

TEST(StdStreams, WrittenWhole) {
  std::string big(200000, 'o');
  testing::internal::CaptureStdout();
  Env().WriteStdout(big);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), big);
  testing::internal::CaptureStderr();
  Env().WriteStderr("err\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "err\n");
}

TEST(StdStreams, ANonBlockingPipeIsWaitedForNotCut) {
  // The program that reads our output may have made the pipe non-blocking; once
  // the pipe is full a write would fail with EAGAIN, and the rest must still come.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The flag belongs to the open pipe, not to one descriptor, so the child's copy as standard
  // output is non-blocking too.
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  const std::string big(200000, 'o');
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDOUT_FILENO);
    Env().WriteStdout(big);
    _exit(0);
  }
  // While the parent held a write end, the read loop below would not see end of file.
  close(p[1]);
  // Read nothing until the pipe is full (or the writer gave up and ended).
  const int capacity = fcntl(p[0], F_GETPIPE_SZ);
  // Waits until the pipe is full, so the writer has met the non-blocking limit before anything is
  // drained. A writer that has ended also stops the wait, which would otherwise not finish if it
  // wrote less than the capacity.
  bool ended = false;
  for (int queued = 0; queued < capacity && !ended;) {
    ASSERT_EQ(ioctl(p[0], FIONREAD, &queued), 0);
    int status = 0;
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended && queued < capacity) usleep(1000);
  }
  size_t total = 0;
  char buf[65536];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  close(p[0]);
  if (!ended) waitpid(pid, nullptr, 0);
  EXPECT_EQ(total, big.size());
}

TEST(StdStreams, StdinReadWholeFromAFileAndAPipe) {
  TempDir dir;
  std::string data(100000, 's');
  // CR LF and 0x1A must arrive as they are, neither translated nor taken as an end of input.
  data += "end\r\n\x1a tail";
  WriteFile(dir / "in", data);
  for (int viaPipe = 0; viaPipe < 2; ++viaPipe) {
    // A child reads its standard input through the platform layer and tells by
    // its exit code whether every byte arrived.
    pid_t pid = fork();
    if (pid == 0) {
      int in = -1;
      if (viaPipe) {
        int p[2];
        if (pipe(p) != 0) _exit(2);
        // A second process writes, because 100011 bytes exceed the usual pipe capacity and one
        // process writing first would block before it could read.
        if (fork() == 0) {
          close(p[0]);
          _exit(write(p[1], data.data(), data.size()) == static_cast<ssize_t>(data.size()) ? 0 : 1);
        }
        close(p[1]);
        in = p[0];
      } else {
        in = open((dir / "in").c_str(), O_RDONLY);
      }
      dup2(in, STDIN_FILENO);
      std::string got;
      bool ok = Env().ReadStdin(got);
      _exit(ok && got == data ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << viaPipe;
  }
}

}  // namespace
