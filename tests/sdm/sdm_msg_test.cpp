// *.MSG messages: open (relative numbers, new numbers), read, lengths, kill.
#include <gtest/gtest.h>

#include <cstring>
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
using testsupport::FaultEnv;
using testsupport::FaultOp;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::WriteFile;
namespace fs = std::filesystem;

class SdmMsgTest : public SdmTest {
 protected:
  // Writes the file directly, not through the library. Called before OpenArea it makes a message
  // the scan will find; called later it acts as another program changing the directory.
  void Put(int n, const std::string& body = "") {
    WriteFile(File(std::to_string(n) + ".msg"), PlainHdr() + body);
  }
  // EXPECT is used because the ASSERT macros of gtest work only in functions that return void. A
  // failed open is reported here and the null handle still goes back to the caller.
  HAREA OpenArea(uint16_t type = AREA_MSGDIR) {
    HAREA ha = AreaOpen(Dir().c_str(), AOPEN_MUSTEXIST, type);
    EXPECT_NE(ha, nullptr);
    return ha;
  }
  static void Close(HAREA ha) { EXPECT_EQ(ha->pOps->AreaClose(ha), 0); }
  // Takes a length because message text comes without a closing NUL.
  static std::string Text(const uint8_t* p, uint32_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
  }
};

TEST_F(SdmMsgTest, RelativeAndPlainNumbers) {
  for (int n : {2, 5, 9}) Put(n);
  HAREA ha = OpenArea();
  struct Case {
    uint32_t current;
    MSGNUM asked;
    MSGNUM opened;  // 0: AE_MISSING
  };
  // The current number need not belong to a message: from 0 the next one is 2, and from 6 the
  // previous one is 5. 65536 + 5 must be missing; cut to 16 bits it would open message 5.
  const Case cases[] = {
      {5, RELMSG_BEFORE, 2}, {5, RELMSG_AFTER, 9},   {2, RELMSG_BEFORE, 0}, {9, RELMSG_AFTER, 0},
      {0, RELMSG_AFTER, 2},  {6, RELMSG_BEFORE, 5},  {5, RELMSG_CURRENT, 5}, {0, RELMSG_CURRENT, 0},
      {0, 9, 9},             {0, 4, 0},              {0, 65536 + 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "current " << c.current << " asked " << c.asked);
    // The position is set by hand, so that no case depends on where the one before it ended.
    ha->dwMsgCurrent = c.current;
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, c.asked);
    if (c.opened == 0) {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(apiErr, AE_MISSING);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(apiErr, AE_OK);
    EXPECT_EQ(ha->dwMsgCurrent, c.opened);
    // The count of open messages must go up with the open and back to 0 with the close; a failed
    // open must not leave it raised.
    EXPECT_EQ(sdm::Info(ha)->cMsgsOpen, 1);
    EXPECT_EQ(ha->pOps->MsgClose(m), 0);
    EXPECT_EQ(sdm::Info(ha)->cMsgsOpen, 0);
  }
  Close(ha);
}

TEST_F(SdmMsgTest, NewMessageNumbers) {
  struct Case {
    const char* name;
    std::vector<int> before;       // files when the area opens
    std::vector<int> added;        // files another program adds after that
    std::vector<int> partial;      // files it has begun, still shorter than a header
    bool echo;
    MSGNUM want;
    std::vector<uint16_t> listed;  // afterwards
  };
  // A new number lies above the highest message found in the directory at that moment, not just
  // above those seen when the area was opened. With 2 and 9 listed and 10 and 11 added since, it
  // is 12. A file shorter than a header is not listed, but its number is taken: a begun 10 gives
  // 11. An echo area starts at 2, since 1 is kept for the high-water message.
  const Case cases[] = {
      {"after the highest", {2, 9}, {}, {}, false, 10, {2, 9, 10}},
      {"after messages another program added", {2, 9}, {10, 11}, {}, false, 12, {2, 9, 10, 11, 12}},
      {"past a message another program is still writing", {2, 9}, {}, {10}, false, 11, {2, 9, 11}},
      {"past added and begun messages", {2}, {3}, {4, 5}, false, 6, {2, 3, 6}},
      {"first in an empty area", {}, {}, {}, false, 1, {1}},
      {"first in an empty echo area keeps 1 free", {}, {}, {}, true, 2, {2}},
      {"echo area past 1", {1}, {}, {}, true, 2, {1, 2}},
      {"empty echo area past the first message another program added", {}, {2}, {}, true, 3,
       {2, 3}},
      {"empty echo area past a first message still being written", {}, {}, {2}, true, 3, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    for (int n : c.before) WriteFile(dir / (std::to_string(n) + ".msg"), PlainHdr());
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST,
                        c.echo ? AREA_MSGDIR | AREA_ECHO : AREA_MSGDIR);
    ASSERT_NE(ha, nullptr);
    for (int n : c.added) WriteFile(dir / (std::to_string(n) + ".msg"), PlainHdr() + "theirs");
    for (int n : c.partial) WriteFile(dir / (std::to_string(n) + ".msg"), "half a header");
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ha->dwMsgCurrent, c.want);
    EXPECT_EQ(ha->dwMsgHighest, c.want);
    EXPECT_EQ(Listed(ha), c.listed);
    // The file exists under its number, still empty, from the moment of the open, so another
    // program can see that the number is in use.
    EXPECT_EQ(fs::file_size(dir / (std::to_string(c.want) + ".msg")), 0u);
    // Neither the finished nor the half-written files of the other program may be touched by the
    // search for a free number.
    for (int n : c.added) {
      EXPECT_EQ(ReadFile(dir / (std::to_string(n) + ".msg")), PlainHdr() + "theirs");
    }
    for (int n : c.partial) {
      EXPECT_EQ(ReadFile(dir / (std::to_string(n) + ".msg")), "half a header");
    }
    ha->pOps->MsgClose(m);
    ha->pOps->AreaClose(ha);
  }
}

