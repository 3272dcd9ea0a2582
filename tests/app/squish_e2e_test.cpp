// The real program on Squish bases built byte by byte: its output, the log,
// and the base it leaves on disk (chains, free chain order, index, header).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// The expected lines of a run, short.
const auto& Kill = e2e::KillLine;
const auto& WouldKill = e2e::WouldKillLine;
const auto& LogKill = e2e::LogKillLine;
const auto& End = e2e::EndLine;
const auto& Total = e2e::TotalLine;

using testsupport::ReadFile;
using testsupport::SqBaseBuilder;
using testsupport::SqBaseReader;
using testsupport::SqMsgSpec;
using testsupport::TempDir;
using testsupport::WriteFile;

struct M {
  std::string from;
  std::string to;
};

// One base to build. Free frames follow the messages in the file and are on the free chain before
// the run starts.
struct Base {
  std::string path;               // relative to the run directory, as on disk
  std::vector<M> msgs;
  std::vector<uint32_t> free = {};  // free frames placed after the messages
  bool damaged = false;           // dwTopMsg differs from dwMsgCount
};

// What a base must look like afterwards.
struct Left {
  std::string path;
  // In index order, which is the order of the message numbers after the run.
  std::vector<std::string> fromByIndex;  // messages reached through the index
  // Frames in chain order. In the area/one case the value is -1, -2, 1, 3, 5: the two older free
  // frames come first, then the killed messages in the order they were killed. Positive numbers
  // count the messages as built, not as numbered at the time of the kill.
  std::vector<int> freeChain;            // free frames: message k (1-based) or -(free i + 1)
  // The index keeps its length when messages go, at 12 bytes a record: eight messages less three
  // kills still give 8 * 12, with fillers in the last three places.
  size_t indexBytes;
  // When set, the fields above are not looked at, so their empty values do not claim that the base
  // is empty.
  bool untouched;                        // both files byte for byte as built
};

struct Case {
  const char* name;
  std::string cfg;
  std::string twits;
  std::vector<Base> bases;
  std::string out;  // after the banner
  std::string err;
  std::string log;  // masked, after the Begin line
  std::vector<Left> left;
};


// The number i goes into the subject, control line and text, so messages with equal names can
// still be told apart in the base.
SqMsgSpec MakeMsg(const M& m, int i) {
  SqMsgSpec s;
  s.from = m.from;
  s.to = m.to;
  s.subject = "Subject " + std::to_string(i);
  s.ctrl = "\x01MSGID: 1:2/3 " + std::to_string(1000 + i);
  s.text = "Text number " + std::to_string(i) + "\r";
  return s;
}

// Builds the bases, runs the program once and compares each base in left with what was built. An
// ASSERT leaves the function, so it ends this case but not the ones after it.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir tmp;
  const std::string dir = tmp.path().string();
  // The builder is kept along with the bytes because it knows the frame offsets, which the
  // expected free chain is made from.
  struct Built {
    SqBaseBuilder b;
    std::string sqd, sqi;
  };
  std::vector<Built> built(c.bases.size());
  for (size_t k = 0; k < c.bases.size(); ++k) {
    const Base& base = c.bases[k];
    testsupport::SqBaseOptions opt;
    // The expected value afterwards is again 2, even where no message is left: deleting from a
    // Squish base does not move this mark.
    opt.hwm = 2;
    // Filled in so that the check for 80 zero bytes after the run means something: a base that was
    // written to has this field cleared.
    opt.achBase = base.path;
    built[k].b = SqBaseBuilder(opt);
    for (size_t i = 0; i < base.msgs.size(); ++i) {
      built[k].b.Add(MakeMsg(base.msgs[i], static_cast<int>(i + 1)));
    }
    for (uint32_t cap : base.free) built[k].b.AddFree(cap);
    const std::string at = dir + "/" + base.path;
    fs::create_directories(fs::path(at).parent_path());
    ASSERT_TRUE(built[k].b.Write(at));
    // Done before the files are read back, so "untouched" means that the damage is still there as
    // well.
    if (base.damaged) testsupport::PatchU32(at + ".sqd", 8, 99);
    built[k].sqd = ReadFile(at + ".sqd");
    built[k].sqi = ReadFile(at + ".sqi");
  }
  WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\n" + c.cfg);
  WriteFile(dir + "/twits.lst", c.twits);

  const e2e::RunResult r = e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir});
  EXPECT_EQ(r.out, std::string(e2e::kBanner) + c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(e2e::MaskLog(ReadFile(dir + "/squish.log")),
            "\n+ <time> BRKW Begin, Brackwen 1.05\n" + c.log);

  for (const Left& l : c.left) {
    SCOPED_TRACE(l.path);
    size_t k = 0;
    while (k < c.bases.size() && c.bases[k].path != l.path) ++k;
    // Stops a path in left that matches no base from being used as an index beyond the end of
    // built.
    ASSERT_LT(k, c.bases.size());
    const std::string at = dir + "/" + l.path;
    if (l.untouched) {
      EXPECT_EQ(ReadFile(at + ".sqd"), built[k].sqd);
      EXPECT_EQ(ReadFile(at + ".sqi"), built[k].sqi);
      continue;
    }
    const SqBaseReader rd(at);
    ASSERT_TRUE(rd.ok());
    EXPECT_EQ(rd.CheckInvariants(), "");
    const testsupport::SqHdrView h = rd.Header();
    const uint32_t count = static_cast<uint32_t>(l.fromByIndex.size());
    EXPECT_EQ(h.dwMsgCount, count);
    EXPECT_EQ(h.dwTopMsg, count);
    EXPECT_EQ(h.dwHwm, 2u);
    // Numbers already given out are not used again: after three of eight messages are deleted the
    // next is still 9.
    EXPECT_EQ(h.dwNextUid, c.bases[k].msgs.size() + 1);
    EXPECT_EQ(h.achBase, std::string(80, '\0'));
    EXPECT_EQ(h.foEof, static_cast<uint32_t>(built[k].sqd.size()));  // nothing allocated
    std::vector<std::string> froms;
    for (uint32_t n = 1; n <= count; ++n) {
      auto v = rd.MessageByNumber(n);
      // A message that cannot be reached gets a placeholder, so the comparison shows its place
      // instead of a shorter list.
      froms.push_back(v ? std::string(v->info.szFrom) : "<unreachable>");
    }
    EXPECT_EQ(froms, l.fromByIndex);
    std::vector<uint32_t> freeChain;
    for (int f : l.freeChain) {
      // Turns the short notation into file offsets: 3 is the third message, at position 2, and -2
      // is the second free frame, at position 1.
      freeChain.push_back(f > 0 ? built[k].b.messageFrames()[f - 1]
                                : built[k].b.freeFrames()[-f - 1]);
    }
    EXPECT_EQ(rd.FreeChain(), freeChain);
    EXPECT_EQ(rd.sqi().size(), l.indexBytes);
    // Fillers after the live records.
    for (size_t i = count; i < rd.Index().size(); ++i) {
      EXPECT_EQ(rd.Index()[i].foFrame, 0u);
      EXPECT_EQ(rd.Index()[i].uid, 0xFFFFFFFFu);
      EXPECT_EQ(rd.Index()[i].hash, 0xFFFFFFFFu);
    }
  }
}

