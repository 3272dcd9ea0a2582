// Another process shares the base: it holds the lock byte, or adds and removes
// messages between our calls. Nothing it wrote may be lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

SqMsgSpec Msg(const std::string& from, const std::string& to) {
  SqMsgSpec m;
  m.from = from;
  m.to = to;
  m.subject = "re: " + from;
  m.text = "Said by " + from + "\r";
  return m;
}

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
bool PutAt(int fd, const std::string& bytes, off_t at) {
  return pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
}

// A classic (process-owned) write lock of byte 0, as another program takes it.
bool ClassicLock(int fd, short type, int cmd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, cmd, &fl) == 0;
}

// Appends messages as another program would: under the lock byte, with plain
// writes of the exact bytes. The base must be at rest (chain ends in the header).
bool OtherAppends(const std::string& base, const std::vector<SqMsgSpec>& msgs) {
  const int fd = open((base + ".sqd").c_str(), O_RDWR);
  const int fi = open((base + ".sqi").c_str(), O_RDWR);
  if (fd < 0 || fi < 0 || !ClassicLock(fd, F_WRLCK, F_SETLKW)) return false;
  std::string hdr(256, '\0');
  bool ok = pread(fd, hdr.data(), 256, 0) == 256;
  uint32_t count = Get32(hdr, 4), nextUid = Get32(hdr, 20);
  uint32_t foFirst = Get32(hdr, 104), foLast = Get32(hdr, 108), eof = Get32(hdr, 120);
  for (const SqMsgSpec& m : msgs) {
    MSGINFO mi = testsupport::SqInfoFromSpec(m);
    mi.dwAttrib |= testsupport::kSqAttrFrameUid;
    mi.dwFrameUid = nextUid;
    const uint32_t size = 238 + static_cast<uint32_t>(m.ctrl.size() + m.text.size());
    std::string frame(28, '\0');
    Put32(frame, 0, testsupport::kSqFrameSig);
    Put32(frame, 8, foLast);
    Put32(frame, 12, size);
    Put32(frame, 16, size);
    Put32(frame, 20, static_cast<uint32_t>(m.ctrl.size()));
    frame += testsupport::SqEncodeMsgInfo(mi) + m.ctrl + m.text;
    std::string rec(12, '\0');
    Put32(rec, 0, eof);
    Put32(rec, 4, nextUid);
    Put32(rec, 8, testsupport::SqIndexHash(m.to, m.attr));
    ok = ok && PutAt(fd, frame, eof) && PutAt(fi, rec, static_cast<off_t>(count) * 12);
    if (foLast != 0) {
      std::string link(4, '\0');
      Put32(link, 0, eof);
      ok = ok && PutAt(fd, link, foLast + 4);
    } else {
      foFirst = eof;
    }
    foLast = eof;
    eof += 28 + size;
    ++count;
    ++nextUid;
  }
  Put32(hdr, 4, count);
  Put32(hdr, 8, count);
  Put32(hdr, 20, nextUid);
  Put32(hdr, 104, foFirst);
  Put32(hdr, 108, foLast);
  Put32(hdr, 120, eof);
  ok = ok && PutAt(fd, hdr, 0);
  ClassicLock(fd, F_UNLCK, F_SETLK);
  close(fd);
  close(fi);
  return ok;
}

// The From names of the messages reached through the index, in number order.
std::vector<std::string> FromNamesByIndex(const std::string& base) {
  const SqBaseReader r(base);
  std::vector<std::string> names;
  for (uint32_t n = 1; n <= r.Header().dwMsgCount; ++n) {
    auto v = r.MessageByNumber(n);
    names.push_back(v ? std::string(v->info.szFrom) : "<unreachable>");
  }
  return names;
}

class SqTwoProc : public SqAreaTest {
 protected:
  SqTwoProc() : SqAreaTest("shared") {}
  void Open(const std::vector<SqMsgSpec>& msgs) {
    for (const SqMsgSpec& m : msgs) b_.Add(m);
    WriteAndOpen(false);
  }
  std::vector<SqMsgSpec> Plain(int n) {
    std::vector<SqMsgSpec> v;
    for (int i = 1; i <= n; ++i) v.push_back(Msg("Old " + std::to_string(i), "All"));
    return v;
  }
};

