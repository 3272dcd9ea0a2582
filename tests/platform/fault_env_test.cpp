// The fault-injecting Env that other tests build on.
#include "support/fault_env.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(FaultEnv, NthReadFailsOnMatchingFilesOnly) {
  TempDir dir;
  WriteFile(dir / "a.sqi", "0123456789");
  WriteFile(dir / "a.sqd", "0123456789");
  FaultEnv env;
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
  EXPECT_EQ(env.Calls(FaultOp::Read, ".sqi"), 3);
  EXPECT_EQ(env.Calls(FaultOp::Read), 4);
}

TEST(FaultEnv, ShortCountsMoveThatMuch) {
  TempDir dir;
  WriteFile(dir / "1.msg", "0123456789");
  FaultEnv env;
  env.Add({.op = FaultOp::Write, .suffix = "1.msg", .shortCount = 3});
  env.Add({.op = FaultOp::Read, .suffix = "1.msg", .times = -1, .shortCount = 1});
  auto f = env.Open(dir / "1.msg", Access::ReadWrite);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Write("abcdef", 6), 3);
  EXPECT_EQ(f->Write("XY", 2), 2);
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
  EXPECT_FALSE(std::filesystem::exists(dir / "new.sqd"));
  EXPECT_FALSE(env.Remove(dir / "b.sqd"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b.sqd"));
  EXPECT_FALSE(env.Rename(dir / "b.sqd", dir / "c.sqd"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b.sqd"));
  EXPECT_TRUE(env.Rename(dir / "b.sqd", dir / "c.sqd"));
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
  EXPECT_EQ(f->Read(buf, 1), 1);
  EXPECT_EQ(f->Read(buf, 1), -1);
}

}  // namespace
