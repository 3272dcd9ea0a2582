// The three readers in process: what each stores, what it reports, and the
// Squish log it opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "e2e_support.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace {

using apptest::ExitCalled;
using apptest::TestEnv;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The readers fill one global state, so it is reset on both sides of a test to keep lists and an
// open log from passing into the next one. TearDown runs before the members are destroyed, so the
// reset still happens with the temporary directory and the test environment in place.
class Readers : public ::testing::Test {
 protected:
  void SetUp() override { app::ResetState(); }
  void TearDown() override { app::ResetState(); }

  TempDir dir;
  TestEnv env;
  // Takes a reference to env and so must stay declared after it: members are built in order of
  // declaration and destroyed in reverse.
  testsupport::ScopedEnv use{env};
};

// The part of an area entry that the configuration cases compare. The same path is kept twice: for
// "Mail/B" path is "MAIL/B", for printing, and openPath is "Mail/B", as written.
struct Area {
  std::string path;
  std::string openPath;
  // In the expected values this is 2 where -$ stands among the options directly after the path and
  // 1 otherwise.
  uint16_t type;
  bool operator==(const Area&) const = default;
};

// Copies the selected areas out of the global state in stored order, so a comparison also checks
// that the order of the configuration is kept.
std::vector<Area> Areas() {
  std::vector<Area> out;
  for (const app::AREAENTRY& a : app::CurrentState().areas) out.push_back({a.path, a.openPath, a.type});
  return out;
}

// Turns the list into one string, such as "[MAIL/A|mail/a|1]", so that a failed comparison prints
// readable areas. The brackets keep an area with an empty path visible as "[||1]".
std::string Show(const std::vector<Area>& areas) {
  std::string s;
  for (const Area& a : areas) s += "[" + a.path + "|" + a.openPath + "|" + std::to_string(a.type) + "]";
  return s;
}

