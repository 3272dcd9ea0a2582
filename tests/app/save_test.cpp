// --save-to under crashes and failed calls: the filter's run that copies each
// twit's message into a save area (of each kind, made by the run) before it
// deletes it from the source (Squish, JAM), recorded once and then cut at
// every write (with the next write torn) and at sampled points with the disk
// keeping any subset of the unsynced writes (testsupport::PowerLoss); and run
// again with each platform call failing in turn. For every state:
//   (a) every kept message reads back from the source as it was, and every
//       twit's message reads back whole from the source or the save area,
//       each area read under its lock as the next run reads it;
//   (b) one more run, without faults, leaves the source with exactly the kept
//       messages, the save area with every twit's message at least once and
//       nothing else (a *.MSG save area may also hold a broken copy that a
//       crash left, of a message still in the source then), and both sound.
// Each case prints the states it tried. BRK_LONG_CRASH=1 tries more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/areas.h"
#include "support/budget.h"
#include "support/fault_env.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FaultOp;
using testsupport::FileChange;
using testsupport::PlainMsg;

struct Kind {
  const char* name;
  uint16_t type;
};
const Kind kSquish{"Squish", AREA_SQUISH}, kJam{"JAM", AREA_JAM}, kMsg{"MSG", AREA_MSGDIR};

struct Combo {
  Kind source, save;
};
const Combo kCombos[] = {{kSquish, kSquish}, {kSquish, kJam}, {kSquish, kMsg},
                         {kJam, kSquish},    {kJam, kJam},    {kJam, kMsg}};

// Eight messages, three from the twit (two of them in a row), texts of a few
// sectors so that copies straddle 512-byte boundaries.
std::vector<PlainMsg> Sample() {
  std::vector<PlainMsg> out;
  for (int i = 1; i <= 8; ++i) {
    PlainMsg m;
    m.from = (i == 2 || i == 3 || i == 7) ? "Twit" : "Friend " + std::to_string(i);
    m.subject = "Subject " + std::to_string(i);
    m.ctrl = "\x01MSGID: 2:5020/" + std::to_string(i) + " 0000000" + std::to_string(i) + "\x01PID: t";
    m.text = "Text of " + std::to_string(i) + "\r";
    while (m.text.size() < 200u + 150u * i) m.text += "More words of message " + std::to_string(i) + ".\r";
    out.push_back(m);
  }
  return out;
}

struct Expected {
  std::multiset<std::string> kept, twits;
};

Expected ExpectedOf(const std::vector<PlainMsg>& msgs) {
  Expected e;
  for (const PlainMsg& m : msgs) (m.from == "Twit" ? e.twits : e.kept).insert(testsupport::ContentKey(m));
  return e;
}

// The two areas of one state, under one directory: the recording's paths are
// replaced by a state's by their common prefix.
struct Place {
  std::string dir, source, save;
};

Place PlaceIn(const std::string& dir) { return {dir, dir + "/src", dir + "/save"}; }

