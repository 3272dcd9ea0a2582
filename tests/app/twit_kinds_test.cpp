// Address and subject twits: the patterns, the origin a message is judged by,
// the subject comparison, and how they meet the name twits in list order.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace {

using apptest::TestEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// Checks in process how a twit list is parsed, which address a message is judged by, and which
// entry of the list takes it. Parsed entries sit in the program's shared state, where MatchTwit
// and ListNeeds look them up, so the tests that use that state reset it before filling it and
// again when done. The origin found from a header and a MSGID is handed to MatchTwit along with
// the names and the subject. The last test holds the quick check of name lengths against
// MatchTwit's own answer, so that the shortcut can't skip a message that should be killed.
NODEADDR Addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  return NODEADDR{zone, net, node, point};
}

TEST(AddrPattern, Matches) {
  const struct {
    const char* pattern;
    NODEADDR addr;
    bool match;
  } cases[] = {
      {"2:5020/1234", Addr(2, 5020, 1234, 0), true},
      {"2:5020/1234", Addr(2, 5020, 1234, 5), false},  // the point left out is 0
      {"2:5020/1234", Addr(2, 5020, 1235, 0), false},
      {"2:5020/1234", Addr(1, 5020, 1234, 0), false},
      {"2:5020/1234", Addr(2, 5021, 1234, 0), false},
      {"2:5020/1234.0", Addr(2, 5020, 1234, 0), true},
      {"2:5020/1234.5", Addr(2, 5020, 1234, 5), true},
      {"2:5020/1234.5", Addr(2, 5020, 1234, 6), false},
      {"2:5020/1234.*", Addr(2, 5020, 1234, 0), true},
      {"2:5020/1234.*", Addr(2, 5020, 1234, 65535), true},
      {"2:5020/1234.*", Addr(2, 5020, 1233, 1), false},
      {"2:5020/*", Addr(2, 5020, 1, 0), true},
      {"2:5020/*", Addr(2, 5020, 9, 7), true},  // a '*' node without a point: every point
      {"2:5020/*", Addr(2, 5021, 1, 0), false},
      {"2:5020/*.0", Addr(2, 5020, 9, 7), false},
      {"2:5020/*.0", Addr(2, 5020, 9, 0), true},
      {"2:*/1234", Addr(2, 1, 1234, 0), true},
      {"2:*/1234", Addr(2, 1, 1234, 1), false},
      {"*:5020/1234", Addr(7, 5020, 1234, 0), true},
      {"*:*/*", Addr(65535, 0, 0, 3), true},
      {"02:05020/01234.00", Addr(2, 5020, 1234, 0), true},
      {"65535:65535/65535.65535", Addr(65535, 65535, 65535, 65535), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    app::ADDRPATTERN p;
    // ASSERT ends the whole test here, because matching against a pattern that failed to parse
    // would tell nothing.
    ASSERT_TRUE(app::ParseAddrPattern(c.pattern, &p));
    EXPECT_EQ(app::AddrMatches(p, c.addr), c.match);
  }
}

TEST(AddrPattern, MalformedAreInvalidLines) {
  TempDir dir;
  const std::string path = (dir.path() / "twits.lst").string();
  const char* const bad[] = {
      "2:5020",         "2:5020/",        "5020/1234",       ":5020/1234",   "2:5020/1234.",
      "2:5020/1234.5.6", "2:5020/12a4",   "2:5020/1234@fidonet", "2:5020/1234 x", "2:50*/1",
      "**:1/1",         "2:5020/65536",   "65536:1/1",       "2:5020/1.99999", "-2:5020/1",
      "2;5020/1",       "2:5020\\1234",   "2:5020/1234/5",
  };
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    // Each pattern gets fresh state and a fresh environment, so the error text compared below
    // comes from this one read.
    app::ResetState();
    TestEnv env;
    testsupport::ScopedEnv use(env);
    const std::string line = std::string("; first\nS fine\na ") + pattern + "\n";
    WriteFile(path, line);
    EXPECT_EQ(app::ReadTwitList(path), 0u);
    EXPECT_EQ(env.Stderr(), "Invalid line (3) in \"" + path + "\"\na " + pattern + "\n");
  }
  app::ResetState();
}

