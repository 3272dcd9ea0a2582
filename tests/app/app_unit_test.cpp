// The pure pieces of the program: command line, default twit list, word
// splitting and twit matching.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace {

struct SwitchCase {
  std::vector<std::string> args;
  bool proceeds;
  uint16_t echo, local, net, pass;
  std::string twit;  // "" = default kept
  std::string toss;
};

TEST(CommandLine, SwitchesAndPaths) {
  const SwitchCase cases[] = {
      {{}, true, 1, 0, 0, 0, "", ""},
      {{"/E+"}, true, 1, 0, 0, 0, "", ""},
      {{"/e+"}, true, 1, 0, 0, 0, "", ""},
      {{"-E+"}, true, 1, 0, 0, 0, "", ""},
      {{"/E+x"}, true, 1, 0, 0, 0, "", ""},
      {{"/Ex+"}, true, 0, 0, 0, 0, "", ""},  // only the third character counts
      {{"/E-"}, true, 0, 0, 0, 0, "", ""},
      {{"/E"}, true, 0, 0, 0, 0, "", ""},
      {{"/L+", "/N+", "/E"}, true, 0, 1, 1, 0, "", ""},
      {{"-p+", "/l+", "-n+"}, true, 1, 1, 1, 1, "", ""},
      {{"/N+", "/N"}, true, 1, 0, 0, 0, "", ""},
      {{"/X+", "/", "-", "", "+E"}, true, 1, 0, 0, 0, "", ""},
      {{"twits.lst"}, true, 1, 0, 0, 0, "twits.lst", ""},
      {{"9lives"}, true, 1, 0, 0, 0, "9lives", ""},
      {{"a.lst", "b.lst"}, true, 1, 0, 0, 0, "b.lst", ""},
      {{"../twits.lst", "./twits.lst", "_twits", ".twits"}, true, 1, 0, 0, 0, "", ""},
      {{"/home/sysop/twits.lst"}, true, 1, 0, 0, 0, "/home/sysop/twits.lst", ""},
      {{"/Utoss.log"}, true, 1, 0, 0, 0, "", "toss.log"},
      {{"-u/var/spool/toss.log"}, true, 1, 0, 0, 0, "", "/var/spool/toss.log"},
      // '/' with a further '/' names the twit list, even after /U.
      {{"/U/var/toss.log"}, true, 1, 0, 0, 0, "/U/var/toss.log", ""},
      {{"/Ua.log", "/Ub.log"}, true, 1, 0, 0, 0, "", "b.log"},
      {{"/Ua.log", "/U"}, true, 1, 0, 0, 0, "", ""},
      {{"/?"}, false, 1, 0, 0, 0, "", ""},
      {{"/E", "-?", "/L+", "late.lst"}, false, 0, 0, 0, 0, "", ""},
  };
  for (const SwitchCase& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    app::State st;
    st.twitPath = "default.twt";
    EXPECT_EQ(app::ParseCommandLine(c.args, st), c.proceeds);
    EXPECT_EQ(st.fEcho, c.echo);
    EXPECT_EQ(st.fLocal, c.local);
    EXPECT_EQ(st.fNet, c.net);
    EXPECT_EQ(st.fPassthru, c.pass);
    EXPECT_EQ(st.twitPath, c.twit.empty() ? "default.twt" : c.twit);
    EXPECT_EQ(st.tossPath, c.toss);
  }
}

