// The pure pieces of the program: command line, default twit list, word
// splitting and twit matching.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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
