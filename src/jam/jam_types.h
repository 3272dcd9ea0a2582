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

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "util/bytes.h"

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

// Calls f(LoID, HiID, data) for each subfield in `bytes`, in stored order,
// while f returns true. False when they do not add up to exactly that length
// (see SubfieldsParse); the subfields before the damage have been visited.
template <typename F>
bool SubfieldsVisit(std::string_view bytes, F&& f) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < SUBFIELD_HEAD_SIZE) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const uint32_t len = util::GetU32(p + 4);
    // Compared without adding: a length near 4 GB must not wrap.
    if (len > bytes.size() - at - SUBFIELD_HEAD_SIZE) return false;
    if (!f(util::GetU16(p), util::GetU16(p + 2),
           std::string_view(bytes.data() + at + SUBFIELD_HEAD_SIZE, len)))
      return true;
    at += SUBFIELD_HEAD_SIZE + len;
  }
  return true;
}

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

// ---------------------------------------------------------------------------
// The driver.
//
// Contracts. "ha" is an open area of this driver and "hmsg" an open message
// of it. A function that returns false (or nullptr, or 0 where it says so)
// has set apiErr to the reason. The four files are opened shared: other
// programs read and write them while we run. Nothing is written to any of
// them without the byte lock on the first byte of the header file (Hold);
// data read from the base is used for a write only when the lock was held
// since the read or the ModCounter is unchanged since it (Refresh). Numbers
// are BaseMsgNum + the index position and never change.

using api::KeepError;

inline constexpr const char kModule[] = "jam";
inline constexpr uint64_t kTxtLenAt = 64;  // TxtLen within a message header
// Header offsets compare as unsigned 32-bit values: a file beyond that is not
// one a JAM reader could use.
inline constexpr uint64_t kOffsetLimit = 0xFFFFFFFFull;
// Numbers are 32-bit: the records of an index that BaseMsgNum + position can
// number are the first 2^32 - BaseMsgNum; any beyond are read by no one. A new
// message takes at most 0xFFFFFFFC, below the library's relative numbers.
inline constexpr uint32_t kLastNewNumber = 0xFFFFFFFCu;
inline uint64_t NumberedRecords(uint32_t base, uint64_t records) {
  return std::min<uint64_t>(records, 0x100000000ull - base);
}

// A message header: its fixed part, its subfields and where it lies. As read,
// raw holds the stored subfields (checked to add up); a header being made
// lists them in subfields instead.
struct StoredHeader {
  JAMMSGHDR hdr;
  std::string raw;
  std::vector<JAMSUBFIELD> subfields;
  uint32_t offset = 0;  // in the header file
  // Where in raw the subfields MSGINFO is made of lie (the first of each
  // kind, whole: a name is cut at a NUL where it is used), noted by the read
  // that checked them.
  struct Span {
    uint32_t at = 0, len = 0;
    bool seen = false;
  };
  bool spansKnown = false;
  Span from, to, subject, orig, dest;
  // Where the first subfield that gives a control line (CtrlLead) begins in
  // the subfields, their length when none does; with spansKnown.
  uint32_t ctrlAt = 0;
  // A header read for a walk leaves its subfields in the read-ahead buffer
  // (borrowed: raw is then empty) while that buffer holds them (aheadGen).
  const uint8_t* borrowed = nullptr;
  uint64_t borrowedGen = 0;
  uint64_t End() const { return uint64_t{offset} + MSGHDR_SIZE + hdr.dwSubfieldLen; }
};

// Why a header could not be taken for the message an index record names.
enum class HdrFault { None, PastEnd, Signature, Subfields, Number };

// A removal decided under the area lock, written at its end (Flush).
struct PendingKill {
  uint32_t pos = 0;        // index position
  uint32_t hdrOffset = 0;  // the header marked DELETED
  uint32_t attribute = 0;  // its Attribute before
};

struct JamMsg;

