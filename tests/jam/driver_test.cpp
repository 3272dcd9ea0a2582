// The JAM driver through the library's table: a base made, written, read
// back field for field, killed from and replaced in, with the stored bytes
// looked at where the format fixes them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jam/jam_types.h"
#include "msgapi/ctrl.h"
#include "msgapi/msgapi.h"
#include "support/tempdir.h"
#include "util/bytes.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A message to post, with defaults that make it valid as it stands, so a test sets just the fields
// it checks. The default sender is a point (5) and the receiver is not (0), which exercises both
// address forms.
struct Post {
  std::string from = "Alice Sender";
  std::string to = "Bob Receiver";
  std::string subject = "Hello";
  std::string ctrl;  // SOH lines
  std::string text = "Body line\r";
  NODEADDR orig{2, 5020, 1234, 5};
  NODEADDR dest{2, 5020, 99, 0};
  uint32_t attrib = ATTR_PRIVATE | ATTR_LOCAL;
};

// Gives each test its own temporary directory and an initialised API. No area exists after SetUp:
// a test has to create one with AOPEN_NEW or AOPEN_MAYCREATE before the default Open() can
// succeed. Areas must be closed in the test itself, as TearDown ends the API without closing them.
class JamDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    APISETUP as{};
    as.wApiVersion = 1;
    as.wHomeZone = 2;
    ApiInit(&as);
    base_ = dir_ / "area";
  }
  void TearDown() override { ApiTerm(); }

  HAREA Open(uint16_t mode = AOPEN_MUSTEXIST) { return AreaOpen(base_.c_str(), mode, AREA_JAM); }

  // Posts p, or replaces message number replace when that is not 0, and returns the message's
  // number. 0 means that the open, the write or the close failed, so a caller can check one value
  // for all three.
  static MSGNUM Write(HAREA ha, const Post& p, MSGNUM replace = 0) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_NEW, replace);
    if (h == nullptr) return 0;
    MSGINFO mi;
    // At most 35 characters of a name and 71 of a subject are copied, so longer values cannot be
    // posted this way. The long-name test therefore edits the stored header instead.
    std::strncpy(mi.szFrom, p.from.c_str(), 35);
    std::strncpy(mi.szTo, p.to.c_str(), 35);
    std::strncpy(mi.szSubject, p.subject.c_str(), 71);
    mi.naOrig = p.orig;
    mi.naDest = p.dest;
    mi.dwAttrib = p.attrib;
    // DOS stamps: the date packs years since 1980, month and day, so 46, 12, 24 is 24 December
    // 2026; the time packs hours, minutes and two-second units, so 13, 5, 10 is 13:05:20.
    mi.stWritten = DOSSTAMP{static_cast<uint16_t>((46 << 9) | (12 << 5) | 24),
                            static_cast<uint16_t>((13 << 11) | (5 << 5) | 10)};
    mi.stArrived = mi.stWritten;
    // Read between the open and the write: opening a new message has already raised dwMsgHighest,
    // so the first post to an empty base gives 1 here. A replacement keeps its number and leaves
    // the highest alone.
    const MSGNUM n = replace != 0 ? replace : ha->dwMsgHighest;
    // The length handed over counts the terminating NUL, which c_str() supplies; with no control
    // lines it is 0, not 1.
    const uint32_t cbCtrl = p.ctrl.empty() ? 0 : static_cast<uint32_t>(p.ctrl.size() + 1);
    const int16_t w = ha->pOps->MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(p.text.data()),
                                         static_cast<uint32_t>(p.text.size()),
                                         static_cast<uint32_t>(p.text.size()), cbCtrl,
                                         reinterpret_cast<const uint8_t*>(p.ctrl.c_str()));
    // Closed even when the write failed, so that no message handle is left open on the area; both
    // results must be 0 for success.
    const int16_t c = ha->pOps->MsgClose(h);
    return w == 0 && c == 0 ? n : 0;
  }

  // What ReadMsg found. The whole names are set only when the library has them, so a Read used
  // again can still hold the names of an earlier message.
  struct Read {
    MSGINFO mi;
    std::string ctrl, text;
    std::string wholeFrom, wholeTo;
  };
  // Reads message n completely into out. When the open fails it returns false and leaves out as it
  // was; err, if given, gets apiErr as it stood straight after MsgOpen, so it tells why the open
  // was refused and not how a later call went.
  static bool ReadMsg(HAREA ha, MSGNUM n, Read& out, uint16_t* err = nullptr) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, n);
    if (err) *err = apiErr;
    if (h == nullptr) return false;
    const uint32_t tl = ha->pOps->TextLen(h);
    const uint32_t cl = ha->pOps->CtrlLen(h);
    // One spare zero byte each: data() then points at real storage even for a length of 0, and the
    // control text is sure to end in a NUL for the string built from it below.
    std::vector<uint8_t> text(tl + 1), ctrl(cl + 1);
    const uint32_t got = ha->pOps->MsgRead(h, &out.mi, 0, tl, text.data(), cl, ctrl.data());
    // Taken by count and not up to a NUL, since a text may contain NUL bytes; 0xFFFFFFFF is the
    // error result and must not be used as a length.
    out.text.assign(reinterpret_cast<char*>(text.data()), got == 0xFFFFFFFFu ? 0 : got);
    out.ctrl = cl ? std::string(reinterpret_cast<char*>(ctrl.data())) : "";
    const char* f = nullptr;
    const char* t = nullptr;
    // The names are copied into strings while the message is still open, so nothing here depends
    // on the pointers after MsgClose.
    if (MsgWholeNames(h, &f, &t)) {
      out.wholeFrom = f;
      out.wholeTo = t;
    }
    ha->pOps->MsgClose(h);
    return got != 0xFFFFFFFFu;
  }

  // The file's bytes at this moment, also while the area is open; the kill tests rely on that to
  // see when a change reaches the files.
  std::string File(const char* ext) const { return ReadFile(base_ + ext); }
  // Reads four bytes at offset at without a bounds check, so at + 4 must not pass the end of s.
  // Tests assert the file size first where it is in question.
  static uint32_t U32(const std::string& s, size_t at) {
    return util::GetU32(reinterpret_cast<const uint8_t*>(s.data()) + at);
  }

  TempDir dir_;
  // The area's path without an extension; File() and the tests append .jhr, .jdt, .jdx or .jlr.
  std::string base_;
};

