// Power loss during a change to a Squish base: the filter's scan deleting many
// twits, a post (its frame from the free chain, or over the message limit) and
// a replacement, each recorded once and then cut at sampled crash points, with
// the disk keeping any subset of the unsynced writes and of their 512-byte
// pieces (testsupport::PowerLoss). For every state the next run opens the base
// and locks it for a change, as the filter does, and then:
//   (a) every message the change did not touch reads back under its UID with
//       the same header record, control information and text; a touched one
//       is gone or as it was, a replaced one is there in its old or new form,
//       a posted one is absent or whole;
//   (b) the library's check finds nothing;
//   (c) a new post succeeds, and leaves every message as it was.
// Each case prints its figures. BRK_LONG_CRASH=1 runs 20,000 messages and
// more states (not in CI).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/budget.h"
#include "support/fault_env.h"
#include "support/intact.h"  // its snapshot of a sound base
#include "support/sqbuild.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace {

using testsupport::FileChange;
using testsupport::IntactMessage;
using testsupport::KeptPieces;
using testsupport::PowerLoss;
using testsupport::Snapshot;
using testsupport::WriteFile;

// How much of the state space a case tries: crash points spread over the
// recorded changes, the model's states at each, and of all those at most
// `states`, drawn with a fixed seed.
struct Budget {
  uint32_t messages;
  size_t points;
  testsupport::PowerLossOptions perPoint;
  size_t states;
};

using testsupport::kSanitized;

Budget TheBudget() {
  if (testsupport::LongCrashRun())
    return {20000, 400, {.exhaustiveUpTo = 10, .maxSingles = 64, .random = 24, .seed = 7}, 1500};
  // Under the sanitizers every state costs several times more: fewer, of the same kinds.
  return {2000,
          40,
          {.exhaustiveUpTo = 6, .maxSingles = 6, .random = 6, .seed = 7},
          kSanitized ? 60u : 300u};
}

// ---------------------------------------------------------------------------
// The bases.

// Message i's text: lengths from a line to a few sectors, so that frames
// straddle 512-byte boundaries.
std::string TextOf(uint32_t i) {
  std::string t = "Text of message " + std::to_string(i) + ".\r";
  const size_t want = 20 + (i * 97) % 600;
  while (t.size() < want) t += "Some words of the body, line " + std::to_string(t.size()) + ".\r";
  return t;
}

// One in ten from the twit, and runs of neighbours: the first three, eight in
// the middle and the last two.
bool IsTwit(uint32_t i, uint32_t n) {
  return i % 10 == 7 || i <= 3 || (i > n / 2 && i <= n / 2 + 8) || i + 2 > n;
}

struct BaseShape {
  uint32_t messages = 0;
  bool twits = false;       // the scan's base
  uint32_t freeFrames = 0;  // free frames of 1,400 bytes spread over the file
  uint32_t limit = 0;       // dwMsgLimit
};

struct Files {
  std::string sqd, sqi;
};

Files Build(const BaseShape& shape) {
  testsupport::SqBaseBuilder b;
  b.options().msgLimit = shape.limit;
  b.Reserve(shape.messages, 800);
  const uint32_t every = shape.freeFrames == 0 ? 0 : shape.messages / (shape.freeFrames + 1);
  for (uint32_t i = 1; i <= shape.messages; ++i) {
    testsupport::SqMsgSpec m;
    m.from = shape.twits && IsTwit(i, shape.messages) ? "Twit" : "Friend " + std::to_string(i);
    m.to = "All";
    m.subject = "Subject " + std::to_string(i);
    m.ctrl = "\x01MSGID: 1:2/3 " + std::to_string(0x10000000u + i);
    m.text = TextOf(i);
    m.orig.wZone = 1;
    m.dest.wZone = 1;
    b.Add(m);
    if (every != 0 && i % every == 0 && i / every <= shape.freeFrames) b.AddFree(1400);
  }
  Files f;
  b.Build(f.sqd, f.sqi);
  return f;
}

