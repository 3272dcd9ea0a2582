// Mending a base that a crash, a power loss, a failed write or damage left
// half-way.
//
// A rebuild decides from the survey of the base (sq_survey.cpp): the old
// index, both chains, and a walk of the frame area frame by frame, which
// finds every frame that a damaged link or header hides. A frame is a message
// when any of these names it as one and its message can be read whole;
// nothing that could be a kept message is freed on a guess, and no frame is
// laid out over another that is kept.
//
// UIDs: a message keeps the UID that its index record and its stored copy
// agree on; where they differ, the one that fits between the stored UIDs of
// its neighbours on the chain (a torn record may pair one message's frame with
// another's UID; a damaged copy does not fit), else the one that fits between
// its neighbours in the index, below dwNextUid; a message that neither binds
// gets a new UID above all others. A counted record without a frame or hash is
// a message being written: the frame linked for it is left as it is, bound
// only when its stored UID is that record's. Frames that hold no message: a
// freed message's old header in a frame taken again (older than the message
// before it on the chain), a replacement's frame not yet bound beside the old
// form its record still names, and a frame on no chain without a UID of its
// own; they and every stretch no kept frame covers become the free chain.
//
// The writes keep every message reachable whatever moment they stop at: first
// the message chain (which only gains), then the index, then the free frames,
// then the base header, each step synced before the next.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "msgapi/api_internal.h"
#include "platform/platform.h"
#include "squish/sq_types.h"
#include "util/bytes.h"
#include "util/fs.h"
#include "util/text.h"

namespace sq {

namespace {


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

void Note(std::vector<std::string>* notes, std::string text) {
  if (notes != nullptr) notes->push_back(std::move(text));
}

}  // namespace

bool FreeChainSound(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  // Freed frames mostly lie in file order: one buffer serves many of them.
  SeqReader r(*sd->hSqd);
  const uint64_t bound = MaxFrames(sd);
  FOFS prev = 0;
  uint64_t steps = 0;
  for (FOFS fo = sd->foFreeHead; fo != 0; ++steps) {
    uint8_t raw[FRAMEHDR_SIZE];
    if (steps > bound || fo < BASEHDR_SIZE || fo >= sd->foEof) return false;
    if (!r.Read(fo, raw, sizeof raw)) return true;  // says nothing about the base
    const FRAMEHDR fh = FrameHdrDecode(raw);
    if (fh.dwSignature != FRAME_SIGNATURE || fh.wKind != FK_FREE || fh.foPrevFrame != prev ||
        fh.foNextFrame == fo)
      return false;
    prev = fo;
    fo = fh.foNextFrame;
  }
  return prev == sd->foFreeTail;
}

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
    MSGNUM i = 0;
    const FOFS eof = sd->foEof;
    const MSGUID next = sd->dwNextUid;
    if (!damaged) {
      IdxEachRecord(hix, [&](const IDXREC& rec) {
        if (++i > n) return false;
        const bool frameOk = rec.foFrame == 0 ? !IsFillerRec(rec)
                                              : rec.foFrame >= BASEHDR_SIZE && rec.foFrame < eof;
        if (!frameOk || rec.dwUid <= prev || rec.dwUid >= next) damaged = true;
        prev = rec.dwUid;
        if (i == 1 && rec.foFrame != 0 && rec.foFrame != sd->foFirst) damaged = true;
        if (i == n && rec.foFrame != 0 && rec.foFrame != sd->foLast) damaged = true;
        return !damaged;
      });
      if (i < n) damaged = true;  // fewer records than the count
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
  if (!damaged && hix->cBufferNest != 0) damaged = !FreeChainSound(ha);
  return damaged;
}

uint16_t RebuildBase(HAREA ha, bool dryRun, RepairCounts* out, std::vector<std::string>* notes) {
  SQDATA* sd = Sqd(ha);
  LIB_CHECK(sd->cLockHolds != 0 || api::Setup().wSharePresent == 0, "Sqd->cLockHolds", "sq_heal");
  LIB_CHECK(sd->pending.empty(), "Sqd->pending.empty()", "sq_heal");
  platform::File& f = *sd->hSqd;
  RepairCounts counts;
  counts.msgsBefore = ha->dwMsgTotal;
  if (out != nullptr) *out = counts;
  // Where frames start cannot be known without the frame header's size, and
  // offsets at or past 2 GB are none a file of this kind can hold.
  if (sd->wFrameHdrSize < FRAMEHDR_SIZE || uint64_t{sd->foEof} > FOFS_LIMIT) {
    Note(notes, util::Format("base header: wFrameHdrSize %u, foEof %u: the frames cannot be found; "
                             "nothing changed", sd->wFrameHdrSize, sd->foEof));
    apiErr = AE_READ;
    return 0;
  }
  const int64_t fileLen = f.Seek(0, platform::Whence::End);
  if (fileLen < 0) {
    apiErr = AE_READ;
    return 0;
  }
  std::vector<IDXREC> oldRecords;
  if (!ReadIndex(ha, oldRecords)) {
    apiErr = AE_READ;
    return 0;
  }
  BaseSurvey sv(f, static_cast<uint64_t>(fileLen), SqdMemoryToBase(ha), sd->wFrameHdrSize,
                std::move(oldRecords));
  sv.Run();
  std::map<FOFS, SurveyFrame>& frames = sv.frames();
  const uint64_t hdr = sv.hdr();
  auto end = [&](const SurveyFrame& s) { return sv.End(s); };

  // 1. The frames that hold messages; where two overlap, the one more
  // witnesses name wins and the other is left as it is.
  struct Cand {
    SurveyFrame* s;
    int strength;
  };
  std::vector<Cand> cands;
  std::vector<FOFS> notWhole;   // frames named as messages that cannot be read whole
  std::vector<FOFS> keepAside;  // whole messages that cannot be numbered: never written over
  for (auto& [fo, s] : frames) {
    if (s.fh.wKind == FK_FREE) continue;
    const bool kindOk = s.fh.wKind == FK_MSG || s.fh.wKind == FK_BUSY;
    const bool witnessed = s.chainPos != 0 || s.idxPos != 0;
    if (sv.HoldsWholeMessage(s) && (kindOk || witnessed)) {
      cands.push_back({&s, (s.idxPos != 0 ? 2 : 0) + (s.chainPos != 0 ? 1 : 0)});
    } else if (kindOk || witnessed) {
      notWhole.push_back(fo);
    }
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Cand& a, const Cand& b) { return a.strength > b.strength; });
  std::map<uint64_t, uint64_t> taken;  // extents kept: start -> end
  auto overlapsTaken = [&](uint64_t from, uint64_t to) {
    auto it = taken.upper_bound(from);
    if (it != taken.end() && it->first < to) return true;
    if (it != taken.begin() && std::prev(it)->second > from) return true;
    return false;
  };
  std::unordered_set<FOFS> isMsg;
  for (const Cand& c : cands) {
    const uint64_t from = c.s->fo, to = std::min<uint64_t>(end(*c.s), FOFS_LIMIT);
    if (overlapsTaken(from, to)) {
      Note(notes, util::Format("frame %u: overlaps a message frame that is kept: not kept", c.s->fo));
      continue;
    }
    taken[from] = to;
    isMsg.insert(c.s->fo);
  }

