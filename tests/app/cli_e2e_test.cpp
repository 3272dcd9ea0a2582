// The real program, run in a temporary directory: command line, locating
// squish.cfg, the readers' messages, exit codes and the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A usage run sends this whole text to stderr, while stdout holds only the banner and the exit
// code is 0. The comparison is exact, so a changed space or blank line in the program's help must
// be changed here too.
const char kUsage[] =
    "\nBrackwen 1.05, Global twit filter for Squish.\n\n"
    "Syntax: Brackwen [/E[+]] [/L[+]] [/N[+]] [/P[+]] [/Utoss.log] [twit_list]\n\n"
    "/E          Filter echo areas (+ = yes)\n"
    "/L          Filter local areas (+ = yes)\n"
    "/N          Filter netmail areas (+ = yes)\n"
    "/P          Filter passthrough areas (+ = yes)\n"
    "/Utoss.log  Filter only the areas in toss.log\n"
    "twit_list   Specify a list of twits\n\n"
    "The default is filter non-passthrough echos only\n";

// The leading newline is part of what each run appends, so a blank line comes before Begin even in
// a new log file. <time> is what e2e::MaskLog leaves in place of the clock time, which differs
// from run to run.
const char kBegin[] = "\n+ <time> BRKW Begin, Brackwen 1.05\n";
// Unlike kBegin this has no leading newline, since End follows directly on the line before it. A
// run that fails after the log was opened ends with the same line.
const char kEnd0[] = "+ <time> BRKW End.  0 messages killed\n";
// The closing line on stdout, expected only from runs that reach the scan. Runs that stop earlier,
// with usage or an error, are expected to print the banner alone.
const char kTotal0[] = "\n0 messages killed\n";
const char kNoLog[] = "<none>";

// Areas that do not exist: the scan reports each, in order, and goes on.
const char kCfg[] =
    "; sample\nLOGFILE squish.log\nECHOAREA ONE nowhere/one\nECHOAREA TWO -$\n"
    "NETAREA NET nowhere/net\nLOCALAREA LOC nowhere/loc\nECHOAREA PASS nowhere/pass -0\n";
// What the default area selection gives for kCfg: the two plain echo areas, in the order of
// squish.cfg, with their paths in upper case. NET and LOC are of other kinds and PASS carries -0,
// so none of them appears. The path of TWO is the word "-$" itself, although it looks like a flag.
const char kCantOpenEcho[] =
    "Can't open message area \"NOWHERE/ONE\"\nCan't open message area \"-$\"\n";

// The tables fill this with designated initializers, which C++ accepts only in the order of
// declaration, so moving a member breaks the cases that name it. A member left out takes the
// default given here; code, which has none, would become 0.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // relative to the temp dir; {D} = its path
  std::vector<std::string> args;
  // Three states matter: a path, an empty string and nullopt. The cases expect an unset SQUISH to
  // find squish.cfg in the current directory, and an empty one to find it along PATH.
  std::optional<std::string> squish = "{D}";
  // With nullopt RunCase leaves the path of e2e::RunOptions as it is. The cases that search for
  // squish.cfg set it, so that the result does not depend on the PATH of the machine.
  std::optional<std::string> path = std::nullopt;
  std::string cwd = "";         // relative to the temp dir
  // Needed where no twit list is given, because its default name comes from the program's own
  // path: brackwen gives brackwen.twt and filter.exe gives filter.twt. When empty, the program set
  // by e2e::RunOptions runs.
  std::string program = "";     // a copy of the program under this name in the temp dir
  // The whole of stdout, banner included, so the cases build it with B(). Both out and err may
  // contain {D}.
  std::string out;
  std::string err;
  // The cases expect 1 for a toss log that cannot be used, 2 when squish.cfg cannot be read or
  // yields no area, and 3 for a bad twit list. Areas that cannot be opened still end in 0.
  int code;
  std::string log = kNoLog;     // the log, masked; kNoLog: the file must not exist
  // Relative to the temp dir, not to cwd. With log left at kNoLog, this is the file whose absence
  // is checked.
  std::string logFile = "squish.log";
};

