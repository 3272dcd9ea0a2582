// The index cache over a real .sqi file, with a bare area record around it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sq_test_base.h"

namespace {

using sq::IDXCACHE;
using sq::IDXREC;
using testsupport::SqIdxView;

// Allocation hooks that fail the n-th call from now on (0: never).
int g_failAllocAt = 0;
// Counts the calls since the last FailAllocation; the counter goes on after the failing call, so a
// single allocation fails and those after it succeed.
int g_allocCalls = 0;
void* CountingAlloc(size_t cb) {
  ++g_allocCalls;
  if (g_failAllocAt != 0 && g_allocCalls == g_failAllocAt) return nullptr;
  // malloc(0) may return null, which the caller would take for a lack of memory.
  return std::malloc(cb == 0 ? 1 : cb);
}

// Fails the k-th allocation (either kind) counted from now.
void FailAllocation(int k) {
  // The count starts over, so k = 1 means the very next allocation.
  g_allocCalls = 0;
  g_failAllocAt = k;
}
void AllocationsNormal() { g_failAllocAt = 0; }

// A record's fields give away its number: Rec(3) is offset 3256, uid 30 and hash 0x1003. Tests can
// tell from the uid alone which record has moved where.
IDXREC Rec(uint32_t n) { return IDXREC{256 + 1000 * n, 10 * n, 0x1000 + n}; }

// Builds the file image: 12 bytes a record, three 32-bit values with the low byte first whatever
// the host's byte order. Fillers, with frame offset 0 and the other two values all ones, come
// after the records.
std::string IdxBytes(uint32_t count, uint32_t fillers = 0) {
  std::string s;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (uint32_t n = 1; n <= count; ++n) {
    const IDXREC r = Rec(n);
    put(r.foFrame);
    put(r.dwUid);
    put(r.dwHash);
  }
  for (uint32_t i = 0; i < fillers; ++i) {
    put(0);
    put(0xFFFFFFFF);
    put(0xFFFFFFFF);
  }
  return s;
}

bool Same(const SqIdxView& v, const IDXREC& r) {
  return v.foFrame == r.foFrame && v.uid == r.dwUid && v.hash == r.dwHash;
}
bool IsFiller(const SqIdxView& v) { return v.foFrame == 0 && v.uid == 0xFFFFFFFF && v.hash == 0xFFFFFFFF; }

// Each test calls Make and then works on hix_. The area is put together by hand, so tests may set
// the message count themselves, which the index functions read but the tests have to keep up to
// date.
class IdxTest : public ::testing::Test {
 protected:
  void SetUp() override { sqtest::InitApiWithAlloc(CountingAlloc); }
  // Allocations are made normal first, so that a failure still armed cannot strike while the cache
  // is being closed.
  void TearDown() override {
    AllocationsNormal();
    Close();
  }

  // A .sqi file of `count` records (+ fillers) and an area that counts `total`
  // messages; `locked` says whether the area holds the base's byte lock.
  void Make(uint32_t count, uint32_t fillers = 0, bool locked = true, int64_t total = -1) {
    testsupport::WriteFile(Path(), IdxBytes(count, fillers));
    ha_ = _areah{};
    ha_.dwAreaSig = AREA_SIGNATURE;
    // A total below the number of records stands for a file to which another program has added.
    ha_.dwMsgTotal = total < 0 ? count : static_cast<uint32_t>(total);
    sqd_ = api::HookNew<sq::SQDATA>();
    ASSERT_NE(sqd_, nullptr);
    sqd_->cLockHolds = locked ? 1 : 0;
    // Opened through the current environment, so a test that wants file faults must install its
    // FaultEnv before it calls Make.
    sqd_->hSqi = platform::CurrentEnv().Open(Path(), platform::Access::ReadWrite);
    ASSERT_NE(sqd_->hSqi, nullptr);
    ha_.apidata = sqd_;
    hix_ = sq::IdxCacheOpen(&ha_);
    ASSERT_NE(hix_, nullptr);
  }
  void Close() {
    // Open buffered periods are ended first, however deep they nest. The loop comes to an end
    // because a failing end lowers the nesting too, and its result is ignored for that reason.
    if (hix_ != nullptr) {
      while (hix_->cBufferNest != 0) sq::IdxBufferEnd(hix_);
      EXPECT_EQ(sq::IdxCacheClose(hix_), 1);
      hix_ = nullptr;
    }
    api::HookDelete(sqd_);
    // Cleared, like hix_, because TearDown calls Close again after a test that has called it
    // itself.
    sqd_ = nullptr;
  }
  std::string Path() const { return dir_ / "base.sqi"; }
  std::vector<SqIdxView> OnDisk() const { return testsupport::SqBaseReader(dir_ / "base").Index(); }
  uintmax_t FileSize() const { return std::filesystem::file_size(Path()); }
  // Appends record n (= total + 1) as MsgOpen does, then counts it.
  void Append(uint32_t n) {
    const IDXREC r = Rec(n);
    // The count rises only after the put, because the put compares the count before the append
    // with the length of the file to decide on the pre-extension.
    ASSERT_EQ(sq::IdxPutRecord(hix_, n, &r), 1) << n;
    ha_.dwMsgTotal = n;
  }

