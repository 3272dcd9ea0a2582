// brackwen --dry-run: the same lines as the real run on the same files, with
// "Would kill" and "would be killed", and not one byte changed or written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::SqBaseBuilder;
using testsupport::SqMsgSpec;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Named {
  std::string from, to;
};

void MakeSquish(const std::string& base, const std::vector<Named>& msgs) {
  SqBaseBuilder b;
  int i = 0;
  for (const Named& m : msgs) {
    SqMsgSpec s;
    s.from = m.from;
    s.to = m.to;
    s.subject = "Subject " + std::to_string(++i);
    s.text = "Text " + std::to_string(i) + "\r";
    b.Add(s);
  }
  ASSERT_TRUE(b.Write(base));
}

void MakeMsgDir(const std::string& dir, const std::map<int, Named>& msgs) {
  fs::create_directories(dir);
  for (const auto& [n, m] : msgs) {
    WriteFile(dir + "/" + std::to_string(n) + ".msg",
              e2e::MsgFileBytes({.from = m.from, .to = m.to, .subject = "S"}, "Body\r"));
  }
}

const char kTwit[] = "Some Twit";
const char kOther[] = "Another";

// Squish bases where the kills move later messages down, *.MSG areas with gaps,
// an area that is missing, one of each kind the switches select, and the log.
void MakeSample(const std::string& dir) {
  fs::create_directories(dir + "/mail");
  const Named t{kTwit, "All"}, o{kOther, "All"}, toT{kOther, "SOME TWIT"};
  // Twits at 2, 4, 5, 6 and 9: the real run reports #2, #3 three times and #5.
  MakeSquish(dir + "/mail/chat", {o, t, o, t, toT, t, o, o, t});
  MakeMsgDir(dir + "/mail/locals", {{1, o}, {2, t}, {5, toT}, {7, o}, {9, t}});
  MakeSquish(dir + "/mail/priv", {t, t, o});
  MakeMsgDir(dir + "/mail/pass", {{1, t}, {3, o}});
  WriteFile(dir + "/squish.cfg",
            "LOGFILE squish.log\n"
            "ECHOAREA CHAT mail/chat -$\n"
            "ECHOAREA LOCALS mail/locals\n"
            "ECHOAREA GONE mail/gone -$\n"
            "LOCALAREA PRIV mail/priv -$\n"
            "ECHOAREA PASS mail/pass -0\n");
  WriteFile(dir + "/twits.lst", "B some twit\n");
  WriteFile(dir + "/bad.lst", "B some twit\nX what\n");
  WriteFile(dir + "/toss.log", "locals\npriv\n");
}

// Every file and directory under dir: contents (for files) and modification time.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st = {};
    stat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (e.is_regular_file()) v += ":" + ReadFile(e.path().string());
    out[e.path().string()] = v;
  }
  return out;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// What the real run prints, from what the dry run printed.
std::string AsRealRun(const std::string& dry) {
  return ReplaceAll(ReplaceAll(dry, "   Would kill #", "   Kill #"), " messages would be killed\n",
                    " messages killed\n");
}

TEST(DryRun, PrintsWhatTheRealRunDoesAndChangesNothing) {
  const std::string banner = e2e::kBanner;
  const struct {
    const char* name;
    std::vector<std::string> args;  // --dry-run is added for the dry run
    int code;
    std::string dryOut;  // "" where the comparison with the real run says enough
  } cases[] = {
      {"echo areas",
       {"twits.lst"},
       0,
       banner +
           "Scanning MAIL/CHAT\n"
           "   Would kill #2 - From \"Some Twit\"\n"
           "   Would kill #3 - From \"Some Twit\"\n"
           "   Would kill #3 - To \"SOME TWIT\"\n"
           "   Would kill #3 - From \"Some Twit\"\n"
           "   Would kill #5 - From \"Some Twit\"\n"
           "Scanning MAIL/LOCALS\n"
           "   Would kill #2 - From \"Some Twit\"\n"
           "   Would kill #5 - To \"SOME TWIT\"\n"
           "   Would kill #9 - From \"Some Twit\"\n"
           "\n8 messages would be killed\n"},
      {"local and passthrough areas as well", {"/L+", "-p+", "twits.lst"}, 0, ""},
      {"the toss log", {"-Utoss.log", "/L+", "twits.lst"}, 0, ""},
      {"a missing toss log", {"/Umissing.log", "twits.lst"}, 1, ""},
      {"no area selected", {"/E", "twits.lst"}, 2, ""},
      {"an invalid twit list line", {"bad.lst"}, 3, ""},
  };
  TempDir tmp;
  const std::string sample = tmp / "sample";
  MakeSample(sample);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dryDir = tmp / "dry", realDir = tmp / "real";
    fs::remove_all(dryDir);
    fs::remove_all(realDir);
    fs::copy(sample, dryDir, fs::copy_options::recursive);
    fs::copy(sample, realDir, fs::copy_options::recursive);

    // --dry-run may stand anywhere among the arguments.
    std::vector<std::string> dryArgs = c.args;
    dryArgs.insert(dryArgs.begin() + static_cast<ptrdiff_t>(dryArgs.size() / 2), "--dry-run");
    const auto before = Snapshot(dryDir);
    const e2e::RunResult dry = e2e::Run({.cwd = dryDir, .args = dryArgs, .squish = dryDir});
    EXPECT_EQ(Snapshot(dryDir), before) << "the dry run changed a file";
    EXPECT_FALSE(fs::exists(dryDir + "/squish.log"));

    const e2e::RunResult real = e2e::Run({.cwd = realDir, .args = c.args, .squish = realDir});
    EXPECT_EQ(dry.code, c.code);
    EXPECT_EQ(real.code, c.code);
    EXPECT_EQ(AsRealRun(dry.out), real.out);
    EXPECT_EQ(dry.err, real.err);
    if (!c.dryOut.empty()) {
      EXPECT_EQ(dry.out, c.dryOut);
    }
    if (c.code == 0) {
      EXPECT_EQ(dry.out.find("   Kill #"), std::string::npos);
      EXPECT_NE(real.out.find("   Kill #"), std::string::npos) << "the case deletes nothing";
    }
  }
}

