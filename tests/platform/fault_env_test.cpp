// The fault-injecting Env that other tests build on.
#include "support/fault_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace {

using platform::Access;
using platform::IoErr;
using platform::Whence;
using testsupport::Fault;
using testsupport::FaultEnv;
using testsupport::FaultOp;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// Checks the fault-injecting Env, then the power-loss model built on it. The first tests arm rules
// with Add, make calls through the Env and compare results, call counts and the bytes on disk. In
// the model tests Record turns file calls into a list of changes, and PowerLoss takes that list
// with a crash point and splits what no Sync covers into pieces. States then gives vectors of kept
// and lost pieces, and Outcomes replays them onto copies whose contents are compared with sets
// worked out by hand.
TEST(FaultEnv, NthReadFailsOnMatchingFilesOnly) {
  TempDir dir;
  WriteFile(dir / "a.sqi", "0123456789");
  WriteFile(dir / "a.sqd", "0123456789");
  FaultEnv env;
  // The count starts at 1 and takes in just the calls that match both the operation and the
  // suffix. With no times given, the rule fires once.
  env.Add({.op = FaultOp::Read, .suffix = ".sqi", .nth = 2, .err = IoErr::NoSpace});
  auto idx = env.Open(dir / "a.sqi", Access::Read);
  auto dat = env.Open(dir / "a.sqd", Access::Read);
  ASSERT_TRUE(idx && dat);
  char buf[4];
  EXPECT_EQ(dat->Read(buf, 2), 2);  // another suffix: not counted
  EXPECT_EQ(idx->Read(buf, 2), 2);
  EXPECT_EQ(idx->Read(buf, 2), -1);
  EXPECT_EQ(platform::LastError(), IoErr::NoSpace);
  EXPECT_EQ(idx->Seek(0, Whence::Current), 2);  // nothing moved
  EXPECT_EQ(idx->Read(buf, 2), 2);              // only the one call
  // The refused read counts too: three calls on a.sqi, and with the one on a.sqd four in all.
  EXPECT_EQ(env.Calls(FaultOp::Read, ".sqi"), 3);
  EXPECT_EQ(env.Calls(FaultOp::Read), 4);
}

TEST(FaultEnv, ShortCountsMoveThatMuch) {
  TempDir dir;
  WriteFile(dir / "1.msg", "0123456789");
  FaultEnv env;
  env.Add({.op = FaultOp::Write, .suffix = "1.msg", .shortCount = 3});
  // With times at -1 the rule does not wear out, so each of the three reads below gets one byte.
  env.Add({.op = FaultOp::Read, .suffix = "1.msg", .times = -1, .shortCount = 1});
  auto f = env.Open(dir / "1.msg", Access::ReadWrite);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Write("abcdef", 6), 3);
  EXPECT_EQ(f->Write("XY", 2), 2);
  // The short write moved the position by 3, not 6, so XY lands on bytes 3 and 4: abc, XY, then
  // the old 56789.
  EXPECT_EQ(ReadFile(dir / "1.msg"), "abcXY56789");
  ASSERT_EQ(f->Seek(0, Whence::Begin), 0);
  char buf[8];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f->Read(buf, 8), 1);
}

