// *.MSG areas: open and scan, close and the high-water message, the area-level
// operations, bad handles and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "sdm/sdm_types.h"
#include "sdm_support.h"
#include "support/fault_env.h"
#include "support/tempdir.h"

namespace {

using namespace sdmtest;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Exercises a message area kept as a directory of numbered .msg files, mostly through the
// operations table that an open handle carries. A test fills a directory, opens it, calls
// operations through pOps and closes the handle, then judges return values, handle fields, the
// global apiErr and the files left behind. Tests that need failures, a fixed clock or call counts
// put a FaultEnv in force before the open. apiErr is often preset to an unrelated code, which
// tells a call that sets it from one that leaves it alone.
class SdmAreaTest : public SdmTest {
 protected:
  // From 190 bytes up the file starts with a valid header and the rest is filler, so a size of 300
  // means 110 bytes of filler. Anything smaller cannot hold a header and is filler only.
  void Put(const std::string& name, size_t size) {
    WriteFile(File(name), size >= 190 ? PlainHdr() + std::string(size - 190, 'x')
                                      : std::string(size, 'x'));
  }
  HAREA Open(uint16_t type = AREA_MSGDIR) { return AreaOpen(Dir().c_str(), AOPEN_MUSTEXIST, type); }
};

// Each directory is opened twice: by AreaOpen, which leaves out files under 190 bytes, and by
// AreaOpenToScan, which lists them too because it takes no lengths from the listing.
TEST_F(SdmAreaTest, ScanListsNumberedFilesOfAtLeastAHeader) {
  struct Fixture {
    std::string name;
    size_t size;
  };
  // shortOnes: the numbers of files shorter than a header, which an area opened
  // to scan lists as well (its header read tells them instead).
  struct Case {
    const char* name;
    std::vector<Fixture> files;
    std::vector<uint16_t> listed;
    uint32_t highest;
    std::vector<uint16_t> shortOnes = {};
  };
  // Names count by their leading digits: 12abc.msg is 12, and README.msg and 0.msg are left out.
  // 65537 wraps to 1, so the highest in that case is 2, from 2.msg.
  const Case cases[] = {
      {"numbers, a word, zero and a short file",
       {{"1.msg", 190}, {"3.msg", 300}, {"10.msg", 190}, {"README.msg", 400}, {"0.msg", 400},
        {"5.msg", 100}},
       {1, 3, 10}, 10, {5}},
      {"empty directory", {}, {}, 0},
      {"189 bytes is short, 190 is not", {{"4.msg", 190}, {"6.msg", 189}}, {4}, 4, {6}},
      {"an empty file", {{"2.msg", 0}, {"1.msg", 190}}, {1}, 1, {2}},
      {"name made on DOS, digits before other characters", {{"7.MSG", 200}, {"12abc.msg", 200}},
       {7, 12}, 12},
      {"two names with one number", {{"012.msg", 200}, {"12.msg", 200}}, {12, 12}, 12},
      {"numbers kept modulo 65536", {{"65537.msg", 200}, {"2.msg", 200}}, {1, 2}, 2},
      {"other extensions ignored", {{"8.txt", 200}, {"9.msg.bak", 200}, {"9.msg", 200}}, {9}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's files out of the next one's listing.
    testsupport::TempDir dir;
    for (const Fixture& f : c.files) {
      WriteFile(dir / f.name, f.size >= 190 ? PlainHdr() + std::string(f.size - 190, 'x')
                                           : std::string(f.size, 'x'));
    }
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(apiErr, AE_OK);
    EXPECT_EQ(Listed(ha), c.listed);
    EXPECT_EQ(ha->dwMsgTotal, c.listed.size());
    EXPECT_EQ(ha->dwMsgHighest, c.highest);
    EXPECT_EQ(ha->pOps->AreaClose(ha), 0);

    testsupport::FaultEnv env;
    testsupport::ScopedEnv use(env);
    ha = AreaOpenToScan(dir.path().c_str(), 0);
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(apiErr, AE_OK);
    // Shows that the scan really did ask for names only, which is why the short files turn up
    // below.
    EXPECT_EQ(env.ListingsWithoutLengths(), 1);
    // Short numbers take their sorted place among the others: 1, 3, 10 with a short 5 becomes 1,
    // 3, 5, 10.
    std::vector<uint16_t> all = c.listed;
    all.insert(all.end(), c.shortOnes.begin(), c.shortOnes.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(Listed(ha), all);
    EXPECT_EQ(ha->dwMsgTotal, all.size());
    // A short file can be the highest: with 4.msg whole and 6.msg at 189 bytes, the plain open
    // gives 4 and the scan gives 6. The empty case is tested first because back() needs an
    // element.
    EXPECT_EQ(ha->dwMsgHighest, all.empty() ? 0 : std::max<uint32_t>(c.highest, all.back()));
    // The walk meets a short file as it meets a number without a file: the
    // header cannot be read, so there is no message there.
    for (uint16_t n : c.shortOnes) {
      // The open still hands out a handle; the failure only shows at MsgRead. That handle has to
      // be closed, or the AreaClose below would be refused.
      HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, n);
      ASSERT_NE(m, nullptr) << n;
      MSGINFO mi;
      EXPECT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu) << n;
      EXPECT_EQ(apiErr, AE_READ) << n;
      EXPECT_EQ(ha->pOps->MsgClose(m), 0);
    }
    EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  }
}

TEST_F(SdmAreaTest, ScanSkipsADirectoryNamedLikeAMessage) {
  fs::create_directory(File("9.msg"));
  Put("3.msg", 200);
  HAREA ha = Open();
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(Listed(ha), std::vector<uint16_t>{3});
  ha->pOps->AreaClose(ha);
}

// More than 256 files: the table grows by 256 entries through the resize hook.
TEST_F(SdmAreaTest, NumberTableGrowsThroughHook3) {
  // The files are made from 300 down to 1, so creation order does not match the ascending order
  // checked at the end.
  for (int n = 300; n >= 1; --n) Put(std::to_string(n) + ".msg", 190);
  HAREA ha = Open();
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->dwMsgTotal, 300u);
  EXPECT_EQ(ha->dwMsgHighest, 300u);
  // The 300 numbers overrun the first 256 entries once, so exactly one resize is expected, to 512
  // entries. The hook sees bytes, hence the multiplication.
  EXPECT_EQ(g_hooks.reallocSizes, std::vector<size_t>{512 * sizeof(uint16_t)});
  EXPECT_EQ(sdm::Info(ha)->cNumbersMax, 512u);
  const std::vector<uint16_t> listed = Listed(ha);
  for (size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i], i + 1);
  ha->pOps->AreaClose(ha);
}

