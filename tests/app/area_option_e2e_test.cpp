// The real program with --area and --log: areas named on the command line
// instead of squish.cfg's (Squish, *.MSG, JAM), malformed values, the log
// file, and the toss log's tags.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.h"
#include "msgapi/msgapi.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// The expected lines of a run, short.
const auto& Kill = e2e::KillLine;
const auto& WouldKill = e2e::WouldKillLine;
const auto& LogKill = e2e::LogKillLine;
const auto& End = e2e::EndLine;
const auto& Total = e2e::TotalLine;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const char kNoLog[] = "<none>";
const char kBegin[] = "\n+ <time> BRKW Begin, Brackwen 1.05\n";

std::string B(const std::string& rest) { return std::string(e2e::kBanner) + rest; }

// A *.MSG message file from and to the names given.
std::string MsgFile(const std::string& from, const std::string& to) {
  e2e::MsgHeader h;
  h.from = from;
  h.to = to;
  h.subject = "Hello";
  h.written = h.arrived = 0x6A002621;  // 1 Jan 1999, 13:16:00
  h.attrib = 0x0100;
  return e2e::MsgFileBytes(h, "Some text\r");
}

// The files of a message directory: n.msg -> {from, to}.
void WriteMsgArea(const std::string& dir,
                  const std::map<int, std::pair<std::string, std::string>>& msgs) {
  fs::create_directories(dir);
  for (const auto& [n, names] : msgs)
    WriteFile(dir + "/" + std::to_string(n) + ".msg", MsgFile(names.first, names.second));
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

e2e::RunResult RunIn(const std::string& dir, const std::vector<std::string>& args,
                     std::optional<std::string> squish) {
  e2e::RunOptions run;
  run.cwd = dir;
  run.args = args;
  run.squish = std::move(squish);
  run.path = dir + "/nothing";  // no squish.cfg along PATH either
  return e2e::Run(run);
}

// A JAM base written byte by byte from the format's description, apart from
// the library's codecs: the library writes names from MSGINFO, so it cannot
// make the names longer than 35 characters that this is about.
uint32_t JamCrc(std::string_view text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    crc ^= (c >= 'A' && c <= 'Z') ? c + 32u : c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return crc;  // not inverted at the end
}

void Le16(std::string& s, uint16_t v) {
  for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Subfield(std::string& s, uint16_t loId, const std::string& data) {
  Le16(s, loId);
  Le16(s, 0);
  Le32(s, static_cast<uint32_t>(data.size()));
  s += data;
}

// Messages first, first + 1, ... with these From and To names, every one live.
void WriteJamBase(const std::string& base,
                  const std::vector<std::pair<std::string, std::string>>& msgs, uint32_t first = 1) {
  const uint32_t date = 915196560;  // 1 Jan 1999, 13:16:00
  std::string jhr = "JAM";
  jhr.push_back('\0');
  Le32(jhr, date);                                    // DateCreated
  Le32(jhr, 1);                                       // ModCounter
  Le32(jhr, static_cast<uint32_t>(msgs.size()));      // ActiveMsgs
  Le32(jhr, 0xFFFFFFFFu);                             // PasswordCRC: none
  Le32(jhr, first);                                   // BaseMsgNum
  jhr.resize(1024, '\0');
  std::string jdt, jdx;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& [from, to] = msgs[i];
    const std::string text = "Text of message " + std::to_string(i + 1) + "\r";
    std::string sub;
    Subfield(sub, 0, "1:2/3");  // OADDRESS
    Subfield(sub, 2, from);     // SENDERNAME
    Subfield(sub, 3, to);       // RECEIVERNAME
    Subfield(sub, 6, "Hello");  // SUBJECT
    const uint32_t at = static_cast<uint32_t>(jhr.size());
    jhr += "JAM";
    jhr.push_back('\0');
    Le16(jhr, 1);  // Revision
    Le16(jhr, 0);
    Le32(jhr, static_cast<uint32_t>(sub.size()));
    Le32(jhr, 0);            // TimesRead
    Le32(jhr, 0xFFFFFFFFu);  // MSGIDcrc: none
    Le32(jhr, 0xFFFFFFFFu);  // REPLYcrc: none
    Le32(jhr, 0);            // ReplyTo
    Le32(jhr, 0);            // Reply1st
    Le32(jhr, 0);            // ReplyNext
    Le32(jhr, date);         // DateWritten
    Le32(jhr, 0);            // DateReceived
    Le32(jhr, date);         // DateProcessed
    Le32(jhr, static_cast<uint32_t>(first + i));  // MessageNumber
    Le32(jhr, 0x01000001u);  // Attribute: LOCAL, TYPEECHO
    Le32(jhr, 0);            // Attribute2
    Le32(jhr, static_cast<uint32_t>(jdt.size()));   // Offset
    Le32(jhr, static_cast<uint32_t>(text.size()));  // TxtLen
    Le32(jhr, 0xFFFFFFFFu);  // PasswordCRC
    Le32(jhr, 0);            // Cost
    ASSERT_EQ(jhr.size() - at, 76u);
    jhr += sub;
    jdt += text;
    Le32(jdx, JamCrc(to));
    Le32(jdx, at);
  }
  WriteFile(base + ".jhr", jhr);
  WriteFile(base + ".jdt", jdt);
  WriteFile(base + ".jdx", jdx);
  WriteFile(base + ".jlr", "");
}

void CollectFault(const char* text, void* pv) {
  static_cast<std::vector<std::string>*>(pv)->push_back(text);
}

// The faults the library finds in the base; "cannot check" when it cannot look.
std::vector<std::string> JamFaults(const std::string& base) {
  std::vector<std::string> faults;
  if (AreaCheck(base.c_str(), AREA_JAM, CollectFault, &faults) != 0) faults.push_back("cannot check");
  return faults;
}

// Number -> whole From name of every message the library opens, from the
// first live one to the highest.
std::map<uint32_t, std::string> JamSenders(const std::string& base) {
  std::map<uint32_t, std::string> senders;
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, AREA_JAM);
  if (ha == nullptr) return senders;
  const uint32_t first = ha->pOps->UidToNum(ha, 0, UMATCH_UP);
  for (uint64_t n = first == 0 ? uint64_t{ha->dwMsgHighest} + 1 : first; n <= ha->dwMsgHighest; ++n) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, static_cast<MSGNUM>(n));
    if (h == nullptr) continue;
    MSGINFO mi;
    const char* from = nullptr;
    const char* to = nullptr;
    if (ha->pOps->MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu &&
        MsgWholeNames(h, &from, &to) == 1)
      senders[static_cast<uint32_t>(n)] = from;
    ha->pOps->MsgClose(h);
  }
  ha->pOps->AreaClose(ha);
  return senders;
}