struct JamData {
  std::string base;  // the path without an extension
  std::unique_ptr<platform::File> hJhr, hJdt, hJdx, hJlr;  // hJlr may be missing
  JAMFIXEDHDR fixed;               // as last read or written
  std::vector<JAMIDXREC> index;    // the whole index, as last read or written
  uint64_t cbIndexFile = 0;        // its length when read (a partial record is not counted)
  uint64_t cbHeaderFile = 0;       // the header file's length as last seen
  uint64_t cbTextFile = 0;         // the text file's length as last seen
  // Live headers read whose text runs past the end of the text file (cut
  // short): a new text appended there would be read as theirs, so before one
  // is, their TxtLen is cut to what is there (they read as they did).
  std::vector<uint32_t> shortTexts;
  bool fReadOnly = false;
  int cLockHolds = 0;               // the byte lock's holds (area lock and each change)
  // A change stored whole whose fixed header failed to follow: tried once
  // more before the last hold goes (no other program can have changed the
  // base until then), and forgotten after.
  bool fixedPending = false;
  JAMFIXEDHDR fixedWanted;
  uint16_t cMsgsOpen = 0;
  uint32_t cNewReserved = 0;        // numbers given to new messages not yet written
  std::vector<PendingKill> kills;   // removals waiting for Flush
  std::vector<bool> killMarks;      // by index position: one of them
  // Read-ahead of the header file, for walks in number order.
  std::vector<uint8_t> ahead;
  uint64_t aheadAt = 0;
  uint64_t aheadGen = 0;  // counts every refill and drop
  // A walk of every number in order under the lock counts the live headers;
  // at its end a wrong ActiveMsgs is set right (a crash between the steps of
  // a post or a kill leaves it so).
  // The same walk finds live messages whose ToCRC is not their recipient's
  // (a crash in the middle of a replacement's index write), set right then too.
  uint32_t sweepNext = 0;
  uint32_t sweepLive = 0;
  bool sweepValid = false;
  std::vector<std::pair<uint32_t, uint32_t>> crcFixes;  // position, ToCRC
  bool fDamaged = false;        // damage met and not mended
  bool fRebuilt = false;        // mended: AreaTakeRebuilt tells
  uint32_t rebuiltMsgs = 0;
  // What the last glance gave (MsgGlance) points into these.
  StoredHeader glanced;
  char glancedSubject[72] = {};
  // A closed message handle kept for the next open: a walk opens one per
  // message, and its strings keep their room.
  JamMsg* spare = nullptr;
};

// The message handle: the common head, then the driver's fields. Reset
// makes it as new but keeps its strings' room.
struct JamMsg : _msgh {
  void Reset();
  uint16_t wMode = OPEN_READ;
  uint32_t pos = 0;                   // index position (0-based)
  bool fNew = false;                  // OPEN_NEW of a new number
  bool fHaveHdr = false;              // an existing header was read at open
  StoredHeader stored;
  // Built from the stored header on the first read that needs them.
  bool fParsed = false;               // ctrl built
  bool fTail = false;                 // tail built
  bool fNamesRead = false;            // by a MsgRead with a record
  std::string ctrl;                   // SOH lines, without the NUL
  std::string tail;                   // SEEN-BY and PATH lines after the text
  // The whole names, each NUL-terminated, one after the other: sender at 0,
  // recipient at toAt (one buffer, so that a walk copies them in one go).
  std::string names;
  size_t toAt = 0;
  uint32_t textPos = 0;
  // What MsgWrite has given, kept until the close writes the message.
  bool fWritten = false;
  bool fWriteFailed = false;
  bool fInfoGiven = false, fCtrlGiven = false, fTextGiven = false;
  MSGINFO info;
  std::string newCtrl;
  std::string newText;
};

inline JamData* Jd(HAREA ha) { return static_cast<JamData*>(ha->apidata); }
inline JamMsg* Jm(HMSG hmsg) { return static_cast<JamMsg*>(hmsg); }

// File names: base + ".jhr" and so on (either letter case on disk).
std::string FileName(const JamData& jd, const char* ext);

// The byte lock, counted: the first hold takes it (tries and waits as the
// Squish lock does), the last drop gives it back. false with AE_INUSE.
bool Hold(HAREA ha);
void Drop(HAREA ha);
// With the lock held: the fixed header read again, and the index too when
// ModCounter or the index file's length changed since they were read.
bool Refresh(HAREA ha);
// The fixed header as stored, read again; false with AE_READ.
bool FixedLoad(JamData& jd, JAMFIXEDHDR& out);
// Writes the fixed header (with the lock held); false with AE_WRITE.
bool FixedStore(JamData& jd, const JAMFIXEDHDR& fh);
// Reads the whole index file into jd.index; false with AE_READ.
bool IndexLoad(JamData& jd);
// Writes index record pos (in memory and on disk); false with AE_WRITE.
bool IndexStore(JamData& jd, uint32_t pos, const JAMIDXREC& rec);
// Writes records lo..hi as memory holds them (positions inside the index).
bool IndexWriteRange(JamData& jd, uint32_t lo, uint32_t hi);
// The handle's counts from the index and the fixed header.
void AreaCounts(HAREA ha);
// ModCounter after one more change (it wraps).
inline uint32_t NextMod(uint32_t mod) { return mod + 1; }

