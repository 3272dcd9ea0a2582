// Read position, text and control lengths, and the limit settings of a base.
#include <gtest/gtest.h>

#include <string>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

// Checks the small per-message calls (TextLen, CtrlLen, PosGet, PosSet) and SqdSetLimits, which
// changes the limit settings stored in the header. The message calls need a live handle opened for
// reading and otherwise fail with an all-ones value, or -1 for PosSet, and set apiErr. The limit
// tests compare the file before and after each call to tell a real header rewrite from a call that
// had nothing to do. Make must run first, as it writes and opens the base the calls work on.
class SqMiscTest : public SqDirectAreaTest {
 protected:
  void Make(testsupport::SqBaseOptions opt = {}) {
    SqBaseBuilder b(opt);
    SqMsgSpec m;
    m.from = "A";
    m.to = "B";
    // The explicit length of 18 counts the leading \x01 byte, and CtrlLen must report the same
    // number.
    m.ctrl = std::string("\x01MSGID: 1:2/3 abcd", 18);
    m.text = std::string(500, 'x');
    b.Add(m);
    // The spec is reused, so the control text has to be cleared for the second message to have
    // none; its CtrlLen is then 0.
    m.ctrl.clear();
    m.text = "short";
    b.Add(m);
    WriteAndOpen(b);
  }
};

TEST_F(SqMiscTest, LengthsAndPositionByOpenMode) {
  Make();
  const struct {
    uint16_t mode;
    MSGNUM n;
    bool allowed;
  } cases[] = {
      {OPEN_READ, 1, true}, {OPEN_RDWR, 1, true}, {OPEN_WRITE, 1, false}, {OPEN_NEW, 0, false},
  };
  for (const auto& c : cases) {
    HMSG m = ha_->pOps->MsgOpen(ha_, c.mode, c.n);
    ASSERT_NE(m, nullptr) << c.mode << " " << apiErr;
    apiErr = AE_OK;
    if (c.allowed) {
      EXPECT_EQ(ha_->pOps->TextLen(m), 500u) << c.mode;
      EXPECT_EQ(ha_->pOps->CtrlLen(m), 18u) << c.mode;
      EXPECT_EQ(ha_->pOps->PosGet(m), 0u) << c.mode;
      EXPECT_EQ(ha_->pOps->PosSet(m, 123456), 0) << c.mode;  // no range check
      EXPECT_EQ(ha_->pOps->PosGet(m), 123456u) << c.mode;
      EXPECT_EQ(apiErr, AE_OK);
    } else {
      EXPECT_EQ(ha_->pOps->TextLen(m), 0xFFFFFFFFu) << c.mode;
      EXPECT_EQ(apiErr, AE_MODE);
      // Reset before each call, so that an error left by the previous one cannot pass for this
      // one's.
      apiErr = AE_OK;
      EXPECT_EQ(ha_->pOps->CtrlLen(m), 0xFFFFFFFFu) << c.mode;
      EXPECT_EQ(apiErr, AE_MODE);
      apiErr = AE_OK;
      EXPECT_EQ(ha_->pOps->PosGet(m), 0xFFFFFFFFu) << c.mode;
      EXPECT_EQ(apiErr, AE_MODE);
      apiErr = AE_OK;
      EXPECT_EQ(ha_->pOps->PosSet(m, 1), -1) << c.mode;
      EXPECT_EQ(apiErr, AE_MODE);
    }
    EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  }
  HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_READ, 2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ha_->pOps->TextLen(m), 5u);
  EXPECT_EQ(ha_->pOps->CtrlLen(m), 0u);
  // MsgRead moves the position the way PosGet reports it.
  uint8_t buf[3];
  // Reading 3 bytes from offset 1 leaves the position at 1 + 3 = 4, counted from the start of the
  // text.
  EXPECT_EQ(ha_->pOps->MsgRead(m, nullptr, 1, 3, buf, 0, nullptr), 3u);
  EXPECT_EQ(ha_->pOps->PosGet(m), 4u);
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
}

TEST_F(SqMiscTest, BadMessageHandles) {
  Make();
  const AREAOPS& ops = *ha_->pOps;
  sq::SqMsg closed{};
  // The area and the open mode are valid, so the zero signature is the one thing that can get this
  // handle refused.
  closed.ha = ha_;
  closed.dwMsgSig = 0;
  closed.wOpenMode = OPEN_READ;
  for (HMSG h : {static_cast<HMSG>(nullptr), static_cast<HMSG>(&closed)}) {
    apiErr = AE_OK;
    EXPECT_EQ(ops.TextLen(h), 0xFFFFFFFFu);
    EXPECT_EQ(apiErr, AE_BADHANDLE);
    apiErr = AE_OK;
    EXPECT_EQ(ops.CtrlLen(h), 0xFFFFFFFFu);
    EXPECT_EQ(apiErr, AE_BADHANDLE);
    apiErr = AE_OK;
    EXPECT_EQ(ops.PosGet(h), 0xFFFFFFFFu);
    EXPECT_EQ(apiErr, AE_BADHANDLE);
    apiErr = AE_OK;
    EXPECT_EQ(ops.PosSet(h, 0), -1);
    EXPECT_EQ(apiErr, AE_BADHANDLE);
  }
}

