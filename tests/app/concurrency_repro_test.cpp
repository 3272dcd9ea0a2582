// Deterministic interleavings of the twit filter and another program on one
// Squish base, each at the moment where a message the sysop keeps was seen to
// be lost or damaged by the shared-base soak test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "support/fault_env.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

using testsupport::ReadFile;
using testsupport::SqBaseBuilder;
using testsupport::SqBaseReader;
using testsupport::SqMsgSpec;
using testsupport::TempDir;
using testsupport::WriteFile;

SqMsgSpec MakeMsg(const std::string& from, const std::string& subject, size_t textLen) {
  SqMsgSpec s;
  s.from = from;
  s.to = "All";
  s.subject = subject;
  s.text = std::string(textLen, 'x');
  return s;
}

MSGINFO Info(const std::string& from, const std::string& subject) {
  MSGINFO mi;
  std::strncpy(mi.szFrom, from.c_str(), sizeof mi.szFrom - 1);
  std::strncpy(mi.szTo, "All", sizeof mi.szTo - 1);
  std::strncpy(mi.szSubject, subject.c_str(), sizeof mi.szSubject - 1);
  return mi;
}

int16_t Write(HMSG m, const std::string& from, const std::string& subject, size_t len) {
  const MSGINFO mi = Info(from, subject);
  const std::string text(len, 't');
  return m->ha->pOps->MsgWrite(m, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(len), static_cast<uint32_t>(len), 0, nullptr);
}

std::string SubjectsByIndex(const SqBaseReader& rd) {
  std::string out;
  for (uint32_t n = 1; n <= rd.Header().dwMsgCount; ++n) {
    const auto v = rd.MessageByNumber(n);
    out += (v ? std::string(v->info.szSubject) : "?") + ";";
  }
  return out;
}

// Two programs add a message each: A opens its new message first, B opens and
// writes its own, then A writes. A has the lower number; its frame must not be
// linked after B's, or the index and the message chain disagree.
TEST(ConcurrencyRepro, NewMessagesOpenedInOneOrderAndWrittenInTheOther) {
  TempDir tmp;
  const std::string base = tmp / "chat";
  SqBaseBuilder b;
  b.Add(MakeMsg("Old", "old", 40));
  ASSERT_TRUE(b.Write(base));
  APISETUP as{};
  as.wApiVersion = 1;
  ASSERT_EQ(ApiInit(&as), 0);
  // Two handles stand for the two programs (each has its own open file).
  HAREA a = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  HAREA bb = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(bb, nullptr);
  HMSG ma = a->pOps->MsgOpen(a, OPEN_NEW, 0);  // number 2
  ASSERT_NE(ma, nullptr);
  HMSG mb = bb->pOps->MsgOpen(bb, OPEN_NEW, 0);  // number 3
  ASSERT_NE(mb, nullptr);
  ASSERT_EQ(Write(mb, "B", "by B", 50), 0) << ApiErrName(apiErr);
  ASSERT_EQ(Write(ma, "A", "by A", 60), 0) << ApiErrName(apiErr);
  EXPECT_EQ(bb->pOps->MsgClose(mb), 0);
  EXPECT_EQ(a->pOps->MsgClose(ma), 0);
  EXPECT_EQ(bb->pOps->AreaClose(bb), 0);
  EXPECT_EQ(a->pOps->AreaClose(a), 0);
  ApiTerm();

  const SqBaseReader rd(base);
  EXPECT_EQ(rd.CheckInvariants(), "");
  EXPECT_EQ(SubjectsByIndex(rd), "old;by A;by B;");
}

