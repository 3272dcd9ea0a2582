// The message-base library: one interface over *.MSG directories, Squish
// bases and JAM bases. This is the header that other programs include.
//
// Contracts are C-style: every operation reports failure through its result
// (none, -1, 0xFFFFFFFF or 0, as each operation states) and sets the
// process-wide last-error code apiErr. The library throws nothing.
#pragma once

#include <cstddef>
#include <cstdint>

using MSGNUM = uint32_t;  // Squish: position 1..count; *.MSG: the file number; JAM: the number
using MSGUID = uint32_t;  // Squish: given once, never changed; *.MSG and JAM: the number
using FOFS = uint32_t;    // offset into a Squish data file, 0 = none

// ---------------------------------------------------------------------------
// The message header record. In memory these are ordinary structs; their
// stored form (exact bytes, little-endian, no padding) is made and read only by
// the Encode/Decode functions below.

struct NODEADDR {
  uint16_t wZone = 0;
  uint16_t wNet = 0;
  uint16_t wNode = 0;
  uint16_t wPoint = 0;
};

struct DOSSTAMP {
  uint16_t wDate = 0;  // bits 0-4 day, 5-8 month, 9-15 year - 1980
  uint16_t wTime = 0;  // bits 0-4 seconds / 2, 5-10 minute, 11-15 hour
};

struct MSGINFO {
  uint32_t dwAttrib = 0;
  char szFrom[36] = {};
  char szTo[36] = {};
  char szSubject[72] = {};
  NODEADDR naOrig;
  NODEADDR naDest;
  DOSSTAMP stWritten;
  DOSSTAMP stArrived;
  uint16_t wReserved = 0;
  uint32_t dwReplyTo = 0;
  uint32_t adwReplyLinks[9] = {};
  uint32_t dwFrameUid = 0;
  char szAsciiDate[20] = {};
};

inline constexpr size_t NODEADDR_SIZE = 8;
inline constexpr size_t DOSSTAMP_SIZE = 4;
inline constexpr size_t MSGINFO_SIZE = 238;

void NodeAddrEncode(const NODEADDR& na, uint8_t out[NODEADDR_SIZE]);
NODEADDR NodeAddrDecode(const uint8_t in[NODEADDR_SIZE]);
void DosStampEncode(const DOSSTAMP& st, uint8_t out[DOSSTAMP_SIZE]);
DOSSTAMP DosStampDecode(const uint8_t in[DOSSTAMP_SIZE]);
void MsgInfoEncode(const MSGINFO& mi, uint8_t out[MSGINFO_SIZE]);
MSGINFO MsgInfoDecode(const uint8_t in[MSGINFO_SIZE]);
// The same into an existing record, every field written (a reader's own
// record is filled in place, without a copy through a temporary).
void MsgInfoDecodeTo(const uint8_t in[MSGINFO_SIZE], MSGINFO& mi);

// Attribute bits of dwAttrib (bits 0-15 are the FTS-0001 attribute word).
inline constexpr uint32_t ATTR_PRIVATE = 0x00000001;
inline constexpr uint32_t ATTR_RECEIVED = 0x00000004;
inline constexpr uint32_t ATTR_SENT = 0x00000008;
inline constexpr uint32_t ATTR_LOCAL = 0x00000100;
inline constexpr uint32_t ATTR_FRAME_UID = 0x00020000;

// ---------------------------------------------------------------------------
// Setup, allocation hooks, last error.

using PFNALLOC = void* (*)(size_t cb);
using PFNFREE = void (*)(void* p);
using PFNREALLOC = void* (*)(void* p, size_t cb);

struct APISETUP {
  uint16_t wApiVersion = 0;
  uint16_t wHomeZone = 0;
  uint16_t wSharePresent = 0;  // written by ApiInit
  PFNALLOC pfnAlloc = nullptr;
  PFNFREE pfnFree = nullptr;
  PFNREALLOC pfnRealloc = nullptr;
  PFNALLOC pfnBulkAlloc = nullptr;
  PFNFREE pfnBulkFree = nullptr;
  PFNREALLOC pfnBulkRealloc = nullptr;
};

// The last-error code and its values.
extern uint16_t apiErr;
inline constexpr uint16_t AE_OK = 0;
inline constexpr uint16_t AE_BADHANDLE = 1;
inline constexpr uint16_t AE_READ = 2;
inline constexpr uint16_t AE_MEMORY = 3;
inline constexpr uint16_t AE_WRITE = 4;
inline constexpr uint16_t AE_MISSING = 5;
inline constexpr uint16_t AE_ARGUMENT = 6;
inline constexpr uint16_t AE_MSGSOPEN = 7;
inline constexpr uint16_t AE_UNLOCKED = 8;
inline constexpr uint16_t AE_INUSE = 9;
inline constexpr uint16_t AE_MODE = 10;
inline constexpr uint16_t AE_DELETED = 11;
inline constexpr uint16_t AE_NOROOM = 12;