TEST_F(SqMiscTest, SetLimitsWritesOnlyWhatChanges) {
  testsupport::SqBaseOptions opt;
  opt.msgLimit = 100;
  opt.protect = 0x00050002;  // high half is not ours to keep
  opt.retain = 30;
  opt.achBase = "somewhere";  // any header rewrite clears it
  Make(opt);

  struct Case {
    uint32_t limit, protect, retain;
    bool rewrites;
    uint32_t wantLimit, wantProtect;
    uint16_t wantRetain;
  };
  // The rows build on each other, each starting from the header the last one left. 0xFFFFFFFF
  // means leave as it is, while 0 is a real value, as the last row shows. Passing protect 2 counts
  // as no change, because memory holds just the low half of 0x00050002; the file keeps the high
  // half until another change rewrites the header. A retain of 0x00020009 is cut to 9 in the same
  // way.
  const Case cases[] = {
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false, 100, 0x00050002, 30},
      {100, 2, 30, false, 100, 0x00050002, 30},  // the current values
      {100, 0xFFFFFFFF, 0xFFFFFFFF, false, 100, 0x00050002, 30},
      {200, 0xFFFFFFFF, 0xFFFFFFFF, true, 200, 2, 30},
      {0xFFFFFFFF, 0x00010007, 0xFFFFFFFF, true, 200, 7, 30},  // low 16 bits kept
      {0xFFFFFFFF, 0xFFFFFFFF, 0x00020009, true, 200, 7, 9},
      {0, 0, 0, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string prior = testsupport::ReadFile(base_ + ".sqd");
    SqdSetLimits(ha_, c.limit, c.protect, c.retain);
    const std::string after = testsupport::ReadFile(base_ + ".sqd");
    EXPECT_EQ(after != prior, c.rewrites) << c.limit << "/" << c.protect << "/" << c.retain;
    const auto h = SqBaseReader(base_).Header();
    EXPECT_EQ(h.dwMsgLimit, c.wantLimit);
    EXPECT_EQ(h.dwProtect, c.wantProtect);
    EXPECT_EQ(h.wRetain, c.wantRetain);
    if (c.rewrites) {
      EXPECT_EQ(h.achBase, std::string(80, '\0'));
    }
  }
  EXPECT_EQ(sq::Sqd(ha_)->dwMsgLimit, 0u);
  EXPECT_EQ(sq::Sqd(ha_)->wProtected, 0u);
  EXPECT_EQ(sq::Sqd(ha_)->wRetain, 0u);
}

TEST_F(SqMiscTest, SetLimitsTakesNoLockWhenNothingChanges) {
  testsupport::FaultEnv env;
  // The environment must be in place before ApiInit and Make, so that the files are opened through
  // env and their calls are counted.
  testsupport::ScopedEnv use(env);
  APISETUP as{};
  ApiInit(&as);  // records whether byte locks are in use
  testsupport::SqBaseOptions opt;
  opt.msgLimit = 10;
  Make(opt);
  const int locks = env.Calls(testsupport::FaultOp::LockRange);
  const int writes = env.Calls(testsupport::FaultOp::Write, ".sqd");
  // These equal the stored values, and the next call asks for no change at all; neither may lock
  // or write.
  SqdSetLimits(ha_, 10, 0, 0);
  SqdSetLimits(ha_, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_EQ(env.Calls(testsupport::FaultOp::LockRange), locks);
  EXPECT_EQ(env.Calls(testsupport::FaultOp::Write, ".sqd"), writes);
  SqdSetLimits(ha_, 11, 0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_GT(env.Calls(testsupport::FaultOp::Write, ".sqd"), writes);
  // Lock calls are expected just when ApiInit found byte locks to be in use; the header write
  // happens either way.
  if (api::Setup().wSharePresent) {
    EXPECT_GT(env.Calls(testsupport::FaultOp::LockRange), locks);
  }
  // Closed here and not left to the fixture, because env is a local that is gone by the time the
  // fixture is torn down.
  ha_->pOps->AreaClose(ha_);
  ha_ = nullptr;
  SqdSetLimits(nullptr, 1, 1, 1);  // a bad handle is ignored
  EXPECT_EQ(apiErr, AE_BADHANDLE);
}

}  // namespace
