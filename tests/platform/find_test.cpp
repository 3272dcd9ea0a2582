// Directory search: attributes, the mask, wildcards and names.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// Runs searches and single-name lookups through the POSIX platform layer against a prepared
// directory, and compares names, attribute bits, order, sizes and error codes with what was put
// there. The fixture builds the directory before a suite's first test and deletes it after the
// last; table-driven and plain tests reach it through the same static pointer. The entries are
// shared, so a test that changed one would disturb those after it.
platform::Env& Env() { return platform::PosixEnv(); }

// One directory with an entry of every kind the search tells apart.
class FindFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path& d = dir_->path();
    WriteFile((d / "1.msg").string(), "abc");
    WriteFile((d / "2.MSG").string(), "");
    WriteFile((d / "ro.msg").string(), "r");
    // With no write bit left for anyone the file is expected to carry A | R, while the other
    // regular files show A without R.
    fs::permissions(d / "ro.msg", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    WriteFile((d / ".hidden.msg").string(), "h");
    fs::create_directory(d / "sub.msg");
    WriteFile((d / "sub.msg/Inner.Msg").string(), "i");
    fs::create_directory(d / ".hdir.msg");
    ASSERT_EQ(mkfifo((d / "fifo.msg").c_str(), 0644), 0);
    fs::create_symlink("1.msg", d / "link.msg");
    // Its target does not exist, so the link cannot be followed: the search lists it under the
    // system bit and Stat fails on it.
    fs::create_symlink("missing", d / "dangling.msg");
    fs::create_directory_symlink("sub.msg", d / "dirlink.msg");
    WriteFile((d / "other.txt").string(), "o");
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Each suite built on this fixture runs the set-up anew, so the pointer must not keep the
    // deleted object.
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* FindFixture::dir_ = nullptr;

using Found = std::vector<std::pair<std::string, uint16_t>>;

// One search and its full answer. The mask adds hidden, directory and system entries to the
// ordinary files; it takes none away.
struct FindCase {
  const char* label;
  const char* pattern;
  uint16_t mask;
  Found want;  // upper-cased name and attributes, in disk-name order
};

void PrintTo(const FindCase& c, std::ostream* os) {
  *os << c.pattern << " mask " << c.mask;
}

class Find : public FindFixture, public ::testing::WithParamInterface<FindCase> {};

// Compares the whole vector, so a missing, extra or misplaced entry fails. The call must return
// true even where nothing matches: an empty result in an existing directory is a success.
TEST_P(Find, EntriesAttributesAndOrder) {
  const FindCase& c = GetParam();
  std::vector<platform::DirEntry> out;
  ASSERT_TRUE(Env().FindMatching(*dir_ / c.pattern, c.mask, out));
  Found got;
  for (const auto& e : out) got.emplace_back(e.name, e.attr);
  EXPECT_EQ(got, c.want);
}

constexpr uint16_t A = platform::kAttrArchive, R = platform::kAttrReadOnly,
                   H = platform::kAttrHidden, S = platform::kAttrSystem,
                   D = platform::kAttrDirectory;

// Disk-name order is byte order, so '.' comes before digits and digits before letters: with H | D,
// .hdir.msg precedes .hidden.msg, then 1.msg. The pattern *o.msg also fits fifo.msg, but mask 0
// leaves that out and ro.msg stands alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Find,
    ::testing::Values(
        FindCase{"OrdinaryOnly", "*.msg", 0,
                 {{"1.MSG", A}, {"2.MSG", A}, {"LINK.MSG", A}, {"RO.MSG", A | R}}},
        FindCase{"PatternCaseIgnored", "*.MSG", 0,
                 {{"1.MSG", A}, {"2.MSG", A}, {"LINK.MSG", A}, {"RO.MSG", A | R}}},
        FindCase{"ReadOnlyBitAddsNothing", "*.msg", R,
                 {{"1.MSG", A}, {"2.MSG", A}, {"LINK.MSG", A}, {"RO.MSG", A | R}}},
        FindCase{"Directories", "*.msg", D,
                 {{"1.MSG", A}, {"2.MSG", A}, {"DIRLINK.MSG", D}, {"LINK.MSG", A},
                  {"RO.MSG", A | R}, {"SUB.MSG", D}}},
        FindCase{"Hidden", "*.msg", H,
                 {{".HIDDEN.MSG", A | H}, {"1.MSG", A}, {"2.MSG", A}, {"LINK.MSG", A},
                  {"RO.MSG", A | R}}},
        FindCase{"HiddenDirectories", "*.msg", H | D,
                 {{".HDIR.MSG", D | H}, {".HIDDEN.MSG", A | H}, {"1.MSG", A}, {"2.MSG", A},
                  {"DIRLINK.MSG", D}, {"LINK.MSG", A}, {"RO.MSG", A | R}, {"SUB.MSG", D}}},
        FindCase{"System", "*.msg", S,
                 {{"1.MSG", A}, {"2.MSG", A}, {"DANGLING.MSG", S}, {"FIFO.MSG", S},
                  {"LINK.MSG", A}, {"RO.MSG", A | R}}},
        FindCase{"QuestionMark", "?.Msg", 0, {{"1.MSG", A}, {"2.MSG", A}}},
        FindCase{"StarInFront", "*o.msg", 0, {{"RO.MSG", A | R}}},
        FindCase{"StarInMiddle", "l*k.m?g", 0, {{"LINK.MSG", A}}},
        FindCase{"StarAlone", "*", 0,
                 {{"1.MSG", A}, {"2.MSG", A}, {"LINK.MSG", A}, {"OTHER.TXT", A},
                  {"RO.MSG", A | R}}},
        FindCase{"NoWildcardExact", "1.msg", 0, {{"1.MSG", A}}},
        FindCase{"NoWildcardOtherCase", "2.msg", 0, {{"2.MSG", A}}},
        FindCase{"NoWildcardDirectoryMasked", "SUB.MSG", 0, {}},
        FindCase{"NoWildcardDirectory", "SUB.MSG", D, {{"SUB.MSG", D}}},
        FindCase{"NoWildcardHidden", ".hidden.msg", 0, {}},
        FindCase{"DirectoryPartCaseIgnored", "SUB.MSG/*.msg", 0, {{"INNER.MSG", A}}},
        FindCase{"NoMatch", "none.*", 0xFF, {}},
        FindCase{"NoSuchFile", "none.msg", 0xFF, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FindFixture, SizesTimesAndDiskNames) {
  std::vector<platform::DirEntry> out;
  ASSERT_TRUE(Env().FindMatching(*dir_ / "*", platform::kAttrDirectory, out));
  struct stat st = {};
  ASSERT_EQ(stat((*dir_ / "1.msg").c_str(), &st), 0);
  // The flags catch an entry that did not turn up; without them the checks inside the loop would
  // be skipped and the test would pass.
  bool sawOne = false, sawLink = false, sawSub = false;
  for (const auto& e : out) {
    if (e.diskName == "1.msg") {
      sawOne = true;
      EXPECT_EQ(e.size, 3u);
      EXPECT_EQ(e.mtime, st.st_mtim.tv_sec);
    }
    if (e.diskName == "link.msg") {
      sawLink = true;
      EXPECT_EQ(e.size, 3u);  // the target's
    }
    if (e.diskName == "sub.msg") {
      sawSub = true;
      EXPECT_EQ(e.name, "SUB.MSG");
    }
  }
  EXPECT_TRUE(sawOne && sawLink && sawSub);
}

TEST_F(FindFixture, MissingDirectoryIsAFailure) {
  // Starts with one element, so the emptiness check below proves that a failed search clears the
  // vector.
  std::vector<platform::DirEntry> out(1);
  EXPECT_FALSE(Env().FindMatching(*dir_ / "nodir/*.msg", 0, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(platform::LastError(), platform::IoErr::NotFound);
  // Without a wildcard a missing directory is a failure too, unlike a missing file in an existing
  // directory, which gives true and an empty result.
  EXPECT_FALSE(Env().FindMatching(*dir_ / "nodir/1.msg", 0, out));
}

TEST_F(FindFixture, StatFollowsLinksAndResolvesCase) {
  platform::DirEntry e;
  ASSERT_TRUE(Env().Stat(*dir_ / "LINK.MSG", e));
  EXPECT_EQ(e.diskName, "link.msg");
  EXPECT_EQ(e.attr, A);
  EXPECT_EQ(e.size, 3u);
  ASSERT_TRUE(Env().Stat(*dir_ / "Sub.Msg", e));
  EXPECT_EQ(e.attr, D);
  ASSERT_TRUE(Env().Stat("/", e));
  EXPECT_EQ(e.attr & D, D);
  EXPECT_FALSE(Env().Stat(*dir_ / "dangling.msg", e));
  EXPECT_EQ(platform::LastError(), platform::IoErr::NotFound);
  // A trailing '/' names a directory, under any case.
  EXPECT_TRUE(Env().Stat(*dir_ / "SUB.MSG/", e));
  EXPECT_FALSE(Env().Stat(*dir_ / "1.msg/", e));
  // On disk this is 2.MSG, so the refusal must also hold when the name is reached through another
  // case.
  EXPECT_FALSE(Env().Stat(*dir_ / "2.msg/", e));
}

}  // namespace
