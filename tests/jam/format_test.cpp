// The stored JAM records byte by byte, each field at the offset and width the
// format's tables give (the expected bytes are written here by hand, not by
// our encoder), the subfield list, the CRC and the attribute bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jam/jam_types.h"

namespace {

using namespace std::string_literals;

// One field of a record: where it is, how wide, and how to reach it.
template <typename Rec>
struct Field {
  const char* name;
  size_t offset;
  size_t width;  // 2 or 4
  std::function<uint32_t&(Rec&)> u32;
  std::function<uint16_t&(Rec&)> u16;
};

void PutLe(std::vector<uint8_t>& buf, size_t at, size_t width, uint32_t v) {
  for (size_t i = 0; i < width; ++i) buf[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A value that differs in every byte, and from field to field.
uint32_t Marker(size_t i, size_t width) {
  const uint32_t v = 0x11223344u + static_cast<uint32_t>(i) * 0x01010101u;
  return width == 2 ? (v & 0xFFFF) : v;
}

// Decode sees each field's bytes where the table puts them, and encode puts
// each field there; nothing else of the record is touched by a field.
template <typename Rec, size_t Size>
void CheckFields(const std::vector<Field<Rec>>& fields, void (*encode)(const Rec&, uint8_t*),
                 Rec (*decode)(const uint8_t*)) {
  std::vector<uint8_t> raw(Size, 0);
  for (size_t i = 0; i < fields.size(); ++i)
    PutLe(raw, fields[i].offset, fields[i].width, Marker(i, fields[i].width));
  Rec r = decode(raw.data());
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i].name);
    const uint32_t got = fields[i].width == 2 ? fields[i].u16(r) : fields[i].u32(r);
    EXPECT_EQ(got, Marker(i, fields[i].width));
  }
  std::vector<uint8_t> out(Size, 0xEE);
  encode(r, out.data());
  EXPECT_EQ(out, raw);
}

TEST(JamFormat, FixedHeaderFieldsAtTheirOffsets) {
  using jam::JAMFIXEDHDR;
  const std::vector<Field<JAMFIXEDHDR>> fields = {
      {"Signature", 0, 4, [](JAMFIXEDHDR& h) -> uint32_t& { return h.dwSignature; }, {}},
      {"DateCreated", 4, 4, [](JAMFIXEDHDR& h) -> uint32_t& { return h.dwDateCreated; }, {}},
      {"ModCounter", 8, 4, [](JAMFIXEDHDR& h) -> uint32_t& { return h.dwModCounter; }, {}},
      {"ActiveMsgs", 12, 4, [](JAMFIXEDHDR& h) -> uint32_t& { return h.dwActiveMsgs; }, {}},
      {"PasswordCRC", 16, 4, [](JAMFIXEDHDR& h) -> uint32_t& { return h.dwPasswordCrc; }, {}},
      {"BaseMsgNum", 20, 4, [](JAMFIXEDHDR& h) -> uint32_t& { return h.dwBaseMsgNum; }, {}},
  };
  CheckFields<JAMFIXEDHDR, jam::FIXEDHDR_SIZE>(fields, jam::FixedHdrEncode, jam::FixedHdrDecode);
}

TEST(JamFormat, ANewFixedHeaderIsTheFormatsDefault) {
  // 'J' 'A' 'M' 0, no password, the first number 1, the reserved bytes zero.
  uint8_t out[jam::FIXEDHDR_SIZE];
  std::memset(out, 0xEE, sizeof out);
  jam::FixedHdrEncode(jam::JAMFIXEDHDR{}, out);
  const uint8_t head[24] = {'J', 'A', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, head, sizeof head), 0);
  for (size_t i = 24; i < sizeof out; ++i) ASSERT_EQ(out[i], 0) << "reserved byte " << i;
}