  testsupport::TempDir dir_;
  _areah ha_{};
  sq::SQDATA* sqd_ = nullptr;
  IDXCACHE* hix_ = nullptr;
};

// The expected fill and capacity of one segment after a load.
struct Shape {
  uint32_t used;
  uint32_t max;
};
struct LoadCase {
  uint32_t count;
  std::vector<Shape> segs;
};

TEST_F(IdxTest, LoadSplitsIntoSegmentsOf2730) {
  // A segment loads at most 2730 records, 32,760 bytes. The last one gets 16 spare places, capped
  // at 2730: 2714 gives 2730, and so does 2729. When the records fill it exactly, an empty segment
  // of 16 follows. For 5000 records the second holds 5000 - 2730 = 2270 and has room for 2286.
  const LoadCase cases[] = {
      {0, {{0, 16}}},
      {10, {{10, 26}}},
      {2714, {{2714, 2730}}},
      {2729, {{2729, 2730}}},
      {2730, {{2730, 2730}, {0, 16}}},
      {5000, {{2730, 2730}, {2270, 2286}}},
      {5460, {{2730, 2730}, {2730, 2730}, {0, 16}}},
  };
  for (const LoadCase& c : cases) {
    // Three fillers make the file longer than the count. The load must go by the count, while
    // dwFileRecs gives the full length of the file.
    Make(c.count, 3);
    ASSERT_EQ(sq::IdxBufferBegin(hix_), 1) << c.count;
    ASSERT_EQ(hix_->nSegments, static_cast<int16_t>(c.segs.size())) << c.count;
    for (size_t k = 0; k < c.segs.size(); ++k) {
      EXPECT_EQ(hix_->pSegTable[k].dwUsed, c.segs[k].used) << c.count << " seg " << k;
      EXPECT_EQ(hix_->pSegTable[k].dwMax, c.segs[k].max) << c.count << " seg " << k;
    }
    EXPECT_EQ(hix_->dwFileRecs, static_cast<int32_t>(c.count + 3));
    EXPECT_EQ(sq::IdxByteSize(hix_), static_cast<int32_t>(c.count * 12));
    // Every record reads back through the segments; the fillers past the count do not.
    for (uint32_t n = 1; n <= c.count; n += (c.count > 100 ? 97 : 1)) {
      IDXREC r;
      ASSERT_EQ(sq::IdxGetRecord(hix_, n, &r), 1) << n;
      EXPECT_EQ(r.dwUid, Rec(n).dwUid);
      EXPECT_EQ(r.foFrame, Rec(n).foFrame);
    }
    if (c.count) {
      IDXREC r;
      ASSERT_EQ(sq::IdxGetRecord(hix_, c.count, &r), 1);
      EXPECT_EQ(r.dwHash, Rec(c.count).dwHash);
    }
    IDXREC r;
    apiErr = AE_OK;
    // While buffered, a number out of range gives 0 and leaves apiErr alone. Without a buffer the
    // same request sets AE_READ.
    EXPECT_EQ(sq::IdxGetRecord(hix_, c.count + 1, &r), 0);
    EXPECT_EQ(sq::IdxGetRecord(hix_, 0, &r), 0);
    EXPECT_EQ(apiErr, AE_OK);
    Close();
  }
}

TEST_F(IdxTest, AppendFillsGrowsAndStartsSegments) {
  // 2704 records load with capacity 2720.
  Make(2704);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  ASSERT_EQ(hix_->pSegTable[0].dwMax, 2720u);
  // 16 appends use up the spare places exactly, so nothing has to grow yet.
  for (uint32_t n = 2705; n <= 2720; ++n) Append(n);
  EXPECT_EQ(hix_->nSegments, 1);
  EXPECT_EQ(hix_->pSegTable[0].dwMax, 2720u);
  Append(2721);  // full at 2720: grows by 16
  EXPECT_EQ(hix_->nSegments, 1);
  // Growth asks only whether the capacity is still below 2730 and then adds 16, so it may pass
  // that mark: 2720 becomes 2736.
  EXPECT_EQ(hix_->pSegTable[0].dwMax, 2736u);
  EXPECT_EQ(hix_->pSegTable[0].dwUsed, 2721u);
  for (uint32_t n = 2722; n <= 2736; ++n) Append(n);
  Append(2737);  // full at 2736 (not below 2730): a new segment of 16
  ASSERT_EQ(hix_->nSegments, 2);
  EXPECT_EQ(hix_->pSegTable[0].dwMax, 2736u);
  EXPECT_EQ(hix_->pSegTable[1].dwUsed, 1u);
  EXPECT_EQ(hix_->pSegTable[1].dwMax, 16u);
  for (uint32_t n = 2738; n <= 2754; ++n) Append(n);  // 17th record grows the new one
  EXPECT_EQ(hix_->pSegTable[1].dwMax, 32u);
  // The dirty range covers the appended records alone; the 2704 loaded ones need no writing.
  EXPECT_EQ(hix_->dwFirstDirty, 2705);
  EXPECT_EQ(hix_->dwLastDirty, 2754);
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  const auto disk = OnDisk();
  // Pre-extension made the file longer on the way; the flush has cut it back to the count.
  ASSERT_EQ(disk.size(), 2754u);
  for (uint32_t n = 1; n <= 2754; ++n) ASSERT_TRUE(Same(disk[n - 1], Rec(n))) << n;
}

TEST_F(IdxTest, EmptyAreaFirstAppendGoesIntoTheLoadedSegment) {
  Make(0);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  // An empty area still loads one segment with 16 places, so the first append finds room without
  // starting another.
  Append(1);
  EXPECT_EQ(hix_->nSegments, 1);
  EXPECT_EQ(hix_->pSegTable[0].dwUsed, 1u);
  EXPECT_EQ(hix_->pSegTable[0].dwMax, 16u);
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  ASSERT_EQ(OnDisk().size(), 1u);
  EXPECT_TRUE(Same(OnDisk()[0], Rec(1)));
}

TEST_F(IdxTest, PreExtensionGrowsTheFileBy64AndTheFlushCutsItBack) {
  Make(10);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  Append(11);  // count 10, file 10 records: no pre-extension
  // The file is as long as before: record 11 is in memory until the flush.
  EXPECT_EQ(FileSize(), 120u);
  Append(12);  // count 11 > 10 records: the file grows to 11 + 64 records
  // 11 + 64 = 75 records. The added space holds fillers, and record 12 itself still waits in
  // memory.
  EXPECT_EQ(hix_->dwFileRecs, 75);
  EXPECT_EQ(FileSize(), 75u * 12);
  EXPECT_TRUE(IsFiller(OnDisk()[74]));
  for (uint32_t n = 13; n <= 76; ++n) Append(n);  // 75 is not above 75
  EXPECT_EQ(FileSize(), 75u * 12);
  Append(77);  // count 76 > 75
  // 76 + 64 = 140 records.
  EXPECT_EQ(hix_->dwFileRecs, 140);
  EXPECT_EQ(FileSize(), 140u * 12);
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  const auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 77u);
  for (uint32_t n = 1; n <= 77; ++n) EXPECT_TRUE(Same(disk[n - 1], Rec(n))) << n;
}

