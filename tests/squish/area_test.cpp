// Opening, creating and closing Squish bases, and the open-areas list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "msgapi/test_hooks.h"
#include "sq_test_base.h"

namespace {

namespace fs = std::filesystem;
using namespace sqtest;

// NumberedBuilder gets this function as its message generator. The subject is set here because it
// carries the number too, so Msg(2) has the subject "Subject 2".
SqMsgSpec Msg(int i) {
  SqMsgSpec m = NumberedMsg(i, "Sender ", "Reader ", "Text of message ", "\r");
  m.subject = "Subject " + std::to_string(i);
  return m;
}

// Builds a base of n messages at base; returns the builder for its layout.
SqBaseBuilder Build(const std::string& base, int n, testsupport::SqBaseOptions opt = {}) {
  SqBaseBuilder b = NumberedBuilder(n, Msg, opt);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
  // failed write is recorded, and the calling test carries on with the returned builder.
  EXPECT_TRUE(b.Write(base));
  return b;
}

// One field of the stored base header set to value (16 or 32 bits wide).
void PatchHeader(const std::string& base, uint32_t offset, uint32_t value, bool width16) {
  // The width has to match the stored field: a 32-bit write of the 16-bit base size at offset 0
  // would also overwrite the two bytes after it.
  if (width16) {
    testsupport::PatchU16(base + ".sqd", offset, static_cast<uint16_t>(value));
  } else {
    testsupport::PatchU32(base + ".sqd", offset, value);
  }
}

// Goes through AreaOpen, so the type argument picks the implementation. A refused open gives
// nullptr and leaves its reason in apiErr, which callers check before any other API call can
// change it.
HAREA Open(const std::string& base, uint16_t mode = AOPEN_MUSTEXIST, uint16_t type = AREA_SQUISH) {
  return AreaOpen(base.c_str(), mode, type);
}

TEST(SqAreaOpen, ExistingBaseFillsHandleAndAreaData) {
  InitApi();
  TempDir dir;
  const std::string base = dir / "chat";
  testsupport::SqBaseOptions opt;
  opt.protect = 0x00070003;  // only the low 16 bits count
  opt.hwm = 2;
  opt.msgLimit = 50;
  opt.retain = 9;
  opt.baseSize = 300;
  SqBaseBuilder b = Build(base, 3, opt);

  // AREA_ECHO is a flag added to the type. The open has to split the two, so wAreaType below is
  // plain AREA_SQUISH and the flag turns up as fEchoArea.
  HAREA ha = Open(base, AOPEN_MUSTEXIST, AREA_SQUISH | AREA_ECHO);
  ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
  EXPECT_EQ(apiErr, AE_OK);
  EXPECT_EQ(ha->dwAreaSig, AREA_SIGNATURE);
  EXPECT_EQ(ha->cbAreaRec, 36);
  EXPECT_EQ(ha->wAreaType, AREA_SQUISH);
  EXPECT_EQ(ha->fEchoArea, 1);
  EXPECT_EQ(ha->dwMsgTotal, 3u);
  EXPECT_EQ(ha->dwMsgHighest, 3u);
  EXPECT_EQ(ha->dwWaterMark, 2u);
  EXPECT_EQ(ha->dwMsgCurrent, 0u);
  EXPECT_EQ(ha->cbMsgInfo, 238);
  EXPECT_EQ(ha->fLockHeld, 0);
  ASSERT_NE(ha->pOps, nullptr);
  // Entries are compared, not the table's address, because the handle works with its own copy of
  // the operations table.
  EXPECT_EQ(ha->pOps->MsgKill, sq::kSquishOps.MsgKill);
  EXPECT_EQ(ha->pOps->NextUid, sq::kSquishOps.NextUid);

  const sq::SQDATA* sd = sq::Sqd(ha);
  EXPECT_EQ(sd->wBaseSize, 300);
  EXPECT_EQ(sd->wFrameHdrSize, 28);
  EXPECT_EQ(sd->dwMsgLimit, 50u);
  EXPECT_EQ(sd->wRetain, 9);
  EXPECT_EQ(sd->wProtected, 3);
  // The three messages hold UIDs 1 to 3, so the next one to give out is 4.
  EXPECT_EQ(sd->dwNextUid, 4u);
  EXPECT_EQ(sd->foFirst, b.messageFrames()[0]);
  EXPECT_EQ(sd->foLast, b.messageFrames()[2]);
  // A fresh handle stands before the first message: there is no current or previous frame, and a
  // step forward would land on the first one.
  EXPECT_EQ(sd->foAfter, sd->foFirst);
  EXPECT_EQ(sd->foBefore, 0u);
  EXPECT_EQ(sd->foThis, 0u);
  EXPECT_EQ(sd->fHaveExclusive, 0);
  EXPECT_EQ(sd->cLockHolds, 0);
  EXPECT_EQ(sd->pOpenMsgs, nullptr);
  EXPECT_NE(sd->pIdx, nullptr);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
}

// Header fields patched on disk before opening: the base opens or is refused.
TEST(SqAreaOpen, AcceptanceRuleDecidesTheOpen) {
  // With 2 messages stored, next UID 0 is refused because 2 is above 0 + 1. At 0xFFFFFFFF that sum
  // wraps to 0 in 32 bits, and 2 is above this as well. The base size cases sit on both sides of
  // the limits: 1023 opens, while 255 and 1024 do not.
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t value;
    bool width16;
    bool opens;
  };
  // A base of 2 messages with dwNextUid 3; offsets as stored.
  const Case cases[] = {
      {"count differs from top", 8, 3, false, false},
      {"count above next uid + 1", 20, 0, false, false},
      {"base size 255", 0, 255, true, false},
      {"base size 1024", 0, 1024, true, false},
      {"base size 1023", 0, 1023, true, true},
      {"eof zero", 120, 0, false, false},
      {"first beyond eof", 104, 0x7000000, false, false},
      {"free tail beyond eof", 116, 0x7000000, false, false},
      {"next uid wraps to count - 1", 20, 0xFFFFFFFF, false, false},
  };
  InitApi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir / "b";
    Build(base, 2);
    PatchHeader(base, c.offset, c.value, c.width16);
    // Taken after the patch, so the comparison at the end of the loop shows that neither a refused
    // open nor an accepted open and close changes the data file.
    const std::string before = ReadFile(base + ".sqd");
    HAREA ha = Open(base);
    if (c.opens) {
      ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
      ha->pOps->AreaClose(ha);
    } else {
      EXPECT_EQ(ha, nullptr);
      EXPECT_EQ(apiErr, AE_READ);
    }
    EXPECT_EQ(ReadFile(base + ".sqd"), before);
  }
}