// Pins the empty base byte for byte: a header file of exactly 1024 bytes and three empty files.
TEST_F(JamDriver, CreateMakesFourFilesWithTheFixedHeader) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->dwMsgTotal, 0u);
  EXPECT_EQ(ha->dwMsgHighest, 0u);
  ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
  const std::string jhr = File(".jhr");
  ASSERT_EQ(jhr.size(), 1024u);
  // The length 4 is given because the signature ends in a NUL, which a plain literal would drop
  // from the comparison.
  EXPECT_EQ(jhr.substr(0, 4), std::string("JAM\0", 4));
  EXPECT_NE(U32(jhr, 4), 0u);             // DateCreated
  EXPECT_EQ(U32(jhr, 12), 0u);            // ActiveMsgs
  EXPECT_EQ(U32(jhr, 16), 0xFFFFFFFFu);   // PasswordCRC
  EXPECT_EQ(U32(jhr, 20), 1u);            // BaseMsgNum
  // Everything from byte 24 to the end of the fixed header must be zero.
  EXPECT_EQ(jhr.find_first_not_of('\0', 24), std::string::npos);
  EXPECT_EQ(File(".jdt").size(), 0u);
  EXPECT_EQ(File(".jdx").size(), 0u);
  EXPECT_EQ(File(".jlr").size(), 0u);
  EXPECT_EQ(AreaValidate(AREA_JAM, base_.c_str()), 1);
}

// Goes through missing, created, existing and incomplete bases in that order; each step works on
// the files the one before it left.
TEST_F(JamDriver, OpenModes) {
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(apiErr, AE_MISSING);
  HAREA ha = Open(AOPEN_MAYCREATE);
  ASSERT_NE(ha, nullptr);
  // One message goes in so that an open which emptied the base would show as a total of 0 below.
  ASSERT_NE(Write(ha, Post{}), 0u);
  ha->pOps->AreaClose(ha);
  // An existing base is opened, not emptied.
  ha = Open(AOPEN_MAYCREATE);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->dwMsgTotal, 1u);
  ha->pOps->AreaClose(ha);
  // A header file alone is not a base, and MAYCREATE must not empty it.
  std::filesystem::remove(base_ + ".jdx");
  EXPECT_EQ(Open(AOPEN_MAYCREATE), nullptr);
  // More than the 1024 bytes of the fixed header means that the message header behind it survived
  // the refused open.
  EXPECT_GT(File(".jhr").size(), 1024u);
}