TEST_F(IdxTest, BufferedPutOverwritesAppendsOnlyTheNextAndMarksDirty) {
  Make(10);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  const IDXREC r{7, 8, 9};
  apiErr = AE_OK;
  EXPECT_EQ(sq::IdxPutRecord(hix_, 12, &r), 0);  // neither cached nor n + 1
  EXPECT_EQ(sq::IdxPutRecord(hix_, 0, &r), 0);
  EXPECT_EQ(apiErr, AE_OK);
  // A refused put must not mark anything, or the flush would write records nobody changed.
  EXPECT_EQ(hix_->dwFirstDirty, -1);
  ASSERT_EQ(sq::IdxPutRecord(hix_, 7, &r), 1);
  // The lower number is put second, so the dirty range has to grow downwards, from 7..7 to 4..7.
  ASSERT_EQ(sq::IdxPutRecord(hix_, 4, &r), 1);
  EXPECT_EQ(hix_->dwFirstDirty, 4);
  EXPECT_EQ(hix_->dwLastDirty, 7);
  EXPECT_EQ(OnDisk()[3].uid, Rec(4).dwUid);  // nothing reaches the file yet
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  const auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 10u);
  // Records 5 and 6 lie inside the dirty range without having been changed, and must come through
  // the flush with their old values.
  for (uint32_t n = 1; n <= 10; ++n) {
    EXPECT_TRUE(Same(disk[n - 1], n == 4 || n == 7 ? r : Rec(n))) << n;
  }
}