TEST_F(SdmAreaTest, HandleFieldsAndTable) {
  struct Case {
    uint16_t type;
    uint16_t wantType;
    uint8_t wantEcho;
  };
  // The echo bit is taken out of the type and kept in fEchoArea, so AREA_MSGDIR with AREA_ECHO
  // reads back as plain AREA_MSGDIR with the flag at 1. A type of 0 is stored as it is.
  for (const Case& c : {Case{0, 0, 0}, Case{AREA_MSGDIR, AREA_MSGDIR, 0},
                        Case{AREA_MSGDIR | AREA_ECHO, AREA_MSGDIR, 1}}) {
    SCOPED_TRACE(c.type);
    HAREA ha = Open(c.type);
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(ha->dwAreaSig, AREA_SIGNATURE);
    EXPECT_EQ(ha->cbAreaRec, 36);
    EXPECT_EQ(ha->wAreaType, c.wantType);
    EXPECT_EQ(ha->fEchoArea, c.wantEcho);
    EXPECT_EQ(ha->cbMsgInfo, 238);
    // All bits set means that the mark has not been read yet; HwmGet fills it on demand.
    EXPECT_EQ(ha->dwWaterMark, 0xFFFFFFFFu);
    EXPECT_EQ(ha->dwMsgCurrent, 0u);
    EXPECT_EQ(ha->fLockHeld, 0);
    const AREAOPS& o = *ha->pOps;
    // Slots with like signatures could trade places without a compile error, so each one is
    // compared with its own function.
    EXPECT_EQ(o.AreaClose, sdm::SdmAreaClose);
    EXPECT_EQ(o.MsgOpen, sdm::SdmMsgOpen);
    EXPECT_EQ(o.MsgClose, sdm::SdmMsgClose);
    EXPECT_EQ(o.MsgRead, sdm::SdmMsgRead);
    EXPECT_EQ(o.MsgWrite, sdm::SdmMsgWrite);
    EXPECT_EQ(o.MsgKill, sdm::SdmMsgKill);
    EXPECT_EQ(o.AreaLock, sdm::SdmAreaLock);
    EXPECT_EQ(o.AreaUnlock, sdm::SdmAreaUnlock);
    EXPECT_EQ(o.PosSet, sdm::SdmPosSet);
    EXPECT_EQ(o.PosGet, sdm::SdmPosGet);
    EXPECT_EQ(o.NumToUid, sdm::SdmNumToUid);
    EXPECT_EQ(o.UidToNum, sdm::SdmUidToNum);
    EXPECT_EQ(o.HwmGet, sdm::SdmHwmGet);
    EXPECT_EQ(o.HwmSet, sdm::SdmHwmSet);
    EXPECT_EQ(o.TextLen, sdm::SdmTextLen);
    EXPECT_EQ(o.CtrlLen, sdm::SdmCtrlLen);
    EXPECT_EQ(o.NextUid, sdm::SdmNextUid);
    // The reference o was reached through the handle, so this close has to be the last use of it.
    EXPECT_EQ(o.AreaClose(ha), 0);
    EXPECT_EQ(apiErr, AE_OK);
  }
}

