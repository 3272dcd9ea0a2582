// The index cache: the only code that reads or writes a base's .sqi file.
// Unbuffered, every call goes to the file; buffered (between a begin and the
// matching end), the whole index lives in segments of at most 2745 records so
// that each record array stays below 32 KB, and the outermost end writes back
// only the range of message numbers that changed.
#include <cstring>
#include <vector>

#include "squish/sq_types.h"
#include "util/fs.h"

namespace sq {

// Record arrays are filled straight from file bytes and moved with counts times IDXREC_SIZE, so
// padding inside IDXREC would shift every record after the first.
static_assert(sizeof(IDXREC) == IDXREC_SIZE, "index records are read and written in place");

namespace {

constexpr const char* kModule = "sq_idx";

// IdxCacheOpen sets the magic and IdxCacheClose zeroes it, so a pointer that is not an open cache
// stops here.
void CheckLive(const IDXCACHE* hix) { LIB_CHECK(hix->id == IDX_MAGIC, "hix->id==0x9fee", kModule); }

// The handle's file position is shared by the functions below, so each one seeks before it starts
// to read or write.
platform::File& IndexFile(const IDXCACHE* hix) { return *Sqd(hix->haArea)->hSqi; }

// Message numbers start at 1, so message 1 lies at offset 0. Widening before the multiplication
// keeps large message numbers from overflowing.
int64_t RecOffset(MSGNUM msgn) { return (static_cast<int64_t>(msgn) - 1) * IDXREC_SIZE; }

const IDXREC kFiller{0, IDX_FILLER_UID, IDX_NO_HASH};

// The records arrive from the file as stored bytes; each is decoded where it lies.
void DecodeInPlace(IDXREC* recs, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // The copy is needed because the decoded record overwrites the very bytes it is decoded from.
    uint8_t raw[IDXREC_SIZE];
    std::memcpy(raw, &recs[i], IDXREC_SIZE);
    recs[i] = IdxRecDecode(raw);
  }
}

// Arrays from here must go back through api::BulkFree, while the segment table itself uses
// api::Alloc and api::Free.
IDXREC* NewRecArray(uint32_t count) {
  return static_cast<IDXREC*>(api::BulkAlloc(static_cast<size_t>(count) * IDXREC_SIZE));
}

// nWithArrays can be smaller than nSegments when a load stopped part way; only that many leading
// segments own an array.
void ReleaseSegments(IDXCACHE* hix, int16_t nWithArrays) {
  for (int16_t k = 0; k < nWithArrays; ++k) api::BulkFree(hix->pSegTable[k].pRecs);
  api::Free(hix->pSegTable);
  hix->pSegTable = nullptr;
  hix->nSegments = 0;
}

// Undoes a failed IdxBufferBegin completely: with the nesting count back at 0, later calls go to
// the file again.
uint16_t LoadFailed(IDXCACHE* hix, int16_t nWithArrays, uint16_t err) {
  ReleaseSegments(hix, nWithArrays);
  hix->cBufferNest = 0;
  apiErr = err;
  return 0;
}

// Keeps one range, with -1 for none. Changing messages 5 and 90 marks 5 to 90; the untouched
// records between are simply written back with the values they were loaded with.
void WidenDirty(IDXCACHE* hix, int32_t n) {
  if (hix->dwFirstDirty == -1 || hix->dwFirstDirty > n) hix->dwFirstDirty = n;
  if (hix->dwLastDirty == -1 || hix->dwLastDirty < n) hix->dwLastDirty = n;
}

// Writes at the current file position, so the caller must have placed it on a record boundary.
uint16_t WriteFiller(platform::File& f) {
  uint8_t raw[IDXREC_SIZE];
  IdxRecEncode(kFiller, raw);
  return util::WriteBlock(f, raw, IDXREC_SIZE) == IDXREC_SIZE;
}

// Any change to a segment's fill moves the later segments' starts.
void ForgetHint(IDXCACHE* hix) {
  hix->iHintSeg = 0;
  hix->dwHintStart = 1;
}

// Writes the records of the dirty range where they belong in the file, one
// write per segment it touches; the records in memory stay as they are.
uint16_t WriteDirtyRange(IDXCACHE* hix) {
  // One seek is enough, because consecutive segments hold consecutive message numbers and each
  // write ends where the next begins. Callers must make sure the dirty range is not empty.
  platform::File& f = IndexFile(hix);
  const int64_t at = RecOffset(static_cast<MSGNUM>(hix->dwFirstDirty));
  if (f.Seek(at, platform::Whence::Begin) != at) {
    apiErr = AE_WRITE;
    return 0;
  }
  const int64_t first = hix->dwFirstDirty;
  const int64_t last = hix->dwLastDirty;
  int64_t start = 1;
  std::vector<uint8_t> raw;
  for (int16_t k = 0; k < hix->nSegments; ++k) {
    IDXSEG& seg = hix->pSegTable[k];
    const int64_t used = seg.dwUsed;
    if (start + used > first && start <= last) {
      // lo and hi are positions inside this segment, hi exclusive. With segments of 2745 and 10
      // records and a dirty range of 2740 to 2750, the first gives 2739 to 2745 (6 records) and
      // the second 0 to 5 (5 records).
      const int64_t lo = first >= start ? first - start : 0;
      const int64_t hi = start + used > last ? last - start + 1 : used;
      const uint32_t cnt = static_cast<uint32_t>(hi - lo);
      raw.resize(static_cast<size_t>(cnt) * IDXREC_SIZE);
      for (uint32_t i = 0; i < cnt; ++i) IdxRecEncode(seg.pRecs[lo + i], raw.data() + i * IDXREC_SIZE);
      const uint32_t bytes = cnt * static_cast<uint32_t>(IDXREC_SIZE);
      if (util::WriteBlock(f, raw.data(), bytes) != bytes) {
        apiErr = AE_WRITE;
        return 0;
      }
    }
    start += used;
  }
  return 1;
}

// Walks the segments with start as the message number of segment k's first record. With 2745 and
// 10 records, message 2750 is found in the second segment, whose start is 2746, at position 4.
// Message 0 and numbers past the end give null.
IDXREC* IdxLocate(IDXCACHE* hix, MSGNUM msgn) {
  int16_t k = 0;
  uint64_t start = 1;
  // The hint helps only for messages at or after its segment; for a smaller number the walk begins
  // again at message 1.
  if (hix->iHintSeg < hix->nSegments && msgn >= hix->dwHintStart) {
    k = hix->iHintSeg;
    start = hix->dwHintStart;
  }
  for (; k < hix->nSegments; ++k) {
    IDXSEG& seg = hix->pSegTable[k];
    if (start <= msgn && msgn < start + seg.dwUsed) {
      hix->iHintSeg = k;
      hix->dwHintStart = static_cast<uint32_t>(start);
      return &seg.pRecs[msgn - start];
    }
    start += seg.dwUsed;
  }
  return nullptr;
}

// Adds a record behind the last cached one, trying three ways in turn: a free slot in the last
// segment, a larger array for it, then a new segment. It does not mark anything dirty;
// IdxPutRecord and IdxDelete do that.
uint16_t IdxAppend(IDXCACHE* hix, const IDXREC* prec) {
  ForgetHint(hix);
  const int32_t total = static_cast<int32_t>(hix->haArea->dwMsgTotal);
  if (total > hix->dwFileRecs) {
    // Grow the file in steps while many messages are added in one buffered
    // period; the outermost end cuts it back to the count.
    hix->dwFileRecs = total + IDX_PREEXTEND;
    platform::File& f = IndexFile(hix);
    // Writing just the last record of the new length is enough to extend the file.
    const int64_t at = (static_cast<int64_t>(hix->dwFileRecs) - 1) * IDXREC_SIZE;
    if (f.Seek(at, platform::Whence::Begin) != at || !WriteFiller(f)) {
      apiErr = AE_WRITE;
      return 0;
    }
  }

  if (hix->nSegments > 0) {
    IDXSEG* pss = &hix->pSegTable[hix->nSegments - 1];
    if (pss->dwUsed < pss->dwMax) {
      pss->pRecs[pss->dwUsed++] = *prec;
      return 1;
    }
    if (pss->dwMax < IDXSEG_MAX) {
      LIB_CHECK(pss->dwMax >= pss->dwUsed, "pss->dwMax >= pss->dwUsed", kModule);
      // The larger array is filled before the old one is released, so running out of memory leaves
      // the segment as it was.
      IDXREC* grown = NewRecArray(pss->dwMax + IDXSEG_GROW);
      if (grown == nullptr) {
        apiErr = AE_MEMORY;
        return 0;
      }
      if (pss->dwUsed) std::memcpy(grown, pss->pRecs, static_cast<size_t>(pss->dwUsed) * IDXREC_SIZE);
      grown[pss->dwUsed++] = *prec;
      pss->dwMax += IDXSEG_GROW;
      api::BulkFree(pss->pRecs);
      pss->pRecs = grown;
      return 1;
    }
  }

  // Both allocations come before the old table is touched, so a failure here leaves the cached
  // records intact. The table copy moves only the array pointers, not the records.
  const size_t n = static_cast<size_t>(hix->nSegments);
  auto* table = static_cast<IDXSEG*>(api::Alloc((n + 1) * sizeof(IDXSEG)));
  if (table == nullptr) {
    apiErr = AE_MEMORY;
    return 0;
  }
  IDXREC* recs = NewRecArray(IDXSEG_GROW);
  if (recs == nullptr) {
    api::Free(table);
    apiErr = AE_MEMORY;
    return 0;
  }
  if (n) std::memcpy(table, hix->pSegTable, n * sizeof(IDXSEG));
  api::Free(hix->pSegTable);
  hix->pSegTable = table;
  recs[0] = *prec;
  table[n] = IDXSEG{1, IDXSEG_GROW, recs};
  ++hix->nSegments;
  return 1;
}

}  // namespace