// The cases run on one area and build on each other: the number added by one is listed in the
// next, so their order matters. Number 9 is given although it exists, which replaces the message
// and leaves list and total as they were.
TEST_F(SdmMsgTest, NewMessageWithAGivenNumber) {
  Put(2);
  Put(9, "old text");
  HAREA ha = OpenArea();
  struct Case {
    MSGNUM n;  // 0: a new message after the given ones
    std::vector<uint16_t> listed;
    uint32_t highest;
  };
  // A given number below the highest leaves it alone; one above it becomes the
  // highest, so that the table stays in order and every number stays reachable.
  for (const Case& c : {Case{5, {2, 5, 9}, 9}, Case{9, {2, 5, 9}, 9}, Case{12, {2, 5, 9, 12}, 12},
                        Case{1, {1, 2, 5, 9, 12}, 12}, Case{0, {1, 2, 5, 9, 12, 13}, 13}}) {
    SCOPED_TRACE(c.n);
    const std::string given = File(std::to_string(c.n) + ".msg");
    // What the file held before the open: the whole old message for 9, and an empty string for a
    // number that has no file yet.
    const std::string old = c.n != 0 && fs::exists(given) ? ReadFile(given) : "";
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, c.n);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Listed(ha), c.listed);
    EXPECT_EQ(ha->dwMsgTotal, c.listed.size());
    EXPECT_EQ(ha->dwMsgHighest, c.highest);
    // The name comes from dwMsgCurrent and not from the number asked for, because 0 stands for a
    // number that the library chooses.
    const std::string file = File(std::to_string(ha->dwMsgCurrent) + ".msg");
    // An old message stays whole until the new one takes its place at the close.
    EXPECT_EQ(ReadFile(file), old);
    ASSERT_EQ(ha->pOps->MsgClose(m), 0);
    // Nothing was written through the handle, so the file is empty after the close, for the
    // replaced message 9 as well.
    EXPECT_EQ(fs::file_size(file), 0u);
  }
  // Walking up from 9 reaches 12, then 13, and UidToNum finds each of them.
  ha->dwMsgCurrent = 9;
  for (MSGNUM want : {12u, 13u}) {
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, RELMSG_AFTER);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ha->dwMsgCurrent, want);
    ha->pOps->MsgClose(m);
    EXPECT_EQ(ha->pOps->UidToNum(ha, want, UMATCH_DOWN), want);
  }
  Close(ha);
}

// Numbers are 16 bits in file names: a new number past 65535, or a given one,
// would name another message's file.
TEST_F(SdmMsgTest, NumbersBeyondSixteenBitsAreRefused) {
  // The two files are the ones a cut to 16 bits would hit. 70000 - 65536 = 4464, so message 4464
  // would be overwritten or killed in place of 70000. The number after 65535 would become 0, hence
  // the look for 0.msg.
  Put(65535);
  Put(4464, "keep me");
  HAREA ha = OpenArea();
  EXPECT_EQ(ha->pOps->MsgOpen(ha, OPEN_NEW, 0), nullptr);
  // The two refusals differ: running out of numbers gives AE_READ, while a given number that is
  // too large gives AE_ARGUMENT.
  EXPECT_EQ(apiErr, AE_READ);
  EXPECT_EQ(ha->dwMsgHighest, 65535u);
  EXPECT_FALSE(fs::exists(File("0.msg")));
  EXPECT_EQ(ha->pOps->MsgOpen(ha, OPEN_NEW, 70000), nullptr);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  EXPECT_EQ(ReadFile(File("4464.msg")), PlainHdr() + "keep me");
  EXPECT_EQ(ha->pOps->MsgKill(ha, 70000), -1);
  EXPECT_EQ(apiErr, AE_MISSING);
  EXPECT_TRUE(fs::exists(File("4464.msg")));
  Close(ha);
}

