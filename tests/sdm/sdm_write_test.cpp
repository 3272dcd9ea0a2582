// *.MSG message write: header, address lines, control lines, text, appending,
// and the failures of each write.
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

// A null pointer stays null through the cast, so a case without control lines can pass its nullptr
// through here.
const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

class SdmWriteTest : public SdmTest {
 protected:
  // The base SetUp resets the counters and installs home zone 0, so it has to run first. The
  // second install makes the home zone 2, the zone of both addresses in Info().
  void SetUp() override {
    SdmTest::SetUp();
    InstallHooks(2);
  }
  HAREA OpenArea() {
    // ASSERT_NE cannot be used in a function that returns a value, so a failed open is recorded
    // here and the null handle still goes back to the caller.
    HAREA ha = AreaOpen(Dir().c_str(), AOPEN_MUSTEXIST, 0);
    EXPECT_NE(ha, nullptr);
    return ha;
  }
  static MSGINFO Info() {
    MSGINFO mi;
    std::strcpy(mi.szFrom, "Alice");
    std::strcpy(mi.szTo, "Bob");
    std::strcpy(mi.szSubject, "Hi");
    std::strcpy(mi.szAsciiDate, "05 Jan 94  13:04:06");
    mi.stWritten = mi.stArrived = {PackDate(1994, 1, 5), PackTime(13, 4, 6)};
    // Zone, net, node, point. With both zones at home and both points 0, a write adds no address
    // lines; a test gets them by changing one of these fields.
    mi.naOrig = {2, 100, 5, 0};
    mi.naDest = {2, 250, 10, 0};
    return mi;
  }
  // The header this system writes for Info(), built by offsets.
  static std::string InfoHdr() {
    // Other zones or a destination point leave these 190 bytes as they are and show up only in
    // address lines, so tests that change them still compare with this header. An origin point
    // does change it.
    RawHdr h;
    h.from = "Alice";
    h.to = "Bob";
    h.subject = "Hi";
    h.date = "05 Jan 94  13:04:06";
    h.writtenDate = h.arrivedDate = PackDate(1994, 1, 5);
    h.writtenTime = h.arrivedTime = PackTime(13, 4, 6);
    h.origNet = 100;
    h.origNode = 5;
    h.destNet = 250;
    h.destNode = 10;
    return HdrBytes(h);
  }
};

TEST_F(SdmWriteTest, LayoutOfANewMessage) {
  struct Case {
    const char* name;
    void (*setup)(MSGINFO&);
    const char* ctrl;  // nullptr: none
    std::string afterHeader;
    // Bytes of address lines, SOH and CR included: the INTL line is 1 + 5 + 8 + 1 + 7 + 1 = 23,
    // with the destination ahead of the origin, and "TOPT 7" comes to 8.
    uint16_t addrLines;
  };
  const Case cases[] = {
      {"no address lines, no control", [](MSGINFO&) {}, nullptr, "Hello", 0},
      {"zones differ from home",
       [](MSGINFO& mi) {
         mi.naOrig.wZone = 1;
       },
       nullptr, "\x01INTL 2:250/10 1:100/5\rHello", 23},
      {"points", [](MSGINFO& mi) { mi.naDest.wPoint = 7; }, nullptr, "\x01TOPT 7\rHello", 8},
      {"control lines without their NUL, AREA: without SOH",
       [](MSGINFO&) {}, "\x01" "AREA:FOO\x01MSGID: 1\x01PID: x",
       "AREA:FOO\r\x01MSGID: 1\r\x01PID: x\rHello", 0},
      {"address lines, then control lines",
       [](MSGINFO& mi) { mi.naDest.wZone = 3; }, "\x01MSGID: 1",
       "\x01INTL 3:250/10 2:100/5\r\x01MSGID: 1\rHello", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty area, because number 0 takes a new number and the file is expected
    // to be 1.msg.
    testsupport::TempDir dir;
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    ASSERT_NE(m, nullptr);
    MSGINFO mi = Info();
    c.setup(mi);
    // The length counts the closing NUL, which must not reach the file: each control line there
    // ends in a CR instead.
    const uint32_t cbCtrl = c.ctrl ? static_cast<uint32_t>(std::strlen(c.ctrl) + 1) : 0;
    EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, Bytes("Hello"), 5, 5, cbCtrl, Bytes(c.ctrl)), 0);
    EXPECT_EQ(apiErr, AE_OK);
    // Has to be read before MsgClose, which ends the use of the handle.
    EXPECT_EQ(sdm::Msg(m)->wAddrLines, c.addrLines);
    ha->pOps->MsgClose(m);
    std::string want = InfoHdr() + c.afterHeader;
    EXPECT_EQ(ReadFile(dir / "1.msg"), want);
    ha->pOps->AreaClose(ha);
  }
}