IDXCACHE* IdxCacheOpen(HAREA ha) {
  IDXCACHE* hix = api::HookNew<IDXCACHE>();
  if (hix == nullptr) {
    apiErr = AE_MEMORY;
    return nullptr;
  }
  hix->id = IDX_MAGIC;
  hix->haArea = ha;
  hix->dwFirstDirty = -1;
  hix->dwLastDirty = -1;
  hix->cBufferNest = 0;
  hix->nSegments = 0;
  hix->pSegTable = nullptr;
  ForgetHint(hix);
  return hix;
}

// Closes every buffered period still open, which writes pending changes. If that fails the cache
// stays allocated, but its nesting count is then 0, so a second call releases it.
uint16_t IdxCacheClose(IDXCACHE* hix) {
  CheckLive(hix);
  while (hix->cBufferNest != 0) {
    if (!IdxBufferEnd(hix)) return 0;
  }
  hix->id = 0;
  api::HookDelete(hix);
  return 1;
}

uint16_t IdxBufferBegin(IDXCACHE* hix) {
  ForgetHint(hix);
  CheckLive(hix);
  // Only the outermost begin loads the index; inner ones just count and share the same segments
  // and dirty range.
  if (hix->cBufferNest++ != 0) return 1;
  hix->dwWrittenEnd = 0;

  const uint32_t n = hix->haArea->dwMsgTotal;
  // The extra segment takes the remainder, and may be empty. For 6000 messages and a limit of 2745
  // there are 3 segments with 2745, 2745 and 510 records; for 0 messages there is a single empty
  // one.
  const uint32_t segs = n / IDXSEG_MAX + 1;
  hix->pSegTable = static_cast<IDXSEG*>(api::Alloc(segs * sizeof(IDXSEG)));
  if (hix->pSegTable == nullptr) return LoadFailed(hix, 0, AE_MEMORY);
  std::memset(hix->pSegTable, 0, segs * sizeof(IDXSEG));
  hix->nSegments = static_cast<int16_t>(segs);

  platform::File& f = IndexFile(hix);
  const int64_t len = f.Seek(0, platform::Whence::End);
  if (len < 0) return LoadFailed(hix, 0, AE_READ);
  // IdxAppend compares the message count with this to decide when the file must grow.
  hix->dwFileRecs = static_cast<int32_t>(len / static_cast<int64_t>(IDXREC_SIZE));
  if (f.Seek(0, platform::Whence::Begin) != 0) return LoadFailed(hix, 0, AE_READ);

  uint32_t remaining = n;
  for (uint32_t k = 0; k < segs; ++k) {
    IDXSEG& seg = hix->pSegTable[k];
    // Spare room of IDXSEG_GROW, up to the segment limit, lets the first appends go without a new
    // allocation.
    const uint32_t capacity = remaining + IDXSEG_GROW < IDXSEG_MAX ? remaining + IDXSEG_GROW : IDXSEG_MAX;
    seg.pRecs = NewRecArray(capacity);
    // Segment k has no array yet, so k arrays are released; after a failed read below it has one,
    // hence k + 1.
    if (seg.pRecs == nullptr) return LoadFailed(hix, static_cast<int16_t>(k), AE_MEMORY);
    seg.dwMax = capacity;
    const uint32_t count = remaining < IDXSEG_MAX ? remaining : IDXSEG_MAX;
    const uint32_t bytes = count * static_cast<uint32_t>(IDXREC_SIZE);
    // Segments are read one after another without seeking. An index file holding fewer records
    // than the message count fails the whole load.
    if (count != 0 && util::ReadBlock(f, seg.pRecs, bytes) != bytes) {
      return LoadFailed(hix, static_cast<int16_t>(k + 1), AE_READ);
    }
    DecodeInPlace(seg.pRecs, count);
    remaining = count == IDXSEG_MAX ? remaining - IDXSEG_MAX : 0;
    seg.dwUsed = count;
  }
  return 1;
}

