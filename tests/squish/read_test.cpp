// Reading the header, control information and text of a Squish message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

// Checks what MsgRead delivers of each part of a message, what it returns, where it leaves the
// text position and how many file calls it makes. The fixture writes three messages and keeps one
// open handle in hmsg_: OpenMsg closes the previous one and opens the next, and Read works on
// whichever is open, so OpenMsg has to come first. Some tests also change the handle's own fields
// to reach states that a normal open does not give. Buffers are filled with '#', so a byte written
// past the delivered part shows up.
const std::string kText = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 bytes
// The length of 29 covers two lines of 22 and 7 bytes, each led by 0x01, and leaves out the
// terminator.
const std::string kCtrl = std::string("\x01MSGID: 1:2/3 12345678\x01PID: X", 29);

class SqRead : public SqAreaTest {
 protected:
  SqRead() : SqAreaTest("rd") {}
  // Message 1: control information and 40 text bytes, UID 17 stored.
  // Message 2: no stored UID. Message 3: a long text.
  void SetUp() override {
    // The same spec is changed and added three times, so messages 2 and 3 keep the names, date and
    // attributes of the first.
    SqMsgSpec m;
    m.from = "Alice Sender";
    m.to = "Bob Reader";
    m.subject = "About things";
    m.attr = ATTR_PRIVATE | ATTR_LOCAL;
    m.orig = {1, 2, 3, 4};
    m.dest = {5, 6, 7, 8};
    m.asciiDate = "01 Jan 99  12:00:00";
    m.ctrl = kCtrl;
    m.text = kText;
    m.uid = 17;
    m.spare = 100;
    b_.Add(m);
    m.storeUid = false;
    m.uid = 18;
    m.ctrl.clear();
    b_.Add(m);
    m.storeUid = true;
    m.uid = 19;
    long_ = std::string(100000, 'q');
    // A letter every 1000 bytes breaks up the run of q, so a piece read from a wrong offset is
    // noticed: position 1000 holds 'M', as 1000 % 26 is 12.
    for (size_t i = 0; i < long_.size(); i += 1000) long_[i] = static_cast<char>('A' + i % 26);
    m.text = long_;
    b_.Add(m);
    WriteAndOpen(false);
  }
  void TearDown() override {
    // Faults go first, or the closes below could fail because of them. The message is closed
    // before the area, which refuses to close while a message is open.
    env_.ClearFaults();
    if (hmsg_ != nullptr) ha_->pOps->MsgClose(hmsg_);
    SqAreaTest::TearDown();
  }
  HMSG OpenMsg(MSGNUM n, uint16_t mode = OPEN_READ) {
    if (hmsg_ != nullptr) ha_->pOps->MsgClose(hmsg_);
    hmsg_ = ha_->pOps->MsgOpen(ha_, mode, n);
    EXPECT_NE(hmsg_, nullptr) << ApiErrName(apiErr);
    return hmsg_;
  }
  uint32_t Read(MSGINFO* pmi, uint32_t ofs, uint32_t cbText, char* text, uint32_t cbCtrl,
                char* ctrl) {
    return ha_->pOps->MsgRead(hmsg_, pmi, ofs, cbText, reinterpret_cast<uint8_t*>(text), cbCtrl,
                              reinterpret_cast<uint8_t*>(ctrl));
  }

  std::string long_;
  HMSG hmsg_ = nullptr;
};

