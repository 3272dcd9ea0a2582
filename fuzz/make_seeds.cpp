// Writes the seed corpus of every fuzz target: Squish bases from the test
// builder, *.MSG files written by the library itself, and text files and
// command lines of the kinds users write. Run as
//   make_fuzz_seeds DIR          (DIR/<target>/seed-<name> for each seed)
//   make_fuzz_seeds --check DIR  (exit 1 when a seed in DIR differs or is missing)
// The clock is fixed, so the same program writes the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fidoconfig_input.h"
#include "fuzz_support.h"
#include "jam_input.h"
#include "msgapi/msgapi.h"
#include "support/jam_intact.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

using fuzz::FaultSpec;
using testsupport::SqBaseBuilder;
using testsupport::SqMsgSpec;

// Fault op bytes (1 + the kind's place in the input's list).
constexpr uint8_t kRead = 1, kWrite = 2, kSetLength = 4, kLockRange = 5, kOpen = 8, kCreate = 9,
                  kRemove = 10, kOpenText = 12, kAppendText = 13, kFindMatching = 14, kRename = 16,
                  kListFiles = 17;

// Builds a FaultSpec for the tables below; a case that needs no fault writes {} and keeps the
// defaults of FaultSpec itself. The file number picks from a list that belongs to the target, so
// one number means different files in different tables: msgbase_args hands Arm a list where 1 is
// .sqd and 3 is .msg. The op comes from the constants above. JamSeeds does not go through here,
// since its input has its own list of kinds.
FaultSpec Fault(uint8_t op, uint8_t file, uint8_t nth, uint8_t times = 1, uint8_t shortCount = 0xFF) {
  FaultSpec f;
  f.op = op;
  f.file = file;
  f.nth = nth;
  f.times = times;
  f.shortCount = shortCount;
  return f;
}

// The four globals are shared by main and Put. main sets g_out and g_check before it calls the
// first seed function, because Put reads both on each call.
std::string g_out;
bool g_check = false;
int g_count = 0;
// Seeds that differ or are missing, counted in check mode alone; main turns a count above zero
// into exit code 1.
int g_stale = 0;

// The one way out for the seeds of this program. In write mode it stores the bytes; in check mode
// it compares them with the stored file and writes nothing. Only names built here are looked at,
// so a file left over from a renamed seed stays in the directory and is not reported.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::filesystem::path dir = std::filesystem::path(g_out) / target;
  const std::string path = (dir / ("seed-" + name)).string();
  // Counted before the branch, so that both modes report the same total for the same tables.
  ++g_count;
  if (g_check) {
    // The existence test comes first, so a missing file is settled without reading it. A mismatch
    // is counted and the run goes on, which lists the stale seeds in one pass.
    if (!std::filesystem::exists(path) || testsupport::ReadFile(path) != bytes) {
      std::fprintf(stderr, "stale or missing: %s\n", path.c_str());
      ++g_stale;
    }
    return;
  }
  std::filesystem::create_directories(dir);
  testsupport::WriteFile(path, bytes);
}

// Makes message i of a built base, with i counted from 1. Sender, subject, origin node, MSGID and
// text all carry i, so messages can be told apart. Odd numbers go to "Sysop" and even ones to
// "Twit Name": a base of three has Sysop, Twit Name, Sysop. The times are constants, as the seeds
// must come out the same on each run.
SqMsgSpec Msg(int i, const std::string& ctrl = "") {
  SqMsgSpec m;
  m.from = "Sender " + std::to_string(i);
  m.to = i % 2 ? "Sysop" : "Twit Name";
  m.subject = "Subject " + std::to_string(i);
  m.orig = {1, 2, static_cast<uint16_t>(i), 0};
  m.dest = {1, 2, 3, 4};
  m.written = {0x5B98, 0x6000};
  m.arrived = {0x5B98, 0x6001};
  m.asciiDate = "24 Dec 26  12:00:00";
  // An empty ctrl stands for a default MSGID line with i in it, for example 1:2/3 for message 3.
  // The escape \x01 ends at the M because M is not a hex digit; a text starting with A to F there
  // would be swallowed by the escape.
  m.ctrl = ctrl.empty() ? "\x01MSGID: 1:2/" + std::to_string(i) + " 0badf00d" : ctrl;
  m.text = "Line one of " + std::to_string(i) + "\rLine two\r";
  return m;
}

