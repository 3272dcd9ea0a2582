// Names resolved without regard to ASCII case, and what that costs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/name_resolver.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Access;
using platform::IoErr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Puts files with chosen spellings into temporary directories, asks the platform layer for them in
// another case and checks which file on disk answered. Opening, text reading, Stat, Remove,
// creation and MakeDirectory are covered, then the table that a directory read leaves behind. The
// table tests put a directory's mtime back to hide changes from it, and the cost tests compare the
// resolver's running count of directory reads before and after a batch of calls, so its absolute
// value does not matter.
platform::Env& Env() { return platform::PosixEnv(); }

// Makes each file (directories as needed) holding its own relative name.
void MakeFiles(const TempDir& dir, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    fs::path p = dir.path() / f;
    fs::create_directories(p.parent_path());
    // A file's content names it, so reading it back shows which of several variants was opened.
    WriteFile(p.string(), f);
  }
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAll(platform::File& f) {
  std::string out(4096, '\0');
  int64_t n = f.Read(out.data(), out.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

struct ResolveCase {
  const char* label;
  std::vector<std::string> disk;
  const char* asked;
  const char* found;  // the file that answers (its content is its name); nullptr: none
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.asked; }

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

// Asks for one name through four calls and requires them to settle on the same file, or to fail
// alike where there is none. Remove comes last, since it takes away the file the others need.
TEST_P(Resolve, OpenTextStatAndRemoveAgree) {
  const ResolveCase& c = GetParam();
  TempDir dir;
  MakeFiles(dir, c.disk);
  const std::string asked = dir / c.asked;

  platform::SetLastError(IoErr::None);
  auto file = Env().Open(asked, Access::Read);
  auto text = Env().OpenText(asked);
  platform::DirEntry entry;
  bool statOk = Env().Stat(asked, entry);
  if (c.found == nullptr) {
    EXPECT_FALSE(file);
    EXPECT_EQ(platform::LastError(), IoErr::NotFound);
    EXPECT_FALSE(text);
    EXPECT_FALSE(statOk);
    EXPECT_FALSE(Env().Remove(asked));
    EXPECT_EQ(platform::LastError(), IoErr::NotFound);
    return;
  }
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file), c.found);
  ASSERT_TRUE(text);
  std::string line;
  ASSERT_TRUE(text->ReadLine(line, 100));
  EXPECT_EQ(line, c.found);
  ASSERT_TRUE(statOk);
  EXPECT_EQ(entry.diskName, fs::path(c.found).filename().string());
  // The reported name is the disk name in upper case, whatever case was asked for: chat.sqd gives
  // CHAT.SQD.
  EXPECT_EQ(entry.name, platform::detail::FoldUpper(entry.diskName));

  file.reset();
  text.reset();
  EXPECT_TRUE(Env().Remove(asked));
  EXPECT_FALSE(fs::exists(dir.path() / c.found));
  for (const std::string& other : c.disk) {
    if (other != c.found) {
      EXPECT_TRUE(fs::exists(dir.path() / other)) << other;
    }
  }
}

// An exact spelling wins; otherwise the lowest variant in byte order does. For X.msg no exact
// entry exists, and since 'X' (0x58) sorts before 'x' (0x78), X.MSG is chosen over x.MSG and
// x.msg. Path components are resolved in turn, so MAIL/../other/X goes through Mail and back
// before finding Other/x.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"UpperOnDisk", {"7.MSG"}, "7.msg", "7.MSG"},
        ResolveCase{"LowerOnDisk", {"chat.sqd"}, "CHAT.SQD", "chat.sqd"},
        ResolveCase{"MixedOnDisk", {"Chat.Sqi"}, "cHAT.sQI", "Chat.Sqi"},
        ResolveCase{"DirectoryComponents", {"Mail/Area/1.msg"}, "MAIL/area/1.MSG", "Mail/Area/1.msg"},
        ResolveCase{"ExactPreferredUpper", {"x.msg", "X.MSG"}, "X.MSG", "X.MSG"},
        ResolveCase{"ExactPreferredLower", {"x.msg", "X.MSG"}, "x.msg", "x.msg"},
        ResolveCase{"FirstInByteOrder", {"x.msg", "X.MSG", "x.MSG"}, "X.msg", "X.MSG"},
        ResolveCase{"FirstInByteOrderMixed", {"aB", "Ab"}, "ab", "Ab"},
        ResolveCase{"DotDotThroughVariant", {"Mail/1.msg", "Other/x"}, "MAIL/../other/X", "Other/x"},
        ResolveCase{"Missing", {"7.msg"}, "8.msg", nullptr},
        ResolveCase{"MissingDirectory", {"a/7.msg"}, "b/7.msg", nullptr},
        ResolveCase{"FileAsDirectory", {"dir/file"}, "DIR/FILE/x", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// The colon has no special meaning: C: is a directory below the temporary root and matches c: by
// case like other names.
TEST(Resolve, DriveLikeNameIsAnOrdinaryName) {
  TempDir dir;
  MakeFiles(dir, {"C:/MAIL/1.MSG"});
  auto file = Env().Open(dir / "c:/mail/1.msg", Access::Read);
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file), "C:/MAIL/1.MSG");
}

