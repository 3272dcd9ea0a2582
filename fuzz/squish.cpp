// Fuzz target: a Squish base. The input gives the two files (or asks for a new
// base, or for one past an index segment), a platform call to fail, a message
// to kill and how many to add. Every message is read whole, UIDs are looked
// up, one message is killed, new ones are written, the area is closed; then
// the base's check must agree with what the library did: a sound base stays
// sound, and the count moved by the kill and the writes. Last the base is
// repaired: a repair that fails changes no byte; one that succeeds leaves a
// base that opens, holds every message that was intact in the given files
// (and that the target did not kill) under its UID with the same bytes, and
// takes a new message; without a failed call it also passes the check.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "msgapi/msgapi.h"
#include "squish/sq_types.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

using fuzz::Fail;

// The library's own check of a base; the one place the target asks for it.
struct BaseCheck {
  bool examined = false;
  std::vector<std::string> faults;
  bool Sound() const { return examined && faults.empty(); }
};
BaseCheck CheckBase(const std::string& base) {
  BaseCheck c;
  const auto note = [](const char* text, void* pv) {
    static_cast<BaseCheck*>(pv)->faults.emplace_back(text);
  };
  c.examined = AreaCheck(base.c_str(), AREA_SQUISH, note, &c) == 0;
  if (!c.examined) c.faults.clear();  // the one line that says why
  return c;
}

std::string Describe(const BaseCheck& c) {
  std::string s = c.examined ? "" : "not examined";
  for (const std::string& f : c.faults) s += f + "; ";
  return s;
}

// The stored message limit of a data file (0 when there is no header).
uint32_t StoredLimit(const std::string& sqd) {
  if (sqd.size() < sq::BASEHDR_SIZE) return 0;
  return sq::BaseHdrDecode(reinterpret_cast<const uint8_t*>(sqd.data())).dwMsgLimit;
}

MSGINFO NewInfo(uint32_t i, const std::string& seed) {
  MSGINFO mi;
  const std::string from = "Fuzz " + std::to_string(i);
  std::memcpy(mi.szFrom, from.data(), from.size());
  const std::string to = seed.substr(0, std::min<size_t>(seed.size(), 20));
  std::memcpy(mi.szTo, to.data(), to.size());
  mi.szTo[to.find('\0') == std::string::npos ? to.size() : to.find('\0')] = '\0';
  mi.dwAttrib = static_cast<uint32_t>(i) * 0x1111u;
  mi.naOrig.wZone = 2;
  mi.stWritten.wDate = static_cast<uint16_t>(0x5A21 + i);
  return mi;
}

// A base of 2,720 + extra % 40 messages, built by the test builder (once for
// each size: building is most of the cost of a run).
void BuildBig(const std::string& base, uint8_t extra) {
  static std::map<int, std::pair<std::string, std::string>> built;
  const int n = 2720 + extra % 40;
  auto it = built.find(n);
  if (it == built.end()) {
    testsupport::SqBaseBuilder b;
    b.Reserve(static_cast<size_t>(n), 300);
    for (int i = 1; i <= n; ++i) {
      testsupport::SqMsgSpec m;
      m.from = "From " + std::to_string(i);
      m.to = "To " + std::to_string(i % 7);
      m.text = "Text " + std::to_string(i);
      m.storeUid = (i % 3) != 0;
      b.Add(m);
    }
    std::pair<std::string, std::string> files;
    b.Build(files.first, files.second);
    it = built.emplace(n, std::move(files)).first;
  }
  testsupport::WriteFile(base + ".sqd", it->second.first);
  testsupport::WriteFile(base + ".sqi", it->second.second);
}

// A message intact in the given files, as the library must hand it back.
struct Intact {
  MSGUID uid = 0;
  bool storedUid = false;  // its record carries its UID too
  std::string info;        // the stored record with the stored UID taken off
  std::string ctrl;
  std::string text;
};

std::string InfoBytes(MSGINFO mi) {
  mi.dwAttrib &= ~ATTR_FRAME_UID;
  mi.dwFrameUid = 0;
  uint8_t raw[MSGINFO_SIZE];
  MsgInfoEncode(mi, raw);
  return std::string(reinterpret_cast<const char*>(raw), MSGINFO_SIZE);
}

