// Mending a base that a crash or a failed write left half-way.
//
// The message chain is the base's record of which messages exist: every
// removal makes the chain durable without a message before it frees the
// message's frame (sq_batch.cpp), and a new message is linked into the chain
// before its index record names it. So a rebuild keeps every message on the
// chain, in chain order, and derives the rest from it: the index (the frame,
// the stored UID or the one the old index gave the frame, the To-name hash),
// the count, the chain ends, and the free chain, which gets every frame that
// is on neither chain. A message frame that only the old index still names (a
// chain cut by damage) is kept as well. Nothing that could be a kept message is
// ever freed on a guess.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "msgapi/api_internal.h"
#include "platform/platform.h"
#include "squish/sq_types.h"
#include "util/fs.h"

namespace sq {

namespace {

constexpr uint32_t kNoHash = 0xFFFFFFFFu;
constexpr MSGUID kFillerUid = 0xFFFFFFFFu;

// Reads a frame area front to back through one buffer: a rebuild touches
// every frame, and one system call per frame would make it slow.
class SeqReader {
 public:
  explicit SeqReader(platform::File& f) : f_(f) {}
  bool Read(uint64_t at, void* out, size_t n) {
    if (n > kBlock) return Direct(at, out, n);
    if (at < start_ || at + n > start_ + have_) {
      buf_.resize(kBlock);
      start_ = at;
      have_ = 0;
      if (f_.Seek(static_cast<int64_t>(at), platform::Whence::Begin) != static_cast<int64_t>(at))
        return false;
      while (have_ < kBlock) {
        const int64_t got = f_.Read(buf_.data() + have_, kBlock - have_);
        if (got <= 0) break;
        have_ += static_cast<size_t>(got);
      }
      if (at + n > start_ + have_) return false;
    }
    std::memcpy(out, buf_.data() + (at - start_), n);
    return true;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  bool Direct(uint64_t at, void* out, size_t n) {
    return f_.Seek(static_cast<int64_t>(at), platform::Whence::Begin) == static_cast<int64_t>(at) &&
           f_.Read(out, n) == static_cast<int64_t>(n);
  }
  platform::File& f_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  size_t have_ = 0;
};

bool LoadHeader(SeqReader& r, FOFS fo, FRAMEHDR* fh) {
  uint8_t raw[FRAMEHDR_SIZE];
  if (!r.Read(fo, raw, sizeof raw)) return false;
  *fh = FrameHdrDecode(raw);
  return fh->dwSignature == FRAME_SIGNATURE;
}

bool IsFiller(const IDXREC& rec) { return rec.foFrame == 0 && rec.dwUid == kFillerUid; }

// Every record the index file holds up to the count (or its end).
bool ReadIndex(HAREA ha, std::vector<IDXREC>& out) {
  SQDATA* sd = Sqd(ha);
  const uint32_t n = ha->dwMsgTotal;
  out.clear();
  if (sd->pIdx->cBufferNest != 0) {
    for (MSGNUM i = 1; i <= n; ++i) {
      IDXREC rec;
      if (!IdxGetRecord(sd->pIdx, i, &rec)) break;
      out.push_back(rec);
    }
    return true;
  }
  platform::File& f = *sd->hSqi;
  const int64_t len = f.Seek(0, platform::Whence::End);
  if (len < 0) return false;
  const uint64_t recs = std::min<uint64_t>(n, static_cast<uint64_t>(len) / IDXREC_SIZE);
  std::vector<uint8_t> raw(static_cast<size_t>(recs) * IDXREC_SIZE);
  if (recs != 0 && (f.Seek(0, platform::Whence::Begin) != 0 ||
                    util::ReadBlock(f, raw.data(), static_cast<uint32_t>(raw.size())) != raw.size()))
    return false;
  for (uint64_t i = 0; i < recs; ++i) out.push_back(IdxRecDecode(raw.data() + i * IDXREC_SIZE));
  return true;
}

// Whether a chain end really is one: the frame is readable, of the chain's
// kind, and has no link beyond that end.
// A read that fails says nothing about the base and counts as no damage.
bool EndOk(HAREA ha, FOFS fo, bool messages, bool head) {
  if (fo == 0) return true;
  SQDATA* sd = Sqd(ha);
  if (fo < BASEHDR_SIZE || fo >= sd->foEof) return false;
  uint8_t raw[FRAMEHDR_SIZE];
  platform::File& f = *sd->hSqd;
  if (f.Seek(fo, platform::Whence::Begin) != static_cast<int64_t>(fo) ||
      f.Read(raw, sizeof raw) != static_cast<int64_t>(sizeof raw))
    return true;
  const FRAMEHDR fh = FrameHdrDecode(raw);
  if (fh.dwSignature != FRAME_SIGNATURE) return false;
  const bool kindOk = messages ? (fh.wKind == FK_MSG || fh.wKind == FK_BUSY) : fh.wKind == FK_FREE;
  return kindOk && (head ? fh.foPrevFrame : fh.foNextFrame) == 0;
}

}  // namespace

bool LooksDamaged(HAREA ha, bool shortOnly) {
  SQDATA* sd = Sqd(ha);
  IDXCACHE* hix = sd->pIdx;
  const uint32_t n = ha->dwMsgTotal;
  KeepError keep;  // a check that fails is an answer, not an error
  bool damaged = false;
  if (hix->cBufferNest != 0) {
    // The whole index is in memory: every record within the count must name a
    // frame (or be a message being written) and the UIDs must rise.
    damaged = hix->dwFileRecs < static_cast<int32_t>(n);
    MSGUID prev = 0;
    for (MSGNUM i = 1; !damaged && i <= n; ++i) {
      IDXREC rec;
      if (!IdxGetRecord(hix, i, &rec) || IsFiller(rec)) {
        damaged = true;
        break;
      }
      const bool frameOk = rec.foFrame == 0 ||
                           (rec.foFrame >= BASEHDR_SIZE && rec.foFrame < sd->foEof);
      if (!frameOk || rec.dwUid <= prev || rec.dwUid >= sd->dwNextUid) damaged = true;
      prev = rec.dwUid;
      if (i == 1 && rec.foFrame != 0 && rec.foFrame != sd->foFirst) damaged = true;
      if (i == n && rec.foFrame != 0 && rec.foFrame != sd->foLast) damaged = true;
    }
  } else {
    // Unbuffered only the file's length: the records are looked at when the
    // index is next loaded under the lock.
    platform::File& f = *sd->hSqi;
    const int64_t len = f.Seek(0, platform::Whence::End);
    damaged = len < static_cast<int64_t>(n) * static_cast<int64_t>(IDXREC_SIZE);
    if (shortOnly) return damaged;
  }
  if (!damaged) {
    damaged = (sd->foFirst == 0) != (sd->foLast == 0) ||
              (sd->foFreeHead == 0) != (sd->foFreeTail == 0) ||
              !EndOk(ha, sd->foFirst, true, true) || !EndOk(ha, sd->foLast, true, false) ||
              !EndOk(ha, sd->foFreeHead, false, true) || !EndOk(ha, sd->foFreeTail, false, false);
  }
  return damaged;
}

uint16_t RebuildBase(HAREA ha, bool dryRun, RepairCounts* out) {
  SQDATA* sd = Sqd(ha);
  LIB_CHECK(sd->cLockHolds != 0 || api::Setup().wSharePresent == 0, "Sqd->cLockHolds", "sq_heal");
  LIB_CHECK(sd->pending.empty(), "Sqd->pending.empty()", "sq_heal");
  platform::File& f = *sd->hSqd;
  SeqReader reader(f);
  RepairCounts counts;
  counts.msgsBefore = ha->dwMsgTotal;
  const uint64_t hdr = sd->wFrameHdrSize;
  const int64_t fileLen = f.Seek(0, platform::Whence::End);
  if (fileLen < 0) {
    apiErr = AE_READ;
    return 0;
  }
  const uint64_t eof = std::min<uint64_t>(sd->foEof, static_cast<uint64_t>(fileLen));

  // Every frame, walking the frame area from its start while the frames
  // follow each other; a damaged stretch ends the walk.
  struct Frame {
    FOFS fo;
    FRAMEHDR fh;
  };
  std::vector<Frame> frames;
  std::unordered_map<FOFS, size_t> at;
  bool walkedAll = true;
  for (uint64_t pos = BASEHDR_SIZE; pos < eof;) {
    FRAMEHDR fh;
    const uint64_t next = pos + hdr;
    if (!LoadHeader(reader, static_cast<FOFS>(pos), &fh) || next + fh.dwCapacity > eof ||
        next + fh.dwCapacity <= pos) {
      walkedAll = false;
      break;
    }
    at[static_cast<FOFS>(pos)] = frames.size();
    frames.push_back({static_cast<FOFS>(pos), fh});
    pos = next + fh.dwCapacity;
  }
  auto frameAt = [&](FOFS fo) -> const Frame* {
    auto it = at.find(fo);
    if (it != at.end()) return &frames[it->second];
    if (walkedAll || fo < BASEHDR_SIZE || fo >= eof) return nullptr;
    FRAMEHDR fh;  // beyond a damaged stretch: read where the link says
    if (!LoadHeader(reader, fo, &fh)) return nullptr;
    at[fo] = frames.size();
    frames.push_back({fo, fh});
    return &frames.back();
  };

  // The message chain from its head, as far as it holds together.
  std::vector<FOFS> chain;
  std::unordered_set<FOFS> isMsg;
  // A frame on it whose kind was damaged but that still holds a whole message
  // stays a message: a freed frame never stays on the chain, and has no size.
  auto holdsMessage = [&](const FRAMEHDR& fh) {
    return fh.wKind == FK_MSG || fh.wKind == FK_BUSY ||
           (fh.dwMsgSize >= MSGINFO_SIZE + uint64_t{fh.dwCtrlSize} && fh.dwMsgSize <= fh.dwCapacity);
  };
  for (FOFS fo = sd->foFirst; fo != 0;) {
    const Frame* fr = frameAt(fo);
    if (fr == nullptr || isMsg.count(fo) || !holdsMessage(fr->fh)) break;
    chain.push_back(fo);
    isMsg.insert(fo);
    fo = fr->fh.foNextFrame;
  }

  // What the index says: the UID it gives each frame, and messages being
  // written (a record without a frame) by another program.
  std::vector<IDXREC> oldIdx;
  if (!ReadIndex(ha, oldIdx)) {
    apiErr = AE_READ;
    return 0;
  }
  std::unordered_map<FOFS, MSGUID> uidOf;
  for (const IDXREC& rec : oldIdx)
    if (rec.foFrame != 0 && !uidOf.count(rec.foFrame)) uidOf[rec.foFrame] = rec.dwUid;
  // A message frame that the chain lost but the index still names is kept.
  for (const Frame& fr : std::vector<Frame>(frames)) {
    if (!isMsg.count(fr.fo) && uidOf.count(fr.fo) &&
        (fr.fh.wKind == FK_MSG || fr.fh.wKind == FK_BUSY)) {
      chain.push_back(fr.fo);
      isMsg.insert(fr.fo);
    }
  }

  struct Msg {
    FOFS fo;
    MSGUID uid;
    uint32_t hash;
    uint64_t key;
    bool stored;       // the frame's header record carries a UID
    MSGUID storedUid;
  };
  std::vector<Msg> msgs;
  uint64_t key = 0;
  for (FOFS fo : chain) {
    uint8_t raw[MSGINFO_SIZE];
    Msg m{fo, 0, kNoHash, 0, false, 0};
    if (reader.Read(static_cast<uint64_t>(fo) + hdr, raw, sizeof raw)) {
      const MSGINFO mi = MsgInfoDecode(raw);
      if ((mi.dwAttrib & ATTR_FRAME_UID) && mi.dwFrameUid != 0) m.uid = mi.dwFrameUid;
      m.stored = (mi.dwAttrib & ATTR_FRAME_UID) != 0;
      m.storedUid = mi.dwFrameUid;
      char to[sizeof mi.szTo + 1] = {};
      std::memcpy(to, mi.szTo, sizeof mi.szTo);
      m.hash = NameHash(to) | ((mi.dwAttrib & ATTR_RECEIVED) ? 0x80000000u : 0u);
    }
    if (m.uid == 0 && uidOf.count(fo)) m.uid = uidOf[fo];
    if (m.uid != 0 && m.uid != kFillerUid) key = m.uid;
    m.key = key;
    if (const Frame* fr = frameAt(fo); fr != nullptr && fr->fh.wKind == FK_BUSY) m.hash = kNoHash;
    msgs.push_back(m);
  }
  // UIDs rise with the message number: chain order, with a rescued frame put
  // where its UID belongs; a UID out of order is given the next free one.
  std::stable_sort(msgs.begin(), msgs.end(), [](const Msg& a, const Msg& b) { return a.key < b.key; });
  MSGUID prev = 0;
  for (Msg& m : msgs) {
    if (m.uid == 0 || m.uid == kFillerUid || m.uid <= prev) m.uid = prev + 1;
    prev = m.uid;
  }
  std::vector<IDXREC> idx;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Frame* fr = frameAt(msgs[i].fo);
    const bool busy = fr != nullptr && fr->fh.wKind == FK_BUSY;
    // A frame being rewritten is named by no record until its writer binds it.
    idx.push_back(IDXREC{busy ? 0u : msgs[i].fo, msgs[i].uid, msgs[i].hash});
  }
  // Messages counted but not yet in a frame: another writer is at work.
  for (const IDXREC& rec : oldIdx) {
    if (rec.foFrame == 0 && !IsFiller(rec) && rec.dwUid > prev && rec.dwUid < sd->dwNextUid) {
      idx.push_back(rec);
      prev = rec.dwUid;
    }
  }
  const MSGUID nextUid = std::max<MSGUID>(sd->dwNextUid, prev + 1);

