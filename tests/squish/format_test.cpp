// The stored records of a Squish base: every field at its own offset, and the
// rule a base header has to pass at open.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "squish/sq_types.h"

namespace {

using sq::BASEHDR;
using sq::FRAMEHDR;
using sq::IDXREC;

// Assembles a little-endian value byte by byte, so the result doesn't depend on the host's byte
// order. Only the top byte needs the cast: p[3] promotes to int, and a byte of 0x80 or more
// shifted by 24 would not fit a signed int. The bytes 53 44 AE AF give 0xAFAE4453.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// One row serves both directions: the encode checks read the field back at offset, and the decode
// checks lay value down there low byte first. A width of 2 is read with Le16 and anything else as
// 4 bytes, so value has to fit its width or the comparison fails.
struct Field {
  const char* name;
  size_t offset;
  int width;  // 2 or 4
  uint32_t value;
};

// Distinct values, each with distinct bytes, so that a swapped or shifted field shows.
const Field kBaseFields[] = {
    {"wBaseSize", 0, 2, 0x0302},       {"wBaseRsvd", 2, 2, 0x0504},
    {"dwMsgCount", 4, 4, 0x09080706},  {"dwTopMsg", 8, 4, 0x0D0C0B0A},
    {"dwProtect", 12, 4, 0x11100F0E},  {"dwHwm", 16, 4, 0x15141312},
    {"dwNextUid", 20, 4, 0x19181716},  {"foFirst", 104, 4, 0x21201F1E},
    {"foLast", 108, 4, 0x25242322},    {"foFreeHead", 112, 4, 0x29282726},
    {"foFreeTail", 116, 4, 0x2D2C2B2A}, {"foEof", 120, 4, 0x31302F2E},
    {"dwMsgLimit", 124, 4, 0x35343332}, {"wRetain", 128, 2, 0x3736},
    {"wFrameHdrSize", 130, 2, 0x3938},
};

// Holds the same values as kBaseFields, so a change to one has to be made in the other. The two
// byte arrays get rising runs instead, 0x80 to 0xCF and 0x40 to 0xBB, where a shift by even one
// byte changes what is found at each place.
BASEHDR DistinctBase() {
  BASEHDR bh;
  bh.wBaseSize = 0x0302;
  bh.wBaseRsvd = 0x0504;
  bh.dwMsgCount = 0x09080706;
  bh.dwTopMsg = 0x0D0C0B0A;
  bh.dwProtect = 0x11100F0E;
  bh.dwHwm = 0x15141312;
  bh.dwNextUid = 0x19181716;
  for (int i = 0; i < 80; ++i) bh.achBase[i] = static_cast<char>(0x80 + i);
  bh.foFirst = 0x21201F1E;
  bh.foLast = 0x25242322;
  bh.foFreeHead = 0x29282726;
  bh.foFreeTail = 0x2D2C2B2A;
  bh.foEof = 0x31302F2E;
  bh.dwMsgLimit = 0x35343332;
  bh.wRetain = 0x3736;
  bh.wFrameHdrSize = 0x3938;
  for (int i = 0; i < 124; ++i) bh.abBaseRsvd[i] = static_cast<uint8_t>(0x40 + i);
  return bh;
}

TEST(SqFormat, BaseHeaderEncodesEveryFieldAtItsOffset) {
  uint8_t out[sq::BASEHDR_SIZE];
  // 0xEE occurs in none of the expected bytes, so a byte the encoder leaves unwritten fails its
  // comparison instead of passing by chance. The table and the two loops below together cover
  // offsets 0 to 255 without a gap.
  std::memset(out, 0xEE, sizeof out);
  sq::BaseHdrEncode(DistinctBase(), out);
  for (const Field& f : kBaseFields) {
    const uint32_t got = f.width == 2 ? Le16(out + f.offset) : Le32(out + f.offset);
    EXPECT_EQ(got, f.value) << f.name;
  }
  for (int i = 0; i < 80; ++i) EXPECT_EQ(out[24 + i], 0x80 + i) << "achBase " << i;
  for (int i = 0; i < 124; ++i) EXPECT_EQ(out[132 + i], 0x40 + i) << "abBaseRsvd " << i;
}

// The input is laid out from the table and not by the encoder, so a mistake made alike in encoder
// and decoder can't cancel itself out.
TEST(SqFormat, BaseHeaderDecodesWhatWasWrittenByHand) {
  uint8_t in[sq::BASEHDR_SIZE] = {};
  for (const Field& f : kBaseFields) {
    // Low byte first: wBaseSize 0x0302 puts 0x02 at offset 0 and 0x03 at offset 1.
    for (int b = 0; b < f.width; ++b) in[f.offset + b] = static_cast<uint8_t>(f.value >> (8 * b));
  }
  for (int i = 0; i < 80; ++i) in[24 + i] = static_cast<uint8_t>(0x80 + i);
  for (int i = 0; i < 124; ++i) in[132 + i] = static_cast<uint8_t>(0x40 + i);
  const BASEHDR bh = sq::BaseHdrDecode(in);
  const BASEHDR want = DistinctBase();
  EXPECT_EQ(bh.wBaseSize, want.wBaseSize);
  EXPECT_EQ(bh.wBaseRsvd, want.wBaseRsvd);
  EXPECT_EQ(bh.dwMsgCount, want.dwMsgCount);
  EXPECT_EQ(bh.dwTopMsg, want.dwTopMsg);
  EXPECT_EQ(bh.dwProtect, want.dwProtect);
  EXPECT_EQ(bh.dwHwm, want.dwHwm);
  EXPECT_EQ(bh.dwNextUid, want.dwNextUid);
  EXPECT_EQ(0, std::memcmp(bh.achBase, want.achBase, 80));
  EXPECT_EQ(bh.foFirst, want.foFirst);
  EXPECT_EQ(bh.foLast, want.foLast);
  EXPECT_EQ(bh.foFreeHead, want.foFreeHead);
  EXPECT_EQ(bh.foFreeTail, want.foFreeTail);
  EXPECT_EQ(bh.foEof, want.foEof);
  EXPECT_EQ(bh.dwMsgLimit, want.dwMsgLimit);
  EXPECT_EQ(bh.wRetain, want.wRetain);
  EXPECT_EQ(bh.wFrameHdrSize, want.wFrameHdrSize);
  EXPECT_EQ(0, std::memcmp(bh.abBaseRsvd, want.abBaseRsvd, 124));
}

TEST(SqFormat, NewBaseHeaderDefaultsAreTheCreationValues) {
  uint8_t out[sq::BASEHDR_SIZE];
  sq::BaseHdrEncode(BASEHDR{}, out);
  // Starts all zero, so any field not set below is required to default to zero, the counts, the
  // chain ends and the reserved bytes among them. 256 is 0x0100, which is why wBaseSize and foEof
  // each show as a 1 in their second byte.
  uint8_t want[sq::BASEHDR_SIZE] = {};
  want[0] = 0x00;  // 256
  want[1] = 0x01;
  want[20] = 1;    // dwNextUid
  want[121] = 1;   // foEof 256
  want[130] = 28;  // wFrameHdrSize
  EXPECT_EQ(0, std::memcmp(out, want, sizeof out));
}

TEST(SqFormat, FrameHeaderEveryOffsetBothWays) {
  const Field fields[] = {
      {"dwSignature", 0, 4, 0xAFAE4453}, {"foNextFrame", 4, 4, 0x07060504},
      {"foPrevFrame", 8, 4, 0x0B0A0908}, {"dwCapacity", 12, 4, 0x0F0E0D0C},
      {"dwMsgSize", 16, 4, 0x13121110},  {"dwCtrlSize", 20, 4, 0x17161514},
      {"wKind", 24, 2, 0x1918},          {"wFrameRsvd", 26, 2, 0x1B1A},
  };
  FRAMEHDR fh;
  // Set from the library's constant while the table spells the number out, so a changed constant
  // fails here.
  fh.dwSignature = sq::FRAME_SIGNATURE;
  fh.foNextFrame = 0x07060504;
  fh.foPrevFrame = 0x0B0A0908;
  fh.dwCapacity = 0x0F0E0D0C;
  fh.dwMsgSize = 0x13121110;
  fh.dwCtrlSize = 0x17161514;
  fh.wKind = 0x1918;
  fh.wFrameRsvd = 0x1B1A;
  uint8_t out[sq::FRAMEHDR_SIZE];
  sq::FrameHdrEncode(fh, out);
  // The signature's bytes in file order.
  EXPECT_EQ(out[0], 0x53);
  EXPECT_EQ(out[1], 0x44);
  EXPECT_EQ(out[2], 0xAE);
  EXPECT_EQ(out[3], 0xAF);
  for (const Field& f : fields) {
    const uint32_t got = f.width == 2 ? Le16(out + f.offset) : Le32(out + f.offset);
    EXPECT_EQ(got, f.value) << f.name;
  }
  // Built from the table again, not copied from out, to keep the decode check independent of the
  // encoder.
  uint8_t in[sq::FRAMEHDR_SIZE] = {};
  for (const Field& f : fields) {
    for (int b = 0; b < f.width; ++b) in[f.offset + b] = static_cast<uint8_t>(f.value >> (8 * b));
  }
  const FRAMEHDR back = sq::FrameHdrDecode(in);
  EXPECT_EQ(back.dwSignature, fh.dwSignature);
  EXPECT_EQ(back.foNextFrame, fh.foNextFrame);
  EXPECT_EQ(back.foPrevFrame, fh.foPrevFrame);
  EXPECT_EQ(back.dwCapacity, fh.dwCapacity);
  EXPECT_EQ(back.dwMsgSize, fh.dwMsgSize);
  EXPECT_EQ(back.dwCtrlSize, fh.dwCtrlSize);
  EXPECT_EQ(back.wKind, fh.wKind);
  EXPECT_EQ(back.wFrameRsvd, fh.wFrameRsvd);
}

TEST(SqFormat, IndexRecordEveryOffsetBothWays) {
  // Chosen so that byte i of the record holds i, which makes a misplaced byte name its own origin.
  // The last byte is 0x8B instead of 0x0B, so that the hash has its top bit set and must keep it.
  const IDXREC rec{0x03020100, 0x07060504, 0x8B0A0908};
  uint8_t out[sq::IDXREC_SIZE];
  sq::IdxRecEncode(rec, out);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(out[i], i) << i;
  EXPECT_EQ(out[11], 0x8B);
  const uint8_t in[sq::IDXREC_SIZE] = {0x10, 0x11, 0x12, 0x13, 0x20, 0x21,
                                       0x22, 0x23, 0x30, 0x31, 0x32, 0xB3};
  const IDXREC back = sq::IdxRecDecode(in);
  EXPECT_EQ(back.foFrame, 0x13121110u);
  EXPECT_EQ(back.dwUid, 0x23222120u);
  EXPECT_EQ(back.dwHash, 0xB3323130u);
}

// A header that passes, changed one way per case.
struct AcceptCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table can't capture anything.
  void (*change)(BASEHDR&);
  bool accepted;
};

