// The program itself, killed with SIGKILL at a moment of its run on a base of
// 20,000 messages (one in four from the twit), and then run again to its end
// as the next cron run would be: at the kill every kept message is still
// reachable through the index, and after the second run the base is sound,
// with every kept message and no twit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::SqBaseReader;
using testsupport::WriteFile;

constexpr int kMessages = 20000;

std::multiset<std::string> Reachable(const std::string& base) {
  const SqBaseReader r(base);
  std::multiset<std::string> names;
  const auto idx = r.Index();
  for (uint32_t i = 0; i < r.Header().dwMsgCount && i < idx.size(); ++i) {
    const auto m = r.Message(idx[i].foFrame);
    if (m && m->frame.kind == testsupport::kSqKindMsg) names.insert(m->info.szFrom);
  }
  return names;
}

// Starts the program in dir and kills it after the given time (it may have
// ended by then); false when it could not be started.
bool RunAndKill(const std::string& dir, std::chrono::microseconds after) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const std::string squish = "SQUISH=" + dir;
    char* envp[] = {const_cast<char*>(squish.c_str()), nullptr};
    char* argv[] = {const_cast<char*>(BRACKWEN_BIN), const_cast<char*>("twits.lst"), nullptr};
    freopen("/dev/null", "w", stdout);
    execve(BRACKWEN_BIN, argv, envp);
    _exit(127);
  }
  std::this_thread::sleep_for(after);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return true;
}

TEST(SigkillE2E, AKilledRunLosesNothingAndTheNextRunMends) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path().string();
  testsupport::SqBaseBuilder b;
  b.Reserve(kMessages, 120);
  std::set<std::string> kept;
  for (int i = 1; i <= kMessages; ++i) {
    testsupport::SqMsgSpec m;
    m.from = i % 4 == 0 ? "Twit" : "Friend " + std::to_string(i);
    m.to = "All";
    m.text = "Text " + std::to_string(i) + "\r";
    b.Add(m);
    if (i % 4 != 0) kept.insert(m.from);
  }
  std::string sqd, sqi;
  b.Build(sqd, sqi);
  WriteFile(dir + "/squish.cfg", "ECHOAREA BIG big -$\n");
  WriteFile(dir + "/twits.lst", "F Twit\n");
  const std::multiset<std::string> want(kept.begin(), kept.end());

  // How long an uninterrupted run takes, so that the kills fall inside one.
  WriteFile(dir + "/big.sqd", sqd);
  WriteFile(dir + "/big.sqi", sqi);
  const auto t0 = std::chrono::steady_clock::now();
  const e2e::RunResult full = e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir});
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(full.code, 0) << full.err;
  ASSERT_EQ(Reachable(dir + "/big"), want);

  std::mt19937 rng(20261224);
  for (int round = 0; round < 12; ++round) {
    const auto after = std::chrono::microseconds(rng() % (span.count() + 1));
    SCOPED_TRACE("killed after " + std::to_string(after.count()) + " us of " +
                 std::to_string(span.count()));
    WriteFile(dir + "/big.sqd", sqd);
    WriteFile(dir + "/big.sqi", sqi);
    ASSERT_TRUE(RunAndKill(dir, after));
    const std::multiset<std::string> atKill = Reachable(dir + "/big");
    for (const std::string& k : kept) {
      if (atKill.count(k) == 0) {
        ADD_FAILURE() << k << " not reachable through the index after the kill";
        break;
      }
    }
    const e2e::RunResult next = e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir});
    EXPECT_EQ(next.code, 0) << next.err;
    const SqBaseReader r(dir + "/big");
    EXPECT_EQ(r.CheckInvariants(), "");
    EXPECT_EQ(Reachable(dir + "/big"), want);
  }
}

}  // namespace
