// A byte-level builder and reader of Squish bases for tests and benchmarks.
//
// Every offset of the data file, the frames, the message header record and the
// index is written out here on its own, without the library's codecs, so that a
// fault in those codecs shows up as a mismatch instead of cancelling itself out.
//
// Builder: messages are placed in the data file in the order they are added,
// each in its own frame, and form the message chain in that order (the n-th
// message added is message n). Free frames are placed in the file where they are
// added, between messages, and form the free chain in the order of adding (or
// in an order given explicitly). The whole base is assembled in memory and
// written with one write per file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"

namespace testsupport {

// Layout constants, written out independently of the library's headers.
inline constexpr uint32_t kSqBaseHdrSize = 256;
inline constexpr uint32_t kSqFrameHdrSize = 28;
inline constexpr uint32_t kSqMsgInfoSize = 238;
inline constexpr uint32_t kSqIdxRecSize = 12;
inline constexpr uint32_t kSqFrameSig = 0xAFAE4453u;
inline constexpr uint16_t kSqKindMsg = 0;
inline constexpr uint16_t kSqKindFree = 1;
inline constexpr uint16_t kSqKindBusy = 3;
inline constexpr uint32_t kSqAttrFrameUid = 0x00020000u;
inline constexpr uint32_t kSqAttrReceived = 0x00000004u;

// One message to place in a base.
struct SqMsgSpec {
  std::string from;
  std::string to;
  std::string subject;
  uint32_t attr = 0;          // stored as given, plus kSqAttrFrameUid when storeUid
  NODEADDR orig;
  NODEADDR dest;
  DOSSTAMP written;
  DOSSTAMP arrived;
  uint32_t replyTo = 0;
  uint32_t replyLinks[9] = {};
  std::string asciiDate;
  std::string ctrl;           // control information, stored byte for byte (dwCtrlSize = size)
  std::string text;           // the text, stored byte for byte
  uint32_t uid = 0;           // 0: the next UID in sequence (previous message's UID + 1, from 1)
  uint32_t spare = 0;         // unused bytes after the text (dwCapacity = dwMsgSize + spare)
  bool storeUid = true;       // store the UID in the record (ATTR_FRAME_UID and dwFrameUid)
  uint16_t kind = kSqKindMsg; // kind written into the frame header
};

// Header settings of a built base; the counts, chain ends and foEof are computed.
struct SqBaseOptions {
  uint16_t baseSize = 256;
  uint32_t protect = 0;       // dwProtect as stored (all 32 bits)
  uint32_t hwm = 0;
  std::optional<uint32_t> nextUid;  // default: highest UID + 1 (1 for an empty base)
  uint32_t msgLimit = 0;
  uint16_t retain = 0;
  std::string achBase;        // stored NUL-padded, cut to 80 bytes
  uint32_t fillerRecords = 0; // filler records {0, 0xFFFFFFFF, 0xFFFFFFFF} after the index
};

// The 12 bytes of one index record.
struct SqIdxView {
  uint32_t foFrame = 0;
  uint32_t uid = 0;
  uint32_t hash = 0;
};

// The header fields of a base as stored.
struct SqHdrView {
  uint16_t wBaseSize = 0;
  uint16_t wBaseRsvd = 0;
  uint32_t dwMsgCount = 0;
  uint32_t dwTopMsg = 0;
  uint32_t dwProtect = 0;
  uint32_t dwHwm = 0;
  uint32_t dwNextUid = 0;
  std::string achBase;        // all 80 bytes
  uint32_t foFirst = 0;
  uint32_t foLast = 0;
  uint32_t foFreeHead = 0;
  uint32_t foFreeTail = 0;
  uint32_t foEof = 0;
  uint32_t dwMsgLimit = 0;
  uint16_t wRetain = 0;
  uint16_t wFrameHdrSize = 0;
  std::string abBaseRsvd;     // all 124 bytes
};

// A frame header as stored.
struct SqFrameView {
  uint32_t offset = 0;
  uint32_t signature = 0;
  uint32_t next = 0;
  uint32_t prev = 0;
  uint32_t capacity = 0;
  uint32_t msgSize = 0;
  uint32_t ctrlSize = 0;
  uint16_t kind = 0;
  uint16_t rsvd = 0;
};

// A message frame read back: header, record, control information and text.
struct SqMsgView {
  SqFrameView frame;
  MSGINFO info;               // decoded independently; ATTR_FRAME_UID and dwFrameUid as stored
  std::string ctrl;           // dwCtrlSize bytes
  std::string text;           // dwMsgSize - 238 - dwCtrlSize bytes
};

// The name hash of the index, computed independently (bit 31 clear).
uint32_t SqNameHash(const std::string& name);
// The index hash of a message: SqNameHash(to), bit 31 set for kSqAttrReceived.
uint32_t SqIndexHash(const std::string& to, uint32_t attr);

// The 238 stored bytes of a message header record, and back.
std::string SqEncodeMsgInfo(const MSGINFO& mi);
MSGINFO SqDecodeMsgInfo(const std::string& bytes238);
// A record filled from a message description (names cut to fit with their NUL kept).
MSGINFO SqInfoFromSpec(const SqMsgSpec& m);

class SqBaseBuilder {
 public:
  SqBaseBuilder() = default;
  explicit SqBaseBuilder(const SqBaseOptions& opt) : opt_(opt) {}