struct CreateCase {
  const char* label;
  std::vector<std::string> disk;
  const char* asked;
  const char* made;  // the relative path that must hold the new content
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.asked; }

class CreateName : public ::testing::TestWithParam<CreateCase> {};

// Creates or appends through a name and counts regular files around the call: an existing variant
// must be reused, with no second file beside it, and a new name adds exactly one.
TEST_P(CreateName, UsesAnExistingVariantElseTheNameAsGiven) {
  const CreateCase& c = GetParam();
  for (int viaAppend = 0; viaAppend < 2; ++viaAppend) {
    TempDir dir;
    MakeFiles(dir, c.disk);
    size_t before = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) before += e.is_regular_file();
    if (viaAppend) {
      auto log = Env().AppendText(dir / c.asked);
      ASSERT_TRUE(log);
      ASSERT_TRUE(log->Write("new"));
    } else {
      auto file = Env().Create(dir / c.asked);
      ASSERT_TRUE(file);
      ASSERT_EQ(file->Write("new", 3), 3);
    }
    const bool existed = std::find(c.disk.begin(), c.disk.end(), c.made) != c.disk.end();
    // Create empties an existing file, AppendText keeps it: 7.MSG first holds its own name, so
    // appending gives 7.MSGnew and creating gives new.
    std::string want = viaAppend && existed ? std::string(c.made) + "new" : "new";
    EXPECT_EQ(ReadFile(dir / c.made), want) << (viaAppend ? "AppendText" : "Create");
    size_t after = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) after += e.is_regular_file();
    EXPECT_EQ(after, before + (existed ? 0 : 1));
  }
}