// A header that another program rewrote after the open with values no base
// can have is not worked with: the lock and a change are refused, no byte
// written.
TEST(SqAreaOpen, AnUnusableHeaderReadLaterIsRefused) {
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t value;
    bool width16;
  };
  const Case cases[] = {
      {"frame header size 0", 130, 0, true},
      {"frame header size 27", 130, 27, true},
      {"foEof at 2 GB", 120, 0x80000000u, false},
      {"foFreeHead past 2 GB", 112, 0x80000100u, false},
  };
  InitApi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir / "b";
    Build(base, 2);
    // The open must come before the patch. The handle then starts from a good header, and the
    // refusals below can come only from reading the header again.
    HAREA ha = Open(base);
    ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
    PatchHeader(base, c.offset, c.value, c.width16);
    // Both files are saved with the bad field already in place, so the final comparison catches a
    // write by any of the calls below, the close and the repair included.
    const std::string sqd = ReadFile(base + ".sqd"), sqi = ReadFile(base + ".sqi");
    EXPECT_EQ(ha->pOps->AreaLock(ha), -1);
    EXPECT_EQ(apiErr, AE_READ);
    EXPECT_EQ(ha->pOps->MsgOpen(ha, OPEN_NEW, 0), nullptr);
    EXPECT_EQ(apiErr, AE_READ);
    EXPECT_EQ(ha->pOps->MsgKill(ha, 1), -1);
    EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
    // The repair works from the path, after the handle is closed. It must refuse this header too
    // and not rebuild the base from it.
    AREAREPAIR r{};
    EXPECT_EQ(AreaRepair(base.c_str(), AREA_SQUISH, 0, &r, nullptr, nullptr), -1);
    EXPECT_EQ(ReadFile(base + ".sqd"), sqd);
    EXPECT_EQ(ReadFile(base + ".sqi"), sqi);
  }
}

