// The real program with --save-to: a run over the three kinds of area saving
// into each kind in turn, the save area listed among the areas, the dry run,
// a save area that cannot be made, and malformed values.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "msgapi/msgapi.h"
#include "support/areas.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::PlainMsg;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Builds one message to post. Every message gets ATTR_LOCAL, so the first test can check that the
// bit survives the copy into the save area. In ctrl each control line starts with \x01, with no
// separator between two of them.
PlainMsg Msg(const std::string& from, const std::string& subject, const std::string& ctrl,
             const std::string& text) {
  PlainMsg m;
  m.from = from;
  m.subject = subject;
  m.ctrl = ctrl;
  m.text = text;
  m.attrib = ATTR_LOCAL;
  return m;
}

// Each area's messages: a name twit, an address twit and a subject twit
// among friends; texts with SEEN-BY and PATH lines where echomail has them.
const std::vector<PlainMsg>& Squish() {
  // Built once and returned by reference. The tests index into it for expected contents, so the
  // order matters: entry [1] is posted as message #2. Reordering or adding entries changes the
  // numbers expected in the output and the log.
  static const std::vector<PlainMsg> v = {
      Msg("Ann", "Hi", "\x01MSGID: 2:5020/1 1", "Hello\r"),
      Msg("Pest", "Hi", "\x01MSGID: 2:5020/2 2\x01PID: X 1", "Buy\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r"),
      Msg("Bob", "Hi", "\x01MSGID: 9:9/9 3", "Hello again\r"),
  };
  return v;
}
const std::vector<PlainMsg>& MsgDir() {
  static const std::vector<PlainMsg> v = {
      Msg("Cy", "Buy now cheap", "\x01MSGID: 2:5020/3 4", "Cheap\r"),
      Msg("Dee", "Hi", "\x01MSGID: 2:5020/4 5", "Hi there\r"),
  };
  return v;
}
const std::vector<PlainMsg>& Jam() {
  // The literal is split after the second \x01 because a hex escape takes every hex digit that
  // follows it: the C of CHRS would otherwise become part of the escape.
  static const std::vector<PlainMsg> v = {
      Msg("Eve", "Hi", "\x01MSGID: 2:5020/5 6", "Hi\r"),
      Msg("Pest", "Again", "\x01MSGID: 2:5020/6 7\x01" "CHRS: CP866 2", "More\r"),
  };
  return v;
}

// One rule per kind of match, four hits in all: F takes Pest in both Squish and JAM, A takes 9:9/9
// through the wildcard, and S takes "Buy now cheap", although the rule is in lower case and gives
// only the start of the subject.
const char kTwits[] = "F Pest\nA 9:9/*\nS buy now\n";

// A fresh directory with the three areas and the twit list, made anew for each case because a run
// deletes from them. The area paths are relative, so they hold only with run.cwd set to that
// directory.
struct Areas {
  TempDir dir;
  e2e::RunOptions run;
  std::vector<std::string> areas = {"--area", "squish:echo", "--area", "msg:net", "--area",
                                    "jam:chat"};
  Areas() {
    // EXPECT, not ASSERT: a fatal assertion returns from its function, which a constructor does
    // not allow. A failed post is reported and the test goes on.
    EXPECT_EQ(testsupport::PostAll(dir / "echo", AREA_SQUISH, Squish()), "");
    EXPECT_EQ(testsupport::PostAll(dir / "net", AREA_MSGDIR, MsgDir()), "");
    EXPECT_EQ(testsupport::PostAll(dir / "chat", AREA_JAM, Jam()), "");
    WriteFile(dir / "twits.lst", kTwits);
    run.cwd = dir.path();
    run.path = dir / "nothing";
  }
  // Starts again from areas on each call, so options of an earlier run do not carry over, while an
  // entry added to areas stays for later runs. The twit list goes last, after the options and
  // their values.
  e2e::RunResult Filter(std::vector<std::string> extra) {
    run.args = areas;
    run.args.insert(run.args.end(), extra.begin(), extra.end());
    run.args.push_back("twits.lst");
    return e2e::Run(run);
  }
};

// A multiset, so a message saved or left twice shows up as a difference; the order is not
// compared.
std::multiset<std::string> Keys(const std::vector<PlainMsg>& msgs) {
  std::multiset<std::string> k;
  for (const PlainMsg& m : msgs) k.insert(testsupport::ContentKey(m));
  return k;
}

// An area that cannot be read gives the same empty set as an empty one, so compare against a size
// or content that is not empty.
std::multiset<std::string> KeysIn(const std::string& path, uint16_t type) {
  const auto msgs = testsupport::ReadAll(path, type);
  return msgs ? Keys(*msgs) : std::multiset<std::string>{};
}