TEST_F(IdxTest, BufferedDeleteMovesRecordsDownAndFlushLeavesOneFiller) {
  Make(10);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  IDXREC out{};
  ASSERT_EQ(sq::IdxDelete(hix_, 3, &out, nullptr, 0), 1);
  EXPECT_EQ(out.dwUid, Rec(3).dwUid);
  EXPECT_EQ(hix_->dwFirstDirty, 3);
  // Everything from the deleted record to the end moves down one place, so the dirty range runs to
  // the last place.
  EXPECT_EQ(hix_->dwLastDirty, 10);
  IDXREC r;
  ASSERT_EQ(sq::IdxGetRecord(hix_, 2, &r), 1);
  EXPECT_EQ(r.dwUid, Rec(2).dwUid);
  for (uint32_t n = 3; n <= 9; ++n) {
    ASSERT_EQ(sq::IdxGetRecord(hix_, n, &r), 1);
    EXPECT_EQ(r.dwUid, Rec(n + 1).dwUid) << n;
  }
  // Place 10 is still there but now holds the filler, so the lookup succeeds and callers have to
  // look at the contents.
  ASSERT_EQ(sq::IdxGetRecord(hix_, 10, &r), 1);
  EXPECT_EQ(r.foFrame, 0u);
  EXPECT_EQ(r.dwUid, 0xFFFFFFFFu);
  apiErr = AE_OK;
  EXPECT_EQ(sq::IdxDelete(hix_, 11, nullptr, nullptr, 0), 0);
  EXPECT_EQ(apiErr, AE_OK);
  ha_.dwMsgTotal = 9;  // what the removal fix-up does
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  // The file keeps ten places although the count is nine, because the filler in the last one is
  // written out as well.
  EXPECT_EQ(FileSize(), 120u);
  const auto disk = OnDisk();
  for (uint32_t n = 1; n <= 9; ++n) EXPECT_TRUE(Same(disk[n - 1], Rec(n < 3 ? n : n + 1))) << n;
  EXPECT_TRUE(IsFiller(disk[9]));
}

TEST_F(IdxTest, BufferedDeleteInAnEarlierSegmentPutsTheFillerAtTheEnd) {
  // 3000 records load as 2730 and 270.
  Make(3000);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  ASSERT_EQ(sq::IdxDelete(hix_, 100, nullptr, nullptr, 0), 1);
  // The records of the second segment stay where they are. The first one shrinks by one, and the
  // filler goes to the end of the second, 270 + 1 = 271.
  EXPECT_EQ(hix_->pSegTable[0].dwUsed, 2729u);
  EXPECT_EQ(hix_->pSegTable[1].dwUsed, 271u);
  IDXREC r;
  ASSERT_EQ(sq::IdxGetRecord(hix_, 2729, &r), 1);
  EXPECT_EQ(r.dwUid, Rec(2730).dwUid);  // across the segment boundary by running totals
  ASSERT_EQ(sq::IdxGetRecord(hix_, 2730, &r), 1);
  EXPECT_EQ(r.dwUid, Rec(2731).dwUid);
  EXPECT_EQ(hix_->dwLastDirty, 3000);
  ha_.dwMsgTotal = 2999;
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  const auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 3000u);
  for (uint32_t n = 1; n <= 2999; ++n) ASSERT_TRUE(Same(disk[n - 1], Rec(n < 100 ? n : n + 1))) << n;
  EXPECT_TRUE(IsFiller(disk[2999]));
}

// Lookups remember where they found a record; a change to an earlier segment's
// fill must not leave a later lookup counting from a stale start.
TEST_F(IdxTest, LookupsAfterChangesInEarlierSegmentsFindTheRightRecord) {
  // The segments hold 2730, 2730 and 540 records, which puts record 5000 in the second one, behind
  // the segment that the delete shrinks.
  Make(6000);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  IDXREC r;
  ASSERT_EQ(sq::IdxGetRecord(hix_, 5000, &r), 1);  // found in the third segment
  EXPECT_EQ(r.dwUid, Rec(5000).dwUid);
  ASSERT_EQ(sq::IdxDelete(hix_, 10, nullptr, nullptr, 0), 1);  // the first one shrinks
  // The second segment now starts at record 2730 instead of 2731. A lookup that trusted the
  // remembered start would be one record off.
  ASSERT_EQ(sq::IdxGetRecord(hix_, 5000, &r), 1);
  EXPECT_EQ(r.dwUid, Rec(5001).dwUid);
  ASSERT_EQ(sq::IdxGetRecord(hix_, 4999, &r), 1);  // and backwards from the last find
  EXPECT_EQ(r.dwUid, Rec(5000).dwUid);
  ASSERT_EQ(sq::IdxGetRecord(hix_, 1, &r), 1);
  EXPECT_EQ(r.dwUid, Rec(1).dwUid);
  // Set before Close ends the buffered period, so the flush works with the count that belongs to
  // the delete.
  ha_.dwMsgTotal = 5999;
}

