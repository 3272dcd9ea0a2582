// Installing: cmake --install into a staging DESTDIR and the installed programs
// run from there, the Debian package's fields and contents, and the man pages
// (checked by whichever man-page tools the machine has).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tool/msgbase.h"
#include "e2e_support.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kBuild = BRK_BUILD_DIR;
const char kSystemPath[] = "/usr/local/bin:/usr/bin:/bin";

// The named program along PATH, or "" when the machine does not have it.
std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : kSystemPath);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path p = fs::path(dir.empty() ? "." : dir) / name;
    if (access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p)) return p.string();
  }
  return "";
}

// Runs a system tool with a plain PATH (and nothing else) in its environment.
e2e::RunResult Tool(const std::string& program, const std::vector<std::string>& args) {
  return e2e::Run({.args = args, .path = kSystemPath, .program = program});
}

// Decompresses a gzip file through the system's gzip.
std::string Gunzip(const std::string& file) {
  const e2e::RunResult r = Tool(FindTool("gzip"), {"-dc", file});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

// A setup for one filter run: a *.MSG area with a twit's message and another.
void MakeSetup(const std::string& dir) {
  fs::create_directories(dir + "/mail");
  WriteFile(dir + "/mail/1.msg", e2e::MsgFileBytes({.from = "Some Twit", .to = "All"}, "x\r"));
  WriteFile(dir + "/mail/2.msg", e2e::MsgFileBytes({.from = "Friend", .to = "All"}, "y\r"));
  WriteFile(dir + "/squish.cfg", "ECHOAREA MAIL mail\n");
}

// The installed tree's programs work from where they were put: the versions,
// one filter run with the default twit list beside the installed program, and
// msgbase on what the run left.
void RunInstalled(const std::string& bin) {
  e2e::RunResult r = e2e::Run({.args = {"--version"}, .program = bin + "/brackwen"});
  EXPECT_EQ(r.out, "brackwen 1.05\n");
  EXPECT_EQ(r.code, 0);
  r = e2e::Run({.args = {"--version"}, .program = bin + "/msgbase"});
  EXPECT_EQ(r.out, "msgbase 1.05\n");
  EXPECT_EQ(r.code, 0);

  TempDir work;
  const std::string dir = work.path().string();
  MakeSetup(dir);
  WriteFile(bin + "/brackwen.twt", "F Some Twit\n");
  r = e2e::Run({.cwd = dir, .squish = dir, .program = bin + "/brackwen"});
  fs::remove(bin + "/brackwen.twt");
  EXPECT_EQ(r.out, std::string(e2e::kBanner) +
                       "Scanning MAIL\n   Kill #1 - From \"Some Twit\"\n\n1 messages killed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  r = e2e::Run({.args = {"list", "msg:" + dir + "/mail"}, .program = bin + "/msgbase"});
  EXPECT_EQ(r.out, "2\t2\tFriend\tAll\t\n");
  EXPECT_EQ(r.code, 0);
}

TEST(Install, CmakeInstallIntoDestdirGivesWorkingProgramsAndPages) {
  TempDir stage;
  const std::string root = stage.path().string();
  const e2e::RunResult r =
      Tool("/usr/bin/env", {"DESTDIR=" + root, BRK_CMAKE_COMMAND, "--install", kBuild, "--prefix",
                            "/opt/brk"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Everything went under DESTDIR and nothing was written to the real prefix.
  EXPECT_FALSE(fs::exists("/opt/brk/bin/brackwen"));
  const std::string prefix = root + "/opt/brk";
  for (const char* page : {"brackwen", "msgbase"}) {
    const std::string installed = prefix + "/share/man/man1/" + page + ".1.gz";
    ASSERT_TRUE(fs::exists(installed)) << installed;
    EXPECT_EQ(Gunzip(installed), ReadFile(kBuild + "/man/" + page + ".1"));
  }
  EXPECT_TRUE(fs::exists(prefix + "/share/doc/brackwen/README.md"));
  RunInstalled(prefix + "/bin");
}

TEST(Install, DebianPackageHoldsBothProgramsAndPages) {
  const std::string dpkgDeb = FindTool("dpkg-deb");
  if (dpkgDeb.empty()) GTEST_SKIP() << "dpkg-deb is not installed: no Debian package to check";
  TempDir out;
  const std::string dir = out.path().string();
  e2e::RunResult r = e2e::Run({.cwd = kBuild,
                               .args = {"--config", kBuild + "/CPackConfig.cmake", "-G", "DEB",
                                        "-B", dir},
                               .path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "",
                               .program = BRK_CPACK_COMMAND});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string deb;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_NE(deb, "") << "no .deb made";
  EXPECT_EQ(fs::path(deb).filename().string().rfind("brackwen_1.05_", 0), 0u) << deb;

  r = Tool(dpkgDeb, {"-f", deb, "Package", "Version", "Section"});
  EXPECT_EQ(r.out, "Package: brackwen\nVersion: 1.05\nSection: mail\n");
  r = Tool(dpkgDeb, {"-f", deb, "Depends"});
  // The C and C++ run-time libraries the programs are linked with.
  EXPECT_NE(r.out.find("libc6"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("libstdc++6"), std::string::npos) << r.out;
  r = Tool(dpkgDeb, {"-f", deb, "Description"});
  EXPECT_EQ(r.out.rfind("global twit filter for Squish message bases and *.MSG areas\n ", 0), 0u)
      << r.out;

  r = Tool(dpkgDeb, {"-c", deb});
  for (const char* file : {"./usr/bin/brackwen", "./usr/bin/msgbase",
                           "./usr/share/man/man1/brackwen.1.gz",
                           "./usr/share/man/man1/msgbase.1.gz"}) {
    EXPECT_NE(r.out.find(std::string(" ") + file + "\n"), std::string::npos) << file;
  }
  // Unpacked, the programs run and the pages are the built ones.
  r = Tool(dpkgDeb, {"-x", deb, dir + "/root"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Gunzip(dir + "/root/usr/share/man/man1/msgbase.1.gz"),
            ReadFile(kBuild + "/man/msgbase.1"));
  RunInstalled(dir + "/root/usr/bin");
}

// ---------------------------------------------------------------------------
// The man pages.

std::vector<std::string> Pages() { return {kBuild + "/man/brackwen.1", kBuild + "/man/msgbase.1"}; }

TEST(ManPages, LintCleanWithEveryToolThereIs) {
  struct Linter {
    const char* tool;
    std::vector<std::string> args;  // the page is added last
  };
  const Linter linters[] = {
      {"groff", {"-man", "-ww", "-z"}},
      {"mandoc", {"-Tlint", "-W", "warning"}},
      {"man", {"--warnings", "-l"}},
  };
  int ran = 0;
  for (const Linter& l : linters) {
    const std::string tool = FindTool(l.tool);
    if (tool.empty()) continue;
    for (const std::string& page : Pages()) {
      std::vector<std::string> args = l.args;
      args.push_back(page);
      // man renders to standard output (no pager there); only warnings count.
      const e2e::RunResult r = Tool(tool, args);
      EXPECT_EQ(r.code, 0) << l.tool << " " << page << "\n" << r.err;
      EXPECT_EQ(r.err, "") << l.tool << " " << page;
      if (std::string(l.tool) == "man") {
        EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos);
      }
    }
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "none of groff, mandoc and man is installed: pages not linted";
}

// The pages keep up with the programs: the version the programs print, every
// option of the filter and every command of msgbase.
TEST(ManPages, NameTheVersionEveryOptionAndEveryCommand) {
  const std::string filter = ReadFile(kBuild + "/man/brackwen.1");
  const std::string tool = ReadFile(kBuild + "/man/msgbase.1");
  EXPECT_EQ(filter.rfind(".TH BRACKWEN 1 \"", 0), 0u);
  EXPECT_NE(filter.find("\"Brackwen 1.05\" \"User Commands\"\n"), std::string::npos);
  EXPECT_NE(tool.find("\"Brackwen 1.05\" \"User Commands\"\n"), std::string::npos);
  EXPECT_EQ(filter.find("@BRK_VERSION@"), std::string::npos);
  for (const char* entry : {".BR /E+ \", \" /L+ \", \" /N+ \", \" /P+\n", ".BI /U toss.log\n",
                            ".I twit_list\n", ".B /?\n", ".B \\-\\-dry\\-run\n",
                            "\\fB\\-\\-area\\fR [\\fITAG\\fB=\\fR]\\fIKIND\\fB:\\fIPATH\\fR\n",
                            ".BI \\-\\-log \" FILE\"\n",
                            "\\fB\\-\\-fidoconfig\\fR[\\fB=\\fIFILE\\fR]\n",
                            ".BR \\-\\-help \", \" \\-h\n", ".B \\-\\-version\n"}) {
    EXPECT_NE(filter.find(std::string(".TP\n") + entry), std::string::npos) << entry;
  }
  for (const char* section : {"SQUISH.CFG", "FIDOCONFIG", "TWIT LIST", "TOSS LOG", "LOG",
                              "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_NE(filter.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
  }
  // msgbase: each command of the usage text ("  NAME AREA ...") has its entry.
  std::stringstream usage(msgbase::UsageText());
  std::vector<std::string> commands;
  for (std::string line; std::getline(usage, line);) {
    const size_t end = line.find(" AREA");
    if (line.rfind("  ", 0) == 0 && line[2] != ' ' && end != std::string::npos &&
        line.find(' ', 2) == end)
      commands.push_back(line.substr(2, end - 2));
  }
  EXPECT_GE(commands.size(), 10u);
  for (const std::string& name : commands) {
    EXPECT_NE(tool.find(".TP\n.BI \"" + name + " "), std::string::npos) << name;
  }
  // The one command without an AREA.
  EXPECT_NE(
      msgbase::UsageText().find("\n  areas [--fidoconfig[=FILE] | --squish-cfg FILE] [--json]\n"),
      std::string::npos);
  EXPECT_NE(tool.find(".TP\n\\fBareas\\fR [\\fB\\-\\-fidoconfig\\fR"), std::string::npos);
  for (const char* section : {"AREAS", "COMMANDS", "OUTPUT", "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_NE(tool.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
  }
}

}  // namespace