// Bob is posted third but reported as #2: deleting Pest's #2 first moves him down by one.
const std::string kOut = "Scanning ECHO\n" + e2e::KillLine(2, "From", "Pest") +
                         e2e::KillLine(2, "Address", "9:9/9") + "Scanning NET\n" +
                         e2e::KillLine(1, "Subject", "Buy now cheap") + "Scanning CHAT\n" +
                         e2e::KillLine(2, "From", "Pest") + e2e::TotalLine(4);

TEST(SaveToE2E, EachKindKeepsWhatEveryKindDeletes) {
  const struct {
    const char* kind;
    uint16_t type;
  } saves[] = {{"squish", AREA_SQUISH}, {"msg", AREA_MSGDIR}, {"jam", AREA_JAM}};
  for (const auto& s : saves) {
    SCOPED_TRACE(s.kind);
    Areas t;
    // The save area is given the tag KEEP here, yet the log lines below name it KEPT, after its
    // path.
    const e2e::RunResult r =
        t.Filter({"--log", "run.log", "--save-to", std::string("KEEP=") + s.kind + ":kept"});
    // The kill lines are the same as without a save area.
    EXPECT_EQ(r.out, std::string(e2e::kBanner) + kOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    const std::string saved = ", saved as #";
    // The source numbers start over in each area, while the saved numbers run on from 1 to 4
    // across all three, since one save area takes every copy.
    EXPECT_EQ(e2e::MaskLog(ReadFile(t.dir / "run.log")),
              "\n+ <time> BRKW Begin, Brackwen 1.05\n"
              ": <time> BRKW (ECHO #2) From \"Pest\"" + saved + "1 in KEPT\n"
              ": <time> BRKW (ECHO #2) Address \"9:9/9\"" + saved + "2 in KEPT\n"
              ": <time> BRKW (NET #1) Subject \"Buy now cheap\"" + saved + "3 in KEPT\n"
              ": <time> BRKW (CHAT #2) From \"Pest\"" + saved + "4 in KEPT\n" + e2e::EndLine(4));
    // Every deleted message whole in the save area, in the order deleted.
    const auto kept = testsupport::ReadAll(t.dir / "kept", s.type);
    // Fatal, as the lines below dereference kept and index entries 0 to 3.
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), 4u);
    // Compared entry by entry, because Keys would not notice a wrong order.
    EXPECT_EQ(testsupport::ContentKey((*kept)[0]), testsupport::ContentKey(Squish()[1]));
    EXPECT_EQ(testsupport::ContentKey((*kept)[1]), testsupport::ContentKey(Squish()[2]));
    EXPECT_EQ(testsupport::ContentKey((*kept)[2]), testsupport::ContentKey(MsgDir()[0]));
    EXPECT_EQ(testsupport::ContentKey((*kept)[3]), testsupport::ContentKey(Jam()[1]));
    // Only this bit is tested, so other attributes the save area's format may add do no harm.
    for (const PlainMsg& m : *kept) EXPECT_EQ(m.attrib & ATTR_LOCAL, ATTR_LOCAL);
    EXPECT_EQ(KeysIn(t.dir / "echo", AREA_SQUISH), Keys({Squish()[0]}));
    EXPECT_EQ(KeysIn(t.dir / "net", AREA_MSGDIR), Keys({MsgDir()[1]}));
    EXPECT_EQ(KeysIn(t.dir / "chat", AREA_JAM), Keys({Jam()[0]}));
    EXPECT_TRUE(testsupport::CheckArea(t.dir / "kept", s.type).empty());

    // A second run finds nothing more, and adds nothing to the save area.
    const e2e::RunResult again = t.Filter({"--save-to", std::string(s.kind) + ":kept"});
    EXPECT_EQ(again.out, std::string(e2e::kBanner) + "Scanning ECHO\nScanning NET\nScanning CHAT\n" +
                             e2e::TotalLine(0));
    EXPECT_EQ(KeysIn(t.dir / "kept", s.type).size(), 4u);
  }
}

