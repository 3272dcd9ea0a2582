// The real program with --fidoconfig: the areas of the tossers' configuration
// in place of squish.cfg's (*.MSG, Squish and JAM in one run), the switches
// and the toss log choosing among them, the reader's faults with their file
// and line, the log in LogFileDir, and where the file is looked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "msgapi/msgapi.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

const auto& Kill = e2e::KillLine;
const auto& WouldKill = e2e::WouldKillLine;
const auto& LogKill = e2e::LogKillLine;
const auto& End = e2e::EndLine;
const auto& Total = e2e::TotalLine;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Names = std::vector<std::pair<std::string, std::string>>;  // From, To of each message

const char kNoLog[] = "<none>";
// Begins with the empty line that precedes each run's entry; MaskLog lets empty lines through
// unchanged.
const char kBegin[] = "\n+ <time> BRKW Begin, Brackwen 1.05\n";

std::string B(const std::string& rest) { return std::string(e2e::kBanner) + rest; }

// The library started for the test's own look at the areas.
struct Library {
  // Only records whether the start succeeded, as a constructor cannot use ASSERT_TRUE;
  // WriteJamBase checks ok itself. Each helper holds its Library as a local, so the library is
  // shut down again before the helper returns and before the program is run.
  Library() {
    APISETUP setup{};
    setup.wApiVersion = 1;
    ok = ApiInit(&setup) == 0;
  }
  ~Library() { ApiTerm(); }
  bool ok = false;
};

// A *.MSG directory whose message n + 1 has msgs[n]'s names.
void WriteMsgArea(const std::string& dir, const Names& msgs) {
  fs::create_directories(dir);
  for (size_t i = 0; i < msgs.size(); ++i) {
    e2e::MsgHeader h;
    h.from = msgs[i].first;
    h.to = msgs[i].second;
    h.subject = "Hello";
    // The low half 0x2621 holds year 19 counted from 1980, month 1 and day 1; the high half 0x6A00
    // holds hour 13, minute 16 and second 0.
    h.written = h.arrived = 0x6A002621;  // 1 Jan 1999, 13:16:00
    WriteFile(dir + "/" + std::to_string(i + 1) + ".msg", e2e::MsgFileBytes(h, "Some text\r"));
  }
}

void WriteSquishBase(const std::string& base, const Names& msgs) {
  testsupport::SqBaseBuilder sq;
  for (const auto& [from, to] : msgs) {
    testsupport::SqMsgSpec m;
    m.from = from;
    m.to = to;
    m.text = "Text\r";
    sq.Add(m);
  }
  fs::create_directories(fs::path(base).parent_path());
  // A failed ASSERT returns from this helper alone. The calling test goes on, with the failure
  // already recorded.
  ASSERT_TRUE(sq.Write(base));
}

void WriteJamBase(const std::string& base, const Names& msgs) {
  fs::create_directories(fs::path(base).parent_path());
  // Declared before the area is opened, so that its destructor runs after AreaClose on the normal
  // path.
  Library lib;
  ASSERT_TRUE(lib.ok);
  HAREA ha = AreaOpen(base.c_str(), AOPEN_NEW, AREA_JAM);
  ASSERT_NE(ha, nullptr);
  for (const auto& [from, to] : msgs) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    ASSERT_NE(h, nullptr);
    MSGINFO mi;
    // copy() writes no terminator, so at most one character less than the field is copied and the
    // last byte is left as it was.
    from.copy(mi.szFrom, sizeof mi.szFrom - 1);
    to.copy(mi.szTo, sizeof mi.szTo - 1);
    const std::string text = "Text\r";
    ASSERT_EQ(ha->pOps->MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<uint32_t>(text.size()),
                                 static_cast<uint32_t>(text.size()), 0, nullptr),
              0);
    ASSERT_EQ(ha->pOps->MsgClose(h), 0);
  }
  ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
}

// pv must be the address of a vector of strings, as Read passes it to AreaCheck. The text is
// copied at once, so the pointer need not outlive the call.
void CollectFault(const char* text, void* pv) {
  static_cast<std::vector<std::string>*>(pv)->push_back(text);
}

// Number -> From name of every message of the area, through the library, and
// the faults its check finds (none in a sound area).
struct Contents {
  std::map<uint32_t, std::string> senders;
  std::vector<std::string> faults;
};