TEST(JamFormat, MessageHeaderFieldsAtTheirOffsets) {
  using jam::JAMMSGHDR;
  auto w = [](uint32_t JAMMSGHDR::*m) {
    return std::function<uint32_t&(JAMMSGHDR&)>([m](JAMMSGHDR& h) -> uint32_t& { return h.*m; });
  };
  auto h16 = [](uint16_t JAMMSGHDR::*m) {
    return std::function<uint16_t&(JAMMSGHDR&)>([m](JAMMSGHDR& h) -> uint16_t& { return h.*m; });
  };
  const std::vector<Field<JAMMSGHDR>> fields = {
      {"Signature", 0, 4, w(&JAMMSGHDR::dwSignature), {}},
      {"Revision", 4, 2, {}, h16(&JAMMSGHDR::wRevision)},
      {"ReservedWord", 6, 2, {}, h16(&JAMMSGHDR::wReservedWord)},
      {"SubfieldLen", 8, 4, w(&JAMMSGHDR::dwSubfieldLen), {}},
      {"TimesRead", 12, 4, w(&JAMMSGHDR::dwTimesRead), {}},
      {"MSGIDcrc", 16, 4, w(&JAMMSGHDR::dwMsgIdCrc), {}},
      {"REPLYcrc", 20, 4, w(&JAMMSGHDR::dwReplyCrc), {}},
      {"ReplyTo", 24, 4, w(&JAMMSGHDR::dwReplyTo), {}},
      {"Reply1st", 28, 4, w(&JAMMSGHDR::dwReply1st), {}},
      {"ReplyNext", 32, 4, w(&JAMMSGHDR::dwReplyNext), {}},
      {"DateWritten", 36, 4, w(&JAMMSGHDR::dwDateWritten), {}},
      {"DateReceived", 40, 4, w(&JAMMSGHDR::dwDateReceived), {}},
      {"DateProcessed", 44, 4, w(&JAMMSGHDR::dwDateProcessed), {}},
      {"MessageNumber", 48, 4, w(&JAMMSGHDR::dwMessageNumber), {}},
      {"Attribute", 52, 4, w(&JAMMSGHDR::dwAttribute), {}},
      {"Attribute2", 56, 4, w(&JAMMSGHDR::dwAttribute2), {}},
      {"Offset", 60, 4, w(&JAMMSGHDR::dwTxtOffset), {}},
      {"TxtLen", 64, 4, w(&JAMMSGHDR::dwTxtLen), {}},
      {"PasswordCRC", 68, 4, w(&JAMMSGHDR::dwPasswordCrc), {}},
      {"Cost", 72, 4, w(&JAMMSGHDR::dwCost), {}},
  };
  CheckFields<JAMMSGHDR, jam::MSGHDR_SIZE>(fields, jam::MsgHdrEncode, jam::MsgHdrDecode);
}

TEST(JamFormat, IndexAndLastReadFieldsAtTheirOffsets) {
  using jam::JAMIDXREC;
  using jam::JAMLASTREAD;
  const std::vector<Field<JAMIDXREC>> idx = {
      {"ToCRC", 0, 4, [](JAMIDXREC& r) -> uint32_t& { return r.dwToCrc; }, {}},
      {"HdrOffset", 4, 4, [](JAMIDXREC& r) -> uint32_t& { return r.dwHdrOffset; }, {}},
  };
  CheckFields<JAMIDXREC, jam::IDXREC_SIZE>(idx, jam::IdxRecEncode, jam::IdxRecDecode);
  const std::vector<Field<JAMLASTREAD>> lr = {
      {"UserCRC", 0, 4, [](JAMLASTREAD& r) -> uint32_t& { return r.dwUserCrc; }, {}},
      {"UserID", 4, 4, [](JAMLASTREAD& r) -> uint32_t& { return r.dwUserId; }, {}},
      {"LastReadMsg", 8, 4, [](JAMLASTREAD& r) -> uint32_t& { return r.dwLastReadMsg; }, {}},
      {"HighReadMsg", 12, 4, [](JAMLASTREAD& r) -> uint32_t& { return r.dwHighReadMsg; }, {}},
  };
  CheckFields<JAMLASTREAD, jam::LASTREAD_SIZE>(lr, jam::LastReadEncode, jam::LastReadDecode);
  // Both fields all ones, and only that, names no header.
  EXPECT_TRUE((JAMIDXREC{0xFFFFFFFFu, 0xFFFFFFFFu}.NamesNoHeader()));
  EXPECT_FALSE((JAMIDXREC{0xFFFFFFFFu, 1024}.NamesNoHeader()));
  EXPECT_FALSE((JAMIDXREC{0x12345678u, 0xFFFFFFFFu}.NamesNoHeader()));
}