TEST(SaveToE2E, TheSaveAreaIsNeverScanned) {
  // Named among the areas, by the same path and by another one: its copies
  // match the twits, and would be deleted in turn.
  for (const std::string& named : {std::string("squish:kept"), std::string("squish:./sub/../kept")}) {
    SCOPED_TRACE(named);
    Areas t;
    // The second spelling goes through sub, which has to exist where the system looks up each part
    // of a path before it follows "..".
    fs::create_directory(t.dir / "sub");
    // Added last, so its turn would come after the other areas have filled it.
    t.areas.insert(t.areas.end(), {"--area", named});
    const e2e::RunResult r = t.Filter({"--save-to", "squish:kept"});
    EXPECT_EQ(r.out, std::string(e2e::kBanner) + kOut);
    EXPECT_EQ(KeysIn(t.dir / "kept", AREA_SQUISH).size(), 4u);
    // Already there before the run: still not scanned.
    const e2e::RunResult again = t.Filter({"--save-to", "squish:kept"});
    EXPECT_EQ(again.out.find("KEPT"), std::string::npos) << again.out;
    EXPECT_EQ(KeysIn(t.dir / "kept", AREA_SQUISH).size(), 4u);
  }
}

TEST(SaveToE2E, TheDryRunWritesNothing) {
  Areas t;
  const auto before = testsupport::ReadAll(t.dir / "echo", AREA_SQUISH);
  t.run.args = t.areas;
  t.run.args.insert(t.run.args.end(), {"--dry-run", "--save-to", "jam:kept", "twits.lst"});
  const e2e::RunResult r = e2e::Run(t.run);
  // The numbers are those of a real run: Bob is #2 here too, although Pest's message stays in
  // place.
  EXPECT_EQ(r.out, std::string(e2e::kBanner) + "Scanning ECHO\n" +
                       e2e::WouldKillLine(2, "From", "Pest") +
                       e2e::WouldKillLine(2, "Address", "9:9/9") + "Scanning NET\n" +
                       e2e::WouldKillLine(1, "Subject", "Buy now cheap") + "Scanning CHAT\n" +
                       e2e::WouldKillLine(2, "From", "Pest") + "\n4 messages would be killed\n");
  EXPECT_EQ(r.err, "");
  // The .jhr file holds a JAM base's headers; without it no save area was made.
  EXPECT_FALSE(fs::exists(t.dir / "kept.jhr"));
  EXPECT_EQ(KeysIn(t.dir / "echo", AREA_SQUISH).size(), 3u);
}

TEST(SaveToE2E, ACopyThatFailsKeepsTheMessage) {
  Areas t;
  // No directory to make the save area in: every copy fails, nothing is deleted.
  const e2e::RunResult r = t.Filter({"--log", "run.log", "--save-to", "jam:missing/dir/kept"});
  EXPECT_EQ(r.out, std::string(e2e::kBanner) + "Scanning ECHO\nScanning NET\nScanning CHAT\n" +
                       e2e::TotalLine(0));
  // The open error is expected once, not once per copy. Bob is #3 this time, since Pest's #2 was
  // not deleted before him.
  EXPECT_EQ(r.err,
            "Can't open message area \"MISSING/DIR/KEPT\"\n"
            "Can't save message #2 of \"ECHO\"\n"
            "Can't save message #3 of \"ECHO\"\n"
            "Can't save message #1 of \"NET\"\n"
            "Can't save message #2 of \"CHAT\"\n");
  // Failed copies do not change the exit code, unlike the malformed values below, which give 2.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(KeysIn(t.dir / "echo", AREA_SQUISH), Keys(Squish()));
  EXPECT_EQ(KeysIn(t.dir / "net", AREA_MSGDIR), Keys(MsgDir()));
  EXPECT_EQ(KeysIn(t.dir / "chat", AREA_JAM), Keys(Jam()));
  // The log has no line for a message that was matched but kept, and its total is 0.
  EXPECT_EQ(e2e::MaskLog(ReadFile(t.dir / "run.log")),
            "\n+ <time> BRKW Begin, Brackwen 1.05\n" + e2e::EndLine(0));
}

TEST(SaveToE2E, AMalformedValueEndsTheRun) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--save-to", "kept"}, "Invalid --save-to \"kept\": not [TAG=]KIND:PATH\n"},
      {{"--save-to", "zip:kept"},
       "Invalid --save-to \"zip:kept\": unknown kind \"zip\" (squish, msg or jam)\n"},
      {{"--save-to", "jam:"}, "Invalid --save-to \"jam:\": no PATH\n"},
      {{"--save-to"}, "--save-to needs a value\n"},
  };
  for (const auto& c : cases) {
    Areas t;
    // Not through Filter, which would add twits.lst at the end: the bare --save-to of the last
    // case would then take it as its value.
    t.run.args = t.areas;
    t.run.args.insert(t.run.args.end(), c.args.begin(), c.args.end());
    const e2e::RunResult r = e2e::Run(t.run);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, 2);
    // All three messages are still there, twits included: the run ended before it deleted anything
    // from this area.
    EXPECT_EQ(KeysIn(t.dir / "echo", AREA_SQUISH).size(), 3u);
  }
}

}  // namespace