// Checks the area first, then opens it and walks the message numbers up to the highest. Problems
// go into faults rather than failing the test here, so a caller must compare that list with an
// empty one as well as the senders.
Contents Read(const std::string& path, uint16_t type) {
  Library lib;
  Contents c;
  // A nonzero result adds an entry of its own, so a check that fails without calling CollectFault
  // still leaves a fault.
  if (AreaCheck(path.c_str(), type, CollectFault, &c.faults) != 0)
    c.faults.push_back("cannot check");
  HAREA ha = AreaOpen(path.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, type);
  if (ha == nullptr) {
    c.faults.push_back("cannot open");
    return c;
  }
  // Kept in 64 bits so that adding 1 to the highest number cannot wrap round to 0, and so that the
  // loop below ends even when the highest is the largest 32-bit value.
  uint64_t first = 1;
  if (type == AREA_JAM) {
    // A JAM area's numbers need not begin at 1, so the walk starts at the first one found from 0
    // upwards. A result of 0 means there is none, and first is then set past the highest so that
    // the loop does not run.
    first = ha->pOps->UidToNum(ha, 0, UMATCH_UP);
    if (first == 0) first = uint64_t{ha->dwMsgHighest} + 1;
  }
  for (uint64_t n = first; n <= ha->dwMsgHighest; ++n) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, static_cast<MSGNUM>(n));
    // Numbers without a message are passed over. A *.MSG area left with 1.msg and 3.msg thus gives
    // the keys 1 and 3, which lets a test see that the numbers did not move.
    if (h == nullptr) continue;
    MSGINFO mi;
    // A message whose header cannot be read is left out of the map and adds no fault; it shows up
    // as a missing sender.
    if (ha->pOps->MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu)
      c.senders[static_cast<uint32_t>(n)] = mi.szFrom;
    ha->pOps->MsgClose(h);
  }
  ha->pOps->AreaClose(ha);
  return c;
}

// The set sorts the names, so the order in which the file system lists them does not matter. A
// directory that does not exist makes the iterator throw, which fails the test.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Runs the program in dir. SQUISH names dir, whose squish.cfg (when a test
// writes one) would be read were the fidoconfig file not taking its place.
e2e::RunResult RunIn(const std::string& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  e2e::RunOptions run;
  run.cwd = dir;
  run.args = args;
  run.squish = dir;
  // No test creates this directory, so a command looked up through PATH is not found there.
  run.path = dir + "/nothing";
  run.env = env;
  return e2e::Run(run);
}

// A squish.cfg with a log and an area full of twits: a run that reads it
// writes the log and empties the area.
void WriteDecoySquishCfg(const std::string& dir) {
  // The area's one message is from Pest, whom the twit lists of these tests name, so reading this
  // file by mistake leaves two traces: squish.log and a missing 1.msg.
  WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA DECOY decoy\n");
  WriteMsgArea(dir + "/decoy", {{"Pest", "All"}});
}

// Needs WriteDecoySquishCfg to have run in the same directory, as Listing throws when decoy is not
// there.
void ExpectDecoyUntouched(const std::string& dir) {
  EXPECT_FALSE(fs::exists(dir + "/squish.log"));
  EXPECT_EQ(Listing(dir + "/decoy"), std::set<std::string>{"1.msg"});
}