void Put(const std::string& base, const Files& f) {
  WriteFile(base + ".sqd", f.sqd);
  WriteFile(base + ".sqi", f.sqi);
}

// ---------------------------------------------------------------------------
// The changes under test, each run through env (recording).

void StartApi() {
  APISETUP setup{};
  setup.wApiVersion = 1;
  ASSERT_EQ(ApiInit(&setup), 0);
}

// The filter's scan of one area, in process.
void ScanTwits(apptest::TestEnv& env, const std::string& base) {
  testsupport::ScopedEnv use(env);
  app::ResetState();
  app::State& st = app::CurrentState();
  st.areas.push_back({"BASE", base, AREA_SQUISH});
  st.twits.push_back({"Twit", 'F', "Twit"});
  StartApi();
  app::ScanArea(0);
  ApiTerm();
  app::ResetState();
}

// A post or a replacement of message `replace`, as `msgbase post` makes it.
void Write(apptest::TestEnv& env, const std::string& base, MSGNUM replace,
           const std::string& text) {
  testsupport::ScopedEnv use(env);
  StartApi();
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
  AREAOPS& ops = *ha->pOps;
  ASSERT_EQ(ops.AreaLock(ha), 0) << ApiErrName(apiErr);
  if (replace != 0) {
    HMSG old = ops.MsgOpen(ha, OPEN_READ, replace);
    ASSERT_NE(old, nullptr) << ApiErrName(apiErr);
    ops.MsgClose(old);
  }
  HMSG h = ops.MsgOpen(ha, OPEN_NEW, replace);
  ASSERT_NE(h, nullptr) << ApiErrName(apiErr);
  MSGINFO mi;
  std::strcpy(mi.szFrom, replace != 0 ? "Replacer" : "Poster");
  std::strcpy(mi.szTo, "All");
  std::strcpy(mi.szSubject, "Written under test");
  mi.naOrig.wZone = 1;
  const std::string ctrl = "\x01MSGID: 1:2/3 cafe0001";
  const uint32_t ctrlLength = static_cast<uint32_t>(ctrl.size() + 1);
  EXPECT_EQ(ops.MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()),
                         ctrlLength, reinterpret_cast<const uint8_t*>(ctrl.c_str())),
            0)
      << ApiErrName(apiErr);
  EXPECT_EQ(ops.MsgClose(h), 0) << ApiErrName(apiErr);
  EXPECT_EQ(ops.AreaUnlock(ha), 0) << ApiErrName(apiErr);
  EXPECT_EQ(ops.AreaClose(ha), 0) << ApiErrName(apiErr);
  ApiTerm();
}

// ---------------------------------------------------------------------------
// Judging one state.

// Every message of an open base that reads back, by UID; the numbers that do
// not, with why.
struct Reading {
  std::map<MSGUID, IntactMessage> byUid;
  std::vector<std::string> unreadable;
};

// Message n of an open base read whole; "" or why not.
std::string ReadOne(HAREA ha, MSGNUM n, IntactMessage& m) {
  AREAOPS& ops = *ha->pOps;
  m.number = n;
  m.uid = ops.NumToUid(ha, n);
  HMSG h = ops.MsgOpen(ha, OPEN_READ, n);
  if (h == nullptr) return std::string("does not open: ") + ApiErrName(apiErr);
  std::string why;
  const uint32_t textLen = ops.TextLen(h), ctrlLen = ops.CtrlLen(h);
  if (textLen >= (1u << 24) || ctrlLen >= (1u << 24)) {  // damage read as lengths
    why = "has lengths " + std::to_string(textLen) + " and " + std::to_string(ctrlLen);
  } else {
    MSGINFO mi;
    m.text.assign(textLen, '\0');
    m.ctrl.assign(ctrlLen, '\0');
    const uint32_t got = ops.MsgRead(h, &mi, 0, textLen, reinterpret_cast<uint8_t*>(m.text.data()),
                                     ctrlLen, reinterpret_cast<uint8_t*>(m.ctrl.data()));
    if (got != textLen) why = std::string("does not read: ") + ApiErrName(apiErr);
    uint8_t raw[MSGINFO_SIZE];
    MsgInfoEncode(mi, raw);
    m.info.assign(reinterpret_cast<const char*>(raw), MSGINFO_SIZE);
  }
  ops.MsgClose(h);
  return why;
}

