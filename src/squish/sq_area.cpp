// Squish area level: open (existing or new), existence test, close, the base
// header's trip between disk and memory, and the list of open areas that
// ApiTerm closes.
#include <cstring>
#include <string>

#include "msgapi/api_internal.h"
#include "platform/platform.h"
#include "squish/sq_types.h"
#include "util/fs.h"

namespace sq {

const AREAOPS kSquishOps = {
    AreaClose, MsgOpen, MsgClose, MsgRead, MsgWrite,  MsgKill,    AreaLock, AreaUnlock, PosSet,
    PosGet,    NumToUid, UidToNum, HwmGet, HwmSet,    TextLen,    CtrlLen,  NextUid,
};

namespace {

// The length recorded in every area handle, as callers of the library know it.
constexpr uint16_t kAreaRecSize = 36;

HAREA g_openAreas = nullptr;

void ListInsert(HAREA ha) {
  Sqd(ha)->pNextArea = g_openAreas;
  g_openAreas = ha;
}

void ListRemove(HAREA ha) {
  for (HAREA* pp = &g_openAreas; *pp != nullptr; pp = &Sqd(*pp)->pNextArea) {
    if (*pp == ha) {
      *pp = Sqd(ha)->pNextArea;
      Sqd(ha)->pNextArea = nullptr;
      return;
    }
  }
}

void SqdPositionReset(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  sd->foAfter = sd->foFirst;
  sd->foBefore = 0;
  sd->foThis = 0;
  ha->dwMsgCurrent = 0;
  ha->cbMsgInfo = static_cast<uint16_t>(MSGINFO_SIZE);
}

void FilesClose(SQDATA* sd) {
  sd->pAhead = nullptr;
  sd->hSqd.reset();
  sd->hSqi.reset();
}

// Opens (or, when creating, creates and empties) both files of the base.
bool SqdFilesOpen(SQDATA* sd, const std::string& base, bool create) {
  platform::Env& env = platform::CurrentEnv();
  const std::string sqd = base + ".sqd";
  const std::string sqi = base + ".sqi";
  std::unique_ptr<platform::File> data =
      create ? env.Create(sqd) : env.Open(sqd, platform::Access::ReadWrite);
  if (!data) {
    apiErr = AE_MISSING;
    return false;
  }
  auto ahead = std::make_unique<ReadAheadFile>(std::move(data));
  sd->pAhead = ahead.get();
  sd->hSqd = std::move(ahead);
  sd->hSqi = create ? env.Create(sqi) : env.Open(sqi, platform::Access::ReadWrite);
  if (!sd->hSqi) {
    sd->pAhead = nullptr;
    sd->hSqd.reset();
    // The data file just made, alone, would keep a later creation from
    // making the base.
    if (create) env.Remove(sqd);
    apiErr = AE_MISSING;
    return false;
  }
  return true;
}

bool OpenExisting(HAREA ha, const std::string& base) {
  SQDATA* sd = Sqd(ha);
  if (!SqdFilesOpen(sd, base, false)) return false;
  uint8_t buf[BASEHDR_SIZE];
  if (!SqdBaseLoad(ha, buf)) {
    FilesClose(sd);
    return false;
  }
  const BASEHDR bh = BaseHdrDecode(buf);
  if (!BaseHdrAcceptable(bh)) {
    apiErr = AE_READ;
    FilesClose(sd);
    return false;
  }
  SqdBaseToMemory(ha, bh);
  SqdPositionReset(ha);
  return true;
}

bool CreateBase(HAREA ha, const std::string& base) {
  SQDATA* sd = Sqd(ha);
  if (!SqdFilesOpen(sd, base, true)) return false;
  // The index file's making reaches the disk before the header that makes
  // the data file a base: a data file that a power loss left alone would
  // keep the next creation from making the base.
  const bool made = sd->hSqi->Sync() && util::SyncDirectoryOf(base);
  BASEHDR bh;  // the defaults are those of a new base
  // A path of 80 characters or more fills the field without a terminator.
  std::memcpy(bh.achBase, base.data(), base.size() < sizeof bh.achBase ? base.size() : sizeof bh.achBase);
  uint8_t buf[BASEHDR_SIZE];
  BaseHdrEncode(bh, buf);
  // And the header reaches it before any message goes in: a frame that a
  // power loss kept without the header would leave a file that is no base.
  // A failed sync is a write that did not reach the disk; the store names
  // its own failure.
  bool stored = made && SqdBaseStore(ha, buf);
  if (stored && !sd->hSqd->Sync()) {
    stored = false;
    apiErr = AE_WRITE;
  }
  if (!made) apiErr = AE_WRITE;
  if (!stored) {
    FilesClose(sd);
    platform::Env& env = platform::CurrentEnv();
    env.Remove(base + ".sqd");
    env.Remove(base + ".sqi");
    return false;
  }
  SqdBaseToMemory(ha, bh);
  SqdPositionReset(ha);
  return true;
}

void ReleaseArea(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  if (sd != nullptr) {
    if (sd->pIdx != nullptr) IdxCacheClose(sd->pIdx);
    api::HookDelete(sd);
  }
  api::HookDelete(ha->pOps);
  ha->dwAreaSig = 0;
  api::HookDelete(ha);
}

}  // namespace

// ---------------------------------------------------------------------------
// Base header between disk and memory.

uint16_t SqdBaseLoad(HAREA ha, uint8_t buf[BASEHDR_SIZE]) {
  SQDATA* sd = Sqd(ha);
  platform::File& f = *sd->hSqd;
  // Byte-range locks do not keep others from reading here, so a header that
  // another program is rewriting under its lock must not be read.
  const bool ownLock = sd->cLockHolds != 0 && api::Setup().wSharePresent != 0;
  if (!ownLock && f.LockedElsewhere(0, 1)) {
    apiErr = AE_INUSE;
    return 0;
  }
  const int64_t pos = f.Seek(0, platform::Whence::Begin);
  const int64_t got = pos == 0 ? f.Read(buf, BASEHDR_SIZE) : -1;
  if (got == static_cast<int64_t>(BASEHDR_SIZE)) return 1;
  const platform::IoErr err = platform::LastError();
  const bool denied =
      got < 0 && (err == platform::IoErr::AccessDenied || err == platform::IoErr::Unknown);
  apiErr = denied ? AE_INUSE : AE_READ;
  return 0;
}

uint16_t SqdBaseStore(HAREA ha, const uint8_t buf[BASEHDR_SIZE]) {
  platform::File& f = *Sqd(ha)->hSqd;
  if (f.Seek(0, platform::Whence::Begin) != 0 ||
      f.Write(buf, BASEHDR_SIZE) != static_cast<int64_t>(BASEHDR_SIZE)) {
    apiErr = AE_WRITE;
    return 0;
  }
  return 1;
}

void SqdBaseToMemory(HAREA ha, const BASEHDR& bh) {
  SQDATA* sd = Sqd(ha);
  sd->wBaseSize = bh.wBaseSize;
  sd->wFrameHdrSize = bh.wFrameHdrSize;
  sd->dwMsgLimit = bh.dwMsgLimit;
  sd->wRetain = bh.wRetain;
  sd->wProtected = static_cast<uint16_t>(bh.dwProtect);
  sd->dwNextUid = bh.dwNextUid;
  sd->foFirst = bh.foFirst;
  sd->foLast = bh.foLast;
  sd->foFreeHead = bh.foFreeHead;
  sd->foFreeTail = bh.foFreeTail;
  sd->foEof = bh.foEof;
  ha->dwMsgTotal = bh.dwMsgCount;
  ha->dwMsgHighest = bh.dwMsgCount;
  ha->dwWaterMark = bh.dwHwm;
}

BASEHDR SqdMemoryToBase(HAREA ha) {
  const SQDATA* sd = Sqd(ha);
  BASEHDR bh;
  bh.wBaseSize = sd->wBaseSize;
  bh.wBaseRsvd = 0;
  bh.dwMsgCount = ha->dwMsgTotal;
  bh.dwTopMsg = ha->dwMsgHighest;
  bh.dwProtect = sd->wProtected;
  bh.dwHwm = ha->dwWaterMark;
  bh.dwNextUid = sd->dwNextUid;
  std::memset(bh.achBase, 0, sizeof bh.achBase);
  bh.foFirst = sd->foFirst;
  bh.foLast = sd->foLast;
  bh.foFreeHead = sd->foFreeHead;
  bh.foFreeTail = sd->foFreeTail;
  bh.foEof = sd->foEof;
  bh.dwMsgLimit = sd->dwMsgLimit;
  bh.wRetain = sd->wRetain;
  bh.wFrameHdrSize = sd->wFrameHdrSize;
  std::memset(bh.abBaseRsvd, 0, sizeof bh.abBaseRsvd);
  return bh;
}

// ---------------------------------------------------------------------------
// Entry points.

HAREA SqdAreaOpen(const char* szName, uint16_t wMode, uint16_t wType) {
  if (szName == nullptr || *szName == '\0') {
    apiErr = AE_ARGUMENT;
    return nullptr;
  }
  HAREA ha = api::HookNew<_areah>();
  if (ha == nullptr) return nullptr;
  ha->dwAreaSig = AREA_SIGNATURE;
  ha->cbAreaRec = kAreaRecSize;
  ha->wAreaType = static_cast<uint16_t>(wType & ~AREA_ECHO);
  ha->fEchoArea = (wType & AREA_ECHO) ? 1 : 0;
  ha->pOps = api::HookNew<AREAOPS>();
  SQDATA* sd = ha->pOps != nullptr ? api::HookNew<SQDATA>() : nullptr;
  ha->apidata = sd;
  if (sd == nullptr) {
    ReleaseArea(ha);
    return nullptr;
  }
  *ha->pOps = kSquishOps;
  sd->pIdx = IdxCacheOpen(ha);
  if (sd->pIdx == nullptr) {
    ReleaseArea(ha);
    return nullptr;
  }
  ha->cbMsgInfo = static_cast<uint16_t>(MSGINFO_SIZE);

  if ((wMode & AOPEN_READONLY) != 0) {
    api::RefuseChanges(*ha->pOps);
    sd->fReadOnly = 1;
    wMode = AOPEN_MUSTEXIST;
  }

  const std::string base(szName);
  apiErr = AE_OK;
  bool ok = false;
  bool tried = false;
  if (wMode == AOPEN_MUSTEXIST || wMode == AOPEN_MAYCREATE) {
    ok = OpenExisting(ha, base);
    tried = true;
  } else {
    apiErr = AE_MISSING;
  }
  if (!ok && apiErr == AE_MISSING && wMode == AOPEN_NEW) {
    ok = CreateBase(ha, base);
  } else if (!ok && wMode == AOPEN_MAYCREATE && tried &&
             (apiErr == AE_MISSING || apiErr == AE_READ)) {
    // Creating empties both files, so a base is made only where they hold no
    // message: neither is there, or what a creation cut short left (no more
    // than a base header that does not read, an empty index).
    if (util::HoldsLessThan(base + ".sqd", BASEHDR_SIZE + 1) && util::HoldsLessThan(base + ".sqi", 1))
      ok = CreateBase(ha, base);
  }
  if (!ok) {
    ReleaseArea(ha);
    return nullptr;
  }
  ListInsert(ha);
  apiErr = AE_OK;
  return ha;
}

bool SqdOwns(HAREA ha) { return IsSquishArea(ha) && ha->apidata != nullptr; }

uint16_t SqdAreaExists(const char* szName) {
  if (szName == nullptr) return 0;
  const std::string base(szName);
  return (util::FileExists((base + ".sqd").c_str()) && util::FileExists((base + ".sqi").c_str()))
             ? 1
             : 0;
}

uint16_t SqdCloseAll() {
  HAREA ha = g_openAreas;
  while (ha != nullptr) {
    HAREA next = Sqd(ha)->pNextArea;
    // The library stops here: an area whose messages cannot be closed (a new
    // message whose give-back keeps failing) is closed without them rather than
    // left behind, its files, lock and memory with it.
    if (AreaClose(ha) != 0 && !AreaHandleBad(ha)) {
      MsgDropAll(ha);
      AreaClose(ha);
    }
    ha = next;
  }
  g_openAreas = nullptr;
  return 1;
}

int16_t AreaClose(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  SQDATA* sd = Sqd(ha);
  while (sd->pOpenMsgs != nullptr) {
    if (MsgClose(sd->pOpenMsgs) != 0) {
      apiErr = AE_MSGSOPEN;
      return -1;
    }
  }
  if (sd->fHaveExclusive) BaseRelease(ha);
  if (sd->cAreaLocks != 0) {
    // Unwind every nesting level at once: the index is written back and the
    // byte lock released in one step.
    if (sd->cLockHolds != 0) sd->cLockHolds = 1;
    sd->cAreaLocks = 1;
    AreaUnlock(ha);
  }
  if (sd->pIdx != nullptr) {
    // A failed write-back has still ended the buffering, so a second close
    // releases the cache.
    if (!IdxCacheClose(sd->pIdx)) IdxCacheClose(sd->pIdx);
    sd->pIdx = nullptr;
  }
  FilesClose(sd);
  ListRemove(ha);
  api::HookDelete(sd->pSpareMsg);
  sd->pSpareMsg = nullptr;
  ha->dwAreaSig = 0;
  api::HookDelete(ha->pOps);
  ha->pOps = nullptr;
  api::HookDelete(sd);
  ha->apidata = nullptr;
  api::HookDelete(ha);
  return 0;
}

namespace {

// Every message's header is read from its frame whatever the listing: a
// base opens to scan as it opens otherwise.
HAREA SqdAreaOpenToScan(const char* szName, uint16_t wType) {
  return SqdAreaOpen(szName, AOPEN_MUSTEXIST, wType);
}

// A read-only area has no removals to write, and its damage is not mended.
int16_t SqdFlushUnlessReadOnly(HAREA ha) { return Sqd(ha)->fReadOnly ? 0 : SqdFlush(ha); }

uint16_t SqdDamaged(HAREA ha) { return Sqd(ha)->fDamaged ? 1 : 0; }

int16_t SqdSync(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  if (sd->hSqd->Sync() && sd->hSqi->Sync()) return 0;
  apiErr = AE_WRITE;
  return -1;
}

}  // namespace

const api::AreaDriver kSquishDriver = {
    AREA_SQUISH,     SqdAreaOpen,            SqdAreaOpenToScan, SqdAreaExists, SqdOwns,
    SqdPendingKills, SqdFlushUnlessReadOnly, SqdTakeRebuilt,    SqdDamaged,    CheckBaseFiles,
    SqdRepair,       SqdCloseAll,            api::NoWholeNames, SqdCtrlValue,
    SqdGlance,       SqdSync,         AreaClose,
};

}  // namespace sq
