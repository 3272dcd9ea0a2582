// JAM areas: the four files, open and create, the fixed header and the index
// in memory, the byte lock and the area lock, the read-ahead of headers, and
// the driver's record in the table of drivers.
#include <algorithm>
#include <cstring>
#include <string>

#include "jam/jam_types.h"
#include "msgapi/api_internal.h"
#include "msgapi/dates.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "util/fs.h"

namespace jam {

namespace {

constexpr uint16_t kAreaRecSize = sizeof(_areah);
// Headers are read ahead this much at a time; a longer header is read whole.
constexpr size_t kAheadBytes = 256 * 1024;
// The index is read in pieces of this many records.
constexpr size_t kIndexChunkRecs = 8192;

// With sharing off, Hold and Drop still count their holds but take no byte lock.
bool ShareOn() { return api::Setup().wSharePresent != 0; }

// Open areas, closed by ApiTerm.
std::vector<HAREA>& OpenAreas() {
  static std::vector<HAREA> areas;
  return areas;
}

int64_t FileLength(platform::File& f) { return f.Seek(0, platform::Whence::End); }

// Also copes with an area OpenArea could only half build, where pOps or the driver data is still
// null. It does not touch the list of open areas: JamAreaClose takes the handle off first, and
// OpenArea adds it only on success.
void ReleaseArea(HAREA ha) {
  if (ha == nullptr) return;
  api::HookDelete(Jd(ha));
  api::HookDelete(ha->pOps);
  ha->dwAreaSig = 0;
  api::HookDelete(ha);
}

extern const AREAOPS kJamOps;

bool OpenFiles(JamData& jd, platform::Access access) {
  platform::Env& env = platform::CurrentEnv();
  jd.hJhr = env.Open(FileName(jd, ".jhr"), access);
  if (!jd.hJhr) {
    apiErr = platform::LastError() == platform::IoErr::NotFound ? AE_MISSING : AE_READ;
    return false;
  }
  jd.hJdt = env.Open(FileName(jd, ".jdt"), access);
  jd.hJdx = env.Open(FileName(jd, ".jdx"), access);
  if (!jd.hJdt || !jd.hJdx) {
    apiErr = platform::LastError() == platform::IoErr::NotFound ? AE_MISSING : AE_READ;
    return false;
  }
  // Some tossers never make one; the filter never needs it.
  jd.hJlr = env.Open(FileName(jd, ".jlr"), access);
  return true;
}

bool OpenExisting(HAREA ha, JamData& jd) {
  // Read-write even when only read: the byte lock is a write lock.
  if (!OpenFiles(jd, platform::Access::ReadWrite)) return false;
  // The fixed header comes first, because IndexLoad needs its base message number to decide how
  // many records can be numbered.
  if (!FixedLoad(jd, jd.fixed) || !IndexLoad(jd)) return false;
  AreaCounts(ha);
  return true;
}

bool CreateBase(HAREA ha, JamData& jd) {
  platform::Env& env = platform::CurrentEnv();
  // Each file is made only if the one before it was, so testing the last handle covers all four.
  jd.hJhr = env.Create(FileName(jd, ".jhr"));
  jd.hJdt = jd.hJhr ? env.Create(FileName(jd, ".jdt")) : nullptr;
  jd.hJdx = jd.hJdt ? env.Create(FileName(jd, ".jdx")) : nullptr;
  jd.hJlr = jd.hJdx ? env.Create(FileName(jd, ".jlr")) : nullptr;
  if (!jd.hJlr) {
    apiErr = AE_WRITE;
    return false;
  }
  // The other files' making reaches the disk before the fixed header that
  // makes the header file a base: a header file that a power loss left
  // alone would keep the next creation from making the base.
  if (!SyncFile(*jd.hJdt) || !SyncFile(*jd.hJdx) || !SyncFile(*jd.hJlr) ||
      !util::SyncDirectoryOf(jd.base)) {
    apiErr = AE_WRITE;
    return false;
  }
  jd.fixed = JAMFIXEDHDR{};
  jd.fixed.dwDateCreated = api::WallSecondsFromLocalTime(env.LocalNow());
  // The header file is synced last. FixedStore and SyncFile both set apiErr when they fail.
  if (!FixedStore(jd, jd.fixed) || !SyncFile(*jd.hJhr)) return false;
  jd.index.clear();
  jd.cbIndexFile = 0;
  jd.cbHeaderFile = FIXEDHDR_SIZE;
  AreaCounts(ha);
  return true;
}

bool PathPresent(const std::string& path) { return util::FileExists(path.c_str()) != 0; }

// Builds the handle, gives it its own copy of the operations table, then opens or creates the
// files. Any failure frees everything and returns null with apiErr set; only a finished area joins
// OpenAreas, so JamCloseAll never meets a half-built one.
HAREA OpenArea(const char* szName, uint16_t wMode, uint16_t wType) {
  HAREA ha = api::HookNew<_areah>();
  if (ha == nullptr) {
    apiErr = AE_MEMORY;
    return nullptr;
  }
  ha->dwAreaSig = AREA_SIGNATURE;
  ha->cbAreaRec = kAreaRecSize;
  ha->wAreaType = static_cast<uint16_t>(wType & ~AREA_ECHO);
  ha->fEchoArea = (wType & AREA_ECHO) ? 1 : 0;
  ha->cbMsgInfo = static_cast<uint16_t>(MSGINFO_SIZE);
  ha->pOps = api::HookNew<AREAOPS>();
  JamData* jd = ha->pOps != nullptr ? api::HookNew<JamData>() : nullptr;
  ha->apidata = jd;
  if (jd == nullptr) {
    ReleaseArea(ha);
    apiErr = AE_MEMORY;
    return nullptr;
  }
  *ha->pOps = kJamOps;
  jd->base = szName;
  if ((wMode & AOPEN_READONLY) != 0) {
    // This changes the area's own copy of the table; the shared kJamOps stays as it is for areas
    // opened to write. The mode then becomes AOPEN_MUSTEXIST, so a read-only open can never create
    // a base.
    api::RefuseChanges(*ha->pOps);
    jd->fReadOnly = true;
    wMode = AOPEN_MUSTEXIST;
  }
  apiErr = AE_OK;
  bool ok = false;
  if (wMode == AOPEN_NEW) {
    ok = CreateBase(ha, *jd);
  } else {
    ok = OpenExisting(ha, *jd);
    // Creating empties the files, so a base is made only where they hold no
    // message: none of them is there, or what a creation cut short left (no
    // more than a fixed header that does not read, empty text and index
    // files).
    if (!ok && (apiErr == AE_MISSING || apiErr == AE_READ) && wMode == AOPEN_MAYCREATE &&
        util::HoldsLessThan(FileName(*jd, ".jhr"), FIXEDHDR_SIZE + 1) &&
        util::HoldsLessThan(FileName(*jd, ".jdt"), 1) && util::HoldsLessThan(FileName(*jd, ".jdx"), 1)) {
      // The handles from the failed open are closed before CreateBase makes the same files again.
      jd->hJhr.reset();
      jd->hJdt.reset();
      jd->hJdx.reset();
      jd->hJlr.reset();
      // Asked before CreateBase makes the file, so that the clean-up below removes a .jlr only if
      // it was not there before.
      const bool hadLastread = PathPresent(FileName(*jd, ".jlr"));
      ok = CreateBase(ha, *jd);
      // None of the files held a message: a creation cut short leaves none
      // of them, so that the next try can make the base (a lone header file
      // would stop it).
      if (!ok) {
        // Keeps the error CreateBase reported while the files are closed and removed. They are
        // closed first, since some platforms will not remove an open file.
        KeepError keep;
        jd->hJhr.reset();
        jd->hJdt.reset();
        jd->hJdx.reset();
        jd->hJlr.reset();
        platform::Env& env = platform::CurrentEnv();
        for (const char* ext : {".jhr", ".jdt", ".jdx"}) env.Remove(FileName(*jd, ext));
        if (!hadLastread) env.Remove(FileName(*jd, ".jlr"));
      }
    }
  }
  if (!ok) {
    ReleaseArea(ha);
    return nullptr;
  }
  OpenAreas().push_back(ha);
  apiErr = AE_OK;
  return ha;
}

HAREA JamAreaOpenEntry(const char* szName, uint16_t wMode, uint16_t wType) {
  return OpenArea(szName, wMode, wType);
}

HAREA JamAreaOpenToScan(const char* szName, uint16_t wType) {
  return OpenArea(szName, AOPEN_MUSTEXIST, wType);
}

// The .jlr file is not asked for, in line with OpenFiles, which accepts a base without one.
uint16_t JamAreaExists(const char* szName) {
  const std::string base(szName);
  return PathPresent(base + ".jhr") && PathPresent(base + ".jdt") && PathPresent(base + ".jdx") ? 1
                                                                                                : 0;
}

// Each area has its own copy of the table, so the address of pOps tells nothing; the AreaClose
// entry does. It must therefore stay JamAreaClose in every copy, a read-only one included.
bool JamOwns(HAREA ha) { return ha->pOps != nullptr && ha->pOps->AreaClose == JamAreaClose; }

uint32_t JamPendingKills(HAREA ha) { return static_cast<uint32_t>(Jd(ha)->kills.size()); }

// There is work when kills wait, or when a valid sweep has reached the end of the index. A freshly
// locked area with an empty index also counts as swept, as sweepNext and the index size are both
// 0.
int16_t JamFlush(HAREA ha) {
  JamData& jd = *Jd(ha);
  if (jd.fReadOnly) return 0;
  if (jd.kills.empty() && !(jd.sweepValid && jd.sweepNext == jd.index.size())) return 0;
  return FlushKills(ha) ? 0 : -1;
}

// Reports a rebuild once: asking clears the flag, so a second call returns 0 and leaves the count
// alone.
uint16_t JamTakeRebuilt(HAREA ha, uint32_t* pdwMsgs) {
  JamData& jd = *Jd(ha);
  if (!jd.fRebuilt) return 0;
  jd.fRebuilt = false;
  if (pdwMsgs != nullptr) *pdwMsgs = jd.rebuiltMsgs;
  return 1;
}

uint16_t JamDamaged(HAREA ha) { return Jd(ha)->fDamaged ? 1 : 0; }

// Returns 1 for success, where JamAreaClose returns 0. One area that fails does not keep the
// others from being closed.
uint16_t JamCloseAll() {
  bool ok = true;
  // The library stops here: an area whose messages the caller left open is
  // closed without them. AreaClose then always takes it off the list.
  while (!OpenAreas().empty()) {
    HAREA ha = OpenAreas().back();
    Jd(ha)->cMsgsOpen = 0;
    if (JamAreaClose(ha) != 0) ok = false;
  }
  return ok ? 1 : 0;
}

// Text goes first, then headers, then the index, so that what reaches the disk last refers only to
// what is already there. The first failure stops the rest.
int16_t JamSync(HAREA ha) {
  JamData& jd = *Jd(ha);
  if (jd.hJdt->Sync() && jd.hJhr->Sync() && jd.hJdx->Sync()) return 0;
  apiErr = AE_WRITE;
  return -1;
}

// Both pointers lead into the message's own names buffer, the recipient starting at toAt, so they
// last only as long as that buffer is unchanged. On 0 the caller's pointers are not set.
uint16_t JamWholeNames(HMSG hmsg, const char** ppszFrom, const char** ppszTo) {
  JamMsg& m = *Jm(hmsg);
  if (!m.fHaveHdr) return 0;
  if (!m.fNamesRead && !NamesTake(m)) return 0;
  *ppszFrom = m.names.c_str();
  *ppszTo = m.names.c_str() + m.toAt;
  return 1;
}

// The entries are matched to the fields of AREAOPS by position, so the order here must follow that
// type.
const AREAOPS kJamOps = {
    JamAreaClose, JamMsgOpen,  JamMsgClose, JamMsgRead,  JamMsgWrite,  JamMsgKill,
    JamAreaLock,  JamAreaUnlock, JamPosSet, JamPosGet,   JamNumToUid,  JamUidToNum,
    JamHwmGet,    JamHwmSet,   JamTextLen,  JamCtrlLen,  JamNextUid,
};

}  // namespace

std::string FileName(const JamData& jd, const char* ext) { return jd.base + ext; }

// Writes the whole block or fails; a failure may leave part of it written. It knows nothing of the
// read-ahead buffer, so code that changes the header file must drop that itself, as FixedStore
// does.
bool WriteAt(platform::File& file, uint64_t offset, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (file.Seek(static_cast<int64_t>(offset), platform::Whence::Begin) !=
      static_cast<int64_t>(offset)) {
    apiErr = AE_WRITE;
    return false;
  }
  while (len > 0) {
    // A short write goes on where it stopped: of 100 bytes with 60 taken, the next round writes
    // 40. Zero counts as failure, or the loop would never end.
    const int64_t n = file.Write(p, len);
    if (n <= 0) {
      apiErr = AE_WRITE;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool SyncFile(platform::File& file) {
  if (file.Sync()) return true;
  apiErr = AE_WRITE;
  return false;
}

// The result is set only once the size and signature are right, so a failed load leaves the
// caller's copy as it was, even when that is jd.fixed itself.
bool FixedLoad(JamData& jd, JAMFIXEDHDR& out) {
  uint8_t buf[FIXEDHDR_SIZE];
  if (util::ReadAt(*jd.hJhr, 0, buf, sizeof buf) != static_cast<int64_t>(sizeof buf)) {
    apiErr = AE_READ;
    return false;
  }
  const JAMFIXEDHDR fh = FixedHdrDecode(buf);
  if (fh.dwSignature != JAM_SIGNATURE) {
    apiErr = AE_READ;
    return false;
  }
  out = fh;
  return true;
}

bool FixedStore(JamData& jd, const JAMFIXEDHDR& fh) {
  // The reserved bytes as stored stay: another program may use them.
  uint8_t buf[FIXEDHDR_SIZE] = {};
  // The result is not checked: in a newly made file there is nothing to read, and the zeros set
  // above become the reserved bytes.
  util::ReadAt(*jd.hJhr, 0, buf, sizeof buf);
  uint8_t head[FIXEDHDR_SIZE];
  FixedHdrEncode(fh, head);
  // The six 4-byte fields fill the first 24 bytes; the other 1000 of the 1024 go back as they were
  // read.
  std::memcpy(buf, head, 24);
  if (!WriteAt(*jd.hJhr, 0, buf, sizeof buf)) return false;
  jd.fixed = fh;
  AheadDrop(jd);
  return true;
}

bool IndexLoad(JamData& jd) {
  const int64_t len = FileLength(*jd.hJdx);
  const int64_t hlen = FileLength(*jd.hJhr);
  if (len < 0 || hlen < 0) {
    apiErr = AE_READ;
    return false;
  }
  jd.cbHeaderFile = static_cast<uint64_t>(hlen);
  const int64_t tlen = FileLength(*jd.hJdt);
  jd.cbTextFile = tlen > 0 ? static_cast<uint64_t>(tlen) : 0;
  // A trailing partial record (a write cut short) is no record.
  const uint64_t whole = static_cast<uint64_t>(len) / IDXREC_SIZE;
  const uint64_t recs = NumberedRecords(jd.fixed.dwBaseMsgNum, whole);
  std::vector<JAMIDXREC> index;
  index.reserve(recs);
  // With 20000 records the loop reads 8192, 8192 and 3616, and the buffer never needs to be larger
  // than the first piece.
  std::vector<uint8_t> buf(std::min<uint64_t>(recs, kIndexChunkRecs) * IDXREC_SIZE);
  for (uint64_t at = 0; at < recs;) {
    const uint64_t n = std::min<uint64_t>(recs - at, kIndexChunkRecs);
    const size_t bytes = n * IDXREC_SIZE;
    if (util::ReadAt(*jd.hJdx, at * IDXREC_SIZE, buf.data(), bytes) != static_cast<int64_t>(bytes)) {
      apiErr = AE_READ;
      return false;
    }
    for (uint64_t i = 0; i < n; ++i) index.push_back(IdxRecDecode(buf.data() + i * IDXREC_SIZE));
    at += n;
  }
  // The new index replaces the old one only after every piece was read, so a failed read leaves
  // the old records in place.
  jd.index = std::move(index);
  // Counts every whole record on disk, even those beyond what can be numbered, because Refresh
  // compares it with the file and JamAreaLock cuts the file to it. A file of 8003 bytes gives
  // 8000.
  jd.cbIndexFile = whole * IDXREC_SIZE;
  AheadDrop(jd);
  return true;
}

// Writes the disk first and memory only after that succeeds. A position at the end appends.
// JamRepair writes every missing position in ascending order, so its appends leave no gap.
bool IndexStore(JamData& jd, uint32_t pos, const JAMIDXREC& rec) {
  uint8_t buf[IDXREC_SIZE];
  IdxRecEncode(rec, buf);
  // The position is widened before multiplying: record 0x20000000 lies at byte 0x100000000, which
  // 32 bits would turn into 0.
  if (!WriteAt(*jd.hJdx, uint64_t{pos} * IDXREC_SIZE, buf, sizeof buf)) return false;
  if (pos >= jd.index.size()) jd.index.resize(uint64_t{pos} + 1);
  jd.index[pos] = rec;
  jd.cbIndexFile = std::max<uint64_t>(jd.cbIndexFile, (uint64_t{pos} + 1) * IDXREC_SIZE);
  return true;
}

// Writes records lo to hi, both included, from memory; both must lie within jd.index. The 64-bit
// counter lets the loop end even when hi is 0xFFFFFFFF. It does not update cbIndexFile.
bool IndexWriteRange(JamData& jd, uint32_t lo, uint32_t hi) {
  std::vector<uint8_t> buf;
  for (uint64_t at = lo; at <= hi;) {
    const uint64_t n = std::min<uint64_t>(uint64_t{hi} - at + 1, kIndexChunkRecs);
    buf.resize(n * IDXREC_SIZE);
    for (uint64_t i = 0; i < n; ++i) IdxRecEncode(jd.index[at + i], buf.data() + i * IDXREC_SIZE);
    if (!WriteAt(*jd.hJdx, at * IDXREC_SIZE, buf.data(), buf.size())) return false;
    at += n;
  }
  return true;
}

void AreaCounts(HAREA ha) {
  const JamData& jd = *Jd(ha);
  // Reserved new messages count towards the highest number but not the total: base 1 with 10
  // records and 2 reserved gives 12. An empty area gives 0, whatever its base number.
  const uint64_t count = jd.index.size() + jd.cNewReserved;
  const uint64_t highest = count == 0 ? 0 : uint64_t{jd.fixed.dwBaseMsgNum} + count - 1;
  ha->dwMsgHighest = static_cast<uint32_t>(std::min<uint64_t>(highest, 0xFFFFFFFFu));
  // The stored count is capped by the index, so a damaged ActiveMsgs of 500 over 10 records shows
  // as 10.
  ha->dwMsgTotal = std::min<uint32_t>(jd.fixed.dwActiveMsgs, static_cast<uint32_t>(jd.index.size()));
}

// Holds nest: only the first takes the byte lock, and each successful Hold needs one Drop. A
// failed lock takes its count back, so it must not be dropped.
bool Hold(HAREA ha) {
  JamData& jd = *Jd(ha);
  if (jd.cLockHolds++ != 0) return true;
  if (!ShareOn()) return true;
  if (util::LockFirstByte(*jd.hJhr)) return true;
  --jd.cLockHolds;
  apiErr = AE_INUSE;
  return false;
}

void Drop(HAREA ha) {
  JamData& jd = *Jd(ha);
  if (jd.cLockHolds == 0) return;
  // A fixed header that was put off is written at the last Drop, before the count falls, while the
  // byte lock still keeps other programs out.
  if (jd.cLockHolds == 1 && jd.fixedPending) {
    // What failed is already reported: this only keeps the counts right.
    KeepError keep;
    if (FixedStore(jd, jd.fixedWanted)) SyncFile(*jd.hJhr);
    jd.fixedPending = false;
  }
  if (--jd.cLockHolds == 0 && ShareOn()) jd.hJhr->UnlockRange(0, 1);
}

// Brings memory up to date with what other programs wrote. The index is read again only when the
// modification counter, the base number or the length in whole records differs; a partial record
// at the end is rounded away and is no change.
bool Refresh(HAREA ha) {
  JamData& jd = *Jd(ha);
  JAMFIXEDHDR fh;
  if (!FixedLoad(jd, fh)) return false;
  const int64_t len = FileLength(*jd.hJdx);
  const bool changed = fh.dwModCounter != jd.fixed.dwModCounter || fh.dwBaseMsgNum != jd.fixed.dwBaseMsgNum ||
                       len < 0 || static_cast<uint64_t>(len) / IDXREC_SIZE * IDXREC_SIZE != jd.cbIndexFile;
  jd.fixed = fh;
  if (changed) {
    if (!IndexLoad(jd)) return false;
    // Positions swept so far may now hold other records, so the sweep no longer counts.
    jd.sweepValid = false;
  }
  AreaCounts(ha);
  return true;
}

// Gives the header its own copy of its subfields. Borrowed bytes lie in the read-ahead buffer and
// are valid only while aheadGen is unchanged; after that the header is read again, and accepted
// only if its number and subfield length are still the same.
bool OwnHeader(JamData& jd, StoredHeader& sh) {
  if (sh.borrowed == nullptr) return true;
  if (sh.borrowedGen == jd.aheadGen) {
    sh.raw.assign(SubBytes(sh));
    sh.borrowed = nullptr;
    return true;
  }
  const JAMMSGHDR was = sh.hdr;
  if (HeaderRead(jd, sh.offset, sh) == HdrFault::None && sh.hdr.dwSubfieldLen == was.dwSubfieldLen &&
      sh.hdr.dwMessageNumber == was.dwMessageNumber)
    return true;
  apiErr = AE_READ;
  return false;
}

// Finds the header in the read-ahead buffer or refills the buffer from its offset, then decodes it
// and notes where the main subfields lie. After a Signature or Subfields fault out.hdr is still
// filled, and the survey reports from it; after PastEnd it may not be.
HdrFault HeaderRead(JamData& jd, uint32_t offset, StoredHeader& out, bool borrow) {
  if (offset < FIXEDHDR_SIZE) return HdrFault::PastEnd;
  auto within = [&](uint64_t at, uint64_t len) {
    return !jd.ahead.empty() && at >= jd.aheadAt && at + len <= jd.aheadAt + jd.ahead.size();
  };
  auto fill = [&](uint64_t at, uint64_t len) {
    // The file is measured again only when the request runs past the known end, as another program
    // may have added headers since.
    if (at + len > jd.cbHeaderFile) {
      const int64_t now = FileLength(*jd.hJhr);
      if (now > 0) jd.cbHeaderFile = static_cast<uint64_t>(now);
    }
    if (at + len > jd.cbHeaderFile) return false;
    // Reads at least len bytes and otherwise up to 256 KB, but not past the end: at offset 200000
    // of a 300000-byte file it asks for 100000.
    const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(len, kAheadBytes), jd.cbHeaderFile - at);
    jd.ahead.resize(want);
    const int64_t got = util::ReadAt(*jd.hJhr, at, jd.ahead.data(), want);
    // Raised even when the read falls short, because the old contents are gone either way and
    // borrowed pointers into them must be seen as stale.
    ++jd.aheadGen;
    if (got < static_cast<int64_t>(len)) {
      jd.ahead.clear();
      return false;
    }
    jd.ahead.resize(static_cast<size_t>(got));
    jd.aheadAt = at;
    return true;
  };
  if (!within(offset, MSGHDR_SIZE) && !fill(offset, MSGHDR_SIZE)) return HdrFault::PastEnd;
  const uint8_t* p = jd.ahead.data() + (offset - jd.aheadAt);
  out.hdr = MsgHdrDecode(p);
  out.offset = offset;
  out.raw.clear();
  out.borrowed = nullptr;
  if (out.hdr.dwSignature != JAM_SIGNATURE) return HdrFault::Signature;
  // Summed in 64 bits: a damaged SubfieldLen of 0xFFFFFFFF would wrap in 32 bits to less than a
  // bare header and pass the range test.
  const uint64_t total = MSGHDR_SIZE + uint64_t{out.hdr.dwSubfieldLen};
  if (!within(offset, total) && !fill(offset, total)) return HdrFault::PastEnd;
  // Taken anew, because the second fill may have moved the buffer and its starting offset.
  p = jd.ahead.data() + (offset - jd.aheadAt);
  const std::string_view sub(reinterpret_cast<const char*>(p + MSGHDR_SIZE), out.hdr.dwSubfieldLen);
  out.from = out.to = out.subject = out.orig = out.dest = StoredHeader::Span{};
  out.spansKnown = false;
  // The length stands for no control subfield found; the visitor replaces it with the offset of
  // the first one's head.
  out.ctrlAt = out.hdr.dwSubfieldLen;
  const bool sound = SubfieldsVisit(sub, [&out, &sub](uint16_t lo, uint16_t, std::string_view data) {
    StoredHeader::Span* span = nullptr;
    switch (lo) {
      case SF_SENDERNAME: span = &out.from; break;
      case SF_RECEIVERNAME: span = &out.to; break;
      case SF_SUBJECT: span = &out.subject; break;
      case SF_OADDRESS: span = &out.orig; break;
      case SF_DADDRESS: span = &out.dest; break;  // the first: others are copies
      default:
        if (out.ctrlAt == out.hdr.dwSubfieldLen && CtrlLead(lo) != nullptr)
          out.ctrlAt = static_cast<uint32_t>(data.data() - sub.data()) - SUBFIELD_HEAD_SIZE;
        return true;
    }
    // The first subfield of each kind wins. Spans are offsets from the start of the subfields, not
    // pointers, so they hold for borrowed and copied bytes alike.
    if (span->seen) return true;
    span->seen = true;
    span->at = static_cast<uint32_t>(data.data() - sub.data());
    span->len = static_cast<uint32_t>(data.size());
    return true;
  });
  if (!sound) return HdrFault::Subfields;
  out.spansKnown = true;
  const uint64_t textEnd = uint64_t{out.hdr.dwTxtOffset} + out.hdr.dwTxtLen;
  // A text running past the end of the text file is no header fault. The file is measured again in
  // case it grew, and if the text is still short the offset is noted once in shortTexts. Deleted
  // and empty messages are passed over.
  if (textEnd > jd.cbTextFile && out.hdr.dwTxtLen != 0 && !(out.hdr.dwAttribute & MSG_DELETED)) {
    const int64_t now = FileLength(*jd.hJdt);
    if (now >= 0) jd.cbTextFile = static_cast<uint64_t>(now);
    if (textEnd > jd.cbTextFile &&
        std::find(jd.shortTexts.begin(), jd.shortTexts.end(), offset) == jd.shortTexts.end())
      jd.shortTexts.push_back(offset);
  }
  if (borrow) {
    out.borrowed = p + MSGHDR_SIZE;
    out.borrowedGen = jd.aheadGen;
  } else {
    out.raw.assign(sub);
  }
  return HdrFault::None;
}

// ---------------------------------------------------------------------------
// The operations of the area.

int16_t JamAreaClose(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  JamData& jd = *Jd(ha);
  // This refusal leaves the area open and the handle valid. Once past it the handle is freed, even
  // when the unlock fails and -1 is returned.
  if (jd.cMsgsOpen != 0) {
    apiErr = AE_MSGSOPEN;
    return -1;
  }
  bool ok = true;
  if (ha->fLockHeld) ok = JamAreaUnlock(ha) == 0;
  KeepError keep(!ok);
  auto& list = OpenAreas();
  list.erase(std::remove(list.begin(), list.end(), ha), list.end());
  api::HookDelete(jd.spare);
  jd.spare = nullptr;
  ReleaseArea(ha);
  if (!ok) return -1;
  apiErr = AE_OK;
  return 0;
}

int16_t JamAreaLock(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  JamData& jd = *Jd(ha);
  // Locking twice does not nest: one JamAreaUnlock releases the area however often it was locked.
  if (ha->fLockHeld) return 0;
  if (!Hold(ha)) return -1;
  // Must follow Hold: only under the byte lock does what is read here stay true for the work that
  // comes after.
  if (!Refresh(ha)) {
    KeepError keep;
    Drop(ha);
    return -1;
  }
  // A record cut short at the end is what a crash in the middle of an append
  // leaves (no other program writes while we hold the lock): it names
  // nothing, and the check would count it as damage.
  const int64_t len = FileLength(*jd.hJdx);
  if (!jd.fReadOnly && len >= 0 && static_cast<uint64_t>(len) != jd.cbIndexFile) {
    // With 8003 bytes on disk and cbIndexFile at 8000, the last 3 bytes go. JamTakeRebuilt later
    // tells the caller.
    if (!jd.hJdx->SetLength(jd.cbIndexFile) || !jd.hJdx->Sync()) {
      Drop(ha);
      apiErr = AE_WRITE;
      return -1;
    }
    jd.fRebuilt = true;
    jd.rebuiltMsgs = ha->dwMsgTotal;
  }
  ha->fLockHeld = 1;
  jd.sweepNext = 0;
  jd.sweepLive = 0;
  jd.crcFixes.clear();
  jd.sweepValid = !jd.fReadOnly;
  apiErr = AE_OK;
  return 0;
}

int16_t JamAreaUnlock(HAREA ha) {
  if (AreaHandleBad(ha)) return -1;
  JamData& jd = *Jd(ha);
  if (!ha->fLockHeld) {
    apiErr = AE_OK;
    return 0;
  }
  // The flush needs the lock, so it runs before Drop. If it fails the area is unlocked all the
  // same and the waiting kills are forgotten, with the flush's error kept for the caller.
  const bool ok = JamFlush(ha) == 0;
  KeepError keep(!ok);
  KillsClear(jd);
  jd.sweepValid = false;
  ha->fLockHeld = 0;
  Drop(ha);
  if (!ok) return -1;
  apiErr = AE_OK;
  return 0;
}

// Defined in the other files of the driver.
const api::AreaDriver kJamDriver = {
    AREA_JAM,        JamAreaOpenEntry, JamAreaOpenToScan, JamAreaExists, JamOwns,
    JamPendingKills, JamFlush,         JamTakeRebuilt,    JamDamaged,    CheckBaseFiles,
    JamRepair,       JamCloseAll,      JamWholeNames,     JamCtrlValue,
    JamGlance,       JamSync,         JamAreaClose,
};

}  // namespace jam

// Reads the facts of a base straight from its files, without opening an area or taking a lock.
// Only the header file is required. On a later failure some fields may already be filled.
int16_t JamBaseInfo(const char* szName, JAMBASEINFO* pbi) {
  if (szName == nullptr || *szName == '\0' || pbi == nullptr) {
    apiErr = AE_ARGUMENT;
    return -1;
  }
  *pbi = JAMBASEINFO{};
  platform::Env& env = platform::CurrentEnv();
  const std::string base(szName);
  auto jhr = env.Open(base + ".jhr", platform::Access::Read);
  if (!jhr) {
    apiErr = AE_MISSING;
    return -1;
  }
  uint8_t buf[jam::FIXEDHDR_SIZE];
  if (util::ReadAt(*jhr, 0, buf, sizeof buf) != static_cast<int64_t>(sizeof buf)) {
    apiErr = AE_READ;
    return -1;
  }
  const jam::JAMFIXEDHDR fh = jam::FixedHdrDecode(buf);
  if (fh.dwSignature != jam::JAM_SIGNATURE) {
    apiErr = AE_READ;
    return -1;
  }
  pbi->dwDateCreated = fh.dwDateCreated;
  pbi->dwModCounter = fh.dwModCounter;
  pbi->dwActiveMsgs = fh.dwActiveMsgs;
  pbi->dwPasswordCrc = fh.dwPasswordCrc;
  pbi->dwBaseMsgNum = fh.dwBaseMsgNum;
  for (size_t i = 24; i < sizeof buf; ++i)
    if (buf[i] != 0) ++pbi->cbReservedNonZero;
  // A missing file and an empty one both give 0; for the last-read file fLastReadMissing tells
  // them apart.
  auto len = [](platform::File* f) -> uint64_t {
    if (f == nullptr) return 0;
    const int64_t n = f->Seek(0, platform::Whence::End);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  };
  auto jdt = env.Open(base + ".jdt", platform::Access::Read);
  auto jdx = env.Open(base + ".jdx", platform::Access::Read);
  auto jlr = env.Open(base + ".jlr", platform::Access::Read);
  pbi->cbHeaderFile = len(jhr.get());
  pbi->cbTextFile = len(jdt.get());
  pbi->cbIndexFile = len(jdx.get());
  pbi->cbLastReadFile = len(jlr.get());
  pbi->fLastReadMissing = jlr ? 0 : 1;
  pbi->dwIndexRecords = static_cast<uint32_t>(std::min<uint64_t>(pbi->cbIndexFile / 8, 0xFFFFFFFFu));
  pbi->dwLastReadRecords = static_cast<uint32_t>(pbi->cbLastReadFile / 16);
  if (jdx) {
    uint8_t rec[jam::IDXREC_SIZE * 1024];
    for (uint64_t at = 0; at < pbi->dwIndexRecords;) {
      // Records are read 1024 at a time, so 2500 take reads of 1024, 1024 and 452; a partial
      // record at the end was already left out by the division above.
      const uint64_t n = std::min<uint64_t>(pbi->dwIndexRecords - at, 1024);
      if (util::ReadAt(*jdx, at * 8, rec, n * 8) != static_cast<int64_t>(n * 8)) {
        apiErr = AE_READ;
        return -1;
      }
      for (uint64_t i = 0; i < n; ++i)
        if (jam::IdxRecDecode(rec + i * 8).NamesNoHeader()) ++pbi->dwNoHeaderRecords;
      at += n;
    }
  }
  apiErr = AE_OK;
  return 0;
}
