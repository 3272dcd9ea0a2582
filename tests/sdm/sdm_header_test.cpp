// The stored-message header codec, the conversions between it and MSGINFO, and
// the address lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msgapi/msgapi.h"
#include "sdm/sdm_types.h"
#include "sdm_support.h"
#include "support/fault_env.h"

namespace {

using sdm::MSGFILEHDR;
using namespace sdmtest;

// Names one 16-bit word of the header. Either word or stamp is set and the other is null; with a
// stamp, timeWord chooses between its time and its date.
struct WordField {
  const char* name;
  size_t offset;
  uint16_t MSGFILEHDR::*word;
  DOSSTAMP MSGFILEHDR::*stamp;  // when the word is part of a stamp
  bool timeWord;
};

// Returns a reference, so the same lookup serves to read a decoded header and to fill one for
// encoding.
uint16_t& WordOf(MSGFILEHDR& h, const WordField& f) {
  if (f.stamp != nullptr) return f.timeWord ? (h.*f.stamp).wTime : (h.*f.stamp).wDate;
  return h.*f.word;
}

// The four text fields take 36 + 36 + 72 + 20 = 164 bytes, so the words start at 164 and follow
// each other without gaps; the last one ends at 190, the size of the header. The order is not
// regular: the destination comes first for the nodes, the origin first for the nets.
const WordField kWordFields[] = {
    {"wTimesRead", 164, &MSGFILEHDR::wTimesRead, nullptr, false},
    {"wDestNode", 166, &MSGFILEHDR::wDestNode, nullptr, false},
    {"wOrigNode", 168, &MSGFILEHDR::wOrigNode, nullptr, false},
    {"wCost", 170, &MSGFILEHDR::wCost, nullptr, false},
    {"wOrigNet", 172, &MSGFILEHDR::wOrigNet, nullptr, false},
    {"wDestNet", 174, &MSGFILEHDR::wDestNet, nullptr, false},
    {"stWritten.wDate", 176, nullptr, &MSGFILEHDR::stWritten, false},
    {"stWritten.wTime", 178, nullptr, &MSGFILEHDR::stWritten, true},
    {"stArrived.wDate", 180, nullptr, &MSGFILEHDR::stArrived, false},
    {"stArrived.wTime", 182, nullptr, &MSGFILEHDR::stArrived, true},
    {"wReplyTo", 184, &MSGFILEHDR::wReplyTo, nullptr, false},
    {"wAttrib", 186, &MSGFILEHDR::wAttrib, nullptr, false},
    {"wNextReply", 188, &MSGFILEHDR::wNextReply, nullptr, false},
};

// The buffer is not cleared first, so a byte that the encoder left out would hold garbage and
// could fail the comparisons.
std::string Encoded(const MSGFILEHDR& h) {
  uint8_t raw[sdm::MSGFILEHDR_SIZE];
  sdm::MsgFileHdrEncode(h, raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

// No length is passed on, so the string must hold at least a whole header.
MSGFILEHDR Decoded(const std::string& bytes) {
  return sdm::MsgFileHdrDecode(reinterpret_cast<const uint8_t*>(bytes.data()));
}

TEST(MsgFileHdrCodec, EachWordSitsAtItsOffsetLittleEndian) {
  for (const WordField& f : kWordFields) {
    SCOPED_TRACE(f.name);
    // One word is set in an otherwise zero header. The two bytes differ, so a swapped order would
    // give 0x3412, and a field that overlaps another would show up as a second non-zero word in
    // the loop below.
    std::string bytes(190, '\0');
    bytes[f.offset] = '\x34';
    bytes[f.offset + 1] = '\x12';
    MSGFILEHDR h = Decoded(bytes);
    EXPECT_EQ(WordOf(h, f), 0x1234);
    for (const WordField& other : kWordFields) {
      if (&other != &f) {
        EXPECT_EQ(WordOf(h, other), 0) << other.name;
      }
    }
    // This counts on a new MSGFILEHDR being all zero: a field left unset would otherwise spoil the
    // comparison with bytes.
    MSGFILEHDR one;
    WordOf(one, f) = 0x1234;
    EXPECT_EQ(Encoded(one), bytes);
  }
}

TEST(MsgFileHdrCodec, TextFieldsSitAtTheirOffsets) {
  // Each field has its own range of characters, so a wrong offset or width shows at once. None of
  // them is a NUL: the codec must carry all 36, 36, 72 and 20 bytes, and must not cut or terminate
  // them. That is why the fields are compared by length and not as C strings.
  std::string bytes(190, '\0');
  for (size_t i = 0; i < 36; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  for (size_t i = 36; i < 72; ++i) bytes[i] = static_cast<char>('A' + i % 26);
  for (size_t i = 72; i < 144; ++i) bytes[i] = static_cast<char>('0' + i % 10);
  for (size_t i = 144; i < 164; ++i) bytes[i] = static_cast<char>(0x80 + i % 20);
  const MSGFILEHDR h = Decoded(bytes);
  EXPECT_EQ(std::string(h.szFrom, 36), bytes.substr(0, 36));
  EXPECT_EQ(std::string(h.szTo, 36), bytes.substr(36, 36));
  EXPECT_EQ(std::string(h.szSubject, 72), bytes.substr(72, 72));
  EXPECT_EQ(std::string(h.szDate, 20), bytes.substr(144, 20));
  EXPECT_EQ(Encoded(h), bytes);
}

// ---------------------------------------------------------------------------

MSGINFO BaseInfo() {
  // The date text is filled in, so that only a case that empties it gets one formatted from
  // stWritten.
  MSGINFO mi;
  std::strcpy(mi.szFrom, "Alice");
  std::strcpy(mi.szTo, "Bob");
  std::strcpy(mi.szSubject, "Hi");
  std::strcpy(mi.szAsciiDate, "05 Jan 94  13:04:06");
  return mi;
}

// setup changes a fresh BaseInfo, and check gets the encoded header as bytes, so the cases cover
// conversion and encoding together. The lambdas must stay without captures to convert to these
// function pointers.
struct ToHdrCase {
  const char* name;
  void (*setup)(MSGINFO&);
  void (*check)(const std::string& hdr);
};

const ToHdrCase kToHdrCases[] = {
    {"names cut to 35, 35 and 71 characters",
     [](MSGINFO& mi) {
       // The fields are filled to their full width without a NUL. The header must still end each
       // one with a NUL, which costs the last character.
       std::memset(mi.szFrom, 'F', 36);
       std::memset(mi.szTo, 'T', 36);
       std::memset(mi.szSubject, 'S', 72);
     },
     [](const std::string& h) {
       EXPECT_EQ(h.substr(0, 36), std::string(35, 'F') + '\0');
       EXPECT_EQ(h.substr(36, 36), std::string(35, 'T') + '\0');
       EXPECT_EQ(h.substr(72, 72), std::string(71, 'S') + '\0');
     }},
    {"bytes after a name's NUL are not copied",
     [](MSGINFO& mi) {
       // The x bytes left after the NUL stand for old buffer contents; on disk they must be
       // replaced by 34 zeros.
       std::memset(mi.szFrom, 'x', 36);
       std::memcpy(mi.szFrom, "Al\0", 3);
     },
     [](const std::string& h) { EXPECT_EQ(h.substr(0, 36), std::string("Al") + std::string(34, '\0')); }},
    {"empty ASCII date formatted from stWritten",
     [](MSGINFO& mi) {
       mi.szAsciiDate[0] = '\0';
       mi.stWritten = {PackDate(1994, 1, 5), PackTime(13, 4, 6)};
     },
     [](const std::string& h) { EXPECT_EQ(h.substr(144, 20), std::string("05 Jan 94  13:04:06") + '\0'); }},
    {"ASCII date kept, cut to 19 characters",
     [](MSGINFO& mi) { std::memset(mi.szAsciiDate, 'D', 20); },
     [](const std::string& h) { EXPECT_EQ(h.substr(144, 20), std::string(19, 'D') + '\0'); }},
    {"origin point goes into wTimesRead with its complement in wCost",
     [](MSGINFO& mi) { mi.naOrig.wPoint = 3; },
     [](const std::string& h) {
       EXPECT_EQ(GetLE16(h, 164), 3);
       EXPECT_EQ(GetLE16(h, 170), 0xFFFC);
     }},
    {"nets, nodes and stamps in their fields; zones and destination point nowhere",
     [](MSGINFO& mi) {
       // Zones 7 and 8 and destination point 9 occur in no other field, so they would be noticed
       // if they were stored. With origin point 0, wTimesRead and wCost both stay 0.
       mi.naOrig = {7, 100, 5, 0};
       mi.naDest = {8, 250, 10, 9};
       mi.stWritten = {0x1C25, 0x6883};
       mi.stArrived = {0x1C26, 0x6884};
     },
     [](const std::string& h) {
       EXPECT_EQ(GetLE16(h, 164), 0);
       EXPECT_EQ(GetLE16(h, 166), 10);
       EXPECT_EQ(GetLE16(h, 168), 5);
       EXPECT_EQ(GetLE16(h, 170), 0);
       EXPECT_EQ(GetLE16(h, 172), 100);
       EXPECT_EQ(GetLE16(h, 174), 250);
       EXPECT_EQ(GetLE16(h, 176), 0x1C25);
       EXPECT_EQ(GetLE16(h, 178), 0x6883);
       EXPECT_EQ(GetLE16(h, 180), 0x1C26);
       EXPECT_EQ(GetLE16(h, 182), 0x6884);
     }},
    {"links and attributes keep their low 16 bits",
     [](MSGINFO& mi) {
       // 70000 - 65536 = 4464 and 65537 - 65536 = 1 are what is left in 16 bits. The first reply
       // link goes to wNextReply; the second has no place in the header.
       mi.dwReplyTo = 70000;
       mi.adwReplyLinks[0] = 65537;
       mi.adwReplyLinks[1] = 5;
       mi.dwAttrib = 0x0002010D;
     },
     [](const std::string& h) {
       EXPECT_EQ(GetLE16(h, 184), 4464);
       EXPECT_EQ(GetLE16(h, 186), 0x010D);
       EXPECT_EQ(GetLE16(h, 188), 1);
     }},
};

TEST(MsgInfoToFileHdr, Cases) {
  for (const ToHdrCase& c : kToHdrCases) {
    SCOPED_TRACE(c.name);
    MSGINFO mi = BaseInfo();
    c.setup(mi);
    MSGFILEHDR hdr;
    sdm::MsgInfoToFileHdr(mi, hdr);
    c.check(Encoded(hdr));
  }
}

// ---------------------------------------------------------------------------

struct StampCase {
  const char* name;
  DOSSTAMP stored;
  bool kept;  // else the date text "05 Jan 94  13:04:06" decides
};

// Each rejected row breaks one rule and is valid otherwise. Hour 24 and minute 60 are shifted into
// place by hand: the hour starts at bit 11 and the minute at bit 5, and their fields are wide
// enough to hold such values. The last row has month 15 and a seconds field of 31, that is 62
// seconds, and is kept all the same.
const StampCase kStampCases[] = {
    {"plausible", {PackDate(1995, 3, 7), PackTime(8, 9, 10)}, true},
    {"year 1987 is the first plausible", {PackDate(1987, 3, 7), 0}, true},
    {"year 2030 is the last plausible", {PackDate(2030, 3, 7), 0}, true},
    {"year 1986", {PackDate(1986, 3, 7), 0}, false},
    {"year 2031", {PackDate(2031, 3, 7), 0}, false},
    {"day 0", {PackDate(1995, 3, 0), 0}, false},
    {"hour 24", {PackDate(1995, 3, 7), static_cast<uint16_t>(24 << 11)}, false},
    {"minute 60", {PackDate(1995, 3, 7), static_cast<uint16_t>(60 << 5)}, false},
    {"month and seconds not examined",
     {static_cast<uint16_t>(PackDate(1995, 0, 7) | (15 << 5)), static_cast<uint16_t>(31)}, true},
};

TEST(StampOrAsciiDate, Cases) {
  const DOSSTAMP fromText{PackDate(1994, 1, 5), PackTime(13, 4, 6)};
  for (const StampCase& c : kStampCases) {
    SCOPED_TRACE(c.name);
    char date[20] = "05 Jan 94  13:04:06";
    const DOSSTAMP got = sdm::StampOrAsciiDate(c.stored, date);
    const DOSSTAMP want = c.kept ? c.stored : fromText;
    EXPECT_EQ(got.wDate, want.wDate);
    EXPECT_EQ(got.wTime, want.wTime);
  }
}

class FileHdrToMsgInfoTest : public SdmTest {};

TEST_F(FileHdrToMsgInfoTest, FieldsZonesAndPoint) {
  InstallHooks(2);
  struct Case {
    const char* name;
    uint16_t timesRead, cost, wantPoint;
  };
  // wTimesRead counts as a point only when wCost is its exact complement, as 3 and 0xFFFC are.
  // This tells a point from a plain count of reads. In the last row the complement fits, but the
  // value 0 still means no point.
  const Case cases[] = {
      {"point 3 with its complement", 3, 0xFFFC, 3},
      {"times read without complement", 3, 0, 0},
      {"zero carries no point", 0, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MSGFILEHDR hdr;
    std::strcpy(hdr.szFrom, "Alice");
    std::strcpy(hdr.szTo, "Bob");
    std::strcpy(hdr.szSubject, "Hi");
    std::strcpy(hdr.szDate, "05 Jan 94  13:04:06");
    hdr.wTimesRead = c.timesRead;
    hdr.wCost = c.cost;
    hdr.wOrigNet = 100;
    hdr.wOrigNode = 5;
    hdr.wDestNet = 250;
    hdr.wDestNode = 10;
    hdr.wReplyTo = 7;
    hdr.wNextReply = 8;
    hdr.wAttrib = 0x8101;
    // Both stamps are plausible and differ from the date text and from each other, so a value
    // taken from the wrong source would be seen.
    hdr.stWritten = {PackDate(1995, 3, 7), PackTime(8, 9, 10)};
    hdr.stArrived = {PackDate(1995, 3, 8), PackTime(9, 9, 10)};
    MSGINFO mi;
    std::memset(static_cast<void*>(&mi), 0x5A, sizeof mi);  // all not set must come back cleared
    sdm::FileHdrToMsgInfo(hdr, mi);
    EXPECT_STREQ(mi.szFrom, "Alice");
    EXPECT_STREQ(mi.szTo, "Bob");
    EXPECT_STREQ(mi.szSubject, "Hi");
    EXPECT_STREQ(mi.szAsciiDate, "05 Jan 94  13:04:06");
    EXPECT_EQ(mi.naOrig.wZone, 2);
    EXPECT_EQ(mi.naOrig.wNet, 100);
    EXPECT_EQ(mi.naOrig.wNode, 5);
    EXPECT_EQ(mi.naOrig.wPoint, c.wantPoint);
    EXPECT_EQ(mi.naDest.wZone, 2);
    EXPECT_EQ(mi.naDest.wNet, 250);
    EXPECT_EQ(mi.naDest.wNode, 10);
    EXPECT_EQ(mi.naDest.wPoint, 0);
    EXPECT_EQ(mi.stWritten.wDate, hdr.stWritten.wDate);
    EXPECT_EQ(mi.stArrived.wTime, hdr.stArrived.wTime);
    EXPECT_EQ(mi.dwReplyTo, 7u);
    EXPECT_EQ(mi.adwReplyLinks[0], 8u);
    for (int i = 1; i < 9; ++i) EXPECT_EQ(mi.adwReplyLinks[i], 0u);
    EXPECT_EQ(mi.dwAttrib, 0x8101u);
    EXPECT_EQ(mi.wReserved, 0);
    EXPECT_EQ(mi.dwFrameUid, 0u);
  }
}

// An empty date with implausible stamps: written 1 January 1980, the date text
// filled with the time of reading, and the arrival parsed from that text.
TEST_F(FileHdrToMsgInfoTest, EmptyDateAndImplausibleStamps) {
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  platform::BrokenTime now;
  now.year = 94;
  now.mon = 0;
  now.mday = 5;
  now.hour = 13;
  now.min = 4;
  now.sec = 6;
  env.SetNow(now);
  // A header left at its defaults has day 0 in both stamps and no date text, so neither source
  // gives a date.
  MSGFILEHDR hdr;
  MSGINFO mi;
  sdm::FileHdrToMsgInfo(hdr, mi);
  EXPECT_EQ(mi.stWritten.wDate, PackDate(1980, 1, 1));
  EXPECT_EQ(mi.stWritten.wTime, 0);
  // The text made from the clock has one blank between date and time, while the text formatted
  // from a stamp on writing has two. Code that compares date texts must allow for both.
  EXPECT_STREQ(mi.szAsciiDate, "05 Jan 94 13:04:06");
  EXPECT_EQ(mi.stArrived.wDate, PackDate(1994, 1, 5));
  EXPECT_EQ(mi.stArrived.wTime, PackTime(13, 4, 6));
}

// ---------------------------------------------------------------------------

class AddrLinesTest : public SdmTest {};

// The sink for AddrLinesWrite; ctx must point to a std::string. The pieces are joined in the order
// they come, so the order of the lines is tested too.
void Collect(void* ctx, std::string_view line) { static_cast<std::string*>(ctx)->append(line); }

TEST_F(AddrLinesTest, Cases) {
  struct Case {
    const char* name;
    NODEADDR orig, dest;
    const char* existing;
    const char* want;
  };
  // INTL is due when either zone differs from the home zone 2, FMPT for an origin point and TOPT
  // for a destination point. A line already among the existing ones is not written again, but INTL
  // is matched in any case and the other two exactly: "fmpt 3" does not stop FMPT, while "TOPT 7"
  // stops TOPT.
  const Case cases[] = {
      {"home zones, no points", {2, 100, 5, 0}, {2, 250, 10, 0}, nullptr, ""},
      {"destination zone differs", {2, 100, 5, 0}, {1, 250, 10, 0}, nullptr,
       "\x01" "INTL 1:250/10 2:100/5\r"},
      {"origin zone differs", {1, 100, 5, 0}, {2, 250, 10, 0}, nullptr,
       "\x01" "INTL 2:250/10 1:100/5\r"},
      {"all three, in order", {1, 100, 5, 3}, {3, 250, 10, 7}, nullptr,
       "\x01" "INTL 3:250/10 1:100/5\r\x01" "FMPT 3\r\x01" "TOPT 7\r"},
      {"INTL already there in another case", {1, 100, 5, 3}, {2, 250, 10, 0},
       "\x01" "intl 2:250/10 1:100/5", "\x01" "FMPT 3\r"},
      {"FMPT and TOPT count only in their own case", {2, 100, 5, 3}, {2, 250, 10, 7},
       "\x01" "fmpt 3\x01" "TOPT 7", "\x01" "FMPT 3\r"},
      {"large numbers unpadded", {65535, 65535, 65535, 65535}, {2, 0, 0, 0}, nullptr,
       "\x01" "INTL 2:0/0 65535:65535/65535\r\x01" "FMPT 65535\r"},
  };
  InstallHooks(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MSGINFO mi;
    mi.naOrig = c.orig;
    mi.naDest = c.dest;
    std::string out;
    // The returned total must equal the bytes handed to the sink, and be 0 when no line is due.
    const uint32_t total = sdm::AddrLinesWrite(mi, Collect, &out, c.existing);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(total, out.size());
  }
}

}  // namespace
