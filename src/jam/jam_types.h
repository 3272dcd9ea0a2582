// The JAM driver's private records and the operations its modules share.
// Stored records (the fixed header, a message header and its subfields, an
// index record, a lastread record) are plain structs in memory; their exact
// bytes are made and read only by the codecs below (jam_format.cpp).
//
// Contracts. Encode writes exactly the record's size; Decode reads it and
// checks nothing (the signature and the subfields' lengths are checked by
// their users, see SubfieldsParse). Nothing here fails or allocates beyond
// the vectors and strings it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jam {

// ---------------------------------------------------------------------------
// .jhr: the fixed header, 1024 bytes at offset 0.

inline constexpr size_t FIXEDHDR_SIZE = 1024;
inline constexpr uint32_t JAM_SIGNATURE = 0x004D414Au;  // 'J' 'A' 'M' 0 in file order
inline constexpr uint32_t NO_CRC = 0xFFFFFFFFu;          // a password, MSGID or REPLY of none

struct JAMFIXEDHDR {
  uint32_t dwSignature = JAM_SIGNATURE;
  uint32_t dwDateCreated = 0;
  uint32_t dwModCounter = 0;
  uint32_t dwActiveMsgs = 0;
  uint32_t dwPasswordCrc = NO_CRC;
  uint32_t dwBaseMsgNum = 1;
  // The 1000 reserved bytes are written as zeros and not kept.
};

void FixedHdrEncode(const JAMFIXEDHDR& h, uint8_t out[FIXEDHDR_SIZE]);
JAMFIXEDHDR FixedHdrDecode(const uint8_t in[FIXEDHDR_SIZE]);

// ---------------------------------------------------------------------------
// .jhr: a message header, 76 fixed bytes and then SubfieldLen bytes of subfields.

inline constexpr size_t MSGHDR_SIZE = 76;
inline constexpr uint16_t MSGHDR_REVISION = 1;

struct JAMMSGHDR {
  uint32_t dwSignature = JAM_SIGNATURE;
  uint16_t wRevision = MSGHDR_REVISION;
  uint16_t wReservedWord = 0;
  uint32_t dwSubfieldLen = 0;
  uint32_t dwTimesRead = 0;
  uint32_t dwMsgIdCrc = NO_CRC;
  uint32_t dwReplyCrc = NO_CRC;
  uint32_t dwReplyTo = 0;
  uint32_t dwReply1st = 0;
  uint32_t dwReplyNext = 0;
  uint32_t dwDateWritten = 0;
  uint32_t dwDateReceived = 0;
  uint32_t dwDateProcessed = 0;
  uint32_t dwMessageNumber = 0;
  uint32_t dwAttribute = 0;
  uint32_t dwAttribute2 = 0;
  uint32_t dwTxtOffset = 0;
  uint32_t dwTxtLen = 0;
  uint32_t dwPasswordCrc = NO_CRC;
  uint32_t dwCost = 0;
};

void MsgHdrEncode(const JAMMSGHDR& h, uint8_t out[MSGHDR_SIZE]);
JAMMSGHDR MsgHdrDecode(const uint8_t in[MSGHDR_SIZE]);

// A subfield: LoID, HiID (reserved, 0), DatLen, then DatLen bytes.
inline constexpr size_t SUBFIELD_HEAD_SIZE = 8;

inline constexpr uint16_t SF_OADDRESS = 0;
inline constexpr uint16_t SF_DADDRESS = 1;
inline constexpr uint16_t SF_SENDERNAME = 2;
inline constexpr uint16_t SF_RECEIVERNAME = 3;
inline constexpr uint16_t SF_MSGID = 4;
inline constexpr uint16_t SF_REPLYID = 5;
inline constexpr uint16_t SF_SUBJECT = 6;
inline constexpr uint16_t SF_PID = 7;
inline constexpr uint16_t SF_TRACE = 8;
inline constexpr uint16_t SF_ENCLOSEDFILE = 9;
inline constexpr uint16_t SF_ENCLOSEDFILEWALIAS = 10;
inline constexpr uint16_t SF_ENCLOSEDFREQ = 11;
inline constexpr uint16_t SF_ENCLOSEDFILEWCARD = 12;
inline constexpr uint16_t SF_ENCLOSEDINDIRECTFILE = 13;
inline constexpr uint16_t SF_EMBINDAT = 1000;
inline constexpr uint16_t SF_FTSKLUDGE = 2000;
inline constexpr uint16_t SF_SEENBY2D = 2001;
inline constexpr uint16_t SF_PATH2D = 2002;
inline constexpr uint16_t SF_FLAGS = 2003;
inline constexpr uint16_t SF_TZUTCINFO = 2004;

struct JAMSUBFIELD {
  uint16_t wLoId = 0;
  uint16_t wHiId = 0;
  std::string data;  // DatLen bytes, any values
};

