// The Squish driver's private records and the operations its modules share.
// Stored records (base header, frame header, index record) are plain structs in
// memory; their exact bytes are made and read only by the codecs below.
//
// Contracts. A function returning uint16_t gives 1 on success and 0 on failure
// with apiErr set to the reason; one returning int16_t (the 17 operations) gives
// 0 or -1 the same way. "ha" is always an open area of this driver and "hmsg"
// an open message of it. The REQUIRES lines name the holds a function needs:
//   the byte lock     ByteLockTake .. ByteLockDrop: the first byte of the data
//                     file is locked, so no other program changes the base;
//   exclusive access  BaseAcquire .. BaseRelease: the byte lock, with the base
//                     header read fresh into memory, where the changes go; the
//                     release writes it back;
//   the area lock     AreaLock .. AreaUnlock, the caller's lock period: the
//                     byte lock and the index buffered in memory throughout
//                     (exclusive access is taken and released inside it).
// A function that needs exclusive access or the area lock checks for it and,
// without it, ends the program ("Assertion failed", exit code 3): a fault of
// the driver itself, which no input reaches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"

namespace sq {

using api::KeepError;

// ---------------------------------------------------------------------------
// Data file format.

inline constexpr size_t BASEHDR_SIZE = 256;
inline constexpr size_t FRAMEHDR_SIZE = 28;
inline constexpr size_t IDXREC_SIZE = 12;
inline constexpr uint32_t FRAME_SIGNATURE = 0xAFAE4453u;
inline constexpr uint32_t MAX_MSG_COUNT = SQ_MAX_MSGS;

inline constexpr uint16_t FK_MSG = 0;
inline constexpr uint16_t FK_FREE = 1;
inline constexpr uint16_t FK_BUSY = 3;

struct BASEHDR {
  uint16_t wBaseSize = 256;
  uint16_t wBaseRsvd = 0;
  uint32_t dwMsgCount = 0;
  uint32_t dwTopMsg = 0;
  uint32_t dwProtect = 0;
  uint32_t dwHwm = 0;
  uint32_t dwNextUid = 1;
  char achBase[80] = {};
  FOFS foFirst = 0;
  FOFS foLast = 0;
  FOFS foFreeHead = 0;
  FOFS foFreeTail = 0;
  FOFS foEof = 256;
  uint32_t dwMsgLimit = 0;
  uint16_t wRetain = 0;
  uint16_t wFrameHdrSize = 28;
  uint8_t abBaseRsvd[124] = {};
};

struct FRAMEHDR {
  uint32_t dwSignature = 0;
  FOFS foNextFrame = 0;
  FOFS foPrevFrame = 0;
  uint32_t dwCapacity = 0;
  uint32_t dwMsgSize = 0;
  uint32_t dwCtrlSize = 0;
  uint16_t wKind = 0;
  uint16_t wFrameRsvd = 0;
};

struct IDXREC {
  FOFS foFrame = 0;
  MSGUID dwUid = 0;
  uint32_t dwHash = 0;
};

// The hash a record carries while its message is being written (no frame
// bound yet), and the UID of a filler record (after the count).
inline constexpr uint32_t IDX_NO_HASH = 0xFFFFFFFFu;
inline constexpr MSGUID IDX_FILLER_UID = 0xFFFFFFFFu;
inline bool IsFillerRec(const IDXREC& rec) { return rec.foFrame == 0 && rec.dwUid == IDX_FILLER_UID; }
// A counted message being written: its writer leaves the record without a
// frame and without a hash until it binds it.
inline bool IsWritingRec(const IDXREC& rec) {
  return rec.foFrame == 0 && rec.dwHash == IDX_NO_HASH && rec.dwUid != IDX_FILLER_UID;
}
// Offsets compare as signed 32-bit values: no frame lies at or past this.
inline constexpr uint64_t FOFS_LIMIT = 0x7FFFFFFFu;

// The stored forms: Encode writes exactly SIZE bytes, Decode reads them. Neither
// fails nor checks the values (see BaseHdrAcceptable and the frame signature).
void BaseHdrEncode(const BASEHDR& bh, uint8_t out[BASEHDR_SIZE]);
BASEHDR BaseHdrDecode(const uint8_t in[BASEHDR_SIZE]);
void FrameHdrEncode(const FRAMEHDR& fh, uint8_t out[FRAMEHDR_SIZE]);
FRAMEHDR FrameHdrDecode(const uint8_t in[FRAMEHDR_SIZE]);
// The same into an existing record (every field written): a record read back
// at once from a temporary written field by field stalls the reader.
void FrameHdrDecodeTo(const uint8_t in[FRAMEHDR_SIZE], FRAMEHDR& fh);
void IdxRecEncode(const IDXREC& rec, uint8_t out[IDXREC_SIZE]);
IDXREC IdxRecDecode(const uint8_t in[IDXREC_SIZE]);

// The acceptance rule for a base header read at open: the counts agree and fit,
// the header's size is 256..1023 and every chain end lies within the file.
bool BaseHdrAcceptable(const BASEHDR& bh);
// The part of it that also holds for every later read of the header: values
// the driver cannot work with at all (a frame header under 28 bytes, an
// offset at or past 2 GB), with which a base is neither mended nor written.
bool BaseHdrUsable(const BASEHDR& bh);

// The recipient-name hash of the index (bit 31 clear).
uint32_t NameHash(const char* szName);

// ---------------------------------------------------------------------------
// Index cache.

inline constexpr uint16_t IDX_MAGIC = 0x9fee;
inline constexpr uint32_t IDXSEG_MAX = 2730;
inline constexpr uint32_t IDXSEG_GROW = 16;
inline constexpr int32_t IDX_PREEXTEND = 64;
inline constexpr uint32_t IDX_DELETE_BUFFER = 8192;

struct IDXSEG {
  uint32_t dwUsed;
  uint32_t dwMax;
  IDXREC* pRecs;  // from api::BulkAlloc
};

struct IDXCACHE {
  uint16_t id;
  HAREA haArea;
  int32_t dwFileRecs;
  int32_t dwFirstDirty;
  int32_t dwLastDirty;
  int16_t cBufferNest;
  int16_t nSegments;
  IDXSEG* pSegTable;  // from api::Alloc
  // Where the last lookup found its record, so that walking the messages in
  // order does not count through every segment each time. Segment 0 always
  // starts at message 1, so {0, 1} is always right.
  int16_t iHintSeg;
  uint32_t dwHintStart;
  // The highest record number written early (IdxWriteDirty) in this buffered
  // period: the write-back keeps the file at least that long, so the file ends
  // as if those records had been written with the rest.
  int32_t dwWrittenEnd;
};

// The index of an area, read and written record by record (unbuffered) or held
// whole in memory between IdxBufferBegin and IdxBufferEnd (buffered, which may
// nest). Every function but IdxCacheOpen needs a cache that IdxCacheOpen made
// and IdxCacheClose has not freed; it checks, and ends the program otherwise.

// A new, unbuffered cache over the area's index file; nullptr with AE_MEMORY.
IDXCACHE* IdxCacheOpen(HAREA ha);
// Ends buffering at every level (each end writing as IdxBufferEnd does) and
// frees the cache: 1; 0 when an end failed, the cache then kept.
uint16_t IdxCacheClose(IDXCACHE* hix);
// Enters buffering; the outermost level loads the area's dwMsgTotal records.
// 1; 0 with AE_MEMORY or AE_READ, then unbuffered at every level.
uint16_t IdxBufferBegin(IDXCACHE* hix);
// Leaves one level; leaving the last writes the changed records and sets the
// file's length to the count. REQUIRES the byte lock for that write: without
// it the changes are dropped with AE_UNLOCKED. 1; 0 when not buffered (apiErr
// untouched) or when the write failed.
uint16_t IdxBufferEnd(IDXCACHE* hix);
// The index's length in bytes: the records in memory, else the file's length.
int32_t IdxByteSize(IDXCACHE* hix);
// Record msgn (1-based) into *prec. Buffered: 0 when there is no such record
// (apiErr untouched); unbuffered: 0 with AE_READ.
uint16_t IdxGetRecord(IDXCACHE* hix, MSGNUM msgn, IDXREC* prec);
// Buffered only: record msgn where it lies in memory, valid until the index
// changes; nullptr when there is no such record or the index is not buffered.
const IDXREC* IdxPeekRecordAnywhere(IDXCACHE* hix, MSGNUM msgn);
// Buffered only: fn(rec) for the records in memory, in number order, while it
// gives true.
template <typename Fn>
void IdxEachRecord(const IDXCACHE* hix, Fn&& fn) {
  if (hix->cBufferNest == 0) return;
  for (int16_t k = 0; k < hix->nSegments; ++k) {
    const IDXSEG& seg = hix->pSegTable[k];
    for (uint32_t j = 0; j < seg.dwUsed; ++j)
      if (!fn(seg.pRecs[j])) return;
  }
}
// The same, inline where the last lookup's segment holds it (a walk in order).
inline const IDXREC* IdxPeekRecord(IDXCACHE* hix, MSGNUM msgn) {
  if (hix->id == IDX_MAGIC && hix->cBufferNest != 0 && hix->iHintSeg < hix->nSegments &&
      msgn >= hix->dwHintStart) {
    const IDXSEG& seg = hix->pSegTable[hix->iHintSeg];
    if (msgn - hix->dwHintStart < seg.dwUsed) return &seg.pRecs[msgn - hix->dwHintStart];
  }
  return IdxPeekRecordAnywhere(hix, msgn);
}
// Stores record msgn; buffered, msgn may also be one past the count (an
// append). 0 with AE_WRITE or AE_MEMORY, or (buffered, no such record) with
// apiErr untouched.
uint16_t IdxPutRecord(IDXCACHE* hix, MSGNUM msgn, const IDXREC* prec);
// Removes record msgn (later records move down, a filler takes the last
// place), giving the old record in *precOut when that is not null. With
// fFixup, then MsgUnlinkUpdate(ha, msgn, pfhRemoved): REQUIRES exclusive
// access. 0 with AE_MEMORY or AE_READ, or (buffered, no such record) with
// apiErr untouched.
uint16_t IdxDelete(IDXCACHE* hix, MSGNUM msgn, IDXREC* precOut, const FRAMEHDR* pfhRemoved,
                   uint16_t fFixup);
// Buffered only: writes the changed records (the dirty range) now and keeps the
// buffer; 1, or 0 with AE_WRITE (the range stays dirty).
uint16_t IdxWriteDirty(IDXCACHE* hix);
// Buffered only: drops the records in memory, changes and all, and loads them
// again from the file at the area's present count; 1, or 0 (then unbuffered).
uint16_t IdxReload(IDXCACHE* hix);
// Ends buffering at every level without writing anything (changes are lost).
void IdxBufferDrop(IDXCACHE* hix);

// ---------------------------------------------------------------------------
// Per-area data and the message handle.

struct SqMsg;

// The data file of an open base, with a read-ahead buffer that serves reads
// only while Enable()d (the area lock held); writes go to the file and into
// the buffer, a length change drops it. Otherwise a File like any other.
class ReadAheadFile final : public platform::File {
 public:
  explicit ReadAheadFile(std::unique_ptr<platform::File> inner);
  void Enable();
  void Disable();
  // While enabled: the count bytes at `at` in the buffer (filled as a Read
  // would), the position moved past them; nullptr when disabled or when they
  // are not all in the file. Valid while Generation() stays as it was then.
  // Inline when the buffer holds them already (a walk, nearly always).
  const uint8_t* View(uint64_t at, size_t count) {
    if (count <= kMaxWindow / 2 && Holds(at, count)) {
      pos_ = at + count;
      return buf_.get() + (at - start_);
    }
    return ViewFilled(at, count);
  }
  // View, when the bytes are already in the buffer (without moving the
  // position or filling anything), else as View.
  const uint8_t* Peek(uint64_t at, size_t count) {
    if (Holds(at, count)) return buf_.get() + (at - start_);
    return View(at, count);
  }
  // Changes whenever bytes handed out by View may no longer be the file's
  // (the buffer refilled or dropped, the lock let go, a write through it).
  uint64_t Generation() const { return generation_; }
  int64_t Read(void* buf, size_t count) override;
  int64_t Write(const void* buf, size_t count) override;
  int64_t Seek(int64_t offset, platform::Whence whence) override;
  bool SetLength(uint64_t length) override;
  bool LockRange(uint64_t offset, uint64_t length) override;
  bool UnlockRange(uint64_t offset, uint64_t length) override;
  bool LockedElsewhere(uint64_t offset, uint64_t length) override;
  bool Sync() override;