// Puts the run's directory into a case's text: with dir /tmp/x, "{D}/fido/squish.cfg" becomes
// "/tmp/x/fido/squish.cfg", and {UD} gives the same path in upper case.
std::string Subst(std::string s, const std::string& dir) {
  const std::string upper = e2e::Upper(dir);
  // Each search starts again at the beginning of the string, so dir must not itself contain a
  // placeholder or the loop would not end. The 4 here and the 3 below are the lengths of the
  // placeholders.
  for (size_t at; (at = s.find("{UD}")) != std::string::npos;) s.replace(at, 4, upper);
  for (size_t at; (at = s.find("{D}")) != std::string::npos;) s.replace(at, 3, dir);
  return s;
}

// B("") is the expectation for a run that stops before the scan: the banner is on stdout even when
// the run fails.
std::string B(const std::string& rest) { return std::string(e2e::kBanner) + rest; }

// Builds a fresh directory for each case, runs the program once and compares both streams, the
// exit code and the log. The checks are EXPECTs, so one run reports every mismatch, and the trace
// names the case.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir tmp;
  // Resolves symbolic links in the temp path, so that {D} is the real path in the inputs and in
  // the expected messages alike.
  const std::string dir = fs::canonical(tmp.path()).string();
  for (const auto& [name, content] : c.files) {
    const fs::path p = fs::path(dir) / Subst(name, dir);
    fs::create_directories(p.parent_path());
    // For "fido/" the parent path is "fido" itself, so the call above has already made the
    // directory. The name must not be empty, since back() needs a character.
    if (name.back() == '/') continue;  // a directory only
    // Contents are substituted too, which lets a squish.cfg name its LOGFILE by absolute path.
    WriteFile(p.string(), Subst(content, dir));
  }
  e2e::RunOptions run;
  run.cwd = dir + "/" + c.cwd;
  // A case may name a cwd that none of its files created; an empty cwd is the temp dir itself,
  // where this does nothing.
  fs::create_directories(run.cwd);
  for (const std::string& a : c.args) run.args.push_back(Subst(a, dir));
  // The test is for a value, not for text: an empty string must still be passed on, as it means
  // something other than unset.
  if (c.squish) run.squish = Subst(*c.squish, dir);
  if (c.path) run.path = Subst(*c.path, dir);
  if (!c.program.empty()) {
    run.program = dir + "/" + c.program;
    // copy_file throws if the target exists, so a case must not list a file with the same name as
    // its program.
    fs::copy_file(BRACKWEN_BIN, run.program);
  }
  const e2e::RunResult r = e2e::Run(run);
  EXPECT_EQ(r.out, Subst(c.out, dir));
  EXPECT_EQ(r.err, Subst(c.err, dir));
  EXPECT_EQ(r.code, c.code);
  const fs::path log = fs::path(dir) / c.logFile;
  // Compares contents, as c.log is a std::string. Runs that end before a LOGFILE is opened, or
  // whose squish.cfg has none, must leave no file behind.
  if (c.log == kNoLog) {
    EXPECT_FALSE(fs::exists(log));
  } else {
    EXPECT_EQ(fs::exists(log) ? e2e::MaskLog(ReadFile(log.string())) : kNoLog, c.log);
  }
}