// Inner ends only count down. The outermost one releases the segments whether or not the write
// succeeded, so a failure status means the changes are gone from memory.
uint16_t IdxBufferEnd(IDXCACHE* hix) {
  ForgetHint(hix);
  CheckLive(hix);
  if (hix->cBufferNest == 0) return 0;
  if (--hix->cBufferNest != 0) return 1;

  uint16_t status = 1;
  const bool dirty = hix->dwFirstDirty != -1 && hix->dwLastDirty != -1;
  if (Sqd(hix->haArea)->cLockHolds > 0) {
    platform::File& f = IndexFile(hix);
    const int64_t total = hix->haArea->dwMsgTotal;
    // Records that IdxWriteDirty stored beyond the message count must survive the cut: with a
    // count of 100 and record 101 already written, 101 records are kept. Cutting comes before
    // writing, so a dirty record past that length extends the file again.
    const int64_t keep = total > hix->dwWrittenEnd ? total : hix->dwWrittenEnd;
    util::FileLengthSet(f, static_cast<uint32_t>(keep * static_cast<int64_t>(IDXREC_SIZE)));
    if (dirty) status = WriteDirtyRange(hix);
  } else if (dirty) {
    // Without the base's lock another program may be changing the index; the
    // changes cannot be written safely, and the length is left alone.
    apiErr = AE_UNLOCKED;
    status = 0;
  }
  // What was dirty is written (or lost with the segments): the next buffered
  // period starts clean.
  hix->dwFirstDirty = -1;
  hix->dwLastDirty = -1;
  ReleaseSegments(hix, hix->nSegments);
  return status;
}

