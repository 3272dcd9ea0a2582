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

// What the stored header record of a message frame says, as far as the checks
// need it (dwAttrib at 0, szTo at 40, dwFrameUid at 214).
struct StoredInfo {
  uint32_t attrib = 0;
  char to[37] = {};
  uint32_t frameUid = 0;
};

struct MsgFrame {
  FOFS fo = 0;
  FRAMEHDR fh;
  bool haveInfo = false;
  StoredInfo info;
};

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

  // Walks one chain from its head; records every frame it reaches.
  void Walk(bool messages) {
    const char* chain = messages ? "message chain" : "free chain";
    const FOFS head = messages ? bh_.foFirst : bh_.foFreeHead;
    const FOFS tail = messages ? bh_.foLast : bh_.foFreeTail;
    const char* headName = messages ? "foFirst" : "foFreeHead";
    const char* tailName = messages ? "foLast" : "foFreeTail";
    std::string owner = "base header";
    std::string link = headName;
    FOFS prev = 0;
    FOFS fo = head;
    uint32_t count = 0;
    bool broken = false;
    std::vector<uint8_t> buf(hdrSize_ + MSGINFO_SIZE);
    while (fo != 0) {
      if (fo < BASEHDR_SIZE || fo >= bh_.foEof) {
        Fault(util::Format("%s: %s: expected a frame offset in 256..%u, found %u", owner.c_str(),
                  link.c_str(), bh_.foEof > 0 ? bh_.foEof - 1 : 0, fo));
        broken = true;
        break;
      }
      auto seen = seen_.find(fo);
      if (seen != seen_.end()) {
        Fault(util::Format("%s: %s: expected a frame not yet on a chain, found %u (frame %u of the %s)",
                  owner.c_str(), link.c_str(), fo, seen->second.position,
                  seen->second.messages ? "message chain" : "free chain"));
        broken = true;
        break;
      }
      const size_t want = messages ? buf.size() : FRAMEHDR_SIZE;
      const int64_t got = ReadAt(sqd_, fo, buf.data(), want);
      if (got < static_cast<int64_t>(FRAMEHDR_SIZE)) {
        Fault(util::Format("frame %u: header: expected %zu bytes, found %lld before the end of the data file",
                  fo, FRAMEHDR_SIZE, static_cast<long long>(got < 0 ? 0 : got)));
        broken = true;
        break;
      }
      const FRAMEHDR fh = FrameHdrDecode(buf.data());
      if (fh.dwSignature != FRAME_SIGNATURE) {
        Fault(util::Format("frame %u: dwSignature: expected 0x%08X, found 0x%08X (%s broken here)", fo,
                  FRAME_SIGNATURE, fh.dwSignature, chain));
        broken = true;
        break;
      }
      ++count;
      seen_[fo] = Seen{messages, count};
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
        MsgFrame mf;
        mf.fo = fo;
        mf.fh = fh;
        if (got >= static_cast<int64_t>(hdrSize_ + MSGINFO_SIZE)) {
          const uint8_t* p = buf.data() + hdrSize_;
          mf.haveInfo = true;
          mf.info.attrib = util::GetU32(p);
          std::memcpy(mf.info.to, p + 40, 36);
          mf.info.frameUid = util::GetU32(p + 214);
        } else {
          Fault(util::Format("frame %u: header record: expected %zu bytes, found %lld before the end of "
                    "the data file",
                    fo, MSGINFO_SIZE,
                    static_cast<long long>(std::max<int64_t>(0, got - hdrSize_))));
        }
        msgs_.push_back(mf);
      }
      owner = util::Format("frame %u", fo);
      link = "foNextFrame";
      prev = fo;
      fo = fh.foNextFrame;
    }
    if (broken) {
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
    if (messages && count != bh_.dwMsgCount)
      Fault(util::Format("message chain: length: expected %u (dwMsgCount), found %u", bh_.dwMsgCount, count));
  }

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
  void Index(File* sqi) {
    if (sqi == nullptr) return;
    const int64_t len = FileLength(*sqi);
    if (len < 0) {
      Fault("index file: cannot be read");
      return;
    }
    const uint64_t n = bh_.dwMsgCount;
    const uint64_t inFile = static_cast<uint64_t>(len) / IDXREC_SIZE;
    if (static_cast<uint64_t>(len) < n * IDXREC_SIZE)
      Fault(util::Format("index file: length: expected at least %llu (%llu records), found %lld",
                static_cast<unsigned long long>(n * IDXREC_SIZE),
                static_cast<unsigned long long>(n), static_cast<long long>(len)));
    const uint64_t k = std::min(n, inFile);
    std::vector<uint8_t> raw(static_cast<size_t>(k * IDXREC_SIZE));
    if (k > 0 && ReadAt(*sqi, 0, raw.data(), raw.size()) != static_cast<int64_t>(raw.size())) {
      Fault("index file: cannot be read");
      return;
    }
    uint32_t prevUid = 0;
    for (uint64_t i = 1; i <= k; ++i) {
      const IDXREC rec = IdxRecDecode(raw.data() + (i - 1) * IDXREC_SIZE);
      const unsigned num = static_cast<unsigned>(i);
      const MsgFrame* mf = i <= msgs_.size() ? &msgs_[i - 1] : nullptr;
      const bool busy = mf != nullptr && mf->fh.wKind == FK_BUSY;
      if (mf != nullptr) {
        // A record without a frame and without a hash is a message being
        // written (or rewritten), as a writer leaves it until it binds it.
        const bool writing = rec.foFrame == 0 && rec.dwHash == 0xFFFFFFFFu;
        if (rec.foFrame != mf->fo && !writing && !(busy && rec.foFrame == 0))
          Fault(util::Format("index record %u: foFrame: expected %u (frame of message %u), found %u", num,
                    mf->fo, num, rec.foFrame));
      } else if (!msgChainBroken_) {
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
      if ((mf->info.attrib & ATTR_FRAME_UID) && mf->info.frameUid != rec.dwUid)
        Fault(util::Format("message %u (frame %u): stored UID: expected %u (index record), found %u", num,
                  mf->fo, rec.dwUid, mf->info.frameUid));
      if ((busy || rec.foFrame == 0) && rec.dwHash == 0xFFFFFFFFu) continue;  // being written
      uint32_t hash = NameHash(mf->info.to);
      if (mf->info.attrib & ATTR_RECEIVED) hash |= 0x80000000u;
      if (rec.dwHash != hash)
        Fault(util::Format("index record %u: dwHash: expected 0x%08X (the stored To name%s), found 0x%08X",
                  num, hash, (mf->info.attrib & ATTR_RECEIVED) ? " and ATTR_RECEIVED" : "",
                  rec.dwHash));
    }
  }

 private:
  struct Seen {
    bool messages;
    uint32_t position;
  };

  void Fault(std::string text) { faults_.push_back(std::move(text)); }

  // Names what lies in a stretch that no chain reaches: whole frames where a
  // frame header with its signature fits, else the bytes.
  void Gap(uint64_t from, uint64_t to) {
    while (from < to) {
      uint8_t raw[FRAMEHDR_SIZE];
      if (from + FRAMEHDR_SIZE <= to &&
          ReadAt(sqd_, from, raw, sizeof raw) == static_cast<int64_t>(sizeof raw)) {
        const FRAMEHDR fh = FrameHdrDecode(raw);
        const uint64_t end = from + hdrSize_ + fh.dwCapacity;
        if (fh.dwSignature == FRAME_SIGNATURE && end <= to) {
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
  std::unordered_map<FOFS, Seen> seen_;
  std::vector<Extent> extents_;
  std::vector<MsgFrame> msgs_;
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
  checker.Walk(true);
  checker.Walk(false);
  checker.Coverage();
  if (!sqi)
    faults.push_back("index file: expected \"" + basePath + ".sqi\", found none");
  checker.Index(sqi.get());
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