struct UnbufferedDeleteCase {
  uint32_t count;
  uint32_t victim;
};

TEST_F(IdxTest, UnbufferedDeleteShiftsTheTailThroughTheBuffer) {
  // 2000 records = 24,000 bytes: the tail moves in several 8 KB pieces.
  const UnbufferedDeleteCase cases[] = {{10, 3}, {10, 10}, {10, 1}, {2000, 5}, {2000, 1999}, {1, 1}};
  // No buffered period is begun here, so the delete works on the file itself. Victim 5 of 2000
  // leaves 1995 records, 23,940 bytes, to move in three pieces; victims 10 of 10 and 1 of 1 leave
  // no tail, just the filler to write.
  for (const auto& c : cases) {
    Make(c.count);
    ASSERT_EQ(sq::IdxDelete(hix_, c.victim, nullptr, nullptr, 0), 1);
    // A delete does not shorten the file: the last place becomes a filler.
    EXPECT_EQ(FileSize(), c.count * 12u);
    const auto disk = OnDisk();
    for (uint32_t n = 1; n < c.count; ++n) {
      ASSERT_TRUE(Same(disk[n - 1], Rec(n < c.victim ? n : n + 1))) << c.count << "/" << n;
    }
    EXPECT_TRUE(IsFiller(disk[c.count - 1]));
    Close();
  }
}

TEST_F(IdxTest, UnbufferedGetPutAndByteSize) {
  Make(5);
  IDXREC r;
  ASSERT_EQ(sq::IdxGetRecord(hix_, 5, &r), 1);
  EXPECT_EQ(r.dwHash, Rec(5).dwHash);
  apiErr = AE_OK;
  EXPECT_EQ(sq::IdxGetRecord(hix_, 6, &r), 0);
  EXPECT_EQ(apiErr, AE_READ);
  apiErr = AE_OK;
  EXPECT_EQ(sq::IdxGetRecord(hix_, 0, &r), 0);
  EXPECT_EQ(apiErr, AE_READ);
  const IDXREC w{1, 2, 3};
  ASSERT_EQ(sq::IdxPutRecord(hix_, 6, &w), 1);  // one past the end extends the file
  // Without a buffer the size comes from the file, 6 * 12 = 72; the area still counts five
  // messages.
  EXPECT_EQ(sq::IdxByteSize(hix_), 72);
  ASSERT_EQ(sq::IdxPutRecord(hix_, 2, &w), 1);
  const auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 6u);
  EXPECT_TRUE(Same(disk[1], w));
  EXPECT_TRUE(Same(disk[5], w));
  EXPECT_TRUE(Same(disk[2], Rec(3)));
}

TEST_F(IdxTest, NestedBuffersWriteOnlyAtTheOutermostEnd) {
  Make(4);
  apiErr = AE_OK;
  // Refused without an error code, since no file operation has failed.
  EXPECT_EQ(sq::IdxBufferEnd(hix_), 0);  // end without a begin
  EXPECT_EQ(apiErr, AE_OK);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  // A second begin raises the nesting and keeps the loaded segments; it takes as many ends as
  // begins to write them.
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  EXPECT_EQ(hix_->cBufferNest, 2);
  const IDXREC w{9, 9, 9};
  ASSERT_EQ(sq::IdxPutRecord(hix_, 2, &w), 1);
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  EXPECT_EQ(hix_->cBufferNest, 1);
  EXPECT_NE(hix_->nSegments, 0);
  EXPECT_TRUE(Same(OnDisk()[1], Rec(2)));
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  // The outermost end releases the segments as well, so the next begin loads from the file again.
  EXPECT_EQ(hix_->nSegments, 0);
  EXPECT_EQ(hix_->pSegTable, nullptr);
  EXPECT_TRUE(Same(OnDisk()[1], w));
}

TEST_F(IdxTest, CloseWhileBufferedFlushesFirst) {
  Make(3, 2);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  const IDXREC w{5, 5, 5};
  ASSERT_EQ(sq::IdxPutRecord(hix_, 1, &w), 1);
  // The buffered period is still open here, and the close has to write the change to record 1
  // before it lets the segments go.
  ASSERT_EQ(sq::IdxCacheClose(hix_), 1);
  hix_ = nullptr;
  // The file had five places, three records and two fillers; 3 * 12 = 36 bytes remain.
  EXPECT_EQ(FileSize(), 36u);  // cut to the count
  EXPECT_TRUE(Same(OnDisk()[0], w));
}