TEST(CommandLine, AreaAndLogValues) {
  struct Area {
    std::string tag, path, openPath;
    uint16_t type;
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when sound; then the run proceeds
    std::vector<Area> areas;
    std::string log = "";
    std::string twit = "";  // "" = default kept
  };
  const Case cases[] = {
      {{"--area", "squish:Mail/Base"}, "", {{"", "MAIL/BASE", "Mail/Base", AREA_SQUISH}}},
      // In command-line order; the value is never the twit list, a later argument is.
      {{"--area", "chat=MSG:mail/chat", "--area", "Net=Jam:/var/jam/Net", "twits.lst"},
       "",
       {{"CHAT", "MAIL/CHAT", "mail/chat", AREA_MSGDIR}, {"NET", "/VAR/JAM/NET", "/var/jam/Net", AREA_JAM}},
       "",
       "twits.lst"},
      {{"--area", "SqUiSh:b", "--area", "jAM:c"},
       "",
       {{"", "B", "b", AREA_SQUISH}, {"", "C", "c", AREA_JAM}}},
      // The first colon ends KIND, and the last '=' before it ends TAG.
      {{"--area", "a=b=jam:x"}, "", {{"A=B", "X", "x", AREA_JAM}}},
      {{"--area", "msg:C:/x=y"}, "", {{"", "C:/X=Y", "C:/x=y", AREA_MSGDIR}}},
      {{"--log", "a.log", "--log", "Logs/B.log"}, "", {}, "Logs/B.log"},
      // A value that looks like a switch is still the value.
      {{"--log", "-h", "--area", "msg:/?"}, "", {{"", "/?", "/?", AREA_MSGDIR}}, "-h"},
      {{"--area"}, "--area needs a value\n", {}},
      {{"--log"}, "--log needs a value\n", {}},
      {{"--log", ""}, "--log needs a value\n", {}},
      // "--dry-run" is the next option: the value was left out.
      {{"--log", "--dry-run", "twits.lst"}, "--log needs a value\n", {}},
      {{"--area", "chat"}, "Invalid --area \"chat\": not [TAG=]KIND:PATH\n", {}},
      {{"--area", "sq:x"}, "Invalid --area \"sq:x\": unknown kind \"sq\" (squish, msg or jam)\n", {}},
      {{"--area", "A=squishy:x"},
       "Invalid --area \"A=squishy:x\": unknown kind \"squishy\" (squish, msg or jam)\n", {}},
      {{"--area", ":x"}, "Invalid --area \":x\": unknown kind \"\" (squish, msg or jam)\n", {}},
      {{"--area", "=msg:x"}, "Invalid --area \"=msg:x\": empty TAG\n", {}},
      {{"--area", "msg:"}, "Invalid --area \"msg:\": no PATH\n", {}},
      {{"--area", "chat=jam:"}, "Invalid --area \"chat=jam:\": no PATH\n", {}},
      // The first malformed argument ends the examination: no later one counts.
      {{"--area", "msg:a", "--area", "bad", "/?", "later.lst", "--log", "x"},
       "Invalid --area \"bad\": not [TAG=]KIND:PATH\n",
       {{"", "A", "a", AREA_MSGDIR}}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    app::State st;
    st.twitPath = "default.twt";
    EXPECT_EQ(app::ParseCommandLine(c.args, st), c.error.empty());
    EXPECT_EQ(st.argError, c.error);
    ASSERT_EQ(st.areaArgs.size(), c.areas.size());
    for (size_t i = 0; i < c.areas.size(); ++i) {
      EXPECT_EQ(st.areaArgs[i].tag, c.areas[i].tag) << i;
      EXPECT_EQ(st.areaArgs[i].area.path, c.areas[i].path) << i;
      EXPECT_EQ(st.areaArgs[i].area.openPath, c.areas[i].openPath) << i;
      EXPECT_EQ(st.areaArgs[i].area.type, c.areas[i].type) << i;
    }
    EXPECT_EQ(st.logArg, c.log);
    EXPECT_EQ(st.twitPath, c.twit.empty() ? "default.twt" : c.twit);
    EXPECT_FALSE(st.dryRun);
  }
  // "/?" before a malformed value still asks for the usage text: no error.
  app::State st;
  EXPECT_FALSE(app::ParseCommandLine({"/?", "--area", "bad"}, st));
  EXPECT_EQ(st.argError, "");
}

TEST(CommandLine, InfoRequestPassesOverOptionValues) {
  const struct {
    std::vector<std::string> args;
    app::InfoRequest want;
  } cases[] = {
      {{"--log", "-h"}, app::InfoRequest::None},
      {{"--log", "-h", "--version"}, app::InfoRequest::Version},
      // A value that begins with "--" is not taken: it is the option it names.
      {{"--log", "--help"}, app::InfoRequest::Help},
      {{"--area", "--version"}, app::InfoRequest::Version},
      // "/?" as a value is no usage switch.
      {{"--area", "/?", "-h"}, app::InfoRequest::Help},
      {{"/?", "--area", "-h"}, app::InfoRequest::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::FindInfoRequest(c.args), c.want) << c.args[0] << " " << c.args[1];
  }
}

TEST(CommandLine, DefaultTwitPath) {
  const struct {
    const char* self;
    const char* twit;
  } cases[] = {
      {"/usr/local/bin/brackwen", "/usr/local/bin/brackwen.twt"},
      {"/opt/fido/FILTER.EXE", "/opt/fido/FILTER.twt"},
      {"/opt/fido.d/filter", "/opt/fido.d/filter.twt"},
      {"/opt/a.b.c", "/opt/a.b.twt"},
      {"/opt/.brackwen", "/opt/.brackwen.twt"},
      {"brackwen", "brackwen.twt"},
      {"", ".twt"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::DefaultTwitPath(c.self), c.twit) << c.self;
}

TEST(Words, SkipBlanksAndSplitWord) {
  char text[] = " \t ECHOAREA\t CHAT  /mail/chat\t-$";
  char* keyword = app::SkipBlanks(text);
  EXPECT_EQ(keyword, text + 3);
  char* tag = app::SplitWord(keyword);
  EXPECT_STREQ(keyword, "ECHOAREA");
  char* path = app::SplitWord(tag);
  EXPECT_STREQ(tag, "CHAT");
  char* option = app::SplitWord(path);
  EXPECT_STREQ(path, "/mail/chat");
  EXPECT_STREQ(option, "-$");
  char* end = app::SplitWord(option);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(app::SplitWord(end), end);  // at the end: an empty rest, nothing written

  char trailing[] = "WORD  ";
  char* rest = app::SplitWord(trailing);
  EXPECT_STREQ(trailing, "WORD");
  EXPECT_EQ(*rest, '\0');
  EXPECT_EQ(rest, trailing + 6);

  char other[] = "A\vB\rC";  // only blanks and tabs separate words
  EXPECT_EQ(*app::SplitWord(other), '\0');
  EXPECT_EQ(std::strlen(other), 5u);
}

MSGINFO Header(const char* from, const char* to) {
  MSGINFO mi;
  // A name of 36 characters fills its field without a NUL, as a stored one may.
  std::memcpy(mi.szFrom, from, std::min(std::strlen(from), sizeof mi.szFrom));
  std::memcpy(mi.szTo, to, std::min(std::strlen(to), sizeof mi.szTo));
  return mi;
}

TEST(MatchTwit, Table) {
  struct Case {
    std::vector<app::TWITENTRY> twits;
    const char* from;
    const char* to;
    const char* word;  // nullptr: no match
    const char* name;
  };
  const Case cases[] = {
      {{{"SYSOP", 'T'}}, "Joe", "sysop", "To", "sysop"},
      {{{"SYSOP", 'T'}}, "Joe", "SysOp", "To", "SysOp"},
      {{{"SYSOP", 'T'}}, "SysOp", "Joe", nullptr, nullptr},
      {{{"joe bloggs", 'F'}}, "Joe Bloggs", "x", "From", "Joe Bloggs"},
      {{{"Joe Bloggs", 'F'}}, "x", "Joe Bloggs", nullptr, nullptr},
      {{{"Pest", 'B'}}, "Pest", "Pest", "From", "Pest"},
      {{{"Pest", 'B'}}, "x", "PEST", "To", "PEST"},
      {{{"Some User", 'B'}}, "Some User Jr", "Some Use", nullptr, nullptr},
      {{{"Some User", 'B'}}, "Some User ", "x", nullptr, nullptr},
      {{{"Some User", 'B'}}, "Some\tUser", "x", nullptr, nullptr},
      // Only a-z fold: accented bytes must be equal.
      {{{"J\xe9r\xf4me", 'F'}}, "J\xc9R\xd4ME", "x", nullptr, nullptr},
      {{{"J\xe9r\xf4me", 'F'}}, "J\xe9R\xf4ME", "x", "From", "J\xe9R\xf4ME"},
      // The first twit in list order decides.
      {{{"Bob", 'T'}, {"Ann", 'F'}}, "Ann", "Bob", "To", "Bob"},
      {{{"Ann", 'F'}, {"Bob", 'T'}}, "Ann", "Bob", "From", "Ann"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    app::ResetState();
    app::CurrentState().twits = c.twits;
    const MSGINFO mi = Header(c.from, c.to);
    const char* word = nullptr;
    const char* name = app::MatchTwit(mi, &word);
    if (c.word == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(word, c.word);
      EXPECT_STREQ(name, c.name);
      EXPECT_TRUE(name == mi.szFrom || name == mi.szTo);
    }
  }
  app::ResetState();
}

TEST(MatchTwit, WholeNamesAgainstTheWholeTwit) {
  const std::string name40 = "Wilhelmina Featherstonehaugh-Cholmondely";  // 40 characters
  const std::string cut35 = name40.substr(0, 35);
  ASSERT_EQ(name40.size(), 40u);
  // As the twit reader stores them: name cut to 35, whole as written.
  const app::TWITENTRY long40{cut35, 'B', name40};
  const app::TWITENTRY short35{cut35, 'F', cut35};
  struct Case {
    const char* label;
    std::vector<app::TWITENTRY> twits;
    app::MsgNames names;
    const char* word;  // nullptr: no match
    std::string name;
  };
  const Case cases[] = {
      {"a 40-character twit and the same whole name", {long40}, {name40, "x", true}, "From", name40},
      {"the same in other letter case, as the recipient", {long40},
       {"x", "WILHELMINA featherstonehaugh-cholmondely", true}, "To",
       "WILHELMINA featherstonehaugh-cholmondely"},
      {"a twit line of the first 35 characters only", {short35}, {name40, "x", true}, nullptr, ""},
      {"the 40-character twit and a whole name of its first 35", {long40}, {cut35, "x", true},
       nullptr, ""},
      {"a whole name one character longer than the twit", {long40}, {name40 + "e", "x", true},
       nullptr, ""},
      // Header names are cut to 35 characters, and so is the twit they meet.
      {"header names: the cut twit matches the cut name", {long40}, {cut35, "x", false}, "From",
       cut35},
      {"header names: the whole twit is not used", {long40}, {name40, "x", false}, nullptr, ""},
      {"the first twit in list order decides among whole names",
       {{"Ann", 'T', "Ann"}, {cut35, 'F', name40}}, {name40, "Ann", true}, "To", "Ann"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    app::ResetState();
    app::CurrentState().twits = c.twits;
    const app::TwitMatch m = app::MatchTwit(c.names);
    if (c.word == nullptr) {
      EXPECT_EQ(m.word, nullptr);
    } else {
      ASSERT_NE(m.word, nullptr);
      EXPECT_STREQ(m.word, c.word);
      EXPECT_EQ(m.name, c.name);
      // The name given back is the message's, not the twit's.
      const std::string_view from = c.names.from;
      const std::string_view to = c.names.to;
      EXPECT_TRUE(m.name.data() == from.data() || m.name.data() == to.data());
    }
  }
  app::ResetState();
}

TEST(MatchTwit, NameFieldWithoutTerminator) {
  // A stored header may fill all 36 bytes; the comparison stays inside the field.
  MSGINFO mi;
  std::memset(mi.szFrom, 'A', sizeof mi.szFrom);
  app::ResetState();
  std::memcpy(mi.szTo, "AAAA", 5);
  app::CurrentState().twits = {{std::string(35, 'A'), 'F'}};
  const char* word = nullptr;
  EXPECT_EQ(app::MatchTwit(mi, &word), nullptr);
  app::ResetState();
}

}  // namespace