TEST(SqAreaOpen, MessageCountLimitOfAMillion) {
  InitApi();
  for (uint32_t count : {1000000u, 1000001u}) {
    TempDir dir;
    const std::string base = dir / "big";
    Build(base, 0);
    // Count, top message and next UID are raised together, for example to 1000001, 1000001 and
    // 1000002. The other header rules still hold, so the count limit alone decides.
    testsupport::PatchU32(base + ".sqd", 4, count);
    testsupport::PatchU32(base + ".sqd", 8, count);
    testsupport::PatchU32(base + ".sqd", 20, count + 1);
    HAREA ha = Open(base);
    if (count == 1000000u) {
      ASSERT_NE(ha, nullptr);
      // The base was built without messages, so a total of a million shows that the open takes the
      // count from the header and does not measure the index.
      EXPECT_EQ(ha->dwMsgTotal, count);
      ha->pOps->AreaClose(ha);
    } else {
      EXPECT_EQ(ha, nullptr);
      EXPECT_EQ(apiErr, AE_READ);
    }
  }
}

// Which files exist before the open, the mode, and what must come of it.
TEST(SqAreaOpen, ModesAndExistingFiles) {
  enum Files { kNone, kBoth, kOnlySqd, kOnlySqi };
  // AOPEN_MAYCREATE makes a base only when neither file is there. With just one of them it
  // refuses, so the remaining half is not emptied. AOPEN_NEW does replace an existing pair.
  struct Case {
    const char* name;
    Files files;
    uint16_t mode;
    bool opens;
    bool fresh;  // a new empty base afterwards
  };
  const Case cases[] = {
      {"must exist, both there", kBoth, AOPEN_MUSTEXIST, true, false},
      {"must exist, none there", kNone, AOPEN_MUSTEXIST, false, false},
      {"must exist, index missing", kOnlySqd, AOPEN_MUSTEXIST, false, false},
      {"new over an existing base", kBoth, AOPEN_NEW, true, true},
      {"new, none there", kNone, AOPEN_NEW, true, true},
      {"may create, none there", kNone, AOPEN_MAYCREATE, true, true},
      {"may create, both there", kBoth, AOPEN_MAYCREATE, true, false},
      {"may create, only data file", kOnlySqd, AOPEN_MAYCREATE, false, false},
      {"may create, only index file", kOnlySqi, AOPEN_MAYCREATE, false, false},
      {"unknown mode 3", kBoth, 3, false, false},
      {"unknown mode 3, none there", kNone, 3, false, false},
  };
  InitApi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir / "area";
    // Build writes both files, so the cases with half a base start from a full one and then lose
    // the other file.
    if (c.files != kNone) Build(base, 2);
    if (c.files == kOnlySqd) fs::remove(base + ".sqi");
    if (c.files == kOnlySqi) fs::remove(base + ".sqd");
    const bool hadSqd = fs::exists(base + ".sqd"), hadSqi = fs::exists(base + ".sqi");
    const std::string sqdBefore = hadSqd ? ReadFile(base + ".sqd") : "";
    const std::string sqiBefore = hadSqi ? ReadFile(base + ".sqi") : "";

    HAREA ha = Open(base, c.mode);
    if (!c.opens) {
      EXPECT_EQ(ha, nullptr);
      // An unknown mode reports the same code as a missing file, even when both files exist.
      EXPECT_EQ(apiErr, AE_MISSING);
      // Nothing made, nothing emptied.
      EXPECT_EQ(fs::exists(base + ".sqd"), hadSqd);
      EXPECT_EQ(fs::exists(base + ".sqi"), hadSqi);
      if (hadSqd) {
        EXPECT_EQ(ReadFile(base + ".sqd"), sqdBefore);
      }
      if (hadSqi) {
        EXPECT_EQ(ReadFile(base + ".sqi"), sqiBefore);
      }
      continue;
    }
    ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
    EXPECT_EQ(ha->dwMsgTotal, c.fresh ? 0u : 2u);
    EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
    if (c.fresh) {
      // A new base is its 256-byte header alone, with no frames behind it and no index records.
      EXPECT_EQ(fs::file_size(base + ".sqd"), 256u);
      EXPECT_EQ(fs::file_size(base + ".sqi"), 0u);
    } else {
      EXPECT_EQ(ReadFile(base + ".sqd"), sqdBefore);
      EXPECT_EQ(ReadFile(base + ".sqi"), sqiBefore);
    }
  }
}

