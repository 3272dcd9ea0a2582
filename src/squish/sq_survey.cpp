// The survey of a Squish base: one reading of everything its files say about
// where its messages are (the base header, the index, both chains as their
// links run, and a walk of the frame area frame by frame, which finds the
// frames that a damaged link or frame header hides). The check reports what
// it found and the rebuild decides from it, so a fault the check sees is one
// the rebuild knows. Nothing here writes.
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>
#include <vector>

#include "msgapi/api_internal.h"
#include "platform/platform.h"
#include "squish/sq_types.h"
#include "util/bytes.h"

namespace sq {

bool SeqReader::Read(uint64_t at, void* out, size_t n) {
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

uint64_t SeqReader::FindSignature(uint64_t from, uint64_t to) {
  uint8_t sig[4];
  util::PutU32(sig, FRAME_SIGNATURE);
  std::vector<uint8_t> chunk(kBlock);
  for (uint64_t at = from; at + sizeof sig <= to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, to - at));
    if (!Direct(at, chunk.data(), n)) return to;
    for (size_t i = 0; i + sizeof sig <= n; ++i)
      if (std::memcmp(chunk.data() + i, sig, sizeof sig) == 0) return at + i;
    if (at + n >= to) break;
    at += n - (sizeof sig - 1);
  }
  return to;
}

bool SeqReader::Direct(uint64_t at, void* out, size_t n) {
  if (n == 0) return true;
  return f_.Seek(static_cast<int64_t>(at), platform::Whence::Begin) == static_cast<int64_t>(at) &&
         f_.Read(out, n) == static_cast<int64_t>(n);
}

BaseSurvey::BaseSurvey(platform::File& sqd, uint64_t fileLen, const BASEHDR& bh, uint32_t hdr,
                       std::vector<IDXREC> idx)
    : r_(sqd), bh_(bh), fileLen_(fileLen), limit_(std::min<uint64_t>(fileLen, FOFS_LIMIT)),
      hdr_(hdr), idx_(std::move(idx)) {}

SurveyFrame* BaseSurvey::AtNamed(FOFS fo) {
  if (SurveyFrame* s = At(fo)) return s;
  if (fo < BASEHDR_SIZE || uint64_t{fo} + FRAMEHDR_SIZE > limit_ || frames_.count(fo)) return nullptr;
  uint8_t raw[FRAMEHDR_SIZE];
  if (!r_.Read(fo, raw, sizeof raw)) return nullptr;
  FRAMEHDR fh = FrameHdrDecode(raw);
  if (fh.wKind != FK_MSG && fh.wKind != FK_BUSY) return nullptr;
  const uint64_t end = uint64_t{fo} + hdr_ + fh.dwCapacity;
  if (end > limit_ || (end != limit_ && end != bh_.foEof && At(static_cast<FOFS>(end)) == nullptr))
    return nullptr;
  fh.dwSignature = FRAME_SIGNATURE;
  SurveyFrame* s = Load(fo, fh);
  if (!HoldsWholeMessage(*s)) {
    frames_.erase(fo);
    return nullptr;
  }
  s->sigLost = true;
  return s;
}

SurveyFrame* BaseSurvey::At(FOFS fo) {
  if (fo < BASEHDR_SIZE || uint64_t{fo} + FRAMEHDR_SIZE > limit_) return nullptr;
  auto it = frames_.find(fo);
  if (it != frames_.end()) return &it->second;
  if (bad_.count(fo)) return nullptr;
  uint8_t raw[FRAMEHDR_SIZE];
  if (!r_.Read(fo, raw, sizeof raw)) {
    bad_.insert(fo);
    return nullptr;
  }
  const FRAMEHDR fh = FrameHdrDecode(raw);
  if (fh.dwSignature != FRAME_SIGNATURE) {
    bad_.insert(fo);
    return nullptr;
  }
  return Load(fo, fh);
}

SurveyFrame* BaseSurvey::Known(FOFS fo) {
  auto it = frames_.find(fo);
  return it == frames_.end() ? nullptr : &it->second;
}

SurveyFrame* BaseSurvey::Load(FOFS fo, const FRAMEHDR& fh) {
  SurveyFrame s;
  s.fo = fo;
  s.fh = fh;
  uint8_t info[MSGINFO_SIZE];
  if (uint64_t{fo} + hdr_ + MSGINFO_SIZE <= fileLen_ && r_.Read(fo + hdr_, info, sizeof info)) {
    const MSGINFO mi = MsgInfoDecode(info);
    s.haveInfo = true;
    s.attrib = mi.dwAttrib;
    s.frameUid = mi.dwFrameUid;
    s.storedUid = (mi.dwAttrib & ATTR_FRAME_UID) ? mi.dwFrameUid : 0;
    char to[sizeof mi.szTo + 1] = {};
    std::memcpy(to, mi.szTo, sizeof mi.szTo);
    s.hash = NameHash(to) | ((mi.dwAttrib & ATTR_RECEIVED) ? 0x80000000u : 0u);
  }
  return &frames_.emplace(fo, s).first->second;
}

uint64_t BaseSurvey::End(const SurveyFrame& s) const { return uint64_t{s.fo} + hdr_ + s.fh.dwCapacity; }