// File names are unsigned numbers: 32768 and above come after 32767, so every
// move, lookup and kill that relies on the order sees them in their place.
TEST_F(SdmMsgTest, NumbersFrom32768OnAreInOrder) {
  // The files are made out of order, so the listing has to be sorted. As a signed 16-bit value
  // 32768 would be -32768 and would come before 1.
  for (int n : {40000, 1, 32768, 5, 32767}) Put(n);
  HAREA ha = OpenArea();
  EXPECT_EQ(Listed(ha), (std::vector<uint16_t>{1, 5, 32767, 32768, 40000}));
  EXPECT_EQ(ha->dwMsgHighest, 40000u);

  struct Move {
    uint32_t current;
    MSGNUM asked;
    MSGNUM opened;  // 0: AE_MISSING
  };
  // The moves cross the border at 32768 both ways and stop at either end. The last two start from
  // numbers without a message: before 50000 comes 40000, and after 33000 comes 40000.
  const Move moves[] = {
      {1, RELMSG_AFTER, 5},          {5, RELMSG_AFTER, 32767},      {32767, RELMSG_AFTER, 32768},
      {32768, RELMSG_AFTER, 40000},  {40000, RELMSG_AFTER, 0},      {40000, RELMSG_BEFORE, 32768},
      {32768, RELMSG_BEFORE, 32767}, {32767, RELMSG_BEFORE, 5},     {1, RELMSG_BEFORE, 0},
      {50000, RELMSG_BEFORE, 40000}, {33000, RELMSG_AFTER, 40000},
  };
  for (const Move& c : moves) {
    SCOPED_TRACE(testing::Message() << "current " << c.current << " asked " << c.asked);
    ha->dwMsgCurrent = c.current;
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, c.asked);
    if (c.opened == 0) {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(apiErr, AE_MISSING);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ha->dwMsgCurrent, c.opened);
    ha->pOps->MsgClose(m);
  }

  struct Lookup {
    MSGUID uid;
    uint16_t mode;
    MSGNUM want;
  };
  // UMATCH_UP gives the first number at or above the uid, UMATCH_DOWN the last one at or below it,
  // and 0 means none. So 6 goes up to 32767, 39999 goes down to 32768, and 40001 has nothing above
  // it.
  const Lookup lookups[] = {
      {32768, UMATCH_EXACT, 32768}, {40000, UMATCH_EXACT, 40000}, {6, UMATCH_UP, 32767},
      {32767, UMATCH_UP, 32767},    {32769, UMATCH_UP, 40000},    {39999, UMATCH_DOWN, 32768},
      {32768, UMATCH_DOWN, 32768},  {60000, UMATCH_DOWN, 40000},  {2, UMATCH_DOWN, 1},
      {40001, UMATCH_UP, 0},        {33000, UMATCH_EXACT, 0},
  };
  for (const Lookup& c : lookups) {
    SCOPED_TRACE(testing::Message() << c.uid << " mode " << c.mode);
    EXPECT_EQ(ha->pOps->UidToNum(ha, c.uid, c.mode), c.want);
  }

  // A given number goes to its place; a new one after the highest.
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 33000);
  ASSERT_NE(m, nullptr);
  ha->pOps->MsgClose(m);
  m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  ASSERT_NE(m, nullptr);
  // The highest is still 40000 after 33000 was put in its place, so the new message gets 40000 +
  // 1.
  EXPECT_EQ(ha->dwMsgCurrent, 40001u);
  ha->pOps->MsgClose(m);
  EXPECT_EQ(Listed(ha), (std::vector<uint16_t>{1, 5, 32767, 32768, 33000, 40000, 40001}));

  // Killing the highest hands the mark down to the next listed number.
  for (MSGNUM kill : {40001u, 40000u, 33000u, 32768u}) ASSERT_EQ(ha->pOps->MsgKill(ha, kill), 0);
  // Each number killed was the highest at that moment, so the mark went from 40001 by way of
  // 40000, 33000 and 32768 to 32767.
  EXPECT_EQ(ha->dwMsgHighest, 32767u);
  EXPECT_EQ(Listed(ha), (std::vector<uint16_t>{1, 5, 32767}));
  Close(ha);
}

TEST_F(SdmMsgTest, OpenFailures) {
  Put(3);
  FaultEnv env;
  ScopedEnv use(env);
  HAREA ha = OpenArea();
  // The fault hits the operation op on a path that ends in suffix. The default is a message file;
  // the replacement needs another one because it creates a temporary file.
  struct Case {
    const char* name;
    FaultOp op;
    uint16_t mode;
    MSGNUM n;
    uint16_t err;
    const char* suffix = ".msg";
  };
  const Case cases[] = {
      {"read", FaultOp::Open, OPEN_READ, 3, AE_MISSING},
      {"write", FaultOp::Open, OPEN_WRITE, 3, AE_MISSING},
      {"read and write", FaultOp::Open, OPEN_RDWR, 3, AE_MISSING},
      // A replacement is made beside the message, under a temporary name.
      {"replace", FaultOp::Create, OPEN_NEW, 3, AE_READ, ".tmp"},
      {"new", FaultOp::Create, OPEN_NEW, 0, AE_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules are cleared for each case, so that one which was not used up cannot fail a later
    // open.
    env.ClearFaults();
    env.Add({.op = c.op, .suffix = c.suffix});
    EXPECT_EQ(ha->pOps->MsgOpen(ha, c.mode, c.n), nullptr);
    EXPECT_EQ(apiErr, c.err);
    EXPECT_EQ(sdm::Info(ha)->cMsgsOpen, 0);
  }
  // The failed new message's number is skipped, not listed.
  EXPECT_EQ(ha->dwMsgHighest, 4u);
  EXPECT_EQ(Listed(ha), std::vector<uint16_t>{3});
  env.ClearFaults();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ha->dwMsgCurrent, 5u);
  ha->pOps->MsgClose(m);
  Close(ha);
}