// The subfields in `bytes` (SubfieldLen of them), in stored order. False when
// they do not add up to exactly that length (one runs past the end, or bytes
// are left over too few for a subfield's head): damage.
bool SubfieldsParse(std::string_view bytes, std::vector<JAMSUBFIELD>& out);
// The stored form of the subfields, in the given order; its length is the
// header's SubfieldLen.
std::string SubfieldsEncode(const std::vector<JAMSUBFIELD>& subfields);

// ---------------------------------------------------------------------------
// .jdx: an index record; .jlr: a lastread record.

inline constexpr size_t IDXREC_SIZE = 8;
inline constexpr size_t LASTREAD_SIZE = 16;

struct JAMIDXREC {
  uint32_t dwToCrc = NO_CRC;
  uint32_t dwHdrOffset = 0xFFFFFFFFu;
  // Both fields all ones: the record names no header.
  bool NamesNoHeader() const { return dwToCrc == 0xFFFFFFFFu && dwHdrOffset == 0xFFFFFFFFu; }
};

void IdxRecEncode(const JAMIDXREC& r, uint8_t out[IDXREC_SIZE]);
JAMIDXREC IdxRecDecode(const uint8_t in[IDXREC_SIZE]);

struct JAMLASTREAD {
  uint32_t dwUserCrc = 0xFFFFFFFFu;
  uint32_t dwUserId = 0xFFFFFFFFu;
  uint32_t dwLastReadMsg = 0;
  uint32_t dwHighReadMsg = 0;
};

void LastReadEncode(const JAMLASTREAD& r, uint8_t out[LASTREAD_SIZE]);
JAMLASTREAD LastReadDecode(const uint8_t in[LASTREAD_SIZE]);

// ---------------------------------------------------------------------------
// CRC-32 as the format takes it: polynomial 0xEDB88320 (reflected), started at
// 0xFFFFFFFF and not inverted at the end. JamCrc is over the bytes as given;
// JamCrcLower over them with A-Z folded to a-z (names, MSGID and REPLY texts,
// passwords). The CRC of nothing is 0xFFFFFFFF.
uint32_t JamCrc(std::string_view bytes);
uint32_t JamCrcLower(std::string_view text);

// ---------------------------------------------------------------------------
// Attribute bits, and the FTS-0001 word the library's dwAttrib carries in its
// low 16 bits.

inline constexpr uint32_t MSG_LOCAL = 0x00000001u;
inline constexpr uint32_t MSG_INTRANSIT = 0x00000002u;
inline constexpr uint32_t MSG_PRIVATE = 0x00000004u;
inline constexpr uint32_t MSG_READ = 0x00000008u;
inline constexpr uint32_t MSG_SENT = 0x00000010u;
inline constexpr uint32_t MSG_KILLSENT = 0x00000020u;
inline constexpr uint32_t MSG_ARCHIVESENT = 0x00000040u;
inline constexpr uint32_t MSG_HOLD = 0x00000080u;
inline constexpr uint32_t MSG_CRASH = 0x00000100u;
inline constexpr uint32_t MSG_IMMEDIATE = 0x00000200u;
inline constexpr uint32_t MSG_DIRECT = 0x00000400u;
inline constexpr uint32_t MSG_GATE = 0x00000800u;
inline constexpr uint32_t MSG_FILEREQUEST = 0x00001000u;
inline constexpr uint32_t MSG_FILEATTACH = 0x00002000u;
inline constexpr uint32_t MSG_TRUNCFILE = 0x00004000u;
inline constexpr uint32_t MSG_KILLFILE = 0x00008000u;
inline constexpr uint32_t MSG_RECEIPTREQ = 0x00010000u;
inline constexpr uint32_t MSG_CONFIRMREQ = 0x00020000u;
inline constexpr uint32_t MSG_ORPHAN = 0x00040000u;
inline constexpr uint32_t MSG_ENCRYPT = 0x00080000u;
inline constexpr uint32_t MSG_COMPRESS = 0x00100000u;
inline constexpr uint32_t MSG_ESCAPED = 0x00200000u;
inline constexpr uint32_t MSG_FPU = 0x00400000u;
inline constexpr uint32_t MSG_TYPELOCAL = 0x00800000u;
inline constexpr uint32_t MSG_TYPEECHO = 0x01000000u;
inline constexpr uint32_t MSG_TYPENET = 0x02000000u;
inline constexpr uint32_t MSG_NODISP = 0x20000000u;
inline constexpr uint32_t MSG_LOCKED = 0x40000000u;
inline constexpr uint32_t MSG_DELETED = 0x80000000u;

// The JAM bits of the FTS-0001 bits in fts (its other bits have none), and
// the FTS-0001 bits of the JAM bits in jam.
uint32_t AttrFromFts(uint16_t fts);
uint16_t AttrToFts(uint32_t jam);

}  // namespace jam
