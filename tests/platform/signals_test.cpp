// Signals from outside: a closed output pipe is no reason to stop, and the
// interrupting signals wait while held.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"

namespace {

// Runs body in a child process and returns its wait status.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(Signals, WritingToAClosedPipeIsNotFatal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int status = InChild([&] {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    platform::CurrentEnv().WriteStdout("nobody reads this\n");
    _exit(7);
  });
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Signals, InterruptsWaitWhileHeldAndActOnRelease) {
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int status = InChild([&] {
      close(fds[0]);
      platform::Env& env = platform::CurrentEnv();
      env.HoldInterrupts(true);
      {
        platform::InterruptHold nested;  // holds nest: the inner release keeps it held
        raise(sig);
      }
      if (write(fds[1], "a", 1) != 1) _exit(2);
      env.HoldInterrupts(false);  // the pending signal takes effect here
      if (write(fds[1], "b", 1) != 1) _exit(3);
      _exit(0);
    });
    close(fds[1]);
    char got[4] = {};
    const ssize_t n = read(fds[0], got, sizeof got);
    close(fds[0]);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(got[0], 'a');
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

TEST(Signals, ReleaseWithoutHoldChangesNothing) {
  const int status = InChild([] {
    platform::Env& env = platform::CurrentEnv();
    env.HoldInterrupts(false);  // nothing held: must not unblock what others blocked
    sigset_t set, now;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    env.HoldInterrupts(false);
    sigprocmask(SIG_BLOCK, nullptr, &now);
    _exit(sigismember(&now, SIGTERM) ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Signals, ReleaseKeepsWhatWasBlockedBeforeTheHold) {
  // The signal mask is inherited from whoever started the program: what was
  // blocked there stays blocked, and only the others are let through again.
  struct Case {
    const char* label;
    std::vector<int> blockedBefore;
  } cases[] = {
      {"Nothing", {}},
      {"Terminate", {SIGTERM}},
      {"InterruptAndHangUp", {SIGINT, SIGHUP}},
      {"AllFour", {SIGINT, SIGQUIT, SIGHUP, SIGTERM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int status = InChild([&] {
      sigset_t set, now;
      sigemptyset(&set);
      for (int sig : c.blockedBefore) sigaddset(&set, sig);
      sigprocmask(SIG_SETMASK, &set, nullptr);
      {
        platform::InterruptHold outer;
        platform::InterruptHold inner;
      }
      sigprocmask(SIG_BLOCK, nullptr, &now);
      bool same = true;
      for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        if (sigismember(&now, sig) != sigismember(&set, sig)) same = false;
      }
      _exit(same ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