TEST_F(SdmWriteTest, OriginPointInHeaderAndLine) {
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  MSGINFO mi = Info();
  mi.naOrig.wPoint = 3;
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, nullptr, 0, 0, 0, nullptr), 0);
  ha->pOps->MsgClose(m);
  const std::string file = ReadFile(File("1.msg"));
  ASSERT_EQ(file.size(), 190u + 8u);
  EXPECT_EQ(GetLE16(file, 164), 3);
  // The point at offset 164 is repeated at 170 with its bits inverted: 0xFFFF - 3 = 0xFFFC.
  EXPECT_EQ(GetLE16(file, 170), 0xFFFC);
  EXPECT_EQ(file.substr(190), "\x01" "FMPT 3\r");
  ha->pOps->AreaClose(ha);
}

// What a read gives back of a written record.
TEST_F(SdmWriteTest, RoundTrip) {
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  MSGINFO mi = Info();
  mi.naOrig = {1, 100, 5, 3};
  mi.naDest = {3, 250, 10, 7};
  // From here on come values the file format cannot hold in full. Only the low 16 bits of a number
  // survive: 0x0003010D returns as 0x010D, 70000 as 70000 - 65536 = 4464, and 65537 as 1. The
  // second reply link, wReserved and dwFrameUid come back as 0.
  mi.dwAttrib = 0x0003010D;
  mi.dwReplyTo = 70000;
  mi.adwReplyLinks[0] = 65537;
  mi.adwReplyLinks[1] = 9;
  mi.wReserved = 5;
  mi.dwFrameUid = 44;
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, Bytes("Body"), 4, 4, 10, Bytes("\x01MSGID: 1")), 0);
  ha->pOps->MsgClose(m);

  m = ha->pOps->MsgOpen(ha, OPEN_READ, 1);
  MSGINFO back;
  uint8_t text[600];
  char ctrlBuf[64];
  EXPECT_EQ(ha->pOps->MsgRead(m, &back, 0, sizeof text, text, sizeof ctrlBuf,
                              reinterpret_cast<uint8_t*>(ctrlBuf)),
            4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 4), "Body");
  // The address lines written for the zones and points are not handed back as control lines; they
  // return only as the zones and points checked below.
  EXPECT_STREQ(ctrlBuf, "\x01MSGID: 1");
  EXPECT_EQ(back.naOrig.wZone, 1);
  EXPECT_EQ(back.naOrig.wPoint, 3);
  EXPECT_EQ(back.naDest.wZone, 3);
  EXPECT_EQ(back.naDest.wPoint, 7);
  EXPECT_EQ(back.dwAttrib, 0x010Du);
  EXPECT_EQ(back.dwReplyTo, 4464u);
  EXPECT_EQ(back.adwReplyLinks[0], 1u);
  EXPECT_EQ(back.adwReplyLinks[1], 0u);
  EXPECT_EQ(back.wReserved, 0);
  EXPECT_EQ(back.dwFrameUid, 0u);
  EXPECT_STREQ(back.szAsciiDate, "05 Jan 94  13:04:06");
  ha->pOps->MsgClose(m);
  ha->pOps->AreaClose(ha);
}

TEST_F(SdmWriteTest, AppendRewritesTheHeaderAndAddsTextAtTheEnd) {
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  MSGINFO mi = Info();
  mi.naOrig.wZone = 1;
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, Bytes("One"), 3, 3, 0, nullptr), 0);
  std::strcpy(mi.szSubject, "Changed");
  // The second argument 1 appends: the header is written again in place, while the text goes to
  // the end of the file and no second INTL line appears.
  EXPECT_EQ(ha->pOps->MsgWrite(m, 1, &mi, Bytes("Two"), 3, 3, 0, nullptr), 0);
  ha->pOps->MsgClose(m);
  std::string want = InfoHdr();
  // Seven bytes replaced by seven, so the header keeps its length and the text its offset. The
  // subject starts at offset 72.
  want.replace(72, 7, "Changed");
  EXPECT_EQ(ReadFile(File("1.msg")), want + "\x01INTL 2:250/10 1:100/5\rOneTwo");
  ha->pOps->AreaClose(ha);
}