TEST_F(SdmAreaTest, DirectoryNameWithOrWithoutTrailingSlash) {
  for (const std::string& name : {Dir(), Dir() + "/"}) {
    HAREA ha = AreaOpen(name.c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    // Both spellings end up with exactly one trailing slash, so a file name can be appended to
    // szDir directly.
    EXPECT_EQ(sdm::Info(ha)->szDir, Dir() + "/");
    ha->pOps->AreaClose(ha);
  }
}

TEST_F(SdmAreaTest, MissingDirectoryByMode) {
  struct Case {
    uint16_t mode;
    bool opens;
  };
  // Only AOPEN_MUSTEXIST refuses a missing directory. An unlisted mode such as 7 creates it, as
  // AOPEN_NEW and AOPEN_MAYCREATE do.
  for (const Case& c : {Case{AOPEN_MUSTEXIST, false}, Case{AOPEN_NEW, true},
                        Case{AOPEN_MAYCREATE, true}, Case{7, true}}) {
    SCOPED_TRACE(c.mode);
    // Each mode gets its own name, since a directory made by one case would no longer be missing
    // for the next.
    const std::string dir = File("area" + std::to_string(c.mode));
    apiErr = AE_OK;
    HAREA ha = AreaOpen(dir.c_str(), c.mode, 0);
    EXPECT_EQ(fs::is_directory(dir), c.opens);
    if (!c.opens) {
      EXPECT_EQ(ha, nullptr);
      EXPECT_EQ(apiErr, AE_MISSING);
      continue;
    }
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(ha->dwMsgTotal, 0u);
    EXPECT_EQ(ha->dwMsgHighest, 0u);
    ha->pOps->AreaClose(ha);
  }
}

TEST_F(SdmAreaTest, ExistingDirectoryWithNewModeKeepsItsMessages) {
  Put("4.msg", 200);
  // AOPEN_NEW does not mean empty: a directory that is already there is scanned like any other.
  HAREA ha = AreaOpen(Dir().c_str(), AOPEN_NEW, 0);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(Listed(ha), std::vector<uint16_t>{4});
  ha->pOps->AreaClose(ha);
}

TEST_F(SdmAreaTest, DirectoryThatCannotBeMade) {
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  env.Add({.op = testsupport::FaultOp::MakeDirectory, .suffix = "/new"});
  EXPECT_EQ(AreaOpen(File("new").c_str(), AOPEN_NEW, 0), nullptr);
  EXPECT_EQ(apiErr, AE_MISSING);
  EXPECT_FALSE(fs::exists(File("new")));
  // Nor when its parent is missing.
  EXPECT_EQ(AreaOpen(File("no/such").c_str(), AOPEN_MAYCREATE, 0), nullptr);
  // This path does not end in /new, so the planted fault has no part in it. Only the last level of
  // a path is ever created.
  EXPECT_EQ(apiErr, AE_MISSING);
}

TEST_F(SdmAreaTest, Validate) {
  Put("file", 10);
  struct Case {
    std::string name;
    uint16_t want;
  };
  for (const Case& c : {Case{Dir(), 1}, Case{Dir() + "/", 1}, Case{File("nope"), 0},
                        Case{File("file"), 0}}) {
    SCOPED_TRACE(c.name);
    // A "no" is an answer and not an error: apiErr must turn from the preset code to AE_OK for the
    // results 0 and 1 alike.
    apiErr = AE_MEMORY;
    EXPECT_EQ(AreaValidate(AREA_MSGDIR, c.name.c_str()), c.want);
    EXPECT_EQ(apiErr, AE_OK);
  }
}

// Every allocation of the open can fail; each gives AE_MEMORY and leaves nothing
// allocated. Enough files to need the table's growth too.
TEST_F(SdmAreaTest, OpenWithEachAllocationFailing) {
  // 260 files are just past the 256 entries the table starts with, which forces one growth.
  for (int n = 1; n <= 260; ++n) Put(std::to_string(n) + ".msg", 190);
  int failed = 0;
  // k moves the failure one allocation further each round until the open gets through. The bound
  // of 20 keeps the loop finite if it never does.
  for (int k = 1; k < 20; ++k) {
    SCOPED_TRACE(k);
    FailNthAlloc(k);
    HAREA ha = Open();
    // Switched off at once, so that the close below cannot run into the planted failure.
    FailNthAlloc(0);
    if (ha != nullptr) {
      EXPECT_EQ(ha->dwMsgTotal, 260u);
      ha->pOps->AreaClose(ha);
      break;
    }
    ++failed;
    EXPECT_EQ(apiErr, AE_MEMORY);
    // Checked on every failed round, so a block kept from any earlier step of the open shows up
    // with its k.
    EXPECT_EQ(g_hooks.live, 0);
  }
  // handle, table copy, area data, number table, its growth
  EXPECT_EQ(failed, 5);
}

TEST_F(SdmAreaTest, UidToNum) {
  for (int n : {2, 5, 9}) Put(std::to_string(n) + ".msg", 190);
  HAREA ha = Open();
  ASSERT_NE(ha, nullptr);
  struct Case {
    MSGUID uid;
    uint16_t mode;
    MSGNUM want;
  };
  // With 2, 5 and 9 present, an exact hit wins in every mode. Otherwise UMATCH_UP takes the next
  // higher number and UMATCH_DOWN the next lower, so 6 gives 9 or 5, and 0 when there is none on
  // that side. The last case shows the uid cut to 16 bits: 65545 finds 9.
  const Case cases[] = {
      {5, UMATCH_EXACT, 5}, {5, UMATCH_UP, 5},   {5, UMATCH_DOWN, 5},  {6, UMATCH_EXACT, 0},
      {6, UMATCH_UP, 9},    {6, UMATCH_DOWN, 5}, {10, UMATCH_UP, 0},   {10, UMATCH_DOWN, 9},
      {1, UMATCH_DOWN, 0},  {1, UMATCH_UP, 2},   {3, UMATCH_DOWN, 2},  {65536 + 9, UMATCH_EXACT, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid << " mode " << c.mode);
    apiErr = AE_MEMORY;
    EXPECT_EQ(ha->pOps->UidToNum(ha, c.uid, c.mode), c.want);
    EXPECT_EQ(apiErr, c.want != 0 ? AE_OK : AE_MISSING);
  }
  apiErr = AE_MEMORY;
  // The uid is the number itself and no lookup takes place: 12345 comes back although there is no
  // such message.
  EXPECT_EQ(ha->pOps->NumToUid(ha, 12345), 12345u);
  EXPECT_EQ(apiErr, AE_OK);
  ha->pOps->AreaClose(ha);
}

TEST_F(SdmAreaTest, LockUnlockAndNextUid) {
  Put("9.msg", 190);
  HAREA ha = Open();
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->pOps->AreaLock(ha), 0);
  EXPECT_EQ(apiErr, AE_OK);
  // AreaLock reports success but does not set the flag, so NextUid refuses even between lock and
  // unlock.
  EXPECT_EQ(ha->fLockHeld, 0);
  EXPECT_EQ(ha->pOps->NextUid(ha), 0u);
  EXPECT_EQ(apiErr, AE_UNLOCKED);
  EXPECT_EQ(ha->pOps->AreaUnlock(ha), 0);
  EXPECT_EQ(apiErr, AE_OK);
  ha->fLockHeld = 1;  // as a caller that has the area to itself would mark it
  // One above the highest number present, 9.
  EXPECT_EQ(ha->pOps->NextUid(ha), 10u);
  ha->pOps->AreaClose(ha);
}