// The code's name ("AE_MISSING"), or "AE_UNKNOWN" for a value outside the table.
const char* ApiErrName(uint16_t code);

// Area-type bits.
inline constexpr uint16_t AREA_MSGDIR = 0x01;
inline constexpr uint16_t AREA_SQUISH = 0x02;
inline constexpr uint16_t AREA_JAM = 0x04;
inline constexpr uint16_t AREA_ECHO = 0x80;

// Area open modes.
inline constexpr uint16_t AOPEN_MUSTEXIST = 0;
inline constexpr uint16_t AOPEN_NEW = 1;
inline constexpr uint16_t AOPEN_MAYCREATE = 2;
// OR-ed into AOPEN_MUSTEXIST (with another mode AreaOpen fails with
// AE_ARGUMENT): the area is only read, and the library writes no byte of it,
// whatever it meets. Every operation that would change it is refused with
// AE_MODE and changes nothing: MsgOpen in any mode but OPEN_READ, MsgWrite,
// MsgKill, HwmSet and SqdSetLimits. AreaLock still takes a Squish base's lock
// and holds its index in memory, so that the reads see one state of the base,
// but it mends nothing: damage found there (or met by a message read under
// the lock) is noted for AreaDamaged instead. An index shorter than the count
// is read as far as it goes: the lock period counts the messages it names.
// AreaUnlock and AreaClose write nothing back, AreaFlush has nothing to write
// (0), and AreaTakeRebuilt always gives 0.
inline constexpr uint16_t AOPEN_READONLY = 0x0100;

// Message open modes.
inline constexpr uint16_t OPEN_NEW = 0;
inline constexpr uint16_t OPEN_READ = 1;
inline constexpr uint16_t OPEN_WRITE = 2;
inline constexpr uint16_t OPEN_RDWR = 3;

// Message numbers relative to the current message.
inline constexpr MSGNUM RELMSG_CURRENT = 0xFFFFFFFFu;
inline constexpr MSGNUM RELMSG_BEFORE = 0xFFFFFFFEu;
inline constexpr MSGNUM RELMSG_AFTER = 0xFFFFFFFDu;

// UidToNum match modes.
inline constexpr uint16_t UMATCH_EXACT = 0;
inline constexpr uint16_t UMATCH_UP = 1;
inline constexpr uint16_t UMATCH_DOWN = 2;

// ---------------------------------------------------------------------------
// Handles and the operation table.

inline constexpr uint32_t AREA_SIGNATURE = 0x0201414Du;
inline constexpr uint32_t MSG_SIGNATURE = 0x0302484Du;

struct AREAOPS;

struct _areah {
  uint32_t dwAreaSig;
  uint16_t cbAreaRec;
  uint16_t wAreaType;
  uint32_t dwMsgTotal;
  uint32_t dwMsgCurrent;
  uint32_t dwMsgHighest;
  uint32_t dwWaterMark;
  uint16_t cbMsgInfo;
  uint8_t fLockHeld;
  uint8_t fEchoArea;
  AREAOPS* pOps;
  void* apidata;
};

// The head that every driver's message record begins with.
struct _msgh {
  _areah* ha;
  uint32_t dwMsgSig;
};

using HAREA = _areah*;
using HMSG = _msgh*;

// The 17 operations each kind supplies, in slot order.
struct AREAOPS {
  int16_t (*AreaClose)(HAREA ha);
  HMSG (*MsgOpen)(HAREA ha, uint16_t wMode, MSGNUM msgn);
  int16_t (*MsgClose)(HMSG hmsg);
  uint32_t (*MsgRead)(HMSG hmsg, MSGINFO* pmi, uint32_t dwOfs, uint32_t cbText, uint8_t* pText,
                      uint32_t cbCtrl, uint8_t* pCtrl);
  int16_t (*MsgWrite)(HMSG hmsg, uint16_t fAppend, const MSGINFO* pmi, const uint8_t* pText,
                      uint32_t cbText, uint32_t cbTotal, uint32_t cbCtrl, const uint8_t* pCtrl);
  int16_t (*MsgKill)(HAREA ha, MSGNUM msgn);
  int16_t (*AreaLock)(HAREA ha);
  int16_t (*AreaUnlock)(HAREA ha);
  int16_t (*PosSet)(HMSG hmsg, uint32_t dwPos);
  uint32_t (*PosGet)(HMSG hmsg);
  MSGUID (*NumToUid)(HAREA ha, MSGNUM msgn);
  MSGNUM (*UidToNum)(HAREA ha, MSGUID uid, uint16_t wMode);
  MSGNUM (*HwmGet)(HAREA ha);
  int16_t (*HwmSet)(HAREA ha, MSGNUM msgn);
  uint32_t (*TextLen)(HMSG hmsg);
  uint32_t (*CtrlLen)(HMSG hmsg);
  MSGUID (*NextUid)(HAREA ha);
};