// Turns each table row into a SquishInput. The low two bits of the mode decide what the two file
// fields hold: a base made by SqBaseBuilder for 0 and 2, or no base for 1 and 3. In rows of the
// second kind messages, freeFrames and opt have no effect.
void SquishSeeds() {
  struct Case {
    const char* name;
    uint8_t mode;
    FaultSpec fault;
    uint8_t kill, writes, extra;
    int messages;
    int freeFrames;
    testsupport::SqBaseOptions opt;
  };
  testsupport::SqBaseOptions limit3;
  limit3.msgLimit = 3;
  // The largest 32-bit value as the next number. The row that uses it asks for two writes, so the
  // second one comes when no higher number is left.
  testsupport::SqBaseOptions lastUid;
  lastUid.nextUid = 0xFFFFFFFFu;
  testsupport::SqBaseOptions zeroUid;
  zeroUid.nextUid = 0;
  // Used with four messages, so the mark of 2 lies in the middle of the base and not at an end.
  testsupport::SqBaseOptions marked;
  marked.hwm = 2;
  marked.fillerRecords = 3;
  // kill, writes and extra are neighbours of the same type, as are messages and freeFrames, so the
  // compiler accepts a swapped pair without a word. Check the order against Case when adding a
  // row.
  const std::vector<Case> cases = {
      {"three", 0, {}, 2, 1, 0, 3, 0, {}},
      {"free-frames", 0, {}, 1, 2, 0x80, 4, 2, marked},
      {"empty", 0, {}, 0, 3, 0, 0, 0, {}},
      {"locked", 4, {}, 3, 2, 0, 5, 1, {}},
      {"limit", 0, {}, 0, 3, 0, 3, 0, limit3},
      {"next-uid-last", 0, {}, 0, 2, 0, 2, 0, lastUid},
      {"next-uid-zero", 0, {}, 0, 1, 0, 0, 0, zeroUid},
      {"fault-write-sqd", 0, Fault(kWrite, 0, 1), 1, 2, 0, 3, 1, {}},
      {"fault-short-write-sqi", 0, Fault(kWrite, 1, 0, 1, 5), 2, 1, 0, 3, 0, {}},
      {"fault-read-sqi", 0, Fault(kRead, 1, 0), 1, 1, 0, 3, 0, {}},
      {"fault-lock", 4, Fault(kLockRange, 0, 0, 0), 1, 1, 0, 2, 0, {}},
      {"fault-setlength", 0, Fault(kSetLength, 1, 0), 1, 1, 0, 2, 0, {}},
      {"maycreate", 2, {}, 1, 1, 0, 2, 0, {}},
      {"create", 1, {}, 0, 3, 0, 0, 0, {}},
      {"create-fault", 1, Fault(kCreate, 1, 0), 0, 1, 0, 0, 0, {}},
      {"create-fault-write", 1, Fault(kWrite, 0, 2), 0, 3, 0, 0, 0, {}},
      {"big", 3, {}, 3, 12, 9, 0, 0, {}},
      {"big-locked-fault", 7, Fault(kWrite, 1, 2), 1, 15, 39, 0, 0, {}},
  };
  for (const Case& c : cases) {
    fuzz::SquishInput in;
    in.mode = c.mode;
    in.fault = c.fault;
    in.kill = c.kill;
    in.writes = c.writes;
    in.extra = c.extra;
    in.lookup = 2;
    // Mode 4 is 0 with a higher bit set and so gets a base, while 7 has the low bits 3 and does
    // not.
    if ((c.mode & 3) == 0 || (c.mode & 3) == 2) {
      SqBaseBuilder b(c.opt);
      for (int i = 1; i <= c.messages; ++i) {
        b.Add(Msg(i));
        // A free frame follows each of the first freeFrames messages, which puts the gaps between
        // live messages and not at the end. With 4 messages and 2 free frames the order is 1,
        // free, 2, free, 3, 4.
        if (i <= c.freeFrames) b.AddFree(64);
      }
      b.Build(in.sqd, in.sqi);
    } else {
      // No base is built here, so sqd is left as constructed and the sqi field carries a plain
      // text instead.
      in.sqi = "Recipient";
    }
    Put("squish", c.name, in.Encode());
  }
}

