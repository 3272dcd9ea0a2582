// The Squish driver's private records and the operations its modules share.
// Stored records (base header, frame header, index record) are plain structs in
// memory; their exact bytes are made and read only by the codecs below.
#pragma once

#include <cstdint>
#include <memory>

#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"

namespace sq {

// ---------------------------------------------------------------------------
// Data file format.

inline constexpr size_t BASEHDR_SIZE = 256;
inline constexpr size_t FRAMEHDR_SIZE = 28;
inline constexpr size_t IDXREC_SIZE = 12;
inline constexpr uint32_t FRAME_SIGNATURE = 0xAFAE4453u;
inline constexpr uint32_t MAX_MSG_COUNT = 1000000;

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

void BaseHdrEncode(const BASEHDR& bh, uint8_t out[BASEHDR_SIZE]);
BASEHDR BaseHdrDecode(const uint8_t in[BASEHDR_SIZE]);
void FrameHdrEncode(const FRAMEHDR& fh, uint8_t out[FRAMEHDR_SIZE]);
FRAMEHDR FrameHdrDecode(const uint8_t in[FRAMEHDR_SIZE]);
void IdxRecEncode(const IDXREC& rec, uint8_t out[IDXREC_SIZE]);
IDXREC IdxRecDecode(const uint8_t in[IDXREC_SIZE]);

// The acceptance rule for a base header read at open.
bool BaseHdrAcceptable(const BASEHDR& bh);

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
};

IDXCACHE* IdxCacheOpen(HAREA ha);
uint16_t IdxCacheClose(IDXCACHE* hix);
uint16_t IdxBufferBegin(IDXCACHE* hix);
uint16_t IdxBufferEnd(IDXCACHE* hix);
int32_t IdxByteSize(IDXCACHE* hix);
uint16_t IdxGetRecord(IDXCACHE* hix, MSGNUM msgn, IDXREC* prec);
uint16_t IdxPutRecord(IDXCACHE* hix, MSGNUM msgn, const IDXREC* prec);
uint16_t IdxDelete(IDXCACHE* hix, MSGNUM msgn, IDXREC* precOut, const FRAMEHDR* pfhRemoved,
                   uint16_t fFixup);

// ---------------------------------------------------------------------------
// Per-area data and the message handle.

struct SqMsg;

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
  std::unique_ptr<platform::File> hSqd;  // null when closed
  std::unique_ptr<platform::File> hSqi;
  HAREA pNextArea;
  SqMsg* pOpenMsgs;
  IDXCACHE* pIdx;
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
  SqMsg* pNextMsg;
  // An abandoned rewrite puts the old message back from this record.
  IDXREC idxOld;
};

inline SQDATA* Sqd(HAREA ha) { return static_cast<SQDATA*>(ha->apidata); }
inline SqMsg* SqmOf(HMSG hmsg) { return static_cast<SqMsg*>(hmsg); }

// ---------------------------------------------------------------------------
// Area open, close and locking.

uint16_t BaseAcquire(HAREA ha);
uint16_t BaseRelease(HAREA ha);
uint16_t ByteLockTake(HAREA ha);
uint16_t ByteLockDrop(HAREA ha);
uint16_t SqdBaseLoad(HAREA ha, uint8_t buf[BASEHDR_SIZE]);
uint16_t SqdBaseStore(HAREA ha, const uint8_t buf[BASEHDR_SIZE]);
void SqdBaseToMemory(HAREA ha, const BASEHDR& bh);
BASEHDR SqdMemoryToBase(HAREA ha);

// ---------------------------------------------------------------------------
// Frames and chains.

uint16_t FrameHeaderLoad(HAREA ha, FOFS fo, FRAMEHDR* pfh);
uint16_t FrameHeaderStore(HAREA ha, FOFS fo, const FRAMEHDR* pfh);
uint16_t FrameLinkNext(HAREA ha, FOFS fo, FOFS foNext);
uint16_t FrameLinkPrev(HAREA ha, FOFS fo, FOFS foPrev);
FOFS MsgFrameOffset(HAREA ha, MSGNUM msgn);
uint16_t FreeChainAppend(HAREA ha, FOFS fo, const FRAMEHDR* pfh);
uint16_t FreeChainFind(HAREA ha, uint32_t cbNeeded, FOFS* pfo, FRAMEHDR* pfh, uint32_t* pcbCapacity);
uint16_t FreeChainUnlink(HAREA ha, FOFS fo, const FRAMEHDR* pfh);
uint16_t FrameAppendAtEnd(HAREA ha, FOFS* pfo, uint32_t cbCapacity);
uint16_t FrameObtain(SqMsg* hmsg, uint32_t cbNeeded, FOFS* pfo, uint32_t* pcbCapacity);
uint16_t MsgUnlinkUpdate(HAREA ha, MSGNUM msgn, const FRAMEHDR* pfhRemoved);
uint16_t FrameUnlinkAndFree(HAREA ha, MSGNUM msgn, const FRAMEHDR* pfh, FOFS fo);

// ---------------------------------------------------------------------------
// Messages.

// The present number of the message with this UID. Numbers only move down
// (earlier messages removed), so the search runs over 1..hint, trying the hint
// first because usually nothing moved.
enum class Lookup { Found, Absent, Error };
Lookup FindByUid(HAREA ha, MSGUID uid, MSGNUM hint, MSGNUM* pn, IDXREC* prec);

uint16_t ModeAllowsRead(SqMsg* hmsg);
uint16_t ModeAllowsWrite(SqMsg* hmsg);
uint16_t MsgLimitEnforce(HAREA ha);

// The 17 operations of the Squish table, in slot order.
int16_t AreaClose(HAREA ha);
HMSG MsgOpen(HAREA ha, uint16_t wMode, MSGNUM msgn);
int16_t MsgClose(HMSG hmsg);
uint32_t MsgRead(HMSG hmsg, MSGINFO* pmi, uint32_t dwOfs, uint32_t cbText, uint8_t* pText,
                 uint32_t cbCtrl, uint8_t* pCtrl);
int16_t MsgWrite(HMSG hmsg, uint16_t fAppend, const MSGINFO* pmi, const uint8_t* pText,
                 uint32_t cbText, uint32_t cbTotal, uint32_t cbCtrl, const uint8_t* pCtrl);
int16_t MsgKill(HAREA ha, MSGNUM msgn);
int16_t AreaLock(HAREA ha);
int16_t AreaUnlock(HAREA ha);
int16_t PosSet(HMSG hmsg, uint32_t dwPos);
uint32_t PosGet(HMSG hmsg);
MSGUID NumToUid(HAREA ha, MSGNUM msgn);
MSGNUM UidToNum(HAREA ha, MSGUID uid, uint16_t wMode);
MSGNUM HwmGet(HAREA ha);
int16_t HwmSet(HAREA ha, MSGNUM msgn);
uint32_t TextLen(HMSG hmsg);
uint32_t CtrlLen(HMSG hmsg);
MSGUID NextUid(HAREA ha);

// Whether the handle is one of this driver's (its table is a copy of ours).
bool IsSquishArea(HAREA ha);

// The driver's static table (one copy is made into every area handle).
extern const AREAOPS kSquishOps;

}  // namespace sq
