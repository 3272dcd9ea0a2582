// The scan in process, with chosen calls of the system failing: a message that
// cannot be opened, read or deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/app.h"
#include "e2e_support.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Fault;
using testsupport::FaultOp;

// One scan of the same four messages with one fault. A fault fires once unless times says
// otherwise; -1 makes it fire at each matching call, which is what separates "tried again" from
// "passed over".
struct Case {
  const char* name;
  Fault fault;
  std::string out;  // after "Scanning MAIL\n"
  std::string err;
  std::string log;  // kill lines, masked
  // Counts deletions that succeeded: when removing 3.msg fails, only 4.msg counts and this is 1.
  int kills;
  std::set<std::string> left;
};

// Calls the scan directly on a state filled in by hand, so there is neither a banner nor a
// configuration to read, and the log holds kill lines without Begin and End.
TEST(Scan, FailuresOfOneMessage) {
  const Case cases[] = {
      {"a failed delete: reported, not counted, the scan goes on",
       {.op = FaultOp::Remove, .suffix = "/3.msg"},
       "   Kill #4 - From \"Pest\"\n",
       "Can't kill message #3 in \"MAIL\"\n",
       ": <time> BRKW (MAIL #4) From \"Pest\"\n", 1, {"2.msg", "3.msg", "5.msg"}},
      {"a message that cannot be opened is passed over",
       {.op = FaultOp::Open, .suffix = "/3.msg", .times = -1},
       "   Kill #4 - From \"Pest\"\n", "", ": <time> BRKW (MAIL #4) From \"Pest\"\n", 1,
       {"2.msg", "3.msg", "5.msg"}},
      // The header is read once without a handle, then by the open.
      {"an open that fails once is tried again",
       {.op = FaultOp::Open, .suffix = "/3.msg"},
       "   Kill #3 - From \"Pest\"\n   Kill #4 - From \"Pest\"\n", "",
       ": <time> BRKW (MAIL #3) From \"Pest\"\n: <time> BRKW (MAIL #4) From \"Pest\"\n", 2,
       {"2.msg", "5.msg"}},
      // The header read last was a twit's: comparing it again would delete 5.msg.
      {"a header that cannot be read is never compared",
       {.op = FaultOp::Read, .suffix = "/5.msg", .shortCount = 100},
       "   Kill #3 - From \"Pest\"\n   Kill #4 - From \"Pest\"\n", "",
       ": <time> BRKW (MAIL #3) From \"Pest\"\n: <time> BRKW (MAIL #4) From \"Pest\"\n", 2,
       {"2.msg", "5.msg"}},
      {"without faults both go",
       {.op = FaultOp::Remove, .suffix = "/none.msg"},
       "   Kill #3 - From \"Pest\"\n   Kill #4 - From \"Pest\"\n", "",
       ": <time> BRKW (MAIL #3) From \"Pest\"\n: <time> BRKW (MAIL #4) From \"Pest\"\n", 2,
       {"2.msg", "5.msg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    fs::create_directory(dir.path() / "mail");
    // Writes one message into the area; the names alone decide its fate, as the twit below looks
    // at From.
    const auto msg = [&](int n, const char* from) {
      e2e::MsgHeader h;
      h.from = from;
      h.to = "All";
      testsupport::WriteFile(dir / ("mail/" + std::to_string(n) + ".msg"), e2e::MsgFileBytes(h, "x\r"));
    };
    // The two twits are neighbours, so a failure at 3 shows whether 4 is still reached. The
    // harmless 5 comes straight after a twit, which is where a stale header would do damage.
    msg(2, "Fine");
    msg(3, "Pest");
    msg(4, "Pest");
    msg(5, "Fine");

    // The state is shared by the whole process, so what an earlier case left in it must go before
    // this one fills it.
    app::ResetState();
    apptest::TestEnv env;
    testsupport::ScopedEnv use(env);
    app::State& st = app::CurrentState();
    st.areas.push_back({"MAIL", dir / "mail", AREA_MSGDIR});
    st.twits.push_back({"Pest", 'F', "Pest"});
    st.log = env.AppendText(dir / "log");
    ASSERT_TRUE(st.log);
    // Added last, right before the scan, so that a fault which fires once is met by the scan and
    // not used up during the setup.
    env.Add(c.fault);

    app::RunScan();
    EXPECT_EQ(env.Stdout(), "Scanning MAIL\n" + c.out + "\n" + std::to_string(c.kills) +
                                " messages killed\n");
    EXPECT_EQ(env.Stderr(), c.err);
    // Read before the reset below, since st refers to the shared state.
    EXPECT_EQ(st.kills, c.kills);
    app::ResetState();
    // Read only after the reset, as lines may wait in the log's buffer while the file is in use.
    EXPECT_EQ(e2e::MaskLog(testsupport::ReadFile(dir / "log")), c.log);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path() / "mail")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, c.left);
  }
}

