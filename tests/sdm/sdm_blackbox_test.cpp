// *.MSG areas used as another program would use them: only the public interface,
// with files made by hand as DOS-era programs made them, and the bytes on disk
// compared after each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "sdm_support.h"
#include "support/fault_env.h"
#include "support/tempdir.h"

namespace {

using namespace sdmtest;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// A null pointer passes through unchanged; a write without control lines relies on that.
const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Years count from 1900 and months from 0. The seconds are even because DOS time stamps keep them
// in steps of two, so 6 survives the packing.
platform::BrokenTime Jan5th1994() {
  platform::BrokenTime t;
  t.year = 94;
  t.mon = 0;
  t.mday = 5;
  t.hour = 13;
  t.min = 4;
  t.sec = 6;
  return t;
}

// The text date and both stamps name the moment that Jan5th1994 returns. PackDate takes the full
// year and months from 1, unlike BrokenTime.
RawHdr DosHdr(const char* from, const char* to, const char* subject) {
  RawHdr h;
  h.from = from;
  h.to = to;
  h.subject = subject;
  h.date = "05 Jan 94  13:04:06";
  h.writtenDate = h.arrivedDate = PackDate(1994, 1, 5);
  h.writtenTime = h.arrivedTime = PackTime(13, 4, 6);
  h.origNet = 100;
  h.origNode = 5;
  h.destNet = 250;
  h.destNode = 10;
  return h;
}

const char kHwmName[] = "-=|\xFFZudadeDiru\xFF|=-";

// The mark is kept in the reply-to word. The date stays that of DosHdr, so with the clock set to
// Jan5th1994 a rewritten 1.MSG can be compared byte for byte.
std::string HwmHdr(uint16_t mark) {
  RawHdr h = DosHdr(kHwmName, kHwmName, "High wadda' mark");
  h.origNet = h.origNode = h.destNet = h.destNode = 0;
  h.replyTo = mark;
  h.attrib = 0x010D;
  return HdrBytes(h);
}

// The closing NUL belongs to the stored body and is added separately, because the conversion of a
// literal stops at its first NUL.
const std::string kHwmText =
    std::string("NOECHO\r\rPlease ignore.  This message is only used by the ZudadeDiru system "
                "to store\rthe high water mark for each conference area.") +
    std::string(27, '\r') + "(Gribb was here!)\r\r\r" + std::string(1, '\0');

class SdmBlackBoxTest : public SdmTest {
 protected:
  // The names in the area's directory, sorted.
  std::vector<std::string> Names() const {
    // directory_iterator gives no fixed order, hence the sort. Extensions keep their case, so a
    // renamed file would show.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// An echo area as a DOS tosser left it: upper-case names, CR-only bodies with
// soft returns, AREA: lines, a high-water message. Read, kill, close, and see
// what is left on disk.
TEST_F(SdmBlackBoxTest, DosEchoAreaReadKillAndClose) {
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  env.SetNow(Jan5th1994());
  struct Msg {
    const char* file;
    RawHdr hdr;
    std::string body;
    std::string ctrl;  // as the caller gets it
    std::string text;
  };
  // In the expected control text an SOH stands before each line, even before AREA:, which has none
  // on disk. Line ends are dropped, including the two \x8D after REPLY, while a \x8D inside the
  // text stays. The literals are split between \x01 and AREA because A is a hex digit and would be
  // taken into the escape.
  const Msg msgs[] = {
      {"2.MSG", DosHdr("Joe Twit", "All", "Hello"),
       "AREA:FIDO\r\x01MSGID: 1:100/5 1a2b3c4d\r\x01PID: X 1.0\rHi all,\x8Dsoft\rbye\r",
       "\x01" "AREA:FIDO\x01MSGID: 1:100/5 1a2b3c4d\x01PID: X 1.0", "Hi all,\x8Dsoft\rbye\r"},
      {"3.MSG", DosHdr("Ann", "Joe Twit", "Re: Hello"),
       "AREA:FIDO\r\x01REPLY: 1:100/5 1a2b3c4d\x8D\x8DText\r", "\x01" "AREA:FIDO\x01REPLY: 1:100/5 1a2b3c4d",
       "Text\r"},
      {"4.msg", DosHdr("Bob", "Ann", "Plain"), "Just text\r", "", "Just text\r"},
  };
  WriteFile(File("1.MSG"), HwmHdr(3) + kHwmText);
  for (const Msg& m : msgs) WriteFile(File(m.file), HdrBytes(m.hdr) + m.body);

  HAREA ha = AreaOpen(Dir().c_str(), AOPEN_MUSTEXIST, AREA_MSGDIR | AREA_ECHO);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->dwMsgTotal, 4u);
  EXPECT_EQ(ha->dwMsgHighest, 4u);
  for (MSGNUM n = 2; n <= 4; ++n) {
    const Msg& want = msgs[n - 2];
    SCOPED_TRACE(want.file);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, n);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ha->pOps->TextLen(m), want.text.size());
    // The length counts a closing NUL, so message 4, without control lines, gives 1. Both lengths
    // are asked before the first read, so they cannot depend on one.
    EXPECT_EQ(ha->pOps->CtrlLen(m), want.ctrl.size() + 1);
    MSGINFO mi;
    std::vector<uint8_t> text(1024, 0xEE);
    // The buffer has exactly the announced length, and its non-zero filling means that a NUL found
    // there came from the read.
    std::vector<char> ctrl(ha->pOps->CtrlLen(m), '\x7F');
    const uint32_t got =
        ha->pOps->MsgRead(m, &mi, 0, static_cast<uint32_t>(text.size()), text.data(),
                          static_cast<uint32_t>(ctrl.size()), reinterpret_cast<uint8_t*>(ctrl.data()));
    EXPECT_EQ(got, want.text.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data()), got), want.text);
    EXPECT_EQ(std::string(ctrl.data()), want.ctrl);
    EXPECT_STREQ(mi.szFrom, want.hdr.from.c_str());
    EXPECT_STREQ(mi.szTo, want.hdr.to.c_str());
    EXPECT_EQ(ha->pOps->MsgClose(m), 0);
  }
  EXPECT_EQ(ha->pOps->HwmGet(ha), 3u);

  // Killing the message at the mark lowers it; the close rewrites 1.MSG under
  // the name it has.
  EXPECT_EQ(ha->pOps->MsgKill(ha, 3), 0);
  EXPECT_EQ(ha->dwMsgTotal, 3u);
  EXPECT_EQ(ha->dwMsgHighest, 4u);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"1.MSG", "2.MSG", "4.msg"}));
  EXPECT_EQ(ReadFile(File("1.MSG")), HwmHdr(2) + kHwmText);
  EXPECT_EQ(ReadFile(File("2.MSG")), HdrBytes(msgs[0].hdr) + msgs[0].body);
  EXPECT_EQ(ReadFile(File("4.msg")), HdrBytes(msgs[2].hdr) + msgs[2].body);

  // A new message in the area takes the next number and leaves the others.
  ha = AreaOpen(Dir().c_str(), AOPEN_MUSTEXIST, AREA_MSGDIR | AREA_ECHO);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->pOps->HwmGet(ha), 2u);
  // Number 0 asks for the number after the highest, 4 + 1 = 5; the gap at 3 is not filled. Nothing
  // is written, yet 5.msg remains after the close.
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ha->dwMsgCurrent, 5u);
  EXPECT_EQ(ha->pOps->MsgClose(m), 0);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"1.MSG", "2.MSG", "4.msg", "5.msg"}));
  EXPECT_EQ(ReadFile(File("1.MSG")), HwmHdr(2) + kHwmText);  // the mark did not change
}