// Saves changes in the middle of a buffered period and keeps the segments loaded. After a failed
// write the dirty range stays, so the outermost end can try again.
uint16_t IdxWriteDirty(IDXCACHE* hix) {
  CheckLive(hix);
  if (hix->cBufferNest == 0) return 0;
  if (hix->dwFirstDirty == -1 || hix->dwLastDirty == -1) return 1;
  if (!WriteDirtyRange(hix)) return 0;
  if (hix->dwLastDirty > hix->dwWrittenEnd) hix->dwWrittenEnd = hix->dwLastDirty;
  hix->dwFirstDirty = -1;
  hix->dwLastDirty = -1;
  return 1;
}

// Throws away unsaved changes and all nesting levels at once; an IdxBufferEnd still due afterwards
// finds the count at 0 and returns 0.
void IdxBufferDrop(IDXCACHE* hix) {
  CheckLive(hix);
  if (hix->cBufferNest == 0) return;
  ForgetHint(hix);
  ReleaseSegments(hix, hix->nSegments);
  hix->dwFirstDirty = -1;
  hix->dwLastDirty = -1;
  hix->cBufferNest = 0;
}

uint16_t IdxReload(IDXCACHE* hix) {
  CheckLive(hix);
  if (hix->cBufferNest == 0) return 0;
  // IdxBufferBegin leaves the count at 1, so the old depth is put back for the callers that still
  // owe their ends. If loading fails it stays 0.
  const int16_t nest = hix->cBufferNest;
  IdxBufferDrop(hix);
  if (!IdxBufferBegin(hix)) return 0;
  hix->cBufferNest = nest;
  return 1;
}

