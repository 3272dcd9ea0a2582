// The real program with address and subject twits beside name twits, over a
// *.MSG area, a Squish base and a JAM base in one run: the words and texts of
// its kill lines and log lines, dry and real.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "msgapi/msgapi.h"
#include "support/areas.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Writes three message areas of different formats into one temporary directory, runs the program
// over them twice with the same twit list, and compares its output, exit code, log and leftovers
// with exact texts. The builders turn small tables of messages into files, and a message's place
// in its table becomes its number, which the expected lines refer to. The dry run has to come
// first, because the real run deletes messages and expects to find the areas as they were built.
// The last checks read the areas back to see who survived.
struct MsgSpec {
  const char* from;
  const char* subject;
  uint16_t origNet, origNode, destNet, destNode;
  std::string kludges;  // control lines at the start of the body, each ending in CR
};

// Files are numbered by position from 1.msg on, so adding or moving a row changes the numbers in
// the expected kill lines and in the final listing.
void WriteMsgArea(const std::string& dir, const std::vector<MsgSpec>& msgs) {
  fs::create_directories(dir);
  int n = 0;
  for (const MsgSpec& m : msgs) {
    e2e::MsgHeader h;
    h.from = m.from;
    h.to = "All";
    h.subject = m.subject;
    h.origNet = m.origNet;
    h.origNode = m.origNode;
    h.destNet = m.destNet;
    h.destNode = m.destNode;
    h.written = h.arrived = 0x6A002621;
    // The text follows the control lines directly, so a kludge without its ending CR would run
    // into "Text" and become one line with it.
    WriteFile(dir + "/" + std::to_string(++n) + ".msg", e2e::MsgFileBytes(h, m.kludges + "Text\r"));
  }
}

// The header's address and the control lines are set independently, so a row can give a message a
// MSGID that disagrees with its header.
struct BaseMsg {
  const char* from;
  const char* subject;
  NODEADDR orig;
  std::string ctrl;  // SOH-introduced lines
};

void WriteSquishBase(const std::string& base, const std::vector<BaseMsg>& msgs) {
  testsupport::SqBaseBuilder sq;
  for (const BaseMsg& b : msgs) {
    testsupport::SqMsgSpec m;
    m.from = b.from;
    m.to = "All";
    m.subject = b.subject;
    m.orig = b.orig;
    // The control block ends in a NUL that counts towards its length; a message without control
    // lines gets an empty block, not a lone NUL.
    m.ctrl = b.ctrl.empty() ? "" : b.ctrl + '\0';
    m.text = "Text\r";
    sq.Add(m);
  }
  // A failed ASSERT returns from this helper only. The test body goes on, and its later
  // comparisons fail as well.
  ASSERT_TRUE(sq.Write(base));
}

void WriteJamBase(const std::string& base, const std::vector<BaseMsg>& msgs) {
  std::vector<testsupport::PlainMsg> plain;
  for (const BaseMsg& b : msgs) {
    testsupport::PlainMsg m;
    m.from = b.from;
    m.subject = b.subject;
    m.orig = b.orig;
    m.ctrl = b.ctrl;
    plain.push_back(m);
  }
  ASSERT_EQ(testsupport::PostAll(base, AREA_JAM, plain), "");
}

// The set sorts the names, because directory_iterator promises no order.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The senders left in a base, in number order.
std::vector<std::string> Senders(const std::string& base, uint16_t type) {
  std::vector<std::string> out;
  // A base that can't be read gives an empty list, which then differs from the expected survivors
  // instead of crashing the test.
  if (const auto msgs = testsupport::ReadAll(base, type))
    for (const testsupport::PlainMsg& m : *msgs) out.push_back(m.from);
  return out;
}