// Satisfies each rule with some room, so that a case can break a single one: three messages, the
// next UID just above them, and all chain ends below foEof.
BASEHDR Sound() {
  BASEHDR bh;
  bh.dwMsgCount = bh.dwTopMsg = 3;
  bh.dwNextUid = 4;
  bh.foFirst = 256;
  bh.foLast = 1000;
  bh.foFreeHead = 600;
  bh.foFreeTail = 800;
  bh.foEof = 1500;
  return bh;
}

// Limits are tested from both sides. With count 3, a next UID of 2 passes since 3 <= 2 + 1, and 1
// fails since 3 > 2. At 0xFFFFFFFF the sum wraps to 0, which only an empty base satisfies. Cases
// that could trip a second rule move the other fields out of the way: count 1,000,001 raises the
// next UID, and foEof 0 starts from a new base whose chain ends are 0.
const AcceptCase kAcceptCases[] = {
    {"sound header", [](BASEHDR&) {}, true},
    {"new base", [](BASEHDR& b) { b = BASEHDR{}; }, true},
    {"count != top", [](BASEHDR& b) { b.dwTopMsg = 4; }, false},
    {"count 1,000,000", [](BASEHDR& b) { b.dwMsgCount = b.dwTopMsg = 1000000; b.dwNextUid = 1000000; }, true},
    {"count 1,000,001", [](BASEHDR& b) { b.dwMsgCount = b.dwTopMsg = 1000001; b.dwNextUid = 2000000; }, false},
    {"count = next uid + 1", [](BASEHDR& b) { b.dwNextUid = 2; }, true},
    {"count = next uid + 2", [](BASEHDR& b) { b.dwNextUid = 1; }, false},
    {"next uid + 1 wraps to 0", [](BASEHDR& b) { b.dwNextUid = 0xFFFFFFFF; }, false},
    {"next uid + 1 wraps, empty base", [](BASEHDR& b) { b = BASEHDR{}; b.dwNextUid = 0xFFFFFFFF; }, true},
    {"base size 255", [](BASEHDR& b) { b.wBaseSize = 255; }, false},
    {"base size 256", [](BASEHDR& b) { b.wBaseSize = 256; }, true},
    {"base size 1023", [](BASEHDR& b) { b.wBaseSize = 1023; }, true},
    {"base size 1024", [](BASEHDR& b) { b.wBaseSize = 1024; }, false},
    {"foEof 0", [](BASEHDR& b) { b = BASEHDR{}; b.foEof = 0; }, false},
    {"foFirst = foEof", [](BASEHDR& b) { b.foFirst = b.foEof; }, true},
    {"foFirst above foEof", [](BASEHDR& b) { b.foFirst = b.foEof + 1; }, false},
    {"foLast above foEof", [](BASEHDR& b) { b.foLast = b.foEof + 1; }, false},
    {"foFreeHead above foEof", [](BASEHDR& b) { b.foFreeHead = b.foEof + 1; }, false},
    {"foFreeTail above foEof", [](BASEHDR& b) { b.foFreeTail = b.foEof + 1; }, false},
    // Offsets compare signed; one that is negative so is in no file, and the
    // base is refused rather than mended into a header no open accepts.
    {"foFirst negative as signed", [](BASEHDR& b) { b.foFirst = 0x80000000u; }, false},
    {"foFreeTail negative as signed", [](BASEHDR& b) { b.foFreeTail = 0xFFFFFFF0u; }, false},
    {"foEof negative as signed", [](BASEHDR& b) { b.foEof = 0x80000000u; }, false},
    {"every offset negative as signed",
     [](BASEHDR& b) {
       // The chain ends still lie below foEof here, compared signed or unsigned, so the order of
       // the offsets alone would let this header through. It has to be refused for the negative
       // values themselves.
       b.foFirst = b.foLast = b.foFreeHead = b.foFreeTail = 0x80000100u;
       b.foEof = 0x80001000u;
     },
     false},
    // A frame header smaller than a frame header would put each header
    // record over its frame's own header.
    {"wFrameHdrSize 27", [](BASEHDR& b) { b.wFrameHdrSize = 27; }, false},
    {"wFrameHdrSize 0", [](BASEHDR& b) { b.wFrameHdrSize = 0; }, false},
    {"wFrameHdrSize 29", [](BASEHDR& b) { b.wFrameHdrSize = 29; }, true},
};

TEST(SqFormat, AcceptanceRule) {
  for (const AcceptCase& c : kAcceptCases) {
    // A fresh header for each case, so one change never carries over into the next.
    BASEHDR bh = Sound();
    c.change(bh);
    EXPECT_EQ(sq::BaseHdrAcceptable(bh), c.accepted) << c.what;
  }
}

}  // namespace