// A message the real run deletes is gone at the end of the base: numbers past
// the highest are never printed, and an area with nothing to kill says so.
TEST(DryRun, EveryMessageATwitAndNoneATwit) {
  TempDir tmp;
  for (const bool allTwits : {true, false}) {
    const std::string dir = tmp / (allTwits ? "all" : "none");
    const Named m{allTwits ? kTwit : kOther, "All"};
    fs::create_directories(dir + "/mail");
    MakeSquish(dir + "/mail/base", {m, m, m});
    MakeMsgDir(dir + "/mail/dir", {{2, m}, {3, m}});
    WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA A mail/base -$\nECHOAREA B mail/dir\n");
    WriteFile(dir + "/twits.lst", "F Some Twit\n");
    const auto before = Snapshot(dir);
    const e2e::RunResult r = e2e::Run({.cwd = dir, .args = {"--dry-run", "twits.lst"}, .squish = dir});
    EXPECT_EQ(Snapshot(dir), before);
    const std::string k = "   Would kill #";
    EXPECT_EQ(r.out, std::string(e2e::kBanner) + "Scanning MAIL/BASE\n" +
                         (allTwits ? k + "1 - From \"Some Twit\"\n" + k + "1 - From \"Some Twit\"\n" +
                                         k + "1 - From \"Some Twit\"\n"
                                   : "") +
                         "Scanning MAIL/DIR\n" +
                         (allTwits ? k + "2 - From \"Some Twit\"\n" + k + "3 - From \"Some Twit\"\n"
                                   : "") +
                         (allTwits ? "\n5" : "\n0") + " messages would be killed\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
}

// The damage a real run mends first (its line then on standard error): a dry
// run reads what it can and writes nothing.
TEST(DryRun, ADamagedBaseIsReadAndLeftAsItIs) {
  const struct {
    const char* name;
    void (*damage)(const std::string& base);
  } cases[] = {
      {"index cut short",
       [](const std::string& base) {
         WriteFile(base + ".sqi", ReadFile(base + ".sqi").substr(0, 12));
       }},
      {"first frame's kind unknown", [](const std::string& base) {
         testsupport::PatchU16(base + ".sqd", testsupport::kSqBaseHdrSize + 24, 7);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp / "d";
    fs::create_directories(dir + "/mail");
    const Named t{kTwit, "All"};
    MakeSquish(dir + "/mail/base", {t, t, t});
    c.damage(dir + "/mail/base");
    WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA A mail/base -$\n");
    WriteFile(dir + "/twits.lst", "F Some Twit\n");
    const auto before = Snapshot(dir);
    const e2e::RunResult r = e2e::Run({.cwd = dir, .args = {"--dry-run", "twits.lst"}, .squish = dir});
    EXPECT_EQ(Snapshot(dir), before);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Scanning MAIL/BASE\n   Would kill #"), std::string::npos) << r.out;
  }
}

// A base that another program holds locked is skipped at once, as the real run
// skips it; the other areas are still read.
TEST(DryRun, BaseLockedByAnotherProgramIsSkippedAsInARealRun) {
  TempDir tmp;
  const std::string dir = tmp / "sample";
  MakeSample(dir);
  // Taken before the lock: closing any descriptor of the file would drop it.
  const auto before = Snapshot(dir);
  // This process is the other program: a classic record lock on the lock byte.
  const int fd = open((dir + "/mail/chat.sqd").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  const e2e::RunResult r = e2e::Run({.cwd = dir, .args = {"twits.lst", "--dry-run"}, .squish = dir});
  close(fd);
  EXPECT_EQ(Snapshot(dir), before);
  EXPECT_EQ(r.err,
            "Can't open message area \"MAIL/CHAT\"\nCan't open message area \"MAIL/GONE\"\n");
  EXPECT_EQ(r.out, std::string(e2e::kBanner) +
                       "Scanning MAIL/LOCALS\n"
                       "   Would kill #2 - From \"Some Twit\"\n"
                       "   Would kill #5 - To \"SOME TWIT\"\n"
                       "   Would kill #9 - From \"Some Twit\"\n"
                       "\n3 messages would be killed\n");
  EXPECT_EQ(r.code, 0);
}

}  // namespace