// A new file keeps the case asked for, but its directory part still resolves: mail/New.msg lands
// in the existing MAIL.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateName,
    ::testing::Values(CreateCase{"VariantExists", {"7.MSG"}, "7.msg", "7.MSG"},
                      CreateCase{"ExactExists", {"7.msg", "7.MSG"}, "7.msg", "7.msg"},
                      CreateCase{"FirstVariant", {"a.Msg", "A.MSG"}, "a.msg", "A.MSG"},
                      CreateCase{"NewKeepsGivenCase", {"other"}, "New.Msg", "New.Msg"},
                      CreateCase{"DirectoryVariant", {"MAIL/x"}, "mail/New.msg", "MAIL/New.msg"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CreateName, MissingDirectoryFails) {
  TempDir dir;
  EXPECT_FALSE(Env().Create(dir / "nodir/x.msg"));
  EXPECT_EQ(platform::LastError(), IoErr::NotFound);
}

TEST(CreateName, ADirectoryThatCannotBeListedGetsNoSecondVariant) {
  // Write and search permission only: whether a case variant exists cannot be
  // known, so a new name is refused rather than made beside 1.MSG. Exact names
  // need no listing and keep working.
  TempDir dir;
  const fs::path area = dir.path() / "Area";
  fs::create_directory(area);
  WriteFile((area / "1.MSG").string(), "one");
  WriteFile((area / "2.msg").string(), "two");
  // The child may run as another user, who needs search permission on the temporary root to reach
  // the area at all.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(area.c_str(), 0333), 0);
  // Readable and writable for everyone, so a refusal can come from the unlistable directory and
  // not from the files' own modes.
  chmod((area / "1.MSG").c_str(), 0666);
  chmod((area / "2.msg").c_str(), 0666);
  // Giving up superuser rights cannot be undone, so a child does it. It must end by _exit, or it
  // would run on into the parent's checks and clean-up; its exit code tells which step went wrong.
  const pid_t pid = fork();
  if (pid == 0) {
    // Permissions do not bind the superuser: ask as nobody.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    if (Env().Create((area / "1.msg").string())) _exit(1);
    if (platform::LastError() != IoErr::AccessDenied) _exit(2);
    if (Env().AppendText((area / "1.msg").string())) _exit(3);
    auto exact = Env().Open((area / "2.msg").string(), Access::Read);
    if (!exact || ReadAll(*exact) != "two") _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read permission has to return before the directory can be listed here.
  chmod(area.c_str(), 0755);
  EXPECT_EQ(Listing(area), (std::vector<std::string>{"1.MSG", "2.msg"}));
  EXPECT_EQ(ReadFile((area / "1.MSG").string()), "one");
}

TEST(MakeDirectory, RefusesACaseVariantAndResolvesItsParent) {
  TempDir dir;
  MakeFiles(dir, {"MAIL/x"});
  EXPECT_FALSE(Env().MakeDirectory(dir / "mail"));
  EXPECT_EQ(platform::LastError(), IoErr::Exists);
  EXPECT_TRUE(Env().MakeDirectory(dir / "mail/Area"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "MAIL/Area"));
  EXPECT_FALSE(Env().MakeDirectory(dir / "none/Area"));
  EXPECT_EQ(platform::LastError(), IoErr::NotFound);
}

// Puts a directory's mtime back, as if everything had happened within one tick
// of a coarse clock; the table then cannot tell by the mtime that anything changed.
void RestoreMtime(const fs::path& dir, const struct timespec& mtime) {
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time to put back.
  struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

struct timespec MtimeOf(const fs::path& dir) {
  struct stat st = {};
  stat(dir.c_str(), &st);
  return st.st_mtim;
}

// Opens a.msg to fill the table, then changes the directory behind it in three ways: a name added,
// a name replaced, and a change shown by the mtime.
TEST(ResolveTable, NoticesNewFilesEvenWhenTheMtimeDidNotMove) {
  TempDir dir;
  MakeFiles(dir, {"A.MSG"});
  struct timespec mtime = MtimeOf(dir.path());
  ASSERT_TRUE(Env().Open(dir / "a.msg", Access::Read));  // table of the directory made

  // A new file: the lookup misses, so the table is read again.
  WriteFile(dir / "B.MSG", "B.MSG");
  RestoreMtime(dir.path(), mtime);
  auto b = Env().Open(dir / "b.msg", Access::Read);
  ASSERT_TRUE(b);
  EXPECT_EQ(ReadAll(*b), "B.MSG");

  // The cached name is gone (renamed to another variant): opening it fails, so
  // the table is read again.
  fs::rename(dir.path() / "A.MSG", dir.path() / "a.Msg");
  RestoreMtime(dir.path(), mtime);
  auto a = Env().Open(dir / "a.msg", Access::Read);
  ASSERT_TRUE(a);
  // A rename leaves the content alone, so a.Msg still holds the old name.
  EXPECT_EQ(ReadAll(*a), "A.MSG");

  // A changed mtime alone is enough.
  WriteFile(dir / "C.MSG", "C.MSG");
  auto c = Env().Open(dir / "c.msg", Access::Read);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadAll(*c), "C.MSG");
}

// A miss in the table is not enough to create by: N.MSG arrived unseen, and making n.msg beside it
// would leave two variants.
TEST(ResolveTable, CreationSeesAVariantMadeWithinTheSameTick) {
  TempDir dir;
  MakeFiles(dir, {"A.MSG"});
  struct timespec mtime = MtimeOf(dir.path());
  ASSERT_TRUE(Env().Open(dir / "a.msg", Access::Read));
  WriteFile(dir / "N.MSG", "");
  RestoreMtime(dir.path(), mtime);
  ASSERT_TRUE(Env().Create(dir / "n.msg"));
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"A.MSG", "N.MSG"}));
}

