// What the filter's scan of a locked base costs in file operations: the data
// file read in large pieces rather than per message, the removals written
// together when the lock period ends, the index read once and written once.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "support/fault_env.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

using testsupport::FaultEnv;
using testsupport::FaultOp;

TEST(SqScanCost, LockedScanReadsEachMessageOnceAndTheIndexOnce) {
  struct Case {
    const char* what;
    int messages;
    std::vector<int> twits;  // original numbers of the messages killed
    int sqdReads, sqdWrites;
  };
  // The lock: the base header and the message chain's two ends (the free chain
  // is empty). The scan: the frames' headers and header records come from one
  // read of the (small) file; a kill reads nothing more. At the end of the
  // lock period each run of removed frames costs the links of the kept frames
  // on either side (a write per kept frame, also for one between two runs; the
  // bytes are already in memory), every removed frame one write (it joins the
  // free chain) and the base header one.
  const Case cases[] = {
      {"nothing killed", 6, {}, 1 + 2 + 1, 0},
      {"two in the middle", 6, {2, 4}, 1 + 2 + 1, 3 + 2 + 1},
      {"every message", 3, {1, 2, 3}, 1 + 2 + 1, 3 + 1},
  };
  APISETUP as{};
  ApiInit(&as);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string base = dir / "scan";
    testsupport::SqBaseBuilder b;
    for (int i = 1; i <= c.messages; ++i) {
      testsupport::SqMsgSpec m;
      bool twit = false;
      for (int t : c.twits) twit = twit || t == i;
      m.from = twit ? "Twit" : "Friend " + std::to_string(i);
      m.to = "All";
      m.ctrl = "\x01MSGID: 1:2/3 " + std::to_string(i);
      m.text = "Text " + std::to_string(i) + "\r";
      b.Add(m);
    }
    ASSERT_TRUE(b.Write(base));
    FaultEnv env;
    testsupport::ScopedEnv use(env);
    HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    ASSERT_NE(ha, nullptr);
    const int reads = env.Calls(FaultOp::Read, ".sqd"), writes = env.Calls(FaultOp::Write, ".sqd");
    const int lockTests = env.Calls(FaultOp::LockedElsewhere);

    ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
    std::vector<std::string> kept;
    MSGINFO mi;
    for (MSGNUM n = 1; n <= ha->dwMsgHighest;) {
      HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, n);
      ASSERT_NE(m, nullptr) << n;
      ASSERT_NE(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
      ASSERT_EQ(ha->pOps->MsgClose(m), 0);
      if (std::strcmp(mi.szFrom, "Twit") == 0) {
        ASSERT_EQ(ha->pOps->MsgKill(ha, n), 0) << ApiErrName(apiErr);
        continue;  // the next message now has this number
      }
      kept.push_back(mi.szFrom);
      ++n;
    }
    EXPECT_EQ(env.Calls(FaultOp::Write, ".sqd") - writes, 0);  // removals wait for the end
    EXPECT_EQ(env.Calls(FaultOp::Write, ".sqi"), 0);
    ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
    EXPECT_EQ(env.Calls(FaultOp::Read, ".sqd") - reads, c.sqdReads);
    EXPECT_EQ(env.Calls(FaultOp::Write, ".sqd") - writes, c.sqdWrites);
    EXPECT_EQ(env.Calls(FaultOp::Read, ".sqi"), 1);
    EXPECT_EQ(env.Calls(FaultOp::LockedElsewhere) - lockTests, 0);  // the lock is ours
    EXPECT_EQ(env.Calls(FaultOp::Write, ".sqi"), c.twits.empty() ? 0 : 1);
    EXPECT_EQ(env.Calls(FaultOp::LockRange), 1);
    EXPECT_EQ(kept.size(), static_cast<size_t>(c.messages) - c.twits.size());

    const testsupport::SqBaseReader d(base);
    EXPECT_EQ(d.CheckInvariants(), "");
    EXPECT_EQ(d.Header().dwMsgCount, kept.size());
    EXPECT_EQ(d.sqi().size(), static_cast<size_t>(c.messages) * 12);  // fillers for the kills
    EXPECT_EQ(d.FreeChain().size(), c.twits.size());
  }
}

}  // namespace
