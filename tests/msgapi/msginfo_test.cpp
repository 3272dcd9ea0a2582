/*
 * Checks how the NODEADDR, DOSSTAMP and MSGINFO records are turned into stored bytes and back,
 * with the low byte of each number first. The tests of the small records use hand-written byte
 * arrays. Those of MSGINFO run from two tables, kNumFields and kTextFields, plus kReplyLinks,
 * which hold the expected offsets and widths. One test proves that these tile the record, which
 * the encode and decode tests rely on to reach each byte. A last test compares a few fields with
 * literal bytes, independent of the tables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msgapi/msgapi.h"

namespace {

TEST(NodeAddr, EncodeDecodeEveryOffset) {
  const NODEADDR na{0x0102, 0x0304, 0x0506, 0x0708};
  const uint8_t bytes[NODEADDR_SIZE] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07};
  uint8_t out[NODEADDR_SIZE + 1];
  // A guard byte just past the record: it must still be 0xEE after the encode, or the encoder
  // wrote too far.
  out[NODEADDR_SIZE] = 0xEE;
  NodeAddrEncode(na, out);
  EXPECT_EQ(std::memcmp(out, bytes, NODEADDR_SIZE), 0);
  EXPECT_EQ(out[NODEADDR_SIZE], 0xEE);
  const NODEADDR back = NodeAddrDecode(bytes);
  EXPECT_EQ(back.wZone, 0x0102);
  EXPECT_EQ(back.wNet, 0x0304);
  EXPECT_EQ(back.wNode, 0x0506);
  EXPECT_EQ(back.wPoint, 0x0708);
}

TEST(DosStamp, EncodeDecodeEveryOffset) {
  const DOSSTAMP st{0x1C25, 0x6883};
  const uint8_t bytes[DOSSTAMP_SIZE] = {0x25, 0x1C, 0x83, 0x68};
  uint8_t out[DOSSTAMP_SIZE + 1];
  out[DOSSTAMP_SIZE] = 0xEE;
  DosStampEncode(st, out);
  EXPECT_EQ(std::memcmp(out, bytes, DOSSTAMP_SIZE), 0);
  EXPECT_EQ(out[DOSSTAMP_SIZE], 0xEE);
  const DOSSTAMP back = DosStampDecode(bytes);
  EXPECT_EQ(back.wDate, 0x1C25);
  EXPECT_EQ(back.wTime, 0x6883);
}

// One numeric field of MSGINFO: where it is stored and how to reach it.
struct NumField {
  const char* name;
  size_t offset;
  size_t width;
  uint32_t MSGINFO::*u32;  // one of these three is set
  uint16_t MSGINFO::*u16;
  // Returns the field's value, after storing *v when set is true. v may be null when set is false,
  // which is how GetNum calls it.
  uint16_t (*sub)(MSGINFO&, uint16_t*, bool set);
};

// Accessors for fields inside the nested records and the reply-link array.
template <NODEADDR MSGINFO::*A, uint16_t NODEADDR::*F>
uint16_t AddrField(MSGINFO& mi, uint16_t* v, bool set) {
  if (set) (mi.*A).*F = *v;
  return (mi.*A).*F;
}
// C++ has no member pointer that reaches through a nested struct, so each such field gets its own
// instantiation, whose plain function pointer fits NumField::sub.
template <DOSSTAMP MSGINFO::*S, uint16_t DOSSTAMP::*F>
uint16_t StampField(MSGINFO& mi, uint16_t* v, bool set) {
  if (set) (mi.*S).*F = *v;
  return (mi.*S).*F;
}

// Offsets are literals, not offsetof, so a change in the encoder's layout shows as a failure. The
// jump from dwReplyTo (174 + 4 = 178) to dwFrameUid at 214 is the reply links' place; the other
// jumps are text fields.
const NumField kNumFields[] = {
    {"dwAttrib", 0, 4, &MSGINFO::dwAttrib, nullptr, nullptr},
    {"naOrig.wZone", 148, 2, nullptr, nullptr, AddrField<&MSGINFO::naOrig, &NODEADDR::wZone>},
    {"naOrig.wNet", 150, 2, nullptr, nullptr, AddrField<&MSGINFO::naOrig, &NODEADDR::wNet>},
    {"naOrig.wNode", 152, 2, nullptr, nullptr, AddrField<&MSGINFO::naOrig, &NODEADDR::wNode>},
    {"naOrig.wPoint", 154, 2, nullptr, nullptr, AddrField<&MSGINFO::naOrig, &NODEADDR::wPoint>},
    {"naDest.wZone", 156, 2, nullptr, nullptr, AddrField<&MSGINFO::naDest, &NODEADDR::wZone>},
    {"naDest.wNet", 158, 2, nullptr, nullptr, AddrField<&MSGINFO::naDest, &NODEADDR::wNet>},
    {"naDest.wNode", 160, 2, nullptr, nullptr, AddrField<&MSGINFO::naDest, &NODEADDR::wNode>},
    {"naDest.wPoint", 162, 2, nullptr, nullptr, AddrField<&MSGINFO::naDest, &NODEADDR::wPoint>},
    {"stWritten.wDate", 164, 2, nullptr, nullptr, StampField<&MSGINFO::stWritten, &DOSSTAMP::wDate>},
    {"stWritten.wTime", 166, 2, nullptr, nullptr, StampField<&MSGINFO::stWritten, &DOSSTAMP::wTime>},
    {"stArrived.wDate", 168, 2, nullptr, nullptr, StampField<&MSGINFO::stArrived, &DOSSTAMP::wDate>},
    {"stArrived.wTime", 170, 2, nullptr, nullptr, StampField<&MSGINFO::stArrived, &DOSSTAMP::wTime>},
    {"wReserved", 172, 2, nullptr, &MSGINFO::wReserved, nullptr},
    {"dwReplyTo", 174, 4, &MSGINFO::dwReplyTo, nullptr, nullptr},
    {"dwFrameUid", 214, 4, &MSGINFO::dwFrameUid, nullptr, nullptr},
};

struct TextField {
  const char* name;
  size_t offset;
  // The whole array, bytes after a terminator included.
  size_t width;
  char* (*get)(MSGINFO&);
};

const TextField kTextFields[] = {
    {"szFrom", 4, 36, [](MSGINFO& mi) { return mi.szFrom; }},
    {"szTo", 40, 36, [](MSGINFO& mi) { return mi.szTo; }},
    {"szSubject", 76, 72, [](MSGINFO& mi) { return mi.szSubject; }},
    {"szAsciiDate", 218, 20, [](MSGINFO& mi) { return mi.szAsciiDate; }},
};

// Nine links of 4 bytes each, offsets 178 to 213.
constexpr size_t kReplyLinks = 178;

// Builds the number from the highest byte down, so the result does not depend on the host's byte
// order: FA 00 with width 2 gives 250. The width must not exceed 4.
uint32_t Le(const uint8_t* p, size_t width) {
  uint32_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

uint32_t GetNum(const NumField& f, MSGINFO& mi) {
  if (f.u32 != nullptr) return mi.*f.u32;
  if (f.u16 != nullptr) return mi.*f.u16;
  return f.sub(mi, nullptr, false);
}

void SetNum(const NumField& f, MSGINFO& mi, uint32_t v) {
  if (f.u32 != nullptr) {
    mi.*f.u32 = v;
  } else if (f.u16 != nullptr) {
    // Keeps the low 16 bits, so a Distinct value still matches its first two stored bytes: at
    // offset 148, 0x98979695 becomes 0x9695, stored as 95 96.
    mi.*f.u16 = static_cast<uint16_t>(v);
  } else {
    uint16_t w = static_cast<uint16_t>(v);
    f.sub(mi, &w, true);
  }
}

// The value of the field at this offset whose stored bytes are offset + 1,
// offset + 2, ...: unequal within a field (a swapped order shows) and unlike
// those of any other field (a wrong offset shows).
uint32_t Distinct(size_t offset) {
  uint32_t v = 0;
  for (size_t j = 4; j-- > 0;) v = (v << 8) | static_cast<uint8_t>(offset + j + 1);
  return v;
}

TEST(MsgInfo, FieldTableCoversAll238BytesWithoutGaps) {
  // Each field once, in order, back to back: the table above is the layout.
  std::string covered(MSGINFO_SIZE, '.');
  auto mark = [&](size_t off, size_t width) {
    for (size_t i = off; i < off + width; ++i) {
      // Guards the index into covered. A failed ASSERT leaves only this lambda, so the test goes
      // on to the marks after it.
      ASSERT_LT(i, MSGINFO_SIZE);
      EXPECT_EQ(covered[i], '.') << "byte " << i << " twice";
      covered[i] = 'x';
    }
  };
  for (const NumField& f : kNumFields) mark(f.offset, f.width);
  for (const TextField& f : kTextFields) mark(f.offset, f.width);
  mark(kReplyLinks, 36);
  // A dot left over is a byte no field claims; overlaps were reported in mark.
  EXPECT_EQ(covered, std::string(MSGINFO_SIZE, 'x'));
}

TEST(MsgInfo, EncodePutsEveryFieldAtItsOffset) {
  MSGINFO mi;
  for (const NumField& f : kNumFields) SetNum(f, mi, Distinct(f.offset));
  // Each step adds one to all four bytes without a carry: link 0 is A0B0C0D0, link 1 is A1B1C1D1.
  // Links swapped or bytes reversed would therefore show.
  for (size_t i = 0; i < 9; ++i) mi.adwReplyLinks[i] = 0xA0B0C0D0u + 0x01010101u * static_cast<uint32_t>(i);
  for (const TextField& f : kTextFields) {
    char* text = f.get(mi);
    // Fills the full width with no zero byte, so an encoder that stopped at a terminator or forced
    // one at the end would fail the memcmp below.
    for (size_t i = 0; i < f.width; ++i) text[i] = static_cast<char>(f.offset + i * 3 + 1);
  }

  uint8_t out[MSGINFO_SIZE + 1];
  std::memset(out, 0xEE, sizeof out);
  MsgInfoEncode(mi, out);
  EXPECT_EQ(out[MSGINFO_SIZE], 0xEE) << "written past the record";

  for (const NumField& f : kNumFields) {
    for (size_t j = 0; j < f.width; ++j) {
      EXPECT_EQ(out[f.offset + j], static_cast<uint8_t>(f.offset + j + 1)) << f.name << " byte " << j;
    }
  }
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(Le(out + kReplyLinks + 4 * i, 4), mi.adwReplyLinks[i]) << "adwReplyLinks " << i;
  }
  for (const TextField& f : kTextFields) {
    EXPECT_EQ(std::memcmp(out + f.offset, f.get(mi), f.width), 0) << f.name;
  }
}

TEST(MsgInfo, DecodeTakesEveryFieldFromItsOffset) {
  uint8_t in[MSGINFO_SIZE];
  // 7 is odd and the record is shorter than 256 bytes, so no two bytes are equal and a field read
  // from a wrong offset cannot match. Byte 35 comes out as 0 (35 * 7 + 11 = 256), inside szFrom,
  // so the four bytes after that zero must survive the decode too.
  for (size_t i = 0; i < MSGINFO_SIZE; ++i) in[i] = static_cast<uint8_t>(i * 7 + 11);
  MSGINFO mi = MsgInfoDecode(in);

  for (const NumField& f : kNumFields) EXPECT_EQ(GetNum(f, mi), Le(in + f.offset, f.width)) << f.name;
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(mi.adwReplyLinks[i], Le(in + kReplyLinks + 4 * i, 4)) << "adwReplyLinks " << i;
  }
  // Text fields come back as the stored bytes, unterminated ones included.
  for (const TextField& f : kTextFields) {
    EXPECT_EQ(std::memcmp(f.get(mi), in + f.offset, f.width), 0) << f.name;
  }

  // The round trip must give the same bytes back, wReserved and text after a zero included;
  // nothing may be tidied on the way.
  uint8_t again[MSGINFO_SIZE];
  MsgInfoEncode(mi, again);
  EXPECT_EQ(std::memcmp(again, in, MSGINFO_SIZE), 0);
}

// Only fields set here are compared, so the rest of the record does not matter.
TEST(MsgInfo, KnownBytes) {
  // A few fields checked against bytes written out by hand.
  MSGINFO mi;
  mi.dwAttrib = 0x0000010D;
  std::strcpy(mi.szFrom, "Ann");
  mi.naDest.wZone = 2;
  mi.naDest.wNet = 250;
  mi.dwReplyTo = 0x12345678;
  mi.adwReplyLinks[8] = 0x9ABCDEF0;
  std::strcpy(mi.szAsciiDate, "05 Jan 94  13:04:06");
  uint8_t out[MSGINFO_SIZE];
  MsgInfoEncode(mi, out);
  const uint8_t attrib[] = {0x0D, 0x01, 0x00, 0x00};
  const uint8_t from[] = {'A', 'n', 'n', 0};
  const uint8_t dest[] = {0x02, 0x00, 0xFA, 0x00};
  const uint8_t reply[] = {0x78, 0x56, 0x34, 0x12};
  const uint8_t link9[] = {0xF0, 0xDE, 0xBC, 0x9A};
  EXPECT_EQ(std::memcmp(out + 0, attrib, 4), 0);
  EXPECT_EQ(std::memcmp(out + 4, from, 4), 0);
  EXPECT_EQ(std::memcmp(out + 156, dest, 4), 0);
  EXPECT_EQ(std::memcmp(out + 174, reply, 4), 0);
  // The last link, index 8: 178 + 8 * 4 = 210.
  EXPECT_EQ(std::memcmp(out + 210, link9, 4), 0);
  // 19 characters and the terminator fill the 20-byte field exactly.
  EXPECT_EQ(std::memcmp(out + 218, "05 Jan 94  13:04:06", 20), 0);
}

}  // namespace