// ---------------------------------------------------------------------------
// Entry points.

uint16_t ApiInit(APISETUP* pas);
int16_t ApiTerm();
HAREA AreaOpen(const char* szName, uint16_t wMode, uint16_t wType);
uint16_t AreaValidate(uint16_t wType, const char* szName);
// AreaOpen(szName, AOPEN_MUSTEXIST, wType) for a caller that goes on to read
// the header of every message it walks, as the filter's scan does. A *.MSG
// area is then listed without asking each file's length: a file shorter than
// a header is listed too (dwMsgTotal and dwMsgHighest count it), and MsgRead
// of its header fails with AE_READ, so the walk passes over it as it passes
// over a number without a file. That saves a system call per message. A
// Squish base opens as with AreaOpen.
HAREA AreaOpenToScan(const char* szName, uint16_t wType);

// Makes what was written to the area so far reach the disk: its files synced
// (of a *.MSG area, the messages written through this handle since the last
// AreaSync, and the directory that names them). A caller that must not lose a
// message it wrote before it changes something else calls this in between.
// 0; -1 with AE_WRITE when a sync failed, or with AE_BADHANDLE.
int16_t AreaSync(HAREA ha);

// 0 when the handle is usable, else 1 with AE_BADHANDLE.
uint16_t AreaHandleBad(HAREA ha);
uint16_t MsgHandleBad(HMSG hmsg);

// The sender's and the recipient's names of the message open as hmsg, as
// stored, whole, when its kind of area stores names longer than MSGINFO's 35
// characters (a JAM base, which reads a message's header when it opens it):
// 1, with each pointer set to a NUL-terminated text that stays valid until
// the next MsgRead or the MsgClose of hmsg. A caller that needs only the
// names need not read the record. 0, with the pointers untouched, for the
// other kinds (the record's names are the whole names), for a message that
// has no stored header yet (opened new), or for a bad handle.
uint16_t MsgWholeNames(HMSG hmsg, const char** ppszFrom, const char** ppszTo);

// The value of the first control line named szName (the text before its
// colon, letter case as stored, as "MSGID") of the message open as hmsg: what
// follows the colon and the blanks after it, up to the line's end, as MsgRead
// gives the control information. 1 with the value copied into pszValue (cut to
// cbValue - 1 bytes, NUL-terminated) and, when pcbWhole is given, its whole
// length there; 0 when no line has that name; -1 with apiErr for a bad handle
// or argument or control information that cannot be read. A caller that needs
// one line need not read the record or the whole control information.
int16_t MsgCtrlValue(HMSG hmsg, const char* szName, char* pszValue, uint32_t cbValue,
                     uint32_t* pcbWhole);

// What a scan needs of one message without opening it: its record's names and,
// when asked, its subject, its origin address and its first MSGID line's value.
// The texts are views into the area's own buffers (not NUL-terminated), each
// as MsgRead and MsgCtrlValue would give it: a record's field up to its first
// NUL, whole names where the kind keeps them (fWholeNames 1, as MsgWholeNames
// gives them), the MSGID value whole.
struct MSGGLANCE {
  const char* pchFrom = nullptr;
  uint32_t cbFrom = 0;
  const char* pchTo = nullptr;
  uint32_t cbTo = 0;
  // With GLANCE_SUBJECT, else nullptr and 0.
  const char* pchSubject = nullptr;
  uint32_t cbSubject = 0;
  NODEADDR naOrig;  // with GLANCE_ORIGIN, else zero
  uint16_t fWholeNames = 0;
  // With GLANCE_MSGID: 1 and the value when the message has a MSGID line.
  uint16_t fMsgid = 0;
  const char* pchMsgid = nullptr;
  uint32_t cbMsgid = 0;
};
inline constexpr uint16_t GLANCE_MSGID = 0x0001;
inline constexpr uint16_t GLANCE_SUBJECT = 0x0002;
inline constexpr uint16_t GLANCE_ORIGIN = 0x0004;