  // The free chain: the frames already on it in their order, then every other
  // frame that holds no message.
  std::vector<FOFS> freeList;
  std::unordered_set<FOFS> isFree;
  for (FOFS fo = sd->foFreeHead; fo != 0;) {
    const Frame* fr = frameAt(fo);
    if (fr == nullptr || isMsg.count(fo) || isFree.count(fo) || fr->fh.wKind != FK_FREE) break;
    freeList.push_back(fo);
    isFree.insert(fo);
    fo = fr->fh.foNextFrame;
  }
  std::vector<Frame> all(frames);
  std::sort(all.begin(), all.end(), [](const Frame& a, const Frame& b) { return a.fo < b.fo; });
  for (const Frame& fr : all) {
    if (isMsg.count(fr.fo) || isFree.count(fr.fo)) continue;
    if (fr.fh.wKind == FK_BUSY) continue;  // another writer's frame: not ours to free
    freeList.push_back(fr.fo);
    isFree.insert(fr.fo);
  }

  // What changes.
  struct Write {
    FOFS fo;
    FRAMEHDR fh;
  };
  std::vector<Write> msgWrites, freeWrites;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Frame* fr = frameAt(msgs[i].fo);
    FRAMEHDR fh = fr->fh;
    fh.foPrevFrame = i > 0 ? msgs[i - 1].fo : 0;
    fh.foNextFrame = i + 1 < msgs.size() ? msgs[i + 1].fo : 0;
    if (fh.wKind != FK_BUSY) fh.wKind = FK_MSG;
    if (std::memcmp(&fh, &fr->fh, sizeof fh) != 0) msgWrites.push_back({msgs[i].fo, fh});
  }
  for (size_t i = 0; i < freeList.size(); ++i) {
    const Frame* fr = frameAt(freeList[i]);
    FRAMEHDR fh = fr->fh;
    fh.wKind = FK_FREE;
    fh.dwMsgSize = 0;
    fh.dwCtrlSize = 0;
    fh.foPrevFrame = i > 0 ? freeList[i - 1] : 0;
    fh.foNextFrame = i + 1 < freeList.size() ? freeList[i + 1] : 0;
    if (fr->fh.wKind != FK_FREE) ++counts.framesFreed;
    if (std::memcmp(&fh, &fr->fh, sizeof fh) != 0) freeWrites.push_back({freeList[i], fh});
  }
  for (size_t i = 0; i < idx.size(); ++i) {
    if (i >= oldIdx.size() || std::memcmp(&idx[i], &oldIdx[i], sizeof idx[i]) != 0)
      ++counts.recordsRewritten;
  }
  counts.linksRewritten = static_cast<uint32_t>(msgWrites.size());
  for (const Msg& m : msgs) counts.recordsRewritten += m.stored && m.storedUid != m.uid;
  counts.msgsAfter = static_cast<uint32_t>(idx.size());
  const FOFS newFirst = msgs.empty() ? 0 : msgs.front().fo;
  const FOFS newLast = msgs.empty() ? 0 : msgs.back().fo;
  const FOFS newFreeHead = freeList.empty() ? 0 : freeList.front();
  const FOFS newFreeTail = freeList.empty() ? 0 : freeList.back();
  counts.headerFields = (newFirst != sd->foFirst) + (newLast != sd->foLast) +
                        (newFreeHead != sd->foFreeHead) + (newFreeTail != sd->foFreeTail) +
                        (nextUid != sd->dwNextUid) + (counts.msgsAfter != ha->dwMsgTotal) +
                        (counts.msgsAfter != ha->dwMsgHighest);
  const int64_t sqiLen = sd->hSqi->Seek(0, platform::Whence::End);
  const bool lengthWrong = sqiLen != static_cast<int64_t>(idx.size() * IDXREC_SIZE);
  if (out != nullptr) *out = counts;
  if (dryRun || (!counts.changed() && !lengthWrong)) return 1;