 private:
  // Enabled, with the count bytes at `at` in the buffer already.
  bool Holds(uint64_t at, size_t count) const {
    return enabled_ && at >= start_ && at - start_ <= have_ && count <= have_ - (at - start_);
  }
  static constexpr size_t kMinWindow = 4 * 1024;
  static constexpr size_t kMaxWindow = 256 * 1024;
  const uint8_t* ViewFilled(uint64_t at, size_t count);  // View, filling when needed
  void Drop();
  bool Cover(size_t count);  // the buffer holds count bytes at pos_, or false
  bool Fill(size_t want);
  int64_t Direct(void* buf, size_t count);
  bool InnerAt(uint64_t at);  // the inner file's own position, moved only when it differs
  std::unique_ptr<platform::File> inner_;
  bool enabled_ = false;
  uint64_t pos_ = 0;
  int64_t innerPos_ = 0;  // the inner file starts at 0; -1 when unknown
  // Never cleared: only the have_ bytes that a read filled are looked at.
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_ = 0;
  uint64_t start_ = 0;  // file offset of buf_[0]
  size_t have_ = 0;     // valid bytes in buf_
  size_t window_ = 4096;
  uint64_t generation_ = 0;
};

// A removal decided under the area lock and not yet written (see sq_batch.cpp).
struct PendingKill {
  FOFS fo;
  FRAMEHDR fh;  // as read when the removal was decided
  MSGUID uid;
};

struct SQDATA {
  uint16_t wBaseSize;
  uint16_t wFrameHdrSize;
  uint32_t dwMsgLimit;
  uint16_t wRetain;
  uint16_t wProtected;
  uint32_t dwNextUid;
  FOFS foFirst;
  FOFS foLast;
  FOFS foFreeHead;
  FOFS foFreeTail;
  FOFS foEof;
  FOFS foAfter;
  FOFS foBefore;
  FOFS foThis;
  uint16_t fHaveExclusive;
  uint16_t cLockHolds;
  uint16_t cAreaLocks;
  std::unique_ptr<platform::File> hSqd;  // null when closed; a ReadAheadFile
  ReadAheadFile* pAhead;                  // hSqd, as its own kind
  std::unique_ptr<platform::File> hSqi;
  HAREA pNextArea;
  SqMsg* pOpenMsgs;
  IDXCACHE* pIdx;
  // Removals decided while the area is locked, written together (index first).
  std::vector<PendingKill> pending;
  std::unordered_set<FOFS> pendingFrames;  // their frames, to refuse a second record naming one
  // The last message header read, and its UID as its index record gives it:
  // a removal of that frame needs no second read to know it is the message.
  FOFS foVerified;
  MSGUID dwVerifiedUid;
  // A record was met that does not name a live frame of its message.
  uint16_t fDamaged;
  // The last message opened under the lock and its frame's next link, to
  // check the next one's links against (see sq_msg.cpp); valid only while no
  // frame header has been written since.
  struct LinkSeen {
    bool valid = false;
    MSGNUM num = 0;
    FOFS frame = 0;
    FOFS next = 0;
  } linkSeen;
  uint16_t fReadOnly;  // opened with AOPEN_READONLY: nothing is written, nothing mended
  // The index was rebuilt in this lock period (at most once), and the count
  // it found, for the caller to report.
  uint16_t fRebuiltNow;
  uint16_t fRebuiltUnreported;
  uint32_t dwRebuiltMsgs;
  // A closed message handle kept for the next open: a scan opens one per
  // message, and the allocation would cost more than the rest of the open.
  SqMsg* pSpareMsg;
};

struct SqMsg : _msgh {
  uint32_t dwTextPos;
  MSGNUM dwMsgNum;
  FOFS foRead;
  FRAMEHDR hdrRead;
  FOFS foWrite;
  FRAMEHDR hdrWrite;
  MSGUID dwMsgUid;
  uint32_t dwTextWritten;
  uint16_t wOpenMode;
  uint16_t fWriteDone;
  // The frame fixed for a new message or a replacement is in the message
  // chain: it is linked only once what the first write gave it is on disk.
  bool fLinked;
  SqMsg* pNextMsg;
  // An abandoned rewrite puts the old message back from this record.
  IDXREC idxOld;
  // The UID of the index record the open went through (under the area lock).
  bool fHaveRecUid;
  MSGUID dwRecUid;
  // The header record as read with the frame header at open: in the data
  // file's read-ahead while its generation is still infoGen, else copied here
  // (fHaveInfo). Last, so that a handle made ready for reuse need not clear it.
  const uint8_t* pInfoView;
  uint64_t infoGen;
  bool fHaveInfo;
  uint8_t abInfo[MSGINFO_SIZE];
};

inline SQDATA* Sqd(HAREA ha) { return static_cast<SQDATA*>(ha->apidata); }
inline SqMsg* SqmOf(HMSG hmsg) { return static_cast<SqMsg*>(hmsg); }

// ---------------------------------------------------------------------------
// Area open, close and locking.

// Takes exclusive access: the byte lock, the pending removals of a lock period
// written first, the base header read again and, outside a lock period, a base
// that a crash left half-way mended. REQUIRES no exclusive access already (it
// does not nest: 0 with AE_INUSE). 0 with AE_INUSE when another program holds
// the base, or with the error of the read, write or mending; nothing held then.
uint16_t BaseAcquire(HAREA ha);
// Writes the base header from memory and ends exclusive access (the byte lock
// dropped whatever the write did). 1; 0 with AE_WRITE; 0 with AE_UNLOCKED
// without exclusive access.
uint16_t BaseRelease(HAREA ha);
// Takes the byte lock, or one more hold of it (holds nest). 1; 0 with AE_INUSE
// when another program keeps it through every retry.
uint16_t ByteLockTake(HAREA ha);
// Drops one hold; the last one unlocks. Always 1 (also when none is held).
uint16_t ByteLockDrop(HAREA ha);
// Reads the stored base header into buf. 1; 0 with AE_INUSE when another
// program is rewriting it (its lock seen) or the read is refused, else AE_READ.
uint16_t SqdBaseLoad(HAREA ha, uint8_t buf[BASEHDR_SIZE]);
// Writes buf as the stored base header. REQUIRES the byte lock. 1; 0 with AE_WRITE.
uint16_t SqdBaseStore(HAREA ha, const uint8_t buf[BASEHDR_SIZE]);
// The base header's fields into the area's memory (counts, chain ends, limits),
// and back.
void SqdBaseToMemory(HAREA ha, const BASEHDR& bh);
BASEHDR SqdMemoryToBase(HAREA ha);

// ---------------------------------------------------------------------------
// Frames and chains.

// Reading needs no hold: what another program changes meanwhile shows as a
// frame that fails its checks. Changing the chains REQUIRES exclusive access
// wherever the base header's chain ends may move (the functions below that say so).

// The frame header at fo into *pfh. 1; 0 with AE_ARGUMENT (fo inside the base
// header), AE_READ (fo at or past the end, a short read, no frame signature).
uint16_t FrameHeaderLoad(HAREA ha, FOFS fo, FRAMEHDR* pfh);
// FrameHeaderLoad, reading the message's 238-byte header record in the same
// read into pInfo (*pHaveInfo true when all of it was there). With ppView, a
// record found whole in the read-ahead is not copied: *ppView points at it
// there (valid while the read-ahead's generation stays), else it is nullptr.
// FrameAndInfoLoad where the read-ahead holds both (a walk under the lock):
// the record where it lies there, valid while the read-ahead's generation
// stays, and the frame header in *pfh; nullptr (apiErr untouched) when either
// is not wholly there, or is no frame.
const uint8_t* FrameAndInfoView(HAREA ha, FOFS fo, FRAMEHDR* pfh);
uint16_t FrameAndInfoLoad(HAREA ha, FOFS fo, FRAMEHDR* pfh, uint8_t* pInfo, bool* pHaveInfo,
                          const uint8_t** ppView = nullptr);
// Writes *pfh as the frame header at fo. REQUIRES the byte lock. 1; 0 with
// AE_ARGUMENT (fo inside the base header) or AE_WRITE.
uint16_t FrameHeaderStore(HAREA ha, FOFS fo, const FRAMEHDR* pfh);
// Rewrites one link of the frame at fo (a load, then a store): as those.
uint16_t FrameLinkNext(HAREA ha, FOFS fo, FOFS foNext);
uint16_t FrameLinkPrev(HAREA ha, FOFS fo, FOFS foPrev);
// The frame of message msgn, from the position cache or the index; 0 when
// there is none, with AE_MISSING, or AE_INUSE for a message being written.
FOFS MsgFrameOffset(HAREA ha, MSGNUM msgn);
// Puts the frame at fo (header *pfh) on the end of the free chain. REQUIRES
// exclusive access. 1; 0 with the error of a frame write (the chain as before).
uint16_t FreeChainAppend(HAREA ha, FOFS fo, const FRAMEHDR* pfh);
// The first free frame of at least cbNeeded bytes into *pfo, *pfh and
// *pcbCapacity; *pfo 0 when none is big enough. A free chain that is broken
// (a frame of another kind, a wrong back link, a loop) is cut at the last
// sound frame, which REQUIRES exclusive access (fDamaged is set, so that the
// next mend gives the frames cut off back); the search then answers 0 too.
// 1; 0 with the error of a read or of that write.
uint16_t FreeChainFind(HAREA ha, uint32_t cbNeeded, FOFS* pfo, FRAMEHDR* pfh, uint32_t* pcbCapacity);
// Whether the free chain runs from foFreeHead to foFreeTail through frames of
// kind FK_FREE whose back links agree, in at most as many steps as the frame
// area has room for frames. A read that fails counts as sound.
bool FreeChainSound(HAREA ha);
// The most frames the frame area has room for: a bound on every walk of a link.
uint64_t MaxFrames(const SQDATA* sd);
// Takes the free frame at fo (header *pfh) off the free chain. REQUIRES
// exclusive access. 1; 0 with AE_READ when *pfh does not fit the chain's ends.
uint16_t FreeChainUnlink(HAREA ha, FOFS fo, const FRAMEHDR* pfh);
// A new frame of cbCapacity bytes at the end of the file, into *pfo. REQUIRES
// exclusive access. 1; 0 with AE_WRITE (also when offsets would pass 2 GB).
uint16_t FrameAppendAtEnd(HAREA ha, FOFS* pfo, uint32_t cbCapacity);
// A frame for cbNeeded bytes: a free one big enough, else a new one at the
// end; its offset and capacity in *pfo and *pcbCapacity. REQUIRES exclusive
// access. 1; 0 with the error of the step that failed.
uint16_t FrameObtain(SqMsg* hmsg, uint32_t cbNeeded, FOFS* pfo, uint32_t* pcbCapacity);
// After message msgn's frame (header *pfhRemoved) left the chain and its
// record left the index: the chain ends, the position cache and the counts.
// REQUIRES exclusive access. Always 1.
uint16_t MsgUnlinkUpdate(HAREA ha, MSGNUM msgn, const FRAMEHDR* pfhRemoved);
// Removes message msgn at once: its frame (at fo, header *pfh) out of the
// chain, its record out of the index, the frame onto the free chain. REQUIRES
// exclusive access. 1; 0 with the error of the step that failed, the steps
// before it done.
uint16_t FrameUnlinkAndFree(HAREA ha, MSGNUM msgn, const FRAMEHDR* pfh, FOFS fo);

// ---------------------------------------------------------------------------
// The survey of a base (sq_survey.cpp): one reading of what its files say
// about where its messages are, for the check to report and the rebuild to
// decide from. Nothing in it writes.

// Reads a file front to back through one buffer: a survey touches every
// frame, and one system call per frame would make it slow.
class SeqReader {
 public:
  explicit SeqReader(platform::File& f) : f_(f) {}
  // The n bytes at `at` into out; false when the file has not all of them.
  bool Read(uint64_t at, void* out, size_t n);
  // The offset of the first frame signature in [from, to), or `to`.
  uint64_t FindSignature(uint64_t from, uint64_t to);