// No memory for the handle or the table's growth: nothing is created or emptied.
TEST_F(SdmMsgTest, OpenWithoutMemory) {
  // With 255 messages the table of 256 entries has one free slot, and the next new message makes
  // it grow to 512. This puts the growth within reach of a single open.
  for (int n = 1; n <= 255; ++n) Put(n, "x");
  HAREA ha = OpenArea();
  ASSERT_EQ(sdm::Info(ha)->cNumbersMax, 256u);
  struct Case {
    const char* name;
    uint16_t mode;
    MSGNUM n;
    int failAt;
  };
  // failAt counts the allocations within one open: the first is the handle, the second the larger
  // table. A replacement adds no number, yet it too needs the growth to succeed here.
  const Case cases[] = {
      {"handle, new", OPEN_NEW, 0, 1},
      {"table growth, new", OPEN_NEW, 0, 2},
      {"table growth, replacement", OPEN_NEW, 7, 2},
      {"handle, read", OPEN_READ, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailNthAlloc(c.failAt);
    EXPECT_EQ(ha->pOps->MsgOpen(ha, c.mode, c.n), nullptr);
    // The failure is switched off right after the call, before the checks and the next open.
    FailNthAlloc(0);
    EXPECT_EQ(apiErr, AE_MEMORY);
    EXPECT_EQ(ha->dwMsgTotal, 255u);
    EXPECT_EQ(sdm::Info(ha)->cNumbersMax, 256u);
    // For the replacement of 7 this shows that the old message is still whole after the failed
    // open.
    EXPECT_EQ(ReadFile(File("7.msg")), PlainHdr() + "x");
    EXPECT_FALSE(fs::exists(File("256.msg")));
    EXPECT_FALSE(fs::exists(File("257.msg")));
  }
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(sdm::Info(ha)->cNumbersMax, 512u);
  ha->pOps->MsgClose(m);
  Close(ha);
}

// No memory for the rescan before a new number: the open fails and the area
// keeps the listing it had, so that it stays usable.
TEST_F(SdmMsgTest, FailedRescanKeepsTheListing) {
  Put(2);
  Put(9);
  HAREA ha = OpenArea();
  // Message 10 appears after the area was opened, so only a new scan can find it. After the
  // failure the list must still be 2 and 9, not half of a new one; the later open scans again,
  // finds 10 and takes 11.
  Put(10, "theirs");
  FailNthAlloc(1);
  EXPECT_EQ(ha->pOps->MsgOpen(ha, OPEN_NEW, 0), nullptr);
  FailNthAlloc(0);
  EXPECT_EQ(apiErr, AE_MEMORY);
  EXPECT_EQ(Listed(ha), (std::vector<uint16_t>{2, 9}));
  EXPECT_EQ(ha->dwMsgHighest, 9u);
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 9);
  ASSERT_NE(m, nullptr);
  ha->pOps->MsgClose(m);
  m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ha->dwMsgCurrent, 11u);
  ha->pOps->MsgClose(m);
  EXPECT_EQ(ReadFile(File("10.msg")), PlainHdr() + "theirs");
  Close(ha);
}

// ---------------------------------------------------------------------------
// Reading.

