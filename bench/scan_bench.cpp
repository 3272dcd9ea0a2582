// Times the twit scan over a Squish base of 200,000 messages, one in a hundred
// from a twit: once through the library as the program drives it, once with the
// real program on a squish.cfg. Prints messages per second for each.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "msgapi/msgapi.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

constexpr int kMessages = 200000;
constexpr int kTwitEvery = 100;
const char kTwit[] = "Annoying Poster";

using Clock = std::chrono::steady_clock;

bool BuildBase(const std::string& base) {
  testsupport::SqBaseBuilder b;
  b.Reserve(kMessages, 120);
  for (int i = 1; i <= kMessages; ++i) {
    testsupport::SqMsgSpec m;
    m.from = i % kTwitEvery == 0 ? kTwit : "Regular User " + std::to_string(i % 977);
    m.to = "All";
    m.subject = "Topic " + std::to_string(i % 313);
    m.ctrl = "\x01MSGID: 1:2/3 " + std::to_string(i);
    m.text = "Some text of an ordinary message, number " + std::to_string(i) + ".\r";
    b.Add(m);
  }
  return b.Write(base);
}

// The scan phase of the program, reduced to one area and one twit.
int LibraryScan(const std::string& base) {
  APISETUP as{};
  as.wApiVersion = 1;
  ApiInit(&as);
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) return -1;
  ha->pOps->AreaLock(ha);
  int kills = 0;
  MSGINFO mi;
  for (MSGNUM n = 1; n <= ha->dwMsgHighest;) {
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, n);
    if (m == nullptr) {
      ++n;
      continue;
    }
    const bool read = ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu;
    ha->pOps->MsgClose(m);
    if (read && std::strcmp(mi.szFrom, kTwit) == 0 && ha->pOps->MsgKill(ha, n) == 0) {
      ++kills;
      continue;
    }
    ++n;
  }
  ha->pOps->AreaClose(ha);
  ApiTerm();
  return kills;
}

int RunProgram(const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    const std::string squish = "SQUISH=" + dir;
    char* envp[] = {const_cast<char*>(squish.c_str()), nullptr};
    char* argv[] = {const_cast<char*>(BRACKWEN_BIN), const_cast<char*>("twits.lst"), nullptr};
    execve(BRACKWEN_BIN, argv, envp);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void Report(const char* what, int kills, double seconds) {
  std::printf("%-28s %d messages, %d killed, %.3f s, %.0f messages/s\n", what, kMessages, kills,
              seconds, kMessages / seconds);
}

}  // namespace

int main() {
  testsupport::TempDir dir;
  const std::string base = dir / "big";
  if (!BuildBase(base)) {
    std::fprintf(stderr, "cannot build the base\n");
    return 1;
  }

  auto t0 = Clock::now();
  const int kills = LibraryScan(base);
  const double lib = std::chrono::duration<double>(Clock::now() - t0).count();
  if (kills != kMessages / kTwitEvery) {
    std::fprintf(stderr, "library scan killed %d, expected %d\n", kills, kMessages / kTwitEvery);
    return 1;
  }
  Report("library scan (AreaLock):", kills, lib);

  if (!BuildBase(base)) return 1;
  FILE* cfg = std::fopen((dir / "squish.cfg").c_str(), "w");
  FILE* twits = std::fopen((dir / "twits.lst").c_str(), "w");
  if (cfg == nullptr || twits == nullptr) return 1;
  std::fprintf(cfg, "LOGFILE squish.log\nECHOAREA BIG %s -$\n", base.c_str());
  std::fprintf(twits, "F %s\n", kTwit);
  std::fclose(cfg);
  std::fclose(twits);
  t0 = Clock::now();
  const int code = RunProgram(dir.path().string());
  const double prog = std::chrono::duration<double>(Clock::now() - t0).count();
  if (code != 0) {
    std::fprintf(stderr, "program exited with %d\n", code);
    return 1;
  }
  Report("program on squish.cfg:", kMessages / kTwitEvery, prog);
  return 0;
}