TEST(AddrPattern, ReaderKeepsKindsAndTexts) {
  TempDir dir;
  const std::string path = (dir.path() / "twits.lst").string();
  app::ResetState();
  TestEnv env;
  testsupport::ScopedEnv use(env);
  const std::string longSubject(80, 's');
  // Kinds are written here in either case and are expected back as capitals. The comment after the
  // address and the blank after "Buy now" must both be gone from the stored texts.
  WriteFile(path, "a 2:5020/*   ; a net\nS Buy now \nF Pest\ns " + longSubject + "\n");
  // The count is asserted because the entries are indexed up to t[3] below.
  ASSERT_EQ(app::ReadTwitList(path), 4u);
  EXPECT_EQ(env.Stderr(), "");
  const auto& t = app::CurrentState().twits;
  EXPECT_EQ(t[0].kind, 'A');
  EXPECT_EQ(t[0].whole, "2:5020/*");
  EXPECT_EQ(t[0].addr.zone, 2);
  EXPECT_EQ(t[0].addr.node, app::kAnyPart);
  // The pattern names no point; it comes from the '*' node.
  EXPECT_EQ(t[0].addr.point, app::kAnyPart);
  EXPECT_EQ(t[1].kind, 'S');
  EXPECT_EQ(t[1].whole, "Buy now");
  EXPECT_EQ(t[2].kind, 'F');
  EXPECT_EQ(t[3].kind, 'S');
  EXPECT_EQ(t[3].whole, longSubject);  // a subject text is not cut to a name's length
  app::ResetState();
}

