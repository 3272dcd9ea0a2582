// Stored form of the message header record and its two parts. The layout is a
// file format (Squish frames hold it byte for byte), so every field is put at
// its fixed offset, little-endian, with no padding. Text fields travel as their
// raw bytes: a reader that needs terminated text terminates it itself.
#include <cstring>

#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"
#include "util/bytes.h"
#include "util/text.h"

namespace {

// Offsets inside the 238-byte MSGINFO.
constexpr size_t kOfsAttrib = api::kMsgInfoOfsAttrib;
// From here the numbers run on without gaps: each offset is the one before plus that field's
// stored width. From takes 36 bytes, 4 to 39, so To starts at 40; nine 4-byte reply links from 178
// end at 214, where the frame uid starts.
constexpr size_t kOfsFrom = 4;
constexpr size_t kOfsTo = 40;
constexpr size_t kOfsSubject = 76;
constexpr size_t kOfsOrig = 148;
constexpr size_t kOfsDest = 156;
constexpr size_t kOfsWritten = 164;
constexpr size_t kOfsArrived = 168;
constexpr size_t kOfsReserved = 172;
constexpr size_t kOfsReplyTo = 174;
constexpr size_t kOfsReplyLinks = 178;
constexpr size_t kOfsFrameUid = api::kMsgInfoOfsFrameUid;
constexpr size_t kOfsAsciiDate = 218;

// The memcpy calls below take their lengths from the struct's arrays, not from these offsets. If
// an array changes size, these checks stop the build before a copy can run into the next field;
// the last one ties 218 plus the date's 20 bytes to the record size.
static_assert(kOfsFrom + sizeof(MSGINFO::szFrom) == kOfsTo);
static_assert(kOfsTo + sizeof(MSGINFO::szTo) == kOfsSubject);
static_assert(kOfsSubject + sizeof(MSGINFO::szSubject) == kOfsOrig);
static_assert(kOfsReplyLinks + sizeof(MSGINFO::adwReplyLinks) == kOfsFrameUid);
static_assert(kOfsAsciiDate + sizeof(MSGINFO::szAsciiDate) == MSGINFO_SIZE);

}  // namespace

void NodeAddrEncode(const NODEADDR& na, uint8_t out[NODEADDR_SIZE]) {
  util::PutU16(out + 0, na.wZone);
  util::PutU16(out + 2, na.wNet);
  util::PutU16(out + 4, na.wNode);
  util::PutU16(out + 6, na.wPoint);
}

NODEADDR NodeAddrDecode(const uint8_t in[NODEADDR_SIZE]) {
  NODEADDR na;
  na.wZone = util::GetU16(in + 0);
  na.wNet = util::GetU16(in + 2);
  na.wNode = util::GetU16(in + 4);
  na.wPoint = util::GetU16(in + 6);
  return na;
}

// The date word goes first and the time word second. DosStampDecode relies on that order, so the
// two must change together.
void DosStampEncode(const DOSSTAMP& st, uint8_t out[DOSSTAMP_SIZE]) {
  util::PutU16(out + 0, st.wDate);
  util::PutU16(out + 2, st.wTime);
}

DOSSTAMP DosStampDecode(const uint8_t in[DOSSTAMP_SIZE]) {
  DOSSTAMP st;
  st.wDate = util::GetU16(in + 0);
  st.wTime = util::GetU16(in + 2);
  return st;
}