  SqBaseOptions& options() { return opt_; }
  // Adds a message frame at the current end of the file; returns its message number.
  uint32_t Add(const SqMsgSpec& m);
  // Adds a free frame of this capacity at the current end of the file; returns
  // its position on the free chain (0 = first added).
  uint32_t AddFree(uint32_t capacity, uint16_t rsvd = 0);
  // Free chain order by the AddFree positions (default: the order of adding).
  void SetFreeOrder(const std::vector<uint32_t>& order) { freeOrder_ = order; }
  // Reserves room for many messages (optional; for big bases).
  void Reserve(size_t messages, size_t bytesPerMessage);

  // Writes basePath + ".sqd" and basePath + ".sqi"; false on a write error.
  bool Write(const std::string& basePath);

  // After Write (or Build): where each message and free frame was placed.
  const std::vector<uint32_t>& messageFrames() const { return msgFrames_; }
  const std::vector<uint32_t>& freeFrames() const { return freeFrames_; }
  const std::vector<uint32_t>& uids() const { return uids_; }
  // The two files' bytes, without writing them.
  void Build(std::string& sqd, std::string& sqi);

 private:
  struct Item {
    bool isFree = false;
    uint32_t msgIndex = 0;   // into msgs_
    uint32_t capacity = 0;   // free frames
    uint16_t rsvd = 0;
  };
  SqBaseOptions opt_;
  std::vector<SqMsgSpec> msgs_;
  std::vector<Item> items_;
  std::vector<uint32_t> freeOrder_;
  std::vector<uint32_t> msgFrames_;
  std::vector<uint32_t> freeFrames_;
  std::vector<uint32_t> uids_;
  size_t reserveBytes_ = 0;
};

// Reads a base's two files whole, for assertions.
class SqBaseReader {
 public:
  explicit SqBaseReader(const std::string& basePath);
  bool ok() const { return ok_; }  // both files could be read

  const std::string& sqd() const { return sqd_; }
  const std::string& sqi() const { return sqi_; }

  SqHdrView Header() const;
  // The frame header at fo; none when fewer than 28 bytes lie there.
  std::optional<SqFrameView> Frame(uint32_t fo) const;
  // The message frame at fo (record, control information, text); none when the
  // frame or its contents run past the end of the file.
  std::optional<SqMsgView> Message(uint32_t fo) const;
  // The offsets of the message chain / free chain, from their head. Stops and
  // fills err when a link is broken (bad signature, wrong back link, a loop,
  // an offset outside 256..foEof, the tail not being foLast / foFreeTail).
  std::vector<uint32_t> MessageChain(std::string* err = nullptr) const;
  std::vector<uint32_t> FreeChain(std::string* err = nullptr) const;
  // Every record of the index file (its length / 12 records).
  std::vector<SqIdxView> Index() const;
  // The n-th message (1-based) reached through the index.
  std::optional<SqMsgView> MessageByNumber(uint32_t n) const;

  // Checks every invariant of a base at rest: header counts, both chains and
  // their kinds, every frame between 256 and foEof on exactly one chain (frames
  // laid end to end), sizes within capacity, the first dwMsgCount index records
  // naming the message chain's frames in order with increasing UIDs below
  // dwNextUid; with checkHash also the recipient hashes, and with checkFrameUid
  // that a stored frame UID matches the index. Returns "" when sound, else a
  // description of the first fault found.
  std::string CheckInvariants(bool checkHash = true, bool checkFrameUid = true) const;

 private:
  std::string sqd_;
  std::string sqi_;
  bool ok_ = false;
};

// Overwrites bytes of a file in place (for damage in tests).
void PatchU16(const std::string& path, uint64_t offset, uint16_t value);
void PatchU32(const std::string& path, uint64_t offset, uint32_t value);

}  // namespace testsupport
