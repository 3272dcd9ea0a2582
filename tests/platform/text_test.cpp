// Text streams: DOS text-mode line reading and the buffered appender.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Checks text reading and buffered appending on the POSIX environment against real files in
// temporary directories. The reading cases come from a table: each writes its bytes to a file,
// pulls pieces with ReadLine until it returns false, and compares them with the expected list. The
// append tests look at the file itself before and after Flush and once the stream is destroyed.
// The failing write runs in a forked child, since it changes limits for the whole process, and
// reports back through its exit status.
platform::Env& Env() { return platform::PosixEnv(); }

struct TextCase {
  const char* label;
  std::string bytes;
  size_t maxChars;
  std::vector<std::string> lines;
};

// The bytes can be long and hold control bytes: their count only.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.bytes.size() << " bytes, pieces of " << c.maxChars;
}

class TextRead : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextRead, LinesAsTextModeGivesThem) {
  const TextCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "f.txt", c.bytes);
  auto reader = Env().OpenText(dir / "f.txt");
  ASSERT_TRUE(reader);
  std::vector<std::string> got;
  // The bound below stops collecting at two pieces beyond the expected count, so a reader that
  // misses the end fails the comparison instead of looping forever.
  std::string line;
  while (got.size() <= c.lines.size() + 1 && reader->ReadLine(line, c.maxChars)) got.push_back(line);
  EXPECT_EQ(got, c.lines);
  // The end stays the end.
  EXPECT_FALSE(reader->ReadLine(line, c.maxChars));
  EXPECT_EQ(line, "");
}

const std::string kLong(70000, 'x');

