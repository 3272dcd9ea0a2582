// The stored form of a Squish base, checked without changing a byte: the base
// header, both chains walked from their ends, every byte of the frame area on
// exactly one chain, and the index against the message chain. The files are
// read directly (not through the index cache, whose write-back would set the
// index file's length), holding the base's byte lock so that no other program
// changes them in between. Every walk is bounded by the file and by the frames
// already seen, so damaged links can neither crash nor loop it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "msgapi/api_internal.h"
#include "platform/platform.h"
#include "squish/sq_types.h"
#include "util/bytes.h"
#include "util/text.h"
#include "util/fs.h"

namespace sq {
namespace {

using platform::Access;
using platform::File;
using platform::Whence;

using util::ReadAt;


int64_t FileLength(File& f) { return f.Seek(0, Whence::End); }

// The base's lock: byte 0 of the data file, tried as often as the library
// tries it (five attempts, a second apart).
class ByteLock {
 public:
  ~ByteLock() {
    if (file_ != nullptr) file_->UnlockRange(0, 1);
  }
  bool Take(File& f) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) platform::CurrentEnv().SleepMs(1000);
      if (f.LockRange(0, 1)) {
        file_ = &f;
        return true;
      }
    }
    return false;
  }

 private:
  File* file_ = nullptr;
};

// Opens the data file for the lock (an exclusive lock needs write access; the
// file is still only read). A read-only file is read without the lock.
struct DataFile {
  std::unique_ptr<File> file;
  bool writable = false;
};

DataFile OpenData(const std::string& path) {
  platform::Env& env = platform::CurrentEnv();
  DataFile df;
  df.file = env.Open(path, Access::ReadWrite);
  df.writable = df.file != nullptr;
  if (!df.file) df.file = env.Open(path, Access::Read);
  return df;
}

struct Extent {
  uint64_t start;
  uint64_t end;
};

class SquishChecker {
 public:
  SquishChecker(File& sqd, uint64_t sqdLength, std::vector<std::string>& faults)
      : sqd_(sqd), sqdLength_(sqdLength), faults_(faults) {}