Reading ReadAll(HAREA ha) {
  Reading r;
  for (MSGNUM n = 1; n <= ha->dwMsgTotal; ++n) {
    IntactMessage m;
    std::string why = ReadOne(ha, n, m);
    if (why.empty() && (m.uid == 0 || r.byUid.count(m.uid))) why = "has no UID of its own";
    if (why.empty()) {
      r.byUid.emplace(m.uid, std::move(m));
    } else {
      r.unreadable.push_back("message " + std::to_string(n) + " (UID " + std::to_string(m.uid) +
                             ") " + why);
    }
  }
  return r;
}

// The base at path opened and read whole; nullopt (with why) when it does not open.
std::optional<Reading> ReadBase(const std::string& path, std::string& why) {
  HAREA ha = AreaOpen(path.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) {
    why = std::string("the base does not open: ") + ApiErrName(apiErr);
    return std::nullopt;
  }
  Reading r = ReadAll(ha);
  if (ha->pOps->AreaClose(ha) != 0)
    r.unreadable.push_back(std::string("the close fails: ") + ApiErrName(apiErr));
  return r;
}

bool Same(const IntactMessage& a, const IntactMessage& b) {
  return a.info == b.info && a.ctrl == b.ctrl && a.text == b.text;
}

// The same but for the UID the header record keeps of its own.
bool SameButFrameUid(const IntactMessage& a, const IntactMessage& b) {
  constexpr size_t kFrameUid = 214;  // dwFrameUid in the stored record
  return a.ctrl == b.ctrl && a.text == b.text &&
         a.info.compare(0, kFrameUid, b.info, 0, kFrameUid) == 0 &&
         a.info.compare(kFrameUid + 4, std::string::npos, b.info, kFrameUid + 4,
                        std::string::npos) == 0;
}

std::map<MSGUID, const IntactMessage*> ByUid(const Snapshot& s) {
  std::map<MSGUID, const IntactMessage*> out;
  for (const IntactMessage& m : s.messages) out[m.uid] = &m;
  return out;
}

// What the change may leave of each message: before and after the clean run.
struct Expectation {
  Snapshot before, after;
  size_t dataBefore = 0, dataAfter = 0;  // lengths of the data file
  MSGUID replacedOld = 0, replacedNew = 0;  // a replacement under a new UID
};

struct Verdict {
  std::vector<std::string> lost;  // (a): kept messages
  uint32_t lostMessages = 0;
  std::vector<std::string> touched;  // (a): the removed, replaced or posted ones
  std::vector<std::string> unsound;  // (b)
  std::vector<std::string> post;     // (c)
};

void Note(std::vector<std::string>& lines, const std::string& line) {
  if (lines.size() < 3) lines.push_back(line);
}

std::string Uid(MSGUID uid) { return "UID " + std::to_string(uid); }