// The bytes of *.MSG files written through the library, numbered as given.
std::vector<fuzz::MsgDirInput::File> LibraryMessages(const std::vector<uint16_t>& numbers) {
  // The order of these declarations matters: they are destroyed in reverse, so the ScopedEnv goes
  // first, then the environment it refers to, and the directory last.
  testsupport::TempDir dir;
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  // Set before the library is started, so that a time it takes from the environment is the fixed
  // one. With a running clock the message files could differ between runs and --check would report
  // them.
  env.SetNow(fuzz::FixedTime());
  APISETUP setup;
  setup.wApiVersion = 1;
  setup.wHomeZone = 1;
  ApiInit(&setup);
  HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MAYCREATE, AREA_MSGDIR);
  std::vector<fuzz::MsgDirInput::File> files;
  // When the area could not be opened the loop does not run and the result is empty.
  for (size_t i = 0; ha != nullptr && i < numbers.size(); ++i) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_NEW, numbers[i]);
    // A message that cannot be opened is left out, so the result may be shorter than numbers and
    // later files move up. Callers must test an index against the size of the result, as
    // MsgDirSeeds does.
    if (h == nullptr) continue;
    MSGINFO mi;
    std::snprintf(mi.szFrom, sizeof mi.szFrom, "Sender %zu", i);
    // i counts from 0 here but from 1 in Msg, so the test is turned round; in both the first
    // message goes to "Sysop".
    std::strcpy(mi.szTo, i % 2 ? "Twit Name" : "Sysop");
    std::strcpy(mi.szSubject, "Seed");
    mi.naOrig = {1, 2, 3, static_cast<uint16_t>(i)};
    mi.naDest = {2, 5, 6, 7};
    mi.stWritten = {0x5B98, 0x6000};
    const std::string ctrl = "\x01MSGID: 1:2/3 abcd\x01REPLY: 1:2/4 1234";
    const std::string text = "Hello\rSEEN-BY: 2/3\r\x01PATH: 2/3\r";
    // The whole text is written in one call at offset 0, so its length is passed twice, as the
    // part and as the total. The control length is one more than ctrl.size() because it includes
    // the closing NUL that c_str() supplies.
    ha->pOps->MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()),
                       static_cast<uint32_t>(ctrl.size() + 1),
                       reinterpret_cast<const uint8_t*>(ctrl.c_str()));
    // Closed before the file is read back, so that the bytes taken on the next line are those of a
    // finished message.
    ha->pOps->MsgClose(h);
    files.push_back({numbers[i], testsupport::ReadFile(dir / (std::to_string(numbers[i]) + ".msg"))});
  }
  // The area is closed before ApiTerm ends the library it belongs to. The file contents are
  // already in memory, so they outlive the directory.
  if (ha != nullptr) ha->pOps->AreaClose(ha);
  ApiTerm();
  return files;
}