 private:
  static constexpr size_t kBlock = 64 * 1024;
  bool Direct(uint64_t at, void* out, size_t n);
  platform::File& f_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  size_t have_ = 0;
};

// What one frame says of itself, and who names it.
struct SurveyFrame {
  FOFS fo = 0;
  FRAMEHDR fh;
  bool haveInfo = false;  // its header record lies within the file
  uint32_t attrib = 0;
  MSGUID frameUid = 0;    // the header record's dwFrameUid as stored
  MSGUID storedUid = 0;   // the same when ATTR_FRAME_UID says it is one, else 0
  uint32_t hash = 0xFFFFFFFFu;  // the index hash its header record gives
  uint32_t chainPos = 0;  // 1-based place on the message chain the rebuild takes, 0 when not on it
  uint32_t freePos = 0;   // the same on the free chain
  uint32_t idxPos = 0;    // the first index record naming it, 0 when none
  bool walked = false;    // found by the walk of the frame area
  bool sigLost = false;   // named, and whole but for its signature
};

// A chain as its links run from the header's end: every frame reached with a
// frame signature (each at most once over both chains), and why it ended.
struct ChainWalk {
  enum class End {
    Tail,         // a link of 0
    OutOfRange,   // a link outside 256 .. foEof - 1 (in `at`)
    Seen,         // a frame already reached (seenOnMessages, seenPos)
    Short,        // fewer than a frame header's bytes left in the file (got)
    NoSignature,  // no frame signature there (signature)
  };
  std::vector<FOFS> frames;
  End end = End::Tail;
  FOFS at = 0;
  int64_t got = 0;
  uint32_t signature = 0;
  bool seenOnMessages = false;
  uint32_t seenPos = 0;
};

class BaseSurvey {
 public:
  // The data file (fileLen bytes), its base header, the frame header size to
  // walk by (at least 28) and the index records within the count.
  BaseSurvey(platform::File& sqd, uint64_t fileLen, const BASEHDR& bh, uint32_t hdr,
             std::vector<IDXREC> idx);
  void Run();