// Checks one post twice: through the library, where everything must come back as given, and in the
// files, where control lines and closing lines are split into subfields.
TEST_F(JamDriver, PostReadsBackFieldForField) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  Post p;
  // The literal is broken before FLAGS and CHRS because F and C are hex digits: written in one
  // piece, \x01F would be read as a single escape.
  p.ctrl = "\x01MSGID: 2:5020/1234.5 abcd1234\x01REPLY: 2:5020/99 00ff\x01PID: Tool 1\x01"
           "TZUTC: 0100\x01" "FLAGS DIR\x01" "CHRS: CP866 2";
  p.text = "Hello there\r--- \r * Origin: x (2:5020/1234.5)\rSEEN-BY: 5020/1 2\rSEEN-BY: 5020/3\r"
           "\x01PATH: 5020/1234 1\r";
  ASSERT_EQ(Write(ha, p), 1u);
  EXPECT_EQ(ha->dwMsgTotal, 1u);
  EXPECT_EQ(ha->dwMsgHighest, 1u);
  Read r;
  ASSERT_TRUE(ReadMsg(ha, 1, r));
  EXPECT_STREQ(r.mi.szFrom, "Alice Sender");
  EXPECT_STREQ(r.mi.szTo, "Bob Receiver");
  EXPECT_STREQ(r.mi.szSubject, "Hello");
  EXPECT_EQ(r.mi.naOrig.wZone, 2);
  EXPECT_EQ(r.mi.naOrig.wNet, 5020);
  EXPECT_EQ(r.mi.naOrig.wNode, 1234);
  EXPECT_EQ(r.mi.naOrig.wPoint, 5);
  EXPECT_EQ(r.mi.naDest.wNode, 99);
  EXPECT_EQ(r.mi.dwAttrib, ATTR_PRIVATE | ATTR_LOCAL);
  EXPECT_EQ(r.mi.stWritten.wDate, (46 << 9) | (12 << 5) | 24);
  EXPECT_EQ(r.mi.stWritten.wTime, (13 << 11) | (5 << 5) | 10);
  EXPECT_STREQ(r.mi.szAsciiDate, "24 Dec 26  13:05:20");
  EXPECT_EQ(r.ctrl, p.ctrl);
  EXPECT_EQ(r.text, p.text);
  ha->pOps->AreaClose(ha);

  // The stored form: the SEEN-BY and PATH lines are subfields, not text.
  const std::string jdt = File(".jdt");
  EXPECT_EQ(jdt, "Hello there\r--- \r * Origin: x (2:5020/1234.5)\r");
  const std::string jhr = File(".jhr");
  const std::string jdx = File(".jdx");
  ASSERT_EQ(jdx.size(), 8u);
  // An index record is the CRC of the receiver's name in lower case, then the offset of the
  // message header. The first header follows the fixed one directly, hence 1024.
  EXPECT_EQ(U32(jdx, 0), jam::JamCrcLower("bob receiver"));
  EXPECT_EQ(U32(jdx, 4), 1024u);
  EXPECT_EQ(U32(jhr, 12), 1u);                                      // ActiveMsgs
  // Offsets from here on are within the message header, which starts at 1024. The CRC covers the
  // value alone, without the MSGID: in front.
  EXPECT_EQ(U32(jhr, 1024 + 16), jam::JamCrcLower("2:5020/1234.5 abcd1234"));  // MSGIDcrc
  EXPECT_EQ(U32(jhr, 1024 + 20), jam::JamCrcLower("2:5020/99 00ff"));          // REPLYcrc
  EXPECT_EQ(U32(jhr, 1024 + 48), 1u);                               // MessageNumber
  EXPECT_EQ(U32(jhr, 1024 + 52), jam::MSG_PRIVATE | jam::MSG_LOCAL);  // Attribute
  EXPECT_EQ(U32(jhr, 1024 + 60), 0u);                               // Offset
  EXPECT_EQ(U32(jhr, 1024 + 64), jdt.size());                       // TxtLen
  std::vector<jam::JAMSUBFIELD> sfs;
  // Subfields follow the 76-byte message header, so they start at 1100; their total length stands
  // at offset 8 of that header.
  ASSERT_TRUE(jam::SubfieldsParse(std::string_view(jhr).substr(1024 + 76, U32(jhr, 1024 + 8)), sfs));
  std::vector<std::pair<uint16_t, std::string>> got;
  for (const auto& sf : sfs) got.emplace_back(sf.wLoId, sf.data);
  // The order is compared too: addresses, names and subject, then the control lines as posted,
  // then the closing lines. Kludges with a subfield type of their own lose their name, CHRS is
  // kept whole as an FTSKLUDGE, and each SEEN-BY line becomes its own subfield.
  const std::vector<std::pair<uint16_t, std::string>> want = {
      {jam::SF_OADDRESS, "2:5020/1234.5"},   {jam::SF_DADDRESS, "2:5020/99"},
      {jam::SF_SENDERNAME, "Alice Sender"},  {jam::SF_RECEIVERNAME, "Bob Receiver"},
      {jam::SF_SUBJECT, "Hello"},            {jam::SF_MSGID, "2:5020/1234.5 abcd1234"},
      {jam::SF_REPLYID, "2:5020/99 00ff"},   {jam::SF_PID, "Tool 1"},
      {jam::SF_TZUTCINFO, "0100"},           {jam::SF_FLAGS, "DIR"},
      {jam::SF_FTSKLUDGE, "CHRS: CP866 2"},  {jam::SF_SEENBY2D, "5020/1 2"},
      {jam::SF_SEENBY2D, "5020/3"},          {jam::SF_PATH2D, "5020/1234 1"}};
  EXPECT_EQ(got, want);
}