// The messages of the files at base that no reading of the damage can put in
// doubt: on the message chain, from its head as far as its links hold, each
// bound by its own index record (the n-th record naming the n-th frame, UIDs
// rising) and by no other, with a UID no other record carries, a whole FK_MSG
// frame inside the file that overlaps no other frame a message could be in,
// and a stored UID that is its record's or no record's. A base whose frame
// header size is not 28 has none: what its frames hold is itself in doubt.
std::vector<Intact> IntactMessages(const std::string& base) {
  namespace ts = testsupport;
  const ts::SqBaseReader r(base);
  if (!r.ok() || r.sqd().size() < ts::kSqBaseHdrSize) return {};
  const ts::SqHdrView h = r.Header();
  if (h.wFrameHdrSize != ts::kSqFrameHdrSize) return {};
  const std::vector<uint32_t> chain = r.MessageChain();
  const std::vector<ts::SqIdxView> idx = r.Index();
  std::map<uint32_t, int> frameRecords;
  std::map<uint32_t, int> uidRecords;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // every frame a message could be in
  const auto addSpan = [&](uint32_t fo) {
    if (const auto f = r.Frame(fo))
      spans.emplace_back(fo, uint64_t{fo} + ts::kSqFrameHdrSize + f->capacity);
  };
  for (const ts::SqIdxView& rec : idx) {
    if (rec.foFrame == 0) continue;
    ++frameRecords[rec.foFrame];
    ++uidRecords[rec.uid];
    addSpan(rec.foFrame);
  }
  for (uint32_t fo : chain) addSpan(fo);

  std::vector<Intact> out;
  MSGUID last = 0;
  for (size_t i = 0; i < chain.size() && i < idx.size() && i < h.dwMsgCount; ++i) {
    const uint32_t fo = chain[i];
    if (idx[i].foFrame != fo || idx[i].uid <= last) break;
    last = idx[i].uid;
    const auto m = r.Message(fo);
    if (!m || m->frame.signature != ts::kSqFrameSig || m->frame.kind != ts::kSqKindMsg) continue;
    const uint64_t end = uint64_t{fo} + ts::kSqFrameHdrSize + m->frame.capacity;
    if (m->frame.msgSize > m->frame.capacity || end > r.sqd().size()) continue;
    if (frameRecords[fo] != 1 || uidRecords[last] != 1) continue;
    bool overlaps = false;
    for (const auto& [a, b] : spans)
      if (a != fo && a < end && fo < b) overlaps = true;
    if (overlaps) continue;
    const bool stored = (m->info.dwAttrib & ATTR_FRAME_UID) != 0;
    if (stored && m->info.dwFrameUid != last && uidRecords.count(m->info.dwFrameUid) != 0) continue;
    out.push_back(
        {last, stored && m->info.dwFrameUid == last, InfoBytes(m->info), m->ctrl, m->text});
  }
  return out;
}

// Where message uid of the open area differs from what was intact; "" when it
// is there whole.
std::string Compare(HAREA ha, const Intact& was) {
  AREAOPS& ops = *ha->pOps;
  const std::string who = "intact message UID " + std::to_string(was.uid);
  const MSGNUM n = ops.UidToNum(ha, was.uid, UMATCH_EXACT);
  if (n == 0) return who + " is lost";
  HMSG h = ops.MsgOpen(ha, OPEN_READ, n);
  if (h == nullptr) return who + " does not open: " + ApiErrName(apiErr);
  std::string why;
  if (ops.TextLen(h) != was.text.size() || ops.CtrlLen(h) != was.ctrl.size()) {
    why = who + " has other lengths";
  } else {
    MSGINFO mi;
    std::string text(was.text.size(), '\0');
    std::string ctrl(was.ctrl.size(), '\0');
    const uint32_t got = ops.MsgRead(h, &mi, 0, static_cast<uint32_t>(text.size()),
                                     reinterpret_cast<uint8_t*>(text.data()),
                                     static_cast<uint32_t>(ctrl.size()),
                                     reinterpret_cast<uint8_t*>(ctrl.data()));
    if (got != text.size()) why = who + " does not read whole";
    else if (InfoBytes(mi) != was.info || ctrl != was.ctrl || text != was.text)
      why = who + " reads back with other bytes";
  }
  ops.MsgClose(h);
  return why;
}

