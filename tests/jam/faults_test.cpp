// One failed platform call at a time during a change to a JAM base: a post, a
// replacement, a kill batch under the area lock, and a repair of a damaged
// base. Each operation is run once to count its calls of every kind on every
// file; then, for each of those calls in turn, it runs again with that call
// failing (and, for a write, with the disk full from that write on: a short
// write of four bytes, then every later write failing). The operation must
// end without a crash and, when it fails, with an error code; then the next
// run (the filter's scan; for a repair, a repair without faults first) and
// the judge (support/jam_intact.h): every untouched message reads back the
// same, a touched one is as it was or as the operation made it (as the
// operation made it when it reported success), the check finds nothing, and
// a post afterwards goes in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "support/fault_env.h"
#include "support/intact.h"  // JoinLines
#include "support/jam_intact.h"
#include "support/tempdir.h"
#include "util/bytes.h"

namespace {

using testsupport::FaultEnv;
using testsupport::FaultOp;
using testsupport::JamFiles;
using testsupport::JamJudgeOptions;
using testsupport::JamSnapshot;
using testsupport::JamVerdict;

constexpr uint32_t kMessages = 12;

void StartApi() {
  APISETUP setup{};
  setup.wApiVersion = 1;
  setup.wHomeZone = 2;
  ApiInit(&setup);
}

const JamFiles& Sample() {
  static const JamFiles files = [] {
    testsupport::TempDir dir;
    const std::string made = testsupport::BuildJamBase(dir / "b", kMessages);
    EXPECT_EQ(made, "");
    return testsupport::ReadJamFiles(dir / "b");
  }();
  return files;
}

uint32_t U32(const std::string& s, size_t at) {
  return util::GetU32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
void PutU32(std::string& s, size_t at, uint32_t v) {
  util::PutU32(reinterpret_cast<uint8_t*>(s.data()) + at, v);
}

// The sample with damage a repair mends: message 3's record names no header
// that is there, message 12's record is cut off the index, message 5's ToCRC
// is wrong and ActiveMsgs is off by two.
JamFiles Damaged() {
  JamFiles f = Sample();
  PutU32(f[".jdx"], 2 * 8 + 4, 0x00FFFF00u);
  PutU32(f[".jdx"], 4 * 8, 0x12345678u);
  f[".jdx"].resize((kMessages - 1) * 8);
  PutU32(f[".jhr"], 12, U32(f[".jhr"], 12) + 2);
  return f;
}

// ---------------------------------------------------------------------------

struct Op {
  const char* name;
  std::function<JamFiles()> files;  // what the operation starts from
  // Runs it; true when it reported success. The environment is in place.
  std::function<bool(const std::string&, uint16_t& err)> run;
  std::vector<MSGNUM> touched;
  bool repair = false;  // the next run repairs first
};

constexpr MSGNUM kReplaced = 6;
const std::vector<MSGNUM> kKills = {1, 4, 5, 12};

// Each step's failure keeps the first error code: the close after a failed
// step sets apiErr again.
struct Steps {
  bool ok = true;
  uint16_t err = AE_OK;
  void Step(bool done) {
    if (!done && ok) err = apiErr;
    ok = ok && done;
  }
};

bool Post(const std::string& base, MSGNUM replace, uint16_t& err) {
  Steps s;
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_JAM);
  s.Step(ha != nullptr);
  if (ha != nullptr) {
    const std::string text = replace ? std::string(700, 'n') + "\r" : "A new post.\rSEEN-BY: 5020/2\r";
    const std::string why =
        testsupport::JamPost(ha, "Poster", "Reader", text, "\x01MSGID: 2:5020/9 1", replace);
    s.Step(why.empty());
    s.Step(ha->pOps->AreaClose(ha) == 0);
  }
  err = s.err;
  return s.ok;
}

bool KillBatch(const std::string& base, uint16_t& err) {
  Steps s;
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_JAM);
  s.Step(ha != nullptr);
  if (ha != nullptr) {
    s.Step(ha->pOps->AreaLock(ha) == 0);
    for (MSGNUM n : kKills)
      if (s.ok) s.Step(ha->pOps->MsgKill(ha, n) == 0);
    if (s.ok) s.Step(AreaFlush(ha) == 0);
    s.Step(ha->pOps->AreaUnlock(ha) == 0);
    s.Step(ha->pOps->AreaClose(ha) == 0);
  }
  err = s.err;
  return s.ok;
}