// A base that cannot be locked is not scanned (another program may be changing
// it), nor one whose mending at the lock could not be written; a log that
// cannot be written is reported once and keeps its lines.
TEST(Scan, LockAndLogFailures) {
  // The Squish area comes first and the *.MSG area second, so the kill of message 3 in MAIL,
  // expected in each case, proves that trouble with BASE or the log does not end the run.
  struct LockCase {
    const char* name;
    bool lockFails;
    const char* logPath;  // "" : the log in the test directory
    std::string out, err;
    int kills;
    const char* mendWriteFails = nullptr;  // the index cut short, writes to this file fail
  };
  const LockCase cases[] = {
      {"the lock refused: reported, nothing deleted", true, "",
       "Scanning BASE\nScanning MAIL\n   Kill #3 - From \"Pest\"\n",
       "Can't lock message area \"BASE\"\n", 1},
      {"a full disk under the log", false, "/dev/full",
       "Scanning BASE\n   Kill #1 - From \"Pest\"\nScanning MAIL\n   Kill #3 - From \"Pest\"\n",
       "Can't write to log file \"/dev/full\"\n", 2},
      {"the mend's index write failed: a write error, nothing deleted", false, "",
       "Scanning BASE\nScanning MAIL\n   Kill #3 - From \"Pest\"\n",
       "Error writing message area \"BASE\"\n", 1, ".sqi"},
      {"the mend's header write failed: a write error, nothing deleted", false, "",
       "Scanning BASE\nScanning MAIL\n   Kill #3 - From \"Pest\"\n",
       "Error writing message area \"BASE\"\n", 1, ".sqd"},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::SqBaseBuilder b;
    testsupport::SqMsgSpec m;
    m.from = "Pest";
    m.to = "All";
    b.Add(m);
    ASSERT_TRUE(b.Write(dir / "base"));
    // The header still counts one message while the index is now empty. That mismatch gives the
    // program something to mend at the lock; without it the write fault would not be testing the
    // mend.
    if (c.mendWriteFails) testsupport::WriteFile(dir / "base.sqi", "");
    fs::create_directory(dir.path() / "mail");
    e2e::MsgHeader h;
    h.from = "Pest";
    h.to = "All";
    testsupport::WriteFile(dir / "mail/3.msg", e2e::MsgFileBytes(h, "x\r"));

    app::ResetState();
    apptest::TestEnv env;
    // Waiting takes no real time, so a lock that is refused for good does not slow the test down.
    env.SkipSleeps(true);
    testsupport::ScopedEnv use(env);
    app::State& st = app::CurrentState();
    st.areas.push_back({"BASE", dir / "base", AREA_SQUISH});
    st.areas.push_back({"MAIL", dir / "mail", AREA_MSGDIR});
    st.twits.push_back({"Pest", 'F', "Pest"});
    st.logPath = *c.logPath ? c.logPath : dir / "log";
    // Opening /dev/full succeeds and it is the writing that fails, so the assertion below holds in
    // that case too and the trouble starts during the scan.
    st.log = env.AppendText(st.logPath);
    ASSERT_TRUE(st.log);
    // Refused at each attempt, so no number of retries can get the lock.
    if (c.lockFails)
      env.Add({.op = FaultOp::LockRange, .suffix = ".sqd", .times = -1,
               .err = platform::IoErr::AccessDenied});
    if (c.mendWriteFails) env.Add({.op = FaultOp::Write, .suffix = c.mendWriteFails, .times = -1});
    app::RunScan();
    EXPECT_EQ(env.Stdout(), c.out + "\n" + std::to_string(c.kills) + " messages killed\n");
    EXPECT_EQ(env.Stderr(), c.err);
    // A full log disk does not stop the deletions, so in that case the base is emptied as well and
    // two kills are counted.
    const bool scanned = !c.lockFails && !c.mendWriteFails;
    EXPECT_EQ(testsupport::SqBaseReader(dir / "base").Header().dwMsgCount, scanned ? 0u : 1u);
    if (!*c.logPath) {
      // The base is not scanned in any case with this log, so the kill in MAIL is its single line.
      app::ResetState();
      EXPECT_EQ(e2e::MaskLog(testsupport::ReadFile(dir / "log")), ": <time> BRKW (MAIL #3) From \"Pest\"\n");
    } else {
      // Both kill lines still wait in the buffer after the failed writes.
      EXPECT_FALSE(st.log->Flush());
      app::ResetState();
    }
  }
}

}  // namespace