TEST_F(SdmWriteTest, SecondHeaderWriteAddsNoAddressLines) {
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  MSGINFO mi = Info();
  mi.naOrig.wZone = 1;
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, nullptr, 0, 0, 0, nullptr), 0);
  // The same handle still knows its 23 bytes of address lines, so the control lines go after them
  // instead of over them. The length 6 is the five characters and the NUL.
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, Bytes("Text"), 4, 4, 6, Bytes("\x01PID:")), 0);
  ha->pOps->MsgClose(m);
  EXPECT_EQ(ReadFile(File("1.msg")), InfoHdr() + "\x01INTL 2:250/10 1:100/5\r\x01PID:\rText");
  ha->pOps->AreaClose(ha);
}

// A handle that has read the message's control lines writes no address lines:
// they would land on the lines already there.
TEST_F(SdmWriteTest, NoAddressLinesOverControlLinesRead) {
  WriteFile(File("4.msg"), InfoHdr() + "\x01MSGID: 1\rText");
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_RDWR, 4);
  // This call is what makes the handle read the control lines, so it must come before the write.
  // The 10 is nine characters and a NUL.
  ASSERT_EQ(ha->pOps->CtrlLen(m), 10u);
  MSGINFO mi = Info();
  mi.naOrig.wZone = 1;
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, nullptr, 0, 0, 0, nullptr), 0);
  ha->pOps->MsgClose(m);
  EXPECT_EQ(ReadFile(File("4.msg")), InfoHdr() + "\x01MSGID: 1\rText");
  ha->pOps->AreaClose(ha);
}

TEST_F(SdmWriteTest, RewriteWithLessDataKeepsTheOldTail) {
  WriteFile(File("4.msg"), InfoHdr() + "A long old text");
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_WRITE, 4);
  // With a null MSGINFO the header is left alone. The five bytes cover "A lon" and the file is not
  // cut, so "g old text" stays behind them.
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, nullptr, Bytes("Short"), 5, 5, 0, nullptr), 0);
  ha->pOps->MsgClose(m);
  EXPECT_EQ(ReadFile(File("4.msg")), InfoHdr() + "Shortg old text");
  ha->pOps->AreaClose(ha);
}

// The control buffer is read no further than the length given.
TEST_F(SdmWriteTest, ControlBufferWithoutNulWithinItsLength) {
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  std::vector<uint8_t> ctrlBuf = {0x01, 'P', 'I', 'D', ':', ' ', 'x'};  // no NUL
  MSGINFO mi = Info();
  // A length of 5 ends at the colon; the space and the x after it must stay out of the file.
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, Bytes("T"), 1, 1, 5, ctrlBuf.data()), 0);
  ha->pOps->MsgClose(m);
  EXPECT_EQ(ReadFile(File("1.msg")), InfoHdr() + "\x01PID:\rT");
  ha->pOps->AreaClose(ha);
}

// The whole text is written, however long.
TEST_F(SdmWriteTest, LongTextWrittenWhole) {
  std::string text;
  // The pattern repeats every 19 bytes, which no power-of-two block size is a multiple of, so a
  // block lost or written twice changes the text. A length cut to 16 bits would leave only 70000 -
  // 65536 = 4464 bytes.
  for (int i = 0; i < 70000; ++i) text += static_cast<char>('a' + i % 19);
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  MSGINFO mi = Info();
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, Bytes(text.c_str()), 70000, 70000, 0, nullptr), 0);
  ha->pOps->MsgClose(m);
  EXPECT_EQ(ReadFile(File("1.msg")), InfoHdr() + text);
  ha->pOps->AreaClose(ha);
}

TEST_F(SdmWriteTest, WriteThroughAReadHandleFails) {
  WriteFile(File("4.msg"), InfoHdr() + "Text");
  HAREA ha = OpenArea();
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 4);
  MSGINFO mi = Info();
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(apiErr, AE_WRITE);
  // Without a header to write, the text write itself has to be refused, so both paths are tried on
  // the read handle.
  EXPECT_EQ(ha->pOps->MsgWrite(m, 0, nullptr, Bytes("X"), 1, 1, 0, nullptr), -1);
  EXPECT_EQ(apiErr, AE_WRITE);
  ha->pOps->MsgClose(m);
  EXPECT_EQ(ReadFile(File("4.msg")), InfoHdr() + "Text");
  ha->pOps->AreaClose(ha);
}