bool BaseSurvey::HoldsWholeMessage(const SurveyFrame& s) const {
  const FRAMEHDR& fh = s.fh;
  return s.haveInfo && fh.dwMsgSize <= fh.dwCapacity &&
         uint64_t{fh.dwMsgSize} >= uint64_t{MSGINFO_SIZE} + fh.dwCtrlSize &&
         uint64_t{s.fo} + hdr_ + fh.dwMsgSize <= fileLen_ && End(s) <= FOFS_LIMIT;
}

void BaseSurvey::Run() {
  for (size_t i = 0; i < idx_.size(); ++i) {
    const IDXREC& rec = idx_[i];
    if (rec.foFrame == 0 || IsFillerRec(rec)) continue;
    if (SurveyFrame* s = AtNamed(rec.foFrame); s != nullptr && s->idxPos == 0)
      s->idxPos = static_cast<uint32_t>(i + 1);
  }
  WalkLinks(true);
  WalkLinks(false);
  WalkChain(true);
  WalkChain(false);
  WalkArea();
}

void BaseSurvey::WalkLinks(bool messages) {
  ChainWalk& w = messages ? msgLinks_ : freeLinks_;
  for (FOFS fo = messages ? bh_.foFirst : bh_.foFreeHead; fo != 0;) {
    w.at = fo;
    if (fo < BASEHDR_SIZE || fo >= bh_.foEof) {
      w.end = ChainWalk::End::OutOfRange;
      return;
    }
    if (auto seen = linkSeen_.find(fo); seen != linkSeen_.end()) {
      w.end = ChainWalk::End::Seen;
      w.seenOnMessages = seen->second.first;
      w.seenPos = seen->second.second;
      return;
    }
    if (uint64_t{fo} + FRAMEHDR_SIZE > fileLen_) {
      w.end = ChainWalk::End::Short;
      w.got = static_cast<int64_t>(fileLen_ > fo ? fileLen_ - fo : 0);
      return;
    }
    uint8_t raw[FRAMEHDR_SIZE];
    if (!r_.Read(fo, raw, sizeof raw)) {
      w.end = ChainWalk::End::Short;
      w.got = 0;
      return;
    }
    const FRAMEHDR fh = FrameHdrDecode(raw);
    if (fh.dwSignature != FRAME_SIGNATURE) {
      w.end = ChainWalk::End::NoSignature;
      w.signature = fh.dwSignature;
      return;
    }
    SurveyFrame* s = Known(fo);
    if (s == nullptr || s->sigLost) s = Load(fo, fh);
    w.frames.push_back(fo);
    linkSeen_[fo] = {messages, static_cast<uint32_t>(w.frames.size())};
    fo = fh.foNextFrame;
  }
  w.end = ChainWalk::End::Tail;
  w.at = 0;
}

// The chains as the rebuild takes them: as far as their frames are of the
// chain's kind (a kind byte damaged on a frame that still holds a whole
// message counts as a message), past the frame area's recorded end while the
// file has the frames, and through a frame header that lost only its
// signature. Never loops.
void BaseSurvey::WalkChain(bool messages) {
  std::vector<FOFS>& out = messages ? msgChain_ : freeChain_;
  for (FOFS fo = messages ? bh_.foFirst : bh_.foFreeHead; fo != 0;) {
    SurveyFrame* s = messages ? AtNamed(fo) : At(fo);
    if (s == nullptr || s->chainPos != 0 || s->freePos != 0) break;
    if (messages) {
      const bool kindOk = s->fh.wKind == FK_MSG || s->fh.wKind == FK_BUSY;
      if (!kindOk && !(s->fh.wKind != FK_FREE && HoldsWholeMessage(*s))) break;
      s->chainPos = static_cast<uint32_t>(out.size() + 1);
    } else {
      if (s->fh.wKind != FK_FREE) break;
      s->freePos = static_cast<uint32_t>(out.size() + 1);
    }
    out.push_back(fo);
    fo = s->fh.foNextFrame;
  }
}

// Frames end to end from the base header; past one that cannot be read, the
// walk goes on at the next frame something names (a link, the index, a chain
// end) or a search for the frame signature finds.
void BaseSurvey::WalkArea() {
  std::vector<FOFS> named;
  for (const IDXREC& rec : idx_)
    if (rec.foFrame != 0 && !IsFillerRec(rec)) named.push_back(rec.foFrame);
  for (FOFS fo : {bh_.foFirst, bh_.foLast, bh_.foFreeHead, bh_.foFreeTail}) named.push_back(fo);
  for (const auto& [fo, s] : frames_) {
    named.push_back(fo);
    named.push_back(s.fh.foNextFrame);
    named.push_back(s.fh.foPrevFrame);
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  uint64_t pos = BASEHDR_SIZE;
  while (pos + FRAMEHDR_SIZE <= limit_) {
    SurveyFrame* s = At(static_cast<FOFS>(pos));
    if (s != nullptr && End(*s) <= limit_) {
      s->walked = true;
      pos = End(*s);
      continue;
    }
    uint64_t next = limit_;
    for (auto it = std::upper_bound(named.begin(), named.end(), static_cast<FOFS>(pos));
         it != named.end(); ++it) {
      if (At(*it) != nullptr) {
        next = *it;
        break;
      }
    }
    for (uint64_t from = pos + 1; from < next;) {
      const uint64_t hit = r_.FindSignature(from, next);
      if (hit >= next) break;
      if (At(static_cast<FOFS>(hit)) != nullptr) {
        next = hit;
        break;
      }
      from = hit + 1;
    }
    unreadable_.emplace_back(pos, next);
    pos = next;
  }
}

}  // namespace sq
