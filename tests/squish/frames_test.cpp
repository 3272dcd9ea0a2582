// Frame headers, links, the frame of a message number, the free chain and new
// frames at the end of the data file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "sq_test_base.h"

namespace {

using namespace sqtest;
using testsupport::SqFrameView;

// Text length depends on the number, so frames differ in size: message 2 has 10 * 2 = 20 bytes of
// text and, with the 238 bytes before it, a message size of 258.
SqMsgSpec Msg(int i) {
  SqMsgSpec m = NumberedMsg(i, "From ", "To ", "");
  m.text = std::string(10 * i, 'x');
  return m;
}

// A base of messages and free frames, opened through a fault environment.
class SqFrames : public SqAreaTest {
 protected:
  // Message i ends up at messageFrames()[i - 1], and freeFrames() is indexed in the order of
  // freeCaps.
  SqFrames() : SqAreaTest("fr") {}
  // freeCaps: free frames placed after the messages, chained in this order.
  void Open(int messages, const std::vector<uint32_t>& freeCaps = {}) {
    for (int i = 1; i <= messages; ++i) b_.Add(Msg(i));
    for (uint32_t cap : freeCaps) b_.AddFree(cap, 0x4242);
    WriteAndOpen(false);
  }
  // Faults go first, so that one still armed cannot fail the release or the close. Tests that
  // leave the base acquired rely on the release here. Loops also call this by hand between rounds,
  // after setting ha_ to null, hence the null check before sd_ is used.
  void TearDown() override {
    env_.ClearFaults();
    if (ha_ != nullptr && sd_->fHaveExclusive) sq::BaseRelease(ha_);
    SqAreaTest::TearDown();
  }
  // Reads the file through a separate reader, so tests compare what was written and not what the
  // open area holds in memory. An unreadable frame is recorded as a failure and an empty view
  // returned, which lets the test go on.
  SqFrameView FrameOnDisk(FOFS fo) {
    auto f = SqBaseReader(base_).Frame(fo);
    EXPECT_TRUE(f.has_value());
    return f.value_or(SqFrameView{});
  }
  std::vector<uint32_t> FreeChainOnDisk() { return SqBaseReader(base_).FreeChain(); }
};

TEST_F(SqFrames, HeaderLoadChecksOffsetAndSignature) {
  Open(3);
  const FOFS second = b_.messageFrames()[1];
  struct Case {
    const char* name;
    FOFS fo;
    uint16_t err;  // AE_OK: loads
  };
  // Two different checks are told apart. Offsets in the base header, or negative when taken as
  // signed, are refused as arguments. From foEof on, or at second + 4 where no signature stands,
  // the offset is accepted and the load itself fails with AE_READ.
  const Case cases[] = {
      {"first frame", b_.messageFrames()[0], AE_OK},
      {"inside the base header", 255, AE_ARGUMENT},
      {"offset zero", 0, AE_ARGUMENT},
      {"negative as a signed offset", 0x80000100u, AE_ARGUMENT},
      {"at the end of the frames", sd_->foEof, AE_READ},
      {"beyond the end", sd_->foEof + 500, AE_READ},
      {"not on a frame start", second + 4, AE_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sq::FRAMEHDR fh;
    // Reset in each round, because a load that works is expected to leave AE_OK and the case
    // before may have set an error.
    apiErr = AE_OK;
    EXPECT_EQ(sq::FrameHeaderLoad(ha_, c.fo, &fh), c.err == AE_OK ? 1 : 0);
    EXPECT_EQ(apiErr, c.err);
  }
  sq::FRAMEHDR fh;
  ASSERT_EQ(sq::FrameHeaderLoad(ha_, second, &fh), 1);
  const SqFrameView v = FrameOnDisk(second);
  EXPECT_EQ(fh.dwSignature, sq::FRAME_SIGNATURE);
  EXPECT_EQ(fh.foNextFrame, v.next);
  EXPECT_EQ(fh.foPrevFrame, v.prev);
  EXPECT_EQ(fh.dwCapacity, v.capacity);
  EXPECT_EQ(fh.dwMsgSize, 238u + 20);
  EXPECT_EQ(fh.wKind, sq::FK_MSG);

  // A frame header takes 28 bytes, so this read comes back one byte short and must count as a
  // failure, not as a header with a stale last byte.
  env_.Add({.op = FaultOp::Read, .suffix = ".sqd", .shortCount = 27});
  EXPECT_EQ(sq::FrameHeaderLoad(ha_, second, &fh), 0);
  EXPECT_EQ(apiErr, AE_READ);
}

TEST_F(SqFrames, HeaderStoreWritesAnywhereAboveTheBaseHeader) {
  Open(1);
  // The fields get values that differ from one another, so two of them swapped on the way to the
  // file would show. The values need not make sense as a frame: the store does not judge them.
  sq::FRAMEHDR fh;
  fh.dwSignature = sq::FRAME_SIGNATURE;
  fh.foNextFrame = 0x1111;
  fh.foPrevFrame = 0x2222;
  fh.dwCapacity = 0x3333;
  fh.dwMsgSize = 0x44;
  fh.dwCtrlSize = 0x5;
  fh.wKind = 7;
  fh.wFrameRsvd = 0x99;
  // 200 lies inside the base header; a store there would overwrite the base's own data.
  EXPECT_EQ(sq::FrameHeaderStore(ha_, 200, &fh), 0);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  // At foEof: no upper bound.
  const FOFS at = sd_->foEof;
  ASSERT_EQ(sq::FrameHeaderStore(ha_, at, &fh), 1);
  const SqFrameView v = FrameOnDisk(at);
  EXPECT_EQ(v.signature, sq::FRAME_SIGNATURE);
  EXPECT_EQ(v.next, 0x1111u);
  EXPECT_EQ(v.prev, 0x2222u);
  EXPECT_EQ(v.capacity, 0x3333u);
  EXPECT_EQ(v.msgSize, 0x44u);
  EXPECT_EQ(v.ctrlSize, 5u);
  EXPECT_EQ(v.kind, 7);
  EXPECT_EQ(v.rsvd, 0x99);

  // 20 of the 28 header bytes reach the file, and a partly written header is reported as a failed
  // write.
  env_.Add({.op = FaultOp::Write, .suffix = ".sqd", .shortCount = 20});
  EXPECT_EQ(sq::FrameHeaderStore(ha_, at, &fh), 0);
  EXPECT_EQ(apiErr, AE_WRITE);
}

TEST_F(SqFrames, LinksChangeOneFieldOnly) {
  Open(3);
  const FOFS fo = b_.messageFrames()[1];
  const SqFrameView before = FrameOnDisk(fo);
  // The link targets are stored as given. Neither value is the start of a frame in this small
  // base, and both calls still succeed.
  ASSERT_EQ(sq::FrameLinkNext(ha_, fo, 0xABCDE), 1);
  ASSERT_EQ(sq::FrameLinkPrev(ha_, fo, 0x12345), 1);
  SqFrameView after = FrameOnDisk(fo);
  EXPECT_EQ(after.next, 0xABCDEu);
  EXPECT_EQ(after.prev, 0x12345u);
  after.next = before.next;
  after.prev = before.prev;
  EXPECT_EQ(std::tie(after.signature, after.capacity, after.msgSize, after.ctrlSize, after.kind),
            std::tie(before.signature, before.capacity, before.msgSize, before.ctrlSize,
                     before.kind));
  // A frame that does not load is not written.
  EXPECT_EQ(sq::FrameLinkNext(ha_, fo + 1, 0), 0);
  // The link functions load the header before they write it, so an offset one byte off a frame
  // fails on the signature check and reports a read error, not a write error.
  EXPECT_EQ(apiErr, AE_READ);
}

TEST_F(SqFrames, FrameOfTheCurrentMessageAndItsNeighboursNeedsNoIndex) {
  Open(6);
  ASSERT_NO_FATAL_FAILURE(MakeCurrent(3));
  // Taken after MakeCurrent, whose own index reads must not count against the lookups below.
  const int reads = env_.Calls(FaultOp::Read, ".sqi");
  EXPECT_EQ(sq::MsgFrameOffset(ha_, 3), b_.messageFrames()[2]);
  EXPECT_EQ(sq::MsgFrameOffset(ha_, 2), b_.messageFrames()[1]);
  EXPECT_EQ(sq::MsgFrameOffset(ha_, 4), b_.messageFrames()[3]);
  EXPECT_EQ(env_.Calls(FaultOp::Read, ".sqi"), reads);
  // Message 6 is no neighbour of message 3, so its offset costs exactly one read of the index.
  EXPECT_EQ(sq::MsgFrameOffset(ha_, 6), b_.messageFrames()[5]);
  EXPECT_EQ(env_.Calls(FaultOp::Read, ".sqi"), reads + 1);

  // Before the first message: the first is the one after.
  HMSG m = ha_->pOps->MsgOpen(ha_, OPEN_READ, 0);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(sq::MsgFrameOffset(ha_, 1), b_.messageFrames()[0]);
  EXPECT_EQ(sq::MsgFrameOffset(ha_, 0), 0u);
  EXPECT_EQ(apiErr, AE_MISSING);

  // A number the buffered index does not hold.
  ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
  EXPECT_EQ(sq::MsgFrameOffset(ha_, 9), 0u);
  EXPECT_EQ(apiErr, AE_MISSING);
  // AreaLock and AreaUnlock return 0 for success, while the sq:: functions in these tests return 1
  // for it.
  ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
}

TEST_F(SqFrames, FreedFramesJoinTheTailInOrder) {
  Open(3);
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  // The last message is freed before the first, so the chain must follow the order of freeing; a
  // chain sorted by file offset would fail here.
  const FOFS a = b_.messageFrames()[2], c = b_.messageFrames()[0];
  sq::FRAMEHDR fh;
  ASSERT_EQ(sq::FrameHeaderLoad(ha_, a, &fh), 1);
  fh.wFrameRsvd = 0x77;  // left as found
  // The caller passes the header it has loaded. The append turns it into a free one: kind, sizes
  // and links are reset, while capacity and the reserved field are kept.
  ASSERT_EQ(sq::FreeChainAppend(ha_, a, &fh), 1);
  EXPECT_EQ(sd_->foFreeHead, a);
  EXPECT_EQ(sd_->foFreeTail, a);
  SqFrameView v = FrameOnDisk(a);
  EXPECT_EQ(v.kind, sq::FK_FREE);
  EXPECT_EQ(v.msgSize, 0u);
  EXPECT_EQ(v.ctrlSize, 0u);
  EXPECT_EQ(v.next, 0u);
  EXPECT_EQ(v.prev, 0u);
  // The capacity must outlive the message, since later searches decide by it whether the frame is
  // large enough: 238 + 10 * 3 = 268 for message 3.
  EXPECT_EQ(v.capacity, 238u + 30);
  EXPECT_EQ(v.rsvd, 0x77);

  ASSERT_EQ(sq::FrameHeaderLoad(ha_, c, &fh), 1);
  ASSERT_EQ(sq::FreeChainAppend(ha_, c, &fh), 1);
  EXPECT_EQ(sd_->foFreeHead, a);
  EXPECT_EQ(sd_->foFreeTail, c);
  EXPECT_EQ(FrameOnDisk(a).next, c);
  EXPECT_EQ(FrameOnDisk(c).prev, a);
  EXPECT_EQ(FrameOnDisk(c).next, 0u);

  // The new frame's store fails: the old tail ends the chain again.
  const FOFS d = b_.messageFrames()[1];
  ASSERT_EQ(sq::FrameHeaderLoad(ha_, d, &fh), 1);
  // An append to a chain with a tail first links the old tail to the new frame and then stores the
  // new frame's header. The second write is the one that fails, so the link already written to c
  // has to be taken back.
  env_.Add({.op = FaultOp::Write, .suffix = ".sqd", .nth = 2});
  EXPECT_EQ(sq::FreeChainAppend(ha_, d, &fh), 0);
  EXPECT_EQ(apiErr, AE_WRITE);
  EXPECT_EQ(sd_->foFreeTail, c);
  EXPECT_EQ(FrameOnDisk(c).next, 0u);
  // The frame that could not be freed is still a message frame, and no link leads to it.
  EXPECT_EQ(FrameOnDisk(d).kind, sq::FK_MSG);
}

TEST_F(SqFrames, FirstFitSearch) {
  // The large frame stands before the 300 one on purpose: a request for 300 gets the 5000 frame,
  // which a best-fit search would not choose.
  Open(1, {100, 5000, 300});
  const std::vector<uint32_t>& fr = b_.freeFrames();
  struct Case {
    uint32_t needed;
    FOFS found;
    uint32_t capacity;
  };
  const Case cases[] = {
      {50, fr[0], 100}, {100, fr[0], 100}, {101, fr[1], 5000}, {300, fr[1], 5000},
      {5000, fr[1], 5000}, {5001, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needed);
    // Offset and capacity start at 1, so the zeros expected when nothing fits must come from the
    // call. Finding no frame is not an error: the search still returns 1.
    FOFS fo = 1;
    sq::FRAMEHDR fh;
    uint32_t cap = 1;
    ASSERT_EQ(sq::FreeChainFind(ha_, c.needed, &fo, &fh, &cap), 1);
    EXPECT_EQ(fo, c.found);
    EXPECT_EQ(cap, c.capacity);
    // The header is compared only when a frame was found; otherwise it holds nothing to rely on.
    if (c.found != 0) {
      EXPECT_EQ(fh.dwCapacity, c.capacity);
    }
  }
}

// Damage on the free chain: every search fails with AE_READ.
// New mail is never refused for a damaged free chain: a frame request cuts
// the chain where it stops being sound and goes on.
TEST_F(SqFrames, DamagedFreeChainIsCutAndTheRequestGoesOn) {
  struct Case {
    const char* name;
    int frame;        // which free frame to patch
    uint32_t offset;  // within its header
    bool width16;
    // -2 stands for the offset of the first free frame. Offsets are known only once the base is
    // built, so the table cannot hold them.
    int64_t value;    // -1: the frame's own offset
  };
  // Offsets within the header used here: 0 is the signature, 4 the next link, 8 the back link and
  // 24 the 16-bit kind.
  const Case cases[] = {
      {"first frame is a message frame", 0, 24, true, sq::FK_MSG},
      {"second frame has a wrong back link", 1, 8, false, 0},
      {"first frame links to itself", 0, 4, false, -1},
      {"bad signature", 1, 0, false, 0x12345678},
      {"last frame links back to the first", 2, 4, false, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // A fresh builder is needed in each round, or the new frames would be added to those of the
    // round before.
    b_ = SqBaseBuilder();
    Open(1, {100, 200, 300});
    const FOFS fo = b_.freeFrames()[c.frame];
    const uint32_t v = c.value == -1   ? fo
                       : c.value == -2 ? b_.freeFrames()[0]
                                       : static_cast<uint32_t>(c.value);
    if (c.width16) {
      testsupport::PatchU16(base_ + ".sqd", fo + c.offset, static_cast<uint16_t>(v));
    } else {
      testsupport::PatchU32(base_ + ".sqd", fo + c.offset, v);
    }
    FOFS found = 0;
    uint32_t cap = 0;
    sq::SqMsg msg{};
    msg.ha = ha_;
    ASSERT_EQ(sq::BaseAcquire(ha_), 1);
    // Only the third frame, of 300, could hold 250 bytes, so the search has to walk past the first
    // two and cannot stop before the damage there.
    EXPECT_EQ(sq::FrameObtain(&msg, 250, &found, &cap), 1);
    const std::vector<uint32_t> msgs = b_.messageFrames();
    // A free frame that is still reachable or a new one at the end are both accepted. What must
    // not happen is that a message's frame is handed out, since the new mail would overwrite it.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), found), 0) << found;
    EXPECT_TRUE(sq::FreeChainSound(ha_));
    ASSERT_EQ(sq::BaseRelease(ha_), 1);
    // Closed by hand so that the file is checked in its final state; the null pointer keeps
    // TearDown from closing the area again.
    ha_->pOps->AreaClose(ha_);
    ha_ = nullptr;
    const testsupport::SqBaseReader d(base_);
    EXPECT_EQ(d.Header().dwMsgCount, 1u);
    for (uint32_t f : d.FreeChain()) EXPECT_EQ(std::count(msgs.begin(), msgs.end(), f), 0) << f;
  }
}

TEST_F(SqFrames, UnlinkFromAnyPlaceOfTheFreeChain) {
  struct Case {
    const char* name;
    std::vector<uint32_t> caps;
    int unlink;
    std::vector<int> left;  // free frames left, in chain order
  };
  const Case cases[] = {
      {"middle", {10, 20, 30}, 1, {0, 2}},
      {"head", {10, 20, 30}, 0, {1, 2}},
      {"tail", {10, 20, 30}, 2, {0, 1}},
      {"only", {10}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    b_ = SqBaseBuilder();
    Open(1, c.caps);
    ASSERT_EQ(sq::BaseAcquire(ha_), 1);
    // The index counts in chain order, which is the order of caps.
    const FOFS fo = b_.freeFrames()[c.unlink];
    sq::FRAMEHDR fh;
    ASSERT_EQ(sq::FrameHeaderLoad(ha_, fo, &fh), 1);
    ASSERT_EQ(sq::FreeChainUnlink(ha_, fo, &fh), 1);
    std::vector<uint32_t> expect;
    for (int i : c.left) expect.push_back(b_.freeFrames()[i]);
    EXPECT_EQ(sd_->foFreeHead, expect.empty() ? 0u : expect.front());
    EXPECT_EQ(sd_->foFreeTail, expect.empty() ? 0u : expect.back());
    // Released before the chain is read back, so the check sees the file as other programs would
    // find it.
    ASSERT_EQ(sq::BaseRelease(ha_), 1);
    // The frame itself is left as it was; the chain on disk skips it.
    EXPECT_EQ(FrameOnDisk(fo).kind, sq::FK_FREE);
    std::string err;
    // With no frame left there is no chain to walk; head and tail at 0 were checked above.
    if (!expect.empty()) {
      EXPECT_EQ(SqBaseReader(base_).FreeChain(&err), expect);
      EXPECT_EQ(err, "");
    }
    ha_->pOps->AreaClose(ha_);
    ha_ = nullptr;
  }
}

TEST_F(SqFrames, UnlinkRefusesAFrameThatIsNotAtTheEndItClaims) {
  Open(1, {10, 20, 30});
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  sq::FRAMEHDR fh;
  const FOFS mid = b_.freeFrames()[1];
  ASSERT_EQ(sq::FrameHeaderLoad(ha_, mid, &fh), 1);
  // Changed in memory only. Believing it would make the frame after this one the head and lose the
  // first free frame, so the claim is compared with foFreeHead.
  fh.foPrevFrame = 0;  // claims to be the head
  EXPECT_EQ(sq::FreeChainUnlink(ha_, mid, &fh), 0);
  EXPECT_EQ(apiErr, AE_READ);
  // Loaded again to get the true back link, so that the false tail claim is the only thing wrong
  // in the second attempt.
  ASSERT_EQ(sq::FrameHeaderLoad(ha_, mid, &fh), 1);
  fh.foNextFrame = 0;  // claims to be the tail
  EXPECT_EQ(sq::FreeChainUnlink(ha_, mid, &fh), 0);
  EXPECT_EQ(apiErr, AE_READ);
  EXPECT_EQ(sd_->foFreeHead, b_.freeFrames()[0]);
  EXPECT_EQ(sd_->foFreeTail, b_.freeFrames()[2]);
}

TEST_F(SqFrames, NewFrameAtTheEndGrowsTheFile) {
  Open(2);
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  const FOFS eof = sd_->foEof;
  FOFS fo = 0;
  ASSERT_EQ(sq::FrameAppendAtEnd(ha_, &fo, 1000), 1);
  EXPECT_EQ(fo, eof);
  // The requested size does not include the 28-byte header, so a request for 1000 moves the end by
  // 1028.
  EXPECT_EQ(sd_->foEof, eof + 28 + 1000);
  EXPECT_EQ(std::filesystem::file_size(base_ + ".sqd"), eof + 28 + 1000);

  env_.Add({.op = FaultOp::Write, .suffix = ".sqd"});
  EXPECT_EQ(sq::FrameAppendAtEnd(ha_, &fo, 10), 0);
  EXPECT_EQ(apiErr, AE_WRITE);
  // foEof still has the value from the first append: it moves only after the write has succeeded,
  // so a failed one can be tried again at the same place.
  EXPECT_EQ(sd_->foEof, eof + 28 + 1000);
}

// The new frame is made by one zero byte written at its last position: bytes
// before it are not written, whatever the file already holds there.
TEST_F(SqFrames, NewFrameWritesOneZeroByteAtItsLastPosition) {
  Open(1);
  const std::string path = base_ + ".sqd";
  // 600 bytes are more than the 28 + 100 the new frame takes, so the frame lies wholly inside the
  // old bytes and the file does not grow.
  const std::string tail(600, '\xAA');  // left past foEof by another program
  testsupport::WriteFile(path, testsupport::ReadFile(path) + tail);
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  const FOFS eof = sd_->foEof;
  const int writes = env_.Calls(FaultOp::Write, ".sqd");
  FOFS fo = 0;
  ASSERT_EQ(sq::FrameAppendAtEnd(ha_, &fo, 100), 1);
  EXPECT_EQ(env_.Calls(FaultOp::Write, ".sqd") - writes, 1);
  const std::string after = testsupport::ReadFile(path);
  ASSERT_EQ(after.size(), eof + tail.size());
  // Header and capacity take 128 bytes, so the last position is eof + 127. The bytes on both sides
  // of it must still be 0xAA.
  const size_t last = eof + 28 + 100 - 1;
  EXPECT_EQ(after[last], '\0');
  EXPECT_EQ(after.substr(eof, last - eof), tail.substr(0, last - eof));
  EXPECT_EQ(after.substr(last + 1), tail.substr(last + 1 - eof));
}

TEST_F(SqFrames, ObtainTakesAFreeFrameWholeOrMakesANewOne) {
  Open(1, {100, 5000});
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  sq::SqMsg msg{};
  msg.ha = ha_;
  FOFS fo = 0;
  uint32_t cap = 7;
  // 300 does not fit into the first frame of 100, so the second is taken off the chain, which
  // leaves the first as both head and tail.
  ASSERT_EQ(sq::FrameObtain(&msg, 300, &fo, &cap), 1);
  EXPECT_EQ(fo, b_.freeFrames()[1]);
  EXPECT_EQ(cap, 5000u);  // not split
  EXPECT_EQ(sd_->foFreeHead, b_.freeFrames()[0]);
  EXPECT_EQ(sd_->foFreeTail, b_.freeFrames()[0]);

  const FOFS eof = sd_->foEof;
  const auto size = std::filesystem::file_size(base_ + ".sqd");
  ASSERT_EQ(sq::FrameObtain(&msg, 400, &fo, &cap), 1);
  EXPECT_EQ(fo, eof);
  // Capacity 0 tells the caller that the frame is new and not taken from the chain. It does not
  // mean there is no room: the end has moved by the header and the 400 bytes.
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(sd_->foEof, eof + 28 + 400);
  EXPECT_EQ(std::filesystem::file_size(base_ + ".sqd"), size + 28 + 400);
}

using SqFramesDeathTest = SqFrames;

// The base is never acquired here. Each EXPECT_EXIT runs its call in a child process, so the exit
// with code 3 does not end the test, and the calls do not affect one another.
TEST_F(SqFramesDeathTest, ChainChangesNeedExclusiveAccess) {
  Open(2, {50});
  sq::FRAMEHDR fh;
  // Loading a header does not need exclusive access; only the calls that change the chain or the
  // end of the file do.
  ASSERT_EQ(sq::FrameHeaderLoad(ha_, b_.messageFrames()[0], &fh), 1);
  sq::SqMsg msg{};
  msg.ha = ha_;
  FOFS fo = 0;
  uint32_t cap = 0;
  const char* expect = "Assertion failed: Sqd->fHaveExclusive, file sq_help, line [0-9]+\n"
                       "Abnormal program termination";
  EXPECT_EXIT(sq::FreeChainAppend(ha_, b_.messageFrames()[0], &fh),
              ::testing::ExitedWithCode(3), expect);
  EXPECT_EXIT(sq::FreeChainUnlink(ha_, b_.freeFrames()[0], &fh), ::testing::ExitedWithCode(3),
              expect);
  EXPECT_EXIT(sq::FrameAppendAtEnd(ha_, &fo, 10), ::testing::ExitedWithCode(3), expect);
  EXPECT_EXIT(sq::FrameObtain(&msg, 10, &fo, &cap), ::testing::ExitedWithCode(3), expect);
}

}  // namespace