// INTL, FMPT and TOPT are used up on the way in: they override the zones and points of the record
// and do not come back as control lines.
TEST_F(JamDriver, AddressLinesGoIntoTheAddresses) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  Post p;
  p.orig = NODEADDR{2, 5020, 1, 0};
  p.dest = NODEADDR{2, 5030, 2, 0};
  // INTL names the destination first, so 1:5030/2 sets the destination's zone to 1 and 3:5020/1
  // the origin's to 3. FMPT gives the origin point 7, TOPT the destination point 9, where the
  // record had 0.
  p.ctrl = "\x01INTL 1:5030/2 3:5020/1\x01" "FMPT 7\x01TOPT 9\x01MSGID: 3:5020/1.7 1";
  ASSERT_EQ(Write(ha, p), 1u);
  Read r;
  ASSERT_TRUE(ReadMsg(ha, 1, r));
  EXPECT_EQ(r.ctrl, "\x01MSGID: 3:5020/1.7 1");
  EXPECT_EQ(r.mi.naOrig.wZone, 3);
  EXPECT_EQ(r.mi.naOrig.wPoint, 7);
  EXPECT_EQ(r.mi.naDest.wZone, 1);
  EXPECT_EQ(r.mi.naDest.wNet, 5030);
  EXPECT_EQ(r.mi.naDest.wPoint, 9);
}

// Text lines that only look like the closing lines stay in the text: reading
// gives back what was written, byte for byte.
TEST_F(JamDriver, TextComesBackByteForByte) {
  const std::string cases[] = {
      "",
      "no CR at the end",
      "SEEN-BY: 1/1\rafter\r",
      "\x01PATH: 1/1\rSEEN-BY: 1/2\r",  // PATH before SEEN-BY: not the closing lines
      "a\rSEEN-BY: 1/2",                 // the last line has no CR
      "a\r\x01PATH: 1/1\r\x01PATH: 1/2\r",
      std::string("nul\0inside\r", 11),
  };
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  // All texts go into one area, so each later one is stored behind the others and must still be
  // found by its own offset and length.
  for (const std::string& text : cases) {
    Post p;
    p.text = text;
    const MSGNUM n = Write(ha, p);
    ASSERT_NE(n, 0u);
    Read r;
    ASSERT_TRUE(ReadMsg(ha, n, r));
    EXPECT_EQ(r.text, text);
  }
}

// The record passed to MsgWrite cannot carry a 40-byte name, so the test builds such a message by
// editing the header file, then checks the cut name, the whole name and a rewrite.
TEST_F(JamDriver, LongNamesStayWholeAndAreCutInTheRecord) {
  // A JAM name may be up to 100 bytes; other programs write them.
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(Write(ha, Post{}), 1u);
  ha->pOps->AreaClose(ha);
  const std::string longFrom(40, 'F');
  // Rewrite the sender subfield by hand: a header of our own with a long name.
  jam::StoredHeader sh;
  std::string jhr = File(".jhr");
  sh.hdr = jam::MsgHdrDecode(reinterpret_cast<const uint8_t*>(jhr.data()) + 1024);
  ASSERT_TRUE(jam::SubfieldsParse(std::string_view(jhr).substr(1100, sh.hdr.dwSubfieldLen), sh.subfields));
  for (auto& sf : sh.subfields)
    if (sf.wLoId == jam::SF_SENDERNAME) sf.data = longFrom;
  // Encoded before the header, because the header has to carry the new length of the subfields.
  const std::string sub = jam::SubfieldsEncode(sh.subfields);
  sh.hdr.dwSubfieldLen = static_cast<uint32_t>(sub.size());
  uint8_t raw[76];
  jam::MsgHdrEncode(sh.hdr, raw);
  // Rebuilding the file this way works because the base holds one message: its header stays at
  // 1024, so the index still points to it. The index CRC is of the receiver's name, which does not
  // change.
  jhr = jhr.substr(0, 1024) + std::string(reinterpret_cast<char*>(raw), 76) + sub;
  WriteFile(base_ + ".jhr", jhr);

  ha = Open();
  ASSERT_NE(ha, nullptr);
  Read r;
  ASSERT_TRUE(ReadMsg(ha, 1, r));
  EXPECT_EQ(std::string(r.mi.szFrom), longFrom.substr(0, 35));
  EXPECT_EQ(r.wholeFrom, longFrom);
  EXPECT_EQ(r.wholeTo, "Bob Receiver");
  // The names come with the open, before any read; a new message has none.
  {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, 1);
    ASSERT_NE(h, nullptr);
    const char* from = nullptr;
    const char* to = nullptr;
    ASSERT_EQ(MsgWholeNames(h, &from, &to), 1);
    EXPECT_EQ(std::string(from), longFrom);
    EXPECT_EQ(std::string(to), "Bob Receiver");
    ha->pOps->MsgClose(h);
    h = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    ASSERT_NE(h, nullptr);
    // A message opened for writing has no stored names yet, so the call returns 0 where a read
    // handle gave 1.
    EXPECT_EQ(MsgWholeNames(h, &from, &to), 0);
    ha->pOps->MsgClose(h);
  }
  // A rewrite through the record, which holds 35 characters, keeps the whole name.
  Post p;
  // The record holds just the first 35 of the 40 characters; as they match the start of the stored
  // name, the replacement must keep all 40.
  p.from = longFrom.substr(0, 35);
  ASSERT_EQ(Write(ha, p, 1), 1u);
  ASSERT_TRUE(ReadMsg(ha, 1, r));
  EXPECT_EQ(r.wholeFrom, longFrom);
}