TEST_F(SqTwoProc, HeldLockByteRefusesExclusiveAccessAndOpens) {
  Open(Plain(2));
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open((base_ + ".sqd").c_str(), O_RDWR);
    char c = ClassicLock(fd, F_WRLCK, F_SETLK) ? 'L' : 'F';
    if (write(locked[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  const std::string before = ReadFile(base_ + ".sqd");

  // Five real attempts, one second apart (the waits are counted, not slept).
  env_.SkipSleeps(true);
  const int locks = env_.Calls(FaultOp::LockRange);
  apiErr = AE_OK;
  EXPECT_EQ(sq::BaseAcquire(ha_), 0);
  EXPECT_EQ(apiErr, AE_INUSE);
  EXPECT_EQ(env_.Calls(FaultOp::LockRange) - locks, 5);
  EXPECT_EQ(env_.SleptMs(), 5000);
  EXPECT_EQ(sq::Sqd(ha_)->cLockHolds, 0);

  // Opening gives up at once: the header is not read while another holds it.
  apiErr = AE_OK;
  EXPECT_EQ(AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH), nullptr);
  EXPECT_EQ(apiErr, AE_INUSE);
  EXPECT_EQ(env_.SleptMs(), 5000);

  // Nor does the area lock or a removal get through.
  EXPECT_EQ(ha_->pOps->AreaLock(ha_), -1);
  EXPECT_EQ(apiErr, AE_INUSE);
  EXPECT_EQ(ha_->pOps->MsgKill(ha_, 1), -1);
  EXPECT_EQ(apiErr, AE_INUSE);
  EXPECT_EQ(ReadFile(base_ + ".sqd"), before);

  ASSERT_EQ(write(release[1], "R", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A later call tries again.
  EXPECT_EQ(sq::BaseAcquire(ha_), 1);
  EXPECT_EQ(sq::BaseRelease(ha_), 1);
  HAREA again = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  ASSERT_NE(again, nullptr);
  again->pOps->AreaClose(again);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

// Scans like the program: every message, killing those from "Twit".
void ScanAndKill(HAREA ha) {
  for (MSGNUM n = 1; n <= ha->dwMsgHighest;) {
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, n);
    if (m == nullptr) {
      ++n;
      continue;
    }
    MSGINFO mi;
    const bool read = ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu;
    ha->pOps->MsgClose(m);
    if (read && std::string(mi.szFrom) == "Twit" && ha->pOps->MsgKill(ha, n) == 0) continue;
    ++n;
  }
}

TEST_F(SqTwoProc, AreaLockSeesMessagesAddedSinceTheOpen) {
  Open({Msg("Old 1", "All"), Msg("Twit", "All"), Msg("Old 3", "All")});
  // Between our open and our area lock the other program adds three messages.
  ASSERT_TRUE(OtherAppends(base_, {Msg("New 1", "All"), Msg("Twit", "Sysop"),
                                   Msg("New 3", "All")}));
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  ScanAndKill(ha_);
  ASSERT_EQ(ha_->pOps->AreaClose(ha_), 0);
  ha_ = nullptr;

  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(FromNamesByIndex(base_),
            (std::vector<std::string>{"Old 1", "Old 3", "New 1", "New 3"}));
  EXPECT_EQ(r.Header().dwNextUid, 7u);
  EXPECT_EQ(r.FreeChain().size(), 2u);
  // Two removals in one buffered period: two filler records at the end.
  EXPECT_EQ(r.sqi().size(), 6u * 12);
}

TEST_F(SqTwoProc, UnlockedLookupLeavesTheIndexFileAlone) {
  Open(Plain(3));
  ASSERT_TRUE(OtherAppends(base_, {Msg("New 1", "All"), Msg("New 2", "All")}));
  const std::string sqi = ReadFile(base_ + ".sqi");
  // Lookups that buffer the index without the lock, on a count now stale.
  EXPECT_EQ(ha_->pOps->UidToNum(ha_, 2, UMATCH_EXACT), 2u);
  ha_->pOps->UidToNum(ha_, 9, UMATCH_DOWN);
  ha_->pOps->HwmGet(ha_);
  EXPECT_EQ(ReadFile(base_ + ".sqi"), sqi);
  ASSERT_EQ(ha_->pOps->AreaClose(ha_), 0);
  ha_ = nullptr;
  EXPECT_EQ(SqBaseReader(base_).CheckInvariants(), "");
  EXPECT_EQ(FromNamesByIndex(base_),
            (std::vector<std::string>{"Old 1", "Old 2", "Old 3", "New 1", "New 2"}));
}

TEST_F(SqTwoProc, AbandonedRewriteComesBackAfterTheOtherRemovedAndAdded) {
  Open(Plain(6));
  const testsupport::SqIdxView old = SqBaseReader(base_).Index()[4];
  HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 5);
  ASSERT_NE(m, nullptr) << ApiErrName(apiErr);
  // Meanwhile the other program removes two earlier messages and adds one.
  ASSERT_EQ(OtherProcessKills(base_, {1, 2}), 0);
  ASSERT_TRUE(OtherAppends(base_, {Msg("New 1", "All")}));
  ASSERT_EQ(ha_->pOps->MsgClose(m), 0);
  ASSERT_EQ(ha_->pOps->AreaClose(ha_), 0);
  ha_ = nullptr;

  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(FromNamesByIndex(base_),
            (std::vector<std::string>{"Old 2", "Old 4", "Old 5", "Old 6", "New 1"}));
  const testsupport::SqIdxView now = r.Index()[2];
  EXPECT_EQ(now.foFrame, F(5));
  EXPECT_EQ(now.uid, old.uid);
  EXPECT_EQ(now.hash, old.hash);
  EXPECT_EQ(r.Frame(F(5))->kind, sq::FK_MSG);
}

TEST_F(SqTwoProc, UnwrittenNewMessageIsGivenBackAfterTheOtherRemoved) {
  Open(Plain(4));
  HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0);  // number 5
  ASSERT_NE(m, nullptr);
  // Old 2, then Old 4 (number 3 by then): the last frame on the chain.
  ASSERT_EQ(OtherProcessKills(base_, {2, 3}), 0);
  ASSERT_EQ(ha_->pOps->MsgClose(m), 0);
  ASSERT_EQ(ha_->pOps->AreaClose(ha_), 0);
  ha_ = nullptr;
  const SqBaseReader r(base_);
  EXPECT_EQ(r.CheckInvariants(), "");
  EXPECT_EQ(r.Header().dwMsgCount, 2u);
  EXPECT_EQ(FromNamesByIndex(base_), (std::vector<std::string>{"Old 1", "Old 3"}));
}

}  // namespace