void JudgeMessages(const Expectation& e, const Reading& now, Verdict& v) {
  const auto before = ByUid(e.before), after = ByUid(e.after);
  auto form = [&](MSGUID uid) -> const IntactMessage* {
    auto it = now.byUid.find(uid);
    return it == now.byUid.end() ? nullptr : &it->second;
  };
  for (const auto& [uid, was] : before) {
    if (uid == e.replacedOld) continue;  // with its pair below
    const IntactMessage* is = form(uid);
    auto later = after.find(uid);
    if (later != after.end() && Same(*was, *later->second)) {
      if (is == nullptr || !Same(*is, *was)) {
        ++v.lostMessages;
        Note(v.lost,
             Uid(uid) + (is == nullptr ? " (kept) is not found" : " (kept) reads back otherwise"));
      }
    } else if (later != after.end()) {
      if (is == nullptr)
        Note(v.touched, Uid(uid) + " (replaced) is not found");
      else if (!Same(*is, *was) && !Same(*is, *later->second))
        Note(v.touched, Uid(uid) + " (replaced) is neither its old nor its new form");
    } else if (is != nullptr && !Same(*is, *was)) {
      Note(v.touched, Uid(uid) + " (removed) is back, not as it was");
    }
  }
  for (const auto& [uid, will] : after) {
    if (before.count(uid) || uid == e.replacedNew) continue;
    const IntactMessage* is = form(uid);
    if (is != nullptr && !Same(*is, *will))
      Note(v.touched, Uid(uid) + " (posted) is there, not whole");
  }
  if (e.replacedOld != 0) {
    const IntactMessage* old = form(e.replacedOld);
    const IntactMessage* neu = form(e.replacedNew);
    const bool oldWhole = old != nullptr && Same(*old, *before.at(e.replacedOld));
    const bool newWhole = neu != nullptr && Same(*neu, *after.at(e.replacedNew));
    if (oldWhole + newWhole != 1 || (old != nullptr && !oldWhole) || (neu != nullptr && !newWhole))
      Note(v.touched, Uid(e.replacedOld) + " (replaced by " + Uid(e.replacedNew) +
                          ") is not there once, in its old or its new form");
  }
  // A post that the next run finds whole may get another UID: nobody knew its UID yet.
  std::vector<const IntactMessage*> posted;
  for (const auto& [uid, will] : after)
    if (!before.count(uid) && uid != e.replacedNew) posted.push_back(will);
  for (const auto& [uid, m] : now.byUid) {
    if (before.count(uid) || after.count(uid)) continue;
    const bool isPost = std::any_of(posted.begin(), posted.end(),
                                    [&](const IntactMessage* p) { return SameButFrameUid(m, *p); });
    if (!isPost)
      Note(v.touched, Uid(uid) + " (message " + std::to_string(m.number) + ") was never written");
  }
  for (const std::string& line : now.unreadable) Note(v.touched, line);
}

// The library's check of the base at path: one line per fault.
std::vector<std::string> Check(const std::string& path) {
  std::vector<std::string> faults;
  const auto note = [](const char* text, void* pv) {
    static_cast<std::vector<std::string>*>(pv)->emplace_back(text);
  };
  if (AreaCheck(path.c_str(), AREA_SQUISH, note, &faults) != 0)
    faults.insert(faults.begin(), std::string("the check cannot run: ") + ApiErrName(apiErr));
  return faults;
}

std::string Slurp(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fseek(f, 0, SEEK_END) == 0) {
      s.resize(static_cast<size_t>(std::max(0L, std::ftell(f))));
      std::rewind(f);
      s.resize(std::fread(s.data(), 1, s.size(), f));
    }
    std::fclose(f);
  }
  return s;
}

uint32_t U32(const std::string& s, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Each indexed message's stored body (header record, control information and
// text) by UID, read from the files as they are: cheap enough for every state.
std::map<MSGUID, std::string> StoredBodies(const std::string& path) {
  constexpr uint64_t kMsgCount = 4;  // dwMsgCount in the base header
  constexpr uint64_t kMsgSize = 16;  // dwMsgSize in a frame header
  const std::string sqd = Slurp(path + ".sqd"), sqi = Slurp(path + ".sqi");
  std::map<MSGUID, std::string> out;
  if (sqd.size() < testsupport::kSqBaseHdrSize) return out;
  const uint64_t n =
      std::min<uint64_t>(U32(sqd, kMsgCount), sqi.size() / testsupport::kSqIdxRecSize);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t fo = U32(sqi, i * testsupport::kSqIdxRecSize);
    const uint64_t at = fo + testsupport::kSqFrameHdrSize;
    if (at > sqd.size()) continue;
    const uint64_t size = U32(sqd, fo + kMsgSize);
    if (at + size <= sqd.size())
      out.emplace(U32(sqi, i * testsupport::kSqIdxRecSize + 4), sqd.substr(at, size));
  }
  return out;
}

