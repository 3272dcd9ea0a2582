// The program's run when its output goes away: a reader that stops early must
// not cut the scan of a base short, which would leave its index behind its data.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

using testsupport::ReadFile;
using testsupport::SqBaseBuilder;
using testsupport::SqBaseReader;
using testsupport::SqMsgSpec;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(InterruptE2E, OutputClosedByItsReaderStillFinishesTheScan) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  SqBaseBuilder b;
  for (int i = 0; i < 60; ++i) {
    SqMsgSpec m;
    m.from = i % 4 == 3 ? "Keeper" : "Twit";
    m.to = "All";
    m.text = "message " + std::to_string(i) + "\r";
    b.Add(m);
  }
  ASSERT_TRUE(b.Write(dir + "/base"));
  WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA BASE base -$\n");
  WriteFile(dir + "/twits.lst", "F Twit\n");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);  // nobody will read what the program writes
    dup2(fds[1], STDOUT_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(120);
    setenv("SQUISH", dir.c_str(), 1);
    execl(BRACKWEN_BIN, BRACKWEN_BIN, "twits.lst", static_cast<char*>(nullptr));
    _exit(121);
  }
  close(fds[0]);
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const SqBaseReader rd(dir + "/base");
  EXPECT_EQ(rd.CheckInvariants(), "");
  EXPECT_EQ(rd.Header().dwMsgCount, 15u);
  const std::string log = e2e::MaskLog(ReadFile(dir + "/squish.log"));
  EXPECT_NE(log.find("BRKW End.  45 messages killed\n"), std::string::npos) << log;
}

}  // namespace