// A lookup on an area that does not hold the base's lock leaves the file alone,
// even when the file is longer than the count (another program's records).
TEST_F(IdxTest, UnlockedBufferingChangesNothingOnDisk) {
  // The file holds one record more than the count. Cutting it to the count, as a flush under the
  // lock does, would destroy that record.
  Make(4, 0, /*locked=*/false, /*total=*/3);
  const std::string before = testsupport::ReadFile(Path());
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  IDXREC r;
  ASSERT_EQ(sq::IdxGetRecord(hix_, 3, &r), 1);
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  EXPECT_EQ(testsupport::ReadFile(Path()), before);

  // A change made while unlocked cannot be written: refused, file unchanged.
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  const IDXREC w{1, 1, 1};
  // The put changes memory only and succeeds without the lock; the refusal comes at the end, when
  // the change would have to be written.
  ASSERT_EQ(sq::IdxPutRecord(hix_, 2, &w), 1);
  apiErr = AE_OK;
  EXPECT_EQ(sq::IdxBufferEnd(hix_), 0);
  EXPECT_EQ(apiErr, AE_UNLOCKED);
  // The period is over although the end failed, so the change is dropped and cannot be written by
  // a later end.
  EXPECT_EQ(hix_->cBufferNest, 0);
  EXPECT_EQ(testsupport::ReadFile(Path()), before);
}

TEST_F(IdxTest, DirtyRangeStartsCleanInEachBufferedPeriod) {
  Make(10);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  const IDXREC w{3, 3, 3};
  ASSERT_EQ(sq::IdxPutRecord(hix_, 8, &w), 1);
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  // -1 in both fields means that nothing is dirty; the 8..8 of this period must not carry over
  // into the next.
  EXPECT_EQ(hix_->dwFirstDirty, -1);
  EXPECT_EQ(hix_->dwLastDirty, -1);
  // Another program rewrites record 8; a clean period writes nothing over it.
  testsupport::PatchU32(Path(), 7 * 12 + 4, 777);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  ASSERT_EQ(sq::IdxBufferEnd(hix_), 1);
  EXPECT_EQ(OnDisk()[7].uid, 777u);
}

// ---------------------------------------------------------------------------
// Failures.

TEST_F(IdxTest, NoMemoryAtEachAllocationOfTheLoad) {
  // 3000 records: table, array 1, array 2.
  for (int k = 1; k <= 3; ++k) {
    Make(3000);
    // Armed after Make, so that k counts the allocations of the load and not those of the set-up.
    FailAllocation(k);
    apiErr = AE_OK;
    EXPECT_EQ(sq::IdxBufferBegin(hix_), 0) << k;
    EXPECT_EQ(apiErr, AE_MEMORY) << k;
    // A begin that fails leaves the nesting at 0, so the caller must not pair it with an end.
    EXPECT_EQ(hix_->cBufferNest, 0);
    EXPECT_EQ(hix_->nSegments, 0);
    AllocationsNormal();
    ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);  // a later begin loads afresh
    EXPECT_EQ(hix_->cBufferNest, 1);
    Close();
  }
}

TEST_F(IdxTest, NoMemoryWhenGrowingOrForTheDeleteBuffer) {
  // 0 records load with capacity 16; the 17th append grows the array.
  Make(0);
  ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
  for (uint32_t n = 1; n <= 16; ++n) Append(n);
  FailAllocation(1);
  const IDXREC r = Rec(17);
  apiErr = AE_OK;
  EXPECT_EQ(sq::IdxPutRecord(hix_, 17, &r), 0);
  EXPECT_EQ(apiErr, AE_MEMORY);
  // The old array stays in place when the larger one cannot be had, so the 16 records are still
  // good and the segment is merely full.
  EXPECT_EQ(hix_->pSegTable[0].dwUsed, 16u);
  EXPECT_EQ(hix_->pSegTable[0].dwMax, 16u);
  AllocationsNormal();
  Close();

  // The unbuffered delete's 8 KB buffer: nothing moves.
  Make(5);
  FailAllocation(1);
  apiErr = AE_OK;
  EXPECT_EQ(sq::IdxDelete(hix_, 2, nullptr, nullptr, 0), 0);
  EXPECT_EQ(apiErr, AE_MEMORY);
  AllocationsNormal();
  EXPECT_TRUE(Same(OnDisk()[1], Rec(2)));
}

