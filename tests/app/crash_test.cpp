// A kill-heavy scan of a Squish base, cut short at every write (crash
// simulation) and failing at every read and write in turn (fault injection):
// no kept message is ever unreachable through the index on disk, and one more
// run leaves a sound base with every kept message and no twit.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace {

using testsupport::FaultOp;
using testsupport::FileChange;
using testsupport::ReadFile;
using testsupport::SqBaseReader;
using testsupport::WriteFile;

// Twelve messages, five from the twit: the first, two in a row, one in the
// middle and the last; one free frame, so that the free chain has a tail.
struct Sample {
  std::string sqd, sqi;
  std::set<std::string> kept;  // From names of the messages that must stay
};

const Sample& TheSample() {
  static const Sample s = [] {
    Sample out;
    testsupport::SqBaseBuilder b;
    const std::set<int> twits = {1, 4, 5, 8, 12};
    for (int i = 1; i <= 12; ++i) {
      testsupport::SqMsgSpec m;
      m.from = twits.count(i) ? "Twit" : "Friend " + std::to_string(i);
      m.to = "All";
      m.text = "Text of " + std::to_string(i) + "\r";
      b.Add(m);
      if (i == 6) b.AddFree(300);
      if (!twits.count(i)) out.kept.insert(m.from);
    }
    b.Build(out.sqd, out.sqi);
    return out;
  }();
  return s;
}

// The From names that the index on disk reaches (records 1..dwMsgCount).
std::multiset<std::string> Reachable(const std::string& base) {
  const SqBaseReader r(base);
  std::multiset<std::string> names;
  const auto idx = r.Index();
  const uint32_t n = r.Header().dwMsgCount;
  for (uint32_t i = 0; i < n && i < idx.size(); ++i) {
    const auto m = r.Message(idx[i].foFrame);
    if (m && m->frame.kind == testsupport::kSqKindMsg) names.insert(m->info.szFrom);
  }
  return names;
}

struct RunResult {
  std::string out, err;
};

// The library started as the filter starts it.
void StartApi() {
  APISETUP setup{};
  setup.wApiVersion = 1;
  ASSERT_EQ(ApiInit(&setup), 0);
}

// One scan of the base by the filter, in process, through env.
RunResult Scan(apptest::TestEnv& env, const std::string& base) {
  testsupport::ScopedEnv use(env);
  app::ResetState();
  app::State& st = app::CurrentState();
  st.areas.push_back({"BASE", base, AREA_SQUISH});
  st.twits.push_back({"Twit", 'F', "Twit"});
  const size_t outBefore = env.Stdout().size(), errBefore = env.Stderr().size();
  StartApi();
  app::ScanArea(0);
  ApiTerm();
  app::ResetState();
  return {env.Stdout().substr(outBefore), env.Stderr().substr(errBefore)};
}

// After one more uninterrupted run: sound, every kept message, no twit.
void ExpectMendedByNextRun(const std::string& base, const std::string& what) {
  apptest::TestEnv env;
  Scan(env, base);
  const SqBaseReader r(base);
  EXPECT_EQ(r.CheckInvariants(), "") << what;
  const std::multiset<std::string> names = Reachable(base);
  EXPECT_EQ(names, std::multiset<std::string>(TheSample().kept.begin(), TheSample().kept.end()))
      << what;
  std::vector<std::string> faults;
  AreaCheck(base.c_str(), AREA_SQUISH,
            [](const char* t, void* pv) { static_cast<std::vector<std::string>*>(pv)->push_back(t); },
            &faults);
  EXPECT_TRUE(faults.empty()) << what << ": " << (faults.empty() ? "" : faults.front());
}

