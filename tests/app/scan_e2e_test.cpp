// The real program scanning *.MSG areas built byte by byte in a temporary
// directory: exact output, the log, and the files left on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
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
using testsupport::TempDir;
using testsupport::WriteFile;

struct Msg {
  std::string file;  // name on disk, e.g. "7.msg" or "7.MSG"
  std::string from;
  std::string to;
};

// An area laid out in the temporary directory. RunCase takes raw after msgs, so a raw entry with
// the same name replaces the message. An area that the configuration names but a case leaves out
// here gets no directory, which is how "GONE" comes to be missing.
struct Area {
  std::string dir;               // relative to the temp dir, as on disk
  std::vector<Msg> msgs;
  std::vector<std::pair<std::string, std::string>> raw = {};  // other files, exact bytes
};

// The mark expected in a rewritten 1.msg. With a mark of 6, killing 6.msg lowers it to 5, the
// number just below the one killed, although 5.msg is itself gone by then and the highest message
// left beneath it is 2.msg.
struct HighWater {
  std::string dir;
  uint16_t mark;
};

struct Case {
  const char* name;
  std::string cfg;
  std::string twits;
  std::vector<Area> areas;
  // An area is named by its configured path in capitals, not by its tag: "echoarea chat Mail/Chat"
  // gives "Scanning MAIL/CHAT". An area that cannot be opened has no such line here, just its
  // message in err.
  std::string out;  // after the banner
  std::string err;
  std::string log;  // masked, after the Begin line
  // The sets are exact: a file too many fails the case as surely as one missing. An empty set
  // means that the messages are gone but the directory itself is still there to be listed.
  std::map<std::string, std::set<std::string>> left;  // dir -> files left
  std::vector<HighWater> rewritten = {};  // 1.msg rewritten as the high-water message
};

// The file name goes into the subject and the text, so two messages with the same From and To
// still differ in their bytes, and a file that ended up under another's name would be noticed. The
// fixed stamps keep the bytes the same from run to run.
std::string MsgBytes(const Msg& m) {
  e2e::MsgHeader h;
  h.from = m.from;
  h.to = m.to;
  h.subject = "About " + m.file;
  h.destNet = 250;
  h.destNode = 10;
  h.origNet = 100;
  h.origNode = 5;
  // The low word is the date and the high word the time: 0x2621 is 19 years after 1980, month 1,
  // day 1, and 0x6A00 is 13 << 11 plus 16 << 5, with no seconds.
  h.written = 0x6A002621;  // 1 Jan 1999, 13:16:00
  h.arrived = 0x6A002621;
  h.attrib = 0x0100;
  return e2e::MsgFileBytes(h, "\x01MSGID: 1:100/5 1234abcd\rText of " + m.file + "\r");
}

// A high-water message with a known old date text. The replacement is exactly as long as the 19
// characters it overwrites, so the fields behind it keep their offsets. RunCase relies on the old
// text to tell a rewritten file from one left alone.
std::string HwmFile(uint16_t mark) {
  std::string bytes = e2e::HighWaterBytes(mark);
  // Stamps of some earlier day, as another program left them.
  bytes.replace(144, 19, "02 Feb 98  10:11:12");
  return bytes;
}