// Kill numbers here are positions at the time of the kill. In the area/one case messages 1, 3 and
// 5 go. With 1 deleted the third is number 2, and with that gone too the fifth is number 3, hence
// kills 1, 2 and 3.
TEST(SquishE2E, ScanDeletesTwitsFromSquishBases) {
  const Case cases[] = {
      {.name = "three twit messages in a row are three kills of number 4",
       .cfg = "ECHOAREA CHAT chat -$\n",
       .twits = "F Twit\n",
       .bases = {{.path = "chat",
                  .msgs = {{"A", "X"}, {"B", "X"}, {"C", "X"}, {"Twit", "X"}, {"twit", "Y"},
                           {"TWIT", "Z"}, {"D", "X"}, {"E", "X"}}}},
       .out = "Scanning CHAT\n" + Kill(4, "From", "Twit") + Kill(4, "From", "twit") +
              Kill(4, "From", "TWIT") + Total(3),
       .err = "",
       .log = LogKill("CHAT", 4, "From", "Twit") + LogKill("CHAT", 4, "From", "twit") +
              LogKill("CHAT", 4, "From", "TWIT") + End(3),
       .left = {{"chat", {"A", "B", "C", "D", "E"}, {4, 5, 6}, 8 * 12, false}}},
      {.name = "first and last messages, To and Both twits, after older free frames",
       .cfg = "ECHOAREA ONE area/one -$ -x\n",
       .twits = "T Sysop\nB Pest\n",
       .bases = {{.path = "area/one",
                  .msgs = {{"A", "SYSOP"}, {"B", "C"}, {"Pest", "Pest"}, {"D", "E"},
                           {"F", "pest"}},
                  .free = {500, 40}}},
       .out = "Scanning AREA/ONE\n" + Kill(1, "To", "SYSOP") + Kill(2, "From", "Pest") +
              Kill(3, "To", "pest") + Total(3),
       .err = "",
       .log = LogKill("AREA/ONE", 1, "To", "SYSOP") + LogKill("AREA/ONE", 2, "From", "Pest") +
              LogKill("AREA/ONE", 3, "To", "pest") + End(3),
       .left = {{"area/one", {"B", "D"}, {-1, -2, 1, 3, 5}, 5 * 12, false}}},
      {.name = "every message goes",
       .cfg = "ECHOAREA ALL all -$\n",
       .twits = "B Gone\n",
       .bases = {{.path = "all", .msgs = {{"Gone", "X"}, {"Y", "Gone"}}}},
       .out = "Scanning ALL\n" + Kill(1, "From", "Gone") + Kill(1, "To", "Gone") + Total(2),
       .err = "",
       .log = LogKill("ALL", 1, "From", "Gone") + LogKill("ALL", 1, "To", "Gone") + End(2),
       .left = {{"all", {}, {1, 2}, 2 * 12, false}}},
      {.name = "no twit in the base leaves both files as they were",
       .cfg = "ECHOAREA CLEAN clean -$\n",
       .twits = "F Nobody\n",
       .bases = {{.path = "clean", .msgs = {{"A", "B"}, {"C", "D"}}}},
       .out = "Scanning CLEAN\n" + Total(0),
       .err = "",
       .log = End(0),
       .left = {{"clean", {}, {}, 0, true}}},
      {.name = "an empty base",
       .cfg = "ECHOAREA EMPTY empty -$\n",
       .twits = "F Nobody\n",
       .bases = {{.path = "empty", .msgs = {}}},
       .out = "Scanning EMPTY\n" + Total(0),
       .err = "",
       .log = End(0),
       .left = {{"empty", {}, {}, 0, true}}},
      {.name = "a missing base and a damaged one are reported, the next is scanned",
       .cfg = "ECHOAREA GONE gone -$\nECHOAREA BAD bad -$\nECHOAREA OK ok -$\n",
       .twits = "F Twit\n",
       .bases = {{.path = "bad", .msgs = {{"Twit", "X"}}, .damaged = true},
                 {.path = "ok", .msgs = {{"Twit", "X"}, {"Fine", "X"}}}},
       .out = "Scanning OK\n" + Kill(1, "From", "Twit") + Total(1),
       .err = "Can't open message area \"GONE\"\nCan't open message area \"BAD\"\n",
       .log = LogKill("OK", 1, "From", "Twit") + End(1),
       .left = {{"bad", {}, {}, 0, true}, {"ok", {"Fine"}, {1}, 2 * 12, false}}},
      {.name = "file names in another case than the configuration",
       .cfg = "ECHOAREA UP Upper/Base -$\n",
       .twits = "F Twit\n",
       .bases = {{.path = "UPPER/BASE", .msgs = {{"Twit", "X"}, {"Keep", "X"}}}},
       .out = "Scanning UPPER/BASE\n" + Kill(1, "From", "Twit") + Total(1),
       .err = "",
       .log = LogKill("UPPER/BASE", 1, "From", "Twit") + End(1),
       .left = {{"UPPER/BASE", {"Keep"}, {1}, 2 * 12, false}}},
  };
  for (const Case& c : cases) RunCase(c);
}