TEST(SqAreaOpen, NewBaseHeaderIsExactAndReopens) {
  InitApi();
  TempDir dir;
  const std::string base = dir / "newbase";
  HAREA ha = Open(base, AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(sq::Sqd(ha)->foEof, 256u);
  EXPECT_EQ(sq::Sqd(ha)->dwNextUid, 1u);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);

  const std::string sqd = ReadFile(base + ".sqd");
  ASSERT_EQ(sqd.size(), 256u);
  // Starts from zeros and sets just the fields that are not zero. Numbers are stored low byte
  // first, so a 1 in the second byte of a field means 256.
  std::string expect(256, '\0');
  expect[0] = 0x00;
  expect[1] = 0x01;           // wBaseSize 256
  expect[20] = 1;             // dwNextUid
  // The name field starts at offset 24 and holds 80 bytes. As many bytes are replaced as are put
  // in, so the string stays 256 long, and a shorter path keeps zeros behind it.
  expect.replace(24, base.size() < 80 ? base.size() : 80, base.substr(0, 80));
  expect[121] = 0x01;         // foEof 256
  expect[130] = 28;           // wFrameHdrSize
  EXPECT_EQ(sqd, expect);
  EXPECT_EQ(fs::file_size(base + ".sqi"), 0u);

  ha = Open(base);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->dwMsgTotal, 0u);
  ha->pOps->AreaClose(ha);
}

TEST(SqAreaOpen, BasePathLongerThanTheOldLimit) {
  InitApi();
  TempDir dir;
  std::string sub = dir.path().string();
  // Each level adds 36 characters, 216 in all, which takes the path past 200 however short the
  // temporary directory is. The levels are made one by one because create_directory does not
  // create missing parents.
  for (int i = 0; i < 6; ++i) {
    sub += "/directory_with_a_rather_long_name_" + std::to_string(i);
    fs::create_directory(sub);
  }
  const std::string base = sub + "/base_with_a_long_name_too";
  ASSERT_GT(base.size(), 200u);
  HAREA ha = Open(base, AOPEN_MAYCREATE);
  ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
  ha->pOps->AreaClose(ha);
  // The stored name fills its 80 bytes without a terminator.
  const SqBaseReader r(base);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Header().achBase, base.substr(0, 80));
  // The header now holds just the first 80 characters of the path, so this reopen shows that
  // finding the files does not depend on the stored name.
  ha = Open(base);
  ASSERT_NE(ha, nullptr);
  ha->pOps->AreaClose(ha);
}