  // 2. The messages in order, with their UIDs.
  const MSGUID oldNext = sd->dwNextUid;
  auto valid = [&](MSGUID u) { return u != 0 && u != IDX_FILLER_UID && u < oldNext; };
  struct Entry {
    FOFS fo = 0;      // the frame bound to it, 0 for a message being written
    FOFS paired = 0;  // a frame linked for a message being written, not bound
    MSGUID uid = 0;
    uint32_t hash = IDX_NO_HASH;
    bool inFlight = false;
  };
  std::vector<Entry> entries;
  std::unordered_set<MSGUID> used;
  std::unordered_set<FOFS> placed;
  const std::vector<IDXREC>& oldIdx = sv.idx();
  {
    // The UID that the record and the stored copy agree on is sure. A message
    // takes the first of the two that rises above the one before and does not
    // pass the next sure UID; failing both, the next UID after the one before
    // when that still fits (the message keeps its place), else none.
    std::vector<MSGUID> sureAt(oldIdx.size(), 0);
    for (size_t i = 0; i < oldIdx.size(); ++i) {
      const IDXREC& rec = oldIdx[i];
      if (IsWritingRec(rec) && valid(rec.dwUid)) {
        sureAt[i] = rec.dwUid;
      } else if (isMsg.count(rec.foFrame) && frames[rec.foFrame].storedUid == rec.dwUid &&
                 valid(rec.dwUid)) {
        sureAt[i] = rec.dwUid;
      }
    }
    const std::vector<FOFS>& walk = sv.msgChain();
    auto storedAt = [&](size_t pos) -> MSGUID {  // 1-based place on the chain
      if (pos == 0 || pos > walk.size()) return 0;
      const MSGUID u = frames[walk[pos - 1]].storedUid;
      return valid(u) ? u : 0;
    };
    auto FitsChain = [&](const SurveyFrame& s, MSGUID c) {
      const MSGUID lo = storedAt(s.chainPos - 1), hi2 = storedAt(s.chainPos + 1);
      return (lo == 0 || lo < c) && (hi2 == 0 || c < hi2);
    };
    MSGUID prev = 0;
    size_t j = 0;  // the next sure record after i whose UID is above prev
    for (size_t i = 0; i < oldIdx.size(); ++i) {
      const IDXREC& rec = oldIdx[i];
      j = std::max(j, i + 1);
      while (j < oldIdx.size() && (sureAt[j] == 0 || sureAt[j] <= prev)) ++j;
      const MSGUID hi = j < oldIdx.size() ? sureAt[j] : oldNext;
      if (rec.foFrame == 0) {
        if (!IsWritingRec(rec)) continue;  // damage: the frame is found by its own UID
        if (valid(rec.dwUid) && rec.dwUid > prev && rec.dwUid <= hi && !used.count(rec.dwUid)) {
          Entry e;
          e.uid = rec.dwUid;
          e.hash = rec.dwHash;
          e.inFlight = true;
          entries.push_back(e);
          used.insert(e.uid);
          prev = e.uid;
        }
        continue;
      }
      if (!isMsg.count(rec.foFrame) || placed.count(rec.foFrame)) {
        // A record naming a free frame is a removal's left over: no note.
        const auto fr = frames.find(rec.foFrame);
        const bool freed = fr != frames.end() && fr->second.fh.wKind == FK_FREE;
        if (!isMsg.count(rec.foFrame) && !IsFillerRec(rec) && !freed)
          Note(notes, util::Format("index record %zu: names no message that can be read (frame %u): dropped",
                                   i + 1, rec.foFrame));
        continue;
      }
      SurveyFrame& s = frames[rec.foFrame];
      if (s.idxPos != i + 1) continue;
      MSGUID uid = 0;
      // The stored copy first: a record torn by a write cut short may name one
      // frame with another message's UID; the frame's own copy is its own. On
      // the chain, whose order a power loss does not undo, the UID must fit
      // between the stored UIDs of the frames beside it there (the record's
      // place may be wrong); off it, between the records beside it.
      auto usable = [&](MSGUID c) { return valid(c) && !used.count(c); };
      const bool inOrderStored = s.storedUid > prev && s.storedUid <= hi;
      const bool inOrderRec = rec.dwUid > prev && rec.dwUid <= hi;
      if (usable(s.storedUid) && s.storedUid == rec.dwUid) {
        uid = s.storedUid;  // both agree
      } else if (usable(s.storedUid) && usable(rec.dwUid) && s.chainPos != 0 &&
                 FitsChain(s, s.storedUid) != FitsChain(s, rec.dwUid)) {
        uid = FitsChain(s, s.storedUid) ? s.storedUid : rec.dwUid;
      } else if (usable(s.storedUid) && (inOrderStored || (s.chainPos != 0 && FitsChain(s, s.storedUid)))) {
        uid = s.storedUid;
      } else if (usable(rec.dwUid) && inOrderRec && (s.chainPos != 0 || !usable(s.storedUid))) {
        // Off the chain nothing confirms the record against the frame's own
        // UID, which then wins (placed by it below).
        uid = rec.dwUid;
      }
      // A frame without a UID of its own, or whose own is another message's,
      // keeps its place with the next UID; one whose own UID is free but
      // does not fit here is in a record left at the wrong place (a torn
      // index write) and is placed by that UID below.
      const bool ownFree = valid(s.storedUid) && !used.count(s.storedUid);
      if (uid == 0 && !ownFree && prev + 1 < hi && !used.count(prev + 1)) uid = prev + 1;
      if (uid == 0) continue;  // numbered below with the frames nothing binds
      Entry e;
      e.fo = s.fo;
      e.uid = uid;
      e.hash = s.hash;
      uid = std::max(uid, prev);
      entries.push_back(e);
      used.insert(uid);
      placed.insert(s.fo);
      prev = uid;
    }
  }
  // The frames the index does not bind: chain order first, then the file's.
  std::vector<SurveyFrame*> unbound;
  for (FOFS fo : sv.msgChain())
    if (isMsg.count(fo) && !placed.count(fo)) unbound.push_back(&frames[fo]);
  for (auto& [fo, s] : frames)
    if (isMsg.count(fo) && !placed.count(fo) && s.chainPos == 0) unbound.push_back(&s);
  auto inFlightFor = [&](MSGUID uid) -> Entry* {
    for (Entry& e : entries)
      if (e.inFlight && e.fo == 0 && e.uid == uid) return &e;
    return nullptr;
  };
  auto firstUnpaired = [&]() -> Entry* {
    for (Entry& e : entries)
      if (e.inFlight && e.fo == 0 && e.paired == 0) return &e;
    return nullptr;
  };
  std::vector<SurveyFrame*> toNumber;
  std::vector<FOFS> toFree;  // frames that hold no message after all
  // A frame whose stored UID is a counted record's: that message, bound.
  for (SurveyFrame* s : unbound) {
    if (s->fh.wKind == FK_BUSY && s->chainPos == 0) continue;  // an old form, below
    if (Entry* e = valid(s->storedUid) ? inFlightFor(s->storedUid) : nullptr) {
      if (e->paired != 0) toFree.push_back(e->paired);
      e->fo = s->fo;
      e->paired = 0;
      e->hash = s->fh.wKind == FK_BUSY ? IDX_NO_HASH : s->hash;
      placed.insert(s->fo);
    }
  }
  for (SurveyFrame* s : unbound) {
    if (placed.count(s->fo)) continue;
    const bool oldForm = s->fh.wKind == FK_BUSY && s->chainPos == 0;
    if (oldForm) {
      // The old form of a rewrite that a crash cut short: it stands in for the
      // new frame until that one is bound, and is stale once it is.
      if (Entry* e = valid(s->storedUid) ? inFlightFor(s->storedUid) : nullptr) {
        if (e->paired != 0) toFree.push_back(e->paired);
        e->fo = s->fo;
        e->paired = 0;
        e->hash = s->hash;
        e->inFlight = false;
        placed.insert(s->fo);
        continue;
      }
      if (used.count(s->storedUid)) {
        toFree.push_back(s->fo);
        isMsg.erase(s->fo);
        continue;
      }
    }
    // A frame linked for a message being written: left as it is.
    if (s->chainPos != 0) {
      if (Entry* e = firstUnpaired()) {
        e->paired = s->fo;
        placed.insert(s->fo);
        Note(notes, util::Format("frame %u: may be a message that another program is writing: left as it is",
                                 s->fo));
        continue;
      }
    }
    toNumber.push_back(s);
  }
  // The rest keep a stored UID that no other message has; otherwise they get
  // new UIDs above all others.
  // The UID of the nearest message before a frame on the chain whose UID its
  // own stored copy confirms (0 when there is none).
  std::unordered_map<FOFS, MSGUID> sureAtFrame;
  for (const Entry& e : entries)
    if (e.fo != 0 && frames[e.fo].storedUid == e.uid) sureAtFrame[e.fo] = e.uid;
  auto sureBefore = [&](const SurveyFrame& s) -> MSGUID {
    const std::vector<FOFS>& chainWalk = sv.msgChain();
    for (size_t i = s.chainPos - 1; i-- > 0;)
      if (auto it = sureAtFrame.find(chainWalk[i]); it != sureAtFrame.end()) return it->second;
    return 0;
  };
  MSGUID nextUid = oldNext;
  for (const Entry& e : entries) nextUid = std::max<MSGUID>(nextUid, e.uid + 1);
  std::vector<SurveyFrame*> fresh;
  std::vector<Entry> byStoredUid;
  // A message whose frame is marked for rewriting but still named by its
  // record, off the chain: a replacement that stopped before its record was
  // written. Its old form is whole and kept; the new frame that took its
  // place between the same neighbours is not yet a message.
  // Also a message's frame that its record still names, off the chain, whose
  // place between the same neighbours a frame without a UID of its own, or
  // with the message's, took: the replacement's writes were cut short before
  // its header record was written or its record bound.
  std::vector<const SurveyFrame*> oldForms;
  for (const Entry& e : entries)
    if (e.fo != 0 && !e.inFlight && frames[e.fo].chainPos == 0) oldForms.push_back(&frames[e.fo]);
  auto replacesOldForm = [&](const SurveyFrame& s) {
    for (const SurveyFrame* m : oldForms) {
      const FOFS chainBefore = s.chainPos > 1 ? sv.msgChain()[s.chainPos - 2] : 0;
      const bool samePlace =
          (chainBefore != 0 && chainBefore == m->fh.foPrevFrame) ||
          (s.fh.foPrevFrame != 0 && s.fh.foPrevFrame == m->fh.foPrevFrame) ||
          (s.fh.foNextFrame != 0 && s.fh.foNextFrame == m->fh.foNextFrame) ||
          (s.fo == sd->foFirst && m->fh.foPrevFrame == 0) || (s.fo == sd->foLast && m->fh.foNextFrame == 0);
      const bool noOwnUid = !valid(s.storedUid) || s.storedUid == m->storedUid;
      if (samePlace && (m->fh.wKind == FK_BUSY || noOwnUid)) return true;
    }
    return false;
  };
  uint32_t lastBoundPos = 0;  // the chain's last frame that a record binds
  for (const Entry& e : entries)
    if (e.fo != 0) lastBoundPos = std::max(lastBoundPos, frames[e.fo].chainPos);
  for (SurveyFrame* s : toNumber) {
    if (s->chainPos != 0 && replacesOldForm(*s)) {
      toFree.push_back(s->fo);
      Note(notes, util::Format("frame %u: a replacement not yet bound: freed, the old form kept", s->fo));
      continue;
    }
    const bool own = valid(s->storedUid) && !used.count(s->storedUid);
    // On the chain after a message whose own stored UID is higher: what a
    // freed frame keeps of its last message after it was taken again (new
    // messages go after the last). It holds no message. A UID that another
    // message has is no proof of that: such a frame is kept under a new UID.
    if (own && s->chainPos != 0 && s->storedUid < sureBefore(*s)) {
      toFree.push_back(s->fo);
      Note(notes, util::Format("frame %u: holds a freed message's old header (UID %u): freed", s->fo,
                               s->storedUid));
      continue;
    }
    // A frame that neither chain nor index names and that carries no UID of
    // its own is a deletion cut short or a new frame whose writes were cut
    // short before it was linked (every message this library writes stores
    // its UID): no kept message is lost by freeing it. The same holds for
    // such a frame after the last message of the chain, where new frames go.
    if (!valid(s->storedUid) && (s->chainPos == 0 || s->chainPos > lastBoundPos)) {
      toFree.push_back(s->fo);
      Note(notes, util::Format("frame %u: a frame written or freed only in part: freed", s->fo));
      continue;
    }
    // Off both chains and out of the index, with the stored UID of a message
    // kept whose own frame confirms it: a second copy (a replacement's frame
    // that was never linked, or one freed only in part).
    if (!own && valid(s->storedUid) && s->chainPos == 0 && s->idxPos == 0 &&
        std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
          return e.fo != 0 && e.uid == s->storedUid && frames[e.fo].storedUid == e.uid;
        })) {
      toFree.push_back(s->fo);
      Note(notes, util::Format("frame %u: a second copy of UID %u on no chain: freed", s->fo, s->storedUid));
      continue;
    }
    if (!own) {
      fresh.push_back(s);
      continue;
    }
    Entry e;
    e.fo = s->fo;
    e.uid = s->storedUid;
    e.hash = s->hash;
    used.insert(e.uid);
    sureAtFrame[e.fo] = e.uid;
    byStoredUid.push_back(e);
  }
  entries.insert(entries.end(), byStoredUid.begin(), byStoredUid.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.uid < b.uid; });
  for (SurveyFrame* s : fresh) {
    // The UID must stay below the last value, after which counts would wrap.
    if (nextUid == 0 || nextUid >= IDX_FILLER_UID - 1) {
      isMsg.erase(s->fo);
      keepAside.push_back(s->fo);  // its bytes stay where they are, on no chain
      Note(notes, util::Format("frame %u: a message without a UID, and none is left to give: left as it is",
                               s->fo));
      continue;
    }
    Entry e;
    e.fo = s->fo;
    e.uid = nextUid++;
    e.hash = s->hash;
    entries.push_back(e);
    Note(notes, util::Format("frame %u: a message that nothing numbered: kept as UID %u", s->fo, e.uid));
  }
  // A frame linked for a counted message being written, not yet whole.
  for (FOFS fo : sv.msgChain()) {
    if (isMsg.count(fo) || placed.count(fo)) continue;
    if (Entry* e = firstUnpaired()) {
      e->paired = fo;
      placed.insert(fo);
      Note(notes, util::Format("frame %u: may be a message that another program is writing: left as it is",
                               fo));
    }
  }
  for (FOFS fo : notWhole)
    if (!placed.count(fo)) Note(notes, util::Format("frame %u: its message cannot be read whole", fo));
  for (FOFS fo : toFree) isMsg.erase(fo);
  // The frames the chain will hold, in order.
  std::vector<FOFS> chain;
  std::vector<IDXREC> idx;
  for (const Entry& e : entries) {
    const FOFS fo = e.fo != 0 ? e.fo : e.paired;
    if (fo != 0) chain.push_back(fo);
    const bool busy = e.fo != 0 && frames[e.fo].fh.wKind == FK_BUSY && frames[e.fo].chainPos != 0 &&
                      e.inFlight;
    if (e.fo == 0 || busy) {
      idx.push_back(IDXREC{0, e.uid, e.hash});
    } else {
      idx.push_back(IDXREC{e.fo, e.uid, e.hash});
    }
  }
  counts.msgsAfter = static_cast<uint32_t>(idx.size());

  // 3. The free chain: the frames already on it in their order, then every
  // other frame that holds no message, cut short where it would run into a
  // frame that is kept.
  std::map<uint64_t, uint64_t> reserved;
  for (FOFS fo : chain) reserved[fo] = std::min<uint64_t>(end(frames[fo]), FOFS_LIMIT);
  for (FOFS fo : keepAside) reserved[fo] = std::min<uint64_t>(end(frames[fo]), FOFS_LIMIT);
  std::unordered_set<FOFS> isFreeCand;
  for (auto& [fo, s] : frames) {
    if (isMsg.count(fo) || reserved.count(fo)) continue;
    const bool dead = s.fh.wKind == FK_FREE ||
                      (s.fh.wKind != FK_MSG && s.fh.wKind != FK_BUSY && s.fh.dwMsgSize == 0);
    if (dead || std::find(toFree.begin(), toFree.end(), fo) != toFree.end()) isFreeCand.insert(fo);
  }
  std::map<FOFS, uint32_t> freeCap;  // chosen free frames and their capacity
  {
    std::map<uint64_t, uint64_t> occupied = reserved;
    for (auto& [fo, s] : frames) {
      if (!isFreeCand.count(fo)) continue;
      const uint64_t from = fo;
      uint64_t to = std::min<uint64_t>(end(s), sv.limit());
      auto after = occupied.upper_bound(from);
      if (after != occupied.begin() && std::prev(after)->second > from) continue;  // header inside
      if (after != occupied.end() && after->first < to) to = after->first;
      if (to < from + hdr) continue;
      freeCap[fo] = static_cast<uint32_t>(to - from - hdr);
      occupied[from] = to;
    }
  }
  std::vector<FOFS> freeList;
  for (FOFS fo : sv.freeChain())
    if (freeCap.count(fo)) freeList.push_back(fo);
  for (const auto& [fo, cap] : freeCap)
    if (frames[fo].freePos == 0) freeList.push_back(fo);

  // 4. The end of the frame area: as it was, unless frames kept lie past it
  // or it lies past the file's end.
  uint64_t newEof = sd->foEof;
  uint64_t lastEnd = BASEHDR_SIZE;
  for (FOFS fo : chain) lastEnd = std::max<uint64_t>(lastEnd, end(frames[fo]));
  for (FOFS fo : keepAside) lastEnd = std::max<uint64_t>(lastEnd, end(frames[fo]));
  for (FOFS fo : freeList) lastEnd = std::max<uint64_t>(lastEnd, uint64_t{fo} + hdr + freeCap[fo]);
  // Past the file's end the area ends after the last frame kept: a damaged
  // frame beyond that stays outside it, its bytes as they are.
  if (newEof > static_cast<uint64_t>(fileLen)) newEof = lastEnd;
  newEof = std::max(newEof, lastEnd);

  std::unordered_map<FOFS, uint32_t> grow;  // capacity a kept frame gains
  // Every stretch of the area that no frame kept covers (a frame whose message
  // cannot be read whole, bytes where no frame header can be read) becomes a
  // free frame: only its first bytes get a frame header, the rest stay as
  // they are until the frame is taken again. A stretch too short for a frame
  // header joins the free frame before it.
  {
    std::map<uint64_t, uint64_t> covered = reserved;
    for (const auto& [fo, cap] : freeCap) covered[fo] = uint64_t{fo} + hdr + cap;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t cursor = BASEHDR_SIZE;
    for (const auto& [from, to] : covered) {
      if (from > cursor) gaps.emplace_back(cursor, from);
      cursor = std::max(cursor, to);
    }
    if (cursor < newEof) gaps.emplace_back(cursor, newEof);
    for (const auto& gap : gaps) {
      const uint64_t from = gap.first, to = gap.second;
      const FOFS at = static_cast<FOFS>(from);
      if (to - from >= hdr) {
        SurveyFrame& made = frames[at];
        if (made.fo == 0) {
          made.fo = at;
          made.fh.wKind = 0xFFFF;  // no frame was there: its header is written
        }
        made.freePos = 0;
        freeCap[at] = static_cast<uint32_t>(to - from - hdr);
        freeList.push_back(at);
        Note(notes, util::Format("bytes %llu..%llu: no message that can be read whole: made a free frame",
                                 static_cast<unsigned long long>(from),
                                 static_cast<unsigned long long>(to - 1)));
        continue;
      }
      auto before = std::find_if(freeCap.begin(), freeCap.end(), [&](const auto& fc) {
        return uint64_t{fc.first} + hdr + fc.second == from;
      });
      if (before != freeCap.end()) {
        before->second += static_cast<uint32_t>(to - from);
        continue;
      }
      // Else the message frame before it takes the bytes as room it does not use.
      auto kept = std::find_if(chain.begin(), chain.end(),
                               [&](FOFS fo) { return end(frames[fo]) + grow[fo] == from; });
      if (kept != chain.end()) {
        grow[*kept] += static_cast<uint32_t>(to - from);
        continue;
      }
      // No frame can own these bytes: no sound layout exists, and nothing is
      // written.
      Note(notes, util::Format("bytes %llu..%llu: too few for a frame header of %llu bytes, and no frame "
                               "before them: nothing changed",
                               static_cast<unsigned long long>(from), static_cast<unsigned long long>(to - 1),
                               static_cast<unsigned long long>(hdr)));
      apiErr = AE_READ;
      return 0;
    }
  }

  // What changes.
  struct Write {
    FOFS fo;
    FRAMEHDR fh;
  };
  std::vector<Write> msgWrites, freeWrites;
  for (size_t i = 0; i < chain.size(); ++i) {
    const SurveyFrame& s = frames[chain[i]];
    FRAMEHDR fh = s.fh;
    fh.foPrevFrame = i > 0 ? chain[i - 1] : 0;
    fh.foNextFrame = i + 1 < chain.size() ? chain[i + 1] : 0;
    if (auto g = grow.find(s.fo); g != grow.end()) fh.dwCapacity += g->second;
    const bool keepBusy = s.fh.wKind == FK_BUSY && s.chainPos != 0 &&
                          std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
                            return (e.paired == s.fo) || (e.fo == s.fo && e.inFlight);
                          });
    const bool pairedFrame = std::any_of(entries.begin(), entries.end(),
                                         [&](const Entry& e) { return e.paired == s.fo; });
    if (!keepBusy && !pairedFrame) fh.wKind = FK_MSG;
    if (s.sigLost || std::memcmp(&fh, &s.fh, sizeof fh) != 0) msgWrites.push_back({s.fo, fh});
  }
  for (size_t i = 0; i < freeList.size(); ++i) {
    const SurveyFrame& s = frames[freeList[i]];
    FRAMEHDR fh = s.fh;
    fh.dwSignature = FRAME_SIGNATURE;
    fh.wKind = FK_FREE;
    fh.dwMsgSize = 0;
    fh.dwCtrlSize = 0;
    fh.dwCapacity = freeCap[freeList[i]];
    fh.foPrevFrame = i > 0 ? freeList[i - 1] : 0;
    fh.foNextFrame = i + 1 < freeList.size() ? freeList[i + 1] : 0;
    if (s.freePos == 0) ++counts.framesFreed;
    if (std::memcmp(&fh, &s.fh, sizeof fh) != 0) {
      freeWrites.push_back({s.fo, fh});
      if (s.freePos != 0) ++counts.freeLinksRewritten;
    }
  }
  // The stored UID copies that disagree with the UID kept.
  std::vector<std::pair<FOFS, MSGUID>> uidWrites;
  for (const Entry& e : entries) {
    if (e.fo == 0) continue;
    const SurveyFrame& s = frames[e.fo];
    if ((s.attrib & ATTR_FRAME_UID) && s.storedUid != e.uid) uidWrites.emplace_back(e.fo, e.uid);
  }
  const int64_t sqiLen = sd->hSqi->Seek(0, platform::Whence::End);
  const uint64_t fileRecs = sqiLen > 0 ? static_cast<uint64_t>(sqiLen) / IDXREC_SIZE : 0;
  for (size_t i = 0; i < idx.size(); ++i) {
    if (i >= oldIdx.size() || std::memcmp(&idx[i], &oldIdx[i], sizeof idx[i]) != 0)
      ++counts.recordsRewritten;
  }
  if (fileRecs > idx.size()) counts.recordsRewritten += static_cast<uint32_t>(fileRecs - idx.size());
  const bool lengthWrong = sqiLen != static_cast<int64_t>(idx.size() * IDXREC_SIZE);
  if (lengthWrong && fileRecs <= idx.size() && counts.recordsRewritten == 0) ++counts.recordsRewritten;
  counts.linksRewritten = static_cast<uint32_t>(msgWrites.size());
  counts.recordsRewritten += static_cast<uint32_t>(uidWrites.size());
  const FOFS newFirst = chain.empty() ? 0 : chain.front();
  const FOFS newLast = chain.empty() ? 0 : chain.back();
  const FOFS newFreeHead = freeList.empty() ? 0 : freeList.front();
  const FOFS newFreeTail = freeList.empty() ? 0 : freeList.back();
  counts.headerFields = (newFirst != sd->foFirst) + (newLast != sd->foLast) +
                        (newFreeHead != sd->foFreeHead) + (newFreeTail != sd->foFreeTail) +
                        (nextUid != sd->dwNextUid) + (counts.msgsAfter != ha->dwMsgTotal) +
                        (counts.msgsAfter != ha->dwMsgHighest) + (newEof != sd->foEof);
  if (out != nullptr) *out = counts;
  // A mend never writes a header that the next open would refuse (more
  // messages than a base may hold, say): then nothing is written at all.
  {
    BASEHDR after = SqdMemoryToBase(ha);
    after.dwMsgCount = after.dwTopMsg = counts.msgsAfter;
    after.dwNextUid = nextUid;
    after.foFirst = newFirst;
    after.foLast = newLast;
    after.foFreeHead = newFreeHead;
    after.foFreeTail = newFreeTail;
    after.foEof = static_cast<FOFS>(newEof);
    if (!BaseHdrAcceptable(after)) {
      Note(notes, util::Format("the mended base would hold %u messages, next UID %u: no open would accept "
                               "it; nothing changed",
                               counts.msgsAfter, nextUid));
      apiErr = AE_READ;
      return 0;
    }
  }
  if (dryRun || !counts.changed()) return 1;

  auto sync = [&](platform::File& file) {
    if (file.Sync()) return true;
    apiErr = AE_WRITE;
    return false;
  };
  // The frames kept past the file's end get their bytes.
  if (newEof > static_cast<uint64_t>(fileLen) && !f.SetLength(newEof)) {
    apiErr = AE_WRITE;
    return 0;
  }
  const FOFS oldEof = sd->foEof;
  sd->foEof = static_cast<FOFS>(newEof);  // frame writes are checked against it
  auto fail = [&](uint16_t err) {
    sd->foEof = oldEof;
    apiErr = err;
    return static_cast<uint16_t>(0);
  };
  for (const Write& w : msgWrites)
    if (!FrameHeaderStore(ha, w.fo, &w.fh)) return fail(AE_WRITE);
  // A message kept under another UID than its stored copy names keeps the copy
  // in step, or every later check would find the base damaged again.
  for (const auto& [fo, uid] : uidWrites) {
    uint8_t raw[MSGINFO_SIZE];
    const int64_t at = static_cast<int64_t>(fo) + static_cast<int64_t>(hdr);
    if (f.Seek(at, platform::Whence::Begin) != at ||
        f.Read(raw, sizeof raw) != static_cast<int64_t>(sizeof raw))
      return fail(AE_READ);
    MSGINFO mi = MsgInfoDecode(raw);
    mi.dwFrameUid = uid;
    MsgInfoEncode(mi, raw);
    if (f.Seek(at, platform::Whence::Begin) != at ||
        f.Write(raw, sizeof raw) != static_cast<int64_t>(sizeof raw))
      return fail(AE_WRITE);
  }
  if (!sync(f)) return fail(AE_WRITE);
  {
    platform::File& qi = *sd->hSqi;
    std::vector<uint8_t> raw(idx.size() * IDXREC_SIZE);
    for (size_t i = 0; i < idx.size(); ++i) IdxRecEncode(idx[i], raw.data() + i * IDXREC_SIZE);
    size_t done = 0;
    if (qi.Seek(0, platform::Whence::Begin) != 0) return fail(AE_WRITE);
    while (done < raw.size()) {
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(raw.size() - done, 0x8000));
      if (util::WriteBlock(qi, raw.data() + done, piece) != piece) return fail(AE_WRITE);
      done += piece;
    }
    if (!qi.SetLength(raw.size()) || !sync(qi)) return fail(AE_WRITE);
  }
  for (const Write& w : freeWrites)
    if (!FrameHeaderStore(ha, w.fo, &w.fh)) return fail(AE_WRITE);
  // Synced before the header names the chain's new ends, so that a power
  // loss cannot keep the ends and lose a link between them.
  if (!freeWrites.empty() && !sync(f)) return fail(AE_WRITE);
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
  // Announced only when something was written.
  if (counts.changed()) {
    sd->fRebuiltUnreported = 1;
    sd->dwRebuiltMsgs = counts.msgsAfter;
  }
  return 1;
}