// Builds the areas, runs the program once with twits.lst, then checks its output, exit code, log
// and remaining files. The checks are EXPECTs, so one case can report several differences and the
// cases after it still run.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir tmp;
  const std::string dir = tmp.path().string();
  // Kept after the files are written, because the bytes on disk at the end are compared with
  // these.
  std::map<std::string, std::string> written;  // dir/file -> bytes
  for (const Area& a : c.areas) {
    fs::create_directories(tmp.path() / a.dir);
    for (const Msg& m : a.msgs) written[a.dir + "/" + m.file] = MsgBytes(m);
    for (const auto& [file, bytes] : a.raw) written[a.dir + "/" + file] = bytes;
  }
  for (const auto& [rel, bytes] : written) WriteFile(dir + "/" + rel, bytes);
  // This first line ends in CR LF while many cases end theirs with a bare LF, so the program has
  // to accept both endings in one file.
  WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\r\n" + c.cfg);
  WriteFile(dir + "/twits.lst", c.twits);

  // The working directory and the Squish directory are the same, so a relative path in the
  // configuration lands in the temporary directory whichever of the two it is taken from.
  const e2e::RunResult r = e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir});
  EXPECT_EQ(r.out, std::string(e2e::kBanner) + c.out);
  EXPECT_EQ(r.err, c.err);
  // Holds for the cases with a missing area too: an area that cannot be opened does not turn the
  // run into a failure.
  EXPECT_EQ(r.code, 0);
  // The log starts with an empty line even in a new file. The times are masked, since they differ
  // from run to run.
  EXPECT_EQ(e2e::MaskLog(ReadFile(dir + "/squish.log")),
            "\n+ <time> BRKW Begin, Brackwen 1.05\n" + c.log);

  for (const auto& [areaDir, names] : c.left) {
    // A directory is listed in no particular order, so the names are compared as a set.
    std::set<std::string> onDisk;
    for (const auto& e : fs::directory_iterator(tmp.path() / areaDir)) {
      onDisk.insert(e.path().filename().string());
    }
    EXPECT_EQ(onDisk, names) << areaDir;
    for (const std::string& name : names) {
      const std::string rel = areaDir + "/" + name;
      const std::string now = ReadFile(dir + "/" + rel);
      bool isRewritten = false;
      for (const HighWater& h : c.rewritten) {
        // Just the 1.msg of a listed directory may differ from what was written; its neighbours
        // fall through to the byte comparison below.
        if (h.dir != areaDir || name != "1.msg") continue;
        isRewritten = true;
        // The time of the rewrite cannot be known beforehand, so the stamps are masked on both
        // sides. Whatever else the message holds, the mark included, has to match a fresh
        // high-water message.
        EXPECT_EQ(e2e::MaskHighWaterTimes(now), e2e::MaskHighWaterTimes(e2e::HighWaterBytes(h.mark)))
            << rel;
        // New stamps and a date text of the form the writer gives, not the old ones.
        EXPECT_NE(now.substr(144, 20), written[rel].substr(144, 20)) << rel;
        // The old text would fit this pattern as well, so the form proves a new stamp only
        // together with the inequality before it. Two blanks separate the date from the time.
        EXPECT_TRUE(std::regex_match(now.substr(144, 19),
                                     std::regex("[0-3][0-9] [A-Z][a-z][a-z] [0-9][0-9]  "
                                                "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
            << now.substr(144, 19);
        // The text takes bytes 144 to 162, so its terminator must be at 144 + 19 = 163.
        EXPECT_EQ(now[163], '\0');
        // The check of the text says nothing about these eight bytes, and the masked comparison
        // hides times, so they are checked here for not having been left blank.
        EXPECT_NE(now.substr(176, 8), std::string(8, '\0'));
      }
      if (!isRewritten) {
        // Covers messages that were kept, files too short to be messages, and a high-water message
        // whose mark did not have to move.
        EXPECT_EQ(now, written[rel]) << rel << " was changed";
      }
    }
  }
}


// The order of the twits matters in the "first twit decides" case. The list there is T Victim, B
// pest, F Victim. Message 2, from Victim to pest, fails the first twit and meets the second, so it
// is reported as To "pest" before F Victim is tried. Message 3, from Pest to Victim, already meets
// the first and is reported as To "Victim".
TEST(ScanE2E, MsgAreas) {
  // The sender in the message has four more letters, 39 in all. The twit matches and the kill line
  // comes out right only if the name is cut to these 35.
  const std::string name35(35, 'Q');
  const Case cases[] = {
      {.name = "an empty area: Scanning and nothing else",
       .cfg = "ECHOAREA EMPTY empty\r\n",
       .twits = "B Anyone\n",
       .areas = {{.dir = "empty", .msgs = {}, .raw = {{"readme.txt", "not a message"}}}},
       .out = "Scanning EMPTY\n" + Total(0),
       .err = "",
       .log = End(0),
       .left = {{"empty", {"readme.txt"}}}},
      {.name = "gaps in the numbers are passed over silently",
       .cfg = "ECHOAREA GAPS gaps\n",
       .twits = "F Pest\n",
       .areas = {{.dir = "gaps",
                  .msgs = {{"1.msg", "A", "B"}, {"2.msg", "C", "D"}, {"7.msg", "E", "F"},
                           {"9.msg", "Pest", "G"}}}},
       .out = "Scanning GAPS\n" + Kill(9, "From", "Pest") + Total(1),
       .err = "",
       .log = LogKill("GAPS", 9, "From", "Pest") + End(1),
       .left = {{"gaps", {"1.msg", "2.msg", "7.msg"}}}},
      {.name = "a 'T' twit deletes messages to the name in any case, not from it",
       .cfg = "ECHOAREA A a\n",
       .twits = "T SYSOP\n",
       .areas = {{.dir = "a",
                  .msgs = {{"3.msg", "Joe", "sysop"}, {"4.msg", "Ann", "SysOp"},
                           {"5.msg", "SysOp", "Joe"}, {"6.msg", "Joe", "Sysop Jr"}}}},
       .out = "Scanning A\n" + Kill(3, "To", "sysop") + Kill(4, "To", "SysOp") + Total(2),
       .err = "",
       .log = LogKill("A", 3, "To", "sysop") + LogKill("A", 4, "To", "SysOp") + End(2),
       .left = {{"a", {"5.msg", "6.msg"}}}},
      {.name = "a 'B' twit that is both From and To is reported as From; first twit decides",
       .cfg = "ECHOAREA A a\n",
       .twits = "; two twits can match one message\nT Victim\nb pest\nF Victim\n",
       .areas = {{.dir = "a",
                  .msgs = {{"1.msg", "Pest", "PEST"}, {"2.msg", "Victim", "pest"},
                           {"3.msg", "Pest", "Victim"}, {"4.msg", "Other", "Other"}}}},
       .out = "Scanning A\n" + Kill(1, "From", "Pest") + Kill(2, "To", "pest") +
              Kill(3, "To", "Victim") + Total(3),
       .err = "",
       .log = LogKill("A", 1, "From", "Pest") + LogKill("A", 2, "To", "pest") +
              LogKill("A", 3, "To", "Victim") + End(3),
       .left = {{"a", {"4.msg"}}}},
      {.name = "a missing area is reported and the next one scanned; totals add up",
       .cfg = "ECHOAREA ONE one\nECHOAREA GONE gone\nECHOAREA TWO two\n",
       .twits = "F Pest\n",
       .areas = {{.dir = "one", .msgs = {{"2.msg", "Pest", "x"}}},
                 {.dir = "two", .msgs = {{"2.msg", "Pest", "y"}, {"3.msg", "ok", "ok"}}}},
       .out = "Scanning ONE\n" + Kill(2, "From", "Pest") + "Scanning TWO\n" +
              Kill(2, "From", "Pest") + Total(2),
       .err = "Can't open message area \"GONE\"\n",
       .log = LogKill("ONE", 2, "From", "Pest") + LogKill("TWO", 2, "From", "Pest") + End(2),
       .left = {{"one", {}}, {"two", {"3.msg"}}}},
      {.name = "the configured path's case differs from the disk; upper-case file names",
       .cfg = "echoarea chat Mail/Chat\n",
       .twits = "F Pest\r\nT Someone Else\r\n",
       .areas = {{.dir = "mail/chat",
                  .msgs = {{"7.MSG", "Pest", "x"}, {"8.Msg", "x", "Someone Else"}, {"9.msg", "a", "b"}}}},
       .out = "Scanning MAIL/CHAT\n" + Kill(7, "From", "Pest") + Kill(8, "To", "Someone Else") + Total(2),
       .err = "",
       .log = LogKill("MAIL/CHAT", 7, "From", "Pest") + LogKill("MAIL/CHAT", 8, "To", "Someone Else") +
              End(2),
       .left = {{"mail/chat", {"9.msg"}}}},
      {.name = "files that are not messages of the area are left alone",
       .cfg = "ECHOAREA A a\n",
       .twits = "F Pest\n",
       .areas = {{.dir = "a",
                  .msgs = {{"0.msg", "Pest", "x"}, {"README.msg", "Pest", "x"}, {"4.msg", "ok", "ok"}},
                  .raw = {{"3.msg", e2e::MsgFileBytes({.from = "Pest"}, "").substr(0, 100)}}}},
       .out = "Scanning A\n" + Total(0),
       .err = "",
       .log = End(0),
       .left = {{"a", {"0.msg", "README.msg", "3.msg", "4.msg"}}}},
      {.name = "files shorter than a header are passed over, below and above the messages",
       .cfg = "ECHOAREA A a\n",
       .twits = "F Pest\n",
       .areas = {{.dir = "a",
                  .msgs = {{"4.msg", "Pest", "x"}, {"6.msg", "ok", "ok"}},
                  .raw = {{"2.msg", e2e::MsgFileBytes({.from = "Pest"}, "").substr(0, 189)},
                          {"5.msg", ""},
                          {"9.msg", e2e::MsgFileBytes({.from = "Pest"}, "").substr(0, 150)}}}},
       .out = "Scanning A\n" + Kill(4, "From", "Pest") + Total(1),
       .err = "",
       .log = LogKill("A", 4, "From", "Pest") + End(1),
       .left = {{"a", {"2.msg", "5.msg", "6.msg", "9.msg"}}}},
      {.name = "names as the header gives them: 35 characters, control bytes as blanks",
       .cfg = "ECHOAREA A a\n",
       .twits = "F " + name35 + "\nT Bad Name\n",
       .areas = {{.dir = "a", .msgs = {{"2.msg", name35 + "QQQQ", "x"}, {"3.msg", "y", "Bad\tName"}}}},
       .out = "Scanning A\n" + Kill(2, "From", name35) + Kill(3, "To", "Bad Name") + Total(2),
       .err = "",
       .log = LogKill("A", 2, "From", name35) + LogKill("A", 3, "To", "Bad Name") + End(2),
       .left = {{"a", {}}}},
      {.name = "killing the high-water message's number lowers the mark",
       .cfg = "ECHOAREA ECHO echo\n",
       .twits = "F Pest\n",
       .areas = {{.dir = "echo",
                  .msgs = {{"2.msg", "a", "b"}, {"5.msg", "Pest", "x"}, {"6.msg", "Pest", "y"},
                           {"7.msg", "c", "d"}},
                  .raw = {{"1.msg", HwmFile(6)}}}},
       .out = "Scanning ECHO\n" + Kill(5, "From", "Pest") + Kill(6, "From", "Pest") + Total(2),
       .err = "",
       .log = LogKill("ECHO", 5, "From", "Pest") + LogKill("ECHO", 6, "From", "Pest") + End(2),
       .left = {{"echo", {"1.msg", "2.msg", "7.msg"}}},
       .rewritten = {{"echo", 5}}},
      {.name = "a kill below the high-water mark leaves the high-water message as it was",
       .cfg = "ECHOAREA ECHO echo\n",
       .twits = "F Pest\n",
       .areas = {{.dir = "echo",
                  .msgs = {{"2.msg", "Pest", "b"}, {"3.msg", "a", "b"}},
                  .raw = {{"1.msg", HwmFile(3)}}}},
       .out = "Scanning ECHO\n" + Kill(2, "From", "Pest") + Total(1),
       .err = "",
       .log = LogKill("ECHO", 2, "From", "Pest") + End(1),
       .left = {{"echo", {"1.msg", "3.msg"}}}},
      {.name = "an area line without a path cannot be opened",
       .cfg = "ECHOAREA LONELY\nECHOAREA A a\n",
       .twits = "F Pest\n",
       .areas = {{.dir = "a", .msgs = {{"4.msg", "x", "y"}}}},
       .out = "Scanning A\n" + Total(0),
       .err = "Can't open message area \"\"\n",
       .log = End(0),
       .left = {{"a", {"4.msg"}}}},
      {.name = "a Squish base that does not exist is reported like any other area",
       .cfg = "ECHOAREA SQ sq/base -$\nECHOAREA A a\n",
       .twits = "F Pest\n",
       .areas = {{.dir = "a", .msgs = {{"1.msg", "Pest", "x"}}}},
       .out = "Scanning A\n" + Kill(1, "From", "Pest") + Total(1),
       .err = "Can't open message area \"SQ/BASE\"\n",
       .log = LogKill("A", 1, "From", "Pest") + End(1),
       .left = {{"a", {}}}},
  };
  for (const Case& c : cases) RunCase(c);
}

// Also checks the order of the scan: as text "10.msg" sorts before "2.msg", but the kill lines are
// expected in rising order of the numbers.
TEST(ScanE2E, ManyMessages) {
  // Every other message of 300 is a twit's; numbers count as the files say.
  TempDir tmp;
  const std::string dir = tmp.path().string();
  fs::create_directories(tmp.path() / "big");
  std::string out = std::string(e2e::kBanner) + "Scanning BIG\n";
  std::set<std::string> left;
  for (int n = 1; n <= 300; ++n) {
    const bool twit = n % 2 == 0;
    const Msg m{std::to_string(n) + ".msg", twit ? "Pest" : "Fine", "All"};
    WriteFile(dir + "/big/" + m.file, MsgBytes(m));
    // The number is the one in the file name and does not shift after a deletion: when 2.msg has
    // gone, the next kill is number 4, not 3.
    if (twit) out += Kill(n, "From", "Pest");
    else left.insert(m.file);
  }
  out += Total(150);
  // There is no LOGFILE line, so this run also shows that the program works without a log.
  WriteFile(dir + "/squish.cfg", "ECHOAREA BIG big\n");
  // Written in small letters while the messages say "Pest", so each kill depends on case being
  // ignored.
  WriteFile(dir + "/twits.lst", "F pest\n");
  const e2e::RunResult r = e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir});
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  std::set<std::string> onDisk;
  for (const auto& e : fs::directory_iterator(tmp.path() / "big")) onDisk.insert(e.path().filename().string());
  EXPECT_EQ(onDisk, left);
}

}  // namespace