TEST(TwitKindsE2E, ThreeKindsOfAreaInOneRun) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  // The order of these lines decides which word is reported. Netmail message 4 fits the name, the
  // net and the subject alike, and is reported as "From" because the F line comes first.
  WriteFile(dir + "/twits.lst",
            "F Pest\n"
            "A 2:5020/*      ; the whole net\n"
            "s buy now\n"
            "a 1:2/3.*\n");
  // Netmail: INTL and FMPT give the zone and the point of the header's origin.
  WriteMsgArea(dir + "/net",
               {
                   {"Ann", "Hello", 5020, 1, 5030, 9, "\x01INTL 2:5030/9 2:5020/1\r\x01""FMPT 7\r"},
                   {"Bob", "BUY NOW!", 5021, 1, 5030, 9, ""},
                   {"Cy", "Hello", 5020, 1, 5030, 9, ""},  // zone 0: not net 2:5020
                   {"Pest", "Buy now", 5020, 1, 5030, 9, "\x01INTL 2:5030/9 2:5020/1\r"},
                   {"Dee", "Hello", 5030, 2, 5030, 9, "\x01MSGID: 1:2/3.4@fidonet 12345678\r"},
                   // The MSGID's address wins over the header's, which a twit names.
                   {"Eve", "Hello", 5020, 1, 5030, 9,
                    "\x01INTL 2:5030/9 2:5020/1\r\x01MSGID: 3:3/3 abcd\r"},
               });
  fs::create_directories(dir + "/bases");
  // Bob's and Fay's MSGIDs hold no address, so their header's 2:5020/10 is what gets them killed.
  // Ann and Dee go by the MSGID, Cy by the subject. Gil has no MSGID and a header of 1:1/1, which
  // no pattern covers.
  WriteSquishBase(dir + "/bases/echo",
                  {
                      {"Ann", "Hi", {2, 5020, 10, 0}, "\x01MSGID: 2:5020/10.1 abcd"},
                      {"Bob", "Hi", {2, 5020, 10, 0}, "\x01MSGID: bob@example.com 1"},
                      {"Cy", "Re: Buy Now", {1, 1, 1, 0}, "\x01MSGID: 1:1/1 1"},
                      {"Dee", "Hi", {1, 1, 1, 0}, "\x01MSGID: 2:5020/10"},  // no serial: still an address
                      {"Fay", "Hi", {2, 5020, 10, 0}, "\x01MSGID: 1a2b3c4d"},
                      {"Gil", "Hi", {1, 1, 1, 0}, ""},
                  });
  fs::create_directories(dir + "/jam");
  // Bob alone fits nothing here: 1:1/1 is outside both patterns and "Hi" lacks the subject text.
  WriteJamBase(dir + "/jam/chat",
               {
                   {"Ann", "Hi", {2, 5020, 1234, 0}, "\x01MSGID: 2:5020/1234.5@fidonet 1a2b"},
                   {"Bob", "Hi", {1, 1, 1, 0}, "\x01MSGID: 1:1/1 1"},
                   {"Pest", "Hi", {1, 1, 1, 0}, ""},
                   {"Cy", "it's buy NOW", {1, 1, 1, 0}, ""},
                   {"Dee", "Hi", {2, 5020, 1, 0}, ""},  // no MSGID: the header's address
               });

  const std::vector<std::string> areas = {"--area", "msg:net", "--area", "squish:bases/echo",
                                          "--area", "jam:jam/chat"};
  e2e::RunOptions run;
  run.cwd = dir;
  run.path = dir + "/nothing";
  run.args = areas;
  // The arguments are a copy, so the area list stays unchanged for the second run.
  run.args.insert(run.args.begin(), "--dry-run");
  run.args.push_back("twits.lst");
  const e2e::RunResult dry = e2e::Run(run);
  const auto W = e2e::WouldKillLine;
  // The Squish lines nearly all say 1 because messages there move up when one before them is
  // killed, and the dry run counts as if that had happened. JAM messages keep their numbers, hence
  // 1, 3, 4 and 5. The total is 4 + 5 + 4 = 13.
  EXPECT_EQ(dry.out, std::string(e2e::kBanner) + "Scanning NET\n" + W(1, "Address", "2:5020/1.7") +
                         W(2, "Subject", "BUY NOW!") + W(4, "From", "Pest") +
                         W(5, "Address", "1:2/3.4@fidonet") + "Scanning BASES/ECHO\n" +
                         W(1, "Address", "2:5020/10.1") + W(1, "Address", "2:5020/10") +
                         W(1, "Subject", "Re: Buy Now") + W(1, "Address", "2:5020/10") +
                         W(1, "Address", "2:5020/10") + "Scanning JAM/CHAT\n" +
                         W(1, "Address", "2:5020/1234.5@fidonet") + W(3, "From", "Pest") +
                         W(4, "Subject", "it's buy NOW") + W(5, "Address", "2:5020/1") +
                         "\n13 messages would be killed\n");
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(dry.code, 0);
  // All six files must still be there, or the real run below would start from a changed area.
  EXPECT_EQ(Listing(dir + "/net").size(), 6u);

  run.args = areas;
  // The log's name is relative, so it lands in the run's working directory, where it is read back
  // below.
  run.args.insert(run.args.end(), {"--log", "run.log", "twits.lst"});
  const e2e::RunResult r = e2e::Run(run);
  const auto K = e2e::KillLine;
  EXPECT_EQ(r.out, std::string(e2e::kBanner) + "Scanning NET\n" + K(1, "Address", "2:5020/1.7") +
                       K(2, "Subject", "BUY NOW!") + K(4, "From", "Pest") +
                       K(5, "Address", "1:2/3.4@fidonet") + "Scanning BASES/ECHO\n" +
                       K(1, "Address", "2:5020/10.1") + K(1, "Address", "2:5020/10") +
                       K(1, "Subject", "Re: Buy Now") + K(1, "Address", "2:5020/10") +
                       K(1, "Address", "2:5020/10") + "Scanning JAM/CHAT\n" +
                       K(1, "Address", "2:5020/1234.5@fidonet") + K(3, "From", "Pest") +
                       K(4, "Subject", "it's buy NOW") + K(5, "Address", "2:5020/1") +
                       e2e::TotalLine(13));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  const auto L = e2e::LogKillLine;
  // Times differ from run to run, so they are masked before comparing. Each log line names its
  // area itself, as the log has no "Scanning" lines.
  EXPECT_EQ(e2e::MaskLog(ReadFile(dir + "/run.log")),
            "\n+ <time> BRKW Begin, Brackwen 1.05\n" + L("NET", 1, "Address", "2:5020/1.7") +
                L("NET", 2, "Subject", "BUY NOW!") + L("NET", 4, "From", "Pest") +
                L("NET", 5, "Address", "1:2/3.4@fidonet") +
                L("BASES/ECHO", 1, "Address", "2:5020/10.1") +
                L("BASES/ECHO", 1, "Address", "2:5020/10") +
                L("BASES/ECHO", 1, "Subject", "Re: Buy Now") +
                L("BASES/ECHO", 1, "Address", "2:5020/10") +
                L("BASES/ECHO", 1, "Address", "2:5020/10") +
                L("JAM/CHAT", 1, "Address", "2:5020/1234.5@fidonet") +
                L("JAM/CHAT", 3, "From", "Pest") + L("JAM/CHAT", 4, "Subject", "it's buy NOW") +
                L("JAM/CHAT", 5, "Address", "2:5020/1") + e2e::EndLine(13));
  // The remaining *.MSG files keep their names; nothing is renumbered to close the gaps.
  EXPECT_EQ(Listing(dir + "/net"), (std::set<std::string>{"3.msg", "6.msg"}));
  EXPECT_EQ(Senders(dir + "/bases/echo", AREA_SQUISH), (std::vector<std::string>{"Gil"}));
  EXPECT_EQ(Senders(dir + "/jam/chat", AREA_JAM), (std::vector<std::string>{"Bob"}));
}

}  // namespace