// Six areas with a base and one passthrough area are set up, and the default switches together
// with the toss log should leave three to scan. Output, log and the remaining messages are then
// compared in full, for the skipped areas too.
TEST(FidoConfigE2E, KillsInMsgSquishAndJamAreasOfOneFileInOneRun) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  WriteDecoySquishCfg(dir);
  // F lines are matched with the sender and T lines with the addressee, ignoring case: these two
  // also catch "pest" and "VICTIM" below.
  WriteFile(dir + "/twits.lst", "F Pest\nT Victim\n");
  // Relative paths start from the current directory, not the file's own;
  // the include is found beside the file that names it.
  fs::create_directories(dir + "/fido");
  // The order of lines matters. The first defaults make SQ.ECHO and QUIET Squish areas, while
  // Msg.Echo and the included JAM.ECHO override them with their own -b. The include stands between
  // two areas, so its area is scanned between them. After OFF the netmail area is a *.MSG
  // directory again, as the table at the end of this test expects.
  WriteFile(dir + "/fido/config",
            "# the tossers' configuration\n"
            "set spool=spool\n"
            "LogFileDir logs\n"
            "EchoTossLog echotoss.log\n"
            "EchoAreaDefaults -b Squish -p 30\n"
            "EchoArea SQ.ECHO [spool]/sqecho -a 2:250/1 2:250/2 2:250/3\n"
            "include echoes.inc\n"
            "EchoArea Msg.Echo [spool]/MsgEcho -b Msg -d \"Plain *.MSG\"\n"
            "EchoArea QUIET [spool]/quiet\n"
            "EchoArea PASS passthrough\n"
            "EchoAreaDefaults OFF\n"
            "NetmailArea NETMAIL [spool]/netmail\n"
            "LocalArea LOCAL [spool]/local -b Jam\n");
  WriteFile(dir + "/fido/echoes.inc", "EchoArea JAM.ECHO [spool]/jamecho -b jam\n");
  // What the tosser wrote after tossing into these (the passthrough area
  // among them: it has no base to scan).
  WriteFile(dir + "/echotoss.log", "SQ.ECHO\njam.echo\nMSG.ECHO\nPASS\nNETMAIL\nLOCAL\n");
  // The program does not make LogFileDir itself: a later case with a missing one gets an error and
  // still has no such directory afterwards.
  fs::create_directories(dir + "/logs");

  // Messages 2 and 3 match by sender and 4 by addressee, leaving Ann and Dee.
  WriteSquishBase(dir + "/spool/sqecho",
                  {{"Ann", "All"}, {"Pest", "All"}, {"pest", "Bob"}, {"Cy", "VICTIM"},
                   {"Dee", "All"}});
  WriteJamBase(dir + "/spool/jamecho",
               {{"Pest", "All"}, {"Ann", "All"}, {"Bob", "victim"}, {"Cy", "All"}});
  WriteMsgArea(dir + "/spool/MsgEcho", {{"Ann", "All"}, {"Pest", "Ann"}, {"Bob", "All"}});
  // Both messages match the twit list, one by From and one by To, so an area scanned by mistake
  // would lose them.
  const Names untouched = {{"Pest", "All"}, {"Ann", "Victim"}};
  WriteSquishBase(dir + "/spool/quiet", untouched);
  WriteMsgArea(dir + "/spool/netmail", untouched);
  WriteJamBase(dir + "/spool/local", untouched);

  // The toss log lists SQ.ECHO, jam.echo and MSG.ECHO, which are taken whatever their case. QUIET
  // is missing from it, and NETMAIL and LOCAL are listed but are not echo areas.
  const e2e::RunResult r =
      RunIn(dir, {"--fidoconfig=fido/config", "-Uechotoss.log", "twits.lst"});
  // A Squish base's later messages move down as earlier ones go; JAM and
  // *.MSG numbers stay.
  const std::string kills = "Scanning SPOOL/SQECHO\n" + Kill(2, "From", "Pest") +
                            Kill(2, "From", "pest") + Kill(2, "To", "VICTIM") +
                            "Scanning SPOOL/JAMECHO\n" + Kill(1, "From", "Pest") +
                            Kill(3, "To", "victim") + "Scanning SPOOL/MSGECHO\n" +
                            Kill(2, "From", "Pest");
  EXPECT_EQ(r.out, B(kills + Total(6)));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  // The log holds the same kills in the same order as standard output, but has no "Scanning" lines
  // and names the area in each entry instead.
  EXPECT_EQ(e2e::MaskLog(ReadFile(dir + "/logs/brackwen.log")),
            std::string(kBegin) + LogKill("SPOOL/SQECHO", 2, "From", "Pest") +
                LogKill("SPOOL/SQECHO", 2, "From", "pest") +
                LogKill("SPOOL/SQECHO", 2, "To", "VICTIM") +
                LogKill("SPOOL/JAMECHO", 1, "From", "Pest") +
                LogKill("SPOOL/JAMECHO", 3, "To", "victim") +
                LogKill("SPOOL/MSGECHO", 2, "From", "Pest") + End(6));
  ExpectDecoyUntouched(dir);

  // Paths here keep their case on disk, unlike the printed ones. Dee, once message 5 of the Squish
  // base, is now 2, while Ann and Cy keep 2 and 4 in the JAM base.
  const struct {
    std::string path;
    uint16_t type;
    std::map<uint32_t, std::string> senders;
  } left[] = {
      {"spool/sqecho", AREA_SQUISH, {{1, "Ann"}, {2, "Dee"}}},
      {"spool/jamecho", AREA_JAM, {{2, "Ann"}, {4, "Cy"}}},
      {"spool/MsgEcho", AREA_MSGDIR, {{1, "Ann"}, {3, "Bob"}}},
      // Not in the toss log; not echo areas, which alone the default takes.
      {"spool/quiet", AREA_SQUISH, {{1, "Pest"}, {2, "Ann"}}},
      {"spool/netmail", AREA_MSGDIR, {{1, "Pest"}, {2, "Ann"}}},
      {"spool/local", AREA_JAM, {{1, "Pest"}, {2, "Ann"}}},
  };
  for (const auto& l : left) {
    SCOPED_TRACE(l.path);
    const Contents c = Read(dir + "/" + l.path, l.type);
    EXPECT_EQ(c.faults, std::vector<std::string>{});
    EXPECT_EQ(c.senders, l.senders);
  }
}