// A frame freed by the filter keeps the killed message's header record until a
// new message's writer fills it. The writer links the reused frame, then (slow)
// has not yet written its header when the filter runs: the filter must not kill
// the new message for the old header it still shows. The writer fills the frame
// before it lets the lock go, so the filter finds the base in use and passes
// it over; its next run keeps the new message.
TEST(ConcurrencyRepro, FilterMeetsAReusedFrameBeforeItsHeaderIsWritten) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  const std::string base = dir + "/chat";
  SqBaseBuilder b;
  b.Add(MakeMsg("Keeper", "first", 40));
  b.Add(MakeMsg("Pest", "from the twit", 80));
  ASSERT_TRUE(b.Write(base));
  WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA CHAT chat -$\n");
  WriteFile(dir + "/twits.lst", "F Pest\n");
  const e2e::RunOptions filter{.cwd = dir, .args = {"twits.lst"}, .squish = dir};
  ASSERT_EQ(e2e::Run(filter).code, 0);  // kills the twit; its frame is free now

  // The writer stops before its first header-record write (after the frame is
  // linked) until the parent lets it go on.
  int linked[2], go[2];
  ASSERT_EQ(pipe(linked), 0);
  ASSERT_EQ(pipe(go), 0);
  struct GateFile : platform::File {
    std::unique_ptr<platform::File> in;
    int tell, wait;
    bool once = true;
    int64_t Read(void* p, size_t n) override { return in->Read(p, n); }
    int64_t Write(const void* p, size_t n) override {
      if (n == MSGINFO_SIZE && once) {
        once = false;
        char c = 1;
        if (write(tell, &c, 1) != 1) return -1;
        pollfd pfd{wait, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1 || read(wait, &c, 1) != 1) return -1;
      }
      return in->Write(p, n);
    }
    int64_t Seek(int64_t o, platform::Whence w) override { return in->Seek(o, w); }
    bool SetLength(uint64_t l) override { return in->SetLength(l); }
    bool LockRange(uint64_t o, uint64_t l) override { return in->LockRange(o, l); }
    bool UnlockRange(uint64_t o, uint64_t l) override { return in->UnlockRange(o, l); }
    bool LockedElsewhere(uint64_t o, uint64_t l) override { return in->LockedElsewhere(o, l); }
    bool Sync() override { return in->Sync(); }
  };
  struct GateEnv : testsupport::FaultEnv {
    int tell, wait;
    std::unique_ptr<platform::File> Open(const std::string& path, platform::Access a) override {
      auto f = FaultEnv::Open(path, a);
      if (f == nullptr || path.size() < 4 || path.substr(path.size() - 4) != ".sqd") return f;
      auto g = std::make_unique<GateFile>();
      g->in = std::move(f);
      g->tell = tell;
      g->wait = wait;
      return g;
    }
  };
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    GateEnv env;
    env.tell = linked[1];
    env.wait = go[0];
    platform::SetEnv(&env);
    APISETUP as{};
    as.wApiVersion = 1;
    if (ApiInit(&as) != 0) _exit(10);
    HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    if (ha == nullptr) _exit(11);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    if (m == nullptr) _exit(12);
    const int rc = Write(m, "Keeper", "kept reply", 60) == 0 ? 0 : 20 + apiErr;
    ha->pOps->MsgClose(m);
    ha->pOps->AreaClose(ha);
    _exit(rc);
  }
  char c = 0;
  pollfd pfd{linked[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  ASSERT_EQ(read(linked[0], &c, 1), 1);
  const e2e::RunResult during = e2e::Run(filter);
  ASSERT_EQ(write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "writer exit " << WEXITSTATUS(status) << " (20 + apiErr)";
  EXPECT_EQ(during.out, std::string(e2e::kBanner) + "\n0 messages killed\n");
  EXPECT_EQ(during.err, "Can't open message area \"CHAT\"\n");
  const e2e::RunResult after = e2e::Run(filter);
  EXPECT_EQ(after.out, std::string(e2e::kBanner) + "Scanning CHAT\n\n0 messages killed\n");

  const SqBaseReader rd(base);
  EXPECT_EQ(rd.CheckInvariants(), "");
  EXPECT_EQ(SubjectsByIndex(rd), "first;kept reply;");
}

// Another program kills a kept message without an area lock, as a mail reader
// might: it has found the message (number 3) and MsgKill has read its frame,
// but not yet taken the lock byte, when the filter runs and kills the twit
// before it. The kill must still remove only that message, and leave both
// chains sound.
TEST(ConcurrencyRepro, KillWithoutAreaLockWhileTheFilterRemovesItsNeighbour) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  const std::string base = dir + "/chat";
  SqBaseBuilder b;
  b.Add(MakeMsg("Keeper", "keep A", 40));
  b.Add(MakeMsg("Pest", "from the twit", 50));
  b.Add(MakeMsg("Keeper", "to be killed", 60));
  b.Add(MakeMsg("Keeper", "keep C", 70));
  ASSERT_TRUE(b.Write(base));
  WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA CHAT chat -$\n");
  WriteFile(dir + "/twits.lst", "F Pest\n");

  int reached[2], go[2];
  ASSERT_EQ(pipe(reached), 0);
  ASSERT_EQ(pipe(go), 0);
  // Stops at the first lock attempt once armed, until the parent lets it go on.
  struct LockGateFile : platform::File {
    std::unique_ptr<platform::File> in;
    int tell, wait;
    bool* armed;
    int64_t Read(void* p, size_t n) override { return in->Read(p, n); }
    int64_t Write(const void* p, size_t n) override { return in->Write(p, n); }
    int64_t Seek(int64_t o, platform::Whence w) override { return in->Seek(o, w); }
    bool SetLength(uint64_t l) override { return in->SetLength(l); }
    bool LockRange(uint64_t o, uint64_t l) override {
      if (*armed) {
        *armed = false;
        char c = 1;
        if (write(tell, &c, 1) != 1) return false;
        pollfd pfd{wait, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1 || read(wait, &c, 1) != 1) return false;
      }
      return in->LockRange(o, l);
    }
    bool UnlockRange(uint64_t o, uint64_t l) override { return in->UnlockRange(o, l); }
    bool LockedElsewhere(uint64_t o, uint64_t l) override { return in->LockedElsewhere(o, l); }
    bool Sync() override { return in->Sync(); }
  };
  struct LockGateEnv : testsupport::FaultEnv {
    int tell, wait;
    bool armed = false;
    std::unique_ptr<platform::File> Open(const std::string& path, platform::Access a) override {
      auto f = FaultEnv::Open(path, a);
      if (f == nullptr || path.size() < 4 || path.substr(path.size() - 4) != ".sqd") return f;
      auto g = std::make_unique<LockGateFile>();
      g->in = std::move(f);
      g->tell = tell;
      g->wait = wait;
      g->armed = &armed;
      return g;
    }
  };
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LockGateEnv env;
    env.tell = reached[1];
    env.wait = go[0];
    platform::SetEnv(&env);
    APISETUP as{};
    as.wApiVersion = 1;
    if (ApiInit(&as) != 0) _exit(10);
    HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    if (ha == nullptr) _exit(11);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
    MSGINFO mi;
    if (m == nullptr || ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr) == 0xFFFFFFFFu ||
        std::string(mi.szSubject) != "to be killed") {
      _exit(12);
    }
    ha->pOps->MsgClose(m);
    env.armed = true;
    const int rc = ha->pOps->MsgKill(ha, 3) == 0 ? 0 : 20 + apiErr;
    ha->pOps->AreaClose(ha);
    _exit(rc);
  }
  char c = 0;
  pollfd pfd{reached[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  ASSERT_EQ(read(reached[0], &c, 1), 1);
  const e2e::RunResult during = e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir});
  ASSERT_EQ(write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(during.out, std::string(e2e::kBanner) + "Scanning CHAT\n   Kill #2 - From \"Pest\"\n" +
                            "\n1 messages killed\n");

  // Refused or done, the kill may only have taken "to be killed".
  const SqBaseReader rd(base);
  EXPECT_EQ(rd.CheckInvariants(), "");
  const std::string left = SubjectsByIndex(rd);
  EXPECT_TRUE(left == "keep A;keep C;" || left == "keep A;to be killed;keep C;")
      << left << " (killer exit " << WEXITSTATUS(status) << ")";
}

}  // namespace