TEST(AreaOptionE2E, JamBaseComparesWholeNames) {
  const std::string name40 = "Wilhelmina Featherstonehaugh-Cholmondely";
  const std::string other40 = "Maximilian Alexander Vandersteen-Baptist";
  const std::string other35 = other40.substr(0, 35);
  ASSERT_EQ(name40.size(), 40u);
  ASSERT_EQ(other40.size(), 40u);
  ASSERT_NE(other35.back(), ' ');  // the twit reader keeps the line's 35 characters
  // A twit line of 40 characters, and one that holds the first 35 of another name.
  const std::string twits = "F " + name40 + "\nT " + other35 + "\n";
  const std::vector<std::pair<std::string, std::string>> msgs = {
      {"Ann", "All"},              // 1
      {name40, "All"},             // 2: the 40-character twit: killed
      {name40 + "s", "All"},       // 3: longer than the twit: kept
      {"Bob", other40},            // 4: the twit holds only its first 35: kept
      {"Cy", other35},             // 5: exactly the 35-character twit: killed
      {"WILHELMINA featherstonehaugh-CHOLMONDELY", "All"},  // 6: case folded: killed
      {"Dee", "All"},              // 7
  };

  TempDir tmp;
  const std::string dir = tmp.path().string();
  fs::create_directories(dir + "/jam");
  const std::string base = dir + "/jam/chat";
  WriteJamBase(base, msgs);
  WriteFile(dir + "/twits.lst", twits);
  APISETUP setup{};
  setup.wApiVersion = 1;
  ASSERT_EQ(ApiInit(&setup), 0);
  EXPECT_EQ(JamFaults(base), std::vector<std::string>{});
  const std::map<uint32_t, std::string> before = JamSenders(base);
  ASSERT_EQ(before.size(), msgs.size());

  // The dry run's numbers are the real run's: JAM numbers never move.
  const e2e::RunResult dry =
      RunIn(dir, {"--dry-run", "--area", "jam:jam/Chat", "twits.lst"}, std::nullopt);
  EXPECT_EQ(dry.out, B("Scanning JAM/CHAT\n" + WouldKill(2, "From", name40) +
                       WouldKill(5, "To", other35) +
                       WouldKill(6, "From", "WILHELMINA featherstonehaugh-CHOLMONDELY") +
                       "\n3 messages would be killed\n"));
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(JamSenders(base), before);

  const e2e::RunResult r =
      RunIn(dir, {"--area", "Chat=JAM:jam/Chat", "--log", "run.log", "twits.lst"}, std::nullopt);
  EXPECT_EQ(r.out, B("Scanning JAM/CHAT\n" + Kill(2, "From", name40) + Kill(5, "To", other35) +
                     Kill(6, "From", "WILHELMINA featherstonehaugh-CHOLMONDELY") + Total(3)));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(e2e::MaskLog(ReadFile(dir + "/run.log")),
            std::string(kBegin) + LogKill("JAM/CHAT", 2, "From", name40) +
                LogKill("JAM/CHAT", 5, "To", other35) +
                LogKill("JAM/CHAT", 6, "From", "WILHELMINA featherstonehaugh-CHOLMONDELY") +
                End(3));
  EXPECT_EQ(JamFaults(base), std::vector<std::string>{});
  // The kept messages keep their numbers.
  EXPECT_EQ(JamSenders(base), (std::map<uint32_t, std::string>{
                                  {1, "Ann"}, {3, name40 + "s"}, {4, "Bob"}, {7, "Dee"}}));
  ApiTerm();
}