// Runs over *.MSG areas, each holding one message from the twit.
struct Case {
  // The tables name the members in designated initializers, which must follow the order of
  // declaration, so moving a member here breaks them.
  const char* name;
  std::string config;                             // fido.cfg in the run directory
  std::map<std::string, std::string> files = {};  // more files, relative to it
  std::vector<std::string> args;                  // after the twit list
  std::string out;                                // after the banner
  // Compared as a whole, so a case must list every warning, and an unexpected one fails it.
  std::string err;
  int code;
  std::map<std::string, std::string> logs = {};  // file -> masked content, or kNoLog
  std::vector<std::string> env = {};
};

// Sets up a fresh directory, runs the program once in it and compares the output, exit code and
// logs with the case. The decoy squish.cfg is there each time, so a run that falls back on it is
// caught at the end.
void RunCase(const Case& c, const std::vector<std::string>& areas) {
  SCOPED_TRACE(c.name);
  TempDir tmp;
  const std::string dir = tmp.path().string();
  WriteDecoySquishCfg(dir);
  WriteFile(dir + "/twits.lst", "F Pest\n");
  // With one message from the twit in each area, a scanned area gives exactly the two lines
  // Scanned builds, and an area left out gives none.
  for (const std::string& area : areas) WriteMsgArea(dir + "/" + area, {{"Pest", "All"}});
  WriteFile(dir + "/fido.cfg", c.config);
  for (const auto& [name, content] : c.files) {
    // The name may contain directories. An entry such as "logs/keep" with empty content is a way
    // to have the logs directory exist before the run.
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    WriteFile(dir + "/" + name, content);
  }
  // First, so that a case may name another twit list (the last one counts).
  std::vector<std::string> args = {"twits.lst"};
  // A case with "missing.lst" among its arguments thus replaces twits.lst, while the other cases
  // need not mention a twit list.
  args.insert(args.end(), c.args.begin(), c.args.end());
  const e2e::RunResult r = RunIn(dir, args, c.env);
  EXPECT_EQ(r.out, B(c.out));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, c.code);
  for (const auto& [file, want] : c.logs) {
    const std::string path = dir + "/" + file;
    // Any path will do here, a directory too: one case checks that "nodir" was not created.
    if (want == kNoLog) {
      EXPECT_FALSE(fs::exists(path)) << file;
    } else {
      EXPECT_EQ(fs::exists(path) ? e2e::MaskLog(ReadFile(path)) : kNoLog, want) << file;
    }
  }
  // Whatever the switches, the passthrough areas' names are no bases: the
  // directories that happen to bear them stay as they are.
  for (const std::string& area : areas) {
    // The two names are fixed here and belong to the PASSA and PASSB areas of the switches test.
    // Another passthrough directory has to be added to this condition to be checked.
    if (area == "Passthrough" || area == "passb") {
      EXPECT_EQ(Listing(dir + "/" + area), std::set<std::string>{"1.msg"}) << area;
    }
  }
  ExpectDecoyUntouched(dir);
}

// path is given as the program prints it, in upper case: the directory "echo" is Scanned("ECHO").
std::string Scanned(const std::string& path) {
  return "Scanning " + path + "\n" + Kill(1, "From", "Pest");
}