// (c): one message posted as `msgbase post` does; afterwards every message
// that read back before it is stored as it was (but those the message limit
// removes, the oldest), there is one new message, it reads back, and the
// check finds nothing.
void PostAndJudge(const std::string& path, const Reading& was, std::vector<std::string>& out) {
  SQBASEINFO bi{};
  const uint32_t limit = SqdBaseInfo(path.c_str(), &bi) == 0 ? bi.dwMsgLimit : 0;
  const std::map<MSGUID, std::string> stored = StoredBodies(path);
  const std::string text = "Posted after the power loss.\r";
  HAREA ha = AreaOpen(path.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr)
    return Note(out, std::string("the base does not open for a post: ") + ApiErrName(apiErr));
  const uint32_t total = ha->dwMsgTotal;
  AREAOPS& ops = *ha->pOps;
  const bool locked = ops.AreaLock(ha) == 0;
  if (!locked) Note(out, std::string("the base does not lock for a post: ") + ApiErrName(apiErr));
  HMSG h = locked ? ops.MsgOpen(ha, OPEN_NEW, 0) : nullptr;
  if (locked && h == nullptr) Note(out, std::string("a post does not open: ") + ApiErrName(apiErr));
  if (h != nullptr) {
    MSGINFO mi;
    std::strcpy(mi.szFrom, "Afterwards");
    std::strcpy(mi.szTo, "All");
    if (ops.MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()), 0,
                     nullptr) != 0)
      Note(out, std::string("a post does not write: ") + ApiErrName(apiErr));
    if (ops.MsgClose(h) != 0)
      Note(out, std::string("a post does not close: ") + ApiErrName(apiErr));
  }
  if (locked && ops.AreaUnlock(ha) != 0)
    Note(out, std::string("the unlock after a post fails: ") + ApiErrName(apiErr));
  if (ops.AreaClose(ha) != 0)
    Note(out, std::string("the close after a post fails: ") + ApiErrName(apiErr));

  const std::map<MSGUID, std::string> now = StoredBodies(path);
  const uint32_t purged = limit != 0 && total >= limit ? total - limit + 1 : 0;
  for (const auto& [uid, m] : was.byUid) {
    auto before = stored.find(uid), after = now.find(uid);
    if (before == stored.end()) continue;  // read through the library, not indexed: noted in (a)
    if (after == now.end() ? m.number > purged : after->second != before->second)
      Note(out, "after a post " + Uid(uid) +
                    (after == now.end() ? " is not indexed" : " is stored otherwise"));
  }
  std::vector<MSGUID> fresh;
  for (const auto& [uid, body] : now)
    if (!stored.count(uid)) fresh.push_back(uid);
  if (fresh.size() != 1) {
    Note(out,
         "after a post " + std::to_string(fresh.size()) + " new messages are indexed, not one");
  } else {
    ha = AreaOpen(path.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    if (ha == nullptr)
      return Note(out, std::string("after a post the base does not open: ") + ApiErrName(apiErr));
    IntactMessage m;
    const std::string why = ReadOne(ha, ha->dwMsgTotal, m);
    if (!why.empty() || m.uid != fresh[0] || m.text != text)
      Note(out,
           "the post does not read back as the last message" + (why.empty() ? "" : ": it " + why));
    ha->pOps->AreaClose(ha);
  }
  for (const std::string& line : Check(path)) Note(out, "after a post the check finds: " + line);
}

