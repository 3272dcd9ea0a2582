// Crashes during a change to a JAM base: a kill batch under the area lock, a
// post and a replacement, each recorded once and then cut at every prefix of
// its writes (with the next write torn in half as well), and at every point
// under the power-loss model, where the disk keeps any subset of the writes
// and 512-byte pieces not yet synced (testsupport::PowerLoss). For every
// state the next run is the filter's scan under the lock, and then the judge
// (support/jam_intact.h): every message the change did not touch reads back
// the same under its number; a killed one is gone or as it was, a replaced
// one is in its old or its new form, a posted one absent or whole; the check
// finds nothing; a post afterwards goes in and keeps everything.
// BRK_LONG_CRASH=1 runs a larger base and more power-loss states (not in CI).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "support/budget.h"
#include "support/fault_env.h"
#include "support/intact.h"  // JoinLines
#include "support/jam_intact.h"
#include "support/tempdir.h"

namespace {

using testsupport::FileChange;
using testsupport::JamFiles;
using testsupport::JamJudgeOptions;
using testsupport::JamSnapshot;
using testsupport::JamVerdict;
using testsupport::KeptPieces;
using testsupport::PowerLoss;

using testsupport::kSanitized;

struct Budget {
  uint32_t messages;
  std::vector<MSGNUM> kills;  // the batch
  testsupport::PowerLossOptions perPoint;
  size_t statesPerCase;       // power-loss states at most (a fixed draw when more)
};

Budget TheBudget() {
  if (testsupport::LongCrashRun()) {
    std::vector<MSGNUM> kills;
    for (MSGNUM n = 1; n <= 400; n += 7) kills.push_back(n);  // 1 .. 400
    return {400, kills, {.exhaustiveUpTo = 12, .maxSingles = 64, .random = 48, .seed = 7}, 20000};
  }
  return {12,
          {1, 4, 5, 8, 12},
          {.exhaustiveUpTo = 8, .maxSingles = 16, .random = 16, .seed = 7},
          kSanitized ? 400u : 3000u};
}

void StartApi() {
  APISETUP setup{};
  setup.wApiVersion = 1;
  setup.wHomeZone = 2;
  ASSERT_EQ(ApiInit(&setup), 0);
}

// ---------------------------------------------------------------------------
// The changes.

void KillBatch(const std::string& base, const std::vector<MSGNUM>& kills) {
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_JAM);
  ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
  ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
  for (MSGNUM n : kills) EXPECT_EQ(ha->pOps->MsgKill(ha, n), 0) << n;
  EXPECT_EQ(AreaPendingKills(ha), kills.size());
  EXPECT_EQ(AreaFlush(ha), 0) << ApiErrName(apiErr);
  EXPECT_EQ(ha->pOps->AreaUnlock(ha), 0);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
}

void Write(const std::string& base, MSGNUM replace, const std::string& text) {
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_JAM);
  ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
  EXPECT_EQ(testsupport::JamPost(ha, "Poster", "Reader", text,
                                 "\x01MSGID: 2:5020/9 feedf00d\x01TZUTC: 0100", replace),
            "");
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
}

// ---------------------------------------------------------------------------
// One case: the change recorded, then every state.

struct Case {
  const char* name;
  std::function<void(const std::string&)> change;
  std::vector<MSGNUM> touched;  // killed or replaced
  bool newForms;                // the after-snapshot's form of a touched or new number is allowed
  std::function<void(const JamSnapshot&, const JamSnapshot&)> checkClean;
};

enum Failure { kLost, kTouched, kUnsound, kPost, kFailures };
const char* const kFailureNames[kFailures] = {"lose kept messages", "leave a new or replaced message wrong",
                                              "are unsound after the next run", "fail the post after"};

struct Figures {
  size_t changes = 0, syncs = 0;
  size_t prefixStates = 0, tornStates = 0, lossStates = 0;
  size_t lostMessages = 0;
  size_t failing[kFailures] = {};
  std::vector<std::string> examples[kFailures];
};

JamVerdict NextRunAndJudge(const JamSnapshot& before, const std::string& base,
                           const JamJudgeOptions& opt) {
  testsupport::FaultEnv env;
  env.SkipSyncs(true);  // the state is thrown away after: it need not reach the disk
  testsupport::ScopedEnv use(env);
  StartApi();
  std::vector<std::string> run = testsupport::JamScanRun(base);
  JamVerdict v = testsupport::JudgeJam(before, base, opt);
  v.unsound.insert(v.unsound.begin(), run.begin(), run.end());
  ApiTerm();
  return v;
}