TEST_F(SdmMsgTest, HeaderFieldsAsRead) {
  InstallHooks(2);
  struct Case {
    const char* name;
    RawHdr hdr;
    void (*check)(const MSGINFO&);
  };
  // These fields use their whole width without a NUL. The reader has to cut them to 35, 35, 71 and
  // 19 characters to make room for one.
  RawHdr full;
  full.from = std::string(36, 'F');
  full.to = std::string(36, 'T');
  full.subject = std::string(72, 'S');
  full.date = std::string(20, '9');
  // Each control byte turns into one blank, so the length is kept: the CR and LF in the subject
  // become two blanks. The literal before Bob is split because B is a hex digit.
  RawHdr controls;
  controls.from = "Jo\x01hn\tDoe";
  controls.to = "\x1F" "Bob";
  controls.subject = "Re:\x0D\x0A" "x";
  controls.date = "05 Jan 94  13:04:06";
  // 0xFFFC is the complement of 3, which makes timesRead a point. The stamps are judged
  // separately: the written one, from 1986, gives way to the date text, while the arrival of 1999
  // is kept. 65535 and 0x8001 would come back as huge numbers if they were widened as signed
  // values.
  RawHdr fields;
  fields.from = "A";
  fields.date = "05 Jan 94  13:04:06";
  fields.origNet = 100;
  fields.origNode = 5;
  fields.destNet = 250;
  fields.destNode = 10;
  fields.timesRead = 3;
  fields.cost = 0xFFFC;
  fields.replyTo = 65535;
  fields.nextReply = 17;
  fields.attrib = 0x8001;
  fields.writtenDate = PackDate(1986, 3, 7);  // implausible: the date text decides
  fields.writtenTime = PackTime(1, 2, 4);
  fields.arrivedDate = PackDate(1999, 12, 31);
  fields.arrivedTime = PackTime(23, 59, 58);
  const Case cases[] = {
      {"fields without NUL are cut", full,
       [](const MSGINFO& mi) {
         EXPECT_EQ(std::string(mi.szFrom), std::string(35, 'F'));
         EXPECT_EQ(std::string(mi.szTo), std::string(35, 'T'));
         EXPECT_EQ(std::string(mi.szSubject), std::string(71, 'S'));
         EXPECT_EQ(std::string(mi.szAsciiDate), std::string(19, '9'));
       }},
      {"bytes below 32 in the names become blanks", controls,
       [](const MSGINFO& mi) {
         EXPECT_STREQ(mi.szFrom, "Jo hn Doe");
         EXPECT_STREQ(mi.szTo, " Bob");
         EXPECT_STREQ(mi.szSubject, "Re:  x");
       }},
      {"addresses, point, links, attributes and dates", fields,
       [](const MSGINFO& mi) {
         EXPECT_EQ(mi.naOrig.wZone, 2);
         EXPECT_EQ(mi.naOrig.wNet, 100);
         EXPECT_EQ(mi.naOrig.wNode, 5);
         EXPECT_EQ(mi.naOrig.wPoint, 3);
         EXPECT_EQ(mi.naDest.wZone, 2);
         EXPECT_EQ(mi.naDest.wNet, 250);
         EXPECT_EQ(mi.naDest.wNode, 10);
         EXPECT_EQ(mi.naDest.wPoint, 0);
         EXPECT_EQ(mi.dwReplyTo, 65535u);
         EXPECT_EQ(mi.adwReplyLinks[0], 17u);
         EXPECT_EQ(mi.dwAttrib, 0x8001u);
         EXPECT_EQ(mi.stWritten.wDate, PackDate(1994, 1, 5));
         EXPECT_EQ(mi.stWritten.wTime, PackTime(13, 4, 6));
         EXPECT_EQ(mi.stArrived.wDate, PackDate(1999, 12, 31));
         EXPECT_EQ(mi.stArrived.wTime, PackTime(23, 59, 58));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    WriteFile(dir / "4.msg", HdrBytes(c.hdr));
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 4);
    ASSERT_NE(m, nullptr);
    MSGINFO mi;
    // With no buffers the read fills the MSGINFO alone and returns 0 text bytes, which is success;
    // a failure returns 0xFFFFFFFF.
    EXPECT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(apiErr, AE_OK);
    c.check(mi);
    ha->pOps->MsgClose(m);
    ha->pOps->AreaClose(ha);
  }
}

TEST_F(SdmMsgTest, ShortHeaderAndFailedReads) {
  Put(3, "\x01MSGID: x\rHello");
  FaultEnv env;
  ScopedEnv use(env);
  HAREA ha = OpenArea();
  struct Case {
    const char* name;
    testsupport::Fault fault;
    bool header;
  };
  // 189 bytes are one short of a header. The last field decides whether a MSGINFO is passed: if it
  // is, the fault meets the reading of the header, otherwise the reading of the body. The slash in
  // the suffix ties the rule to this one file name.
  const Case cases[] = {
      {"header read short", {.op = FaultOp::Read, .suffix = "/3.msg", .shortCount = 189}, true},
      {"header read fails", {.op = FaultOp::Read, .suffix = "/3.msg"}, true},
      {"text read fails", {.op = FaultOp::Read, .suffix = "/3.msg"}, false},
      {"positioning fails", {.op = FaultOp::Seek, .suffix = "/3.msg"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.ClearFaults();
    env.Add(c.fault);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
    ASSERT_NE(m, nullptr);
    MSGINFO mi;
    uint8_t text[1024];
    EXPECT_EQ(ha->pOps->MsgRead(m, c.header ? &mi : nullptr, 0, sizeof text, text, 0, nullptr),
              0xFFFFFFFFu);
    EXPECT_EQ(apiErr, AE_READ);
    // Nothing was parsed: a later read still finds the control lines.
    env.ClearFaults();
    EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 0, sizeof text, text, 0, nullptr), 5u);
    EXPECT_EQ(Text(text, 5), "Hello");
    ha->pOps->MsgClose(m);
  }
  Close(ha);
}

TEST_F(SdmMsgTest, FileShorterThanAHeaderSinceTheScan) {
  Put(3, "text");
  HAREA ha = OpenArea();
  // The file shrinks after the scan listed it. The open still succeeds because it goes by the
  // list, and the read finds that the header is incomplete. Both lengths are then 0, without even
  // the NUL that CtrlLen counts otherwise.
  WriteFile(File("3.msg"), std::string(100, 'x'));
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
  ASSERT_NE(m, nullptr);
  MSGINFO mi;
  EXPECT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(apiErr, AE_READ);
  EXPECT_EQ(ha->pOps->TextLen(m), 0u);
  EXPECT_EQ(ha->pOps->CtrlLen(m), 0u);
  ha->pOps->MsgClose(m);
  Close(ha);
}

TEST_F(SdmMsgTest, ControlLinesAndText) {
  Put(3, "\x01MSGID: x\rHello");
  HAREA ha = OpenArea();
  struct Case {
    const char* name;
    uint32_t cbText;
    uint32_t firstCount;   // the first read's count
    uint32_t secondCount;  // an identical second read
  };
  // The first read also has to find the end of the control lines. With a text buffer under 512
  // bytes it delivers the control lines but returns 0 for the text; the same call made again
  // returns the text. A caller with a small buffer must not take that first 0 for an empty
  // message.
  for (const Case& c : {Case{"large buffer", 1024, 5, 5}, Case{"buffer under 512", 100, 0, 5}}) {
    SCOPED_TRACE(c.name);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> text(c.cbText, 0xEE);
    uint8_t ctrlBuf[64];
    std::memset(ctrlBuf, 0xEE, sizeof ctrlBuf);
    EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 0, c.cbText, text.data(), sizeof ctrlBuf, ctrlBuf),
              c.firstCount);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ctrlBuf)), "\x01MSGID: x");
    const sdm::SDMMSG& sm = *sdm::Msg(m);
    // Two lengths that happen to be equal: dwCtrlArea is the SOH, 8 characters and the \r on disk,
    // dwCtrlLen the same line without the \r but with a NUL.
    EXPECT_EQ(sm.dwCtrlArea, 10u);
    EXPECT_EQ(sm.dwCtrlLen, 10u);
    EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 0, c.cbText, text.data(), 0, nullptr), c.secondCount);
    EXPECT_EQ(Text(text.data(), 5), "Hello");
    // The position counts text bytes and leaves out header and control lines, so it is 5 after
    // Hello and not a file offset.
    EXPECT_EQ(ha->pOps->PosGet(m), 5u);
    // An offset counts from the start of the text.
    EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 2, c.cbText, text.data(), 0, nullptr), 3u);
    EXPECT_EQ(Text(text.data(), 3), "llo");
    EXPECT_EQ(ha->pOps->PosGet(m), 5u);
    EXPECT_EQ(ha->pOps->TextLen(m), 5u);
    EXPECT_EQ(ha->pOps->CtrlLen(m), 10u);
    EXPECT_EQ(ha->pOps->PosSet(m, 1), 0);
    EXPECT_EQ(ha->pOps->PosGet(m), 1u);
    ha->pOps->MsgClose(m);
  }
  Close(ha);
}