// Message msgn as MsgOpen (OPEN_READ), MsgRead of its record and, with
// GLANCE_MSGID in fWant, MsgCtrlValue of "MSGID" would give it (fWant, an OR
// of the GLANCE_ bits, says what beyond the names), read without a message
// handle where the area can: a Squish or JAM base under its area lock, from
// the index and headers it holds already; a *.MSG area from the first bytes
// of the message's file (not the control lines: not GLANCE_MSGID nor
// GLANCE_ORIGIN). 1 with *pg filled, valid until the next call on the area;
// the message is then the current one, as the open would make it. 0 when it
// cannot say so cheaply: the message may be missing, damaged, or only not at
// hand, and the caller opens it as usual. -1 when the area gives no such
// glance as it stands (its kind, what fWant asks, no lock): asking again for
// another message of the same lock period is of no use. AE_BADHANDLE, -1.
int16_t MsgGlance(HAREA ha, MSGNUM msgn, uint16_t fWant, MSGGLANCE* pg);

// What MsgGlanceRun hands each glance to: 1 passes the message by, 0 stops
// there (the caller then opens it).
using PFNGLANCE = int (*)(const MSGGLANCE* pg, MSGNUM msgn, void* pv);

// MsgGlance of *pmsgn, *pmsgn + 1, ... up to msgnLast in turn, each glance
// handed to pfnEach, as long as pfnEach passes the message by: a scan's walk
// without a return to the caller between messages. 2 when every number up to
// msgnLast was passed by (*pmsgn is then msgnLast; none is when *pmsgn starts
// above it). Else *pmsgn is the number it stopped at, and the result says why:
// 1 when pfnEach stopped there, 0 or -1 as MsgGlance gave for that number.
// -1 too with AE_BADHANDLE, or AE_ARGUMENT for a null pmsgn or pfnEach.
int16_t MsgGlanceRun(HAREA ha, MSGNUM* pmsgn, MSGNUM msgnLast, uint16_t fWant, PFNGLANCE pfnEach,
                     void* pv);

// Replaces every byte below 32 by a blank, in place; returns the text.
char* CtrlToBlanks(char* sz);

// *.MSG: the sender and recipient of message 1 when that message is the
// library's own, which holds the area's high-water mark.
inline constexpr char MSGDIR_HWM_NAME[] = "-=|\xFFZudadeDiru\xFF|=-";

// Squish only: the base's message limit, protected count and retention setting;
// 0xFFFFFFFF leaves a value unchanged. Another kind of area, or a limit above
// 1,000,000 messages (the most a base may hold), is refused with AE_ARGUMENT
// and nothing changes.
void SqdSetLimits(HAREA ha, uint32_t dwMaxMsgs, uint32_t dwProtect, uint32_t dwRetain);

// ---------------------------------------------------------------------------
// Keeping bases whole (beyond the 17 operations).
//
// In a Squish base held with AreaLock, MsgKill only decides a removal: the
// message leaves the numbering at once, but the files change when the lock
// period's removals are written together (AreaFlush, the last AreaUnlock, or
// AreaClose), in an order that keeps every kept message reachable whatever
// moment the program dies. A *.MSG removal happens at once.
//
// A Squish base opened for a change is mended where a crash or a failed write
// left it half-way: by AreaLock, and by a change made without the area lock
// (MsgKill, a new message, HwmSet, SqdSetLimits) when it takes the base.
// AreaTakeRebuilt tells the caller. When a write of that mending fails, the
// operation fails with AE_WRITE (AreaLock too: the lock is then not held);
// AE_INUSE from AreaLock means that another program holds the base.

// Removals decided and not yet written (always 0 for a *.MSG area).
uint32_t AreaPendingKills(HAREA ha);
// Writes the pending removals now and mends damage met since the lock was
// taken. 0 when all of them are written; -1 on failure (apiErr says why):
// the base is then read back from disk (mended where it was left half-way),
// and UidToNum tells which of the removals took effect.
int16_t AreaFlush(HAREA ha);
// 1 once after the library rebuilt the index of the area (a base that a crash
// or a failed write had left half-way), with the number of messages it then
// holds in *pdwMsgs; else 0.
uint16_t AreaTakeRebuilt(HAREA ha, uint32_t* pdwMsgs);
// 1 when the library has met damage in the area that it has not mended, else
// 0. Opened with AOPEN_READONLY: damage met since the open (AreaLock's checks,
// a message read under the lock), which only a repair mends. Otherwise:
// damage met in the present lock period, which its end mends. A *.MSG area
// gives 0: a scan passes over its damaged files (AreaCheck names them).
uint16_t AreaDamaged(HAREA ha);