// repair on a copy of the state: a dry run changes no byte; the repair leaves
// a base that its check finds sound, with every kept message reachable.
void ExpectRepairMends(const std::string& base, const std::string& what) {
  const std::string copy = base + "-repair";
  for (const char* ext : {".sqd", ".sqi"}) WriteFile(copy + ext, ReadFile(base + ext));
  const std::string sqd = ReadFile(copy + ".sqd"), sqi = ReadFile(copy + ".sqi");
  apptest::TestEnv env;
  testsupport::ScopedEnv use(env);
  StartApi();
  AREAREPAIR r{};
  EXPECT_EQ(AreaRepair(copy.c_str(), AREA_SQUISH, 1, &r, nullptr, nullptr), 0) << what;
  EXPECT_EQ(ReadFile(copy + ".sqd"), sqd) << what << ": the dry run wrote";
  EXPECT_EQ(ReadFile(copy + ".sqi"), sqi) << what << ": the dry run wrote";
  EXPECT_EQ(AreaRepair(copy.c_str(), AREA_SQUISH, 0, &r, nullptr, nullptr), 0) << what;
  ApiTerm();
  EXPECT_EQ(SqBaseReader(copy).CheckInvariants(), "") << what << " (repair)";
  const std::multiset<std::string> names = Reachable(copy);
  for (const std::string& k : TheSample().kept) EXPECT_TRUE(names.count(k)) << what << ": " << k;
}

void ExpectKeptReachable(const std::string& base, const std::string& what) {
  const std::multiset<std::string> names = Reachable(base);
  for (const std::string& k : TheSample().kept) EXPECT_TRUE(names.count(k)) << what << ": " << k;
}

void Restore(const std::string& base) {
  WriteFile(base + ".sqd", TheSample().sqd);
  WriteFile(base + ".sqi", TheSample().sqi);
}

TEST(SquishCrash, EveryPrefixOfTheWritesKeepsEveryKeptMessage) {
  testsupport::TempDir dir;
  const std::string recorded = dir / "rec";
  Restore(recorded);
  apptest::TestEnv env;
  env.RecordChanges(true);
  const RunResult clean = Scan(env, recorded);
  const std::vector<FileChange> changes = env.Changes();
  ASSERT_GT(changes.size(), 5u);
  EXPECT_EQ(clean.err, "");
  EXPECT_EQ(clean.out,
            "Scanning BASE\n   Kill #1 - From \"Twit\"\n   Kill #3 - From \"Twit\"\n"
            "   Kill #3 - From \"Twit\"\n   Kill #5 - From \"Twit\"\n   Kill #8 - From \"Twit\"\n");

  int states = 0;
  for (size_t k = 0; k <= changes.size(); ++k) {
    for (bool torn : {false, true}) {
      if (torn && (k == changes.size() || changes[k].kind != FileChange::Kind::Write ||
                   changes[k].data.size() < 2))
        continue;
      const std::string what = "after " + std::to_string(k) + " changes" + (torn ? ", next torn" : "");
      const std::string base = dir / ("s" + std::to_string(k) + (torn ? "t" : ""));
      Restore(base);
      testsupport::ApplyChanges(changes, k, torn, recorded, base);
      ++states;
      ExpectKeptReachable(base, what);
      ExpectRepairMends(base, what);
      ExpectMendedByNextRun(base, what);
    }
  }
  RecordProperty("states", states);
  std::printf("crash states tried: %d (of %zu changes)\n", states, changes.size());
}

// A power loss also drops what the kernel had not yet written: at every point,
// each file loses its changes since its last flush (one file, or both).
TEST(SquishCrash, EveryPowerLossKeepsEveryKeptMessage) {
  testsupport::TempDir dir;
  const std::string recorded = dir / "rec";
  Restore(recorded);
  apptest::TestEnv env;
  env.RecordChanges(true);
  Scan(env, recorded);
  const std::vector<FileChange> changes = env.Changes();
  int syncs = 0;
  for (const FileChange& c : changes) syncs += c.kind == FileChange::Kind::Sync;
  EXPECT_EQ(syncs, 2) << "a few flushes per base, not one per message";
  int states = 0;
  const std::vector<std::vector<std::string>> losses = {{".sqd"}, {".sqi"}, {".sqd", ".sqi"}};
  for (size_t k = 0; k <= changes.size(); ++k) {
    for (size_t l = 0; l < losses.size(); ++l) {
      const std::string what = "power lost after " + std::to_string(k) + " changes, loss " +
                               std::to_string(l);
      const std::string base = dir / ("p" + std::to_string(k) + "-" + std::to_string(l));
      Restore(base);
      testsupport::ApplyChanges(changes, k, false, recorded, base, losses[l]);
      ++states;
      ExpectKeptReachable(base, what);
      ExpectMendedByNextRun(base, what);
    }
  }
  RecordProperty("states", states);
  std::printf("power-loss states tried: %d\n", states);
}