// Each row gets its files from a fresh run of LibraryMessages, so no row sees files changed by
// another. The modes and fault bytes are just passed on for the target to interpret.
void MsgDirSeeds() {
  struct Case {
    const char* name;
    uint8_t mode;
    FaultSpec fault;
    uint8_t kill, actions, many;
    std::vector<uint16_t> numbers;
    size_t shortened = SIZE_MAX;  // that file cut to less than a header
  };
  // The numbers have gaps so that a message number and its position differ: in {2, 5, 9} number 5
  // is second. 32767 is the largest signed 16-bit value and 40000 lies above it, yet both fit the
  // uint16_t they are kept in.
  const std::vector<Case> cases = {
      {"three", 3, {}, 2, 7, 0, {2, 5, 9}},
      {"scan-open-short", 11, {}, 1, 7, 0, {2, 5, 9}, 2},
      {"high-numbers", 3, {}, 1, 3, 0, {1, 32767, 40000}},
      {"one", 1, {}, 1, 1, 0, {4}},
      {"many", 6, {}, 3, 7, 150, {2, 3}},
      {"many-fault-find", 5, Fault(kFindMatching, 0, 0), 1, 1, 60, {7}},
      {"fault-create", 2, Fault(kCreate, 0, 0), 1, 1, 0, {2, 3}},
      {"fault-remove", 2, Fault(kRemove, 1, 0), 1, 1, 0, {2, 3}},
      {"fault-write", 3, Fault(kWrite, 0, 1), 2, 3, 0, {2, 3, 4}},
      {"fault-open", 3, Fault(kOpen, 0, 2), 2, 7, 0, {2, 3, 4}},
      {"fault-rename", 3, Fault(kRename, 0, 0), 3, 2, 0, {2, 3, 4}},
      {"many-fault-list", 5, Fault(kListFiles, 0, 0), 1, 1, 20, {7}},
  };
  for (const Case& c : cases) {
    fuzz::MsgDirInput in;
    in.mode = c.mode;
    in.fault = c.fault;
    in.kill = c.kill;
    in.actions = c.actions;
    in.many = c.many;
    in.files = LibraryMessages(c.numbers);
    // A *.MSG header is 190 bytes, so 100 bytes end inside it. For scan-open-short the index 2 is
    // the third file, number 9. The default SIZE_MAX is below no size, so the other rows are left
    // whole.
    if (c.shortened < in.files.size()) in.files[c.shortened].bytes.resize(100);
    Put("msgdir", c.name, in.Encode());
  }
}

// One target covers several readers, and which selects among them: by the rows below, 0 takes a
// configuration, 1 a twit list, 2 a toss list and 3 a command line.
void ReaderSeeds() {
  // The layout is uneven on purpose to reach the line splitter: runs of spaces, a tab before -p,
  // and a line of nothing but blanks and a tab.
  const std::string cfg =
      "; Squish configuration\n"
      "LogFile brk.log\n"
      "EchoArea ECHO     echo/area   -$ -0\n"
      "EchoArea AREA1    msgs/area1\n"
      "LocalArea LOCAL   local -$\n"
      "NetArea NETMAIL   netmail\t-p\n"
      "   \t\n"
      "Origin A system\n";
  // The last line starts with a letter that is not F, T or B. The row twits-good has no such line
  // and uses a small t instead.
  const std::string twits = "; twits\nF Some Twit\nT Other Name ; comment\nB Both Ways\nx bad\n";
  const std::string toss = "ECHO\narea1\n\n  LONGTAG_WITH_MORE_TEXT\n";
  struct Case {
    const char* name;
    uint8_t which, flags, tossCount;
    FaultSpec fault;
    std::string text;
  };
  // The command lines hold their arguments separated by NUL, so the length must be given: without
  // it std::string would stop after "-E+". 49 and 7 count the inner NULs but not the closing one,
  // and must be recounted when the text changes. In config-crlf the literal is split after \x1A
  // because the E that follows is a hex digit and would join the escape.
  const std::vector<Case> cases = {
      {"config", 0, 7, 2, {}, cfg},
      {"config-passthru", 0, 9, 0, {}, cfg},
      {"config-no-log", 0, 1, 1, Fault(kAppendText, 0, 0), cfg},
      {"config-crlf", 0, 1, 0, {}, "EchoArea A b\r\nEchoArea C d -$\r\n\x1A" "EchoArea E f\n"},
      {"twits", 1, 1, 0, {}, twits},
      {"twits-good", 1, 1, 0, {}, "F Some Twit\nt Other\n"},
      {"twits-unreadable", 1, 1, 0, Fault(kOpenText, 1, 1), twits},
      {"toss", 2, 1, 0, {}, toss},
      {"toss-unreadable", 2, 1, 0, Fault(kOpenText, 0, 0), toss},
      {"cmdline", 3, 1, 0, {}, std::string("-E+\0-L\0-N+\0-P\0-Utoss.log\0twits.twt\0/abs/path/list", 49)},
      {"cmdline-help", 3, 1, 0, {}, std::string("-?\0/?\0x", 7)},
  };
  for (const Case& c : cases) {
    fuzz::ReaderInput in;
    in.which = c.which;
    in.flags = c.flags;
    in.tossCount = c.tossCount;
    in.fault = c.fault;
    in.text = c.text;
    Put("readers", c.name, in.Encode());
  }
}