Figures RunCase(const Case& c) {
  const Budget budget = TheBudget();
  Figures fig;
  testsupport::TempDir dir;
  const std::string recorded = dir / "rec", state = dir / "state";
  const std::string built = testsupport::BuildJamBase(recorded, budget.messages);
  EXPECT_EQ(built, "");
  if (!built.empty()) return fig;
  const JamFiles original = testsupport::ReadJamFiles(recorded);

  StartApi();
  const JamSnapshot before = testsupport::TakeJamSnapshot(recorded);
  ApiTerm();
  std::vector<FileChange> changes;
  {
    testsupport::FaultEnv env;
    testsupport::ScopedEnv use(env);
    env.RecordChanges(true);
    StartApi();
    c.change(recorded);
    ApiTerm();
    changes = env.Changes();
  }
  StartApi();
  const JamSnapshot after = testsupport::TakeJamSnapshot(recorded);
  ApiTerm();
  EXPECT_TRUE(before.ok && after.ok) << before.error << after.error;
  if (!before.ok || !after.ok) return fig;
  c.checkClean(before, after);
  fig.changes = changes.size();
  for (const FileChange& ch : changes) fig.syncs += ch.kind == FileChange::Kind::Sync;

  JamJudgeOptions opt;
  opt.touched = c.touched;
  if (c.newForms) {
    std::set<MSGNUM> had;
    for (const auto& m : before.messages) had.insert(m.number);
    for (const auto& m : after.messages)
      if (!had.count(m.number) || std::find(c.touched.begin(), c.touched.end(), m.number) != c.touched.end())
        opt.forms[m.number].push_back(m);
  }
  {
    // The change run to its end passes the judge.
    const std::string done = dir / "done";
    testsupport::WriteJamFiles(done, testsupport::ReadJamFiles(recorded));
    const JamVerdict v = NextRunAndJudge(before, done, opt);
    EXPECT_TRUE(v.Kept()) << "the clean run judged wrong:\n" << testsupport::JoinLines(v.All());
  }

  std::map<std::string, std::string> beforeFiles;
  for (const auto& [ext, bytes] : original) beforeFiles[recorded + ext] = bytes;
  auto judgeState = [&](const std::map<std::string, std::string>& files, const std::string& what) {
    JamFiles now = original;
    for (auto& [ext, bytes] : now) {
      auto it = files.find(recorded + ext);
      if (it != files.end()) bytes = it->second;
    }
    testsupport::WriteJamFiles(state, now);
    const JamVerdict v = NextRunAndJudge(before, state, opt);
    fig.lostMessages += v.lostMessages;
    const std::vector<std::string>* lines[kFailures] = {&v.lost, &v.touched, &v.unsound, &v.post};
    for (int f = 0; f < kFailures; ++f) {
      if (lines[f]->empty()) continue;
      ++fig.failing[f];
      if (fig.examples[f].size() < 2) {
        std::string ex = what;
        for (const std::string& line : *lines[f]) ex += "\n      " + line;
        fig.examples[f].push_back(ex);
      }
    }
  };

  // Every prefix, and the next write torn in half.
  for (size_t k = 0; k <= changes.size(); ++k) {
    const PowerLoss cut(changes, k);
    const KeptPieces all(cut.Pieces().size(), true);
    const auto files = cut.Result(all, beforeFiles);
    ++fig.prefixStates;
    judgeState(files, "crash after " + std::to_string(k) + " of " + std::to_string(changes.size()) +
                          " changes");
    if (k < changes.size() && changes[k].kind == FileChange::Kind::Write && changes[k].data.size() >= 2) {
      auto torn = files;
      const FileChange& w = changes[k];
      if (!torn.count(w.path)) torn[w.path] = beforeFiles.count(w.path) ? beforeFiles.at(w.path) : "";
      std::string& bytes = torn[w.path];
      const std::string half = w.data.substr(0, w.data.size() / 2);
      if (bytes.size() < w.offset + half.size()) bytes.resize(w.offset + half.size(), '\0');
      bytes.replace(w.offset, half.size(), half);
      ++fig.tornStates;
      judgeState(torn, "crash after " + std::to_string(k) + " changes, the next (" +
                           std::to_string(w.data.size()) + " bytes at " + std::to_string(w.offset) +
                           ") torn in half");
    }
  }

  // Power loss: at every point, the states of the model.
  struct Candidate {
    size_t loss;
    KeptPieces kept;
  };
  std::vector<PowerLoss> losses;
  std::vector<Candidate> cands;
  for (size_t k = 0; k <= changes.size(); ++k) {
    losses.emplace_back(changes, k);
    if (losses.back().Pieces().empty()) continue;  // a plain crash, tried above
    for (KeptPieces& kept : losses.back().States(budget.perPoint)) {
      if (std::find(kept.begin(), kept.end(), false) == kept.end()) continue;  // likewise
      cands.push_back({losses.size() - 1, std::move(kept)});
    }
  }
  uint64_t mix = 0x2545F4914F6CDD1Dull;
  for (size_t i = cands.size(); i > 1 && cands.size() > budget.statesPerCase; --i) {
    mix = mix * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(cands[i - 1], cands[(mix >> 33) % i]);
  }
  if (cands.size() > budget.statesPerCase) cands.resize(budget.statesPerCase);
  for (const Candidate& cand : cands) {
    const PowerLoss& loss = losses[cand.loss];
    ++fig.lossStates;
    judgeState(loss.Result(cand.kept, beforeFiles), "power loss: " + loss.Describe(cand.kept));
  }
  return fig;
}

