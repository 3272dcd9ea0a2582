// --help, -h and --version on both programs: answered on standard output with
// exit code 0, without the banner and without reading any file, while "/?" and
// every other argument of the filter keep their meaning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool/msgbase.h"
#include "e2e_support.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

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

const char kHelpAdded[] =
    "\n"
    "--area [TAG=]KIND:PATH\n"
    "            Filter this area (KIND squish, msg or jam) instead of those of\n"
    "            squish.cfg; may be given more than once\n"
    "--fidoconfig[=FILE]\n"
    "            Filter the areas of a fidoconfig file (FILE, else $FIDOCONFIG,\n"
    "            else /etc/fido/config) instead of those of squish.cfg\n"
    "--log FILE  Append the log to FILE instead of squish.cfg's LOGFILE\n"
    "--save-to [TAG=]KIND:PATH\n"
    "            Copy each message into this area (created when missing) before\n"
    "            killing it; the area itself is never filtered\n"
    "--dry-run   Show what would be killed; change no file, write no log\n"
    "-h, --help  Show this text on standard output\n"
    "--version   Show the name and version\n";

TEST(InfoOptions, FilterAnswersBeforeTheBannerAndReadsNothing) {
  const std::string help = std::string(kUsage) + kHelpAdded;
  const std::string banner = e2e::kBanner;
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  } cases[] = {
      {{"--help"}, help, "", 0},
      {{"-h"}, help, "", 0},
      {{"--version"}, "brackwen 1.05\n", "", 0},
      // The first one asked for decides; switches before it change nothing.
      {{"/E", "/Umissing.log", "--version", "--help"}, "brackwen 1.05\n", "", 0},
      {{"twits.lst", "-h", "--version"}, help, "", 0},
      // "/?" keeps its meaning, and what follows it is not examined.
      {{"/?", "--help"}, banner, kUsage, 0},
      {{"-?", "--version"}, banner, kUsage, 0},
      {{"--version", "/?"}, "brackwen 1.05\n", "", 0},
      // The value of --log or --area is no option of its own; a value left
      // out is no reason not to answer.
      {{"--log", "-h", "--version"}, "brackwen 1.05\n", "", 0},
      {{"--area", "/?", "-h"}, help, "", 0},
      {{"--area", "--help"}, help, "", 0},
      // "/?/x" is an absolute twit-list path, not the usage switch.
      {{"/?/x", "--version"}, "brackwen 1.05\n", "", 0},
      // Other spellings are still ignored switches: the run goes on and,
      // with no squish.cfg anywhere, ends as a run without one does.
      {{"-H"}, banner, "Error opening \"\"\n", 2},
      {{"--Help"}, banner, "Error opening \"\"\n", 2},
      {{"-version"}, banner, "Error opening \"\"\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir dir;
    e2e::RunOptions run;
    run.cwd = dir.path().string();
    run.args = c.args;
    run.path = dir / "nothing";  // no squish.cfg along PATH
    const e2e::RunResult r = e2e::Run(run);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the run left a file behind";
  }
}

TEST(InfoOptions, FilterHelpNeedsNoSetUp) {
  // A full setup with a log: --help and --version still read and write nothing.
  TempDir dir;
  WriteFile(dir / "squish.cfg", "LOGFILE squish.log\nECHOAREA A a\n");
  WriteFile(dir / "twits.lst", "F Some User\n");
  for (const char* opt : {"--help", "--version"}) {
    e2e::RunOptions run;
    run.cwd = dir.path().string();
    run.args = {"twits.lst", opt};
    run.squish = dir.path().string();
    const e2e::RunResult r = e2e::Run(run);
    EXPECT_EQ(r.code, 0) << opt;
    EXPECT_EQ(r.err, "") << opt;
    EXPECT_FALSE(fs::exists(dir / "squish.log")) << opt;
  }
}

TEST(InfoOptions, MsgbaseHelpAndVersion) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-h"}, msgbase::UsageText()},
      {{"--version"}, "msgbase 1.05\n"},
      {{"--home-zone", "2", "--version"}, "msgbase 1.05\n"},
  };
  for (const auto& c : cases) {
    e2e::RunOptions run;
    run.program = MSGBASE_BIN;
    run.args = c.args;
    const e2e::RunResult r = e2e::Run(run);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "") << c.args.back();
    EXPECT_EQ(r.code, 0) << c.args.back();
  }
  // The usage text names them.
  EXPECT_NE(msgbase::UsageText().find("  help, --help, -h      print this text\n"),
            std::string::npos);
  EXPECT_NE(msgbase::UsageText().find("  --version             print the name and version\n"),
            std::string::npos);
  // An option of its own after a command is still refused.
  e2e::RunOptions run;
  run.program = MSGBASE_BIN;
  run.args = {"list", "msg:nowhere", "--version"};
  const e2e::RunResult r = e2e::Run(run);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