  // False when the header cannot be read at all.
  bool Header() {
    uint8_t raw[BASEHDR_SIZE];
    if (sqdLength_ < BASEHDR_SIZE) {
      Fault(util::Format("base header: length: expected 256 bytes, found %llu (the whole data file)",
                static_cast<unsigned long long>(sqdLength_)));
      return false;
    }
    if (ReadAt(sqd_, 0, raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
      Fault("base header: cannot be read");
      return false;
    }
    bh_ = BaseHdrDecode(raw);
    const size_t before = faults_.size();
    if (bh_.dwMsgCount != bh_.dwTopMsg)
      Fault(util::Format("base header: dwTopMsg: expected %u (dwMsgCount), found %u", bh_.dwMsgCount,
                bh_.dwTopMsg));
    if (bh_.dwMsgCount > bh_.dwNextUid + 1u)
      Fault(util::Format("base header: dwMsgCount: expected at most %u (dwNextUid + 1), found %u",
                bh_.dwNextUid + 1u, bh_.dwMsgCount));
    if (bh_.dwMsgCount > MAX_MSG_COUNT)
      Fault(util::Format("base header: dwMsgCount: expected at most %u, found %u", MAX_MSG_COUNT,
                bh_.dwMsgCount));
    if (bh_.wBaseSize < 256 || bh_.wBaseSize > 1023)
      Fault(util::Format("base header: wBaseSize: expected 256..1023, found %u", bh_.wBaseSize));
    const struct {
      const char* name;
      FOFS value;
    } ends[] = {{"foFirst", bh_.foFirst},
                {"foLast", bh_.foLast},
                {"foFreeHead", bh_.foFreeHead},
                {"foFreeTail", bh_.foFreeTail}};
    for (const auto& e : ends) {
      // Offsets compare as signed 32-bit values in the acceptance rule.
      if (static_cast<int32_t>(e.value) > static_cast<int32_t>(bh_.foEof))
        Fault(util::Format("base header: %s: expected at most foEof %u, found %u", e.name, bh_.foEof,
                  e.value));
    }
    if (bh_.foEof == 0) Fault("base header: foEof: expected non-zero, found 0");
    if (faults_.size() == before && !BaseHdrAcceptable(bh_))
      Fault("base header: fails the acceptance rule");
    if (bh_.foEof != 0 && bh_.foEof < BASEHDR_SIZE)
      Fault(util::Format("base header: foEof: expected at least 256, found %u", bh_.foEof));
    if (bh_.foEof > sqdLength_)
      Fault(util::Format("base header: foEof: expected at most %llu (the data file's length), found %u",
                static_cast<unsigned long long>(sqdLength_), bh_.foEof));
    if (bh_.wFrameHdrSize < FRAMEHDR_SIZE)
      Fault(util::Format("base header: wFrameHdrSize: expected at least %zu, found %u", FRAMEHDR_SIZE,
                bh_.wFrameHdrSize));
    hdrSize_ = std::max<uint32_t>(bh_.wFrameHdrSize, FRAMEHDR_SIZE);
    return true;
  }

  // Reads the index records within the count (as many as the file has) and
  // surveys the base: the chains' walks, every frame and the frame area.
  void Survey(File* sqi) {
    std::vector<IDXREC> recs;
    if (sqi != nullptr) {
      const int64_t len = FileLength(*sqi);
      sqiLength_ = len;
      if (len >= 0) {
        const uint64_t k = std::min<uint64_t>(bh_.dwMsgCount, static_cast<uint64_t>(len) / IDXREC_SIZE);
        std::vector<uint8_t> raw(static_cast<size_t>(k * IDXREC_SIZE));
        if (k == 0 || ReadAt(*sqi, 0, raw.data(), raw.size()) == static_cast<int64_t>(raw.size())) {
          for (uint64_t i = 0; i < k; ++i) recs.push_back(IdxRecDecode(raw.data() + i * IDXREC_SIZE));
          sqiReadable_ = true;
        }
      }
    }
    survey_ = std::make_unique<BaseSurvey>(sqd_, sqdLength_, bh_, hdrSize_, recs);
    survey_->Run();
    for (FOFS fo : survey_->links(true).frames) msgs_.push_back(&survey_->frames().at(fo));
    MatchRecords();
  }

  // Reports one chain as the survey walked it from its head.
  void Walk(bool messages) {
    const char* chain = messages ? "message chain" : "free chain";
    const FOFS tail = messages ? bh_.foLast : bh_.foFreeTail;
    const char* headName = messages ? "foFirst" : "foFreeHead";
    const char* tailName = messages ? "foLast" : "foFreeTail";
    const ChainWalk& w = survey_->links(messages);
    FOFS prev = 0;
    uint32_t count = 0;
    for (FOFS fo : w.frames) {
      const SurveyFrame& sf = survey_->frames().at(fo);
      const FRAMEHDR& fh = sf.fh;
      ++count;
      if (fh.foPrevFrame != prev)
        Fault(util::Format("frame %u: foPrevFrame: expected %u, found %u", fo, prev, fh.foPrevFrame));
      if (messages) {
        if (fh.wKind != FK_MSG && fh.wKind != FK_BUSY)
          Fault(util::Format("frame %u: wKind: expected %u (FK_MSG) on the message chain, found %u", fo,
                    FK_MSG, fh.wKind));
      } else if (fh.wKind != FK_FREE) {
        Fault(util::Format("frame %u: wKind: expected %u (FK_FREE) on the free chain, found %u", fo,
                  FK_FREE, fh.wKind));
      }
      if (fh.dwMsgSize > fh.dwCapacity)
        Fault(util::Format("frame %u: dwMsgSize: expected at most %u (dwCapacity), found %u", fo,
                  fh.dwCapacity, fh.dwMsgSize));
      if (messages && uint64_t{fh.dwMsgSize} < uint64_t{MSGINFO_SIZE} + fh.dwCtrlSize)
        Fault(util::Format("frame %u: dwMsgSize: expected at least %llu (238 + dwCtrlSize), found %u", fo,
                  static_cast<unsigned long long>(uint64_t{MSGINFO_SIZE} + fh.dwCtrlSize),
                  fh.dwMsgSize));
      const uint64_t end = uint64_t{fo} + hdrSize_ + fh.dwCapacity;
      if (end > bh_.foEof)
        Fault(util::Format("frame %u: end: expected at most %u (foEof), found %llu", fo, bh_.foEof,
                  static_cast<unsigned long long>(end)));
      extents_.push_back(Extent{fo, end});
      if (messages) {
        if (!sf.haveInfo) {
          const uint64_t avail = sqdLength_ - fo;
          const uint64_t got = std::min<uint64_t>(avail, hdrSize_ + MSGINFO_SIZE);
          Fault(util::Format("frame %u: header record: expected %zu bytes, found %lld before the end of "
                    "the data file",
                    fo, MSGINFO_SIZE,
                    static_cast<long long>(got > hdrSize_ ? got - hdrSize_ : 0)));
        }
      }
      prev = fo;
    }
    // Where the walk stopped: the link that named the stop, and its owner.
    const std::string owner = prev == 0 ? "base header" : util::Format("frame %u", prev);
    const std::string link = prev == 0 ? headName : "foNextFrame";
    const FOFS fo = w.at;
    switch (w.end) {
      case ChainWalk::End::Tail:
        break;
      case ChainWalk::End::OutOfRange:
        Fault(util::Format("%s: %s: expected a frame offset in 256..%u, found %u", owner.c_str(),
                  link.c_str(), bh_.foEof > 0 ? bh_.foEof - 1 : 0, fo));
        break;
      case ChainWalk::End::Seen:
        Fault(util::Format("%s: %s: expected a frame not yet on a chain, found %u (frame %u of the %s)",
                  owner.c_str(), link.c_str(), fo, w.seenPos,
                  w.seenOnMessages ? "message chain" : "free chain"));
        break;
      case ChainWalk::End::Short:
        Fault(util::Format("frame %u: header: expected %zu bytes, found %lld before the end of the data file",
                  fo, FRAMEHDR_SIZE, static_cast<long long>(w.got)));
        break;
      case ChainWalk::End::NoSignature:
        Fault(util::Format("frame %u: dwSignature: expected 0x%08X, found 0x%08X (%s broken here)", fo,
                  FRAME_SIGNATURE, w.signature, chain));
        break;
    }
    if (w.end != ChainWalk::End::Tail) {
      if (messages) msgChainBroken_ = true;
      return;
    }
    if (prev != tail) {
      if (prev == 0)
        Fault(util::Format("base header: %s: expected 0 (the %s is empty), found %u", tailName, chain, tail));
      else
        Fault(util::Format("base header: %s: expected %u (the %s's last frame), found %u", tailName, prev,
                  chain, tail));
    }
    // A message counted but still being written, whose writer has linked no
    // frame for it yet, has none on the chain.
    const uint32_t expected = bh_.dwMsgCount - (messages ? Unlinked() : 0);
    if (messages && count != expected)
      Fault(util::Format("message chain: length: expected %u (dwMsgCount), found %u", expected, count));
  }

  // Which frame of the message chain each index record stands for: the one it
  // names, or for a record being written (no frame, no hash) the frame at its
  // place when no later record names that one; nullptr for none. Counted
  // records the index file lacks each take the next frame.
  void MatchRecords() {
    const std::vector<IDXREC>& recs = survey_->idx();
    std::unordered_set<FOFS> named;
    for (const IDXREC& r : recs)
      if (r.foFrame != 0) named.insert(r.foFrame);
    size_t cursor = 0;
    matched_.assign(recs.size(), nullptr);
    for (size_t i = 0; i < recs.size(); ++i) {
      const IDXREC& r = recs[i];
      const bool writing = r.foFrame == 0 && r.dwHash == IDX_NO_HASH;
      const SurveyFrame* at = cursor < msgs_.size() ? msgs_[cursor] : nullptr;
      if (writing && at != nullptr && at->fh.wKind != FK_BUSY && named.count(at->fo)) {
        ++unlinked_;  // its frame is not linked yet: the frame here is a later record's
        continue;
      }
      if (writing && at == nullptr) {
        ++unlinked_;
        continue;
      }
      matched_[i] = at;
      ++cursor;
    }
  }
  uint32_t Unlinked() const { return unlinked_; }


  // Every byte from 256 to foEof belongs to exactly one frame of a chain.
  void Coverage() {
    std::sort(extents_.begin(), extents_.end(),
              [](const Extent& a, const Extent& b) { return a.start < b.start; });
    uint64_t cursor = BASEHDR_SIZE;
    uint64_t lastStart = 0;
    for (const Extent& e : extents_) {
      if (e.start < cursor) {
        Fault(util::Format("frame %llu: start: expected at least %llu (the end of frame %llu), found %llu",
                  static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(cursor),
                  static_cast<unsigned long long>(lastStart),
                  static_cast<unsigned long long>(e.start)));
      } else if (e.start > cursor) {
        Gap(cursor, e.start);
      }
      if (e.end > cursor) {
        cursor = e.end;
        lastStart = e.start;
      }
    }
    if (cursor < bh_.foEof) Gap(cursor, bh_.foEof);
  }

  // The index: record N names the N-th frame, UIDs rise and stay below
  // dwNextUid, the stored UID and the To-name hash agree.
  void Index(bool present) {
    if (!present) return;
    if (sqiLength_ < 0 || !sqiReadable_) {
      Fault("index file: cannot be read");
      return;
    }
    const uint64_t n = bh_.dwMsgCount;
    if (static_cast<uint64_t>(sqiLength_) < n * IDXREC_SIZE)
      Fault(util::Format("index file: length: expected at least %llu (%llu records), found %lld",
                static_cast<unsigned long long>(n * IDXREC_SIZE),
                static_cast<unsigned long long>(n), static_cast<long long>(sqiLength_)));
    const std::vector<IDXREC>& recs = survey_->idx();
    uint32_t prevUid = 0;
    for (uint64_t i = 1; i <= recs.size(); ++i) {
      const IDXREC& rec = recs[i - 1];
      const unsigned num = static_cast<unsigned>(i);
      const SurveyFrame* mf = matched_[i - 1];
      const bool busy = mf != nullptr && mf->fh.wKind == FK_BUSY;
      if (mf != nullptr) {
        // A record without a frame and without a hash is a message being
        // written (or rewritten), as a writer leaves it until it binds it.
        const bool writing = rec.foFrame == 0 && rec.dwHash == IDX_NO_HASH;
        if (rec.foFrame != mf->fo && !writing && !(busy && rec.foFrame == 0))
          Fault(util::Format("index record %u: foFrame: expected %u (frame of message %u), found %u", num,
                    mf->fo, num, rec.foFrame));
      } else if (!msgChainBroken_ && !(rec.foFrame == 0 && rec.dwHash == IDX_NO_HASH)) {
        Fault(util::Format("index record %u: foFrame: expected a frame of message %u, but the message chain "
                  "has %zu frames; found %u",
                  num, num, msgs_.size(), rec.foFrame));
      }
      if (rec.dwUid <= prevUid)
        Fault(util::Format("index record %u: dwUid: expected above %u (%s), found %u", num, prevUid,
                  i == 1 ? "UIDs start at 1" : "the record before", rec.dwUid));
      if (rec.dwUid >= bh_.dwNextUid)
        Fault(util::Format("index record %u: dwUid: expected below %u (dwNextUid), found %u", num,
                  bh_.dwNextUid, rec.dwUid));
      prevUid = rec.dwUid;
      if (mf == nullptr || !mf->haveInfo) continue;
      if ((mf->attrib & ATTR_FRAME_UID) && mf->frameUid != rec.dwUid)
        Fault(util::Format("message %u (frame %u): stored UID: expected %u (index record), found %u", num,
                  mf->fo, rec.dwUid, mf->frameUid));
      if ((busy || rec.foFrame == 0) && rec.dwHash == IDX_NO_HASH) continue;  // being written
      if (rec.dwHash != mf->hash)
        Fault(util::Format("index record %u: dwHash: expected 0x%08X (the stored To name%s), found 0x%08X",
                  num, mf->hash, (mf->attrib & ATTR_RECEIVED) ? " and ATTR_RECEIVED" : "",
                  rec.dwHash));
    }
  }

 private:
  void Fault(std::string text) { faults_.push_back(std::move(text)); }

  // Names what lies in a stretch that no chain reaches: whole frames where a
  // frame header with its signature fits, else the bytes.
  void Gap(uint64_t from, uint64_t to) {
    while (from < to) {
      const SurveyFrame* sf =
          from + FRAMEHDR_SIZE <= to ? survey_->At(static_cast<FOFS>(from)) : nullptr;
      if (sf != nullptr && !sf->sigLost) {
        const FRAMEHDR& fh = sf->fh;
        const uint64_t end = from + hdrSize_ + fh.dwCapacity;
        if (end <= to) {
          Fault(util::Format("frame %llu: on neither chain (wKind %u, dwCapacity %u)",
                    static_cast<unsigned long long>(from), fh.wKind, fh.dwCapacity));
          from = end;
          continue;
        }
      }
      Fault(util::Format("bytes %llu..%llu: expected to lie in a frame of a chain, found on none",
                static_cast<unsigned long long>(from), static_cast<unsigned long long>(to - 1)));
      return;
    }
  }

  File& sqd_;
  uint64_t sqdLength_;
  std::vector<std::string>& faults_;
  BASEHDR bh_;
  uint32_t hdrSize_ = FRAMEHDR_SIZE;
  std::vector<Extent> extents_;
  std::vector<const SurveyFrame*> msgs_;  // the message chain's frames, in order
  std::vector<const SurveyFrame*> matched_;  // the frame each index record stands for
  uint32_t unlinked_ = 0;  // records being written that have no frame yet
  std::unique_ptr<BaseSurvey> survey_;
  int64_t sqiLength_ = -1;
  bool sqiReadable_ = false;
  bool msgChainBroken_ = false;
};

}  // namespace