TEST(FidoConfigE2E, SwitchesAndTossLogChooseAsForSquishCfg) {
  // One area of each kind, with passthrough written in both ways: as the path word and as the
  // option -pass. Directories called Passthrough and passb exist all the same, so treating either
  // word as a path would find a message to kill.
  const std::string config =
      "EchoArea ECHO echo\n"
      "EchoArea PASSA Passthrough\n"
      "EchoArea PASSB passb -pass\n"
      "NetmailArea NETMAIL netmail\n"
      "NetArea NET2 net2\n"
      "LocalArea LOCAL local\n"
      "BadArea BAD bad\n"
      "DupeArea DUPE dupe\n";
  const std::vector<std::string> areas = {"echo",  "Passthrough", "passb", "netmail",
                                          "net2",  "local",       "bad",   "dupe"};
  const std::string fc = "--fidoconfig=fido.cfg";
  // Without switches echo areas alone are taken; E, L and N turn kinds on or off, and a bare "/E"
  // acts like "-e-". Areas come in the configuration's order, not that of the switches or the toss
  // log: there "local" stands before "Net2", yet NET2 is scanned first. Tags must match whole, so
  // ECHO-NOT does not choose ECHO. When nothing is left to scan the exit code is 2, and a log in
  // LogFileDir still gets its Begin and End lines.
  const Case cases[] = {
      {.name = "the default: echo areas",
       .config = config, .args = {fc},
       .out = Scanned("ECHO") + Total(1), .err = "", .code = 0},
      {.name = "/P+ adds no passthrough area: none has a base",
       .config = config, .args = {fc, "/P+"},
       .out = Scanned("ECHO") + Total(1), .err = "", .code = 0},
      {.name = "/N+ without echo: NetmailArea and NetArea",
       .config = config, .args = {"-e-", fc, "/N+"},
       .out = Scanned("NETMAIL") + Scanned("NET2") + Total(2), .err = "", .code = 0},
      {.name = "/L+ without echo: LocalArea, BadArea, DupeArea",
       .config = config, .args = {"/E", "/L+", fc},
       .out = Scanned("LOCAL") + Scanned("BAD") + Scanned("DUPE") + Total(3), .err = "", .code = 0},
      {.name = "every kind, in the file's order",
       .config = config, .args = {fc, "/E+", "/L+", "/N+", "/P+"},
       .out = Scanned("ECHO") + Scanned("NETMAIL") + Scanned("NET2") + Scanned("LOCAL") +
              Scanned("BAD") + Scanned("DUPE") + Total(6),
       .err = "", .code = 0},
      {.name = "no kind at all",
       .config = config, .args = {fc, "/E-"},
       .out = "", .err = "No valid area definitions found\n", .code = 2},
      {.name = "the toss log by tag, ignoring case and blanks, among the kinds chosen",
       .config = config,
       .files = {{"toss.log", " local \r\nNet2\r\nECHO-NOT\r\nPASSA\r\nPASSB\r\nDUPE\r\n"}},
       .args = {fc, "/L+", "/N+", "/P+", "-Utoss.log"},
       .out = Scanned("NET2") + Scanned("LOCAL") + Scanned("DUPE") + Total(3),
       .err = "", .code = 0},
      {.name = "a toss log naming only passthrough areas",
       .config = config, .files = {{"toss.log", "PASSA\npassb\n"}},
       .args = {fc, "/P+", "-Utoss.log"},
       .out = "", .err = "No valid area definitions found\n", .code = 2},
      {.name = "a file without areas",
       .config = "# nothing yet\nLogFileDir .\n", .args = {fc},
       .out = "", .err = "No valid area definitions found\n", .code = 2,
       .logs = {{"brackwen.log", std::string(kBegin) + End(0)}}},
  };
  for (const Case& c : cases) RunCase(c, areas);
}