// While buffered, this counts the cached records and not the file, which may have been extended
// ahead by IdxAppend.
int32_t IdxByteSize(IDXCACHE* hix) {
  CheckLive(hix);
  if (hix->cBufferNest == 0) {
    return static_cast<int32_t>(IndexFile(hix).Seek(0, platform::Whence::End));
  }
  uint64_t total = 0;
  for (int16_t k = 0; k < hix->nSegments; ++k) total += hix->pSegTable[k].dwUsed;
  return static_cast<int32_t>(total * IDXREC_SIZE);
}

// The pointer leads into a segment's array: it is invalid once the segments are released or an
// append replaces that array, and after a delete it may show another message's record. Unbuffered,
// the result is null and the file is not read.
const IDXREC* IdxPeekRecordAnywhere(IDXCACHE* hix, MSGNUM msgn) {
  CheckLive(hix);
  return hix->cBufferNest != 0 ? IdxLocate(hix, msgn) : nullptr;
}

uint16_t IdxGetRecord(IDXCACHE* hix, MSGNUM msgn, IDXREC* prec) {
  CheckLive(hix);
  if (hix->cBufferNest != 0) {
    const IDXREC* rec = IdxLocate(hix, msgn);
    // apiErr is left alone here, so MsgFrameOffset can set AE_MISSING beforehand and have it stand
    // for a message not in the index.
    if (rec == nullptr) return 0;
    *prec = *rec;
    return 1;
  }
  platform::File& f = IndexFile(hix);
  uint8_t raw[IDXREC_SIZE];
  const int64_t at = RecOffset(msgn);
  if (f.Seek(at, platform::Whence::Begin) != at || util::ReadBlock(f, raw, IDXREC_SIZE) != IDXREC_SIZE) {
    apiErr = AE_READ;
    return 0;
  }
  *prec = IdxRecDecode(raw);
  return 1;
}

uint16_t IdxPutRecord(IDXCACHE* hix, MSGNUM msgn, const IDXREC* prec) {
  CheckLive(hix);
  if (hix->cBufferNest == 0) {
    platform::File& f = IndexFile(hix);
    uint8_t raw[IDXREC_SIZE];
    IdxRecEncode(*prec, raw);
    const int64_t at = RecOffset(msgn);
    if (f.Seek(at, platform::Whence::Begin) != at || util::WriteBlock(f, raw, IDXREC_SIZE) != IDXREC_SIZE) {
      apiErr = AE_WRITE;
      return 0;
    }
    return 1;
  }
  uint16_t status;
  // The lookup comes first because record count + 1 may already be cached before the message count
  // is raised; putting it again must replace it, not append a second one.
  if (IDXREC* rec = IdxLocate(hix, msgn)) {
    *rec = *prec;
    status = 1;
  } else if (static_cast<uint64_t>(msgn) == static_cast<uint64_t>(hix->haArea->dwMsgTotal) + 1) {
    status = IdxAppend(hix, prec);
  } else {
    return 0;
  }
  if (status) WidenDirty(hix, static_cast<int32_t>(msgn));
  return status;
}

