// Exact byte codecs of the stored JAM records, the subfield list, the CRC the
// format names and the mapping of attribute bits.
#include <array>
#include <cstring>
#include <utility>

#include "jam/jam_types.h"
#include "util/bytes.h"

namespace jam {

using util::GetU16;
using util::GetU32;
using util::PutU16;
using util::PutU32;

// Turns the JAM records between structs and the bytes kept on disk, field by field at fixed
// offsets, so struct padding never reaches a file. An encoder and its decoder share one set of
// offsets and must change together. The decoders check nothing and hand back the values as read.
// Subfields vary in length and go through a list instead, while the CRC and attribute helpers at
// the end supply values for record fields.
void FixedHdrEncode(const JAMFIXEDHDR& h, uint8_t out[FIXEDHDR_SIZE]) {
  // Only bytes 0 to 23 are set below; anything past them would otherwise carry whatever the
  // caller's buffer held.
  std::memset(out, 0, FIXEDHDR_SIZE);
  PutU32(out + 0, h.dwSignature);
  PutU32(out + 4, h.dwDateCreated);
  PutU32(out + 8, h.dwModCounter);
  PutU32(out + 12, h.dwActiveMsgs);
  PutU32(out + 16, h.dwPasswordCrc);
  PutU32(out + 20, h.dwBaseMsgNum);
}

// Bytes past 23 are not kept, so decoding a record and encoding it again writes zeros there.
JAMFIXEDHDR FixedHdrDecode(const uint8_t in[FIXEDHDR_SIZE]) {
  JAMFIXEDHDR h;
  h.dwSignature = GetU32(in + 0);
  h.dwDateCreated = GetU32(in + 4);
  h.dwModCounter = GetU32(in + 8);
  h.dwActiveMsgs = GetU32(in + 12);
  h.dwPasswordCrc = GetU32(in + 16);
  h.dwBaseMsgNum = GetU32(in + 20);
  return h;
}

// The fields fill bytes 0 to 75 without a gap, so no clearing is needed. MarkHeader patches the
// four bytes at 52 on their own, so dwAttribute must stay there.
void MsgHdrEncode(const JAMMSGHDR& h, uint8_t out[MSGHDR_SIZE]) {
  PutU32(out + 0, h.dwSignature);
  PutU16(out + 4, h.wRevision);
  PutU16(out + 6, h.wReservedWord);
  PutU32(out + 8, h.dwSubfieldLen);
  PutU32(out + 12, h.dwTimesRead);
  PutU32(out + 16, h.dwMsgIdCrc);
  PutU32(out + 20, h.dwReplyCrc);
  PutU32(out + 24, h.dwReplyTo);
  PutU32(out + 28, h.dwReply1st);
  PutU32(out + 32, h.dwReplyNext);
  PutU32(out + 36, h.dwDateWritten);
  PutU32(out + 40, h.dwDateReceived);
  PutU32(out + 44, h.dwDateProcessed);
  PutU32(out + 48, h.dwMessageNumber);
  PutU32(out + 52, h.dwAttribute);
  PutU32(out + 56, h.dwAttribute2);
  PutU32(out + 60, h.dwTxtOffset);
  PutU32(out + 64, h.dwTxtLen);
  PutU32(out + 68, h.dwPasswordCrc);
  PutU32(out + 72, h.dwCost);
}

JAMMSGHDR MsgHdrDecode(const uint8_t in[MSGHDR_SIZE]) {
  JAMMSGHDR h;
  h.dwSignature = GetU32(in + 0);
  h.wRevision = GetU16(in + 4);
  h.wReservedWord = GetU16(in + 6);
  h.dwSubfieldLen = GetU32(in + 8);
  h.dwTimesRead = GetU32(in + 12);
  h.dwMsgIdCrc = GetU32(in + 16);
  h.dwReplyCrc = GetU32(in + 20);
  h.dwReplyTo = GetU32(in + 24);
  h.dwReply1st = GetU32(in + 28);
  h.dwReplyNext = GetU32(in + 32);
  h.dwDateWritten = GetU32(in + 36);
  h.dwDateReceived = GetU32(in + 40);
  h.dwDateProcessed = GetU32(in + 44);
  h.dwMessageNumber = GetU32(in + 48);
  h.dwAttribute = GetU32(in + 52);
  h.dwAttribute2 = GetU32(in + 56);
  h.dwTxtOffset = GetU32(in + 60);
  h.dwTxtLen = GetU32(in + 64);
  h.dwPasswordCrc = GetU32(in + 68);
  h.dwCost = GetU32(in + 72);
  return h;
}

// Copies each subfield's data, so the list outlives bytes. Order and duplicates are kept, and out
// may already hold entries when the result is false.
bool SubfieldsParse(std::string_view bytes, std::vector<JAMSUBFIELD>& out) {
  out.clear();
  return SubfieldsVisit(bytes, [&out](uint16_t lo, uint16_t hi, std::string_view data) {
    JAMSUBFIELD sf;
    sf.wLoId = lo;
    sf.wHiId = hi;
    sf.data.assign(data);
    out.push_back(std::move(sf));
    return true;
  });
}

// The length field counts the data alone, with no terminator or padding: 5 bytes of data take 13
// with the head.
std::string SubfieldsEncode(const std::vector<JAMSUBFIELD>& subfields) {
  std::string out;
  for (const JAMSUBFIELD& sf : subfields) {
    uint8_t head[SUBFIELD_HEAD_SIZE];
    PutU16(head, sf.wLoId);
    PutU16(head + 2, sf.wHiId);
    PutU32(head + 4, static_cast<uint32_t>(sf.data.size()));
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    out += sf.data;
  }
  return out;
}

void IdxRecEncode(const JAMIDXREC& r, uint8_t out[IDXREC_SIZE]) {
  PutU32(out + 0, r.dwToCrc);
  PutU32(out + 4, r.dwHdrOffset);
}

JAMIDXREC IdxRecDecode(const uint8_t in[IDXREC_SIZE]) {
  JAMIDXREC r;
  r.dwToCrc = GetU32(in + 0);
  r.dwHdrOffset = GetU32(in + 4);
  return r;
}

void LastReadEncode(const JAMLASTREAD& r, uint8_t out[LASTREAD_SIZE]) {
  PutU32(out + 0, r.dwUserCrc);
  PutU32(out + 4, r.dwUserId);
  PutU32(out + 8, r.dwLastReadMsg);
  PutU32(out + 12, r.dwHighReadMsg);
}

JAMLASTREAD LastReadDecode(const uint8_t in[LASTREAD_SIZE]) {
  JAMLASTREAD r;
  r.dwUserCrc = GetU32(in + 0);
  r.dwUserId = GetU32(in + 4);
  r.dwLastReadMsg = GetU32(in + 8);
  r.dwHighReadMsg = GetU32(in + 12);
  return r;
}

namespace {

// Entry i is byte i after eight shift steps of the reflected CRC-32 polynomial. For 0x80, seven
// shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

inline uint32_t CrcStep(uint32_t crc, uint8_t b) { return kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8); }

// FTS-0001 bit and its JAM bit, in the order the format lists them.
constexpr std::pair<uint16_t, uint32_t> kAttrMap[] = {
    {0x0001, MSG_PRIVATE},    {0x0002, MSG_CRASH},       {0x0004, MSG_READ},
    {0x0008, MSG_SENT},       {0x0010, MSG_FILEATTACH},  {0x0020, MSG_INTRANSIT},
    {0x0040, MSG_ORPHAN},     {0x0080, MSG_KILLSENT},    {0x0100, MSG_LOCAL},
    {0x0200, MSG_HOLD},       {0x0800, MSG_FILEREQUEST}, {0x1000, MSG_RECEIPTREQ},
};

}  // namespace

// Starts at all ones like the common CRC-32 but leaves out the final inversion, so empty input
// gives 0xFFFFFFFF and "123456789" gives 0x340BC6D9.
uint32_t JamCrc(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) crc = CrcStep(crc, static_cast<uint8_t>(c));
  return crc;
}

// Folds only A to Z, whatever the locale. SweepNote compares this value with the index's dwToCrc,
// so other folding would make stored records look wrong.
uint32_t JamCrcLower(std::string_view text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : text) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    crc = CrcStep(crc, static_cast<uint8_t>(lower));
  }
  return crc;
}

// Bits without a pair in the table, such as 0x0400, are dropped.
uint32_t AttrFromFts(uint16_t fts) {
  uint32_t jam = 0;
  for (const auto& [f, j] : kAttrMap)
    if (fts & f) jam |= j;
  return jam;
}

// JAM bits without a pair, MSG_DELETED among them, are lost, so the result cannot stand in for the
// stored attribute.
uint16_t AttrToFts(uint32_t jam) {
  uint16_t fts = 0;
  for (const auto& [f, j] : kAttrMap)
    if (jam & j) fts = static_cast<uint16_t>(fts | f);
  return fts;
}

}  // namespace jam