TEST(FidoConfigE2E, FaultsNameTheirFileAndLineAndEndTheRun) {
  // One character more than the 4095 that the expected message allows.
  const std::string tooLong = std::string(4096, 'd');
  // The exit code tells which input failed: 2 for the configuration or its options, 1 for the toss
  // log, 3 for the twit list. The order of reading shows where two could fail: --area together
  // with --fidoconfig is refused before the missing toss log is noticed, and a missing toss log is
  // reported before a missing configuration. A fault on a late line leaves earlier areas
  // unscanned, hence the empty output. Warnings skip their own line and leave the exit code at 0.
  const Case cases[] = {
      {.name = "a file that is not there",
       .config = "EchoArea ECHO echo\n", .args = {"--fidoconfig=nothere.cfg"},
       .out = "", .err = "Error opening \"nothere.cfg\"\n", .code = 2},
      {.name = "a path longer than the system takes",
       .config = "EchoArea ECHO echo\n", .args = {"--fidoconfig=" + tooLong},
       .out = "", .err = "Path too long (more than 4095 characters): \"" + tooLong + "\"\n",
       .code = 2},
      {.name = "an include that is not there",
       .config = "LogFileDir .\nEchoArea ECHO echo\ninclude more.inc\n",
       .args = {"--fidoconfig=fido.cfg"},
       .out = "", .err = "\"fido.cfg\", line 3: Error opening \"more.inc\"\n", .code = 2,
       .logs = {{"brackwen.log", kNoLog}}},
      {.name = "an include loop through a subdirectory",
       .config = "EchoArea ECHO echo\ninclude inc/a.inc\n",
       .files = {{"inc/a.inc", "# first\ninclude b.inc\n"}, {"inc/b.inc", "include ../fido.cfg\n"}},
       .args = {"--fidoconfig=fido.cfg"},
       .out = "",
       .err = "\"inc/b.inc\", line 1: include loop: \"fido.cfg\" -> \"inc/a.inc\" -> "
              "\"inc/b.inc\" -> \"inc/../fido.cfg\"\n",
       .code = 2},
      {.name = "an if without endif",
       .config = "if [OS]==UNIX\nEchoArea ECHO echo\n", .args = {"--fidoconfig=fido.cfg"},
       .out = "", .err = "\"fido.cfg\", line 1: if without endif\n", .code = 2},
      {.name = "an endif without if, after a warning",
       .config = "EchoArea ECHO echo\nEchoArea X `ls`\nendif\n", .args = {"--fidoconfig=fido.cfg"},
       .out = "",
       .err = "\"fido.cfg\", line 2: command in backticks not run; line passed over\n"
              "\"fido.cfg\", line 3: endif without if\n",
       .code = 2},
      {.name = "warnings, one line each, and the run goes on",
       .config = "EchoArea ECHO echo\nEchoArea X x `ls`\ninclude inc/w.inc\n",
       .files = {{"inc/w.inc", "EchoArea Y y -b Paper\n"}},
       .args = {"--fidoconfig=fido.cfg"},
       .out = Scanned("ECHO") + Total(1),
       .err = "\"fido.cfg\", line 2: command in backticks not run; line passed over\n"
              "\"inc/w.inc\", line 1: unknown storage kind \"Paper\"; area passed over\n",
       .code = 0},
      {.name = "--fidoconfig with --area, before anything is read",
       .config = "LogFileDir .\nEchoArea ECHO echo\n",
       .args = {"--fidoconfig=fido.cfg", "--area", "msg:echo", "-Umissing.log"},
       .out = "", .err = "--fidoconfig and --area cannot be given together\n", .code = 2,
       .logs = {{"brackwen.log", kNoLog}}},
      {.name = "--area first, then --fidoconfig",
       .config = "EchoArea ECHO echo\n", .args = {"--area", "msg:echo", "--fidoconfig"},
       .out = "", .err = "--fidoconfig and --area cannot be given together\n", .code = 2},
      {.name = "an empty FILE",
       .config = "EchoArea ECHO echo\n", .args = {"--fidoconfig="},
       .out = "", .err = "--fidoconfig= needs a file name\n", .code = 2},
      {.name = "the toss log is read first",
       .config = "EchoArea ECHO echo\n", .args = {"--fidoconfig=nothere.cfg", "-Umissing.log"},
       .out = "", .err = "Error opening \"missing.log\"\n", .code = 1},
      {.name = "the twit list is read after: its fault ends a run whose log is open",
       .config = "LogFileDir .\nEchoArea ECHO echo\n",
       .args = {"--fidoconfig=fido.cfg", "missing.lst"},
       .out = "", .err = "Error opening \"missing.lst\"\n", .code = 3,
       .logs = {{"brackwen.log", std::string(kBegin) + End(0)}}},
  };
  // Only the echo directory is made; the areas X and Y that some cases name have no directory, as
  // their lines are passed over.
  for (const Case& c : cases) RunCase(c, {"echo"});
}