TEST_F(SdmMsgTest, ControlBufferShorterThanTheLines) {
  Put(3, "\x01MSGID: x\rHello");
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
  uint8_t ctrlBuf[8];
  std::memset(ctrlBuf, 0xEE, sizeof ctrlBuf);
  EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 0, 0, nullptr, 4, ctrlBuf), 0u);
  // A control buffer that is too short is filled with as many bytes as it holds and gets no NUL:
  // after four bytes the old 0xEE is still there. The caller has to go by the length it gave.
  EXPECT_EQ(Text(ctrlBuf, 5), "\x01MSG\xEE");
  ha->pOps->MsgClose(m);
  Close(ha);
}

// The home zone 3 occurs in neither address of the INTL line, so the zones of the first read can
// only come from that line. They are delivered with the read that takes in the control lines. A
// second read on the same handle fills the MSGINFO from the header again, with zone 3 and point 0,
// so a caller must keep the first result.
TEST_F(SdmMsgTest, IntlLineGivesZonesOnce) {
  InstallHooks(3);
  RawHdr h;
  h.from = "A";
  h.date = "05 Jan 94  13:04:06";
  h.origNet = 100;
  h.origNode = 5;
  h.destNet = 250;
  h.destNode = 10;
  WriteFile(File("3.msg"), HdrBytes(h) + "\x01INTL 2:250/10 1:100/5\r\x01" "FMPT 4\rHi");
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
  MSGINFO mi;
  uint8_t ctrlBuf[64];
  EXPECT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, sizeof ctrlBuf, ctrlBuf), 0u);
  EXPECT_EQ(mi.naDest.wZone, 2);
  EXPECT_EQ(mi.naOrig.wZone, 1);
  EXPECT_EQ(mi.naOrig.wPoint, 4);
  EXPECT_STREQ(reinterpret_cast<char*>(ctrlBuf), "");  // both lines absorbed
  // Nothing but the closing NUL is left once both lines have been taken out.
  EXPECT_EQ(ha->pOps->CtrlLen(m), 1u);
  EXPECT_EQ(ha->pOps->TextLen(m), 2u);
  EXPECT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(mi.naDest.wZone, 3);
  EXPECT_EQ(mi.naOrig.wZone, 3);
  EXPECT_EQ(mi.naOrig.wPoint, 0);
  ha->pOps->MsgClose(m);
  Close(ha);
}