void Report(const Case& c, const Figures& f) {
  const size_t states = f.prefixStates + f.tornStates + f.lossStates;
  std::string text = "crash, " + std::string(c.name) + " (" + std::to_string(TheBudget().messages) +
                     " messages): " + std::to_string(f.changes) + " changes recorded (" +
                     std::to_string(f.syncs) + " syncs), " + std::to_string(states) +
                     " states tried (" + std::to_string(f.prefixStates) + " prefixes, " +
                     std::to_string(f.tornStates) + " torn, " + std::to_string(f.lossStates) +
                     " power losses); " + std::to_string(f.lostMessages) + " kept messages lost\n";
  for (int k = 0; k < kFailures; ++k) {
    text += "  " + std::to_string(f.failing[k]) + " states " + kFailureNames[k] + "\n";
    for (const std::string& ex : f.examples[k]) text += "    e.g. " + ex + "\n";
  }
  std::fputs(text.c_str(), stdout);
  testing::Test::RecordProperty("states", static_cast<int>(states));
  EXPECT_GT(f.prefixStates, 2u);
  EXPECT_GT(f.lossStates, 0u);
  EXPECT_EQ(f.lostMessages, 0u);
  for (int k = 0; k < kFailures; ++k) EXPECT_EQ(f.failing[k], 0u) << kFailureNames[k];
}

TEST(JamCrash, AKillBatchUnderTheLock) {
  const std::vector<MSGNUM> kills = TheBudget().kills;
  const Case c{"a kill batch",
               [&](const std::string& base) { KillBatch(base, kills); },
               kills,
               false,
               [&](const JamSnapshot& b, const JamSnapshot& a) {
                 EXPECT_EQ(a.messages.size(), b.messages.size() - kills.size());
               }};
  Report(c, RunCase(c));
}

TEST(JamCrash, APost) {
  const std::string text = testsupport::JamSampleText(1000);
  const Case c{"a post",
               [&](const std::string& base) { Write(base, 0, text); },
               {},
               true,
               [&](const JamSnapshot& b, const JamSnapshot& a) {
                 ASSERT_EQ(a.messages.size(), b.messages.size() + 1);
                 EXPECT_EQ(a.messages.back().text, text);
               }};
  Report(c, RunCase(c));
}

TEST(JamCrash, AReplacement) {
  const MSGNUM n = TheBudget().messages / 2;
  const std::string text = std::string(1500, 'r') + "\rSEEN-BY: 5020/7\r";
  const Case c{"a replacement",
               [&](const std::string& base) { Write(base, n, text); },
               {n},
               true,
               [&](const JamSnapshot& b, const JamSnapshot& a) {
                 ASSERT_EQ(a.messages.size(), b.messages.size());
                 EXPECT_EQ(a.messages.at(n - 1).text, text);
               }};
  Report(c, RunCase(c));
}

}  // namespace