// ---------------------------------------------------------------------------
// The high-water mark.

std::string HwmHeader(uint16_t replyTo) {
  RawHdr h;
  h.from = h.to = "-=|\xFFZudadeDiru\xFF|=-";
  h.subject = "High wadda' mark";
  h.date = "05 Jan 94  13:04:06";
  // Text date and packed date describe the same moment as Jan5th1994, which the tests set as the
  // clock; the files are compared byte for byte, so all three must change together.
  h.writtenDate = h.arrivedDate = PackDate(1994, 1, 5);
  h.writtenTime = h.arrivedTime = PackTime(13, 4, 6);
  // The reply-to field carries the mark: a header built with 42 makes HwmGet return 42.
  h.replyTo = replyTo;
  h.attrib = 0x010D;
  return HdrBytes(h);
}

// The body is 177 bytes including the closing NUL, which is added separately because a literal's
// own terminator is not copied into the string. With the 190-byte header the file comes to 367
// bytes.
const std::string kHwmBody =
    std::string("NOECHO\r\rPlease ignore.  This message is only used by the ZudadeDiru system "
                "to store\rthe high water mark for each conference area.") +
    std::string(27, '\r') + "(Gribb was here!)\r\r\r" + std::string(1, '\0');

TEST_F(SdmAreaTest, HwmGetReadsMessageOne) {
  struct Case {
    const char* name;
    std::string one;  // contents of 1.msg; empty: none
    MSGNUM want;
  };
  std::string otherName = HwmHeader(42);
  // Byte 3 is the 0xFF that follows "-=|" in the sender. One changed byte there is enough to make
  // message 1 an ordinary one.
  otherName[3] = '\xFE';
  const Case cases[] = {
      {"high-water message", HwmHeader(42) + kHwmBody, 42},
      {"ordinary message 1", PlainHdr() + "text", 0},
      {"sender differs in one byte", otherName, 0},
      {"no message 1", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    if (!c.one.empty()) WriteFile(dir / "1.msg", c.one);
    WriteFile(dir / "5.msg", PlainHdr());
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    // A message 1 that is not the high-water message counts as a mark of 0, the same result as
    // having no message 1; only the stored field tells the two apart.
    EXPECT_EQ(ha->pOps->HwmGet(ha), c.want);
    // Read once and kept; without a message 1 it stays unread.
    EXPECT_EQ(ha->dwWaterMark, c.one.empty() ? 0xFFFFFFFFu : c.want);
    if (!c.one.empty()) {
      // Looking for the mark reads message 1 like any other message, which moves the current
      // position to it.
      EXPECT_EQ(ha->dwMsgCurrent, 1u);
    }
    EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  }
}

TEST_F(SdmAreaTest, HwmGetTriesAgainAfterAFailedOpen) {
  WriteFile(File("1.msg"), HwmHeader(42) + kHwmBody);
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  env.Add({.op = testsupport::FaultOp::Open, .suffix = "/1.msg"});
  HAREA ha = Open();
  ASSERT_NE(ha, nullptr);
  // The planted fault hits the first open only. The 0 returned here is not remembered as a mark,
  // so the second call opens the file again and finds 42.
  EXPECT_EQ(ha->pOps->HwmGet(ha), 0u);
  EXPECT_EQ(apiErr, AE_MISSING);
  EXPECT_EQ(ha->dwWaterMark, 0xFFFFFFFFu);
  EXPECT_EQ(ha->pOps->HwmGet(ha), 42u);
  EXPECT_EQ(env.Calls(testsupport::FaultOp::Open, "/1.msg"), 2);
  // The third call is answered from the handle: the count of opens stays at 2.
  EXPECT_EQ(ha->pOps->HwmGet(ha), 42u);
  EXPECT_EQ(env.Calls(testsupport::FaultOp::Open, "/1.msg"), 2);
  ha->pOps->AreaClose(ha);
}

// Years count from 1900 and months and days of the year from 0, so 94, 0 and 4 go with
// PackDate(1994, 1, 5) in HwmHeader.
platform::BrokenTime Jan5th1994() {
  platform::BrokenTime t;
  t.year = 94;
  t.mon = 0;
  t.mday = 5;
  t.hour = 13;
  t.min = 4;
  t.sec = 6;
  t.wday = 3;
  t.yday = 4;
  return t;
}

TEST_F(SdmAreaTest, CloseWritesTheHighWaterMessageOnlyWhenTheMarkChanged) {
  struct Case {
    const char* name;
    bool echo;
    uint16_t homeZone;
    std::string one;  // 1.msg before; empty: none
    MSGNUM set;
    bool written;
  };
  // A rewrite would leave exactly 367 bytes: the extra byte shows there was none.
  const std::string held = HwmHeader(17) + kHwmBody + "+";
  // The last case also changes the echo flag and the home zone but expects the same header as the
  // others: neither may leave a trace in 1.msg.
  const Case cases[] = {
      {"the value already held", false, 0, held, 17, false},
      {"a mark where none was read", false, 0, "", 17, true},
      {"a new value, echo area, home zone 2", true, 2, held, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHooks(c.homeZone);
    testsupport::TempDir dir;
    WriteFile(dir / "5.msg", PlainHdr());
    if (!c.one.empty()) WriteFile(dir / "1.msg", c.one);
    testsupport::FaultEnv env;
    testsupport::ScopedEnv use(env);
    // The written header carries the current time, so the clock has to stand still for an exact
    // comparison.
    env.SetNow(Jan5th1994());
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST,
                        c.echo ? AREA_MSGDIR | AREA_ECHO : AREA_MSGDIR);
    ASSERT_NE(ha, nullptr);
    // Reading first puts 17 in the handle, which is what lets the close see that setting 17 again
    // changes nothing.
    ASSERT_EQ(ha->pOps->HwmGet(ha), c.one.empty() ? 0u : 17u);
    apiErr = AE_MEMORY;
    // The new mark is only held in the handle at this point; the file is written by AreaClose.
    EXPECT_EQ(ha->pOps->HwmSet(ha, c.set), 0);
    EXPECT_EQ(apiErr, AE_MEMORY);  // left alone
    EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
    if (!c.written) {
      EXPECT_EQ(ReadFile(dir / "1.msg"), c.one);
      continue;
    }
    EXPECT_EQ(fs::file_size(dir / "1.msg"), 367u);
    EXPECT_EQ(ReadFile(dir / "1.msg"), HwmHeader(static_cast<uint16_t>(c.set)) + kHwmBody);

    // And it reads back as the mark.
    HAREA again = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(again, nullptr);
    // Once written, the high-water message is listed as number 1 like any other file of the area.
    EXPECT_EQ(Listed(again), (std::vector<uint16_t>{1, 5}));
    EXPECT_EQ(again->pOps->HwmGet(again), c.set);
    again->pOps->AreaClose(again);
  }
}

TEST_F(SdmAreaTest, CloseReplacesAnOrdinaryMessageOne) {
  WriteFile(File("1.msg"), PlainHdr() + std::string(1000, 't'));
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  env.SetNow(Jan5th1994());
  HAREA ha = Open();
  ASSERT_NE(ha, nullptr);
  ha->pOps->HwmSet(ha, 9);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  // The old file had 1190 bytes and the new one has 367. Comparing the whole content shows that no
  // tail of the old text remains.
  EXPECT_EQ(ReadFile(File("1.msg")), HwmHeader(9) + kHwmBody);
}

TEST_F(SdmAreaTest, CloseWithAMessageOpenFailsAfterWritingTheMark) {
  Put("5.msg", 200);
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  env.SetNow(Jan5th1994());
  HAREA ha = Open();
  ASSERT_NE(ha, nullptr);
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 5);
  ASSERT_NE(m, nullptr);
  ha->pOps->HwmSet(ha, 5);
  // The order within the close matters: the mark goes out first, then the open message makes it
  // fail and leaves the handle valid.
  EXPECT_EQ(ha->pOps->AreaClose(ha), -1);
  EXPECT_EQ(apiErr, AE_MSGSOPEN);
  EXPECT_EQ(ReadFile(File("1.msg")), HwmHeader(5) + kHwmBody);
  // The area is still usable, and the next close writes the mark again.
  fs::remove(File("1.msg"));
  // With 1.msg deleted just before, the final comparison can only pass if the second close writes
  // it again. Closing m is what lets that close succeed.
  EXPECT_EQ(ha->pOps->MsgClose(m), 0);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  EXPECT_EQ(ReadFile(File("1.msg")), HwmHeader(5) + kHwmBody);
}

