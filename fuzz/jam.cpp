// Fuzz target: a JAM base. The input gives the four files (or asks for a new
// base), a platform call to fail, a message to kill, one to replace and how
// many to add (layout in jam_input.h). Every message is read whole, one is
// killed, one replaced, new ones written, the area closed; without a failed
// call a base the check passed before passes after, with the count moved by
// the kill and the writes. Then the base is repaired (with the failed call
// there instead, when the input says so; a repair that fails is run again
// without it). A repair owes the messages that read whole before the
// operations (support/jam_intact.h): each one the target did not kill or
// replace reads back the same under its number, and a post afterwards goes
// in and changes none of them; after a repair the check finds nothing but
// the one kind of damage a repair cannot mend without changing what a reader
// gets: two live messages whose texts overlap (each reads its bytes now; a
// repair that moved or shortened either would change one of them). A text
// that runs past the end of the text file is not such damage: a reader gets
// the text up to the end of the file, and a TxtLen cut to that keeps it so.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "jam_input.h"
#include "msgapi/msgapi.h"
#include "support/jam_intact.h"
#include "support/tempdir.h"

namespace {

using fuzz::Fail;

// The damage a repair leaves (see the top).
const std::vector<std::string> kUnmendable = {"text: expected apart from the text of message"};

constexpr uint32_t kMostText = 1u << 20;

struct Check {
  bool examined = false;
  std::vector<std::string> faults;
  bool Sound() const { return examined && faults.empty(); }
};

Check CheckBase(const std::string& base) {
  Check c;
  c.faults = testsupport::JamCheckLines(base, &c.examined);
  if (!c.examined) c.faults.clear();
  return c;
}

std::string Describe(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "; ";
  return s;
}

// Whether the base's numbers leave room for a new message.
bool Room(const std::string& base) {
  JAMBASEINFO bi{};
  if (JamBaseInfo(base.c_str(), &bi) != 0) return false;
  return uint64_t{bi.dwBaseMsgNum} + bi.dwIndexRecords + 4 < 0xFFFFFFFFull && bi.dwBaseMsgNum != 0;
}

void Arm(testsupport::FaultEnv& env, const fuzz::JamInput& in) {
  testsupport::Fault f;
  f.op = fuzz::kJamFaultOps[(in.op - 1) % 9];
  f.suffix = fuzz::kJamFaultFiles[(in.file & 0x7F) % 5];
  f.nth = in.nth + 1;
  f.times = in.times == 0 ? -1 : in.times;
  f.shortCount = in.shortCount == 0xFF ? -1 : in.shortCount;
  f.err = f.op == testsupport::FaultOp::LockRange ? platform::IoErr::AccessDenied
          : (in.file & 0x80)                      ? platform::IoErr::NoSpace
                                                  : platform::IoErr::Other;
  env.Add(f);
}

bool Hit(const testsupport::FaultEnv& env, const fuzz::JamInput& in) {
  return in.op != 0 && env.Calls(fuzz::kJamFaultOps[(in.op - 1) % 9],
                                 fuzz::kJamFaultFiles[(in.file & 0x7F) % 5]) > in.nth;
}

MSGNUM Pick(uint8_t v, uint32_t baseNum, uint32_t records) {
  if (v == 0 || records == 0) return 0;
  return baseNum + (v - 1u) % records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes bytes(data, size);
  const fuzz::JamInput in = fuzz::JamInput::Read(bytes);
  fuzz::ResetWorkDir();
  const std::string base = fuzz::WorkDir() + "/base";
  const int mode = in.mode & 3;
  const bool fresh = mode == 1;
  const bool faultInRepair = (in.mode & 0x10) != 0;
  if (!fresh) {
    testsupport::WriteFile(base + ".jhr", in.jhr);
    testsupport::WriteFile(base + ".jdt", in.jdt);
    testsupport::WriteFile(base + ".jdx", in.jdx);
    if (in.mode & 8) testsupport::WriteFile(base + ".jlr", in.jlr);
  }

  fuzz::JailEnv env(fuzz::WorkDir());
  testsupport::ScopedEnv use(env);
  APISETUP setup;
  setup.wApiVersion = 1;
  setup.wHomeZone = 2;
  ApiInit(&setup);

  // What was whole before anything ran.
  const Check before = fresh ? Check{true, {}} : CheckBase(base);
  const testsupport::JamSnapshot intact =
      fresh ? testsupport::JamSnapshot{} : testsupport::TakeJamSnapshot(base, false, kMostText);
  JAMBASEINFO bi{};
  const bool info = !fresh && JamBaseInfo(base.c_str(), &bi) == 0;
  const uint32_t baseNum = info ? bi.dwBaseMsgNum : 1;
  const uint32_t records = info ? bi.dwIndexRecords : 0;

  const bool armedOps = in.op != 0 && !faultInRepair;
  if (armedOps) Arm(env, in);
  const uint16_t openMode = fresh ? AOPEN_NEW : mode == 2 ? AOPEN_MAYCREATE : AOPEN_MUSTEXIST;
  HAREA ha = mode == 3 ? AreaOpenToScan(base.c_str(), AREA_JAM | AREA_ECHO)
                       : AreaOpen(base.c_str(), openMode, AREA_JAM | AREA_ECHO);
  std::vector<MSGNUM> touched;
  bool opsHit = false;
  if (ha == nullptr) {
    opsHit = armedOps && Hit(env, in);
    if (apiErr == AE_OK) Fail("the open failed without an error code");
    if (before.Sound() && !opsHit && mode != 2)
      Fail("a sound base did not open: " + std::string(ApiErrName(apiErr)));
  } else {
    AREAOPS& ops = *ha->pOps;
    const bool lock = (in.mode & 4) != 0 && ops.AreaLock(ha) == 0;
    const uint32_t live = ha->dwMsgTotal;
    bool allRead = true;
    uint32_t readLive = 0;
    for (uint64_t p = 0, n = baseNum; p < records && n < 0xFFFFFFFFull; ++p, ++n) {
      HMSG h = ops.MsgOpen(ha, OPEN_READ, static_cast<MSGNUM>(n));
      const uint16_t why = apiErr;
      if (h != nullptr) ops.MsgClose(h);
      if (h == nullptr && why != AE_DELETED) allRead = false;
      if (h == nullptr) continue;
      ++readLive;
      if (!fuzz::ReadWhole(ha, static_cast<MSGNUM>(n), kMostText)) allRead = false;
    }
    const bool soundRun = before.Sound() && !armedOps;
    if (soundRun && !allRead) Fail("a message of a sound base could not be read");
    if (soundRun && readLive != live)
      Fail("the count is " + std::to_string(live) + ", but " + std::to_string(readLive) + " messages read");

    bool killed = false;
    const MSGNUM k = Pick(in.kill, baseNum, records);
    if (k != 0) {
      touched.push_back(k);
      const bool wasLive = std::any_of(intact.messages.begin(), intact.messages.end(),
                                       [&](const testsupport::JamMessage& m) { return m.number == k; });
      killed = ops.MsgKill(ha, k) == 0;
      if (!killed && soundRun && wasLive) Fail("kill of message " + std::to_string(k) + ": " + ApiErrName(apiErr));
    }
    uint32_t written = 0, revived = 0;
    const MSGNUM r = Pick(in.replace, baseNum, records);
    if (r != 0 && r != k) {
      touched.push_back(r);
      const bool wasLive = std::any_of(intact.messages.begin(), intact.messages.end(),
                                       [&](const testsupport::JamMessage& m) { return m.number == r; });
      const std::string why =
          testsupport::JamPost(ha, "Replacer", in.jdx.substr(0, 20), "Replaced text\r" + in.jdt.substr(0, 40),
                               "\x01MSGID: 2:5020/3 77", r);
      if (!why.empty() && soundRun) Fail("replacement of message " + std::to_string(r) + ": " + why);
      if (why.empty() && !wasLive) ++revived;
    }
    for (uint32_t i = 0; i < in.writes % 4u; ++i) {
      const MSGNUM next = ha->dwMsgHighest + 1;
      const std::string why = testsupport::JamPost(ha, "Fuzz " + std::to_string(i), in.jhr.substr(0, 30),
                                                   "New message " + std::to_string(i) + "\r" +
                                                       in.jdt.substr(0, 64),
                                                   "\x01MSGID: 1:2/3 " + std::to_string(i));
      if (why.empty()) ++written;
      touched.push_back(next);
      if (!why.empty() && soundRun && Room(base)) Fail("a new message failed: " + why);
    }
    if (lock && ops.AreaUnlock(ha) != 0 && soundRun) Fail("unlock failed: " + std::string(ApiErrName(apiErr)));
    const bool closed = ops.AreaClose(ha) == 0;
    opsHit = armedOps && Hit(env, in);
    env.ClearFaults();
    if (soundRun && !closed) Fail("close of a sound base failed: " + std::string(ApiErrName(apiErr)));
    if (before.Sound() && !opsHit) {
      const Check after = CheckBase(base);
      if (!after.Sound()) Fail("the check finds faults after the operations: " + Describe(after.faults));
      HAREA again = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_JAM);
      if (again == nullptr) Fail("the base does not open again: " + std::string(ApiErrName(apiErr)));
      const uint32_t expected = live - (killed ? 1 : 0) + written + revived;
      if (again->dwMsgTotal != expected)
        Fail("count " + std::to_string(again->dwMsgTotal) + ", expected " + std::to_string(expected));
      again->pOps->AreaClose(again);
    }
  }
  env.ClearFaults();
  if (fresh) {
    ApiTerm();
    return 0;
  }