// The arguments are written for the files that LayOut in msgbase_args.cpp creates: a Squish base
// "base" with three messages, a directory "mail" with 2.msg and 3.msg, and twits.lst. A change
// there can turn a row into a mere "not found" run.
void ToolSeeds() {
  struct Case {
    const char* name;
    FaultSpec fault;
    std::string in;
    std::vector<std::string> args;
  };
  // File numbers in the faults index the list that target gives to Arm: 0 is the empty ending, 1
  // .sqd and 3 .msg. In post-bad-addr 70000, 65536 and 99999 are each above 65535, the most a
  // 16-bit address part can hold. In post-dash-value the word after --from is itself an option.
  const std::vector<Case> cases = {
      {"list", {}, "", {"list", "base"}},
      {"list-json-msg", {}, "", {"list", "msg:mail", "--json"}},
      {"show", {}, "", {"show", "squish:base", "2"}},
      {"show-json", {}, "", {"--home-zone", "2", "show", "mail", "3", "--json"}},
      {"info", {}, "", {"info", "base"}},
      {"post", {}, "Hi\nthere\n", {"post", "base", "--from", "A", "--to", "B", "--subject", "S",
                                    "--orig", "1:2/3.4", "--dest", "2:5/6", "--attr", "0x101",
                                    "--ctrl", "TZUTC: 0100"}},
      {"post-replace-msg", {}, "New text\n", {"post", "msg:mail", "--from", "A", "--to", "B",
                                               "--replace", "2"}},
      {"post-fault", Fault(kWrite, 1, 1), "x", {"post", "squish:base", "--from", "A", "--to", "B"}},
      {"post-replace-rename-fault", Fault(kRename, 3, 0), "x",
       {"post", "msg:mail", "--from", "A", "--to", "B", "--replace", "3"}},
      {"post-dash-value", {}, "x", {"post", "base", "--from", "--to", "B"}},
      {"post-bad-addr", {}, "x", {"post", "base", "--from", "A", "--to", "B", "--orig", "70000:65536/1.99999"}},
      {"kill", {}, "", {"kill", "mail", "3"}},
      {"kill-squish", {}, "", {"kill", "squish:base", "1"}},
      {"hwm", {}, "", {"hwm", "base", "2"}},
      {"hwm-msg", {}, "", {"hwm", "msg:mail", "3"}},
      {"limits", {}, "", {"limits", "base", "--max", "10", "--protect", "1"}},
      {"limits-msg", {}, "", {"limits", "msg:mail", "--max", "3"}},
      {"twits", {}, "", {"twits", "base", "twits.lst"}},
      {"check", {}, "", {"check", "base"}},
      {"check-msg", Fault(kOpen, 3, 0), "", {"check", "msg:mail"}},
      {"create", {}, "", {"create", "squish:new"}},
      {"create-hidden", {}, "", {"create", "squish:.hidden"}},
      {"create-msg", Fault(kCreate, 0, 0), "", {"create", "msg:newdir"}},
      {"home-zone-after-dashes", {}, "", {"list", "--", "--home-zone", "x"}},
      {"help", {}, "", {"help"}},
      {"bad-usage", {}, "", {"show", "base", "--json", "--json", "x", "y"}},
  };
  for (const Case& c : cases) {
    fuzz::ToolInput in;
    in.fault = c.fault;
    in.stdinText = c.in;
    in.args = c.args;
    Put("msgbase_args", c.name, in.Encode());
  }
}