  // The writes, in an order that keeps every message reachable: the chain
  // (which only gains), then the index, then the frames freed, then the header.
  auto sync = [&](platform::File& file) {
    if (file.Sync()) return true;
    apiErr = AE_WRITE;
    return false;
  };
  for (const Write& w : msgWrites)
    if (!FrameHeaderStore(ha, w.fo, &w.fh)) return 0;
  // A message given another UID (its own was out of order) keeps the stored
  // copy in step, or every later check would find the base damaged again.
  for (const Msg& m : msgs) {
    if (!m.stored || m.storedUid == m.uid) continue;
    uint8_t raw[MSGINFO_SIZE];
    const int64_t at = static_cast<int64_t>(m.fo) + static_cast<int64_t>(hdr);
    if (f.Seek(at, platform::Whence::Begin) != at ||
        f.Read(raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
      apiErr = AE_READ;
      return 0;
    }
    MSGINFO mi = MsgInfoDecode(raw);
    mi.dwFrameUid = m.uid;
    MsgInfoEncode(mi, raw);
    if (f.Seek(at, platform::Whence::Begin) != at ||
        f.Write(raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
      apiErr = AE_WRITE;
      return 0;
    }
  }
  if (!sync(f)) return 0;
  {
    platform::File& qi = *sd->hSqi;
    std::vector<uint8_t> raw(idx.size() * IDXREC_SIZE);
    for (size_t i = 0; i < idx.size(); ++i) IdxRecEncode(idx[i], raw.data() + i * IDXREC_SIZE);
    size_t done = 0;
    if (qi.Seek(0, platform::Whence::Begin) != 0) {
      apiErr = AE_WRITE;
      return 0;
    }
    while (done < raw.size()) {
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(raw.size() - done, 0x8000));
      if (util::WriteBlock(qi, raw.data() + done, piece) != piece) {
        apiErr = AE_WRITE;
        return 0;
      }
      done += piece;
    }
    if (!qi.SetLength(raw.size()) || !sync(qi)) {
      apiErr = AE_WRITE;
      return 0;
    }
  }
  for (const Write& w : freeWrites)
    if (!FrameHeaderStore(ha, w.fo, &w.fh)) return 0;
  sd->foFirst = newFirst;
  sd->foLast = newLast;
  sd->foFreeHead = newFreeHead;
  sd->foFreeTail = newFreeTail;
  sd->dwNextUid = nextUid;
  ha->dwMsgTotal = counts.msgsAfter;
  ha->dwMsgHighest = counts.msgsAfter;
  uint8_t buf[BASEHDR_SIZE];
  BaseHdrEncode(SqdMemoryToBase(ha), buf);
  if (!SqdBaseStore(ha, buf) || !sync(f)) return 0;
  sd->foAfter = sd->foFirst;
  sd->foBefore = 0;
  sd->foThis = 0;
  ha->dwMsgCurrent = 0;
  sd->foVerified = 0;
  if (sd->pIdx->cBufferNest != 0 && !IdxReload(sd->pIdx)) return 0;
  return 1;
}

uint16_t HealIfDamaged(HAREA ha, bool shortOnly) {
  SQDATA* sd = Sqd(ha);
  if (sd->fRebuiltNow) return 1;
  if (!sd->fDamaged && !LooksDamaged(ha, shortOnly)) return 1;
  sd->fDamaged = 0;
  sd->fRebuiltNow = 1;
  RepairCounts counts;
  if (!RebuildBase(ha, false, &counts)) return 0;
  sd->fRebuiltUnreported = 1;
  sd->dwRebuiltMsgs = counts.msgsAfter;
  return 1;
}

int16_t SqdRepair(const char* szName, uint16_t fDryRun, AREAREPAIR* pr, AREANOTE, void*) {
  HAREA ha = SqdAreaOpen(szName, AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) return -1;
  SQDATA* sd = Sqd(ha);
  RepairCounts counts;
  uint16_t ok = ByteLockTake(ha);
  if (ok) {
    // The header as it is now, under the lock.
    uint8_t buf[BASEHDR_SIZE];
    ok = SqdBaseLoad(ha, buf);
    if (ok) SqdBaseToMemory(ha, BaseHdrDecode(buf));
    ok = ok && RebuildBase(ha, fDryRun != 0, &counts);
  }
  {
    KeepError keep(!ok);
    if (sd->cLockHolds != 0) ByteLockDrop(ha);
    AreaClose(ha);
  }
  pr->dwMsgsBefore = counts.msgsBefore;
  pr->dwMsgsAfter = counts.msgsAfter;
  pr->dwRecordsRewritten = counts.recordsRewritten;
  pr->dwLinksRewritten = counts.linksRewritten;
  pr->dwFramesFreed = counts.framesFreed;
  pr->dwHeaderFields = counts.headerFields;
  pr->fChanged = counts.changed() ? 1 : 0;
  return ok ? 0 : -1;
}

}  // namespace sq