TEST(SqAreaOpen, FileNamesMatchIgnoringCase) {
  InitApi();
  TempDir dir;
  Build(dir / "CHAT", 2);
  // The builder writes lower-case extensions. Renaming them makes both the name and the extension
  // differ in case from what is asked for below.
  fs::rename(dir / "CHAT.sqd", dir / "CHAT.SQD");
  fs::rename(dir / "CHAT.sqi", dir / "CHAT.SQI");
  HAREA ha = Open(dir / "chat");
  ASSERT_NE(ha, nullptr) << ApiErrName(apiErr);
  EXPECT_EQ(ha->dwMsgTotal, 2u);
  ha->pOps->AreaClose(ha);
  EXPECT_EQ(sq::SqdAreaExists((dir / "chat").c_str()), 1);
}

TEST(SqAreaOpen, MissingPathIsAnArgumentError) {
  apiErr = AE_OK;
  EXPECT_EQ(sq::SqdAreaOpen(nullptr, AOPEN_MUSTEXIST, AREA_SQUISH), nullptr);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  apiErr = AE_OK;
  // An empty path is refused even in the creating mode, where it would otherwise name files called
  // just ".sqd" and ".sqi".
  EXPECT_EQ(sq::SqdAreaOpen("", AOPEN_NEW, AREA_SQUISH), nullptr);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
}

// How the base header read fails, and the code the open reports.
TEST(SqAreaOpen, HeaderReadFailuresMapToCodes) {
  // Denied access and an error without a known cause count as the base being in use. Other errors
  // and a short read count as a read error.
  struct Case {
    const char* name;
    testsupport::Fault fault;
    uint16_t err;
  };
  const Case cases[] = {
      {"locked by another process", {.op = FaultOp::LockedElsewhere, .suffix = ".sqd"}, AE_INUSE},
      {"read denied", {.op = FaultOp::Read, .suffix = ".sqd", .err = platform::IoErr::AccessDenied},
       AE_INUSE},
      {"read fails without errno", {.op = FaultOp::Read, .suffix = ".sqd", .err = platform::IoErr::Unknown},
       AE_INUSE},
      {"read fails otherwise", {.op = FaultOp::Read, .suffix = ".sqd", .err = platform::IoErr::Other},
       AE_READ},
      {"short read", {.op = FaultOp::Read, .suffix = ".sqd", .shortCount = 100}, AE_READ},
      {"seek fails", {.op = FaultOp::Seek, .suffix = ".sqd", .err = platform::IoErr::AccessDenied},
       AE_INUSE},
  };
  InitApi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir / "b";
    // The base is built before the fault environment is in place, so the fault meets the open and
    // not the setup.
    Build(base, 1);
    FaultEnv env;
    // Declared after env and therefore destroyed before it, so the environment outlives the object
    // that puts it to use.
    ScopedEnv use(env);
    env.Add(c.fault);
    EXPECT_EQ(Open(base), nullptr);
    EXPECT_EQ(apiErr, c.err);
  }
}

TEST(SqAreaOpen, ShortFileIsAReadError) {
  InitApi();
  TempDir dir;
  testsupport::WriteFile(dir / "s.sqd", std::string(100, '\0'));
  // The index file has to exist, even empty, or the open would stop at AE_MISSING before it reads
  // the 100-byte header.
  testsupport::WriteFile(dir / "s.sqi", "");
  EXPECT_EQ(Open(dir / "s"), nullptr);
  EXPECT_EQ(apiErr, AE_READ);
}

TEST(SqAreaOpen, CreationThatCannotWriteTheHeaderRemovesBothFiles) {
  InitApi();
  TempDir dir;
  FaultEnv env;
  ScopedEnv use(env);
  // Just 10 bytes of the header get written. If the files stayed behind, a later AOPEN_MAYCREATE
  // would find both and fail on the short header instead of making a new base.
  env.Add({.op = FaultOp::Write, .suffix = ".sqd", .shortCount = 10});
  EXPECT_EQ(Open(dir / "n", AOPEN_NEW), nullptr);
  EXPECT_EQ(apiErr, AE_WRITE);
  EXPECT_FALSE(fs::exists(dir / "n.sqd"));
  EXPECT_FALSE(fs::exists(dir / "n.sqi"));
}