// The repair after the operations, and what it owes (see the top). After a
// failed call a message whose UID lives only in the index may have lost it to
// a half-written index, and a failed write may have left its placeholder
// record, which a repair leaves to its writer: then only messages that store
// their UID are judged, and the check is not asked.
void RepairAndJudge(const std::string& base, const std::vector<Intact>& intact,
                    const std::vector<MSGUID>& exempt, bool failedCall, bool mustSucceed) {
  // A new message may have made the data file a sparse gigabyte: holding a
  // copy of that to compare would be the target's own memory blow-up, not the
  // library's. The repair is judged on files of a reasonable size.
  std::error_code ec;
  if (std::filesystem::file_size(base + ".sqd", ec) > (64u << 20) || ec) return;
  const std::string sqd = testsupport::ReadFile(base + ".sqd");
  const std::string sqi = testsupport::ReadFile(base + ".sqi");
  AREAREPAIR r{};
  if (AreaRepair(base.c_str(), AREA_SQUISH, 0, &r, nullptr, nullptr) != 0) {
    if (mustSucceed) Fail("the repair of a sound base failed: " + std::string(ApiErrName(apiErr)));
    if (testsupport::ReadFile(base + ".sqd") != sqd || testsupport::ReadFile(base + ".sqi") != sqi)
      Fail("a repair that failed changed the files");
    return;
  }
  const BaseCheck after = CheckBase(base);
  if (!failedCall && !after.Sound())
    Fail("the check finds faults after the repair: " + Describe(after));
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) Fail("the repaired base does not open: " + std::string(ApiErrName(apiErr)));
  const auto judge = [&](HAREA area, const char* when) {
    for (const Intact& m : intact) {
      if (std::find(exempt.begin(), exempt.end(), m.uid) != exempt.end()) continue;
      if (failedCall && !m.storedUid) continue;
      const std::string why = Compare(area, m);
      if (!why.empty()) Fail(why + when);
    }
  };
  judge(ha, " after the repair");
  HMSG h = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  if (h == nullptr) {
    // Refused rightly when no UID is left to give or no room can be made.
    SQBASEINFO bi{};
    const bool full = apiErr == AE_NOROOM && SqdBaseInfo(base.c_str(), &bi) == 0 &&
                      (bi.dwNextUid == 0 || bi.dwNextUid == 0xFFFFFFFFu ||
                       bi.dwMsgCount >= SQ_MAX_MSGS || bi.dwMsgLimit != 0);
    if (!full) Fail("no new message after the repair: " + std::string(ApiErrName(apiErr)));
    ha->pOps->AreaClose(ha);
    return;
  }
  const MSGINFO mi = NewInfo(99, "");
  const std::string text = "After the repair";
  if (ha->pOps->MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()), 0,
                         nullptr) != 0)
    Fail("a new message after the repair does not write: " + std::string(ApiErrName(apiErr)));
  if (ha->pOps->MsgClose(h) != 0 || ha->pOps->AreaClose(ha) != 0)
    Fail("a new message after the repair does not close: " + std::string(ApiErrName(apiErr)));
  const BaseCheck posted = CheckBase(base);
  if (!failedCall && !posted.Sound())
    Fail("the check finds faults after a post to the repaired base: " + Describe(posted));
  ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr)
    Fail("after a post the repaired base does not open: " + std::string(ApiErrName(apiErr)));
  judge(ha, " after a post to the repaired base");
  ha->pOps->AreaClose(ha);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes bytes(data, size);
  fuzz::SquishInput in = fuzz::SquishInput::Read(bytes);
  fuzz::ResetWorkDir();
  const std::string base = fuzz::WorkDir() + "/base";
  const int mode = in.mode & 3;
  const bool big = mode == 3;
  if (mode == 0 || mode == 2) {
    testsupport::WriteFile(base + ".sqd", in.sqd);
    testsupport::WriteFile(base + ".sqi", in.sqi);
  } else if (big) {
    BuildBig(base, in.extra);
  }
  // A new base, and one from the test builder, are sound without asking.
  const BaseCheck before = mode == 1 || big ? BaseCheck{true, {}} : CheckBase(base);
  std::string sqdBefore;
  if (mode != 1) sqdBefore = testsupport::ReadFile(base + ".sqd");
  std::vector<Intact> intact;
  if (mode != 1) intact = IntactMessages(base);
  if (big && intact.size() > 80)  // judged where the target reads it
    intact.erase(intact.begin() + 10, intact.end() - 60);
  std::vector<MSGUID> exempt;
  // The limit may remove old messages to make room for new ones.
  const bool limited = StoredLimit(sqdBefore) != 0;
  const uint64_t bound = std::max<uint64_t>(sqdBefore.size(), 1 << 16);

  fuzz::JailEnv env(fuzz::WorkDir());
  testsupport::ScopedEnv use(env);
  const bool armed = in.fault.Arm(env, {".sqd", ".sqi", ""});
  APISETUP setup;
  setup.wApiVersion = 1;
  ApiInit(&setup);

  const uint16_t openMode = mode == 1 ? AOPEN_NEW : mode == 2 ? AOPEN_MAYCREATE : AOPEN_MUSTEXIST;
  HAREA ha = AreaOpen(base.c_str(), openMode, AREA_SQUISH | AREA_ECHO);
  if (ha == nullptr) {
    const bool hit = armed && in.fault.Hit(env);
    if (before.Sound() && mode != 2 && !hit)
      Fail("a sound base did not open: " + std::string(ApiErrName(apiErr)));
    env.ClearFaults();
    if (mode != 1) RepairAndJudge(base, intact, exempt, hit, before.Sound() && !hit && mode != 2);
    ApiTerm();
    return 0;
  }
  AREAOPS& ops = *ha->pOps;
  const bool lock = (in.mode & 4) != 0 && ops.AreaLock(ha) == 0;
  const uint32_t count = ha->dwMsgTotal;
  bool allRead = true;
  // A big base is read at its start and around the end of its first index
  // segment, where the new messages go; reading all of it would cost seconds.
  const MSGNUM skipTo = big && count > 80 ? count - 60 : 1;
  for (MSGNUM n = 1; n <= count; n = n == 10 && n < skipTo ? skipTo : n + 1) {
    if (!fuzz::ReadWhole(ha, n, bound)) allRead = false;
    const MSGUID uid = ops.NumToUid(ha, n);
    if (uid != 0 && ops.UidToNum(ha, uid, UMATCH_EXACT) != n && before.Sound() && !armed)
      Fail("UID " + std::to_string(uid) + " of message " + std::to_string(n) + " maps elsewhere");
  }
  for (uint16_t m : {UMATCH_EXACT, UMATCH_UP, UMATCH_DOWN}) ops.UidToNum(ha, in.lookup, m);
  ops.HwmGet(ha);
  ops.NextUid(ha);
  if (before.Sound() && !armed && !allRead) Fail("a message of a sound base could not be read");

  bool killed = false;
  if (in.kill != 0 && count != 0) {
    const MSGNUM k = count - (in.kill - 1u) % count;
    exempt.push_back(ops.NumToUid(ha, k));
    killed = ops.MsgKill(ha, k) == 0;
    if (!killed && before.Sound() && !armed)
      Fail("kill of message " + std::to_string(k) + ": " + ApiErrName(apiErr));
  }
  uint32_t written = 0;
  const uint32_t writes = big ? in.writes % 16 : in.writes % 4;
  if (limited && writes != 0) intact.clear();
  for (uint32_t i = 0; i < writes; ++i) {
    HMSG h = ops.MsgOpen(ha, OPEN_NEW, 0);
    if (h == nullptr) continue;
    const MSGINFO mi = NewInfo(i, in.sqi);
    const std::string text = "New message " + std::to_string(i) + "\r" + in.sqi.substr(0, 64);
    const std::string ctrl = "\x01MSGID: 1:2/3 " + std::to_string(i);
    const bool ok = ops.MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()),
                                 static_cast<uint32_t>(ctrl.size() + 1),
                                 reinterpret_cast<const uint8_t*>(ctrl.c_str())) == 0;
    if (ops.MsgClose(h) == 0 && ok) ++written;
  }
  if ((in.extra & 0x80) && ha->dwMsgTotal != 0) ops.HwmSet(ha, ha->dwMsgTotal);
  if (lock) ops.AreaUnlock(ha);
  const bool closed = ops.AreaClose(ha) == 0;
  const bool hit = armed && in.fault.Hit(env);
  env.ClearFaults();

  // The check reads the files directly: without a failed call, a base the
  // check passed before must pass after, holding what the library reported.
  if (!before.Sound() || hit) {
    CheckBase(base);
    RepairAndJudge(base, intact, exempt, hit, false);
    ApiTerm();
    return 0;
  }
  if (!closed) Fail("close of a sound base failed: " + std::string(ApiErrName(apiErr)));
  const BaseCheck after = CheckBase(base);
  if (!after.Sound()) Fail("the check finds faults after the operations: " + Describe(after));
  HAREA again = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (again == nullptr) Fail("the base does not open again: " + std::string(ApiErrName(apiErr)));
  const uint32_t expected = count - (killed ? 1 : 0) + written;
  const uint32_t limit = StoredLimit(testsupport::ReadFile(base + ".sqd"));
  if (limit == 0 ? again->dwMsgTotal != expected : again->dwMsgTotal > expected)
    Fail("count " + std::to_string(again->dwMsgTotal) + ", expected " + std::to_string(expected));
  const MSGNUM total = again->dwMsgTotal;
  const MSGNUM from = big && total > 80 ? total - 60 : 1;
  for (MSGNUM n = from; n <= total; ++n)
    if (!fuzz::ReadWhole(again, n, bound)) Fail("message " + std::to_string(n) + " unreadable after");
  again->pOps->AreaClose(again);
  RepairAndJudge(base, intact, exempt, false, true);
  ApiTerm();
  return 0;
}