  // The repair, and what it owes.
  const bool hadHeader = in.jhr.size() >= 1024;
  if (faultInRepair && in.op != 0) Arm(env, in);
  AREAREPAIR rep{};
  bool repaired = AreaRepair(base.c_str(), AREA_JAM, 0, &rep, nullptr, nullptr) == 0;
  if (!repaired && apiErr == AE_OK) Fail("a repair failed without an error code");
  const bool repairHit = faultInRepair && in.op != 0 && Hit(env, in);
  env.ClearFaults();
  if (!repaired && (repairHit || opsHit)) {
    rep = AREAREPAIR{};
    repaired = AreaRepair(base.c_str(), AREA_JAM, 0, &rep, nullptr, nullptr) == 0;
  }
  if (!repaired) {
    if (!intact.messages.empty() && hadHeader)
      Fail("the repair of a base with readable messages failed: " + std::string(ApiErrName(apiErr)));
    ApiTerm();
    return 0;
  }
  testsupport::JamJudgeOptions opt;
  opt.anyForm = touched;
  // BRK_JAM_FUZZ_KNOWN=text-past-end passes over the damage of a text that runs
  // past the end of the text file (a known fault of the repair), and over the
  // messages it spoils, so that a campaign can look for others.
  const char* known = std::getenv("BRK_JAM_FUZZ_KNOWN");
  if (known != nullptr && std::strcmp(known, "text-past-end") == 0) {
    opt.tolerate.push_back("text: expected within the text file");
    std::vector<std::string> lines = before.faults;
    for (const std::string& l : testsupport::JamCheckLines(base)) lines.push_back(l);  // records it brought back
    for (const std::string& line : lines) {
      unsigned rec = 0, num = 0;
      if (line.find("text: expected within the text file") != std::string::npos &&
          std::sscanf(line.c_str(), "index record %u (message %u)", &rec, &num) == 2)
        opt.unjudged.push_back(num);
    }
  }
  opt.allowNew = true;  // a repair brings back records lost at the end
  opt.tolerate.insert(opt.tolerate.end(), kUnmendable.begin(), kUnmendable.end());
  opt.mostText = kMostText;
  opt.post = Room(base);
  testsupport::JamSnapshot judged = intact;
  judged.ok = true;
  const testsupport::JamVerdict v = testsupport::JudgeJam(judged, base, opt);
  if (!v.Kept()) Fail("after the repair: " + Describe(v.All()));
  ApiTerm();
  return 0;
}