TEST(ProgramE2E, CommandLineAndStartUp) {
  // The list needs at least one valid line, or the run would end with code 3 before the scan.
  const std::string twits = "F Nobody Here\n";
  const std::string okLog = std::string(kBegin) + kEnd0;
  // The switches choose among the areas of kCfg, and the "Can't open" lines in err show which were
  // tried and in what order. In the case of the long SQUISH, 4091 characters and the 11 of
  // "/squish.cfg" make 4102, above the limit of 4095.
  const Case cases[] = {
      {.name = "a run that deletes nothing",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}},
       .args = {"twits.lst"},
       .out = B(kTotal0), .err = kCantOpenEcho, .code = 0, .log = okLog},
      {.name = "usage: nothing read, nothing logged",
       .files = {{"squish.cfg", kCfg}},
       .args = {"/?"},
       .out = B(""), .err = kUsage, .code = 0},
      {.name = "usage after other switches, later arguments not examined",
       .files = {{"squish.cfg", kCfg}},
       .args = {"/E", "/Umissing.log", "-?", "/Ualso.log"},
       .out = B(""), .err = kUsage, .code = 0},
      {.name = "/E alone selects no area",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}},
       .args = {"/E", "twits.lst"},
       .out = B(""), .err = "No valid area definitions found\n", .code = 2, .log = okLog},
      {.name = "switches in either case and with '-'",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}},
       .args = {"/l+", "-N+", "/e", "-p+", "twits.lst"},
       .out = B(kTotal0),
       .err = "Can't open message area \"NOWHERE/NET\"\nCan't open message area \"NOWHERE/LOC\"\n",
       .code = 0, .log = okLog},
      {.name = "passthrough areas with /P+, /E+x means yes",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}},
       .args = {"/E+x", "/P+", "twits.lst"},
       .out = B(kTotal0),
       .err = std::string(kCantOpenEcho) + "Can't open message area \"NOWHERE/PASS\"\n",
       .code = 0, .log = okLog},
      {.name = "the last twit list argument wins",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}},
       .args = {"missing.lst", "twits.lst"},
       .out = B(kTotal0), .err = kCantOpenEcho, .code = 0, .log = okLog},
      {.name = "an absolute twit list path",
       .files = {{"squish.cfg", kCfg}, {"lists/twits.lst", twits}},
       .args = {"{D}/lists/twits.lst"},
       .out = B(kTotal0), .err = kCantOpenEcho, .code = 0, .log = okLog},
      {.name = "arguments not beginning with a letter, digit, '/' or '-' are ignored",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}, {"2twits", twits}},
       .args = {"2twits", "./twits.lst", "../twits.lst", "_x", "+E"},
       .out = B(kTotal0), .err = kCantOpenEcho, .code = 0, .log = okLog},
      {.name = "default twit list: the program path with .twt",
       .files = {{"squish.cfg", kCfg}, {"brackwen.twt", twits}},
       .args = {},
       .program = "brackwen",
       .out = B(kTotal0), .err = kCantOpenEcho, .code = 0, .log = okLog},
      {.name = "default twit list: the extension replaced",
       .files = {{"squish.cfg", kCfg}, {"filter.twt", twits}},
       .args = {"./ignored"},
       .program = "filter.exe",
       .out = B(kTotal0), .err = kCantOpenEcho, .code = 0, .log = okLog},
      {.name = "default twit list missing",
       .files = {{"squish.cfg", kCfg}},
       .args = {},
       .program = "brackwen",
       .out = B(""), .err = "Error opening \"{D}/brackwen.twt\"\n", .code = 3, .log = okLog},
      {.name = "SQUISH with a trailing '/'",
       .files = {{"fido/squish.cfg", "ECHOAREA A nowhere/a\n"}, {"twits.lst", twits}},
       .args = {"twits.lst"}, .squish = "{D}/fido/",
       .out = B(kTotal0), .err = "Can't open message area \"NOWHERE/A\"\n", .code = 0},
      {.name = "SQUISH naming a directory whose case differs on disk",
       .files = {{"fido/SQUISH.CFG", "ECHOAREA A nowhere/a\n"}, {"twits.lst", twits}},
       .args = {"twits.lst"}, .squish = "{D}/FIDO",
       .out = B(kTotal0), .err = "Can't open message area \"NOWHERE/A\"\n", .code = 0},
      {.name = "SQUISH naming a directory without squish.cfg",
       .files = {{"fido/", ""}, {"squish.cfg", kCfg}, {"twits.lst", twits}},
       .args = {"twits.lst"}, .squish = "{D}/fido",
       .out = B(""), .err = "Error opening \"{D}/fido/squish.cfg\"\n", .code = 2},
      {.name = "SQUISH ending in '/': one '/' before squish.cfg",
       .files = {{"fido/", ""}, {"twits.lst", twits}},
       .args = {"twits.lst"}, .squish = "{D}/fido/",
       .out = B(""), .err = "Error opening \"{D}/fido/squish.cfg\"\n", .code = 2},
      {.name = "SQUISH unset: squish.cfg in the current directory",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}},
       .args = {"twits.lst"}, .squish = std::nullopt, .path = "{D}/nothing",
       .out = B(kTotal0), .err = kCantOpenEcho, .code = 0, .log = okLog},
      {.name = "SQUISH empty: squish.cfg along PATH",
       .files = {{"etc/squish.cfg", "ECHOAREA A nowhere/a\n"}, {"work/twits.lst", twits}},
       .args = {"twits.lst"}, .squish = "", .path = "{D}/bin:{D}/etc", .cwd = "work",
       .out = B(kTotal0), .err = "Can't open message area \"NOWHERE/A\"\n", .code = 0},
      {.name = "no squish.cfg anywhere",
       .files = {{"twits.lst", twits}},
       .args = {"twits.lst"}, .squish = std::nullopt, .path = "{D}/bin",
       .out = B(""), .err = "Error opening \"\"\n", .code = 2},
      {.name = "SQUISH too long",
       .files = {{"twits.lst", twits}},
       .args = {"twits.lst"}, .squish = "/" + std::string(4090, 's'),
       .out = B(""),
       .err = "Path too long (more than 4095 characters): \"/" + std::string(4090, 's') +
              "/squish.cfg\"\n",
       .code = 2},
  };
  for (const Case& c : cases) RunCase(c);
}

