/*
 * Tests the message API at its outer edge: handle checks, setup and allocation hooks, the fatal
 * consistency check, the choice of area driver, and two small text helpers. The library keeps
 * process-wide state, namely apiErr, its copy of the setup record and the installed hooks, so
 * tests set the parts they depend on before calling in. Where apiErr matters it is first given a
 * value the call should not produce, which shows whether the call wrote it or left it alone. The
 * hook tests compare counters kept by the test hooks, so the order of allocations and releases in
 * them is part of what they assert.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "msgapi/api_internal.h"
#include "msgapi/ctrl.h"
#include "msgapi/msgapi.h"
#include "support/tempdir.h"
#include "test_hooks.h"
#include "util/fs.h"

namespace {

// ---------------------------------------------------------------------------
// Handle checks

TEST(HandleChecks, AreaAndMessageHandles) {
  // Bare structures stand in for open areas: the checks are exercised through the signatures and
  // the area pointer alone, so no base on disk is needed.
  _areah area{};
  area.dwAreaSig = AREA_SIGNATURE;
  _areah closedArea{};  // as AreaClose leaves it
  _areah otherArea{};
  otherArea.dwAreaSig = MSG_SIGNATURE;

  _msgh msg{&area, MSG_SIGNATURE};
  _msgh closedMsg{&area, 0};
  _msgh wrongSigMsg{&area, AREA_SIGNATURE};
  _msgh orphanMsg{nullptr, MSG_SIGNATURE};
  // Its own signature is good, so it is refused only if the check follows the pointer and looks at
  // the area's signature too.
  _msgh msgOfClosedArea{&closedArea, MSG_SIGNATURE};

  struct AreaCase {
    const char* what;
    HAREA ha;
    uint16_t bad;
  } areaCases[] = {
      {"none", nullptr, 1},
      {"open", &area, 0},
      {"signature cleared", &closedArea, 1},
      {"message signature", &otherArea, 1},
      {"a message handle", reinterpret_cast<HAREA>(&msg), 1},
  };
  for (const AreaCase& c : areaCases) {
    // AE_NOROOM is a sentinel: a good handle must leave it in place, while a bad one must replace
    // it with AE_BADHANDLE.
    apiErr = AE_NOROOM;
    EXPECT_EQ(AreaHandleBad(c.ha), c.bad) << c.what;
    EXPECT_EQ(apiErr, c.bad ? AE_BADHANDLE : AE_NOROOM) << c.what;
  }

  struct MsgCase {
    const char* what;
    HMSG hmsg;
    uint16_t bad;
  } msgCases[] = {
      {"none", nullptr, 1},
      {"open", &msg, 0},
      {"signature cleared", &closedMsg, 1},
      {"area signature", &wrongSigMsg, 1},
      {"no area", &orphanMsg, 1},
      {"area closed", &msgOfClosedArea, 1},
      {"an area handle", reinterpret_cast<HMSG>(&area), 1},
  };
  for (const MsgCase& c : msgCases) {
    apiErr = AE_NOROOM;
    EXPECT_EQ(MsgHandleBad(c.hmsg), c.bad) << c.what;
    EXPECT_EQ(apiErr, c.bad ? AE_BADHANDLE : AE_NOROOM) << c.what;
  }
}

TEST(HandleChecks, SignatureBytes) {
  uint8_t bytes[4];
  // The bytes 4D 41 01 02 in memory are the value 0x0201414D here; on a big-endian machine the
  // same constant would give them in reverse.
  std::memcpy(bytes, &AREA_SIGNATURE, 4);  // the in-memory bytes on this little-endian system
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), std::string("\x4D\x41\x01\x02", 4));
  std::memcpy(bytes, &MSG_SIGNATURE, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), std::string("\x4D\x48\x02\x03", 4));
}

// ---------------------------------------------------------------------------
// ApiInit and the hooks

void* PoisonAlloc(size_t) {
  // Records a failure instead of aborting; the null it returns then also trips the caller's own
  // null check.
  ADD_FAILURE() << "a hook given with wApiVersion 0 was installed";
  return nullptr;
}
void PoisonFree(void*) { ADD_FAILURE() << "a hook given with wApiVersion 0 was installed"; }

TEST(ApiInit, VersionZeroWritesSharePresentAndKeepsTheHooks) {
  APISETUP setup;
  setup.wApiVersion = 0;
  setup.wHomeZone = 2;
  // A value that is neither 0 nor 1, so the later comparison with 1 passes only if ApiInit wrote
  // the field.
  setup.wSharePresent = 0xBEEF;
  setup.pfnAlloc = PoisonAlloc;
  setup.pfnFree = PoisonFree;
  EXPECT_EQ(ApiInit(&setup), 0);
  EXPECT_EQ(setup.wSharePresent, util::FileSharingActive());
  EXPECT_EQ(setup.wSharePresent, 1);
  EXPECT_EQ(api::Setup().wSharePresent, 1);
  EXPECT_EQ(api::Setup().wHomeZone, 2);

  // Allocates both directly and from inside the library, since either path would reach the poison
  // hooks had they been taken over.
  void* p = api::Alloc(10);
  ASSERT_NE(p, nullptr);
  api::Free(p);
  char* line = ctrl::CtrlGetLine("\x01PID: x", "PID");
  ASSERT_NE(line, nullptr);
  api::Free(line);
}

TEST(ApiInit, NewRecordReplacesTheCopy) {
  APISETUP first;
  first.wHomeZone = 3;
  ApiInit(&first);
  APISETUP second;  // the whole copy is replaced, not merged
  ApiInit(&second);
  EXPECT_EQ(api::Setup().wHomeZone, 0);
  EXPECT_EQ(api::Setup().wSharePresent, 1);
}

TEST(ApiInit, OnlyAllocAndFreeReplacesThoseTwo) {
  testhooks::Install();
  // A reference, so the counts read below follow the hooks as they run.
  auto& n = testhooks::Count();

  // An allocation the library makes goes through the new hooks...
  char* line = ctrl::CtrlGetLine("\x01MSGID: 1\x01PID: x", "PID");
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "PID: x");
  EXPECT_EQ(n.allocs, 1);
  // Six characters of "PID: x" plus the terminator make 7, so the block is sized for the extracted
  // line and not for the whole control text.
  EXPECT_EQ(n.lastSize, 7u);
  api::Free(line);
  EXPECT_EQ(n.frees, 1);
  struct Rec {
    int a[4];
  };
  Rec* rec = api::HookNew<Rec>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(n.allocs, 2);
  api::HookDelete(rec);
  EXPECT_EQ(n.frees, 2);

  // ...and the other four are still the defaults.
  void* p = api::Alloc(16);
  // The block comes from the installed hook but is resized by the default function, so the test
  // hooks must allocate from a heap the default can resize.
  void* q = api::Realloc(p, 4000);
  ASSERT_NE(q, nullptr);
  void* b = api::BulkAlloc(32);
  ASSERT_NE(b, nullptr);
  b = api::BulkRealloc(b, 64);
  ASSERT_NE(b, nullptr);
  api::BulkFree(b);
  EXPECT_EQ(n.allocs, 3);  // only the Alloc above
  EXPECT_EQ(n.frees, 2);
  // Alloc's block, moved or not by Realloc, is released through the hooked free: the third
  // release, matching the line, the record and p.
  api::Free(q);
  EXPECT_EQ(n.frees, 3);

  // A refusing hook is what the library then sees.
  n.refuse = true;
  EXPECT_EQ(ctrl::CtrlGetLine("\x01PID: x", "PID"), nullptr);
  n.refuse = false;
}

TEST(ApiTerm, SucceedsWithNothingOpen) { EXPECT_EQ(ApiTerm(), 0); }

// ---------------------------------------------------------------------------
// The consistency-check facility

constexpr int kCheckLine = __LINE__ + 2;
void FailingCheck(int x) {
  LIB_CHECK(x == 3, "pcs->fHaveExclusive", "sq_kill");
}

// The expected text contains kCheckLine, computed as its own line plus two. LIB_CHECK must
// therefore stay exactly two lines below that constant; even a comment put between them breaks
// this test. EXPECT_EXIT runs the call in a child process and compares its exit code and stderr.
TEST(CheckFailedDeathTest, WritesTheMessageAndExitsWith3) {
  EXPECT_EXIT(FailingCheck(2), testing::ExitedWithCode(3),
              testing::Eq("Assertion failed: pcs->fHaveExclusive, file sq_kill, line " +
                          std::to_string(kCheckLine) + "\nAbnormal program termination"));
  EXPECT_EXIT(api::CheckFailed("idx->id == ID_IDX", "sq_idx", 7), testing::ExitedWithCode(3),
              testing::Eq("Assertion failed: idx->id == ID_IDX, file sq_idx, line 7\n"
                          "Abnormal program termination"));
}

TEST(CheckFailedDeathTest, APassingCheckDoesNothing) {
  // The explicit exit with 0 proves that control came back from the check, which would otherwise
  // have ended the child with 3.
  EXPECT_EXIT(
      {
        FailingCheck(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
}

// ---------------------------------------------------------------------------
// AreaOpen and AreaValidate arguments

TEST(AreaOpen, NoNameIsAnArgumentError) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    for (uint16_t type : {uint16_t{0}, AREA_MSGDIR, AREA_SQUISH, uint16_t(AREA_SQUISH | AREA_ECHO)}) {
      for (uint16_t mode : {AOPEN_MUSTEXIST, AOPEN_NEW, AOPEN_MAYCREATE}) {
        // Reset on every pass, so an AE_ARGUMENT left by the previous combination cannot satisfy
        // the check.
        apiErr = AE_OK;
        EXPECT_EQ(AreaOpen(name, mode, type), nullptr);
        EXPECT_EQ(apiErr, AE_ARGUMENT) << "type " << type << " mode " << mode;
      }
    }
  }
}

TEST(AreaOpen, ChoosesTheDriverByTheSquishBit) {
  testhooks::Install();
  auto& n = testhooks::Count();
  testsupport::TempDir dir;
  const std::string msgDir = dir / "netmail";
  const std::string base = dir / "echo";

  HAREA sdm = AreaOpen(msgDir.c_str(), AOPEN_MAYCREATE, 0);
  ASSERT_NE(sdm, nullptr) << ApiErrName(apiErr);
  EXPECT_EQ(apiErr, AE_OK);
  EXPECT_EQ(sdm->wAreaType, 0);
  EXPECT_EQ(sdm->fEchoArea, 0);
  EXPECT_EQ(sdm->cbMsgInfo, MSGINFO_SIZE);
  EXPECT_TRUE(std::filesystem::is_directory(msgDir));  // a *.MSG area is a directory
  EXPECT_GT(n.allocs, 0);  // through the installed hook

  // AREA_ECHO is passed along with the type but ends up in fEchoArea; wAreaType keeps only the
  // driver bit.
  HAREA sq = AreaOpen(base.c_str(), AOPEN_NEW, AREA_SQUISH | AREA_ECHO);
  ASSERT_NE(sq, nullptr) << ApiErrName(apiErr);
  EXPECT_EQ(sq->wAreaType, AREA_SQUISH);
  EXPECT_EQ(sq->fEchoArea, 1);
  EXPECT_EQ(sq->cbMsgInfo, MSGINFO_SIZE);
  EXPECT_TRUE(std::filesystem::exists(base + ".sqd"));
  EXPECT_EQ(AreaValidate(AREA_SQUISH, base.c_str()), 1);

  // ApiTerm closes the Squish base and leaves the *.MSG area open.
  EXPECT_EQ(ApiTerm(), 0);
  EXPECT_EQ(AreaHandleBad(sdm), 0);
  // Has to come before the counters are compared, because the area left open by ApiTerm still
  // holds hooked blocks. sq is not used again: ApiTerm has closed it.
  EXPECT_EQ(sdm->pOps->AreaClose(sdm), 0);
  EXPECT_EQ(n.allocs, n.frees);  // every block given back through the matching hook
}

TEST(AreaValidate, MsgDirectory) {
  testsupport::TempDir dir;
  apiErr = AE_NOROOM;
  EXPECT_EQ(AreaValidate(AREA_MSGDIR, dir.path().string().c_str()), 1);
  EXPECT_EQ(apiErr, AE_OK);
  // Set again because the first call cleared it: a missing directory is an answer of 0, not an
  // error, and apiErr must still become AE_OK. Type 0 stands for a *.MSG area here as well.
  apiErr = AE_NOROOM;
  EXPECT_EQ(AreaValidate(0, (dir / "missing").c_str()), 0);
  EXPECT_EQ(apiErr, AE_OK);
}

TEST(AreaValidate, NoNameIsNoArea) {
  EXPECT_EQ(AreaValidate(AREA_MSGDIR, nullptr), 0);
  EXPECT_EQ(AreaValidate(AREA_SQUISH, nullptr), 0);
}

// ---------------------------------------------------------------------------
// ApiErrName and CtrlToBlanks

TEST(ApiErrName, EveryCodeAndOutside) {
  const struct {
    uint16_t code;
    const char* name;
  } cases[] = {
      {AE_OK, "AE_OK"},           {AE_BADHANDLE, "AE_BADHANDLE"}, {AE_READ, "AE_READ"},
      {AE_MEMORY, "AE_MEMORY"},   {AE_WRITE, "AE_WRITE"},         {AE_MISSING, "AE_MISSING"},
      {AE_ARGUMENT, "AE_ARGUMENT"}, {AE_MSGSOPEN, "AE_MSGSOPEN"}, {AE_UNLOCKED, "AE_UNLOCKED"},
      {AE_INUSE, "AE_INUSE"},     {AE_MODE, "AE_MODE"},           {AE_DELETED, "AE_DELETED"},
      {AE_NOROOM, "AE_NOROOM"},   {13, "AE_UNKNOWN"},             {0xFFFF, "AE_UNKNOWN"},
  };
  // Codes outside the table, 13 and 0xFFFF, must still give a printable name, as callers stream
  // the result directly into messages.
  for (const auto& c : cases) EXPECT_STREQ(ApiErrName(c.code), c.name) << c.code;
}

TEST(CtrlToBlanks, ReplacesEveryByteBelow32) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Joe\x01User", "Joe User"},
      {std::string("\x1F\x0D\x0A\x09 x", 6), "     x"},
      {"\x7F\x80\xFF\xE4 ok", "\x7F\x80\xFF\xE4 ok"},  // high bytes are text
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string buf = c.in;
    char* got = CtrlToBlanks(buf.data());
    // The text is changed in place and the same pointer handed back, so the caller's buffer must
    // be writable.
    EXPECT_EQ(got, buf.data());
    EXPECT_EQ(buf, c.out);
  }
  // The array holds a, b, 0, 1 and the literal's own 0; index 3 lies past the first terminator, so
  // its control byte must survive.
  char cut[] = "ab\0\x01";  // stops at the terminator
  CtrlToBlanks(cut);
  EXPECT_EQ(cut[3], '\x01');
  EXPECT_EQ(CtrlToBlanks(nullptr), nullptr);
}

}  // namespace