// A base whose old messages were packed away numbers its first message far
// above 1: the scan begins there (it would otherwise try four billion
// numbers). One made with a BaseMsgNum of 0 has a message 0, scanned too.
TEST(AreaOptionE2E, JamBaseNumberedFromItsFirstMessage) {
  for (const uint32_t first : {4000000000u, 0u}) {
    SCOPED_TRACE(first);
    TempDir tmp;
    const std::string dir = tmp.path().string();
    const std::string base = dir + "/chat";
    WriteJamBase(base, {{"Twit", "All"}, {"Ann", "All"}, {"Twit", "Cy"}}, first);
    WriteFile(dir + "/twits.lst", "F Twit\n");
    const e2e::RunResult r = RunIn(dir, {"--area", "jam:chat", "twits.lst"}, std::nullopt);
    EXPECT_EQ(r.out, B("Scanning CHAT\n" + Kill(first, "From", "Twit") + Kill(first + 2LL, "From", "Twit") +
                       Total(2)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    APISETUP setup{};
    setup.wApiVersion = 1;
    ASSERT_EQ(ApiInit(&setup), 0);
    EXPECT_EQ(JamFaults(base), std::vector<std::string>{});
    EXPECT_EQ(JamSenders(base), (std::map<uint32_t, std::string>{{first + 1, "Ann"}}));
    ApiTerm();
  }
}

TEST(AreaOptionE2E, MalformedValuesEndTheRunBeforeAnyFileIsRead) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--area"}, "--area needs a value\n"},
      {{"twits.lst", "--area", "--dry-run"}, "--area needs a value\n"},
      {{"--area", "chat"}, "Invalid --area \"chat\": not [TAG=]KIND:PATH\n"},
      {{"--area", "Chat=ezycom:x"},
       "Invalid --area \"Chat=ezycom:x\": unknown kind \"ezycom\" (squish, msg or jam)\n"},
      {{"--area", "=msg:chat"}, "Invalid --area \"=msg:chat\": empty TAG\n"},
      {{"--area", "CHAT=Jam:"}, "Invalid --area \"CHAT=Jam:\": no PATH\n"},
      // The toss log would be read first, and fail: the arguments are judged before.
      {{"/Umissing.log", "--area", "msg:chat", "--area", "squish"},
       "Invalid --area \"squish\": not [TAG=]KIND:PATH\n"},
      {{"--log"}, "--log needs a value\n"},
      {{"--log", "--dry-run", "twits.lst"}, "--log needs a value\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    TempDir tmp;
    const std::string dir = tmp.path().string();
    WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA CHAT chat\n");
    WriteFile(dir + "/twits.lst", "F Pest\n");
    WriteMsgArea(dir + "/chat", {{1, {"Pest", "All"}}});
    const e2e::RunResult r = RunIn(dir, c.args, dir);
    EXPECT_EQ(r.out, B(""));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(fs::exists(dir + "/squish.log"));
    EXPECT_EQ(Listing(dir + "/chat"), std::set<std::string>{"1.msg"});
  }
}

TEST(AreaOptionE2E, ScansExactlyTheAreasGivenInTheirOrder) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  // squish.cfg names a log and an area full of twits: neither may be touched.
  WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA OTHER other\n");
  WriteMsgArea(dir + "/other", {{1, {"Pest", "All"}}});
  WriteFile(dir + "/twits.lst", "F Pest\nT Victim\n");
  WriteMsgArea(dir + "/mail/chat",
               {{1, {"Ann", "All"}}, {2, {"Pest", "All"}}, {3, {"Bob", "All"}}, {5, {"x", "VICTIM"}}});
  testsupport::SqBaseBuilder sq;
  const std::vector<std::pair<std::string, std::string>> sqMsgs = {
      {"Ann", "All"}, {"Pest", "All"}, {"pest", "Bob"}, {"Cy", "All"}, {"Dee", "victim"}};
  for (const auto& [from, to] : sqMsgs) {
    testsupport::SqMsgSpec m;
    m.from = from;
    m.to = to;
    m.text = "Text\r";
    sq.Add(m);
  }
  fs::create_directories(dir + "/bases");
  ASSERT_TRUE(sq.Write(dir + "/bases/echo"));

  // /E would select no area of squish.cfg: it does not apply to these.
  const e2e::RunResult r = RunIn(
      dir, {"/E", "--area", "msg:Mail/Chat", "--area", "Echo=squish:bases/echo", "twits.lst"}, dir);
  EXPECT_EQ(r.out, B("Scanning MAIL/CHAT\n" + Kill(2, "From", "Pest") + Kill(5, "To", "VICTIM") +
                     "Scanning BASES/ECHO\n" + Kill(2, "From", "Pest") + Kill(2, "From", "pest") +
                     Kill(3, "To", "victim") + Total(5)));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(dir + "/squish.log"));
  EXPECT_EQ(Listing(dir + "/other"), std::set<std::string>{"1.msg"});
  EXPECT_EQ(Listing(dir + "/mail/chat"), (std::set<std::string>{"1.msg", "3.msg"}));
  const testsupport::SqBaseReader rd(dir + "/bases/echo");
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(rd.CheckInvariants(), "");
  std::vector<std::string> left;
  for (uint32_t n = 1; n <= rd.Header().dwMsgCount; ++n) {
    const auto m = rd.MessageByNumber(n);
    ASSERT_TRUE(m.has_value()) << n;
    left.push_back(m->info.szFrom);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"Ann", "Cy"}));
}