// Each case is answered twice, by MsgCtrlValue and by CtrlValueOf over the complete control
// information, and both must agree with the table.
TEST_F(JamDriver, OneControlValueAsTheControlLinesGiveIt) {
  // Subfields as other programs may order them; the value must be the one a
  // reader of the whole control information finds, line by line.
  using SF = std::vector<std::pair<uint16_t, std::string>>;
  // The first matching line wins, whichever subfield it comes from. A TRACE subfield reads as a
  // line starting with Via, so data x: y gives the name Via x; FLAGS DIR has no colon after the
  // name and so gives no value.
  const struct {
    const char* label;
    SF subfields;
    const char* name;
    const char* value;  // nullptr: none
  } cases[] = {
      {"the MSGID subfield", {{jam::SF_PID, "x"}, {jam::SF_MSGID, "1:2/3 1"}}, "MSGID", "1:2/3 1"},
      {"a kludge before the MSGID subfield",
       {{jam::SF_FTSKLUDGE, "MSGID: 4:5/6 2"}, {jam::SF_MSGID, "1:2/3 1"}}, "MSGID", "4:5/6 2"},
      {"an SOH inside a subfield begins a line",
       {{jam::SF_PID, "x\x01MSGID: 7:8/9 3"}, {jam::SF_MSGID, "1:2/3 1"}}, "MSGID", "7:8/9 3"},
      {"the MSGID subfield up to its SOH", {{jam::SF_MSGID, "1:2/3\x01PID: y"}}, "MSGID", "1:2/3"},
      {"up to its NUL", {{jam::SF_MSGID, std::string("1:2/3\0junk", 10)}}, "MSGID", "1:2/3"},
      {"a name with a blank, after a lead", {{jam::SF_TRACE, "x: y"}}, "Via x", "y"},
      {"a lead's name without its colon", {{jam::SF_FLAGS, "DIR"}}, "FLAGS", nullptr},
      {"no control subfield", {{jam::SF_SUBJECT, "MSGID: 1:2/3"}}, "MSGID", nullptr},
  };
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(Write(ha, Post{}), 1u);
  ha->pOps->AreaClose(ha);
  // The untouched header file; every case starts from it, so nothing carries over from the case
  // before.
  const std::string jhr0 = File(".jhr");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    jam::StoredHeader sh;
    sh.hdr = jam::MsgHdrDecode(reinterpret_cast<const uint8_t*>(jhr0.data()) + 1024);
    // The case's subfields become the complete list: the names, addresses and subject of the
    // posted message are gone from the header.
    for (const auto& [id, data] : c.subfields) {
      jam::JAMSUBFIELD sf;
      sf.wLoId = id;
      sf.data = data;
      sh.subfields.push_back(sf);
    }
    const std::string sub = jam::SubfieldsEncode(sh.subfields);
    sh.hdr.dwSubfieldLen = static_cast<uint32_t>(sub.size());
    uint8_t raw[76];
    jam::MsgHdrEncode(sh.hdr, raw);
    WriteFile(base_ + ".jhr", jhr0.substr(0, 1024) + std::string(reinterpret_cast<char*>(raw), 76) + sub);
    ha = Open();
    ASSERT_NE(ha, nullptr);
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, 1);
    ASSERT_NE(h, nullptr);
    char buf[32] = "";
    const int16_t got = MsgCtrlValue(h, c.name, buf, sizeof buf, nullptr);
    // Zero-filled, so the control text is followed by NULs up to 1024 bytes. The read below asks
    // for no record and no text, just the control information.
    std::string all(1024, '\0');
    ASSERT_NE(ha->pOps->MsgRead(h, nullptr, 0, 0, nullptr, 1024, reinterpret_cast<uint8_t*>(all.data())),
              0xFFFFFFFFu);
    std::string_view fromAll;
    const bool inAll = ctrl::CtrlValueOf(all, c.name, &fromAll);
    EXPECT_EQ(got, c.value != nullptr ? 1 : 0);
    EXPECT_EQ(inAll, c.value != nullptr);
    if (c.value != nullptr) {
      EXPECT_STREQ(buf, c.value);
      EXPECT_EQ(fromAll, c.value);
    }
    ha->pOps->MsgClose(h);
    ha->pOps->AreaClose(ha);
  }
}

