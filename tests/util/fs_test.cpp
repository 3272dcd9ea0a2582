// File-system and system helpers over the platform layer.
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// A directory holding one entry of each kind the helpers tell apart.
class FsFixture : public ::testing::Test {
 protected:
  // The names differ in case, leading dot and kind, so one directory serves both existence tests.
  // "C:" is created as a plain directory name.
  void SetUp() override {
    WriteFile(dir_ / "1.msg", "abc");
    WriteFile(dir_ / "UPPER.MSG", "");
    WriteFile(dir_ / ".hidden", "h");
    fs::create_directory(dir_.path() / "Mail");
    fs::create_directory(dir_.path() / ".hdir");
    fs::create_directory(dir_.path() / "C:");
    // A fatal failure here makes gtest skip the test body, so no case runs without the fifo.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  }
  // An empty rel gives the directory's own path without a join; the P("") row of the
  // DirectoryExists test relies on it.
  std::string P(const std::string& rel) const { return rel.empty() ? dir_.path().string() : dir_ / rel; }
  TempDir dir_;
};

// The last part of the path is matched as a pattern, without regard to case, and directories do
// not count. ".h*" fits both ".hidden" and ".hdir" and still gives 1, because the file is enough,
// while ".hdir" alone gives 0.
TEST_F(FsFixture, FileExists) {
  struct Case {
    const char* rel;
    uint16_t want;
  } cases[] = {
      {"1.msg", 1},  {"1.MSG", 1},   {"upper.msg", 1}, {"*.msg", 1},  {"?.MSG", 1},
      // A name that begins with a dot, or a special file, is there all the same.
      {".hidden", 1}, {".h*", 1},    {"Mail", 0},      {"fifo", 1},   {"none", 0},
      {"*.none", 0},  {"nodir/1.msg", 0}, {".hdir", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(util::FileExists(P(c.rel).c_str()), c.want) << c.rel;
  EXPECT_EQ(util::FileExists(nullptr), 0);
}

// Case is ignored here too, and a slash at the end changes no answer: "mail/" finds "Mail", while
// "1.msg/" is still a file and gives 0. The empty path counts as existing.
TEST_F(FsFixture, DirectoryExists) {
  struct Case {
    std::string path;
    uint16_t want;
  } cases[] = {
      {"/", 1},
      {"", 1},
      {"//", 1},
      {P("Mail"), 1},
      {P("Mail/"), 1},
      {P("MAIL"), 1},
      {P("mail/"), 1},
      {P(".hdir"), 1},
      {P("C:"), 1},          // an ordinary name here
      {P("C:/"), 1},
      {P("1.msg"), 0},       // a file
      {P("1.msg/"), 0},
      {P("fifo"), 0},
      {P("none"), 0},
      {P("none/"), 0},
      {P("Mail/none"), 0},
      {P(""), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(util::DirectoryExists(c.path.c_str()), c.want) << c.path;
  EXPECT_EQ(util::DirectoryExists(nullptr), 0);
}

// The call counts show that both answers come without a lookup. `use` is declared after `env`, so
// it is destroyed first, while `env` is still alive.
TEST(DirectoryExists, RootAndEmptyAskNothing) {
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  EXPECT_EQ(util::DirectoryExists("/"), 1);
  EXPECT_EQ(util::DirectoryExists(""), 1);
  EXPECT_EQ(env.Calls(testsupport::FaultOp::FindMatching), 0);
  EXPECT_EQ(env.Calls(testsupport::FaultOp::Stat), 0);
}

// Numbers are ordered as signed 16-bit values: 40000 reads as 40000 - 65536 = -25536 and so comes
// before 1. Likewise 32768 is the lowest value and 65535 is -1, just below 0.
TEST(SortMsgNumbers, SignedAscending) {
  struct Case {
    std::vector<uint16_t> in, want;
  } cases[] = {
      {{5, 1, 4, 2, 3}, {1, 2, 3, 4, 5}},
      {{40000, 1, 2}, {40000, 1, 2}},
      {{2, 1, 40000}, {40000, 1, 2}},
      {{65535, 32768, 32767, 0}, {32768, 65535, 0, 32767}},
      {{3, 3, 1}, {1, 3, 3}},
      {{7}, {7}},
      {{2, 1}, {1, 2}},
      {{}, {}},
  };
  for (Case& c : cases) {
    util::SortMsgNumbers(c.in.data(), static_cast<uint32_t>(c.in.size()));
    EXPECT_EQ(c.in, c.want);
  }
  uint16_t untouched[2] = {9, 1};
  util::SortMsgNumbers(untouched, 1);  // a count of 1 looks at one element only
  EXPECT_EQ(untouched[1], 1);
  // Nothing is compared here: the test passes if a null table is left alone despite the count of
  // 5.
  util::SortMsgNumbers(nullptr, 5);
}

TEST(SortMsgNumbers, LargeTablesInAnyOrder) {
  std::mt19937 rng(7);
  for (int order = 0; order < 3; ++order) {
    std::vector<uint16_t> table(20000);
    // The largest value is 19999 * 3 + 1 = 59998, so nothing wraps and no number repeats. From i =
    // 10923 (32770) on, the values are negative when signed, so even order 0 is not yet sorted:
    // its upper part has to move to the front.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(i * 3 + 1);
    if (order == 1) std::reverse(table.begin(), table.end());
    if (order == 2) std::shuffle(table.begin(), table.end(), rng);
    std::vector<uint16_t> want = table;
    std::sort(want.begin(), want.end(),
              [](uint16_t a, uint16_t b) { return static_cast<int16_t>(a) < static_cast<int16_t>(b); });
    util::SortMsgNumbers(table.data(), static_cast<uint32_t>(table.size()));
    EXPECT_EQ(table, want) << order;
  }
}

TEST(TrailChar, AddAndStrip) {
  struct Case {
    std::string in;
    char ch;
    std::string added, stripped;
  } cases[] = {
      {"", '/', "/", ""},
      {"mail", '/', "mail/", "mail"},
      {"mail/", '/', "mail/", "mail"},
      {"mail//", '/', "mail//", "mail/"},
      {"/", '/', "/", ""},
      {"C:\\MAIL\\", '\\', "C:\\MAIL\\", "C:\\MAIL"},
  };
  for (const Case& c : cases) {
    // Both helpers change their argument in place, so each gets its own copy. The address checks
    // demand that the returned reference is that same string.
    std::string a = c.in, s = c.in;
    EXPECT_EQ(&util::TrailCharAdd(a, c.ch), &a);
    EXPECT_EQ(a, c.added) << c.in;
    EXPECT_EQ(&util::TrailCharStrip(s, c.ch), &s);
    EXPECT_EQ(s, c.stripped) << c.in;
  }
}

// Lengths 3 and 0 cut the file below the position 4, 10 leaves its size alone and 20 extends it.
// The position must read 4 afterwards in each case, even where that lies past the new end.
TEST(FileLengthSet, ExactLengthAndThePositionKept) {
  struct Case {
    uint32_t length;
  } cases[] = {{3}, {0}, {10}, {20}};
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    auto f = platform::CurrentEnv().Open(dir / "f", platform::Access::ReadWrite);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Seek(4, platform::Whence::Begin), 4);
    EXPECT_EQ(util::FileLengthSet(*f, c.length), 0);
    EXPECT_EQ(fs::file_size(dir / "f"), c.length);
    EXPECT_EQ(f->Seek(0, platform::Whence::Current), 4);
  }
}

TEST(Blocks, CountsShortCountsAndFailures) {
  TempDir dir;
  auto f = platform::CurrentEnv().Create(dir / "blk");
  ASSERT_TRUE(f);
  std::string data(40000, 'q');
  EXPECT_EQ(util::WriteBlock(*f, data.data(), 32760), 32760u);
  ASSERT_EQ(f->Seek(32000, platform::Whence::Begin), 32000);
  std::vector<char> buf(40000);
  // 32760 bytes were written and reading starts at 32000, which leaves 760. The next read, at the
  // end, gives 0, which is distinct from the 0xFFFFFFFF of a failure.
  EXPECT_EQ(util::ReadBlock(*f, buf.data(), 32760), 760u);  // short at the end
  EXPECT_EQ(util::ReadBlock(*f, buf.data(), 100), 0u);
  f.reset();

  testsupport::FaultEnv env;
  env.Add({.op = testsupport::FaultOp::Read, .suffix = "blk"});
  env.Add({.op = testsupport::FaultOp::Write, .suffix = "blk", .shortCount = 5});
  env.Add({.op = testsupport::FaultOp::Write, .suffix = "blk", .nth = 2});
  auto g = env.Open(dir / "blk", platform::Access::ReadWrite);
  ASSERT_TRUE(g);
  EXPECT_EQ(util::ReadBlock(*g, buf.data(), 10), 0xFFFFFFFFu);
  EXPECT_EQ(util::WriteBlock(*g, data.data(), 10), 5u);
  EXPECT_EQ(util::WriteBlock(*g, data.data(), 10), 0xFFFFFFFFu);
  // Two calls for two blocks: after the short count of 5 out of 10, WriteBlock returns it and does
  // not try to write the rest.
  EXPECT_EQ(env.Calls(testsupport::FaultOp::Write, "blk"), 2);
}

TEST(DelayMs, SleepsTheTimeAsked) {
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  env.SkipSleeps(true);
  util::DelayMs(0);
  // Zero and negative delays must add nothing to the total, so the later sum is exactly 50 + 1000.
  util::DelayMs(-5);
  EXPECT_EQ(env.SleptMs(), 0);
  util::DelayMs(50);
  util::DelayMs(1000);
  EXPECT_EQ(env.SleptMs(), 1050);
}

TEST(FileSharingActive, Always) { EXPECT_EQ(util::FileSharingActive(), 1); }

}  // namespace