// Runs of the program over *.MSG areas: the log (--log, LOGFILE) and /U with tags.
struct Case {
  const char* name;
  std::string cfg = "";  // squish.cfg in the run directory; "" for none (SQUISH then names nothing)
  std::map<std::string, std::string> files = {};  // other files, relative to the run directory
  std::vector<std::string> args;
  std::string out;  // after the banner
  std::string err;
  int code;
  std::map<std::string, std::string> logs = {};  // file -> masked content, or kNoLog: must not exist
};

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir tmp;
  const std::string dir = tmp.path().string();
  // Three areas, each with one twit message and one other.
  for (const char* area : {"chat", "net", "loose"}) {
    WriteMsgArea(dir + "/" + area, {{1, {"Pest", area}}, {2, {"Fine", area}}});
  }
  if (!c.cfg.empty()) WriteFile(dir + "/squish.cfg", c.cfg);
  WriteFile(dir + "/twits.lst", "F Pest\n");
  for (const auto& [name, content] : c.files) {
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    WriteFile(dir + "/" + name, content);
  }
  const e2e::RunResult r =
      RunIn(dir, c.args, c.cfg.empty() ? dir + "/nowhere" : dir);
  EXPECT_EQ(r.out, B(c.out));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, c.code);
  for (const auto& [file, want] : c.logs) {
    const std::string path = dir + "/" + file;
    if (want == kNoLog) {
      EXPECT_FALSE(fs::exists(path)) << file;
    } else {
      EXPECT_EQ(fs::exists(path) ? e2e::MaskLog(ReadFile(path)) : kNoLog, want) << file;
    }
  }
}