  uint64_t hdr() const { return hdr_; }
  uint64_t limit() const { return limit_; }  // the file's end, or 2 GB
  const BASEHDR& header() const { return bh_; }
  std::map<FOFS, SurveyFrame>& frames() { return frames_; }
  // The chains as their links run (what the check reports).
  const ChainWalk& links(bool messages) const { return messages ? msgLinks_ : freeLinks_; }
  // The chains as the rebuild takes them (see WalkChain).
  const std::vector<FOFS>& msgChain() const { return msgChain_; }
  const std::vector<FOFS>& freeChain() const { return freeChain_; }
  const std::vector<IDXREC>& idx() const { return idx_; }
  // Stretches where the walk of the frame area found no frame.
  const std::vector<std::pair<uint64_t, uint64_t>>& unreadable() const { return unreadable_; }

  // A frame with a readable header at fo, or nullptr.
  SurveyFrame* At(FOFS fo);
  // At, or a frame that lost only its signature whose rest describes a whole
  // message ending where the next frame (or the file) starts.
  SurveyFrame* AtNamed(FOFS fo);
  uint64_t End(const SurveyFrame& s) const;
  // The frame's message can be read whole from the file.
  bool HoldsWholeMessage(const SurveyFrame& s) const;

 private:
  SurveyFrame* Known(FOFS fo);
  SurveyFrame* Load(FOFS fo, const FRAMEHDR& fh);
  void WalkLinks(bool messages);
  void WalkChain(bool messages);
  void WalkArea();

