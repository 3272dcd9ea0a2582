/*
 * Builds numbered messages into a base on disk, opens it through the message API, and can run code
 * against the same files from a forked process. Both fixtures write the base before opening it and
 * keep the handle in ha_. SqAreaTest also installs its fault environment before the open, so the
 * area's file calls pass through it. Closing clears ha_, so a test may close early and TearDown
 * then closes nothing twice.
 */
#include "sq_test_base.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace sqtest {

void InitApi() {
  APISETUP as{};
  ApiInit(&as);
}

namespace {
void PlainFree(void* p) { std::free(p); }
// realloc with size 0 may free the block and return null, which would look like a failure, so one
// byte is asked for instead.
void* PlainRealloc(void* p, size_t cb) { return std::realloc(p, cb == 0 ? 1 : cb); }
}  // namespace

void InitApiWithAlloc(void* (*alloc)(size_t)) {
  APISETUP as{};
  as.wApiVersion = 1;
  as.pfnAlloc = alloc;
  as.pfnFree = PlainFree;
  as.pfnRealloc = PlainRealloc;
  as.pfnBulkAlloc = alloc;
  as.pfnBulkFree = PlainFree;
  as.pfnBulkRealloc = PlainRealloc;
  ApiInit(&as);
}

SqMsgSpec NumberedMsg(int i, const std::string& from, const std::string& to,
                      const std::string& text, const std::string& textEnd) {
  const std::string n = std::to_string(i);
  SqMsgSpec m;
  m.from = from + n;
  m.to = to + n;
  m.text = text + n + textEnd;
  return m;
}

SqBaseBuilder NumberedBuilder(int n, const std::function<SqMsgSpec(int)>& make,
                              const SqBaseOptions& opt, const std::vector<uint16_t>& kinds) {
  SqBaseBuilder b(opt);
  for (int i = 1; i <= n; ++i) {
    SqMsgSpec m = make(i);
    if (static_cast<size_t>(i) <= kinds.size()) m.kind = kinds[i - 1];
    b.Add(m);
  }
  return b;
}

int ExitCodeInOtherProcess(const std::function<int()>& fn) {
  const pid_t pid = fork();
  // _exit ends the child here, without running the test program's exit handlers or returning into
  // the test. Only the low 8 bits of the result reach the parent.
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int OtherProcessKills(const std::string& base, const std::vector<MSGNUM>& numbers) {
  return ExitCodeInOtherProcess([&] {
    HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    if (ha == nullptr) return 10;
    int rc = 0;
    for (MSGNUM n : numbers) {
      // Numbers shift down after each kill, so {2, 2} removes the original messages 2 and 3.
      if (rc == 0 && ha->pOps->MsgKill(ha, n) != 0) rc = 20 + static_cast<int>(apiErr);
    }
    if (ha->pOps->AreaClose(ha) != 0 && rc == 0) rc = 40;
    return rc;
  });
}

void SqAreaTest::WriteAndOpen(bool skipSleeps) {
  InitApi();
  ASSERT_TRUE(b_.Write(base_));
  use_.reset();  // one scope at a time: they restore in order
  use_ = std::make_unique<ScopedEnv>(env_);
  if (skipSleeps) env_.SkipSleeps(true);
  ha_ = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  ASSERT_NE(ha_, nullptr) << ApiErrName(apiErr);
  sd_ = sq::Sqd(ha_);
}

void SqAreaTest::Close() {
  env_.ClearFaults();
  if (ha_ != nullptr) ha_->pOps->AreaClose(ha_);
  ha_ = nullptr;
}

void SqAreaTest::TearDown() {
  // The area goes first, while the environment it was opened through is still installed.
  Close();
  use_.reset();
}

void SqAreaTest::MakeCurrent(MSGNUM n) {
  if (n == 0) return;
  HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_READ, n);
  ASSERT_NE(m, nullptr);
  ha_->pOps->MsgClose(m);
}

void SqDirectAreaTest::WriteAndOpen(SqBaseBuilder& b) {
  ASSERT_TRUE(b.Write(base_));
  ha_ = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  ASSERT_NE(ha_, nullptr) << apiErr;
}

void SqDirectAreaTest::CloseArea() {
  if (ha_ != nullptr) {
    EXPECT_EQ(ha_->pOps->AreaClose(ha_), 0);
    ha_ = nullptr;
  }
}

}  // namespace sqtest