int16_t SqdRepair(const char* szName, uint16_t fDryRun, AREAREPAIR* pr, AREANOTE pfnNote, void* pv) {
  HAREA ha = SqdAreaOpen(szName, AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) return -1;
  SQDATA* sd = Sqd(ha);
  RepairCounts counts;
  std::vector<std::string> notes;
  uint16_t ok = ByteLockTake(ha);
  if (ok) {
    // The header as it is now, under the lock.
    uint8_t buf[BASEHDR_SIZE];
    ok = SqdBaseLoad(ha, buf);
    const BASEHDR bh = BaseHdrDecode(buf);
    if (ok && !BaseHdrUsable(bh)) {
      notes.push_back("base header: values no base can have (a frame header under 28 bytes, or an "
                      "offset at or past 2 GB): nothing changed");
      apiErr = AE_READ;
      ok = 0;
    }
    if (ok) SqdBaseToMemory(ha, bh);
    ok = ok && RebuildBase(ha, fDryRun != 0, &counts, &notes);
  }
  {
    KeepError keep(!ok);
    if (sd->cLockHolds != 0) ByteLockDrop(ha);
    AreaClose(ha);
  }
  if (pfnNote != nullptr)
    for (const std::string& n : notes) pfnNote(n.c_str(), pv);
  pr->dwMsgsBefore = counts.msgsBefore;
  pr->dwMsgsAfter = counts.msgsAfter;
  pr->dwRecordsRewritten = counts.recordsRewritten;
  pr->dwLinksRewritten = counts.linksRewritten;
  pr->dwFramesFreed = counts.framesFreed;
  pr->dwHeaderFields = counts.headerFields;
  pr->dwFreeLinksRewritten = counts.freeLinksRewritten;
  pr->fChanged = counts.changed() ? 1 : 0;
  return ok ? 0 : -1;
}

}  // namespace sq