  SeqReader r_;
  BASEHDR bh_;
  uint64_t fileLen_;
  uint64_t limit_;
  uint64_t hdr_;
  std::vector<IDXREC> idx_;
  std::map<FOFS, SurveyFrame> frames_;
  std::unordered_set<FOFS> bad_;
  std::unordered_map<FOFS, std::pair<bool, uint32_t>> linkSeen_;
  ChainWalk msgLinks_, freeLinks_;
  std::vector<FOFS> msgChain_, freeChain_;
  std::vector<std::pair<uint64_t, uint64_t>> unreadable_;
};

// ---------------------------------------------------------------------------
// Removal batches (sq_batch.cpp) and mending (sq_heal.cpp).

// Writes every pending removal: REQUIRES the area lock. 1 when all are done
// (pending emptied); 0 on a failed write: pending emptied, memory reloaded from
// disk and, where that shows damage, the base rebuilt.
uint16_t CommitRemovals(HAREA ha);
// Writes the pending removals, then mends damage met in the lock period:
// REQUIRES the area lock. AE_OK, or the code of the first step that failed.
uint16_t CommitAndMend(HAREA ha);
// Decides the removal of message msgn: REQUIRES the area lock. Checks that its
// record names a live frame of that message, drops the record (later messages
// move down) and queues the frame; nothing is written. 1, or 0 with the error.
uint16_t DecideRemoval(HAREA ha, MSGNUM msgn);

// What a rebuild changed or, for a dry run, would change.
struct RepairCounts {
  uint32_t msgsBefore = 0;       // dwMsgCount before
  uint32_t msgsAfter = 0;        // messages found (and counted after)
  uint32_t recordsRewritten = 0; // index records that differ
  uint32_t linksRewritten = 0;   // frame headers of messages relinked
  uint32_t framesFreed = 0;      // frames put on the free chain
  uint32_t headerFields = 0;     // base header fields changed
  uint32_t freeLinksRewritten = 0;  // headers of frames already free rewritten
  bool changed() const {
    return msgsBefore != msgsAfter || recordsRewritten || linksRewritten || framesFreed ||
           headerFields || freeLinksRewritten;
  }
};
// Cheap checks for what a crash or a failed write leaves. REQUIRES the byte
// lock. Buffered: every record in memory, and the four chain ends (a read
// each). Unbuffered: the index file's length, and (unless shortOnly) the ends.
bool LooksDamaged(HAREA ha, bool shortOnly = false);
// Rebuilds the index, counts, chain ends and free chain from every witness
// (the old index, both chains, a walk of the frame area; see sq_heal.cpp).
// REQUIRES the byte lock, no pending removals. 1 on success (also when nothing
// needed changing), 0 with the error set (AE_READ: the frames cannot be found,
// nothing written; AE_WRITE). With dryRun nothing is written. *notes, when
// given, gets one line per frame left as it is and why.
uint16_t RebuildBase(HAREA ha, bool dryRun, RepairCounts* out,
                     std::vector<std::string>* notes = nullptr);
// Runs the checks and, when they find damage, the rebuild (once per lock period).
// REQUIRES the byte lock. 0 only when a needed rebuild failed.
uint16_t HealIfDamaged(HAREA ha, bool shortOnly = false);
// The stored form of a base, checked without changing anything: one text per
// fault. False when it could not be examined (apiErr, *pwhy say why).
bool CheckBaseFiles(const std::string& basePath, std::vector<std::string>& faults,
                    std::string* pwhy);

// ---------------------------------------------------------------------------
// Messages.

// The present number of the message with this UID. Numbers only move down
// (earlier messages removed), so the search runs over 1..hint, trying the hint
// first because usually nothing moved. Found: the number and its record in *pn
// and *prec; Absent: no such UID there; Error: an index read failed (apiErr).
enum class Lookup { Found, Absent, Error };
Lookup FindByUid(HAREA ha, MSGUID uid, MSGNUM hint, MSGNUM* pn, IDXREC* prec);

// Lets go of every open message of the area without the give-back of an
// unwritten new message (whose count is already on disk): for the end of the
// program, when a close cannot be had otherwise. Always succeeds.
void MsgDropAll(HAREA ha);
// Whether the message's open mode allows reading (OPEN_READ, OPEN_RDWR) or
// writing (OPEN_NEW, OPEN_WRITE, OPEN_RDWR): 1; else 0 with AE_MODE.
uint16_t ModeAllowsRead(SqMsg* hmsg);
uint16_t ModeAllowsWrite(SqMsg* hmsg);
// Removes the oldest messages after the protected ones until the count is
// below the base's limit (nothing when there is no limit). REQUIRES exclusive
// access. 1; 0 with the error of a step that failed.
uint16_t MsgLimitEnforce(HAREA ha);
// Gives a frame that the message's first write fixed but never linked back to
// the free chain (under exclusive access, which it takes). 1; 0 with the error.
uint16_t GiveBackFrame(SqMsg* sm);

// The 17 operations of the Squish table, in slot order, with the contracts that
// msgapi.h states for them. Each takes and drops the holds it needs itself;
// MsgKill refuses (AE_INUSE) when called under exclusive access.
LIB_DECLARE_AREA_OPS();

// Whether the handle is one of this driver's (its table is a copy of ours).
bool IsSquishArea(HAREA ha);

// The driver's entries of its api::AreaDriver record (kSquishDriver).
HAREA SqdAreaOpen(const char* szName, uint16_t wMode, uint16_t wType);
uint16_t SqdAreaExists(const char* szName);
// IsSquishArea, with the area's data still there.
bool SqdOwns(HAREA ha);
uint32_t SqdPendingKills(HAREA ha);
int16_t SqdFlush(HAREA ha);
uint16_t SqdTakeRebuilt(HAREA ha, uint32_t* pdwMsgs);
// Rebuilds the base at szName under its lock (see RebuildBase); notes nothing.
int16_t SqdRepair(const char* szName, uint16_t fDryRun, AREAREPAIR* pr, AREANOTE pfnNote, void* pv);
uint16_t SqdCloseAll();
// The CtrlValue entry: looks through the first kCtrlLooked bytes of the
// stored control information (a sound frame's is far shorter).
inline constexpr uint32_t kCtrlLooked = 0xFFFF;
int16_t SqdCtrlValue(HMSG hmsg, std::string_view name, char* pszValue, uint32_t cbValue,
                     uint32_t* pcbWhole);
// The Glance entry: under the area lock, a live frame whose record agrees
// and whose header record (and, for the MSGID, the control information as
// far as kCtrlLooked) lies in the read-ahead.
int16_t SqdGlance(HAREA ha, MSGNUM msgn, uint16_t fWant, MSGGLANCE* pg);
// SqdBaseInfo on a name already checked.
int16_t SqdBaseInfoRead(const char* szName, SQBASEINFO* pbi);

// The driver's static table (one copy is made into every area handle).
extern const AREAOPS kSquishOps;

}  // namespace sq