// Messages written through the library, then read back through a fresh area
// with the same home zone: the bytes on disk, then what a reader gets.
TEST_F(SdmBlackBoxTest, WriteThenReadBackThroughAFreshArea) {
  InstallHooks(2);
  struct Case {
    const char* name;
    NODEADDR orig, dest;
    const char* ctrl;         // given to the write; nullptr: none
    std::string afterHeader;  // the body on disk
    std::string ctrlBack;     // what a read gives back
  };
  // INTL, FMPT and TOPT go before the caller's lines, and each line ends with \r. In the second
  // case INTL names the destination 3:250/10 first, then the origin 1:100/5, and points 3 and 7
  // follow. A reader gets these as zones and points, so ctrlBack leaves them out.
  const Case cases[] = {
      {"home zone, no points", {2, 100, 5, 0}, {2, 250, 10, 0}, nullptr, "Body", ""},
      {"other zones and points, and control lines", {1, 100, 5, 3}, {3, 250, 10, 7},
       "\x01MSGID: 1:100/5.3 12345678\x01PID: T",
       "\x01INTL 3:250/10 1:100/5\r\x01" "FMPT 3\r\x01TOPT 7\r\x01MSGID: 1:100/5.3 12345678\r"
       "\x01PID: T\rBody",
       "\x01MSGID: 1:100/5.3 12345678\x01PID: T"},
      {"an AREA: line keeps no SOH on disk", {2, 100, 5, 0}, {2, 250, 10, 0},
       "\x01" "AREA:LOCAL\x01MSGID: x", "AREA:LOCAL\r\x01MSGID: x\rBody",
       "\x01" "AREA:LOCAL\x01MSGID: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    HAREA ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    ASSERT_NE(m, nullptr);
    MSGINFO mi;
    std::strcpy(mi.szFrom, "Alice");
    std::strcpy(mi.szTo, "Bob");
    std::strcpy(mi.szSubject, "Hi");
    mi.naOrig = c.orig;
    mi.naDest = c.dest;
    mi.stWritten = mi.stArrived = {PackDate(1994, 1, 5), PackTime(13, 4, 6)};
    mi.dwAttrib = ATTR_PRIVATE | ATTR_LOCAL;
    const uint32_t cbCtrl = c.ctrl != nullptr ? static_cast<uint32_t>(std::strlen(c.ctrl) + 1) : 0;
    EXPECT_EQ(ha->pOps->MsgWrite(m, 0, &mi, Bytes("Body"), 4, 4, cbCtrl, Bytes(c.ctrl)), 0);
    EXPECT_EQ(ha->pOps->MsgClose(m), 0);
    EXPECT_EQ(ha->pOps->AreaClose(ha), 0);

    RawHdr h = DosHdr("Alice", "Bob", "Hi");
    h.origNet = c.orig.wNet;
    h.origNode = c.orig.wNode;
    h.destNet = c.dest.wNet;
    h.destNode = c.dest.wNode;
    h.attrib = 0x0101;
    // An origin point takes two header words: for point 3, timesRead is 3 and cost is its
    // complement 0xFFFC. The cast drops the upper bits that ~ yields after promotion to int. The
    // destination point is found in the TOPT line alone.
    if (c.orig.wPoint != 0) {
      h.timesRead = c.orig.wPoint;
      h.cost = static_cast<uint16_t>(~c.orig.wPoint);
    }
    EXPECT_EQ(ReadFile(dir / "1.msg"), HdrBytes(h) + c.afterHeader);

    ha = AreaOpen(dir.path().c_str(), AOPEN_MUSTEXIST, 0);
    ASSERT_NE(ha, nullptr);
    m = ha->pOps->MsgOpen(ha, OPEN_READ, 1);
    ASSERT_NE(m, nullptr);
    MSGINFO back;
    // A first read into fewer than 512 bytes would return 0 instead of the text, as
    // ControlLinesAndText in sdm_msg_test.cpp shows.
    uint8_t text[600];
    char ctrl[128];
    EXPECT_EQ(ha->pOps->MsgRead(m, &back, 0, sizeof text, text, sizeof ctrl,
                                reinterpret_cast<uint8_t*>(ctrl)),
              4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 4), "Body");
    EXPECT_EQ(std::string(ctrl), c.ctrlBack);
    EXPECT_EQ(ha->pOps->CtrlLen(m), c.ctrlBack.size() + 1);
    // The header stores no zones. In the second case they come back from the INTL line, in the
    // other two from the home zone 2.
    EXPECT_EQ(back.naOrig.wZone, c.orig.wZone);
    EXPECT_EQ(back.naOrig.wPoint, c.orig.wPoint);
    EXPECT_EQ(back.naDest.wZone, c.dest.wZone);
    EXPECT_EQ(back.naDest.wPoint, c.dest.wPoint);
    EXPECT_STREQ(back.szAsciiDate, "05 Jan 94  13:04:06");
    EXPECT_EQ(back.dwAttrib, ATTR_PRIVATE | ATTR_LOCAL);
    EXPECT_EQ(ha->pOps->MsgClose(m), 0);
    EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
  }
}

}  // namespace