// The header at offset, read through the read-ahead: PastEnd when it does not
// lie whole in the file, Signature, Subfields when they do not add up.
HdrFault HeaderRead(JamData& jd, uint32_t offset, StoredHeader& out, bool borrow = false);
// The stored subfields of a header as read (borrowed or its own).
inline std::string_view SubBytes(const StoredHeader& sh) {
  return sh.borrowed != nullptr
             ? std::string_view(reinterpret_cast<const char*>(sh.borrowed), sh.hdr.dwSubfieldLen)
             : std::string_view(sh.raw);
}
// Makes a borrowed header's subfields its own: copied while the read-ahead
// still holds them, else read again. false (AE_READ) when the header no
// longer reads as it did.
bool OwnHeader(JamData& jd, StoredHeader& sh);
// Drops the read-ahead (after a write to the header file).
inline void AheadDrop(JamData& jd) {
  jd.ahead.clear();
  ++jd.aheadGen;
}
// Writes bytes at offset of file; false with AE_WRITE.
bool WriteAt(platform::File& file, uint64_t offset, const void* data, size_t len);
// Syncs file; false with AE_WRITE.
bool SyncFile(platform::File& file);

// MSGINFO and the control and text pieces from a stored header, and back.
void HeaderToInfo(const StoredHeader& sh, MSGINFO& mi);
// The first subfield of kind id in the stored subfields raw, up to a NUL.
std::string_view SubfieldView(std::string_view raw, uint16_t id);
std::string SubfieldText(const StoredHeader& sh, uint16_t id);
// The control lines of the kludge subfields (SOH-led, no NUL), and the
// closing SEEN-BY and PATH lines of the text.
void BuildCtrl(const StoredHeader& sh, std::string& ctrl);
// The text a subfield of kind lo begins its control line with, after the SOH
// ("MSGID: "; "" for a kludge that holds its whole line), or nullptr for a
// kind that gives no control line.
inline const char* CtrlLead(uint16_t lo) {
  switch (lo) {
    case SF_MSGID: return "MSGID: ";
    case SF_REPLYID: return "REPLY: ";
    case SF_PID: return "PID: ";
    case SF_TRACE: return "Via ";
    case SF_FLAGS: return "FLAGS ";
    case SF_TZUTCINFO: return "TZUTC: ";
    case SF_FTSKLUDGE: return "";
    default: return nullptr;
  }
}
// The driver record's CtrlValue entry: the value as BuildCtrl's lines give it,
// found without building them.
int16_t JamCtrlValue(HMSG hmsg, std::string_view name, char* pszValue, uint32_t cbValue,
                     uint32_t* pcbWhole);
// The driver record's Glance entry: under the lock, a live header read as an
// open reads it (and noted as the open notes it), whose bytes the read-ahead
// still holds after the note.
int16_t JamGlance(HAREA ha, MSGNUM msgn, uint16_t fWant, MSGGLANCE* pg);
void BuildTail(const StoredHeader& sh, std::string& tail);
// The address in Z:N/N.P@domain form (and the other forms readers meet).
NODEADDR AddressParse(std::string_view text);
std::string AddressFormat(const NODEADDR& na);

// The header of the message a handle's writes describe (old is the message's
// present header when it had one): the fixed part with everything but the
// text's place, and the subfields; the text to store, with the SEEN-BY and
// PATH lines taken out of its end.
void WrittenToHeader(HAREA ha, const JamMsg& m, StoredHeader& out, std::string& text);

// Cuts the TxtLen of the noted headers whose text runs past the text file's
// end to what is there, synced (the byte lock held); false with AE_WRITE.
bool CutShortTexts(HAREA ha);

// The close of a handle that was written: the message stored (see jam_write.cpp).
bool CommitWrite(JamMsg& m);

// The whole names of a message with a stored header into names; false
// (AE_READ) when the header no longer reads as it did.
bool NamesTake(JamMsg& m);

// Removals (jam_kill.cpp).
bool FlushKills(HAREA ha);
bool IsPendingKill(const JamData& jd, uint32_t pos);
void KillsClear(JamData& jd);

// Check and repair (jam_check.cpp).
bool CheckBaseFiles(const std::string& name, std::vector<std::string>& faults, std::string* pwhy);
int16_t JamRepair(const char* szName, uint16_t fDryRun, AREAREPAIR* pr, AREANOTE pfnNote, void* pv);

// The 17 operations of the JAM table, in slot order, with the contracts that
// msgapi.h states for them.
LIB_DECLARE_AREA_OPS(Jam);

}  // namespace jam