bool Repair(const std::string& base, uint16_t& err) {
  AREAREPAIR r{};
  const bool ok = AreaRepair(base.c_str(), AREA_JAM, 0, &r, nullptr, nullptr) == 0;
  err = ok ? AE_OK : apiErr;
  return ok;
}

const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"post", Sample, [](const std::string& b, uint16_t& e) { return Post(b, 0, e); }, {kMessages + 1}},
      {"replacement", Sample, [](const std::string& b, uint16_t& e) { return Post(b, kReplaced, e); },
       {kReplaced}},
      {"kill batch", Sample, KillBatch, kKills},
      {"repair", Damaged, Repair, {}, true},
  };
  return ops;
}

struct Call {
  FaultOp op;
  const char* kind;
};
const Call kCalls[] = {{FaultOp::Open, "open"},       {FaultOp::Create, "create"},
                       {FaultOp::Read, "read"},       {FaultOp::Write, "write"},
                       {FaultOp::Seek, "seek"},       {FaultOp::SetLength, "set-length"},
                       {FaultOp::Sync, "sync"},       {FaultOp::LockRange, "lock"},
                       {FaultOp::UnlockRange, "unlock"}};
const char* const kFiles[] = {".jhr", ".jdt", ".jdx", ".jlr"};

struct Outcome {
  bool ok = false;
  uint16_t err = AE_OK;
};

Outcome RunWith(const Op& op, const std::string& base, const std::function<void(FaultEnv&)>& arm,
                FaultEnv* counted = nullptr) {
  testsupport::WriteJamFiles(base, op.files());
  FaultEnv local;
  FaultEnv& env = counted != nullptr ? *counted : local;
  env.SkipSyncs(true);
  env.SkipSleeps(true);
  testsupport::ScopedEnv use(env);
  StartApi();
  arm(env);
  Outcome o;
  o.ok = op.run(base, o.err);
  env.ClearFaults();
  ApiTerm();
  return o;
}

struct Figures {
  size_t tried = 0, failed = 0, succeeded = 0;
  size_t noCode = 0, lost = 0, touched = 0, unsound = 0, post = 0;
  std::vector<std::string> examples;
};