// Each of the four writes written short: AE_WRITE, and what came before stays.
TEST_F(SdmWriteTest, ShortWrites) {
  struct Case {
    const char* name;
    int nth;             // the write cut short
    int64_t shortCount;  // bytes it moves
    std::string left;
  };
  const std::string intl = "\x01INTL 2:250/10 1:100/5\r";
  // The write order is header, address lines, control lines, text, and all four happen only
  // because the origin zone is set to 1 below. In the last case 190 + 23 + 10 bytes are whole and
  // two of the five text bytes follow.
  const Case cases[] = {
      {"header", 1, 100, InfoHdr().substr(0, 100)},
      {"address lines", 2, 10, InfoHdr() + intl.substr(0, 10)},
      {"control lines", 3, 3, InfoHdr() + intl + "\x01MS"},
      {"text", 4, 2, InfoHdr() + intl + "\x01MSGID: 1\rHe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    FaultEnv env;
    ScopedEnv use(env);
    env.Add({.op = FaultOp::Write, .suffix = "/1.msg", .nth = c.nth, .shortCount = c.shortCount});
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    MSGINFO mi = Info();
    mi.naOrig.wZone = 1;
    EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, Bytes("Hello"), 5, 5, 10, Bytes("\x01MSGID: 1")), -1);
    EXPECT_EQ(apiErr, AE_WRITE);
    // The partial file can be compared only before the close, which removes it.
    EXPECT_EQ(ReadFile(dir / "1.msg"), c.left);
    // The close takes away what no reader should take for a message.
    ha->pOps->MsgClose(m);
    EXPECT_FALSE(std::filesystem::exists(dir / "1.msg"));
    ha->pOps->AreaClose(ha);
  }
}

// A new text for an existing message is written beside it and takes its place
// at the close: a write or a rename that fails leaves the old message whole.
TEST_F(SdmWriteTest, ReplacementTakesTheOldPlaceOnlyWhenWhole) {
  struct Case {
    const char* name;
    FaultOp op;  // Read: no fault
    const char* suffix;
    int64_t shortCount;
    // Expected success of MsgWrite and of MsgClose. After a failed write the close still returns
    // 0, as it has no replacement to put in place; a failed rename shows up only at the close.
    bool writes, closes;
  };
  const Case cases[] = {
      {"replaced", FaultOp::Read, "", -1, true, true},
      {"header write fails", FaultOp::Write, ".tmp", -1, false, true},
      {"text written short", FaultOp::Write, ".tmp", 3, false, true},
      {"rename fails", FaultOp::Rename, "/4.msg", -1, true, false},
  };
  const std::string old = InfoHdr() + "Old text to keep";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    WriteFile(dir / "4.msg", old);
    FaultEnv env;
    ScopedEnv use(env);
    if (c.op != FaultOp::Read)
      env.Add({.op = c.op, .suffix = c.suffix, .nth = 1, .times = -1, .shortCount = c.shortCount});
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    // OPEN_NEW with a number already listed replaces that message rather than taking a new number.
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 4);
    ASSERT_NE(m, nullptr);
    MSGINFO mi = Info();
    EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, Bytes("New"), 3, 3, 0, nullptr), c.writes ? 0 : -1);
    // Holds in every case, even after a successful write, because the new text is still in the
    // .tmp file.
    EXPECT_EQ(ReadFile(dir / "4.msg"), old) << "before the close";
    EXPECT_EQ(ha->pOps->MsgClose(m), c.closes ? 0 : -1);
    if (!c.closes) {
      EXPECT_EQ(apiErr, AE_WRITE);
    }
    EXPECT_EQ(ReadFile(dir / "4.msg"), c.writes && c.closes ? InfoHdr() + "New" : old);
    // Nothing is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // One exact name also proves that the .tmp file is gone, whichever step failed.
    EXPECT_EQ(names, std::vector<std::string>{"4.msg"});
    ha->pOps->AreaClose(ha);
  }
}

}  // namespace