TEST_F(IdxTest, NewSegmentAllocationFailures) {
  // A last segment of capacity 2736 that is full: the next append needs a new
  // table (allocation 1) and a new array (allocation 2).
  for (int k = 1; k <= 2; ++k) {
    Make(2704);
    ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
    // 32 appends take the segment from 2704 to 2736, growing once on the way.
    for (uint32_t n = 2705; n <= 2736; ++n) Append(n);
    ASSERT_EQ(hix_->pSegTable[0].dwMax, 2736u);
    FailAllocation(k);
    const IDXREC r = Rec(2737);
    apiErr = AE_OK;
    EXPECT_EQ(sq::IdxPutRecord(hix_, 2737, &r), 0) << k;
    EXPECT_EQ(apiErr, AE_MEMORY) << k;
    // The segment counts only when both allocations have worked: with k = 2 the table was granted
    // and the array was not, and there is still one segment.
    EXPECT_EQ(hix_->nSegments, 1) << k;
    AllocationsNormal();
    // The same record can be put again, so the failure has left the cache in working order.
    ASSERT_EQ(sq::IdxPutRecord(hix_, 2737, &r), 1) << k;
    EXPECT_EQ(hix_->nSegments, 2);
    Close();
  }
}

TEST_F(IdxTest, FileFailures) {
  using testsupport::Fault;
  using testsupport::FaultOp;
  struct Case {
    const char* what;
    Fault fault;
    int op;  // 0 load, 1 unbuffered get, 2 unbuffered put, 3 flush, 4 unbuffered delete, 5 pre-extension
    uint16_t err;
  };
  const Case cases[] = {
      {"load: short read", {.op = FaultOp::Read, .suffix = ".sqi", .shortCount = 100}, 0, AE_READ},
      {"load: length unknown", {.op = FaultOp::Seek, .suffix = ".sqi"}, 0, AE_READ},
      {"get: read fails", {.op = FaultOp::Read, .suffix = ".sqi"}, 1, AE_READ},
      {"put: short write", {.op = FaultOp::Write, .suffix = ".sqi", .shortCount = 11}, 2, AE_WRITE},
      {"flush: short write", {.op = FaultOp::Write, .suffix = ".sqi", .shortCount = 4}, 3, AE_WRITE},
      {"delete: short write", {.op = FaultOp::Write, .suffix = ".sqi", .shortCount = 4}, 4, AE_READ},
      {"delete: filler not written", {.op = FaultOp::Write, .suffix = ".sqi", .nth = 2}, 4, AE_READ},
      {"pre-extension write", {.op = FaultOp::Write, .suffix = ".sqi"}, 5, AE_WRITE},
  };
  for (const Case& c : cases) {
    // Made anew for each case and before Make, which opens the file through it. It must outlive
    // Close, since the open file belongs to it.
    testsupport::FaultEnv env;
    testsupport::ScopedEnv use(env);
    Make(20);
    env.Add(c.fault);
    IDXREC r = Rec(99);
    // 9 is not a result of any of the calls, so a case with no branch below would fail the check.
    uint16_t res = 9;
    apiErr = AE_OK;
    switch (c.op) {
      case 0:
        res = sq::IdxBufferBegin(hix_);
        EXPECT_EQ(hix_->cBufferNest, 0) << c.what;
        EXPECT_EQ(hix_->nSegments, 0) << c.what;
        break;
      case 1: res = sq::IdxGetRecord(hix_, 3, &r); break;
      case 2: res = sq::IdxPutRecord(hix_, 3, &r); break;
      case 3:
        // The fault is taken away for the preparation and armed again just before the end, so that
        // it strikes the write of the flush.
        env.ClearFaults();
        ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
        ASSERT_EQ(sq::IdxPutRecord(hix_, 3, &r), 1);
        env.Add(c.fault);
        res = sq::IdxBufferEnd(hix_);
        // The segments are released even when the flush fails, so the unwritten change is lost;
        // callers learn of it from the result alone.
        EXPECT_EQ(hix_->nSegments, 0) << c.what;  // released all the same
        break;
      // Deleting 19 of 20 leaves one record to move: the first write moves it, the second stores
      // the filler, which is the one that nth = 2 hits. A failed write in a delete is reported as
      // AE_READ.
      case 4: res = sq::IdxDelete(hix_, 19, nullptr, nullptr, 0); break;
      case 5:
        env.ClearFaults();
        ASSERT_EQ(sq::IdxBufferBegin(hix_), 1);
        // Record 21 still fits the rule, as the count of 20 is not above the 20 records of the
        // file; the next append is the first to extend it.
        Append(21);
        env.Add(c.fault);
        r = Rec(22);
        res = sq::IdxPutRecord(hix_, 22, &r);  // count 21 > 20 records: pre-extension
        EXPECT_EQ(hix_->pSegTable[0].dwUsed, 21u) << c.what;  // not appended
        break;
    }
    EXPECT_EQ(res, 0) << c.what;
    EXPECT_EQ(apiErr, c.err) << c.what;
    // Cleared before Close, which may still have a buffered period to flush, as in the
    // pre-extension case with record 21.
    env.ClearFaults();
    Close();
  }
}