TEST(FidoConfigE2E, LogGoesToLogFileDirUnlessLogIsGiven) {
  // What one successful run over the echo area leaves in a new log: Begin, one kill, End.
  const std::string logged = std::string(kBegin) + LogKill("ECHO", 1, "From", "Pest") + End(1);
  const std::string cfg = "LogFileDir logs\nEchoArea ECHO echo\n";
  // The file's content is irrelevant; RunCase makes its parent directory, and that is what these
  // cases need.
  const std::map<std::string, std::string> logsDir = {{"logs/keep", ""}};
  const std::string fc = "--fidoconfig=fido.cfg";
  // The earlier log line is marked TOSS, not BRKW, so MaskLog returns it as a BAD LINE; finding it
  // before the new entry proves that the log was appended to. A --log that cannot be opened does
  // not fall back on LogFileDir. An unfinished "if" on the last line keeps the log in LogFileDir
  // from being opened though that setting came first, whereas --log is opened anyway and gets
  // Begin and End with 0 kills.
  const Case cases[] = {
      {.name = "LogFileDir/brackwen.log",
       .config = cfg, .files = logsDir, .args = {fc},
       .out = Scanned("ECHO") + Total(1), .err = "", .code = 0,
       .logs = {{"logs/brackwen.log", logged}}},
      {.name = "a LogFileDir ending in a slash, the last one counting, appended to",
       .config = "LogFileDir elsewhere\nLogFileDir logs/\nEchoArea ECHO echo\n",
       .files = {{"logs/brackwen.log", "+ 01 Jan 00:00:00 TOSS Earlier\n"}}, .args = {fc},
       .out = Scanned("ECHO") + Total(1), .err = "", .code = 0,
       .logs = {{"logs/brackwen.log", "BAD LINE: + 01 Jan 00:00:00 TOSS Earlier\n" + logged}}},
      {.name = "--log wins",
       .config = cfg, .files = logsDir, .args = {"--log", "run.log", fc},
       .out = Scanned("ECHO") + Total(1), .err = "", .code = 0,
       .logs = {{"run.log", logged}, {"logs/brackwen.log", kNoLog}}},
      {.name = "--log that cannot be opened still wins",
       .config = cfg, .files = logsDir, .args = {fc, "--log", "nodir/run.log"},
       .out = Scanned("ECHO") + Total(1), .err = "Can't open log file \"nodir/run.log\"\n",
       .code = 0, .logs = {{"logs/brackwen.log", kNoLog}}},
      {.name = "a LogFileDir that is not there is said once, and the run goes on",
       .config = "LogFileDir nodir\nEchoArea ECHO echo\n", .args = {fc},
       .out = Scanned("ECHO") + Total(1), .err = "Can't open log file \"nodir/brackwen.log\"\n",
       .code = 0, .logs = {{"nodir", kNoLog}}},
      {.name = "a dry run writes no log",
       .config = cfg, .files = logsDir, .args = {"--dry-run", fc},
       .out = "Scanning ECHO\n" + WouldKill(1, "From", "Pest") + "\n1 messages would be killed\n",
       .err = "", .code = 0, .logs = {{"logs/brackwen.log", kNoLog}}},
      {.name = "without LogFileDir no log, squish.cfg's LOGFILE neither",
       .config = "EchoArea ECHO echo\n", .files = logsDir, .args = {fc},
       .out = Scanned("ECHO") + Total(1), .err = "", .code = 0,
       .logs = {{"logs/brackwen.log", kNoLog}, {"squish.log", kNoLog}}},
      {.name = "a file that cannot be read as a whole opens no log",
       .config = "LogFileDir logs\nEchoArea ECHO echo\nif 1==1\n", .files = logsDir, .args = {fc},
       .out = "", .err = "\"fido.cfg\", line 3: if without endif\n", .code = 2,
       .logs = {{"logs/brackwen.log", kNoLog}}},
      {.name = "--log with a file that cannot be read: Begin and End",
       .config = "include nothere.inc\n", .args = {fc, "--log", "run.log"},
       .out = "", .err = "\"fido.cfg\", line 1: Error opening \"nothere.inc\"\n", .code = 2,
       .logs = {{"run.log", std::string(kBegin) + End(0)}}},
  };
  for (const Case& c : cases) RunCase(c, {"echo"});
}

