// msgbase areas, run as a program: the areas of a fidoconfig file and of a
// squish.cfg, plain and as JSON, where the file is looked for, the reader's
// warnings and errors, and the usage errors of the command.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tool/msgbase.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The exit status is kept as it is; death by a signal becomes 128 plus the signal number. Signal
// 11 gives 139, so a crash cannot match an expected 0, 1 or 2.
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the built tool in dir with only env (and the sanitizers' options) in
// its environment.
ToolRun RunIn(const std::string& dir, const std::vector<std::string>& args,
              const std::vector<std::string>& env) {
  // The captured output gets a directory of its own, so the tool's working directory holds only
  // the fixtures.
  TempDir io;
  const std::string out = io / "out", err = io / "err";
  std::vector<std::string> envStrings = env;
  // execve replaces the whole environment, so the sanitizer settings have to be copied over by
  // hand. Unset ones are left out rather than passed as empty.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) envStrings.push_back(std::string(name) + "=" + v);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The output files are opened before chdir, so their paths resolve as they did in the parent.
    // A failure here ends with 126, apart from the 127 of a failed exec, and _exit keeps the child
    // from running the test program's exit handlers.
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr) ||
        chdir(dir.c_str()) != 0)
      _exit(126);
    std::vector<char*> argv;
    // argv and envp hold bare pointers into the argument and environment strings, which must stay
    // alive and unchanged until execve. Both arrays end with a null pointer.
    argv.push_back(const_cast<char*>(MSGBASE_BIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(MSGBASE_BIN, argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun r;
  // An exit code passes through; a kill by signal 6, say, is reported as 134.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// Every kind of area line, the storage from -b, the area defaults, a
// conditional on [module] and an include found beside the file.
const char kFidoConfig[] =
    "# the tossers' configuration\n"
    "set root=/srv/fido\n"
    "EchoAreaDefaults -b Squish\n"
    "EchoArea Chat [root]/chat -a 2:250/1 -d \"Chat, chat\" 2:250/2\n"
    "EchoArea \"Two Words\" \"jam dir/two\" -b Jam\n"
    "EchoArea PASS Passthrough -b Jam\n"
    "EchoAreaDefaults OFF\n"
    "EchoArea OPT opt -pass\n"
    "NetmailArea NETMAIL netmail -b MSG\n"
    "NetArea NET2 net2 -b squish\n"
    "LocalArea LOCAL local\n"
    "BadArea BAD bad -b jam\n"
    "if \"[module]\"==\"brackwen\"\n"
    "LocalArea MODULE module\n"
    "else\n"
    "LocalArea OTHER other\n"
    "endif\n"
    "include more.inc\n";
// The include is the last line of the main file, so this area must come last in the expected
// lists.
const char kMoreInc[] = "DupeArea DUPES dupes\n";

// Chat takes Squish from the defaults line and [root] from the set line, while -b Jam on the area
// itself overrides the default. After OFF, an area without -b is msg again, as LOCAL shows.
// Passthrough areas have an empty path whether the word Passthrough or -pass made them so. MODULE
// and not OTHER shows that [module] compared equal to the name tested.
const char kFidoAreas[] =
    "Chat\techo\tsquish\t/srv/fido/chat\n"
    "Two Words\techo\tjam\tjam dir/two\n"
    "PASS\techo\tpassthrough\t\n"
    "OPT\techo\tpassthrough\t\n"
    "NETMAIL\tnet\tmsg\tnetmail\n"
    "NET2\tnet\tsquish\tnet2\n"
    "LOCAL\tlocal\tmsg\tlocal\n"
    "BAD\tlocal\tjam\tbad\n"
    "MODULE\tlocal\tmsg\tmodule\n"
    "DUPES\tlocal\tmsg\tdupes\n";

// The same areas in the same order, one object to a line, with a comma after each but the last.
const char kFidoJson[] =
    "[\n"
    "{\"tag\":\"Chat\",\"kind\":\"echo\",\"storage\":\"squish\",\"path\":\"/srv/fido/chat\"},\n"
    "{\"tag\":\"Two Words\",\"kind\":\"echo\",\"storage\":\"jam\",\"path\":\"jam dir/two\"},\n"
    "{\"tag\":\"PASS\",\"kind\":\"echo\",\"storage\":\"passthrough\",\"path\":\"\"},\n"
    "{\"tag\":\"OPT\",\"kind\":\"echo\",\"storage\":\"passthrough\",\"path\":\"\"},\n"
    "{\"tag\":\"NETMAIL\",\"kind\":\"net\",\"storage\":\"msg\",\"path\":\"netmail\"},\n"
    "{\"tag\":\"NET2\",\"kind\":\"net\",\"storage\":\"squish\",\"path\":\"net2\"},\n"
    "{\"tag\":\"LOCAL\",\"kind\":\"local\",\"storage\":\"msg\",\"path\":\"local\"},\n"
    "{\"tag\":\"BAD\",\"kind\":\"local\",\"storage\":\"jam\",\"path\":\"bad\"},\n"
    "{\"tag\":\"MODULE\",\"kind\":\"local\",\"storage\":\"msg\",\"path\":\"module\"},\n"
    "{\"tag\":\"DUPES\",\"kind\":\"local\",\"storage\":\"msg\",\"path\":\"dupes\"}\n"
    "]\n";

// The three area keywords in any case, -$ and -0 directly after the path
// only; LOGFILE, comments and other keywords are no areas.
const char kSquishCfg[] =
    "; areas\n"
    "LOGFILE squish.log\n"
    "ECHOAREA Chat mail/Chat -$ -p2\n"
    "echoarea PASS mail/pass -0\n"
    "  EchoArea\tPSQ\tmail/psq -$ -0\n"
    "LOCALAREA Loc mail/loc\n"
    "NETAREA NetMail mail/net -$\n"
    "NETAREA Late mail/late x -$\n"
    "BADAREA Bad mail/bad -$\n"
    ";ECHOAREA GONE mail/gone\n";

// A passthrough area keeps its path here, unlike one from a fidoconfig file. PSQ carries both -$
// and -0, and -0 decides. Late has a word between its path and -$, so it stays msg. BADAREA is not
// among the three keywords and gives no line.
const char kSquishAreas[] =
    "Chat\techo\tsquish\tmail/Chat\n"
    "PASS\techo\tpassthrough\tmail/pass\n"
    "PSQ\techo\tpassthrough\tmail/psq\n"
    "Loc\tlocal\tmsg\tmail/loc\n"
    "NetMail\tnet\tsquish\tmail/net\n"
    "Late\tnet\tmsg\tmail/late\n";

// The expected out and err are whole texts, compared for equality, so an extra warning fails a
// case too.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after "areas"
  std::vector<std::string> env;
  std::string out;
  std::string err;
  int code;
};

// Each case gets a new directory with all the fixtures. The tool runs inside it, so the file names
// in expected messages are short relative ones and do not depend on the temporary path.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path().string();
    fs::create_directories(dir + "/etc");
    // The working directory is the parent of etc, so the bare name more.inc is found only if
    // includes are looked up beside the file that names them.
    WriteFile(dir + "/etc/config", kFidoConfig);
    WriteFile(dir + "/etc/more.inc", kMoreInc);
    WriteFile(dir + "/other.cfg", "EchoArea OTHER other -b Jam\n");
    WriteFile(dir + "/squish.cfg", kSquishCfg);
    WriteFile(dir + "/empty.cfg", "# nothing yet\n");
    // The first two lines each earn a warning and are passed over; the third shows that reading
    // goes on after them.
    WriteFile(dir + "/warn.cfg", "EchoArea A a `ls`\nEchoArea B b -b\nEchoArea C c\n");
    WriteFile(dir + "/loop.cfg", "EchoArea A a\ninclude loop.cfg\n");
    WriteFile(dir + "/open.cfg", "EchoArea A a\nEchoArea B `ls`\nifdef X\n");
    std::vector<std::string> args = {"areas"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = RunIn(dir, args, c.env);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
  }
}

// With no areas the plain form prints nothing, while the JSON form still prints an empty array, so
// that its output can be parsed.
TEST(MsgbaseAreas, ListsEveryAreaOfEitherConfiguration) {
  RunCases({
      {"fidoconfig", {"--fidoconfig=etc/config"}, {}, kFidoAreas, "", 0},
      {"fidoconfig as JSON", {"--json", "--fidoconfig=etc/config"}, {}, kFidoJson, "", 0},
      {"squish.cfg", {"--squish-cfg", "squish.cfg"}, {}, kSquishAreas, "", 0},
      {"squish.cfg as JSON",
       {"--squish-cfg", "squish.cfg", "--json"},
       {},
       "[\n{\"tag\":\"Chat\",\"kind\":\"echo\",\"storage\":\"squish\",\"path\":\"mail/Chat\"},\n"
       "{\"tag\":\"PASS\",\"kind\":\"echo\",\"storage\":\"passthrough\",\"path\":\"mail/pass\"},\n"
       "{\"tag\":\"PSQ\",\"kind\":\"echo\",\"storage\":\"passthrough\",\"path\":\"mail/psq\"},\n"
       "{\"tag\":\"Loc\",\"kind\":\"local\",\"storage\":\"msg\",\"path\":\"mail/loc\"},\n"
       "{\"tag\":\"NetMail\",\"kind\":\"net\",\"storage\":\"squish\",\"path\":\"mail/net\"},\n"
       "{\"tag\":\"Late\",\"kind\":\"net\",\"storage\":\"msg\",\"path\":\"mail/late\"}\n]\n",
       "",
       0},
      {"no area", {"--fidoconfig=empty.cfg"}, {}, "", "", 0},
      {"no area as JSON", {"--fidoconfig=empty.cfg", "--json"}, {}, "[]\n", "", 0},
      {"a squish.cfg without areas", {"--squish-cfg", "empty.cfg", "--json"}, {}, "[]\n", "", 0},
  });
}

// The order of choice is --squish-cfg or a file after --fidoconfig=, then FIDOCONFIG, then the
// system's file. A bare --fidoconfig names no file and leaves the choice to the environment.
TEST(MsgbaseAreas, FidoconfigFileFromTheOptionElseTheEnvironment) {
  std::vector<Case> cases = {
      {"no option: FIDOCONFIG", {}, {"FIDOCONFIG=etc/config"}, kFidoAreas, "", 0},
      {"--fidoconfig alone: FIDOCONFIG", {"--fidoconfig"}, {"FIDOCONFIG=etc/config"}, kFidoAreas,
       "", 0},
      {"=FILE wins", {"--fidoconfig=other.cfg"}, {"FIDOCONFIG=etc/config"},
       "OTHER\techo\tjam\tother\n", "", 0},
      {"--squish-cfg wins", {"--squish-cfg", "squish.cfg"}, {"FIDOCONFIG=etc/config"},
       kSquishAreas, "", 0},
      {"FIDOCONFIG naming no file", {}, {"FIDOCONFIG=etc/none"}, "",
       "msgbase: Error opening \"etc/none\"\n", 1},
  };
  // The default is the system's file, which this machine may have.
  if (!fs::exists("/etc/fido/config")) {
    // An unset and an empty FIDOCONFIG both lead to the default path. The expected text is the
    // failure to open it, so these two cases hold only where that file does not exist.
    cases.push_back(
        {"no FIDOCONFIG", {}, {}, "", "msgbase: Error opening \"/etc/fido/config\"\n", 1});
    cases.push_back({"an empty FIDOCONFIG", {"--fidoconfig"}, {"FIDOCONFIG="}, "",
                     "msgbase: Error opening \"/etc/fido/config\"\n", 1});
  }
  RunCases(cases);
}

// Warnings carry no "msgbase: " prefix and leave exit code 0. An error has the prefix, exits with
// 1 and prints no areas at all, even those read before it, such as A in loop.cfg.
TEST(MsgbaseAreas, ReaderWarningsAndErrorsGoToStandardError) {
  RunCases({
      {"warnings, each on a line of its own, and the rest listed",
       {"--fidoconfig=warn.cfg"},
       {},
       "C\techo\tmsg\tc\n",
       "\"warn.cfg\", line 1: command in backticks not run; line passed over\n"
       "\"warn.cfg\", line 2: storage kind missing after -b; area passed over\n",
       0},
      {"an include loop", {"--fidoconfig=loop.cfg"}, {}, "",
       "msgbase: \"loop.cfg\", line 2: include loop: \"loop.cfg\" -> \"loop.cfg\"\n", 1},
      {"a warning, then an ifdef without endif",
       {"--fidoconfig=open.cfg", "--json"},
       {},
       "",
       "\"open.cfg\", line 2: command in backticks not run; line passed over\n"
       "msgbase: \"open.cfg\", line 3: ifdef without endif\n",
       1},
      {"a squish.cfg that is not there", {"--squish-cfg", "none.cfg"}, {}, "",
       "msgbase: Error opening \"none.cfg\"\n", 1},
  });
}

// A mistake in the arguments exits with 2 and prints the reason followed by the full usage text,
// where a file that cannot be read exits with 1.
TEST(MsgbaseAreas, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--fidoconfig", "--squish-cfg", "squish.cfg"},
       "areas: --fidoconfig and --squish-cfg cannot be given together"},
      {{"--fidoconfig="}, "--fidoconfig= needs a file name"},
      // FILE only after '=': a word of its own is no option's value.
      {{"--fidoconfig", "etc/config"}, "areas: wrong number of arguments"},
      {{"--squish-cfg"}, "--squish-cfg needs a value"},
      {{"--squish-cfg", "--json"}, "--squish-cfg needs a value"},
      {{"--json=yes"}, "unknown option --json=yes for areas"},
      {{"--squish-cfg=squish.cfg"}, "unknown option --squish-cfg=squish.cfg for areas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir tmp;
    WriteFile(tmp / "squish.cfg", kSquishCfg);
    std::vector<std::string> args = {"areas"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // FIDOCONFIG names a file that exists, so the run cannot fail for want of a configuration; the
    // expected message must come from the argument check.
    const ToolRun r = RunIn(tmp.path().string(), args, {"FIDOCONFIG=squish.cfg"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "msgbase: " + std::string(c.reason) + "\n" + msgbase::UsageText());
    EXPECT_EQ(r.code, 2);
  }
}

}  // namespace