// The cases follow the order in which the program reads its input: toss log, squish.cfg, twit
// list. A toss log that fails therefore leaves no log, while a bad twit list comes after LOGFILE
// was opened and still gets Begin and End.
TEST(ProgramE2E, ReadersThroughTheProgram) {
  const std::string twits = "F Nobody Here\n";
  const std::string okLog = std::string(kBegin) + kEnd0;
  // The two long paths are 4096 characters each, one over the limit; the "/U" before the toss
  // log's name is not counted.
  const Case cases[] = {
      {.name = "toss log missing: before squish.cfg, so nothing is logged",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}},
       .args = {"/Umissing.log", "twits.lst"},
       .out = B(""), .err = "Error opening \"missing.log\"\n", .code = 1},
      {.name = "toss log empty",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}, {"toss.log", ""}},
       .args = {"/Utoss.log", "twits.lst"},
       .out = B(""), .err = "The toss log appears to be empty\n", .code = 1},
      {.name = "toss log too long a path",
       .files = {{"squish.cfg", kCfg}},
       .args = {"/U" + std::string(4096, 't')},
       .out = B(""),
       .err = "Path too long (more than 4095 characters): \"" + std::string(4096, 't') + "\"\n",
       .code = 1},
      {.name = "toss log selects areas by tag, CRLF and any case; '-U' takes an absolute path",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}, {"spool/toss.log", " two \r\nNet\r\n"}},
       .args = {"/N+", "-U{D}/spool/toss.log", "twits.lst"},
       .out = B(kTotal0),
       .err = "Can't open message area \"-$\"\nCan't open message area \"NOWHERE/NET\"\n",
       .code = 0, .log = okLog},
      {.name = "the last /U wins",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}, {"b.log", "ONE\n"}},
       .args = {"/Umissing.log", "/Ub.log", "twits.lst"},
       .out = B(kTotal0), .err = "Can't open message area \"NOWHERE/ONE\"\n", .code = 0, .log = okLog},
      {.name = "toss log naming no configured area",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", twits}, {"toss.log", "\n"}},
       .args = {"/Utoss.log", "twits.lst"},
       .out = B(""), .err = "No valid area definitions found\n", .code = 2, .log = okLog},
      {.name = "squish.cfg with comments and other keywords only",
       .files = {{"squish.cfg", "; x\nORIGIN y\n  ;ECHOAREA A a\n"}, {"twits.lst", twits}},
       .args = {"twits.lst"},
       .out = B(""), .err = "No valid area definitions found\n", .code = 2},
      {.name = "twit list missing: the log gets its End line",
       .files = {{"squish.cfg", kCfg}},
       .args = {"twits.lst"},
       .out = B(""), .err = "Error opening \"twits.lst\"\n", .code = 3, .log = okLog},
      {.name = "invalid twit line, counted after comments",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", "; one\n; two\nTo Someone\nF Later\n"}},
       .args = {"twits.lst"},
       .out = B(""), .err = "Invalid line (3) in \"twits.lst\"\nTo Someone\n", .code = 3, .log = okLog},
      {.name = "invalid CRLF twit line is shown as read",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", "F Fine\r\n  \r\n"}},
       .args = {"twits.lst"},
       .out = B(""), .err = "Invalid line (2) in \"twits.lst\"\n  \n", .code = 3, .log = okLog},
      {.name = "no valid twit",
       .files = {{"squish.cfg", kCfg}, {"twits.lst", ";\n\n"}},
       .args = {"twits.lst"},
       .out = B(""), .err = "No valid twit definitions found\n", .code = 3, .log = okLog},
      {.name = "twit list path too long",
       .files = {{"squish.cfg", kCfg}},
       .args = {"t" + std::string(4095, 'w')},
       .out = B(""),
       .err = "Path too long (more than 4095 characters): \"t" + std::string(4095, 'w') + "\"\n",
       .code = 3, .log = okLog},
      {.name = "CRLF squish.cfg, LOGFILE with trailing blanks and a case-variant directory",
       .files = {{"squish.cfg", "LOGFILE {D}/Logs/squish.log  \t\r\nECHOAREA A nowhere/a\r\n"},
                 {"logs/", ""},
                 {"twits.lst", "F X\r\n"}},
       .args = {"twits.lst"},
       .out = B(kTotal0), .err = "Can't open message area \"NOWHERE/A\"\n", .code = 0,
       .log = okLog, .logFile = "logs/squish.log"},
      {.name = "LOGFILE that cannot be opened: the next one is used",
       .files = {{"squish.cfg", "LOGFILE nodir/x.log\nLOGFILE squish.log\nLOGFILE other.log\nECHOAREA A nowhere/a\n"},
                 {"twits.lst", twits}},
       .args = {"twits.lst"},
       .out = B(kTotal0), .err = "Can't open message area \"NOWHERE/A\"\n", .code = 0, .log = okLog},
  };
  for (const Case& c : cases) RunCase(c);
}