// The most messages a Squish base holds (the count an open accepts).
inline constexpr uint32_t SQ_MAX_MSGS = 1000000;

// A Squish base's header as stored, and what its free chain holds.
struct SQBASEINFO {
  uint16_t wBaseSize;
  uint16_t wBaseRsvd;
  uint32_t dwMsgCount;
  uint32_t dwTopMsg;
  uint32_t dwProtect;
  uint32_t dwHwm;
  uint32_t dwNextUid;
  char achBase[80];
  uint32_t foFirst;
  uint32_t foLast;
  uint32_t foFreeHead;
  uint32_t foFreeTail;
  uint32_t foEof;
  uint32_t dwMsgLimit;
  uint16_t wRetain;
  uint16_t wFrameHdrSize;
  uint32_t cbReservedNonZero;  // bytes of abBaseRsvd that are not zero
  uint64_t cbDataFile;         // length of the .sqd file
  uint32_t dwFreeFrames;       // frames on the free chain, as far as it is sound
  uint64_t cbFreeBytes;        // their capacity
  uint16_t fFreeChainBroken;
  uint32_t foFreeBrokenAt;     // the offset where the walk stopped
};
// Reads the stored header of the Squish base at szName (without changing
// anything; the caller holds the lock if it needs a still picture). 0, or -1
// with AE_MISSING (no data file) or AE_READ (no whole header).
int16_t SqdBaseInfo(const char* szName, SQBASEINFO* pbi);

// A JAM base's fixed header as stored, and the lengths of its files.
struct JAMBASEINFO {
  uint32_t dwDateCreated;   // seconds since 1970, local time
  uint32_t dwModCounter;
  uint32_t dwActiveMsgs;
  uint32_t dwPasswordCrc;
  uint32_t dwBaseMsgNum;
  uint32_t cbReservedNonZero;  // bytes of the 1000 reserved ones that are not zero
  uint32_t dwIndexRecords;     // whole records in the index file
  uint32_t dwNoHeaderRecords;  // of them, those that name no header
  uint32_t dwLastReadRecords;  // whole records in the lastread file (0 when it is missing)
  uint64_t cbHeaderFile;
  uint64_t cbTextFile;
  uint64_t cbIndexFile;
  uint64_t cbLastReadFile;
  uint16_t fLastReadMissing;
};
// Reads the stored fixed header and the index of the JAM base at szName (the
// path without an extension), changing nothing. 0, or -1 with AE_MISSING (no
// header file) or AE_READ (no whole fixed header, or not a JAM signature).
int16_t JamBaseInfo(const char* szName, JAMBASEINFO* pbi);

// What a repair changed, or would change.
struct AREAREPAIR {
  uint32_t dwMsgsBefore;
  uint32_t dwMsgsAfter;
  uint32_t dwRecordsRewritten;  // index records
  uint32_t dwLinksRewritten;    // message frames relinked
  uint32_t dwFramesFreed;       // frames returned to the free chain
  uint32_t dwHeaderFields;      // base header fields changed
  uint32_t dwFreeLinksRewritten;  // headers of frames already free rewritten
  uint16_t fChanged;
};
using AREANOTE = void (*)(const char* szText, void* pv);
// Examines the stored form of the area at szName (wType: AREA_SQUISH or
// AREA_MSGDIR) without changing a byte, holding a Squish base's lock; calls
// pfnFault once per fault. 0 when examined (faults or none); -1 when it could
// not be (apiErr; pfnFault gets one line saying why). AREA_JAM as well: the
// base's lock is held likewise.
int16_t AreaCheck(const char* szName, uint16_t wType, AREANOTE pfnFault, void* pv);
// Squish: rebuilds the base from its message chain under its lock (with
// fDryRun, changes nothing), filling *pr. JAM: under its lock, points lost or
// wrong index records at the headers a walk of the header file finds for their
// numbers, recomputes their recipients' CRCs and recounts the live messages;
// dwRecordsRewritten counts the index records written, dwLinksRewritten the
// message headers rewritten (a MessageNumber set to its record's number, a
// TxtLen cut to the end of a text file cut short), dwHeaderFields the fixed
// header's fields; no message is deleted and none renumbered, and every
// message reads as it did, or reads again. *.MSG: changes nothing; pfnNote gets
// one line per damaged file, which a scan passes over. 0 done, -1 failed (apiErr).
int16_t AreaRepair(const char* szName, uint16_t wType, uint16_t fDryRun, AREAREPAIR* pr,
                   AREANOTE pfnNote, void* pv);