// The limit counts characters after a CR before LF is dropped: "ab\r\n" fits a limit of 3 as
// "ab\n", while a limit of 2 gives "ab" and then "\n". The literals with \x1a are split because
// "\x1acd" would read as one longer hex escape. The one with a NUL passes its length, as the
// string would otherwise end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextRead,
    ::testing::Values(
        TextCase{"Crlf", "a\r\nbc\r\n", 80, {"a\n", "bc\n"}},
        TextCase{"PlainLf", "a\nb\n", 80, {"a\n", "b\n"}},
        TextCase{"LoneCrKept", "a\rb\n", 80, {"a\rb\n"}},
        TextCase{"CrAtEndKept", "a\r", 80, {"a\r"}},
        TextCase{"CrCrLf", "a\r\r\n", 80, {"a\r\n"}},
        TextCase{"CtrlZEnds", std::string("ab\x1a" "cd\n", 6), 80, {"ab"}},
        TextCase{"CtrlZAtLineStart", std::string("ab\n\x1a" "cd\n", 7), 80, {"ab\n"}},
        TextCase{"CtrlZOnly", "\x1a", 80, {}},
        TextCase{"CrBeforeCtrlZKept", "a\r\x1a", 80, {"a\r"}},
        TextCase{"LongLineInPieces", "abcdefgh\n", 3, {"abc", "def", "gh\n"}},
        TextCase{"FullLineThenLf", "abc\n", 3, {"abc", "\n"}},
        TextCase{"DroppedCrDoesNotCount", "ab\r\n", 3, {"ab\n"}},
        TextCase{"CrlfAfterFullPiece", "ab\r\n", 2, {"ab", "\n"}},
        TextCase{"LastLineWithoutLf", "one\ntwo", 80, {"one\n", "two"}},
        TextCase{"Empty", "", 80, {}},
        TextCase{"BlankLines", "\r\n\n", 80, {"\n", "\n"}},
        TextCase{"NulKept", std::string("a\0b\n", 4), 80, {std::string("a\0b\n", 4)}},
        // The CR and its LF fall on both sides of the reader's buffer.
        TextCase{"CrlfAcrossBuffer", std::string(65535, 'y') + "\r\nz", 100000,
                 {std::string(65535, 'y') + "\n", "z"}},
        TextCase{"LongerThanBuffer", kLong + "\r\n", 100000, {kLong + "\n"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TextRead, ZeroMaxReadsNothing) {
  TempDir dir;
  WriteFile(dir / "f.txt", "abc\n");
  auto reader = Env().OpenText(dir / "f.txt");
  ASSERT_TRUE(reader);
  std::string line = "junk";
  // A limit of 0 is refused without consuming input or marking the end, so the next call still
  // gets the whole line.
  EXPECT_FALSE(reader->ReadLine(line, 0));
  ASSERT_TRUE(reader->ReadLine(line, 80));
  EXPECT_EQ(line, "abc\n");
}

TEST(TextRead, MissingFileAndDirectory) {
  TempDir dir;
  EXPECT_FALSE(Env().OpenText(dir / "none.txt"));
  EXPECT_EQ(platform::LastError(), platform::IoErr::NotFound);
  EXPECT_FALSE(Env().OpenText(dir.path().string()));
  EXPECT_EQ(platform::LastError(), platform::IoErr::IsDirectory);
}

TEST(TextAppend, BuffersUntilFlushAndAppendsAtTheEnd) {
  TempDir dir;
  const std::string path = dir / "log";
  WriteFile(path, "old\n");
  {
    auto log = Env().AppendText(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->Write("one\n"));
    EXPECT_EQ(ReadFile(path), "old\n");  // still buffered
    ASSERT_TRUE(log->Flush());
    EXPECT_EQ(ReadFile(path), "old\none\n");
    // Another writer appends in between: ours still goes to the end.
    WriteFile(path, ReadFile(path) + "other\n");
    // Deliberately not flushed by hand: only the end of the scope can bring this line to the file.
    ASSERT_TRUE(log->Write("two\n"));
  }  // destruction flushes
  EXPECT_EQ(ReadFile(path), "old\none\nother\ntwo\n");
}

TEST(TextAppend, CreatesAMissingFileAndWritesLargeAmounts) {
  TempDir dir;
  const std::string path = dir / "New.Log";
  std::string expect;
  {
    auto log = Env().AppendText(path);
    ASSERT_TRUE(log);
    // The lines add up to 48890 bytes, and nothing calls Flush: whatever is still buffered goes
    // out when the stream is destroyed, before the comparison.
    for (int i = 0; i < 5000; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      expect += line;
      ASSERT_TRUE(log->Write(line));
    }
  }
  EXPECT_EQ(ReadFile(path), expect);
}

TEST(TextAppend, MissingDirectoryFails) {
  TempDir dir;
  EXPECT_FALSE(Env().AppendText(dir / "no/log"));
  EXPECT_EQ(platform::LastError(), platform::IoErr::NotFound);
}

// A write that fails keeps what did not reach the file: the next Flush writes
// it, once, after what did. (In another process: it lowers its file size limit.)
TEST(TextAppend, AFailedWriteKeepsTheRestForTheNextFlush) {
  TempDir dir;
  const std::string path = dir / "log";
  WriteFile(path, "old\n");
  const pid_t pid = fork();
  if (pid == 0) {
    // The default action of SIGXFSZ would end the child; ignored, a write over the limit fails
    // with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    // Only the soft limit drops, so the child may raise it again later. The file already holds 4
    // bytes, which leaves room for "one\ntw" and keeps "o\n" waiting.
    const rlimit small{10, lim.rlim_max};
    auto log = Env().AppendText(path);
    // Each step that goes wrong has its own exit code, so the status names the step.
    if (!log || !log->Write("one\ntwo\n")) _exit(10);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(11);
    if (log->Flush()) _exit(12);                         // 6 of 8 bytes fit under 10
    if (platform::LastError() != platform::IoErr::NoSpace) _exit(13);
    if (log->Flush()) _exit(14);                         // still none will go
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(15);
    // _exit runs no destructors, so the last two bytes need this explicit Flush.
    _exit(log->Flush() ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(path), "old\none\ntwo\n");
}

}  // namespace