TEST_F(SdmAreaTest, CloseGoesOnWhenTheMarkCannotBeWritten) {
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  env.Add({.op = testsupport::FaultOp::Create, .suffix = "/1.msg"});
  HAREA ha = Open();
  ASSERT_NE(ha, nullptr);
  ha->pOps->HwmSet(ha, 5);
  // The mark is secondary to closing: a failed write of 1.msg shows neither in the return value
  // nor in apiErr.
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  EXPECT_EQ(apiErr, AE_OK);
  EXPECT_FALSE(fs::exists(File("1.msg")));
}

// ---------------------------------------------------------------------------
// Bad handles, through every slot.

TEST_F(SdmAreaTest, EverySlotRefusesABadHandle) {
  Put("5.msg", 200);
  HAREA ha = Open();
  ASSERT_NE(ha, nullptr);
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 5);
  ASSERT_NE(m, nullptr);
  // Copied by value, so the slots can be called without following pOps from a bad handle, and the
  // copy outlives the area.
  const AREAOPS o = *ha->pOps;
  // An area handle where a message handle belongs, and the reverse: the
  // signatures differ.
  HAREA areaLikeMsg = reinterpret_cast<HAREA>(m);
  // Both casts point at live objects, so the signature check has real memory to read and must turn
  // it down for its content, not only for being null.
  HMSG msgLikeArea = reinterpret_cast<HMSG>(ha);
  for (HAREA bad : {static_cast<HAREA>(nullptr), areaLikeMsg}) {
    for (HMSG badMsg : {static_cast<HMSG>(nullptr), msgLikeArea}) {
      struct Case {
        const char* slot;
        uint32_t got, want;
      };
      MSGINFO mi;
      uint8_t buf[16];
      // Results of 16 bits go through uint16_t so that -1 compares as 0xFFFF instead of being
      // widened to 0xFFFFFFFF. PosSet and NextUid differ from the rest: they answer a bad handle
      // with 0.
      const Case cases[] = {
          {"AreaClose", static_cast<uint16_t>(o.AreaClose(bad)), 0xFFFF},
          {"MsgOpen", o.MsgOpen(bad, OPEN_READ, 5) == nullptr ? 0u : 1u, 0},
          {"MsgClose", static_cast<uint16_t>(o.MsgClose(badMsg)), 0xFFFF},
          {"MsgRead", o.MsgRead(badMsg, &mi, 0, sizeof buf, buf, 0, nullptr), 0xFFFFFFFF},
          {"MsgWrite", static_cast<uint16_t>(o.MsgWrite(badMsg, 0, &mi, buf, 1, 1, 0, nullptr)),
           0xFFFF},
          {"MsgKill", static_cast<uint16_t>(o.MsgKill(bad, 5)), 0xFFFF},
          {"AreaLock", static_cast<uint16_t>(o.AreaLock(bad)), 0xFFFF},
          {"AreaUnlock", static_cast<uint16_t>(o.AreaUnlock(bad)), 0xFFFF},
          {"PosSet", static_cast<uint16_t>(o.PosSet(badMsg, 3)), 0},
          {"PosGet", o.PosGet(badMsg), 0xFFFFFFFF},
          {"NumToUid", o.NumToUid(bad, 5), 0xFFFFFFFF},
          {"UidToNum", o.UidToNum(bad, 5, UMATCH_EXACT), 0xFFFFFFFF},
          {"HwmGet", o.HwmGet(bad), 0xFFFFFFFF},
          {"HwmSet", static_cast<uint16_t>(o.HwmSet(bad, 5)), 0xFFFF},
          {"TextLen", o.TextLen(badMsg), 0xFFFFFFFF},
          {"CtrlLen", o.CtrlLen(badMsg), 0xFFFFFFFF},
          {"NextUid", o.NextUid(bad), 0},
      };
      for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.slot;
    }
  }
  // The error code, one call at a time.
  using Call = void (*)(const AREAOPS&, HAREA, HMSG);
  // Every entry takes both handles and uses the one its slot needs, so one loop can drive them
  // all. Lambdas without captures convert to the plain function pointer type.
  const std::pair<const char*, Call> calls[] = {
      {"AreaClose", [](const AREAOPS& o, HAREA a, HMSG) { o.AreaClose(a); }},
      {"MsgOpen", [](const AREAOPS& o, HAREA a, HMSG) { o.MsgOpen(a, OPEN_READ, 5); }},
      {"MsgClose", [](const AREAOPS& o, HAREA, HMSG h) { o.MsgClose(h); }},
      {"MsgRead", [](const AREAOPS& o, HAREA, HMSG h) { o.MsgRead(h, nullptr, 0, 0, nullptr, 0, nullptr); }},
      {"MsgWrite", [](const AREAOPS& o, HAREA, HMSG h) { o.MsgWrite(h, 0, nullptr, nullptr, 0, 0, 0, nullptr); }},
      {"MsgKill", [](const AREAOPS& o, HAREA a, HMSG) { o.MsgKill(a, 5); }},
      {"AreaLock", [](const AREAOPS& o, HAREA a, HMSG) { o.AreaLock(a); }},
      {"AreaUnlock", [](const AREAOPS& o, HAREA a, HMSG) { o.AreaUnlock(a); }},
      {"PosSet", [](const AREAOPS& o, HAREA, HMSG h) { o.PosSet(h, 1); }},
      {"PosGet", [](const AREAOPS& o, HAREA, HMSG h) { o.PosGet(h); }},
      {"NumToUid", [](const AREAOPS& o, HAREA a, HMSG) { o.NumToUid(a, 5); }},
      {"UidToNum", [](const AREAOPS& o, HAREA a, HMSG) { o.UidToNum(a, 5, 0); }},
      {"HwmGet", [](const AREAOPS& o, HAREA a, HMSG) { o.HwmGet(a); }},
      {"HwmSet", [](const AREAOPS& o, HAREA a, HMSG) { o.HwmSet(a, 5); }},
      {"TextLen", [](const AREAOPS& o, HAREA, HMSG h) { o.TextLen(h); }},
      {"CtrlLen", [](const AREAOPS& o, HAREA, HMSG h) { o.CtrlLen(h); }},
      {"NextUid", [](const AREAOPS& o, HAREA a, HMSG) { o.NextUid(a); }},
  };
  for (const auto& [slot, call] : calls) {
    // Reset each time, or the code left by the previous slot would pass for this one's.
    apiErr = AE_OK;
    call(o, areaLikeMsg, msgLikeArea);
    EXPECT_EQ(apiErr, AE_BADHANDLE) << slot;
  }
  // The real handles are untouched by all this.
  EXPECT_EQ(o.MsgClose(m), 0);
  // The message goes first, as an area with an open message refuses to close. The 0 here also
  // shows that the refused calls left the count of open messages right.
  EXPECT_EQ(o.AreaClose(ha), 0);
}

}  // namespace