bool CheckBaseFiles(const std::string& basePath, std::vector<std::string>& faults,
                    std::string* pwhy) {
  platform::Env& env = platform::CurrentEnv();
  DataFile df = OpenData(basePath + ".sqd");
  if (!df.file) {
    apiErr = AE_MISSING;
    *pwhy = "cannot open \"" + basePath + ".sqd\"";
    return false;
  }
  ByteLock lock;
  if (df.writable) {
    if (!lock.Take(*df.file)) {
      apiErr = AE_INUSE;
      *pwhy = "base \"" + basePath + "\" is locked by another program";
      return false;
    }
  }  // a read-only file is read without the lock: nobody can be changing it through us
  const int64_t sqdLength = FileLength(*df.file);
  if (sqdLength < 0) {
    apiErr = AE_READ;
    *pwhy = "cannot read \"" + basePath + ".sqd\"";
    return false;
  }
  std::unique_ptr<File> sqi = env.Open(basePath + ".sqi", Access::Read);
  SquishChecker checker(*df.file, static_cast<uint64_t>(sqdLength), faults);
  if (!checker.Header()) return true;
  checker.Survey(sqi.get());
  checker.Walk(true);
  checker.Walk(false);
  checker.Coverage();
  if (!sqi)
    faults.push_back("index file: expected \"" + basePath + ".sqi\", found none");
  checker.Index(sqi != nullptr);
  return true;
}