// Does not go through RunCase, because two runs must share one directory for the second to find
// the log of the first.
TEST(ProgramE2E, LogAppendsToWhatIsThere) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  // Lower case on disk, while squish.cfg says LOGS: the log can be reached only if the directory
  // is looked up ignoring case.
  fs::create_directory(tmp.path() / "logs");
  WriteFile(dir + "/squish.cfg", "LOGFILE " + dir + "/LOGS/Squish.Log\nECHOAREA A nowhere/a\n");
  WriteFile(dir + "/twits.lst", "F X\n");
  WriteFile(dir + "/logs/Squish.Log", "+ 01 Jan 00:00:00 SQSH Earlier\n");
  for (int run = 0; run < 2; ++run) {
    // The members not named, such as path and program, keep the defaults of e2e::RunOptions.
    const e2e::RunResult r = e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir});
    EXPECT_EQ(r.code, 0);
  }
  // The file the user named is the one appended to: its case on disk is kept.
  EXPECT_FALSE(fs::exists(tmp.path() / "logs/squish.log"));
  // The earlier line must still come first, followed by one Begin and End pair for each run.
  // MaskLog puts BAD LINE before the earlier line, which shows that it was kept and not written by
  // these runs.
  EXPECT_EQ(e2e::MaskLog(ReadFile(dir + "/logs/Squish.Log")),
            "BAD LINE: + 01 Jan 00:00:00 SQSH Earlier\n" + std::string(kBegin) + kEnd0 + kBegin + kEnd0);
}

}  // namespace