// Allocation hooks that fail the n-th call counted from Arm().
int g_failAt = 0;
int g_calls = 0;
// While g_failAt is 0, calls are neither counted nor failed. Otherwise exactly one call fails and
// later ones succeed again. A request for 0 bytes becomes 1, because malloc(0) may return null and
// would look like a failure.
void* FailingAlloc(size_t cb) {
  if (g_failAt != 0 && ++g_calls == g_failAt) return nullptr;
  return std::malloc(cb == 0 ? 1 : cb);
}

TEST(SqAreaOpen, AllocationFailuresReleaseEverything) {
  InitApiWithAlloc(FailingAlloc);
  TempDir dir;
  const std::string base = dir / "m";
  Build(base, 1);
  // Handle, table copy, area data, then the index cache (which reports AE_MEMORY).
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // The count restarts each round, so with n = 3 the first two allocations of the open succeed
    // and the third fails.
    g_calls = 0;
    g_failAt = n;
    // A code the open would not set here serves as a marker: the first three failures must leave
    // it as it is, and the fourth must replace it with AE_MEMORY.
    apiErr = AE_DELETED;
    EXPECT_EQ(Open(base), nullptr);
    EXPECT_EQ(apiErr, n == 4 ? AE_MEMORY : AE_DELETED);
  }
  g_failAt = 0;
  // The same base opens once allocation works again, so the four failed attempts left nothing
  // behind that blocks it.
  HAREA ha = Open(base);
  ASSERT_NE(ha, nullptr);
  ha->pOps->AreaClose(ha);
}

TEST(SqAreaExists, NeedsBothFiles) {
  TempDir dir;
  const std::string base = dir / "e";
  EXPECT_EQ(sq::SqdAreaExists(base.c_str()), 0);
  Build(base, 0);
  EXPECT_EQ(sq::SqdAreaExists(base.c_str()), 1);
  EXPECT_NE(AreaValidate(AREA_SQUISH, base.c_str()), 0);
  fs::remove(base + ".sqi");
  EXPECT_EQ(sq::SqdAreaExists(base.c_str()), 0);
  EXPECT_EQ(AreaValidate(AREA_SQUISH, base.c_str()), 0);
}

TEST(SqAreaClose, RefusesABadHandle) {
  apiErr = AE_OK;
  // Called directly, since a null handle has no operations table to go through.
  EXPECT_EQ(sq::AreaClose(nullptr), -1);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
}

TEST(SqAreaClose, ClosesOpenMessagesFirst) {
  InitApi();
  TempDir dir;
  const std::string base = dir / "c";
  Build(base, 3);
  HAREA ha = Open(base);
  ASSERT_NE(ha, nullptr);
  HMSG a = ha->pOps->MsgOpen(ha, OPEN_READ, 1);
  HMSG b = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // This also closes a and b, so neither they nor ha may be used afterwards.
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  EXPECT_EQ(SqBaseReader(base).CheckInvariants(), "");
}

TEST(SqAreaClose, UnwindsAreaLockAndExclusiveAccess) {
  InitApi();
  TempDir dir;
  const std::string base = dir / "u";
  testsupport::SqBaseOptions opt;
  // Just the low 16 bits count as the protect value, so the header written back holds 1 and the
  // high half is gone.
  opt.protect = 0xABCD0001;
  opt.achBase = "stale name";
  Build(base, 4, opt);
  HAREA ha = Open(base);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
  // The lock is taken twice and never released here, so the close has to undo both holds as well
  // as the exclusive access taken below.
  ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
  ASSERT_EQ(ha->pOps->MsgKill(ha, 2), 0);
  // Success is 1 here, unlike the operations table's calls above, which return 0.
  ASSERT_EQ(sq::BaseAcquire(ha), 1);
  sq::Sqd(ha)->dwNextUid = 77;  // only memory knows it until the release
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);

  const SqBaseReader r(base);
  EXPECT_EQ(r.CheckInvariants(), "");
  const testsupport::SqHdrView h = r.Header();
  EXPECT_EQ(h.dwMsgCount, 3u);
  EXPECT_EQ(h.dwNextUid, 77u);
  EXPECT_EQ(h.dwProtect, 1u);
  EXPECT_EQ(h.achBase, std::string(80, '\0'));
  // The index was written back (with one filler at its end) ...
  EXPECT_EQ(r.sqi().size(), 4u * 12);
  // ... and the lock byte is free again.
  auto f = platform::PosixEnv().Open(base + ".sqd", platform::Access::ReadWrite);
  ASSERT_TRUE(f);
  // The area lock is the first byte of the data file: offset 0, length 1.
  EXPECT_FALSE(f->LockedElsewhere(0, 1));
}

