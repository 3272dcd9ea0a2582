// The lean listing of ordinary files: the same files and lengths as the search
// with mask 0 reports, for every kind of entry, without the per-entry extras.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/fault_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

using Listed = std::vector<std::pair<std::string, uint64_t>>;  // disk name and length, sorted

Listed Sorted(const std::vector<platform::DirEntry>& entries) {
  Listed got;
  for (const auto& e : entries) got.emplace_back(e.diskName, e.size);
  std::sort(got.begin(), got.end());
  return got;
}

TEST(ListFiles, SameFilesAsTheSearchForOrdinaryFiles) {
  TempDir dir;
  const fs::path& d = dir.path();
  WriteFile((d / "1.msg").string(), "abc");
  WriteFile((d / "2.MSG").string(), "");
  WriteFile((d / "ro.msg").string(), "read only");
  fs::permissions(d / "ro.msg", fs::perms::owner_read);
  WriteFile((d / ".hidden.msg").string(), "h");
  fs::create_directory(d / "sub.msg");
  WriteFile((d / "sub.msg/Inner.Msg").string(), "inner");
  ASSERT_EQ(mkfifo((d / "fifo.msg").c_str(), 0644), 0);
  fs::create_symlink("1.msg", d / "link.msg");
  fs::create_symlink("missing", d / "dangling.msg");
  fs::create_directory_symlink("sub.msg", d / "dirlink.msg");
  WriteFile((d / "other.txt").string(), "o");

  const Listed ordinary = {{"1.msg", 3}, {"2.MSG", 0}, {"link.msg", 3}, {"ro.msg", 9}};
  struct Case {
    std::string pattern;
    Listed want;
  };
  const Case cases[] = {
      {"*.msg", ordinary},
      {"*.MSG", ordinary},
      {"?.Msg", {{"1.msg", 3}, {"2.MSG", 0}}},
      {"*", {{"1.msg", 3}, {"2.MSG", 0}, {"link.msg", 3}, {"other.txt", 1}, {"ro.msg", 9}}},
      {"SUB.MSG/*.msg", {{"Inner.Msg", 5}}},  // the directory found under another case
      {"none.*", {}},
      {"1.msg", {{"1.msg", 3}}},                // no wildcard: as the search does it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<platform::DirEntry> lean(1), full;
    ASSERT_TRUE(platform::PosixEnv().ListFiles(dir / c.pattern, lean));
    EXPECT_EQ(Sorted(lean), c.want);
    for (const auto& e : lean) EXPECT_NE(e.attr & platform::kAttrArchive, 0);
    ASSERT_TRUE(platform::PosixEnv().FindMatching(dir / c.pattern, 0, full));
    EXPECT_EQ(Sorted(lean), Sorted(full));

    // Unasked: the same files, and only a link (whose kind the listing cannot
    // tell) was asked about, so only a link has its length.
    std::vector<platform::DirEntry> names;
    ASSERT_TRUE(platform::PosixEnv().ListFiles(dir / c.pattern, names,
                                               platform::Env::Lengths::Unasked));
    Listed want = c.want;
    for (auto& [name, size] : want) {
      if (name != "link.msg" && c.pattern != "1.msg") size = platform::kLengthUnknown;
    }
    EXPECT_EQ(Sorted(names), want);
  }
}

TEST(ListFiles, MissingDirectoryIsAFailure) {
  TempDir dir;
  std::vector<platform::DirEntry> out(1);
  EXPECT_FALSE(platform::PosixEnv().ListFiles(dir / "nodir/*.msg", out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(platform::LastError(), platform::IoErr::NotFound);
}

// An Env that does not have its own listing gets the search's answer.
TEST(ListFiles, DefaultForwardsToTheSearch) {
  struct SearchOnly : testsupport::FaultEnv {
    bool ListFiles(const std::string& p, std::vector<platform::DirEntry>& o,
                   Lengths lengths = Lengths::Wanted) override {
      return Env::ListFiles(p, o, lengths);
    }
  };
  TempDir dir;
  WriteFile(dir / "7.msg", "seven");
  SearchOnly env;
  std::vector<platform::DirEntry> out;
  ASSERT_TRUE(env.ListFiles(dir / "*.msg", out));
  EXPECT_EQ(Sorted(out), (Listed{{"7.msg", 5}}));
  EXPECT_EQ(env.Calls(testsupport::FaultOp::FindMatching), 1);
  env.Add({.op = testsupport::FaultOp::FindMatching, .suffix = ""});
  EXPECT_FALSE(env.ListFiles(dir / "*.msg", out));
}

}  // namespace