// Another program holds the base's lock byte for the whole run: the area is
// reported at once and left alone, and the run goes on.
TEST(SquishE2E, BaseLockedByAnotherProgramIsSkipped) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  for (const char* name : {"busy", "free"}) {
    SqBaseBuilder b;
    b.Add(MakeMsg({"Twit", "X"}, 1));
    b.Add(MakeMsg({"Other", "X"}, 2));
    ASSERT_TRUE(b.Write(dir + "/" + name));
  }
  // Read before the lock is taken, to compare with after the run.
  const std::string sqd = ReadFile(dir + "/busy.sqd"), sqi = ReadFile(dir + "/busy.sqi");
  WriteFile(dir + "/squish.cfg",
            "LOGFILE squish.log\nECHOAREA BUSY busy -$\nECHOAREA FREE free -$\n");
  WriteFile(dir + "/twits.lst", "F Twit\n");

  // One pipe tells the test that the lock is held, the other tells the child that it may let go.
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  // The lock needs a process of its own that outlives the run: record locks belong to a process
  // and are dropped when it ends or closes the file.
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open((dir + "/busy.sqd").c_str(), O_RDWR);
    struct flock fl;
    // The zeros also set l_start, so with l_len at 1 exactly the first byte of the file is locked.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // A failed open gives -1, which makes fcntl fail too, so both troubles are reported as 'F'.
    char ch = fcntl(fd, F_SETLK, &fl) == 0 ? 'L' : 'F';
    if (write(locked[1], &ch, 1) != 1) _exit(2);
    // Waits here, holding the lock, until the test writes after the run.
    if (read(release[0], &ch, 1) != 1) _exit(3);
    _exit(0);
  }
  char ch = 0;
  // Blocks until the child has answered, so the program cannot start before the lock is in place.
  ASSERT_EQ(read(locked[0], &ch, 1), 1);
  ASSERT_EQ(ch, 'L');
  const e2e::RunResult r = e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir});
  ASSERT_EQ(write(release[1], "R", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);

  // The busy area has no Scanning line, because it is already refused when it is opened.
  EXPECT_EQ(r.out, std::string(e2e::kBanner) + "Scanning FREE\n" + Kill(1, "From", "Twit") +
                       Total(1));
  EXPECT_EQ(r.err, "Can't open message area \"BUSY\"\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(e2e::MaskLog(ReadFile(dir + "/squish.log")),
            "\n+ <time> BRKW Begin, Brackwen 1.05\n" + LogKill("FREE", 1, "From", "Twit") +
                End(1));
  // Unchanged to the byte although it holds a twit, which the same message in the free base shows
  // would have been deleted.
  EXPECT_EQ(ReadFile(dir + "/busy.sqd"), sqd);
  EXPECT_EQ(ReadFile(dir + "/busy.sqi"), sqi);
  EXPECT_EQ(SqBaseReader(dir + "/free").CheckInvariants(), "");
}

}  // namespace