size_t Reads() { return platform::detail::Resolver().DirectoryReads(); }

// Opens, stats, re-creates and removes 2000 files by their exact names. Each removal changes the
// directory, yet the count must not move, because an exact name needs no listing.
TEST(ResolveCost, ExactNamesNeverReadTheDirectory) {
  TempDir dir;
  constexpr int kFiles = 2000;
  for (int i = 1; i <= kFiles; ++i) WriteFile(dir / (std::to_string(i) + ".msg"), "x");
  size_t before = Reads();
  for (int i = 1; i <= kFiles; ++i) {
    std::string name = dir / (std::to_string(i) + ".msg");
    ASSERT_TRUE(Env().Open(name, Access::ReadWrite));
    platform::DirEntry e;
    ASSERT_TRUE(Env().Stat(name, e));
    ASSERT_TRUE(Env().Create(name));
    ASSERT_TRUE(Env().Remove(name));
  }
  EXPECT_EQ(Reads(), before);
}

TEST(ResolveCost, VariantNamesReadTheDirectoryOnceAcrossOpensAndRemoves) {
  // Every removal changes the directory; the table follows our own change
  // instead of being read again, whether the name removed was a variant or,
  // in an area where old messages are upper case and new ones lower case,
  // the exact name.
  struct Case {
    const char* label;
    bool evenLower;  // even numbers on disk in lower case (the ones removed)
  } cases[] = {{"AllUpper", false}, {"MixedCase", true}};
  for (const Case& c : cases) {
    TempDir dir;
    constexpr int kFiles = 2000;
    for (int i = 1; i <= kFiles; ++i) {
      // In the mixed case 2.msg is lower and 3.MSG upper, so the removals use exact names while
      // the odd opens need the table.
      WriteFile(dir / (std::to_string(i) + (c.evenLower && i % 2 == 0 ? ".msg" : ".MSG")), "x");
    }
    size_t before = Reads();
    for (int i = 1; i <= kFiles; ++i) {
      std::string name = dir / (std::to_string(i) + ".msg");
      ASSERT_TRUE(Env().Open(name, Access::Read)) << c.label << " " << i;
      if (i % 2 == 0) {
        ASSERT_TRUE(Env().Remove(name)) << c.label << " " << i;
      }
    }
    // One read is allowed for the first lookup by variant; the 1000 removals may add none.
    EXPECT_LE(Reads(), before + 1) << c.label;
    EXPECT_EQ(Listing(dir.path()).size(), static_cast<size_t>(kFiles / 2)) << c.label;
  }
}

// The count is taken after the search, so its own read is left out; the 500 opens by variant must
// then be served from what the search read.
TEST(ResolveCost, ASearchOfTheDirectoryServesAsItsTable) {
  TempDir dir;
  constexpr int kFiles = 500;
  for (int i = 1; i <= kFiles; ++i) WriteFile(dir / (std::to_string(i) + ".MSG"), "x");
  std::vector<platform::DirEntry> found;
  ASSERT_TRUE(Env().FindMatching(dir / "*.msg", 0, found));
  ASSERT_EQ(found.size(), static_cast<size_t>(kFiles));
  size_t before = Reads();
  for (int i = 1; i <= kFiles; ++i) {
    ASSERT_TRUE(Env().Open(dir / (std::to_string(i) + ".msg"), Access::Read));
  }
  EXPECT_EQ(Reads(), before);
}

// Repeated and trailing slashes are dropped: a/b/ splits like a/b, into a and b. A lone name has
// an empty directory, while /a keeps the root as its directory; C: is a plain name.
TEST(SplitPath, Cases) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"", "", ""},           {"/", "/", ""},          {"//", "/", ""},
      {"a", "", "a"},         {"/a", "/", "a"},        {"a/b", "a", "b"},
      {"a/b/", "a", "b"},     {"a//b", "a", "b"},      {"/x/y/z.msg", "/x/y", "z.msg"},
      {"C:", "", "C:"},
  };
  for (const Case& c : cases) {
    std::string dir, name;
    platform::detail::SplitPath(c.path, dir, name);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

}  // namespace