TEST_F(SdmMsgTest, Lengths) {
  struct Case {
    const char* name;
    std::string body;
    uint32_t textLen, ctrlLen, ctrlArea;
  };
  // 600 bytes of control lines: only the first 512 bytes of the body are looked at.
  const std::string longLine = "\x01" "SEEN-BY: " + std::string(589, '1') + "\r";
  // The long line has 1 + 9 + 589 + 1 = 600 bytes and the body 601. The first 512 count as control
  // area, and with the NUL the control length is 513. The other 601 - 512 = 89 bytes are text,
  // although they still belong to the control line. A body without control lines has length 1 for
  // the NUL, but a file that ends with its header has 0.
  const Case cases[] = {
      {"exactly a header", "", 0, 0, 0},
      {"text only", "Hello", 5, 1, 0},
      {"control lines and text", "\x01PID: y\rAB", 2, 8, 8},
      {"control lines past the work buffer", longLine + "T", 89, 513, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    WriteFile(dir / "3.msg", PlainHdr() + c.body);
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ha->pOps->TextLen(m), c.textLen);
    EXPECT_EQ(ha->pOps->CtrlLen(m), c.ctrlLen);
    EXPECT_EQ(sdm::Msg(m)->dwCtrlArea, c.ctrlArea);
    // The first 512 bytes hold the 10 bytes before the digits and 502 of the digits, so the text
    // starts with the remaining 589 - 502 = 87, followed by the \r and the T.
    if (c.ctrlArea == 512) {
      uint8_t text[1024];
      EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 0, sizeof text, text, 0, nullptr), 89u);
      EXPECT_EQ(Text(text, 89), std::string(87, '1') + "\rT");
    }
    ha->pOps->MsgClose(m);
    ha->pOps->AreaClose(ha);
  }
}

// A read of more than 32767 bytes gets all it asked for.
TEST_F(SdmMsgTest, LargeReadIsComplete) {
  // The pattern repeats after 23 bytes, which divides no power of two, so a block that was lost or
  // read twice would show in the comparison.
  std::string body;
  for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i % 23);
  Put(3, body);
  // No fault is added; the environment is there to count the reads.
  FaultEnv env;
  ScopedEnv use(env);
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
  std::vector<uint8_t> text(200000);
  EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 0, 200000, text.data(), 0, nullptr), 100000u);
  EXPECT_EQ(Text(text.data(), 100000), body);
  EXPECT_EQ(ha->pOps->PosGet(m), 100000u);
  // From 70000 there are 30000 bytes left, so a request for 40000 is cut at the end of the text
  // and is no error.
  EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 70000, 40000, text.data(), 0, nullptr), 30000u);
  EXPECT_EQ(Text(text.data(), 30000), body.substr(70000));
  // Pieces of at most 32767 bytes need four reads for 100000 bytes, since three of them reach only
  // 98301.
  EXPECT_GE(env.Calls(FaultOp::Read, "/3.msg"), 4);
  ha->pOps->MsgClose(m);
  Close(ha);
}

TEST_F(SdmMsgTest, ReadWithoutMemoryForTheWorkBuffer) {
  Put(3, "\x01MSGID: x\rHello");
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
  MSGINFO mi;
  // The first allocation of a first read is the work buffer; without it the read fails as a whole.
  // The second, failed further down, is the control buffer, and there the call returns 0 without
  // reporting a failure.
  FailNthAlloc(1);
  EXPECT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  FailNthAlloc(0);
  EXPECT_EQ(apiErr, AE_MEMORY);
  // No memory for the control buffer itself: the bytes stay text.
  FailNthAlloc(2);
  uint8_t text[1024];
  EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 0, 16, text, 0, nullptr), 0u);
  FailNthAlloc(0);
  // No control buffer was kept, and the handle is still usable: a read with enough room finds
  // Hello behind the control line.
  EXPECT_EQ(sdm::Msg(m)->pCtrl, nullptr);
  EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 0, sizeof text, text, 0, nullptr), 5u);
  EXPECT_EQ(Text(text, 5), "Hello");
  ha->pOps->MsgClose(m);
  Close(ha);
}

// ---------------------------------------------------------------------------
// Kill.