int16_t SqdBaseInfoRead(const char* szName, SQBASEINFO* pbi) {
  *pbi = SQBASEINFO{};
  std::unique_ptr<File> f = platform::CurrentEnv().Open(std::string(szName) + ".sqd", Access::Read);
  if (!f) {
    apiErr = AE_MISSING;
    return -1;
  }
  uint8_t raw[BASEHDR_SIZE];
  const int64_t len = FileLength(*f);
  if (len < static_cast<int64_t>(sizeof raw) ||
      ReadAt(*f, 0, raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
    apiErr = AE_READ;
    return -1;
  }
  const BASEHDR bh = BaseHdrDecode(raw);
  pbi->wBaseSize = bh.wBaseSize;
  pbi->wBaseRsvd = bh.wBaseRsvd;
  pbi->dwMsgCount = bh.dwMsgCount;
  pbi->dwTopMsg = bh.dwTopMsg;
  pbi->dwProtect = bh.dwProtect;
  pbi->dwHwm = bh.dwHwm;
  pbi->dwNextUid = bh.dwNextUid;
  std::memcpy(pbi->achBase, bh.achBase, sizeof pbi->achBase);
  pbi->foFirst = bh.foFirst;
  pbi->foLast = bh.foLast;
  pbi->foFreeHead = bh.foFreeHead;
  pbi->foFreeTail = bh.foFreeTail;
  pbi->foEof = bh.foEof;
  pbi->dwMsgLimit = bh.dwMsgLimit;
  pbi->wRetain = bh.wRetain;
  pbi->wFrameHdrSize = bh.wFrameHdrSize;
  for (uint8_t b : bh.abBaseRsvd) pbi->cbReservedNonZero += b != 0;
  pbi->cbDataFile = static_cast<uint64_t>(len);
  // The free chain, bounded by the frame area and by the frames already seen.
  std::unordered_map<FOFS, bool> seen;
  FOFS prev = 0;
  for (FOFS fo = bh.foFreeHead; fo != 0;) {
    uint8_t hdr[FRAMEHDR_SIZE];
    FRAMEHDR fh;
    const bool readable = fo >= BASEHDR_SIZE && fo < bh.foEof && !seen.count(fo) &&
                          ReadAt(*f, fo, hdr, sizeof hdr) == static_cast<int64_t>(sizeof hdr);
    if (readable) fh = FrameHdrDecode(hdr);
    if (!readable || fh.dwSignature != FRAME_SIGNATURE || fh.wKind != FK_FREE ||
        fh.foPrevFrame != prev) {
      pbi->fFreeChainBroken = 1;
      pbi->foFreeBrokenAt = fo;
      break;
    }
    seen[fo] = true;
    ++pbi->dwFreeFrames;
    pbi->cbFreeBytes += fh.dwCapacity;
    prev = fo;
    fo = fh.foNextFrame;
  }
  return 0;
}

}  // namespace sq

int16_t SqdBaseInfo(const char* szName, SQBASEINFO* pbi) {
  if (szName == nullptr || *szName == '\0' || pbi == nullptr) {
    apiErr = AE_ARGUMENT;
    return -1;
  }
  return sq::SqdBaseInfoRead(szName, pbi);
}