// Which area is scanned tells which file was read: a.cfg leads to area_a and b.cfg to area_b.
// area_x would show that [module] was not taken as "brackwen".
TEST(FidoConfigE2E, FileFromTheOptionElseFidoconfigElseTheDefault) {
  // Each file chooses another area; [module] is this program's name. The
  // areas lie beside the run directory's, the files in a directory of their own.
  const std::map<std::string, std::string> files = {
      {"etc/a.cfg",
       "if \"[module]\"==\"brackwen\"\nEchoArea A area_a\nelse\nEchoArea X area_x\nendif\n"},
      {"etc/b.cfg", "EchoArea B area_b\n"},
  };
  // The printed path has no "etc/", because the areas are found from the run directory and not
  // from the directory of the file that names them.
  const std::string a = Scanned("AREA_A") + Total(1);
  const std::string b = Scanned("AREA_B") + Total(1);
  // A vector, since cases for the default file may be added below. The empty config still makes a
  // fido.cfg, which none of these cases names. In the third case the later bare option cancels the
  // earlier =FILE, so FIDOCONFIG decides again.
  std::vector<Case> cases = {
      {.name = "FIDOCONFIG", .config = "", .files = files, .args = {"--fidoconfig"},
       .out = a, .err = "", .code = 0, .env = {"FIDOCONFIG=etc/a.cfg"}},
      {.name = "=FILE wins over FIDOCONFIG", .config = "", .files = files,
       .args = {"--fidoconfig=etc/b.cfg"}, .out = b, .err = "", .code = 0,
       .env = {"FIDOCONFIG=etc/a.cfg"}},
      {.name = "the last --fidoconfig counts", .config = "", .files = files,
       .args = {"--fidoconfig=etc/b.cfg", "--fidoconfig"}, .out = a, .err = "", .code = 0,
       .env = {"FIDOCONFIG=etc/a.cfg"}},
      {.name = "FIDOCONFIG naming no file", .config = "", .files = files,
       .args = {"--fidoconfig"}, .out = "", .err = "Error opening \"etc/none.cfg\"\n", .code = 2,
       .env = {"FIDOCONFIG=etc/none.cfg"}},
  };
  // The default is the system's file, which this machine may have.
  if (!fs::exists("/etc/fido/config")) {
    // An empty FIDOCONFIG must act like an unset one: both end at the default path, whose error
    // message is the sign that it was tried.
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, std::vector<std::string>{"FIDOCONFIG="}}) {
      cases.push_back({.name = env.empty() ? "no FIDOCONFIG" : "an empty FIDOCONFIG",
                       .config = "", .files = files, .args = {"--fidoconfig"}, .out = "",
                       .err = "Error opening \"/etc/fido/config\"\n", .code = 2, .env = env});
    }
  }
  // All three directories exist in each case, so choosing the wrong file shows up as a wrong
  // "Scanning" line.
  for (const Case& c : cases) RunCase(c, {"area_a", "area_b", "area_x"});

  // FIDOCONFIG alone changes nothing: squish.cfg is read as ever.
  TempDir tmp;
  // Set up by hand because RunCase ends by requiring an untouched decoy, while here the decoy is
  // the area that must be scanned.
  const std::string dir = tmp.path().string();
  WriteDecoySquishCfg(dir);
  WriteFile(dir + "/twits.lst", "F Pest\n");
  WriteFile(dir + "/fido.cfg", "EchoArea A area_a\n");
  WriteMsgArea(dir + "/area_a", {{"Pest", "All"}});
  // The variable points to a valid configuration, but no --fidoconfig is given.
  const e2e::RunResult r = RunIn(dir, {"twits.lst"}, {"FIDOCONFIG=fido.cfg"});
  EXPECT_EQ(r.out, B(Scanned("DECOY") + Total(1)));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  // The message from the twit is still in area_a, so fido.cfg was not used in addition to
  // squish.cfg.
  EXPECT_EQ(Listing(dir + "/area_a"), std::set<std::string>{"1.msg"});
}

}  // namespace