TEST(SquishCrash, EveryFailedReadOrWriteIsReportedAndMended) {
  testsupport::TempDir dir;
  const std::string probe = dir / "probe";
  Restore(probe);
  // How many calls of each kind a clean scan makes.
  std::map<std::pair<FaultOp, std::string>, int> counts;
  {
    apptest::TestEnv env;
    Scan(env, probe);
    for (FaultOp op : {FaultOp::Read, FaultOp::Write, FaultOp::Sync})
      for (const char* suffix : {".sqd", ".sqi"}) counts[{op, suffix}] = env.Calls(op, suffix);
  }
  struct Kind {
    const char* name;
    platform::IoErr err;
    int64_t shortCount;
  };
  const Kind kinds[] = {{"EIO", platform::IoErr::Other, -1},
                        {"ENOSPC", platform::IoErr::NoSpace, -1},
                        {"short", platform::IoErr::Other, 5}};
  int injected = 0;
  for (const auto& [key, total] : counts) {
    for (int nth = 1; nth <= total; ++nth) {
      for (const Kind& kind : kinds) {
        if (key.first == FaultOp::Sync && kind.shortCount >= 0) continue;
        const std::string what = std::string(key.first == FaultOp::Read    ? "read"
                                             : key.first == FaultOp::Write ? "write"
                                                                           : "sync") +
                                 " " + std::to_string(nth) + " of " + key.second + " " + kind.name;
        const std::string base = dir / ("f" + std::to_string(injected));
        Restore(base);
        apptest::TestEnv env;
        env.Add({.op = key.first, .suffix = key.second, .nth = nth, .err = kind.err,
                 .shortCount = kind.shortCount});
        const RunResult r = Scan(env, base);
        ++injected;
        ExpectKeptReachable(base, what);
        // A failed write that lost a deletion says so on standard error; a
        // message whose header could not be read is passed over silently, as
        // every unreadable message is.
        const std::multiset<std::string> names = Reachable(base);
        if (names.count("Twit") != 0 && key.first != FaultOp::Read) {
          EXPECT_NE(r.err, "") << what;
        }
        ExpectMendedByNextRun(base, what);
      }
    }
  }
  RecordProperty("failures", injected);
  std::printf("failures injected: %d\n", injected);
}

// The old order of writes left bases like this in the field: the chain and the
// count lowered, the index still holding the removed messages' records in
// front. The next scan rebuilds it, says so, and filters the mended base.
TEST(SquishCrash, AStaleIndexIsRebuiltAndScanned) {
  testsupport::TempDir dir;
  const std::string base = dir / "stale";
  Restore(base);
  // Remove message 1 (a twit) the old way: chain, free chain and header
  // changed, the index left as it was.
  {
    apptest::TestEnv env;
    testsupport::ScopedEnv use(env);
    StartApi();
    const std::string sqi = ReadFile(base + ".sqi");
    HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    ASSERT_NE(ha, nullptr);
    ASSERT_EQ(ha->pOps->MsgKill(ha, 1), 0);
    ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
    ApiTerm();
    WriteFile(base + ".sqi", sqi);
  }
  ASSERT_EQ(SqBaseReader(base).Header().dwMsgCount, 11u);
  ASSERT_EQ(Reachable(base).count("Friend 12"), 0u) << "the last kept message beyond the count";
  apptest::TestEnv env;
  const RunResult r = Scan(env, base);
  EXPECT_EQ(r.err, "Rebuilt the index of \"BASE\": 11 messages\n");
  EXPECT_EQ(r.out,
            "Scanning BASE\n   Kill #3 - From \"Twit\"\n   Kill #3 - From \"Twit\"\n"
            "   Kill #5 - From \"Twit\"\n   Kill #8 - From \"Twit\"\n");
  EXPECT_EQ(SqBaseReader(base).CheckInvariants(), "");
  EXPECT_EQ(Reachable(base), std::multiset<std::string>(TheSample().kept.begin(), TheSample().kept.end()));
}

}  // namespace