uint16_t IdxDelete(IDXCACHE* hix, MSGNUM msgn, IDXREC* precOut, const FRAMEHDR* pfhRemoved,
                   uint16_t fFixup) {
  ForgetHint(hix);
  CheckLive(hix);
  uint16_t status = 1;
  if (hix->cBufferNest != 0) {
    uint64_t start = 1;
    IDXSEG* found = nullptr;
    for (int16_t k = 0; k < hix->nSegments; ++k) {
      IDXSEG& seg = hix->pSegTable[k];
      if (start <= msgn && msgn < start + seg.dwUsed) {
        found = &seg;
        break;
      }
      start += seg.dwUsed;
    }
    if (found == nullptr) return 0;
    const uint32_t j = static_cast<uint32_t>(msgn - start);
    if (precOut != nullptr) *precOut = found->pRecs[j];
    // Only this segment closes the gap. Later segments keep their arrays, and their messages move
    // down by one because their starts are sums of the fills before them.
    std::memmove(found->pRecs + j, found->pRecs + j + 1,
                 static_cast<size_t>(found->dwUsed - j - 1) * IDXREC_SIZE);
    --found->dwUsed;
    // A filler keeps the number of cached records, so the flush overwrites the
    // record that moved down from the end.
    status = IdxAppend(hix, &kFiller) ? 1 : 0;
    if (hix->dwFirstDirty == -1 || hix->dwFirstDirty > static_cast<int32_t>(msgn))
      hix->dwFirstDirty = static_cast<int32_t>(msgn);
    // Every record from the deleted one to the end has a new position. Deleting message 2 of A B C
    // D E leaves A C D E and a filler, so 2 to 5 must be written.
    hix->dwLastDirty = IdxByteSize(hix) / static_cast<int32_t>(IDXREC_SIZE);
  } else {
    platform::File& f = IndexFile(hix);
    // This is the offset of the record after the deleted one, where the part to be moved down
    // begins.
    const int64_t at = static_cast<int64_t>(msgn) * IDXREC_SIZE;
    f.Seek(at, platform::Whence::Begin);
    auto* buf = static_cast<uint8_t*>(api::Alloc(IDX_DELETE_BUFFER));
    if (buf == nullptr) {
      apiErr = AE_MEMORY;
      return 0;
    }
    for (;;) {
      const uint32_t got = util::ReadBlock(f, buf, IDX_DELETE_BUFFER);
      if (got == 0 || got == 0xFFFFFFFFu) break;
      // Each block is written back one record lower. If 10 records are read from record 6, the
      // position goes from 16 back 11 to 5, the write ends at 15, and the seek of one record below
      // returns to 16, the next unread one.
      const int64_t back = static_cast<int64_t>(got) + static_cast<int64_t>(IDXREC_SIZE);
      if (f.Seek(-back, platform::Whence::Current) < 0 || util::WriteBlock(f, buf, got) != got) {
        api::Free(buf);
        apiErr = AE_READ;
        return 0;
      }
      f.Seek(IDXREC_SIZE, platform::Whence::Current);
    }
    api::Free(buf);
    // The last record now exists twice; its old place gets the filler, so the file length does not
    // change.
    if (f.Seek(-static_cast<int64_t>(IDXREC_SIZE), platform::Whence::Current) < 0 || !WriteFiller(f)) {
      apiErr = AE_READ;
      return 0;
    }
  }
  // Message links and counts are handed on only after the index change succeeded.
  if (fFixup != 0 && status == 1) return MsgUnlinkUpdate(hix->haArea, msgn, pfhRemoved);
  return status;
}

}  // namespace sq