// JAM bases made through the library (a fixed clock), some damaged as a crash
// or another program leaves them.
void JamSeeds() {
  testsupport::TempDir dir;
  const std::string b = dir / "jam";
  // A non-empty result means that the base was not made, and the rows below have nothing to work
  // on without it.
  if (!testsupport::BuildJamBase(b, 6).empty()) return;
  const testsupport::JamFiles sound = testsupport::ReadJamFiles(b);
  // Overwrites four bytes in place, lowest byte first, the byte order of JAM files: 0x00FFFF00
  // becomes 00 FF FF 00. It does not lengthen the string, so at + 4 must not exceed its size.
  auto u32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  testsupport::JamFiles lostRecord = sound;  // the last record cut off, one pointed past the end
  // An index record is 8 bytes, a ToCRC and then a header offset. Six records make 48 bytes; 5 * 8
  // + 4 = 44 keeps five and half of the sixth.
  lostRecord[".jdx"].resize(5 * 8 + 4);
  // 8 + 4 = 12 is the offset field of the second record.
  u32(lostRecord[".jdx"], 8 + 4, 0x00FFFF00u);
  testsupport::JamFiles badCount = sound;  // ActiveMsgs and one ToCRC wrong
  // Byte 12 of the .jhr is ActiveMsgs, which now says 9 in a base made with six messages. The next
  // line hits byte 24, the ToCRC of the fourth record.
  u32(badCount[".jhr"], 12, 9);
  u32(badCount[".jdx"], 3 * 8, 0x11111111u);
  struct Case {
    const char* name;
    uint8_t mode, op, file, nth, times, shortCount, kill, replace, writes;
    // Points at one of the three locals above, so the large contents are not copied into each row;
    // they must stay alive until the loop is done.
    const testsupport::JamFiles* files;
  };
  // The op numbers follow kJamFaultOps in jam_input.h and not the constants at the top: there 5 is
  // Sync and 6 is LockRange, while kLockRange here is 5. kill and replace count from 1: in "six",
  // kill 2 means base + (2 - 1) % 6, the second message, and replace 3 the third. The two repair
  // rows set bit 4 (0x10), so their fault strikes during the repair of the damaged index.
  const std::vector<Case> cases = {
      {"six", 8, 0, 0, 0, 1, 0xFF, 2, 3, 2, &sound},
      {"six-locked", 4 | 8, 0, 0, 0, 1, 0xFF, 5, 1, 1, &sound},
      {"scan-open", 3, 0, 0, 0, 1, 0xFF, 6, 0, 1, &sound},
      {"create", 1, 0, 0, 0, 1, 0xFF, 0, 0, 3, &sound},
      {"fault-write-jdx", 8, 2, 2, 0, 1, 0xFF, 1, 2, 1, &sound},
      {"fault-full-jhr", 4, 2, 0x80, 1, 0, 4, 2, 4, 2, &sound},
      {"fault-sync-jdt", 0, 5, 1, 0, 1, 0xFF, 0, 6, 1, &sound},
      {"fault-lock", 4, 6, 0, 0, 0, 0xFF, 1, 0, 1, &sound},
      {"lost-record", 8, 0, 0, 0, 1, 0xFF, 1, 0, 1, &lostRecord},
      {"bad-count", 4, 0, 0, 0, 1, 0xFF, 0, 2, 1, &badCount},
      {"repair-fault-write", 0x10, 2, 2, 0, 1, 0xFF, 0, 0, 0, &lostRecord},
      {"repair-fault-setlength", 0x10, 4, 2, 0, 1, 0xFF, 0, 0, 0, &lostRecord},
  };
  for (const Case& c : cases) {
    fuzz::JamInput in;
    in.mode = c.mode;
    in.op = c.op;
    in.file = c.file;
    in.nth = c.nth;
    in.times = c.times;
    in.shortCount = c.shortCount;
    in.kill = c.kill;
    in.replace = c.replace;
    in.writes = c.writes;
    // Mode 1 makes a new base, so the row "create" leaves the four files empty although it names a
    // set.
    if ((c.mode & 3) != 1) {
      in.jhr = c.files->at(".jhr");
      in.jdt = c.files->at(".jdt");
      in.jdx = c.files->at(".jdx");
      // Filled in even when bit 3 of the mode is clear, as in scan-open with mode 3; the bit, not
      // the presence of bytes, says whether the target is given the file.
      in.jlr = c.files->at(".jlr");
    }
    Put("jam", c.name, in.Encode());
  }
}