// The next run on the state at path, then (a), (b) and (c).
Verdict NextRunAndJudge(const Expectation& e, const std::string& path) {
  Verdict v;
  testsupport::FaultEnv env;
  env.SkipSyncs(true);  // the state is thrown away after: it need not reach the disk
  testsupport::ScopedEnv use(env);
  StartApi();
  HAREA ha = AreaOpen(path.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) {
    Note(v.unsound, std::string("the next run cannot open the base: ") + ApiErrName(apiErr));
    Note(v.lost, "every message: the base does not open");
    v.lostMessages = static_cast<uint32_t>(e.before.messages.size());
    ApiTerm();
    return v;
  }
  // The next run is the filter's: under the lock it reads every message's
  // header, which is where a record that names the wrong frame shows.
  AREAOPS& ops = *ha->pOps;
  const bool locked = ops.AreaLock(ha) == 0;
  if (!locked)
    Note(v.unsound, std::string("the next run cannot lock the base: ") + ApiErrName(apiErr));
  for (MSGNUM n = 1; locked && n <= ha->dwMsgTotal; ++n) {
    HMSG h = ops.MsgOpen(ha, OPEN_READ, n);
    if (h == nullptr) continue;
    MSGINFO mi;
    ops.MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr);
    ops.MsgClose(h);
  }
  if (locked && ops.AreaUnlock(ha) != 0)
    Note(v.unsound, std::string("the next run's unlock fails: ") + ApiErrName(apiErr));
  if (ops.AreaClose(ha) != 0)
    Note(v.unsound, std::string("the next run's close fails: ") + ApiErrName(apiErr));

  std::string why;
  const std::optional<Reading> now = ReadBase(path, why);
  if (!now) {
    Note(v.unsound, "after the next run " + why);
    Note(v.lost, "every message: " + why);
    v.lostMessages = static_cast<uint32_t>(e.before.messages.size());
  } else {
    JudgeMessages(e, *now, v);
  }
  for (const std::string& line : Check(path)) Note(v.unsound, "the check finds: " + line);
  if (now) PostAndJudge(path, *now, v.post);
  ApiTerm();
  return v;
}

// ---------------------------------------------------------------------------
// One case: a base, a change, and every sampled state.

struct Case {
  const char* name;
  const char* tag;  // of its figures' property names
  BaseShape base;
  std::function<void(apptest::TestEnv&, const std::string&)> change;
  MSGNUM replaced = 0;                                 // the message a replacement rewrites
  std::function<void(const Expectation&)> checkClean;  // the change did what the case is about
};

// The four ways a state fails, in the order the figures name them.
enum Failure { kLost, kTouched, kUnsound, kPost, kFailures };
const char* const kFailureNames[kFailures] = {"lose kept messages", "leave a touched message wrong",
                                              "are unsound after the next run",
                                              "fail the post after"};
const char* const kFailureTags[kFailures] = {"_states_losing_messages", "_states_touched_wrong",
                                             "_states_unsound", "_states_failing_the_post"};

struct Figures {
  size_t changes = 0, points = 0, states = 0, lostMessages = 0;
  size_t plainCrashes = 0, failingPlainCrashes = 0;  // states that lost no unsynced write
  size_t failing[kFailures] = {};
  std::vector<std::string> examples[kFailures];  // the first two of each
};

// The crash points: the ends, the points around each Sync and an even spread
// of the rest (every point when there are few).
std::vector<size_t> CrashPoints(const std::vector<FileChange>& changes, size_t most) {
  std::set<size_t> points = {0, changes.size()};
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].kind != FileChange::Kind::Sync) continue;
    points.insert(i);
    points.insert(i + 1);
  }
  const size_t spread = most > points.size() ? most - points.size() : 0;
  for (size_t j = 1; j <= spread && changes.size() > 1; ++j)
    points.insert(j * changes.size() / (spread + 1));
  return {points.begin(), points.end()};
}