// ---------------------------------------------------------------------------
// Consistency checks end the program.

TEST(IdxDeathTest, DeadCacheIsAProgrammingError) {
  // A zeroed cache lacks the id that IdxCacheOpen sets, and the functions below check it before
  // they use anything else in the cache.
  IDXCACHE dead{};
  IDXREC r;
  EXPECT_EXIT(sq::IdxGetRecord(&dead, 1, &r), ::testing::ExitedWithCode(3),
              "Assertion failed: hix->id==0x9fee, file sq_idx, line [0-9]+\nAbnormal program termination");
  EXPECT_EXIT(sq::IdxBufferBegin(&dead), ::testing::ExitedWithCode(3), "hix->id==0x9fee");
  EXPECT_EXIT(sq::IdxDelete(&dead, 1, nullptr, nullptr, 0), ::testing::ExitedWithCode(3),
              "hix->id==0x9fee");
}

TEST(IdxDeathTest, OverfilledSegmentIsAProgrammingError) {
  _areah ha{};
  ha.dwMsgTotal = 20;
  IDXREC recs[20] = {};
  // 20 used with a capacity of 16 breaks the rule that the fill never exceeds the capacity. The
  // array itself has 20 elements, so the fill does not point outside it.
  sq::IDXSEG seg{20, 16, recs};
  IDXCACHE hix{};
  hix.id = sq::IDX_MAGIC;
  hix.haArea = &ha;
  // Well above the count of 20, so the put needs no pre-extension and goes on to the segment
  // without a file.
  hix.dwFileRecs = 100;
  hix.dwFirstDirty = hix.dwLastDirty = -1;
  hix.cBufferNest = 1;
  hix.nSegments = 1;
  hix.pSegTable = &seg;
  const IDXREC r{};
  // 21 is the count plus one, an append, which has to look at the last segment's room.
  EXPECT_EXIT(sq::IdxPutRecord(&hix, 21, &r), ::testing::ExitedWithCode(3),
              "Assertion failed: pss->dwMax >= pss->dwUsed, file sq_idx, line [0-9]+");
}

TEST(NameHash, KnownValues) {
  struct Case {
    const char* name;
    uint32_t hash;
  };
  // A step multiplies the hash by 16 and adds the byte, with A to Z taken as small letters. For
  // "abc": 0x61, then 0x610 + 0x62 = 0x672, then 0x6720 + 0x63 = 0x6783. "[" follows Z directly
  // and must not be folded.
  const Case cases[] = {
      {"", 0},
      {"abc", 0x6783},
      {"ABC", 0x6783},
      {"aBc", 0x6783},
      // 0xFF adds 0xFFFFFFFF, i.e. subtracts 1: ((0x61 << 4) - 1) = 0x60F.
      {"a\xff", 0x60F},
      // Bytes 0x80..0xFE count unsigned and are not folded.
      {"\xc4", 0xC4},
      {"[", 0x5B},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sq::NameHash(c.name), c.hash) << c.name;
    EXPECT_EQ(testsupport::SqNameHash(c.name), c.hash) << "builder: " << c.name;
  }
  // Long names fold the high nibble in by OR and keep bit 31 clear; the two
  // independent implementations agree.
  const char* longNames[] = {"Sysop of the Northern Region Hub", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
                             "\xff\xff\xff\xff\xff\xff\xff\xff\xff", "\xfe\xfd\xfc\xfb\xfa\xf9\xf8"};
  for (const char* n : longNames) {
    // Checked apart from the comparison below, which would also hold if both implementations left
    // bit 31 set.
    EXPECT_EQ(sq::NameHash(n) & 0x80000000u, 0u) << n;
    EXPECT_EQ(sq::NameHash(n), testsupport::SqNameHash(n)) << n;
  }
}

// For the first name the byte is 0x61 throughout. Adding it to the shifted hash turns the digit 1
// into 7 and appends a 1: 0x61, 0x671, 0x6771 and so on, until the eighth step shifts the leading
// 6 out and leaves 0x77777771.
TEST(NameHash, LongNamesFoldTheHighNibble) {
  // Values worked out by hand from the algorithm.
  EXPECT_EQ(sq::NameHash("AAAAAAAA"), 0x77777771u);
  EXPECT_EQ(sq::NameHash("Sysop of the Northern Region Hub"), 0x610FFFF2u);
  // The first byte already brings the hash to 0xFFFFFFFF, 0 minus 1; with bit 31 cleared the
  // result is 0x7FFFFFFF.
  EXPECT_EQ(sq::NameHash("\xff\xff\xff\xff\xff\xff\xff\xff\xff"), 0x7FFFFFFFu);
}

}  // namespace