// Configurations of the tossers: a main file (main.cfg) and the three files
// it may include (inc/a.cfg, b.cfg, inc/c), as sysops write them and as they
// go wrong.
void FidoConfigSeeds() {
  // Changes the comment character to ; and back to # at the end, because the main text that
  // includes it uses #. In between, the # inside the quoted description is plain text.
  const std::string areas =
      "commentChar ;\n"
      "EchoArea R50.SYSOP [MAIL]/r50sysop -a 2:5020/9999 -d \"Sysops # of the region\" 2:5020/1\n"
      "EchoArea SU.GENERAL [MAIL]/sugeneral -b Jam 2:5020/1 ; a JAM base\n"
      "EchoArea NET.ANNOUNCE Passthrough -d \"Announcements\"\n"
      "EchoArea BIG.FILES [MAIL]/bigfiles -pass 2:5020/1\n"
      "LocalArea LOCAL.NOTES [MAIL]/notes\n"
      "include c\n"
      "commentChar #\n";
  // The order of lines matters: MAIL is set before a.cfg is included, whose paths use [MAIL], and
  // the EchoAreaDefaults lines stand on both sides of that include, so they are in force for the
  // areas inside it.
  const std::string realistic =
      "# Main configuration\n"
      "Address 2:5020/9999\n"
      "Sysop Some Sysop\n"
      "set MAIL=[HOME]/msgbase\n"
      "LogFileDir [HOME]/log\n"
      "if \"[module]\"==\"brackwen\"\n"
      "  EchoTossLog [HOME]/log/echotoss.log\n"
      "elseif [module]==other\n"
      "  EchoTossLog \"/dev/null\"\n"
      "else\n"
      "endif\n"
      "NetmailArea NETMAIL [MAIL]/netmail -b Squish\n"
      "BadArea BAD [MAIL]/bad -b squish\n"
      "DupeArea DUPES [MAIL]/dupes -b msg\n"
      "EchoAreaDefaults -b Squish -$m 2000 -dupeCheck move\n"
      "include [FIDO]/a.cfg\n"
      "EchoAreaDefaults OFF\n"
      "ifdef NOTSET\n"
      "  EchoArea NEVER never\n"
      "endif\n"
      "if not [OS]!=UNIX\n"
      "  NetArea LINUX [MAIL]/linux -b Jam\n"
      "endif\n"
      "Link Uplink\n"
      "  Aka 2:5020/1\n"
      "include b.cfg\n";
  struct Case {
    const char* name;
    uint8_t flags;
    FaultSpec fault;
    std::string main, a, b, c;
  };
  // The four texts are main.cfg, inc/a.cfg, b.cfg and inc/c, in that order. include-loop goes from
  // main to a, to b and back to main. In backticks, a reader that ran `touch ran` would leave a
  // file named ran. In line-ends the NUL is added as a character, since inside a plain literal it
  // would end the text, and the literal is split after \x1A because E is a hex digit.
  const std::vector<Case> cases = {
      {"realistic", 0, {}, realistic, areas, "EchoArea FROM.CWD b -b JAM\n", "LocalArea C.LOCAL c\n"},
      {"realistic-other-module", 1, {}, realistic, areas, "", "EchoArea C c -b foo\n"},
      {"include-fault", 0, Fault(kOpenText, 1, 0), realistic, areas, "", ""},
      {"include-loop", 0, {}, "include inc/a.cfg\n", "include b.cfg\n", "\ninclude main.cfg\n", ""},
      {"include-missing", 0, {}, "include inc/nope\ninclude\n", "", "", ""},
      {"self-include", 0, {}, "EchoArea A a\ninclude ./main.cfg\n", "", "", ""},
      {"many-includes", 0, {},
       [] {
         std::string s;
         // b.cfg includes inc/c eight times, so 40 lines here ask for 40 + 40 * 8 = 360 includes
         // without any loop.
         for (int i = 0; i < 40; ++i) s += "include b.cfg\n";
         return s;
       }(),
       "", "include inc/c\ninclude inc/c\ninclude inc/c\ninclude inc/c\ninclude inc/c\ninclude inc/c\n"
           "include inc/c\ninclude inc/c\n",
       "EchoArea C c\n"},
      {"conditionals", 0, {},
       "if [OS]==UNIX\n if \"a b\"!=\"A B\"\n  EchoArea X x\n elseif not 1==2\n  EchoArea Y y\n"
       " else\n  EchoArea Z z\n endif\nelse\n ifdef HOME\n  EchoArea W w\n endif\nendif\n"
       "ifndef HOME\nEchoArea V v\nendif\nif [OS]\nelse\nendif\nif `uname`==Linux\nendif\n",
       "", "", ""},
      {"structure-errors", 0, {}, "if 1==1\ninclude inc/a.cfg\nelse\nelse\n", "endif\n", "", ""},
      {"expansion-doubling", 0, {},
       "set A=0123456789abcdef\n" + [] {
         std::string s;
         // Each line doubles A. From 16 characters, 24 doublings would give 16 * 2^24 = 268435456,
         // so a few hundred bytes of input test how a reader bounds expansion.
         for (int i = 0; i < 24; ++i) s += "set A=[A][A]\n";
         return s;
       }() + "EchoArea T [A][A][A]\nset [A]=x\ninclude b.cfg\ninclude b.cfg\n",
       "", "set B=[B][A]\nset C[B]=[A]\n", ""},
      {"backticks", 0, {},
       "set X=`touch ran`\nEchoArea A `touch ran`\nEchoArea B [CMD]\nLogFileDir `x`\nEchoArea C c # `x`\n",
       "", "", ""},
      {"comments-and-quotes", 0, {},
       "commentChar !\n! comment\nEchoArea A \"a ! b\" -d \"x ! y\" ! -b jam\ncommentChar\n"
       "commentChar #\nEchoArea B b#c -d \"unterminated -b jam\nEchoArea D \"\"\nEchoArea\n"
       "EchoAreaDefaults -b\nEchoArea E e\nEchoAreaDefaults -pass -b Squish\nLocalArea F f -b msg\n",
       "", "", ""},
      {"line-ends", 0, {},
       std::string("EchoArea A a -b squish\r\nEchoArea N n") + '\0' + "x\n\tEchoArea L " +
           std::string(5000, 'l') +
           "\nEchoArea Z z\x1A" "EchoArea AFTER after\n",
       "", "", ""},
  };
  for (const Case& c : cases) {
    fuzz::FidoConfigInput in;
    in.flags = c.flags;
    in.fault = c.fault;
    // The places in files are fixed, as the includes in the texts rely on which name each one
    // gets.
    in.files[0] = c.main;
    in.files[1] = c.a;
    in.files[2] = c.b;
    in.files[3] = c.c;
    Put("fidoconfig", c.name, in.Encode());
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !g_check) {
    std::fprintf(stderr, "usage: make_fuzz_seeds [--check] DIR\n");
    return 2;
  }
  // DIR is the last argument in both forms of the command, with or without --check.
  g_out = argv[argc - 1];
  SquishSeeds();
  MsgDirSeeds();
  ReaderSeeds();
  ToolSeeds();
  JamSeeds();
  FidoConfigSeeds();
  if (g_check) {
    std::printf("%d seeds checked, %d stale\n", g_count, g_stale);
    // 1 is kept for stale seeds and 2 for wrong usage, so a calling script can tell them apart.
    return g_stale == 0 ? 0 : 1;
  }
  std::printf("%d seeds written\n", g_count);
  return 0;
}