// The source as built, and (for *.MSG) the save area's empty directory: the
// library makes one level of directory, which no recording holds.
void Prepare(const Place& p, const Combo& c, const std::string& builtSource) {
  fs::create_directories(p.dir);
  for (const auto& e : fs::directory_iterator(builtSource + "-files"))
    fs::copy_file(e.path(), p.dir + "/" + e.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  if (c.save.type == AREA_MSGDIR) fs::create_directories(p.save);
}

// The filter's run over the source with --save-to, in process, through env.
void RunFilter(apptest::TestEnv& env, const Place& p, const Combo& c) {
  // A sync still counts in a recording, and a failure can still be put on it.
  env.SkipSyncs(true);
  env.SkipSleeps(true);
  testsupport::ScopedEnv use(env);
  app::ResetState();
  app::State& st = app::CurrentState();
  st.areas.push_back({"SRC", p.source, c.source.type});
  st.twits.push_back({"Twit", 'F', "Twit"});
  st.saveTo = app::AREAARG{"", {"SAVE", p.save, c.save.type}};
  try {
    app::RunScan();
  } catch (const apptest::ExitCalled&) {
  }
  app::ResetState();
}

std::multiset<std::string> Keys(const std::optional<std::vector<PlainMsg>>& msgs) {
  std::multiset<std::string> keys;
  if (msgs)
    for (const PlainMsg& m : *msgs) keys.insert(testsupport::ContentKey(m));
  return keys;
}

// (a) and (b) for the state in p; "" or the first thing wrong.
std::string Judge(const Place& p, const Combo& c, const Expected& e) {
  // Read as the next run reads them: under their locks, which mend what the
  // crash left half-way (a reader that reads without the lock may miss a
  // message until then).
  const auto source = testsupport::ReadAll(p.source, c.source.type, true);
  if (!source) return "the source does not open";
  const std::multiset<std::string> inSource = Keys(source);
  const std::multiset<std::string> inSave = Keys(testsupport::ReadAll(p.save, c.save.type, true));
  for (const std::string& k : e.kept)
    if (!inSource.count(k)) return "a kept message is lost: " + k.substr(0, 40);
  for (const std::string& k : e.twits)
    if (!inSource.count(k) && !inSave.count(k)) return "a twit's message is in neither area: " + k.substr(0, 40);

  apptest::TestEnv env;
  RunFilter(env, p, c);
  // The library mends what the cut left half-way, and says so; nothing else
  // may go wrong.
  std::string said = env.Stderr();
  for (size_t at; (at = said.find("Rebuilt the index of \"")) != std::string::npos;)
    said.erase(at, said.find('\n', at) + 1 - at);
  if (!said.empty()) return "the next run says: " + said;
  const std::multiset<std::string> after = Keys(testsupport::ReadAll(p.source, c.source.type));
  if (after != e.kept) return "after the next run the source holds " + std::to_string(after.size()) + " messages";
  const auto saveMsgs = testsupport::ReadAll(p.save, c.save.type);
  const std::multiset<std::string> saved = Keys(saveMsgs);
  for (const std::string& k : e.twits)
    if (!saved.count(k)) return "after the next run a twit's message is not saved: " + k.substr(0, 40);
  // A *.MSG file is written in place: a crash or a power loss may leave a
  // copy cut short or with its header lost, of a message the source still held.
  for (const PlainMsg& m : saveMsgs ? *saveMsgs : std::vector<PlainMsg>{})
    if (!e.twits.count(testsupport::ContentKey(m)) && c.save.type != AREA_MSGDIR)
      return "the save area holds what is no twit's message: " + testsupport::ContentKey(m).substr(0, 60);
  for (const auto& [path, type] : {std::pair{p.source, c.source.type}, std::pair{p.save, c.save.type}}) {
    for (const std::string& fault : testsupport::CheckArea(path, type)) {
      // A *.MSG file is written in place: a crash can leave one too short
      // to be a message, which the scan passes over.
      if (path == p.save && type == AREA_MSGDIR && fault.find("too short to be message") != std::string::npos)
        continue;
      return "the check of " + path + " finds: " + fault;
    }
  }
  return "";
}

struct Built {
  testsupport::TempDir dir;
  std::string source;  // a state's source files are copied from source + "-files"
};

// The source base built once per kind, its files kept in a directory of their own.
void Build(Built& b, const Combo& c) {
  const std::string work = b.dir / "build";
  fs::create_directories(work);
  ASSERT_EQ(testsupport::PostAll(work + "/src", c.source.type, Sample()), "");
  b.source = b.dir / "built";
  fs::create_directories(b.source + "-files");
  for (const auto& e : fs::directory_iterator(work))
    if (e.is_regular_file())
      fs::copy_file(e.path(), b.source + "-files/" + e.path().filename().string());
}

std::string Label(const Combo& c) { return std::string(c.source.name) + " into " + c.save.name; }

TEST(SaveTo, EveryCrashLeavesEachMessageSomewhere) {
  const bool longRun = testsupport::LongCrashRun();
  const Expected e = ExpectedOf(Sample());
  for (const Combo& c : kCombos) {
    SCOPED_TRACE(Label(c));
    Built b;
    Build(b, c);
    const Place rec = PlaceIn(b.dir / "rec");
    Prepare(rec, c, b.source);
    apptest::TestEnv env;
    env.RecordChanges(true);
    RunFilter(env, rec, c);
    EXPECT_EQ(env.Stderr(), "");
    const std::vector<FileChange> changes = env.Changes();
    ASSERT_GT(changes.size(), 5u);
    // The run itself saved and deleted every twit's message.
    ASSERT_EQ(Keys(testsupport::ReadAll(rec.source, c.source.type)), e.kept);
    ASSERT_EQ(Keys(testsupport::ReadAll(rec.save, c.save.type)), e.twits);

    int prefixes = 0, torn = 0, losses = 0, bad = 0;
    int stateNo = 0;
    const auto tryState = [&](const std::string& what, const auto& apply) {
      const Place p = PlaceIn(b.dir / ("s" + std::to_string(stateNo++)));
      Prepare(p, c, b.source);
      apply(p);
      const std::string why = Judge(p, c, e);
      if (!why.empty() && ++bad <= 3) ADD_FAILURE() << what << ": " << why;
      fs::remove_all(p.dir);
    };
    for (size_t k = 0; k <= changes.size(); ++k) {
      for (const bool t : {false, true}) {
        // A write within one 512-byte sector is not torn: the disk writes a
        // sector whole or not at all (as PowerLoss has it).
        if (t && (k == changes.size() || changes[k].kind != FileChange::Kind::Write ||
                  changes[k].offset / 512 == (changes[k].offset + changes[k].data.size() - 1) / 512))
          continue;
        ++(t ? torn : prefixes);
        tryState("after " + std::to_string(k) + " changes" + (t ? ", the next torn" : ""),
                 [&](const Place& p) { testsupport::ApplyChanges(changes, k, t, rec.dir, p.dir); });
      }
    }
    // Power loss at points spread over the run.
    const size_t points = longRun ? changes.size() : std::min<size_t>(changes.size(), testsupport::kSanitized ? 6 : 16);
    const testsupport::PowerLossOptions opt{.exhaustiveUpTo = longRun ? 10u : 4u,
                                            .maxSingles = longRun ? 64u : 4u,
                                            .random = longRun ? 24u : 4u,
                                            .seed = 5};
    for (size_t i = 1; i <= points; ++i) {
      const size_t point = i * changes.size() / points;
      const testsupport::PowerLoss loss(changes, point);
      for (const testsupport::KeptPieces& kept : loss.States(opt)) {
        ++losses;
        tryState("power lost: " + loss.Describe(kept),
                 [&](const Place& p) { loss.Apply(kept, rec.dir, p.dir); });
      }
    }
    EXPECT_EQ(bad, 0);
    std::printf("%s: %d prefixes, %d torn writes, %d power-loss states (of %zu changes)\n",
                Label(c).c_str(), prefixes, torn, losses, changes.size());
  }
}

TEST(SaveTo, EveryFailedCallLeavesEachMessageSomewhere) {
  const Expected e = ExpectedOf(Sample());
  const FaultOp kOps[] = {FaultOp::Read,   FaultOp::Write,  FaultOp::Seek,   FaultOp::SetLength,
                          FaultOp::Open,   FaultOp::Create, FaultOp::Sync,   FaultOp::LockRange,
                          FaultOp::Stat,   FaultOp::MakeDirectory, FaultOp::Remove, FaultOp::Rename};
  for (const Combo& c : kCombos) {
    SCOPED_TRACE(Label(c));
    Built b;
    Build(b, c);
    // One clean run counts the calls of each kind.
    std::map<FaultOp, int> counts;
    {
      const Place p = PlaceIn(b.dir / "count");
      Prepare(p, c, b.source);
      apptest::TestEnv env;
      RunFilter(env, p, c);
      for (const FaultOp op : kOps) counts[op] = env.Calls(op);
    }
    int tried = 0, bad = 0, saidSo = 0;
    for (const FaultOp op : kOps) {
      for (int nth = 1; nth <= counts[op]; ++nth) {
        // One call failing; for a write, the disk full from there on too.
        for (const int times : op == FaultOp::Write ? std::vector<int>{1, -1} : std::vector<int>{1}) {
          const Place p = PlaceIn(b.dir / ("f" + std::to_string(tried++)));
          Prepare(p, c, b.source);
          apptest::TestEnv env;
          env.Add({.op = op, .suffix = "", .nth = nth, .times = times, .err = platform::IoErr::NoSpace});
          RunFilter(env, p, c);
          saidSo += env.Stderr().find("Can't save message #") != std::string::npos;
          const std::string why = Judge(p, c, e);
          if (!why.empty() && ++bad <= 3)
            ADD_FAILURE() << "call " << nth << " of kind " << static_cast<int>(op)
                          << (times < 0 ? " and every write after" : "") << " failing: " << why;
          fs::remove_all(p.dir);
        }
      }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(saidSo, 0) << "no failure was met while saving";
    std::printf("%s: %d failed calls tried, %d said a copy failed\n", Label(c).c_str(), tried, saidSo);
  }
}

}  // namespace