Figures RunCase(const Case& c) {
  const Budget budget = TheBudget();
  Figures fig;
  testsupport::TempDir dir;
  const Files original = Build(c.base);
  const std::string recorded = dir / "rec", state = dir / "state";
  Put(recorded, original);

  Expectation e;
  StartApi();
  e.before = testsupport::TakeSnapshot(recorded);
  ApiTerm();
  std::vector<FileChange> changes;
  {
    apptest::TestEnv env;
    env.RecordChanges(true);
    c.change(env, recorded);
    changes = env.Changes();
  }
  StartApi();
  e.after = testsupport::TakeSnapshot(recorded);
  ApiTerm();
  e.dataBefore = original.sqd.size();
  e.dataAfter = Slurp(recorded + ".sqd").size();
  EXPECT_TRUE(e.before.ok && e.after.ok) << e.before.error << e.after.error;
  if (!e.before.ok || !e.after.ok) return fig;
  if (c.replaced != 0) {
    e.replacedOld = e.before.messages.at(c.replaced - 1).uid;
    e.replacedNew = e.after.messages.at(c.replaced - 1).uid;
    if (e.replacedNew == e.replacedOld) e.replacedOld = e.replacedNew = 0;
  }
  c.checkClean(e);
  fig.changes = changes.size();
  {
    // The change's own result, run to its end, passes the judge.
    const std::string done = dir / "done";
    for (const char* ext : {".sqd", ".sqi"}) WriteFile(done + ext, Slurp(recorded + ext));
    const Verdict v = NextRunAndJudge(e, done);
    for (const auto* lines : {&v.lost, &v.touched, &v.unsound, &v.post})
      EXPECT_TRUE(lines->empty()) << "the clean run judged wrong: " << lines->front();
  }

  const std::map<std::string, std::string> before = {{recorded + ".sqd", original.sqd},
                                                     {recorded + ".sqi", original.sqi}};
  struct Candidate {
    size_t loss;  // into losses
    KeptPieces kept;
  };
  std::vector<PowerLoss> losses;
  std::vector<Candidate> all;
  for (size_t k : CrashPoints(changes, budget.points)) {
    losses.emplace_back(changes, k);
    for (KeptPieces& kept : losses.back().States(budget.perPoint))
      all.push_back({losses.size() - 1, std::move(kept)});
  }
  fig.points = losses.size();
  // A fixed draw when there are too many: every kind of state keeps its share.
  uint64_t mix = 0x2545F4914F6CDD1Dull;
  for (size_t i = all.size(); i > 1 && all.size() > budget.states; --i) {
    mix = mix * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(all[i - 1], all[(mix >> 33) % i]);
  }
  if (all.size() > budget.states) all.resize(budget.states);

  for (const Candidate& cand : all) {
    const PowerLoss& loss = losses[cand.loss];
    const auto files = loss.Result(cand.kept, before);
    for (const auto& [ext, bytes] :
         {std::pair{".sqd", &original.sqd}, std::pair{".sqi", &original.sqi}}) {
      auto it = files.find(recorded + ext);
      WriteFile(state + ext, it != files.end() ? it->second : *bytes);
    }
    ++fig.states;
    const bool plainCrash = std::find(cand.kept.begin(), cand.kept.end(), false) == cand.kept.end();
    fig.plainCrashes += plainCrash;
    const std::string stateSqd = Slurp(state + ".sqd"), stateSqi = Slurp(state + ".sqi");
    const Verdict v = NextRunAndJudge(e, state);
    fig.lostMessages += v.lostMessages;
    const std::vector<std::string>* lines[kFailures] = {&v.lost, &v.touched, &v.unsound, &v.post};
    bool failed = false;
    for (int f = 0; f < kFailures; ++f) {
      if (lines[f]->empty()) continue;
      failed = true;
      ++fig.failing[f];
      if (fig.examples[f].size() < 2) {
        // BRK_POWERLOSS_SAVE=DIR keeps the example states as they were before
        // the next run, for msgbase to look at.
        if (const char* keep = std::getenv("BRK_POWERLOSS_SAVE")) {
          const std::string to = std::string(keep) + "/" + c.tag + "_" + std::to_string(f) + "_" +
                                 std::to_string(fig.examples[f].size());
          WriteFile(to + ".sqd", stateSqd);
          WriteFile(to + ".sqi", stateSqi);
        }
        std::string ex = loss.Describe(cand.kept);
        for (const std::string& line : *lines[f]) ex += "\n      " + line;
        fig.examples[f].push_back(ex);
      }
    }
    fig.failingPlainCrashes += failed && plainCrash;
  }
  return fig;
}