TEST_F(SqRead, HeaderReachesTheCallerWithoutTheStoredUid) {
  OpenMsg(1);
  MSGINFO mi;
  ASSERT_EQ(Read(&mi, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_STREQ(mi.szFrom, "Alice Sender");
  EXPECT_STREQ(mi.szTo, "Bob Reader");
  EXPECT_STREQ(mi.szSubject, "About things");
  EXPECT_EQ(mi.dwAttrib, ATTR_PRIVATE | ATTR_LOCAL);
  // The stored UID goes to the handle, where 17 is found below, and the caller sees neither the
  // value nor its attribute bit.
  EXPECT_EQ(mi.dwFrameUid, 0u);
  EXPECT_EQ(mi.naOrig.wPoint, 4);
  EXPECT_EQ(mi.naDest.wZone, 5);
  EXPECT_STREQ(mi.szAsciiDate, "01 Jan 99  12:00:00");
  EXPECT_EQ(sq::SqmOf(hmsg_)->dwMsgUid, 17u);

  // Without the stored UID the handle's UID stays unknown.
  OpenMsg(2);
  ASSERT_EQ(Read(&mi, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(mi.dwAttrib, ATTR_PRIVATE | ATTR_LOCAL);
  EXPECT_EQ(sq::SqmOf(hmsg_)->dwMsgUid, 0u);
}

TEST_F(SqRead, TextPartsAndPosition) {
  struct Case {
    uint32_t ofs;
    uint32_t count;
    uint32_t got;
    uint32_t posAfter;
  };
  // An offset past the end is pulled back to it: 60 gives no bytes and position 40. Offset 39 with
  // a count of 5 gets the one byte that is left.
  const Case cases[] = {
      {0, 100, 40, 40}, {60, 100, 0, 40}, {40, 10, 0, 40}, {5, 10, 10, 15}, {39, 5, 1, 40},
      {0, 0, 0, 0},  // a count of 0 drops the text part: the position is not touched
  };
  OpenMsg(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ofs) + "+" + std::to_string(c.count));
    // Set back for each row, so that posAfter shows the effect of this read alone.
    sq::SqmOf(hmsg_)->dwTextPos = 0;
    std::string buf(120, '#');
    EXPECT_EQ(Read(nullptr, c.ofs, c.count, buf.data(), 0, nullptr), c.got);
    EXPECT_EQ(sq::SqmOf(hmsg_)->dwTextPos, c.posAfter);
    // The same cut to the text's length is made here, because substr throws when its start lies
    // beyond the end.
    const size_t from = c.ofs < kText.size() ? c.ofs : kText.size();
    EXPECT_EQ(buf.substr(0, c.got), kText.substr(from, c.got));
    // The byte after the delivered ones must be untouched, which also shows that no terminator is
    // written.
    EXPECT_EQ(buf[c.got], '#');
  }
}

TEST_F(SqRead, ControlInformationAsStored) {
  OpenMsg(1);
  struct Case {
    uint32_t count;
    size_t delivered;
  };
  const Case cases[] = {{500, kCtrl.size()}, {static_cast<uint32_t>(kCtrl.size()), kCtrl.size()},
                        {5, 5}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::string buf(600, '#');
    // The result is 0 in each row, even when control bytes are delivered, because only text is
    // counted.
    EXPECT_EQ(Read(nullptr, 0, 0, nullptr, c.count, buf.data()), 0u);
    EXPECT_EQ(buf.substr(0, c.delivered), kCtrl.substr(0, c.delivered));
    EXPECT_EQ(buf[c.delivered], '#');  // no terminator added
  }
}

TEST_F(SqRead, OpenAndHeaderReadCostOneRead) {
  // Counted from before the open and taken as a difference, so the fixture's own reads do not
  // matter. The one read happens in the open; MsgRead finds the header already there.
  const int reads = env_.Calls(FaultOp::Read, ".sqd");
  OpenMsg(1);
  MSGINFO mi;
  ASSERT_EQ(Read(&mi, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(env_.Calls(FaultOp::Read, ".sqd") - reads, 1);
  EXPECT_STREQ(mi.szFrom, "Alice Sender");
}

TEST_F(SqRead, AllThreePartsInOneCall) {
  OpenMsg(1);
  MSGINFO mi;
  std::string text(40, '#'), ctrl(40, '#');
  const int reads = env_.Calls(FaultOp::Read, ".sqd");
  const int seeks = env_.Calls(FaultOp::Seek, ".sqd");
  // Asks for 40 control bytes although 29 are stored. The text must still start at its own first
  // byte and not be shifted by the 11 that do not exist.
  ASSERT_EQ(Read(&mi, 0, 40, text.data(), 40, ctrl.data()), 40u);
  // The header record came with the frame header at open; control
  // information and text follow each other.
  EXPECT_EQ(env_.Calls(FaultOp::Read, ".sqd") - reads, 2);
  EXPECT_EQ(env_.Calls(FaultOp::Seek, ".sqd") - seeks, 1);
  EXPECT_STREQ(mi.szFrom, "Alice Sender");
  EXPECT_EQ(ctrl.substr(0, kCtrl.size()), kCtrl);
  EXPECT_EQ(text, kText);
}

TEST_F(SqRead, TextLongerThanSixtyFourKilobytesReadsWhole) {
  OpenMsg(3);
  std::string buf(long_.size() + 10, '#');
  ASSERT_EQ(Read(nullptr, 0, static_cast<uint32_t>(buf.size()), buf.data(), 0, nullptr),
            long_.size());
  EXPECT_EQ(buf.substr(0, long_.size()), long_);
  // Starts beyond 65535, so an offset cut to 16 bits would give other bytes. The position
  // afterwards is 70000 + 20000.
  ASSERT_EQ(Read(nullptr, 70000, 20000, buf.data(), 0, nullptr), 20000u);
  EXPECT_EQ(buf.substr(0, 20000), long_.substr(70000, 20000));
  EXPECT_EQ(sq::SqmOf(hmsg_)->dwTextPos, 90000u);
}

TEST_F(SqRead, Refusals) {
  EXPECT_EQ(sq::MsgRead(nullptr, nullptr, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
  OpenMsg(1, OPEN_WRITE);
  MSGINFO mi;
  apiErr = AE_OK;
  EXPECT_EQ(Read(&mi, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(apiErr, AE_MODE);

  struct Case {
    const char* name;
    testsupport::Fault fault;
    bool header, text;
  };
  // header and text choose the part that is asked for, so that each fault meets the file call it
  // is meant for.
  const Case cases[] = {
      {"header short", {.op = FaultOp::Read, .suffix = ".sqd", .shortCount = 0}, true, false},
      {"header read fails", {.op = FaultOp::Read, .suffix = ".sqd"}, true, false},
      {"text position not reached", {.op = FaultOp::Seek, .suffix = ".sqd"}, false, true},
      {"text cut short", {.op = FaultOp::Read, .suffix = ".sqd", .times = -1, .shortCount = 0},
       false, true},
  };
  // Opened once, before any fault is added, so the faults hit MsgRead and not the open.
  OpenMsg(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.ClearFaults();
    env_.Add(c.fault);
    // The header record normally comes with the frame header at open; here
    // MsgRead has to read it itself.
    sq::SqmOf(hmsg_)->fHaveInfo = false;
    std::string text(40, '#');
    apiErr = AE_OK;
    EXPECT_EQ(Read(c.header ? &mi : nullptr, 0, c.text ? 40 : 0, c.text ? text.data() : nullptr,
                   0, nullptr),
              0xFFFFFFFFu);
    EXPECT_EQ(apiErr, AE_READ);
  }
}

TEST_F(SqRead, FrameWhoseSizesDoNotAddUpHasNoText) {
  OpenMsg(1);
  // Changed in the handle only, not in the file. Subtracting the header from 100 would go below
  // zero, which as an unsigned length is huge, so the text has to count as empty and the buffer
  // stay untouched.
  sq::SqmOf(hmsg_)->hdrRead.dwMsgSize = 100;  // less than the header record
  std::string buf(50, '#');
  EXPECT_EQ(Read(nullptr, 0, 50, buf.data(), 0, nullptr), 0u);
  EXPECT_EQ(buf, std::string(50, '#'));
}

}  // namespace