TEST(AreaOptionE2E, LogFile) {
  const std::string chatKilled = "Scanning CHAT\n" + Kill(1, "From", "Pest") + Total(1);
  const std::string chatLogged = std::string(kBegin) + LogKill("CHAT", 1, "From", "Pest") + End(1);
  const std::string cfg = "LOGFILE squish.log\nECHOAREA CHAT chat\n";
  const Case cases[] = {
      {.name = "--area without --log: no log at all",
       .cfg = "",
       .args = {"--area", "msg:chat", "twits.lst"},
       .out = chatKilled, .err = "", .code = 0,
       .logs = {{"squish.log", kNoLog}}},
      {.name = "--area with --log",
       .cfg = "",
       .files = {{"logs/run.log", ""}},
       .args = {"--area", "msg:chat", "--log", "logs/run.log", "twits.lst"},
       .out = chatKilled, .err = "", .code = 0,
       .logs = {{"logs/run.log", chatLogged}}},
      {.name = "--log wins over LOGFILE, which is not even created",
       .cfg = cfg,
       .args = {"--log", "run.log", "twits.lst"},
       .out = chatKilled, .err = "", .code = 0,
       .logs = {{"run.log", chatLogged}, {"squish.log", kNoLog}}},
      {.name = "--log appends to what is there; the last --log counts",
       .cfg = cfg,
       .files = {{"run.log", "+ 01 Jan 00:00:00 SQSH Earlier\n"}},
       .args = {"--log", "first.log", "twits.lst", "--log", "run.log"},
       .out = chatKilled, .err = "", .code = 0,
       .logs = {{"run.log", "BAD LINE: + 01 Jan 00:00:00 SQSH Earlier\n" + chatLogged},
                {"first.log", kNoLog}, {"squish.log", kNoLog}}},
      {.name = "--log that cannot be opened: said once, LOGFILE still not used",
       .cfg = cfg,
       .args = {"--log", "nodir/run.log", "twits.lst"},
       .out = chatKilled, .err = "Can't open log file \"nodir/run.log\"\n", .code = 0,
       .logs = {{"squish.log", kNoLog}}},
      {.name = "a dry run writes no log and creates no file",
       .cfg = "",
       .args = {"--dry-run", "--area", "msg:chat", "--log", "run.log", "twits.lst"},
       .out = "Scanning CHAT\n" + WouldKill(1, "From", "Pest") +
              "\n1 messages would be killed\n",
       .err = "", .code = 0,
       .logs = {{"run.log", kNoLog}}},
      {.name = "a toss log failure comes before the log is opened",
       .cfg = "",
       .args = {"--area", "chat=msg:chat", "/Umissing.log", "--log", "run.log", "twits.lst"},
       .out = "", .err = "Error opening \"missing.log\"\n", .code = 1,
       .logs = {{"run.log", kNoLog}}},
      {.name = "a later failure still writes the End line",
       .cfg = "",
       .args = {"--area", "msg:chat", "--log", "run.log", "missing.lst"},
       .out = "", .err = "Error opening \"missing.lst\"\n", .code = 3,
       .logs = {{"run.log", std::string(kBegin) + End(0)}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(AreaOptionE2E, TossLogSelectsByTag) {
  const std::vector<std::string> areas = {"--area", "Chat=msg:chat", "--area", "msg:loose",
                                          "--area", "NET=MSG:net", "twits.lst"};
  std::vector<std::string> withToss = areas;
  withToss.push_back("-Utoss.log");
  const Case cases[] = {
      {.name = "without /U every area, in order",
       .args = areas,
       .out = "Scanning CHAT\n" + Kill(1, "From", "Pest") + "Scanning LOOSE\n" +
              Kill(1, "From", "Pest") + "Scanning NET\n" + Kill(1, "From", "Pest") + Total(3),
       .err = "", .code = 0},
      {.name = "tags compared ignoring case and blanks; an area without a tag is never listed",
       .files = {{"toss.log", " net \r\nCHAT\r\nLOOSE\r\n\r\n"}},
       .args = withToss,
       .out = "Scanning CHAT\n" + Kill(1, "From", "Pest") + "Scanning NET\n" +
              Kill(1, "From", "Pest") + Total(2),
       .err = "", .code = 0},
      {.name = "a toss log naming none of them",
       .files = {{"toss.log", "OTHER\n"}},
       .args = withToss,
       .out = "", .err = "No valid area definitions found\n", .code = 2},
      // squish.cfg would select CHAT: with --area it is not read.
      {.name = "squish.cfg's areas are not the toss log's to choose from",
       .cfg = "ECHOAREA CHAT chat\n",
       .files = {{"toss.log", "chat\n"}},
       .args = {"--area", "msg:loose", "-Utoss.log", "twits.lst"},
       .out = "", .err = "No valid area definitions found\n", .code = 2},
  };
  for (const Case& c : cases) RunCase(c);
}

}  // namespace