TEST(SqAreaClose, ApiTermClosesEveryOpenBase) {
  InitApi();
  TempDir dir;
  Build(dir / "one", 3);
  Build(dir / "two", 3);
  HAREA one = Open(dir / "one");
  HAREA two = Open(dir / "two");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // One base is locked when ApiTerm runs and the other is not, so both states are covered. Each
  // has lost one of its 3 messages, which leaves the 2 checked below.
  ASSERT_EQ(one->pOps->AreaLock(one), 0);
  ASSERT_EQ(one->pOps->MsgKill(one, 1), 0);
  ASSERT_EQ(two->pOps->MsgKill(two, 3), 0);
  // Closes both areas, so one and two are dead from here on and the checks work from the files
  // alone.
  EXPECT_EQ(ApiTerm(), 0);
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    const SqBaseReader r(dir / name);
    EXPECT_EQ(r.CheckInvariants(), "");
    EXPECT_EQ(r.Header().dwMsgCount, 2u);
    auto f = platform::PosixEnv().Open((dir / name) + ".sqd", platform::Access::ReadWrite);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->LockedElsewhere(0, 1));
  }
  // Nothing is left on the list.
  EXPECT_EQ(ApiTerm(), 0);
}

// A new message that was never written and whose give-back keeps failing (the
// data file can no longer be read) keeps its area from closing; ApiTerm still
// closes the area, gives back its memory and lets go of its lock.
TEST(SqAreaClose, ApiTermClosesABaseWhoseMessageCannotBeClosed) {
  // Stands where other tests call InitApi and lets this one count allocated and freed blocks.
  testhooks::Install();
  TempDir dir;
  Build(dir / "base", 3);
  FaultEnv env;
  {
    ScopedEnv use(env);
    HAREA ha = AreaOpen((dir / "base").c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    ASSERT_NE(ha, nullptr);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    ASSERT_NE(m, nullptr) << ApiErrName(apiErr);
    // Added after MsgOpen, which needs to read the data file itself. It must keep failing, because
    // a single failure would be used up by MsgClose and the close of the area could then succeed.
    env.Add({.op = FaultOp::Read, .suffix = ".sqd", .times = -1});
    EXPECT_EQ(ha->pOps->MsgClose(m), -1);  // the give-back cannot read the header
    EXPECT_EQ(ha->pOps->AreaClose(ha), -1);
    EXPECT_EQ(apiErr, AE_MSGSOPEN);
    // The refused close has freed neither the area nor the message, so blocks are still out.
    // Without this check the equal counts at the end would prove little.
    EXPECT_GT(testhooks::Count().allocs, testhooks::Count().frees);
    // Runs inside the scope on purpose: the reads still fail, so ApiTerm has to close the area
    // without the message ever being given back.
    EXPECT_EQ(ApiTerm(), 0);
  }
  EXPECT_EQ(testhooks::Count().allocs, testhooks::Count().frees) << "blocks of the area left behind";
  auto f = platform::PosixEnv().Open((dir / "base") + ".sqd", platform::Access::ReadWrite);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->LockedElsewhere(0, 1));
  InitApi();  // the default hooks again for the tests after this one
}

}  // namespace