void Report(const Case& c, const Figures& f) {
  const std::string tag = c.tag;
  testing::Test::RecordProperty(tag + "_changes", static_cast<int>(f.changes));
  testing::Test::RecordProperty(tag + "_crash_points", static_cast<int>(f.points));
  testing::Test::RecordProperty(tag + "_states", static_cast<int>(f.states));
  testing::Test::RecordProperty(tag + "_kept_messages_lost", static_cast<int>(f.lostMessages));
  testing::Test::RecordProperty(tag + "_failing_with_every_write_kept",
                                static_cast<int>(f.failingPlainCrashes));
  std::string text = "power loss, " + std::string(c.name) + " (" + std::to_string(c.base.messages) +
                     " messages): " + std::to_string(f.changes) + " changes recorded, " +
                     std::to_string(f.points) + " crash points, " + std::to_string(f.states) +
                     " states tried (" + std::to_string(f.plainCrashes) +
                     " of them keep every write, " + std::to_string(f.failingPlainCrashes) +
                     " of those fail); " + std::to_string(f.lostMessages) + " kept messages lost\n";
  for (int k = 0; k < kFailures; ++k) {
    testing::Test::RecordProperty(tag + kFailureTags[k], static_cast<int>(f.failing[k]));
    text += "  " + std::to_string(f.failing[k]) + " states " + kFailureNames[k] + "\n";
    for (const std::string& ex : f.examples[k]) text += "    e.g. " + ex + "\n";
  }
  std::fputs(text.c_str(), stdout);
  EXPECT_GT(f.states, 0u);
  EXPECT_EQ(f.lostMessages, 0u);
  for (int k = 0; k < kFailures; ++k) EXPECT_EQ(f.failing[k], 0u) << kFailureNames[k];
}

uint32_t N() { return TheBudget().messages; }

TEST(PowerLoss, TheScanDeletingManyTwits) {
  const Case c{"the scan",
               "scan",
               {.messages = N(), .twits = true, .freeFrames = 3},
               ScanTwits,
               0,
               [](const Expectation& e) {
                 uint32_t twits = 0;
                 for (uint32_t i = 1; i <= N(); ++i) twits += IsTwit(i, N());
                 EXPECT_EQ(e.after.messages.size(), e.before.messages.size() - twits);
               }};
  Report(c, RunCase(c));
}

TEST(PowerLoss, APostFromTheFreeChain) {
  const Case c{
      "a post from the free chain",
      "post_free",
      {.messages = N(), .freeFrames = 4},
      [](apptest::TestEnv& env, const std::string& base) { Write(env, base, 0, TextOf(N() + 1)); },
      0,
      [](const Expectation& e) {
        EXPECT_EQ(e.after.messages.size(), e.before.messages.size() + 1);
        EXPECT_EQ(e.dataAfter, e.dataBefore) << "the post's frame is not from the free chain";
      }};
  Report(c, RunCase(c));
}

TEST(PowerLoss, APostOverTheMessageLimit) {
  const Case c{
      "a post over the limit",
      "post_limit",
      {.messages = N(), .limit = N() - 9},
      [](apptest::TestEnv& env, const std::string& base) { Write(env, base, 0, TextOf(N() + 1)); },
      0,
      [](const Expectation& e) {
        EXPECT_EQ(e.after.messages.size(), N() - 9);
        EXPECT_EQ(e.after.messages.front().uid, e.before.messages.at(10).uid);
      }};
  Report(c, RunCase(c));
}

TEST(PowerLoss, AReplacement) {
  struct Variant {
    const char* name;
    const char* tag;
    size_t textLength;  // against the old message's text
  };
  const MSGNUM n = N() / 2;
  const size_t old = TextOf(n).size();
  const Variant variants[] = {{"a replacement by a longer message", "replace_longer", old + 1500},
                              {"a replacement by a shorter message", "replace_shorter", old / 2}};
  for (const Variant& var : variants) {
    const std::string text = std::string(var.textLength - 1, 'r') + "\r";
    const Case c{var.name,
                 var.tag,
                 {.messages = N(), .freeFrames = 2},
                 [&](apptest::TestEnv& env, const std::string& base) { Write(env, base, n, text); },
                 n,
                 [&](const Expectation& e) {
                   ASSERT_EQ(e.after.messages.size(), e.before.messages.size());
                   EXPECT_EQ(e.after.messages.at(n - 1).text, text);
                 }};
    Report(c, RunCase(c));
  }
}

}  // namespace