TEST(FaultEnv, CallsOnFilesAndPaths) {
  TempDir dir;
  WriteFile(dir / "b.sqd", "0123456789");
  FaultEnv env;
  env.Add({.op = FaultOp::Seek, .suffix = ".sqd"});
  env.Add({.op = FaultOp::SetLength, .suffix = ".sqd"});
  env.Add({.op = FaultOp::LockRange, .suffix = ".sqd", .err = IoErr::AccessDenied});
  env.Add({.op = FaultOp::LockedElsewhere, .suffix = ".sqd", .times = 2});
  env.Add({.op = FaultOp::Create, .suffix = "new.sqd", .err = IoErr::NoSpace});
  env.Add({.op = FaultOp::Remove, .suffix = "b.sqd", .err = IoErr::AccessDenied});
  // The open that gives f is the first match, so the later one for reading is refused.
  env.Add({.op = FaultOp::Open, .suffix = "b.sqd", .nth = 2});
  env.Add({.op = FaultOp::Rename, .suffix = "c.sqd"});  // the new name counts
  auto f = env.Open(dir / "b.sqd", Access::ReadWrite);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Seek(4, Whence::Begin), -1);
  EXPECT_EQ(f->Seek(4, Whence::Begin), 4);
  EXPECT_FALSE(f->SetLength(2));
  EXPECT_EQ(ReadFile(dir / "b.sqd").size(), 10u);
  EXPECT_FALSE(f->LockRange(0, 1));
  EXPECT_EQ(platform::LastError(), IoErr::AccessDenied);
  EXPECT_TRUE(f->LockRange(0, 1));
  EXPECT_TRUE(f->LockedElsewhere(0, 1));
  EXPECT_TRUE(f->LockedElsewhere(0, 1));
  EXPECT_FALSE(f->LockedElsewhere(0, 1));
  EXPECT_FALSE(env.Open(dir / "b.sqd", Access::Read));
  EXPECT_FALSE(env.Create(dir / "new.sqd"));
  EXPECT_EQ(platform::LastError(), IoErr::NoSpace);
  // A refused call must leave the disk as it was, not just report failure.
  EXPECT_FALSE(std::filesystem::exists(dir / "new.sqd"));
  EXPECT_FALSE(env.Remove(dir / "b.sqd"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b.sqd"));
  EXPECT_FALSE(env.Rename(dir / "b.sqd", dir / "c.sqd"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b.sqd"));
  EXPECT_TRUE(env.Rename(dir / "b.sqd", dir / "c.sqd"));
  // Both renames count, the refused one and the one that went through after the rule was used up.
  EXPECT_EQ(env.Calls(FaultOp::Rename), 2);
  env.ClearFaults();
  EXPECT_TRUE(env.Remove(dir / "c.sqd"));
}

TEST(FaultEnv, ScopedEnvRestoresThePrevious) {
  FaultEnv outer, inner;
  EXPECT_EQ(&platform::CurrentEnv(), &platform::PosixEnv());
  {
    ScopedEnv a(outer);
    EXPECT_EQ(&platform::CurrentEnv(), &outer);
    {
      ScopedEnv b(inner);
      EXPECT_EQ(&platform::CurrentEnv(), &inner);
    }
    // Leaving the inner scope has to bring back outer, not the default, so each ScopedEnv must
    // remember what it replaced.
    EXPECT_EQ(&platform::CurrentEnv(), &outer);
  }
  EXPECT_EQ(&platform::CurrentEnv(), &platform::PosixEnv());
}

TEST(FaultEnv, SleepsClockAndOutput) {
  FaultEnv env;
  env.SkipSleeps(true);
  env.SleepMs(1000);
  env.SleepMs(250);
  EXPECT_EQ(env.SleptMs(), 1250);
  platform::BrokenTime t;
  t.year = 99;
  t.mday = 31;
  env.SetNow(t);
  EXPECT_EQ(env.LocalNow().year, 99);
  EXPECT_EQ(env.LocalNow().mday, 31);
  env.CaptureOutput(true);
  env.WriteStdout("out");
  env.WriteStderr("err");
  env.WriteStdout("2");
  // The two streams are kept apart, and each joins its pieces in call order, although err was
  // written between out and 2.
  EXPECT_EQ(env.Stdout(), "out2");
  EXPECT_EQ(env.Stderr(), "err");
}

TEST(FaultEnv, FilesOutliveTheEnv) {
  TempDir dir;
  WriteFile(dir / "x", "abc");
  std::unique_ptr<platform::File> f;
  {
    FaultEnv env;
    env.Add({.op = FaultOp::Read, .suffix = "x", .nth = 2});
    f = env.Open(dir / "x", Access::Read);
  }
  ASSERT_TRUE(f);
  char buf[4];
  // The Env is gone by now. The first read passing and the second failing shows that both the rule
  // and its count are still in reach of the open file.
  EXPECT_EQ(f->Read(buf, 1), 1);
  EXPECT_EQ(f->Read(buf, 1), -1);
}

}  // namespace

// The power-loss model, on one recorded file "rec.dat" replayed into copies.
namespace {
namespace powerloss {

using testsupport::FileChange;
using testsupport::KeptPieces;
using testsupport::PowerLoss;

// One recorded file and its changes. from() is file() without the extension, because
// PowerLoss::Apply swaps path prefixes; the replayed copies go into the same directory.
struct Recording {
  TempDir dir;
  std::string from() const { return dir / "rec"; }
  std::string file() const { return dir / "rec.dat"; }
  std::vector<FileChange> changes;
};

// Writes `before` (unrecorded), then records what `act` does to the file.
template <typename Act>
void Record(Recording& r, const std::string& before, Act act) {
  // This bypasses env, so the old bytes are not among the changes and no crash can lose them. An
  // empty string means that the file does not exist beforehand.
  if (!before.empty()) WriteFile(r.file(), before);
  FaultEnv env;
  env.RecordChanges(true);
  act(env);
  // An ASSERT that fails inside act returns from act alone; this line still runs, with the changes
  // made up to then.
  r.changes = env.Changes();
}

// The file as each state leaves it ("<absent>" when it does not exist).
std::vector<std::string> Outcomes(const Recording& r, const PowerLoss& loss,
                                  const std::vector<KeptPieces>& states,
                                  const std::string& before) {
  std::vector<std::string> out;
  for (size_t i = 0; i < states.size(); ++i) {
    // A copy of its own for each state, so no replay starts from the result of another.
    const std::string to = r.dir / ("s" + std::to_string(i));
    if (!before.empty()) WriteFile(to + ".dat", before);
    // For state 0 the prefix rec becomes s0, so changes recorded for rec.dat are made to s0.dat.
    loss.Apply(states[i], r.from(), to);
    out.push_back(std::filesystem::exists(to + ".dat") ? ReadFile(to + ".dat") : "<absent>");
  }
  return out;
}

// Adds one recorded change, since the seek is not recorded. A failed ASSERT leaves this helper
// only, and the caller goes on.
void WriteAt(platform::File& f, int64_t at, const std::string& bytes) {
  ASSERT_EQ(f.Seek(at, Whence::Begin), at);
  ASSERT_EQ(f.Write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
}

// Drops order and duplicates, so states that end in the same bytes count once; the number of
// states needs its own check.
std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(PowerLossModel, TwoUnsyncedWritesGiveEverySubsetAndASyncedWriteAlwaysSurvives) {
  Recording r;
  const std::string before = "0123456789";
  Record(r, before, [&](FaultEnv& env) {
    auto f = env.Open(r.file(), Access::ReadWrite);
    ASSERT_TRUE(f);
    WriteAt(*f, 0, "S");
    ASSERT_TRUE(f->Sync());
    WriteAt(*f, 2, "AAAA");
    WriteAt(*f, 4, "BB");  // overlaps the write before it
  });
  ASSERT_EQ(r.changes.size(), 4u);
  const PowerLoss loss(r.changes, r.changes.size());
  ASSERT_EQ(loss.Pieces().size(), 2u);
  // The S lies before the Sync and is no piece. The two later writes give 2 * 2 = 4 states:
  // neither, the first, the second or both kept.
  const std::vector<KeptPieces> states = loss.States();
  const std::vector<std::string> got = Outcomes(r, loss, states, before);
  EXPECT_EQ(got.size(), 4u);
  // The later write kept alone leaves the earlier one's other bytes as they were.
  EXPECT_EQ(AsSet(got),
            (std::set<std::string>{"S123456789", "S1AAAA6789", "S123BB6789", "S1AABB6789"}));
}

TEST(PowerLossModel, TheCrashPointDecidesWhatASyncCovers) {
  Recording r;
  const std::string before = "0123456789";
  Record(r, before, [&](FaultEnv& env) {
    auto f = env.Open(r.file(), Access::ReadWrite);
    ASSERT_TRUE(f);
    WriteAt(*f, 0, "A");
    WriteAt(*f, 1, "B");
    ASSERT_TRUE(f->Sync());
    WriteAt(*f, 2, "C");
  });
  ASSERT_EQ(r.changes.size(), 4u);
  struct Case {
    // How many changes were made before the crash. Point 3 takes in the Sync, which fixes A and B;
    // point 4 adds C as the one piece that may be lost.
    size_t point;
    std::set<std::string> outcomes;
  };
  const Case cases[] = {
      {0, {"0123456789"}},
      {1, {"0123456789", "A123456789"}},
      {2, {"0123456789", "A123456789", "0B23456789", "AB23456789"}},  // the Sync not yet made
      {3, {"AB23456789"}},
      {4, {"AB23456789", "ABC3456789"}},
  };
  for (const Case& c : cases) {
    // At points 0 and 3 nothing is unsynced, yet States must still give a state, or the set of
    // outcomes would be empty.
    const PowerLoss loss(r.changes, c.point);
    EXPECT_EQ(AsSet(Outcomes(r, loss, loss.States(), before)), c.outcomes) << "point " << c.point;
  }
}

TEST(PowerLossModel, AWriteIsTornOnlyAtSectorBoundaries) {
  Recording r;
  const std::string before(2000, '.');
  const std::string data(1300, '#');  // bytes 300..1599: sectors 0 to 3, two of them in part
  Record(r, before, [&](FaultEnv& env) {
    auto f = env.Open(r.file(), Access::ReadWrite);
    ASSERT_TRUE(f);
    WriteAt(*f, 300, data);
  });
  const PowerLoss loss(r.changes, r.changes.size());
  ASSERT_EQ(loss.Pieces().size(), 4u);
  // Sectors are 512 bytes, so the write is cut at 512, 1024 and 1536: 212 + 512 + 512 + 64 = 1300.
  const uint64_t starts[] = {300, 512, 1024, 1536};
  const uint64_t lengths[] = {212, 512, 512, 64};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(loss.Pieces()[i].offset, starts[i]);
    EXPECT_EQ(loss.Pieces()[i].length, lengths[i]);
  }
  const std::vector<KeptPieces> states = loss.States();
  const std::vector<std::string> got = Outcomes(r, loss, states, before);
  // Four pieces that do not overlap give 2^4 = 16 different contents, so no two states may agree.
  ASSERT_EQ(AsSet(got).size(), 16u);
  for (size_t s = 0; s < states.size(); ++s) {
    std::string want = before;
    for (size_t i = 0; i < 4; ++i)
      if (states[s][i]) want.replace(starts[i], lengths[i], lengths[i], '#');
    EXPECT_EQ(got[s], want) << loss.Describe(states[s]);
    // In memory, the same bytes; a state that keeps nothing changes no file.
    const auto files = loss.Result(states[s], {{r.file(), before}});
    const bool any = std::find(states[s].begin(), states[s].end(), true) != states[s].end();
    EXPECT_EQ(files.size(), any ? 1u : 0u);
    // The size is tested again because a failed EXPECT does not stop the test, and begin() of an
    // empty result must not be read.
    if (any && files.size() == 1) {
      EXPECT_EQ(files.begin()->second, want);
    }
  }
}

TEST(PowerLossModel, ACreationAndALengthChangeAreKeptOrLostLikeWrites) {
  Recording r;
  Record(r, "", [&](FaultEnv& env) {
    auto f = env.Create(r.file());
    ASSERT_TRUE(f);
    WriteAt(*f, 0, "abcdef");
    ASSERT_TRUE(f->SetLength(3));
  });
  ASSERT_EQ(r.changes.size(), 3u);
  const PowerLoss loss(r.changes, r.changes.size());
  EXPECT_EQ(loss.Pieces().size(), 3u);
  // Eight states, five outcomes. The creation alone gives an empty file, with the write abcdef,
  // with the length change three zero bytes, with both abc. States without the creation add
  // nothing beyond these and the absent file.
  EXPECT_EQ(AsSet(Outcomes(r, loss, loss.States(), "")),
            (std::set<std::string>{"<absent>", "", "abcdef", "abc", std::string(3, '\0')}));

  // On a file that was there, a lost creation leaves its old bytes.
  Recording old;
  Record(old, "0123456789", [&](FaultEnv& env) {
    auto f = env.Create(old.file());
    ASSERT_TRUE(f);
    WriteAt(*f, 0, "ab");
  });
  // Here the creation is the cut to length 0. If it is lost but the write is kept, ab lands on the
  // old bytes and gives ab23456789.
  const PowerLoss again(old.changes, old.changes.size());
  EXPECT_EQ(AsSet(Outcomes(old, again, again.States(), "0123456789")),
            (std::set<std::string>{"0123456789", "ab23456789", "", "ab"}));
}

TEST(PowerLossModel, ManyPiecesGiveTheStructuredStatesAndASeededSample) {
  Recording r;
  constexpr size_t kWrites = 12;
  Record(r, std::string(kWrites, '.'), [&](FaultEnv& env) {
    auto f = env.Open(r.file(), Access::ReadWrite);
    ASSERT_TRUE(f);
    for (size_t i = 0; i < kWrites; ++i) WriteAt(*f, static_cast<int64_t>(i), "x");
  });
  const PowerLoss loss(r.changes, r.changes.size());
  // Twelve pieces would make 4096 subsets, so States gives a selection: all, none, each single
  // drop, each single keep, and random ones.
  ASSERT_EQ(loss.Pieces().size(), kWrites);
  testsupport::PowerLossOptions opt;
  opt.random = 10;
  opt.seed = 42;
  const std::vector<KeptPieces> states = loss.States(opt);
  const std::set<KeptPieces> unique(states.begin(), states.end());
  EXPECT_EQ(unique.size(), states.size()) << "a state repeated";
  EXPECT_TRUE(unique.count(KeptPieces(kWrites, true)));
  EXPECT_TRUE(unique.count(KeptPieces(kWrites, false)));
  for (size_t i = 0; i < kWrites; ++i) {
    KeptPieces dropOne(kWrites, true), keepOne(kWrites, false);
    dropOne[i] = false;
    keepOne[i] = true;  // for i = kWrites - 1 also "keep only the last"
    EXPECT_TRUE(unique.count(dropOne)) << "drop " << i;
    EXPECT_TRUE(unique.count(keepOne)) << "keep " << i;
  }
  const size_t structured = 2 + 2 * kWrites;
  // The structured states number 2 + 2 * 12 = 26. The upper bound is 36 and not an exact count,
  // since states must be unique and a drawn one may repeat another.
  EXPECT_GT(states.size(), structured) << "no random state beyond the structured ones";
  EXPECT_LE(states.size(), structured + opt.random);
  // The order must match as well, so a failing state can be made again from its seed.
  EXPECT_EQ(loss.States(opt), states) << "the same seed, other states";
  opt.seed = 43;
  EXPECT_NE(loss.States(opt), states) << "another seed, the same states";

  // Past eight lost changes only their number.
  std::string named;
  for (int i = 0; i < 8; ++i)
    named += "change " + std::to_string(i) + " write of 1 bytes at " + std::to_string(i) +
             " to rec.dat; ";
  EXPECT_EQ(loss.Describe(KeptPieces(kWrites, false)),
            "crash after 12 of 12 changes; lost 12 of 12 unsynced pieces: " + named +
                "and 4 changes more");

  opt.maxSingles = 4;
  opt.random = 0;
  EXPECT_EQ(loss.States(opt).size(), 2u + 2 * 4) << "the single drops and keeps are cut to 4 each";
}

TEST(PowerLossModel, DescribeNamesTheLostChanges) {
  Recording r;
  Record(r, std::string(1100, '.'), [&](FaultEnv& env) {
    auto f = env.Open(r.file(), Access::ReadWrite);
    ASSERT_TRUE(f);
    WriteAt(*f, 10, "abc");
    WriteAt(*f, 0, std::string(1100, 'x'));
  });
  const PowerLoss loss(r.changes, 2);
  // The first write fits in one sector; the second, bytes 0 to 1099, is cut at 512 and 1024 into
  // three.
  ASSERT_EQ(loss.Pieces().size(), 4u);
  // Piece 0 is the whole of change 0. Piece 2 is only the middle of change 1, so the text adds
  // where the lost part starts.
  EXPECT_EQ(loss.Describe({false, true, false, true}),
            "crash after 2 of 2 changes; lost 2 of 4 unsynced pieces: change 0 write of 3 bytes "
            "at 10 to rec.dat; change 1 write of 1100 bytes at 0 (pieces at 512) to rec.dat");
  EXPECT_EQ(loss.Describe({true, true, true, true}),
            "crash after 2 of 2 changes; lost 0 of 4 unsynced pieces");
}

}  // namespace powerloss
}  // namespace