TEST(JamFormat, SubfieldsAddUpOrAreDamage) {
  // LoID 2 (sender) "Ann", then LoID 2000 (a kludge) "X: 1": by hand.
  const std::string two = "\x02\x00\x00\x00\x03\x00\x00\x00"s + "Ann" +
                          "\xD0\x07\x00\x00\x04\x00\x00\x00"s + "X: 1";
  std::vector<jam::JAMSUBFIELD> sf;
  ASSERT_TRUE(jam::SubfieldsParse(two, sf));
  ASSERT_EQ(sf.size(), 2u);
  EXPECT_EQ(sf[0].wLoId, jam::SF_SENDERNAME);
  EXPECT_EQ(sf[0].data, "Ann");
  EXPECT_EQ(sf[1].wLoId, jam::SF_FTSKLUDGE);
  EXPECT_EQ(sf[1].data, "X: 1");
  EXPECT_EQ(jam::SubfieldsEncode(sf), two);
  EXPECT_TRUE(jam::SubfieldsParse("", sf));
  EXPECT_TRUE(sf.empty());
  const std::string emptyData = "\x06\x00\x00\x00\x00\x00\x00\x00"s;  // a subject of no bytes
  ASSERT_TRUE(jam::SubfieldsParse(emptyData, sf));
  ASSERT_EQ(sf.size(), 1u);
  EXPECT_EQ(sf[0].data, "");

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case damaged[] = {
      {"a head cut short", two.substr(0, two.size() - 4 - 8 + 3)},
      {"data past the end", two.substr(0, two.size() - 1)},
      {"a length near 4 GB", "\x02\x00\x00\x00\xFF\xFF\xFF\xFF"s + "Ann"},
      {"bytes left over", two + "\x01"s},
  };
  for (const Case& c : damaged) EXPECT_FALSE(jam::SubfieldsParse(c.bytes, sf)) << c.name;
}

TEST(JamFormat, CrcIsTheUninvertedReflectedVariant) {
  EXPECT_EQ(jam::JamCrc("123456789"), 0x340BC6D9u);  // the format's check value
  EXPECT_EQ(jam::JamCrc(""), 0xFFFFFFFFu);
  EXPECT_EQ(jam::JamCrcLower(""), 0xFFFFFFFFu);
  // Only A-Z fold: "Joe User" and "joe user" agree; bytes above 127 stay.
  EXPECT_EQ(jam::JamCrcLower("Joe User"), jam::JamCrc("joe user"));
  EXPECT_EQ(jam::JamCrcLower("\xC4rger"), jam::JamCrc("\xC4rger"));
  EXPECT_NE(jam::JamCrcLower("\xC4rger"), jam::JamCrc("\xE4rger"));
  EXPECT_EQ(jam::JamCrcLower("[@Z]"), jam::JamCrc("[@z]"));
}

TEST(JamFormat, AttributeBitsMapToFtsBits) {
  struct Case {
    uint16_t fts;
    uint32_t jam;
  };
  const Case map[] = {
      {0x0001, 0x00000004u}, {0x0002, 0x00000100u}, {0x0004, 0x00000008u}, {0x0008, 0x00000010u},
      {0x0010, 0x00002000u}, {0x0020, 0x00000002u}, {0x0040, 0x00040000u}, {0x0080, 0x00000020u},
      {0x0100, 0x00000001u}, {0x0200, 0x00000080u}, {0x0800, 0x00001000u}, {0x1000, 0x00010000u},
  };
  uint16_t allFts = 0;
  uint32_t allJam = 0;
  for (const Case& c : map) {
    EXPECT_EQ(jam::AttrFromFts(c.fts), c.jam) << std::hex << c.fts;
    EXPECT_EQ(jam::AttrToFts(c.jam), c.fts) << std::hex << c.jam;
    allFts = static_cast<uint16_t>(allFts | c.fts);
    allJam |= c.jam;
  }
  EXPECT_EQ(jam::AttrFromFts(allFts), allJam);
  // FTS-0001 bits without a JAM bit, and JAM bits without an FTS-0001 one.
  for (uint16_t none : {0x0400, 0x2000, 0x4000, 0x8000}) EXPECT_EQ(jam::AttrFromFts(none), 0u);
  EXPECT_EQ(jam::AttrToFts(jam::MSG_DELETED | jam::MSG_TYPEECHO | jam::MSG_LOCKED), 0u);
}

}  // namespace