// The MSGID counts only if its first word, up to a blank or tab, is a complete address; otherwise
// both address and text come from the header. A MSGID's text is kept as written, so "1:2/3.0"
// keeps its ".0" and a domain stays on. A header's text is built from its numbers, and a point of
// 0 is left out.
TEST(FindOrigin, MsgidElseHeader) {
  const std::optional<std::string_view> none;
  const struct {
    const char* label;
    std::optional<std::string_view> msgid;  // the first MSGID line's value
    NODEADDR header;
    NODEADDR addr;
    std::string text;
  } cases[] = {
      {"no MSGID: the header", none, Addr(2, 5020, 1234, 0), Addr(2, 5020, 1234, 0),
       "2:5020/1234"},
      {"no MSGID: the header, point written", none, Addr(2, 5020, 1234, 5),
       Addr(2, 5020, 1234, 5), "2:5020/1234.5"},
      {"MSGID with a point and a domain", "2:5020/1234.5@fidonet 1a2b3c4d", Addr(2, 5020, 99, 0),
       Addr(2, 5020, 1234, 5), "2:5020/1234.5@fidonet"},
      {"MSGID without a point", "1:2/3 0000abcd", Addr(9, 9, 9, 9), Addr(1, 2, 3, 0), "1:2/3"},
      {"MSGID's point 0 as written", "1:2/3.0 0000abcd", Addr(9, 9, 9, 9), Addr(1, 2, 3, 0),
       "1:2/3.0"},
      {"MSGID alone, no serial", "1:2/3", Addr(9, 9, 9, 9), Addr(1, 2, 3, 0), "1:2/3"},
      {"a tab after the address", "1:2/3\t1", Addr(9, 9, 9, 9), Addr(1, 2, 3, 0), "1:2/3"},
      {"MSGID of an e-mail address", "user@example.com 1234abcd", Addr(2, 5020, 1234, 0),
       Addr(2, 5020, 1234, 0), "2:5020/1234"},
      {"MSGID of a hex id only", "1a2b3c4d", Addr(2, 5020, 1234, 0), Addr(2, 5020, 1234, 0),
       "2:5020/1234"},
      {"an empty MSGID", "", Addr(2, 5020, 1234, 0), Addr(2, 5020, 1234, 0), "2:5020/1234"},
      {"MSGID with an empty domain", "1:2/3@ 1", Addr(2, 5020, 1234, 0), Addr(2, 5020, 1234, 0),
       "2:5020/1234"},
      {"MSGID with a number too large", "1:2/70000 1", Addr(2, 5020, 1234, 0),
       Addr(2, 5020, 1234, 0), "2:5020/1234"},
      {"MSGID with a part left out", "1:/3 1", Addr(4, 5, 6, 0), Addr(4, 5, 6, 0), "4:5/6"},
      {"MSGID with a dot and no point", "1:2/3. 1", Addr(4, 5, 6, 0), Addr(4, 5, 6, 0), "4:5/6"},
      {"MSGID with two points", "1:2/3.4.5 1", Addr(4, 5, 6, 0), Addr(4, 5, 6, 0), "4:5/6"},
      {"MSGID of zone and net only", "1:2 1", Addr(4, 5, 6, 0), Addr(4, 5, 6, 0), "4:5/6"},
      {"MSGID at the top of each part", "65535:65535/65535.65535 1", Addr(4, 5, 6, 0),
       Addr(65535, 65535, 65535, 65535), "65535:65535/65535.65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const app::MsgOrigin o = app::FindOrigin(c.header, c.msgid);
    EXPECT_EQ(o.addr.wZone, c.addr.wZone);
    EXPECT_EQ(o.addr.wNet, c.addr.wNet);
    EXPECT_EQ(o.addr.wNode, c.addr.wNode);
    EXPECT_EQ(o.addr.wPoint, c.addr.wPoint);
    EXPECT_EQ(o.text(), c.text);
  }
}

// Builds an entry directly, without the list reader: the name is cut to kTwitNameMax while the
// whole text is kept beside it, and the address is filled in for kind 'A' alone.
app::TWITENTRY Twit(char kind, const std::string& text) {
  app::TWITENTRY t{text.substr(0, app::kTwitNameMax), kind, text};
  if (kind == 'A') {
    // This is EXPECT because ASSERT can be used only in functions that return void.
    EXPECT_TRUE(app::ParseAddrPattern(text, &t.addr));
  }
  return t;
}

TEST(MatchTwit, SubjectsAddressesAndOrder) {
  const std::string subject71(71, 'q');
  // The first entry of the list that fits decides the word and the name, even if later ones fit
  // too. Case folding stops at a-z: the bytes E9 and C9 differ by 0x20, just as 'a' and 'A' do,
  // yet they must not match. The reported name is the message's own text, not the twit's: "buy
  // now" reports "Re: BUY NOW cheap".
  const struct {
    const char* label;
    std::vector<app::TWITENTRY> twits;
    std::string subject;
    const char* word;  // nullptr: no match
    std::string name;
  } cases[] = {
      {"subject contains the text", {Twit('S', "buy now")}, "Re: BUY NOW cheap", "Subject",
       "Re: BUY NOW cheap"},
      {"subject equal to the text", {Twit('S', "Buy now")}, "Buy now", "Subject", "Buy now"},
      {"only a-z fold", {Twit('S', "\xe9t\xe9")}, "\xc9T\xc9", nullptr, ""},
      {"a text longer than the subject", {Twit('S', "Buy now!")}, "Buy now", nullptr, ""},
      {"the whole 71 characters of a full field", {Twit('S', subject71)}, subject71, "Subject",
       subject71},
      {"a text beyond the field's 71", {Twit('S', subject71 + "q")}, subject71, nullptr, ""},
      {"address", {Twit('A', "2:5020/*")}, "x", "Address", "2:5020/1234.5@fidonet"},
      {"another net", {Twit('A', "2:5021/*")}, "x", nullptr, ""},
      {"the first in list order decides: address", {Twit('A', "2:*/*"), Twit('S', "x"),
       Twit('F', "Pest")}, "x", "Address", "2:5020/1234.5@fidonet"},
      {"the first in list order decides: subject", {Twit('S', "X"), Twit('A', "2:*/*")}, "x",
       "Subject", "x"},
      {"the first in list order decides: name", {Twit('F', "pest"), Twit('S', "x")}, "x", "From",
       "Pest"},
  };
  // One header serves all the cases. Its names stay the same and only the subject is rewritten for
  // each.
  MSGINFO mi;
  std::strcpy(mi.szFrom, "Pest");
  std::strcpy(mi.szTo, "All");
  const app::MsgOrigin origin{Addr(2, 5020, 1234, 5), "2:5020/1234.5@fidonet"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app::ResetState();
    app::CurrentState().twits = c.twits;
    // Clearing the field first removes the rest of a longer subject from an earlier case and ends
    // a shorter one with zeros, since the copy below adds no terminator.
    std::memset(mi.szSubject, 0, sizeof mi.szSubject);
    std::memcpy(mi.szSubject, c.subject.data(), std::min(c.subject.size(), sizeof mi.szSubject));
    const app::TwitMatch m = app::MatchTwit(app::MsgSeen{app::HeaderNames(mi), app::SubjectOf(mi), &origin});
    if (c.word == nullptr) {
      EXPECT_EQ(m.word, nullptr);
    } else {
      ASSERT_NE(m.word, nullptr);
      EXPECT_STREQ(m.word, c.word);
      EXPECT_EQ(m.name, c.name);
    }
  }
  app::ResetState();
}

// The two answers are independent and add up over the list: a subject twit asks for the record, an
// address twit for the control lines, and name twits for neither. With both an 'A' and an 'S'
// entry, both are true.
TEST(MatchTwit, NeedsOfTheList) {
  const struct {
    std::vector<app::TWITENTRY> twits;
    bool record, control;
  } cases[] = {
      {{Twit('T', "a"), Twit('F', "b"), Twit('B', "c")}, false, false},
      {{Twit('F', "b"), Twit('S', "c")}, true, false},
      // The record only when the MSGID gives no origin, which the scan finds out.
      {{Twit('A', "1:2/3"), Twit('F', "b")}, false, true},
      {{Twit('A', "1:2/3"), Twit('S', "b")}, true, true},
  };
  for (const auto& c : cases) {
    app::ResetState();
    app::CurrentState().twits = c.twits;
    const app::TwitNeeds n = app::ListNeeds();
    EXPECT_EQ(n.record, c.record);
    EXPECT_EQ(n.control, c.control);
  }
  app::ResetState();
}

// The lengths' check that lets a scan pass a message by without comparing its
// names: never false where the names match, and false for names of other
// lengths than every name twit's of their side.
TEST(NameLengths, PassesOnlyWhatNoTwitTakes) {
  const std::string longName = "Somebody With A Name Far Longer Than Thirty-Five Letters";
  const std::vector<std::vector<app::TWITENTRY>> lists = {
      {Twit('F', "Pest"), Twit('T', "Nuisance Person")},
      {Twit('B', longName)},
      {Twit('F', "Pest"), Twit('S', "Buy")},  // not names only: never passed by length
      {},
  };
  // Nine names on either side and two values of the flag make 162 combinations for each list. The
  // long name appears both whole and cut, so that both flag values meet both lengths.
  const std::vector<std::string> names = {"",     "pest",   "PEST!", "Pest",  "Nuisance Person",
                                          "x",    longName, longName.substr(0, app::kTwitNameMax),
                                          "Bob"};
  for (size_t l = 0; l < lists.size(); ++l) {
    app::ResetState();
    app::CurrentState().twits = lists[l];
    // The lengths must be built from the same list that MatchTwit finds in the state, or the two
    // answers could not be compared.
    const app::NameLengths lengths(lists[l]);
    int passed = 0;
    for (const std::string& from : names) {
      for (const std::string& to : names) {
        for (const bool whole : {false, true}) {
          SCOPED_TRACE(std::to_string(l) + ": \"" + from + "\" / \"" + to + "\"" + (whole ? " whole" : ""));
          const bool may = lengths.MayMatch(from.size(), to.size(), whole);
          const bool match = app::MatchTwit(app::MsgNames{from, to, whole}).word != nullptr;
          // The rule runs one way only. A "may match" without a match merely costs a comparison,
          // but a match that was ruled out would leave a twit's message alive.
          if (match) {
            EXPECT_TRUE(may);
          }
          if (!may) ++passed;
        }
      }
    }
    // Lists of names pass most of these by; a subject twit's list none.
    if (l == 2) {
      EXPECT_EQ(passed, 0);
    } else {
      EXPECT_GT(passed, 0);
    }
  }
  app::ResetState();
  // A name of a length a twit has is compared; one of another length is not.
  const app::NameLengths pest({Twit('F', "Pest")});
  EXPECT_TRUE(pest.MayMatch(4, 0, false));
  EXPECT_FALSE(pest.MayMatch(5, 4, false));  // the twit's length on the other side
  EXPECT_FALSE(pest.MayMatch(300, 300, true));
  const app::NameLengths huge({Twit('T', std::string(400, 'z'))});
  EXPECT_TRUE(huge.MayMatch(0, 400, true));  // lengths from 255 share one slot
  // A length of 300 is let through although the twit has 400 characters, because both fall into
  // the shared slot; the full comparison still has to decide.
  EXPECT_TRUE(huge.MayMatch(0, 300, true));
  // A 'T' twit looks at the receiver's side only, so 400 characters in the sender's name don't
  // count.
  EXPECT_FALSE(huge.MayMatch(400, 0, true));
}

}  // namespace