TEST_F(Readers, ConfigSelectsAreas) {
  struct Case {
    const char* name;
    std::string cfg;
    std::vector<std::string> args;   // switches
    std::vector<std::string> toss;   // toss tags (upper case), none: no toss log
    std::vector<Area> areas;         // empty: no area selected
  };
  // 2 + 1022 characters fill one read of 1024 exactly, so what the case appends on the same
  // physical line is taken as a new line and not as the rest of the comment.
  const std::string longComment = "; " + std::string(1022, 'x');
  // Options end at the first word after the path that is not one. "C c 1:234/5 -$" therefore stays
  // type 1, since -$ comes after the address, while "F f -$ 1:2/3 -0" gets type 2 and is not
  // treated as passthrough.
  const Case cases[] = {
      {"keywords in any case, paths upper-cased for printing",
       "echoarea A mail/a\nEchoArea B Mail/B\nECHOAREA C MAIL/c\n", {}, {},
       {{"MAIL/A", "mail/a", 1}, {"MAIL/B", "Mail/B", 1}, {"MAIL/C", "MAIL/c", 1}}},
      {"comments after blanks; a later ';' is part of the value",
       "   ; ECHOAREA X x\n\t;ECHOAREA Y y\nECHOAREA T p;q ;no\n", {}, {},
       {{"P;Q", "p;q", 1}}},
      {"tabs and blanks separate words",
       "\tECHOAREA\t\tTAG \t /mail/t\t-$\n", {}, {}, {{"/MAIL/T", "/mail/t", 2}}},
      {"a tag without a path", "ECHOAREA LONELY\nECHOAREA LONELY2   \n", {}, {},
       {{"", "", 1}, {"", "", 1}}},
      {"options right after the path, in either order",
       "ECHOAREA A a -$ -0\nECHOAREA B b -0 -$\nECHOAREA C c 1:234/5 -$\nECHOAREA D d -$x\n"
       "ECHOAREA E e -x -$\nECHOAREA F f -$ 1:2/3 -0\n",
       {}, {}, {{"C", "c", 1}, {"D", "d", 2}, {"E", "e", 2}, {"F", "f", 2}}},
      {"passthrough areas with /P+", "ECHOAREA A a -$ -0\nECHOAREA B b -0\n", {"/P+"}, {},
       {{"A", "a", 2}, {"B", "b", 1}}},
      {"default switches: echo areas only",
       "NETAREA N n\nLOCALAREA L l\nECHOAREA E e\nBADAREA X x\n", {}, {}, {{"E", "e", 1}}},
      {"local and netmail, no echo", "NETAREA N n\nLOCALAREA L l\nECHOAREA E e\n",
       {"/L+", "/N+", "/E"}, {}, {{"N", "n", 1}, {"L", "l", 1}}},
      {"toss log restricts by tag", "ECHOAREA CHAT c\nECHOAREA chat2 c2\nECHOAREA OTHER o\n", {},
       {"CHAT2", "CHAT"}, {{"C", "c", 1}, {"C2", "c2", 1}}},
      {"toss log and passthrough both count", "ECHOAREA CHAT c -0\nECHOAREA X x -0\n", {"/P+"},
       {"CHAT"}, {{"C", "c", 1}}},
      {"toss log with a passthrough area, switch off", "ECHOAREA CHAT c -0\n", {}, {"CHAT"}, {}},
      {"toss tags compared whole", "ECHOAREA VERY.LONG.AREA.TAG.BEYOND.24 v\nECHOAREA VERY.LONG.AREA.TAG.BEYOND.2 w\n",
       {}, {"VERY.LONG.AREA.TAG.BEYOND.24"}, {{"V", "v", 1}}},
      {"toss log naming no configured area", "ECHOAREA CHAT c\n", {}, {"NOTHERE", ""}, {}},
      {"only comments and other keywords", "; nothing\nORIGIN x\nLOGFILE\n\n", {}, {}, {}},
      {"CRLF lines and the DOS end mark", "ECHOAREA A a\r\nECHOAREA B b -$\r\n\x1a" "ECHOAREA C c\r\n",
       {}, {}, {{"A", "a", 1}, {"B", "b", 2}}},
      {"a line beyond 1024 characters goes on as another line",
       longComment + "ECHOAREA B b\n", {}, {}, {{"B", "b", 1}}},
      {"last line without a line end", "ECHOAREA A a", {}, {}, {{"A", "a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each case has to clear the areas, switches and tags
    // of the case before it.
    app::ResetState();
    // Hides the fixture's env on purpose: a fresh one per case means the output checked below
    // comes from this case alone.
    TestEnv env;
    testsupport::ScopedEnv useCase(env);
    app::State& st = app::CurrentState();
    // The switches must be in the state before the configuration is read, because area selection
    // depends on them: "B b -0" is taken only with /P+. A failed ASSERT leaves the whole test, not
    // just this case.
    ASSERT_TRUE(app::ParseCommandLine(c.args, st));
    // The tags are put in directly, without ReadTossLog, so they must already be upper case here.
    // Their order does not matter: CHAT2 before CHAT still gives the areas in configuration order.
    for (const std::string& t : c.toss) st.toss.push_back({t});
    // Marks that a toss log is in force. It has to agree with the tag count passed to
    // ReadSquishConfig, where 0 means that no tag restricts the areas.
    st.tossHeld = !c.toss.empty();
    const std::string cfg = dir / "squish.cfg";
    WriteFile(cfg, c.cfg);
    const size_t n = app::ReadSquishConfig(cfg, c.toss.size());
    EXPECT_EQ(n, c.areas.size());
    EXPECT_EQ(Show(Areas()), Show(c.areas));
    // Selecting nothing is reported on stderr and returns 0, whether the file has no area lines or
    // the switches and tags rule them out.
    EXPECT_EQ(env.Stderr(), c.areas.empty() ? "No valid area definitions found\n" : "");
    EXPECT_EQ(env.Stdout(), "");
    if (!c.areas.empty()) {
      EXPECT_TRUE(st.toss.empty());  // released once the configuration is read
      EXPECT_FALSE(st.tossHeld);
    }
  }
}

TEST_F(Readers, ConfigOpenErrors) {
  // One slash and 4095 letters make 4096 characters, one more than the limit, so this path is
  // refused with its own message and not with the open error.
  const std::string tooLong = "/" + std::string(4095, 'x');
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {dir / "missing.cfg", "Error opening \"" + (dir / "missing.cfg") + "\"\n"},
      {"", "Error opening \"\"\n"},
      {tooLong, "Path too long (more than 4095 characters): \"" + tooLong + "\"\n"},
  };
  for (const auto& c : cases) {
    app::ResetState();
    TestEnv env;
    testsupport::ScopedEnv useCase(env);
    EXPECT_EQ(app::ReadSquishConfig(c.path, 0), 0u);
    EXPECT_EQ(env.Stderr(), c.err);
    EXPECT_TRUE(app::CurrentState().areas.empty());
  }
}

// Covers the choice among several LOGFILE lines: a failed one is passed over without a message and
// the first that opens wins.
TEST_F(Readers, ConfigOpensTheLogOnce) {
  std::filesystem::create_directory(dir.path() / "logs");
  // The first LOGFILE cannot be opened, the second can (its directory differs in
  // case on disk and its trailing blanks are dropped), the third is passed over.
  WriteFile(dir / "squish.cfg",
            "LOGFILE " + (dir / "nodir/x.log") + "\n" +
                "LogFile " + (dir / "LOGS/Squish.Log") + " \t \n" +
                "LOGFILE " + (dir / "logs/other.log") + "\n" + "ECHOAREA A a\n");
  // The log exists beforehand, so the old text standing first in the expected result shows that
  // the reader appends to it.
  WriteFile(dir / "logs/Squish.Log", "old line\n");
  EXPECT_EQ(app::ReadSquishConfig(dir / "squish.cfg", 0), 1u);
  app::LogLine(':', "more");
  app::ResetState();  // closes the log
  EXPECT_EQ(e2e::MaskLog(ReadFile(dir / "logs/Squish.Log")),
            "BAD LINE: old line\n\n+ <time> BRKW Begin, Brackwen 1.05\n: <time> BRKW more\n");
  // A log that is merely tried would be created by opening it, so its absence shows that the third
  // line was not acted on.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs/other.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nodir"));
  EXPECT_EQ(env.Stderr(), "");
}

// With no existing file to match, the mixed case of the name must survive, even though the
// keywords are lower case here. The begin line is written by opening the log, without any LogLine
// call.
TEST_F(Readers, NewLogTakesTheNameAsWritten) {
  WriteFile(dir / "squish.cfg", "logfile " + (dir / "Brackwen.Log") + "\nechoarea a a\n");
  EXPECT_EQ(app::ReadSquishConfig(dir / "squish.cfg", 0), 1u);
  // The log has to be closed before it is read back.
  app::ResetState();
  EXPECT_EQ(e2e::MaskLog(ReadFile(dir / "Brackwen.Log")), "\n+ <time> BRKW Begin, Brackwen 1.05\n");
}

TEST_F(Readers, LogLineFormat) {
  WriteFile(dir / "squish.cfg", "LOGFILE " + (dir / "l.log") + "\nECHOAREA A a\n");
  platform::BrokenTime t;
  t.mday = 7;
  // Months count from 0, so 2 prints as Mar and 11 below as Dec.
  t.mon = 2;
  t.hour = 21;
  t.min = 4;
  t.sec = 55;
  // The clock must be set before the configuration is read, since opening the log stamps the begin
  // line.
  env.SetNow(t);
  ASSERT_EQ(app::ReadSquishConfig(dir / "squish.cfg", 0), 1u);
  t.mday = 31;
  t.mon = 11;
  t.hour = 0;
  t.min = 0;
  t.sec = 9;
  // Moving the clock while the log is open shows that the time is taken anew for each line. The
  // single-digit values check the padding with zeros.
  env.SetNow(t);
  app::LogLine(':', "(AREA #5) To \"x\"");
  app::ResetState();
  // Compared without MaskLog, as the times are fixed and are what is being tested.
  EXPECT_EQ(ReadFile(dir / "l.log"),
            "\n+ 07 Mar 21:04:55 BRKW Begin, Brackwen 1.05\n"
            ": 31 Dec 00:00:09 BRKW (AREA #5) To \"x\"\n");
}

// Writes the stored list as text, for example "T:To Me|F:From Me|". An empty list gives an empty
// string, which is what the cases with an invalid line expect.
std::string Twits() {
  std::string s;
  // The whole name follows a "+" where it is longer than the name kept.
  for (const app::TWITENTRY& t : app::CurrentState().twits)
    s += std::string(1, t.kind) + ":" + t.name + (t.whole != t.name ? "+" + t.whole : "") + "|";
  return s;
}

TEST_F(Readers, TwitList) {
  const std::string path = dir / "twits.lst";
  const std::string bad = "Invalid line (%d) in \"" + path + "\"\n";
  // Builds the expected message for a bad line. The number counts comments and empty lines too,
  // and text is the line as read, so it ends in a line feed only if the line had one. The first
  // "%d" is replaced, which stands ahead of the path.
  const auto invalid = [&](int line, const std::string& text) {
    std::string s = bad;
    s.replace(s.find("%d"), 2, std::to_string(line));
    return s + text;
  };
  const struct {
    const char* name;
    std::string content;
    // One invalid line makes the whole list fail: "F X" followed by a line of blanks gives 0 and
    // leaves nothing stored, although the first line is good.
    size_t count;
    std::string twits;
    std::string err;
  } cases[] = {
      {"kinds in either case", "t To Me\nf From Me\nb Both\nT A\nF B\nB C\n", 6,
       "T:To Me|F:From Me|B:Both|T:A|F:B|B:C|", ""},
      {"names with inner blanks, trailing blanks before a comment",
       "F Some User\nb Another Name ; noisy\n  T\t Tabbed\tName \t\n", 3,
       "F:Some User|B:Another Name|T:Tabbed\tName|", ""},
      {"comments and empty lines", "; list\n\n   ; indented\nF X\n\n", 1, "F:X|", ""},
      {"names cut to 35 characters, kept whole beside", "F " + std::string(40, 'n') + "\n", 1,
       "F:" + std::string(35, 'n') + "+" + std::string(40, 'n') + "|", ""},
      {"a name of 35 characters is whole", "T " + std::string(35, 'm') + " ; c\n", 1,
       "T:" + std::string(35, 'm') + "|", ""},
      {"CRLF lines", "F One\r\nT Two\r\n\x1a" "F Three\r\n", 2, "F:One|T:Two|", ""},
      {"a CR before the comment is trailing space", "F One\r;c\r\n", 1, "F:One|", ""},
      {"kind word TF", "TF Name\n", 0, "", invalid(1, "TF Name\n")},
      {"kind word To", "; c\n\nTo Name\nF Fine\n", 0, "", invalid(3, "To Name\n")},
      {"kind letter alone", "F\n", 0, "", invalid(1, "F\n")},
      {"kind letter and a comment", "F ; nobody\n", 0, "", invalid(1, "F ; nobody\n")},
      {"blanks only", "F X\n   \n", 0, "", invalid(2, "   \n")},
      {"unknown kind after comments", "; a\n; b\nX Name\n", 0, "", invalid(3, "X Name\n")},
      {"the line as read, CRLF read as LF", "F A\r\nQ B\r\n", 0, "", invalid(2, "Q B\n")},
      {"a last line without its end", "F A\nQ B", 0, "", invalid(2, "Q B")},
      {"comments only", "; a\n;b\n\n", 0, "", "No valid twit definitions found\n"},
      {"empty file", "", 0, "", "No valid twit definitions found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::ResetState();
    TestEnv env;
    testsupport::ScopedEnv useCase(env);
    WriteFile(path, c.content);
    EXPECT_EQ(app::ReadTwitList(path), c.count);
    EXPECT_EQ(Twits(), c.twits);
    EXPECT_EQ(env.Stderr(), c.err);
  }
}

TEST_F(Readers, TwitListLongLineIsSeveralLines) {
  // 511 characters make one line; the rest is the next line and is numbered so.
  const std::string path = dir / "twits.lst";
  WriteFile(path, "F " + std::string(509, 'a') + "Q rest\n");
  EXPECT_EQ(app::ReadTwitList(path), 0u);
  EXPECT_EQ(env.Stderr(), "Invalid line (2) in \"" + path + "\"\nQ rest\n");
}

// Brackets make empty tags countable: "a", a blank line, an empty line and "b" give "[A][][][B]".
std::string Tags() {
  std::string s;
  for (const app::TOSSENTRY& t : app::CurrentState().toss) s += "[" + t.tag + "]";
  return s;
}

TEST_F(Readers, TossLog) {
  const std::string path = dir / "toss.log";
  const struct {
    const char* name;
    std::string content;
    // Blank lines count as entries here, unlike in the twit list, so only a file with nothing
    // before its end or end mark is reported as empty.
    size_t count;
    std::string tags;
    std::string err;
  } cases[] = {
      {"tags upper-cased and trimmed", "chat\n  Fido.Net \t\r\nLOCAL\n", 3, "[CHAT][FIDO.NET][LOCAL]", ""},
      {"an empty line is an empty tag", "\n", 1, "[]", ""},
      {"blank lines count", "a\n   \n\nb", 4, "[A][][][B]", ""},
      {"long tags kept whole", std::string(60, 't') + "\n", 1, "[" + std::string(60, 'T') + "]", ""},
      {"CRLF and the end mark", "one\r\ntwo\r\n\x1athree\r\n", 2, "[ONE][TWO]", ""},
      {"empty file", "", 0, "", "The toss log appears to be empty\n"},
      {"only the end mark", "\x1a" "chat\n", 0, "", "The toss log appears to be empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::ResetState();
    TestEnv env;
    testsupport::ScopedEnv useCase(env);
    WriteFile(path, c.content);
    EXPECT_EQ(app::ReadTossLog(path), c.count);
    EXPECT_EQ(Tags(), c.tags);
    EXPECT_EQ(env.Stderr(), c.err);
  }
}

TEST_F(Readers, ListOpenErrors) {
  const std::string missing = dir / "none";
  const std::string tooLong = std::string(4096, 'y');
  const std::string longMsg = "Path too long (more than 4095 characters): \"" + tooLong + "\"\n";
  // Both list readers have the same signature and must fail in the same way, so one loop serves
  // them.
  for (const auto& read : {app::ReadTwitList, app::ReadTossLog}) {
    for (const auto& [path, err] : {std::pair{missing, "Error opening \"" + missing + "\"\n"},
                                    std::pair{tooLong, longMsg}}) {
      app::ResetState();
      TestEnv env;
      testsupport::ScopedEnv useCase(env);
      EXPECT_EQ(read(path), 0u);
      EXPECT_EQ(env.Stderr(), err);
    }
  }
  // Exactly the longest path is not refused for its length.
  app::ResetState();
  TestEnv env;
  testsupport::ScopedEnv useCase(env);
  // 4095 characters pass the length check, but no file has such a name, so the failure must now
  // come from the open and carry the other message.
  const std::string longest = std::string(4095, 'z');
  EXPECT_EQ(app::ReadTwitList(longest), 0u);
  EXPECT_EQ(env.Stderr(), "Error opening \"" + longest + "\"\n");
}

// A file that grows between the counting and the filling pass: the filling pass
// stores no more than was counted.
TEST_F(Readers, FileGrowsBetweenPasses) {
  const std::string path = dir / "file";
  const struct {
    const char* name;
    // A plain function pointer, so that the three readers fit one table. The configuration reader
    // takes a second argument and is wrapped in a lambda without captures, which converts to this
    // type.
    size_t (*read)(const std::string&);
    std::string first;
    std::string added;
    size_t count;
  } cases[] = {
      {"config", [](const std::string& p) { return app::ReadSquishConfig(p, 0); },
       "ECHOAREA A a\nECHOAREA B b\n", "ECHOAREA C c\nECHOAREA D d\n", 2},
      {"twit list", app::ReadTwitList, "F A\nF B\n", "F C\nF D\n", 2},
      {"toss log", app::ReadTossLog, "A\nB\n", "C\nD\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::ResetState();
    WriteFile(path, c.first);
    int opens = 0;
    // Called before a text file is opened. The first open is the counting pass; at the second, the
    // file is replaced by a longer one, so the filling pass meets four entries where two were
    // counted.
    env.beforeOpenText = [&](const std::string&) {
      if (++opens == 2) WriteFile(path, c.first + c.added);
    };
    EXPECT_EQ(c.read(path), c.count);
    const app::State& st = app::CurrentState();
    // Each reader fills just one of the three lists and the reset emptied the others, so the sum
    // is the size of that list.
    EXPECT_EQ(st.areas.size() + st.twits.size() + st.toss.size(), c.count);
    // Makes sure the file really grew between two passes; with a single open the checks above
    // would pass without testing anything.
    EXPECT_EQ(opens, 2);
  }
  // The hook refers to local variables of this test, while env belongs to the fixture and outlives
  // them.
  env.beforeOpenText = nullptr;
}

TEST_F(Readers, FileShrinksBetweenPasses) {
  const std::string path = dir / "twits";
  WriteFile(path, "F A\nF B\n");
  int opens = 0;
  env.beforeOpenText = [&](const std::string&) {
    // Two entries were counted, but the filling pass finds only a comment. The result must follow
    // what was actually stored: 0 and the usual message, with no empty entries left over from the
    // count.
    if (++opens == 2) WriteFile(path, "; gone\n");
  };
  EXPECT_EQ(app::ReadTwitList(path), 0u);
  EXPECT_EQ(env.Stderr(), "No valid twit definitions found\n");
  env.beforeOpenText = nullptr;
}

}  // namespace