TEST_F(SdmMsgTest, Kill) {
  struct Case {
    const char* name;
    MSGNUM kill;
    std::vector<uint16_t> listed;
    uint32_t highest;
  };
  const Case cases[] = {
      {"the highest", 9, {2, 5}, 5},
      {"a middle one", 5, {2, 9}, 9},
      {"the lowest", 2, {5, 9}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // Each body holds the number of its message, so a file that was renamed or renumbered by the
    // kill would be recognised.
    for (int n : {2, 5, 9}) WriteFile(dir / (std::to_string(n) + ".msg"), PlainHdr() + std::to_string(n));
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(ha->pOps->MsgKill(ha, c.kill), 0);
    EXPECT_EQ(apiErr, AE_OK);
    EXPECT_EQ(Listed(ha), c.listed);
    EXPECT_EQ(ha->dwMsgTotal, 2u);
    EXPECT_EQ(ha->dwMsgHighest, c.highest);
    EXPECT_FALSE(fs::exists(dir / (std::to_string(c.kill) + ".msg")));
    for (uint16_t n : c.listed) {
      EXPECT_EQ(ReadFile(dir / (std::to_string(n) + ".msg")), PlainHdr() + std::to_string(n));
    }
    // The number is gone from the list, so killing it again fails with AE_MISSING and changes
    // nothing.
    EXPECT_EQ(ha->pOps->MsgKill(ha, c.kill), -1);
    EXPECT_EQ(apiErr, AE_MISSING);
    ha->pOps->AreaClose(ha);
  }
}

// With no message left the highest number goes back to 0, the same value that stands for no
// message elsewhere.
TEST_F(SdmMsgTest, KillTheLastMessage) {
  Put(4);
  HAREA ha = OpenArea();
  EXPECT_EQ(ha->pOps->MsgKill(ha, 4), 0);
  EXPECT_EQ(ha->dwMsgTotal, 0u);
  EXPECT_EQ(ha->dwMsgHighest, 0u);
  Close(ha);
}

TEST_F(SdmMsgTest, FailedDeleteLeavesEverythingAsItWas) {
  // Both a middle number and the highest are tried, because the highest would also move
  // dwMsgHighest if the list were changed before the file is known to be deleted.
  for (MSGNUM kill : {5u, 9u}) {
    SCOPED_TRACE(kill);
    testsupport::TempDir dir;
    for (int n : {2, 5, 9}) WriteFile(dir / (std::to_string(n) + ".msg"), PlainHdr());
    // A new environment for each round, declared before the ScopedEnv that uses it so that it is
    // destroyed after it.
    FaultEnv env;
    ScopedEnv use(env);
    env.Add({.op = FaultOp::Remove, .suffix = "/" + std::to_string(kill) + ".msg"});
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(ha->pOps->MsgKill(ha, kill), -1);
    EXPECT_EQ(apiErr, AE_MISSING);
    EXPECT_EQ(Listed(ha), (std::vector<uint16_t>{2, 5, 9}));
    EXPECT_EQ(ha->dwMsgTotal, 3u);
    EXPECT_EQ(ha->dwMsgHighest, 9u);
    EXPECT_TRUE(fs::exists(dir / (std::to_string(kill) + ".msg")));
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, kill);  // still reachable
    ASSERT_NE(m, nullptr);
    ha->pOps->MsgClose(m);
    EXPECT_EQ(ha->pOps->MsgKill(ha, kill), 0);  // the rule hit once
    EXPECT_EQ(ha->dwMsgTotal, 2u);
    ha->pOps->AreaClose(ha);
  }
}

platform::BrokenTime SomeTime() {
  platform::BrokenTime t;
  t.year = 94;
  t.mday = 5;
  t.hour = 13;
  t.min = 4;
  t.sec = 6;
  return t;
}

// Killing the message at the mark lowers the mark, and the close rewrites 1.msg.
TEST_F(SdmMsgTest, KillAtTheHighWaterMark) {
  RawHdr hwm;
  hwm.from = hwm.to = "-=|\xFFZudadeDiru\xFF|=-";
  // The mark is at 9, the highest message, and the file is a bare header without the usual text.
  hwm.replyTo = 9;
  WriteFile(File("1.msg"), HdrBytes(hwm));
  for (int n : {5, 9}) Put(n);
  FaultEnv env;
  ScopedEnv use(env);
  env.SetNow(SomeTime());
  HAREA ha = OpenArea();
  EXPECT_EQ(ha->pOps->MsgKill(ha, 5), 0);
  EXPECT_EQ(ha->dwMsgCurrent, 1u);  // reading the mark opened message 1
  // Message 5 is not at the mark, so the mark stays at 9 and there is nothing to write back for
  // it.
  EXPECT_EQ(ha->dwWaterMark, 9u);
  EXPECT_EQ(sdm::Info(ha)->fMarkChanged, 0);
  EXPECT_EQ(ha->pOps->MsgKill(ha, 9), 0);
  // The mark drops by one to 8, although no message 8 exists; it is not moved to a listed number.
  EXPECT_EQ(ha->pOps->HwmGet(ha), 8u);
  EXPECT_EQ(ha->dwMsgHighest, 1u);
  Close(ha);
  const std::string one = ReadFile(File("1.msg"));
  // The close writes the whole message again, this time with its text: 190 bytes of header and 177
  // of text make 367, where the file had 190 before. The new mark is in the reply-to word at
  // offset 184.
  ASSERT_EQ(one.size(), 367u);
  EXPECT_EQ(GetLE16(one, 184), 8);
}

}  // namespace