// A kill leaves a gap: the total drops to 2 while the highest number stays 3, and later messages
// are not renumbered.
TEST_F(JamDriver, KillKeepsNumbersAndMarksHeaderAndRecord) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(ha, Post{}), static_cast<MSGNUM>(i + 1));
  const uint32_t modBefore = U32(File(".jhr"), 8);
  // Index records are 8 bytes, so message 2 has its CRC at 8 and its header offset at 12.
  const uint32_t off2 = U32(File(".jdx"), 12);
  ASSERT_EQ(ha->pOps->MsgKill(ha, 2), 0);
  EXPECT_EQ(AreaPendingKills(ha), 0u);  // without the area lock it is written at once
  EXPECT_EQ(ha->dwMsgTotal, 2u);
  EXPECT_EQ(ha->dwMsgHighest, 3u);
  Read r;
  uint16_t err = 0;
  EXPECT_FALSE(ReadMsg(ha, 2, r, &err));
  EXPECT_EQ(err, AE_DELETED);
  EXPECT_TRUE(ReadMsg(ha, 3, r));
  EXPECT_EQ(ha->pOps->UidToNum(ha, 2, UMATCH_EXACT), 0u);
  // With 2 gone, the exact match fails, the upward search gives 3 and the downward one 1.
  EXPECT_EQ(ha->pOps->UidToNum(ha, 2, UMATCH_UP), 3u);
  EXPECT_EQ(ha->pOps->UidToNum(ha, 2, UMATCH_DOWN), 1u);
  // Killing the same message again fails, as does a number beyond the highest; the latter reports
  // AE_MISSING, unlike the AE_DELETED of a read of a killed one.
  EXPECT_EQ(ha->pOps->MsgKill(ha, 2), -1);
  EXPECT_EQ(ha->pOps->MsgKill(ha, 9), -1);
  EXPECT_EQ(apiErr, AE_MISSING);
  ha->pOps->AreaClose(ha);
  const std::string jhr = File(".jhr");
  const std::string jdx = File(".jdx");
  EXPECT_EQ(U32(jdx, 8), 0xFFFFFFFFu);  // ToCRC
  EXPECT_EQ(U32(jdx, 12), off2);        // HdrOffset kept
  EXPECT_NE(U32(jhr, off2 + 52) & jam::MSG_DELETED, 0u);
  EXPECT_EQ(U32(jhr, 12), 2u);
  // The counter at offset 8 of the fixed header goes up by one for the kill.
  EXPECT_EQ(U32(jhr, 8), modBefore + 1);
}

TEST_F(JamDriver, KillsUnderTheLockWaitForTheFlush) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  for (int i = 0; i < 4; ++i) ASSERT_NE(Write(ha, Post{}), 0u);
  // Header file and index joined, in that order; the last 32 bytes are thus the four index
  // records, which are cut out again below.
  const std::string before = File(".jhr") + File(".jdx");
  ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
  ASSERT_EQ(ha->pOps->MsgKill(ha, 1), 0);
  ASSERT_EQ(ha->pOps->MsgKill(ha, 3), 0);
  EXPECT_EQ(AreaPendingKills(ha), 2u);
  EXPECT_EQ(File(".jhr") + File(".jdx"), before);
  Read r;
  uint16_t err = 0;
  // The handle already treats the message as deleted although the files have not changed.
  EXPECT_FALSE(ReadMsg(ha, 3, r, &err));
  EXPECT_EQ(err, AE_DELETED);
  const uint32_t mod = U32(File(".jhr"), 8);
  ASSERT_EQ(AreaFlush(ha), 0);
  EXPECT_EQ(AreaPendingKills(ha), 0u);
  EXPECT_EQ(U32(File(".jhr"), 8), mod + 1);  // the fixed header once
  EXPECT_EQ(U32(File(".jhr"), 12), 2u);
  // Records 1 and 3 lose their ToCRC and keep their HdrOffset; 2 and 4 are as they were.
  const std::string jdxBefore = before.substr(before.size() - 32);
  const std::string jdxAfter = File(".jdx");
  for (int p = 0; p < 4; ++p) {
    const bool killed = p == 0 || p == 2;
    EXPECT_EQ(U32(jdxAfter, p * 8), killed ? 0xFFFFFFFFu : U32(jdxBefore, p * 8)) << p;
    EXPECT_EQ(U32(jdxAfter, p * 8 + 4), U32(jdxBefore, p * 8 + 4)) << p;
  }
  ASSERT_EQ(ha->pOps->AreaUnlock(ha), 0);
  ha->pOps->AreaClose(ha);
  // Opened anew so that the result comes from the files and not from what the old handle
  // remembered.
  ha = Open();
  EXPECT_EQ(ha->dwMsgTotal, 2u);
  EXPECT_TRUE(ReadMsg(ha, 2, r));
  EXPECT_TRUE(ReadMsg(ha, 4, r));
  EXPECT_FALSE(ReadMsg(ha, 1, r));
}