// Text arrays are copied at full width, including whatever follows a terminator, so decoding a
// record and encoding it again gives back the same text bytes. MsgInfoDecodeTo is the mirror image
// and needs the same edit whenever a field changes here.
void MsgInfoEncode(const MSGINFO& mi, uint8_t out[MSGINFO_SIZE]) {
  util::PutU32(out + kOfsAttrib, mi.dwAttrib);
  std::memcpy(out + kOfsFrom, mi.szFrom, sizeof mi.szFrom);
  std::memcpy(out + kOfsTo, mi.szTo, sizeof mi.szTo);
  std::memcpy(out + kOfsSubject, mi.szSubject, sizeof mi.szSubject);
  NodeAddrEncode(mi.naOrig, out + kOfsOrig);
  NodeAddrEncode(mi.naDest, out + kOfsDest);
  DosStampEncode(mi.stWritten, out + kOfsWritten);
  DosStampEncode(mi.stArrived, out + kOfsArrived);
  util::PutU16(out + kOfsReserved, mi.wReserved);
  util::PutU32(out + kOfsReplyTo, mi.dwReplyTo);
  // The last link, i = 8, goes to 178 + 32 = 210 and ends at 214. The literal 9 has to match the
  // length of adwReplyLinks.
  for (size_t i = 0; i < 9; ++i) util::PutU32(out + kOfsReplyLinks + 4 * i, mi.adwReplyLinks[i]);
  util::PutU32(out + kOfsFrameUid, mi.dwFrameUid);
  std::memcpy(out + kOfsAsciiDate, mi.szAsciiDate, sizeof mi.szAsciiDate);
}

MSGINFO MsgInfoDecode(const uint8_t in[MSGINFO_SIZE]) {
  MSGINFO mi;
  MsgInfoDecodeTo(in, mi);
  return mi;
}

namespace api {

// Reads a few fields without building a MSGINFO. The text is handed out as pointer and length from
// a view over the record, so in must stay alive and unchanged while g is used, and the length must
// be honoured since a full-width field has no terminator.
void MsgInfoGlanceTo(const uint8_t in[MSGINFO_SIZE], uint16_t fWant, MSGGLANCE& g) {
  const auto field = [in](size_t at, size_t width, const char** pch, uint32_t* cb) {
    const std::string_view text = util::FieldText(reinterpret_cast<const char*>(in + at), width);
    *pch = text.data();
    *cb = static_cast<uint32_t>(text.size());
  };
  field(kOfsFrom, sizeof MSGINFO::szFrom, &g.pchFrom, &g.cbFrom);
  field(kOfsTo, sizeof MSGINFO::szTo, &g.pchTo, &g.cbTo);
  if ((fWant & GLANCE_SUBJECT) != 0) {
    field(kOfsSubject, sizeof MSGINFO::szSubject, &g.pchSubject, &g.cbSubject);
  } else {
    // Reset rather than skipped, so that a reused g does not keep a subject pointer from an
    // earlier record.
    g.pchSubject = nullptr;
    g.cbSubject = 0;
  }
  g.naOrig = (fWant & GLANCE_ORIGIN) != 0 ? NodeAddrDecode(in + kOfsOrig) : NODEADDR{};
}

}  // namespace api

void MsgInfoDecodeTo(const uint8_t in[MSGINFO_SIZE], MSGINFO& mi) {
  mi.dwAttrib = util::GetU32(in + kOfsAttrib);
  std::memcpy(mi.szFrom, in + kOfsFrom, sizeof mi.szFrom);
  std::memcpy(mi.szTo, in + kOfsTo, sizeof mi.szTo);
  std::memcpy(mi.szSubject, in + kOfsSubject, sizeof mi.szSubject);
  mi.naOrig = NodeAddrDecode(in + kOfsOrig);
  mi.naDest = NodeAddrDecode(in + kOfsDest);
  mi.stWritten = DosStampDecode(in + kOfsWritten);
  mi.stArrived = DosStampDecode(in + kOfsArrived);
  mi.wReserved = util::GetU16(in + kOfsReserved);
  mi.dwReplyTo = util::GetU32(in + kOfsReplyTo);
  for (size_t i = 0; i < 9; ++i) mi.adwReplyLinks[i] = util::GetU32(in + kOfsReplyLinks + 4 * i);
  mi.dwFrameUid = util::GetU32(in + kOfsFrameUid);
  std::memcpy(mi.szAsciiDate, in + kOfsAsciiDate, sizeof mi.szAsciiDate);
}
