// An interrupt that arrives during the scan of an area: it takes effect only
// once the area is closed, and the log then already holds every kill line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/app.h"
#include "e2e_support.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace fs = std::filesystem;

namespace {

// Sends SIGTERM to the process when the first message file is deleted, as if
// the user pressed Ctrl-C in the middle of the area.
class InterruptingEnv : public apptest::TestEnv {
 public:
  bool Remove(const std::string& path) override {
    if (!sent_) {
      sent_ = true;
      raise(SIGTERM);
    }
    return TestEnv::Remove(path);
  }

 private:
  bool sent_ = false;
};

TEST(InterruptScan, TheAreaFinishesAndItsKillsAreLoggedBeforeTheRunEnds) {
  testsupport::TempDir dir;
  for (const char* area : {"first", "second"}) {
    fs::create_directory(dir.path() / area);
    for (int n = 1; n <= 4; ++n) {
      e2e::MsgHeader h;
      h.from = n == 3 ? "Keeper" : "Pest";
      h.to = "All";
      testsupport::WriteFile(dir / (std::string(area) + "/" + std::to_string(n) + ".msg"),
                             e2e::MsgFileBytes(h, "x\r"));
    }
  }
  const std::string log = dir / "log";

  const pid_t pid = fork();
  if (pid == 0) {
    app::ResetState();
    InterruptingEnv env;
    testsupport::ScopedEnv use(env);
    app::State& st = app::CurrentState();
    st.areas.push_back({"FIRST", dir / "first", AREA_MSGDIR});
    st.areas.push_back({"SECOND", dir / "second", AREA_MSGDIR});
    st.twits.push_back({"Pest", 'F', "Pest"});
    st.log = env.AppendText(log);
    app::RunScan();
    _exit(0);  // not reached: the interrupt ends the run after the first area
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // The first area was scanned to its end, the second not at all.
  EXPECT_FALSE(fs::exists(dir.path() / "first/1.msg"));
  EXPECT_TRUE(fs::exists(dir.path() / "first/3.msg"));
  EXPECT_FALSE(fs::exists(dir.path() / "first/4.msg"));
  EXPECT_TRUE(fs::exists(dir.path() / "second/1.msg"));
  EXPECT_EQ(e2e::MaskLog(testsupport::ReadFile(log)),
            ": <time> BRKW (FIRST #1) From \"Pest\"\n"
            ": <time> BRKW (FIRST #2) From \"Pest\"\n"
            ": <time> BRKW (FIRST #4) From \"Pest\"\n");
}

}  // namespace