// A replacement writes a new header and points the index record at it; the old header stays in
// place, marked deleted and with a text length of 0.
TEST_F(JamDriver, ReplacementAppendsAndRetiresTheOldHeader) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(Write(ha, Post{}), 1u);
  ASSERT_EQ(Write(ha, Post{}), 2u);
  const uint32_t oldOff = U32(File(".jdx"), 12);
  Post p;
  p.subject = "Changed";
  p.text = "A longer text than before\r";
  ASSERT_EQ(Write(ha, p, 2), 2u);
  EXPECT_EQ(ha->dwMsgTotal, 2u);
  EXPECT_EQ(ha->dwMsgHighest, 2u);
  Read r;
  ASSERT_TRUE(ReadMsg(ha, 2, r));
  EXPECT_STREQ(r.mi.szSubject, "Changed");
  EXPECT_EQ(r.text, p.text);
  ha->pOps->AreaClose(ha);
  const std::string jhr = File(".jhr");
  const uint32_t newOff = U32(File(".jdx"), 12);
  // The new header lies behind the old one, so it was appended and not written over it.
  EXPECT_GT(newOff, oldOff);
  EXPECT_NE(U32(jhr, oldOff + 52) & jam::MSG_DELETED, 0u);
  EXPECT_EQ(U32(jhr, oldOff + 64), 0u);  // TxtLen of the old header
  EXPECT_EQ(U32(jhr, newOff + 48), 2u);
  // Still 2: the retired header does not count as a message, nor does the replacement count as an
  // extra one.
  EXPECT_EQ(U32(jhr, 12), 2u);
}

TEST_F(JamDriver, UpperCaseFilesOfDosAreOpened) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(Write(ha, Post{}), 1u);
  ha->pOps->AreaClose(ha);
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) {
    std::string up = ext;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the extension changes case. The test needs a file system that tells upper from lower
    // case, or the last check could not hold.
    std::filesystem::rename(base_ + ext, base_ + up);
  }
  ha = Open();
  ASSERT_NE(ha, nullptr);
  Read r;
  EXPECT_TRUE(ReadMsg(ha, 1, r));
  // The post must go into the upper-case files; the check after the close shows that no lower-case
  // .jhr was created beside them.
  EXPECT_EQ(Write(ha, Post{}), 2u);
  ha->pOps->AreaClose(ha);
  EXPECT_FALSE(std::filesystem::exists(base_ + ".jhr"));
}

// Each message gets a different kind of damage, so the three checks are tried independently. The
// area itself still opens.
TEST_F(JamDriver, DamagedHeadersReadAsErrors) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_NE(Write(ha, Post{}), 0u);
  ha->pOps->AreaClose(ha);
  std::string jhr = File(".jhr");
  const std::string jdx = File(".jdx");
  const uint32_t off1 = U32(jdx, 4), off2 = U32(jdx, 12), off3 = U32(jdx, 20);
  jhr[off1] = 'X';                                            // signature
  // 3 bytes cannot hold even the 8-byte head of one subfield.
  util::PutU32(reinterpret_cast<uint8_t*>(jhr.data()) + off2 + 8, 3);  // SubfieldLen
  // The index position says message 3, the header now says 7.
  util::PutU32(reinterpret_cast<uint8_t*>(jhr.data()) + off3 + 48, 7); // MessageNumber
  WriteFile(base_ + ".jhr", jhr);
  ha = Open();
  ASSERT_NE(ha, nullptr);
  for (MSGNUM n : {1u, 2u, 3u}) {
    Read r;
    uint16_t err = 0;
    EXPECT_FALSE(ReadMsg(ha, n, r, &err)) << n;
    // The code was taken right after MsgOpen, so the damage is found at the open, before any text
    // is read.
    EXPECT_EQ(err, AE_READ) << n;
  }
}

// The mark reads as 0 and setting it is refused as a bad argument; the next UID of an empty base
// is 1.
TEST_F(JamDriver, HighWaterMarkIsNone) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->pOps->HwmGet(ha), 0u);
  EXPECT_EQ(ha->pOps->HwmSet(ha, 1), -1);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  EXPECT_EQ(ha->pOps->NextUid(ha), 1u);
}