void RunOp(const Op& op) {
  testsupport::TempDir dir;
  const std::string base = dir / "b";
  // The snapshot, and what the operation makes when nothing fails.
  testsupport::WriteJamFiles(base, Sample());
  StartApi();
  const JamSnapshot before = testsupport::TakeJamSnapshot(base);
  ApiTerm();
  ASSERT_TRUE(before.ok) << before.error;
  FaultEnv counter;
  ASSERT_TRUE(RunWith(op, base, [](FaultEnv&) {}, &counter).ok) << op.name << ": " << ApiErrName(apiErr);
  StartApi();
  const JamSnapshot after = testsupport::TakeJamSnapshot(base);
  ApiTerm();
  ASSERT_TRUE(after.ok) << after.error;

  // What a touched number may read as: its new form (or, for a kill, none).
  JamJudgeOptions mayBe;
  mayBe.touched = op.touched;
  for (const auto& m : after.messages)
    if (std::find(op.touched.begin(), op.touched.end(), m.number) != op.touched.end())
      mayBe.forms[m.number].push_back(m);
  JamJudgeOptions mustBe = mayBe;  // after a success: as the operation made it
  mustBe.touched.clear();
  for (MSGNUM n : op.touched) {
    if (mustBe.forms.count(n)) continue;
    mustBe.touched.push_back(n);  // killed: gone
  }

  Figures fig;
  for (const Call& call : kCalls) {
    for (const char* file : kFiles) {
      const int calls = counter.Calls(call.op, file);
      for (int nth = 1; nth <= calls; ++nth) {
        for (int full = 0; full <= (call.op == FaultOp::Write ? 1 : 0); ++full) {
          const std::string what = std::string(op.name) + ": " + call.kind + " " + std::to_string(nth) +
                                   " of " + std::to_string(calls) + " on " + file +
                                   (full ? " (the disk full from there)" : " fails");
          const Outcome o = RunWith(op, base, [&](FaultEnv& env) {
            testsupport::Fault f{.op = call.op, .suffix = file, .nth = nth};
            f.err = full ? platform::IoErr::NoSpace : call.op == FaultOp::LockRange
                                                          ? platform::IoErr::AccessDenied
                                                          : platform::IoErr::Other;
            if (full) {
              f.shortCount = 4;
              env.Add(f);
              f.shortCount = -1;
              f.nth = nth + 1;
              f.times = -1;
            }
            env.Add(f);
          });
          ++fig.tried;
          const size_t jdxAfterOp = testsupport::ReadFile(base + ".jdx").size();
          (o.ok ? fig.succeeded : fig.failed)++;
          std::vector<std::string> lines;
          if (!o.ok && o.err == AE_OK) {
            ++fig.noCode;
            lines.push_back("failed without an error code");
          }
          {
            FaultEnv env;
            env.SkipSyncs(true);
            testsupport::ScopedEnv use(env);
            StartApi();
            uint16_t err = AE_OK;
            if (op.repair && !o.ok && !Repair(base, err))
              lines.push_back(std::string("the repair after does not go through: ") + ApiErrName(apiErr));
            for (const std::string& l : testsupport::JamScanRun(base)) lines.push_back(l);
            JamJudgeOptions opt = o.ok ? mustBe : mayBe;
            const JamVerdict v = testsupport::JudgeJam(before, base, opt);
            ApiTerm();
            fig.lost += !v.lost.empty();
            fig.touched += !v.touched.empty();
            fig.unsound += !v.unsound.empty() || !lines.empty();
            fig.post += !v.post.empty();
            const auto all = v.All();
            lines.insert(lines.end(), all.begin(), all.end());
          }
          // BRK_FAULTS_VERBOSE=1 lists every call tried.
          if (std::getenv("BRK_FAULTS_VERBOSE"))
            std::printf("%s: %s, the index %zu bytes after it, %zu broken promises\n", what.c_str(),
                        o.ok ? "ok" : ApiErrName(o.err), jdxAfterOp, lines.size());
          if (!lines.empty() && fig.examples.size() < 4)
            fig.examples.push_back(what + (o.ok ? " (reported success)" : std::string(" (") +
                                                                             ApiErrName(o.err) + ")") +
                                   "\n" + testsupport::JoinLines(lines));
        }
      }
    }
  }
  std::string text = std::string("faults, ") + op.name + ": " + std::to_string(fig.tried) +
                     " failed calls tried (" + std::to_string(fig.failed) + " failed the operation, " +
                     std::to_string(fig.succeeded) + " left it succeeding)\n  " +
                     std::to_string(fig.noCode) + " failed without an error code, " +
                     std::to_string(fig.lost) + " lost kept messages, " + std::to_string(fig.touched) +
                     " left a touched message wrong, " + std::to_string(fig.unsound) +
                     " unsound after the next run, " + std::to_string(fig.post) + " failed the post after\n";
  for (const std::string& ex : fig.examples) text += "  e.g. " + ex;
  std::fputs(text.c_str(), stdout);
  testing::Test::RecordProperty("failed_calls_tried", static_cast<int>(fig.tried));
  EXPECT_GT(fig.failed, 0u);
  EXPECT_EQ(fig.noCode, 0u);
  EXPECT_EQ(fig.lost, 0u);
  EXPECT_EQ(fig.touched, 0u);
  EXPECT_EQ(fig.unsound, 0u);
  EXPECT_EQ(fig.post, 0u);
}

TEST(JamFaults, EveryCallOfAPostFailing) { RunOp(Ops()[0]); }
TEST(JamFaults, EveryCallOfAReplacementFailing) { RunOp(Ops()[1]); }
TEST(JamFaults, EveryCallOfAKillBatchFailing) { RunOp(Ops()[2]); }
TEST(JamFaults, EveryCallOfARepairFailing) { RunOp(Ops()[3]); }

}  // namespace