TEST_F(JamDriver, ReadOnlyRefusesChanges) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(Write(ha, Post{}), 1u);
  ha->pOps->AreaClose(ha);
  const std::string before = File(".jhr") + File(".jdx") + File(".jdt");
  ha = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, AREA_JAM);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->pOps->MsgOpen(ha, OPEN_NEW, 0), nullptr);
  EXPECT_EQ(apiErr, AE_MODE);
  EXPECT_EQ(ha->pOps->MsgKill(ha, 1), -1);
  EXPECT_EQ(apiErr, AE_MODE);
  // Locking is allowed in read-only mode. The area is then closed without an unlock, and the
  // comparison at the end shows that neither step altered these files.
  ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
  Read r;
  EXPECT_TRUE(ReadMsg(ha, 1, r));
  ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
  EXPECT_EQ(File(".jhr") + File(".jdx") + File(".jdt"), before);
}

// What a crash between the steps of a post, a kill or a replacement leaves,
// set right by the next walk of every number under the lock (as the filter's
// scan makes one), and told as a rebuild.
TEST_F(JamDriver, WalkUnderTheLockMendsCountsAndCrcs) {
  HAREA ha = Open(AOPEN_NEW);
  ASSERT_NE(ha, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_NE(Write(ha, Post{}), 0u);
  ha->pOps->AreaClose(ha);
  std::string jhr = File(".jhr");
  std::string jdx = File(".jdx");
  // 7 where three messages exist, so a recount has something to correct.
  util::PutU32(reinterpret_cast<uint8_t*>(jhr.data()) + 12, 7);        // ActiveMsgs
  util::PutU32(reinterpret_cast<uint8_t*>(jdx.data()) + 8, 0x1234);    // ToCRC of message 2
  WriteFile(base_ + ".jhr", jhr);
  // 24 bytes of whole records plus 3 stray ones; taking the lock must cut the file back to 24.
  WriteFile(base_ + ".jdx", jdx + "abc");  // a record cut short
  ha = Open();
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
  uint32_t msgs = 0;
  EXPECT_EQ(AreaTakeRebuilt(ha, &msgs), 1);  // the short record, at the lock
  EXPECT_EQ(File(".jdx").size(), 24u);
  Read r;
  // The reads are the walk: each number up to the highest is visited under the lock, and the flush
  // after it stores the corrected count and CRC.
  for (MSGNUM n = 1; n <= ha->dwMsgHighest; ++n) EXPECT_TRUE(ReadMsg(ha, n, r));
  ASSERT_EQ(AreaFlush(ha), 0);
  // The first call took the notice for the short record, so this 1 stands for the mending done by
  // the walk.
  EXPECT_EQ(AreaTakeRebuilt(ha, &msgs), 1);
  EXPECT_EQ(msgs, 3u);
  EXPECT_EQ(U32(File(".jhr"), 12), 3u);
  EXPECT_EQ(U32(File(".jdx"), 8), jam::JamCrcLower("bob receiver"));
  ha->pOps->AreaClose(ha);
  std::vector<std::string> faults;
  ASSERT_EQ(AreaCheck(base_.c_str(), AREA_JAM,
                      [](const char* t, void* pv) { static_cast<std::vector<std::string>*>(pv)->push_back(t); },
                      &faults),
            0);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(faults.empty()) << faults.front();

  // A walk that stops before the end counts nothing: the count is left as it
  // is. One that passes over a few numbers counts those itself.
  auto walk = [&](std::vector<MSGNUM> numbers, uint16_t* rebuilt) {
    // The count is set to 9 before each walk: 9 afterwards means it was left alone, 3 that it was
    // counted again.
    std::string bytes = File(".jhr");
    util::PutU32(reinterpret_cast<uint8_t*>(bytes.data()) + 12, 9);
    WriteFile(base_ + ".jhr", bytes);
    HAREA a = Open();
    // 0 matches neither expected count, so a failed open or lock fails the test too.
    if (a == nullptr || a->pOps->AreaLock(a) != 0) return 0u;
    for (MSGNUM n : numbers) ReadMsg(a, n, r);
    AreaFlush(a);
    *rebuilt = AreaTakeRebuilt(a, &msgs);
    a->pOps->AreaClose(a);
    return U32(File(".jhr"), 12);
  };
  uint16_t rebuilt = 0;
  // Message 3 is not reached, so the walk is incomplete and the wrong count stays.
  EXPECT_EQ(walk({1, 2}, &rebuilt), 9u);
  EXPECT_EQ(rebuilt, 0);
  // Message 1 is passed over but the walk reaches the highest number, so the count is corrected
  // with message 1 included.
  EXPECT_EQ(walk({2, 3}, &rebuilt), 3u);
  EXPECT_EQ(rebuilt, 1);
}

}  // namespace
