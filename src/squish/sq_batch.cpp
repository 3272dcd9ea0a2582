// Removals written in batches, in an order that a crash cannot turn into loss.
//
// Under the area lock a removal is only decided (DecideRemoval): its index
// record leaves the index in memory, so later messages take the lower numbers
// at once, and its frame is queued. CommitRemovals then writes the batch:
//
//   1. the index: the records that moved down, and fillers after them; synced;
//   2. the message chain: each run of removed frames is unlinked by rewriting
//      the links of the kept frames on either side, then the base header
//      (count, chain ends, the free chain's new ends); synced;
//   3. the free chain: the removed frames, appended at its tail in order,
//      the new tail last.
//
// The invariant kept at every instant, whatever moment the process dies:
// every kept message is reachable through the index on disk (its record lies
// within the count the header gives) and along the message chain from the
// header's foFirst. Step 1 moves records only downwards, so a prefix of its
// write leaves each kept record at its old place or its new one; step 2
// rewrites only kept frames, never a removed frame's own links, so the chain
// walked from foFirst still passes every kept frame; the removed frames'
// links change (step 3) only once the chain no longer goes through them. The
// message chain is what is made durable before any step that could hide a
// kept message from it, so a base left half-way is rebuilt from the chain
// (sq_heal.cpp): a removal cut short may come back, a kept message never goes.
#include <cstring>
#include <map>
#include <unordered_set>
#include <unordered_map>

#include "msgapi/api_internal.h"
#include "platform/platform.h"
#include "squish/sq_types.h"

namespace sq {

namespace {

bool SyncFile(platform::File& f) {
  if (f.Sync()) return true;
  apiErr = AE_WRITE;
  return false;
}

// The counts and the position after message msgn left the index in memory;
// the chain on disk is not touched until the batch is written.
void DecidedUpdate(HAREA ha, MSGNUM msgn) {
  SQDATA* sd = Sqd(ha);
  MSGNUM cur = ha->dwMsgCurrent;
  if (msgn == cur) {
    cur = cur - 1;  // the message before becomes current (or none)
  } else if (cur > msgn) {
    --cur;
  }
  --ha->dwMsgTotal;
  --ha->dwMsgHighest;
  ha->dwMsgCurrent = cur;
  // The links on disk still pass the removed frame: take the neighbours from
  // the index, which already has the new numbering.
  auto frameOf = [&](MSGNUM n) -> FOFS {
    IDXREC rec;
    if (n == 0 || n > ha->dwMsgTotal || !IdxGetRecord(sd->pIdx, n, &rec)) return 0;
    return rec.foFrame;
  };
  sd->foThis = frameOf(cur);
  sd->foBefore = cur > 1 ? frameOf(cur - 1) : 0;
  sd->foAfter = frameOf(cur + 1);
}

bool StoreHeader(HAREA ha) {
  uint8_t buf[BASEHDR_SIZE];
  BaseHdrEncode(SqdMemoryToBase(ha), buf);
  return SqdBaseStore(ha, buf) != 0;
}

// Steps 2 and 3 of the batch; the index is already on disk.
bool WriteChains(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  std::vector<PendingKill>& batch = sd->pending;
  std::unordered_map<FOFS, const PendingKill*> removed;
  for (const PendingKill& p : batch) removed[p.fo] = &p;

  // 2. Each run of neighbouring removed frames is passed by one link on each
  // side; a kept frame between two runs gets both of its links in one write.
  struct Links {
    bool setNext = false, setPrev = false;
    FOFS next = 0, prev = 0;
  };
  std::map<FOFS, Links> kept;  // in file order, for the writes
  for (const PendingKill& p : batch) {
    if (p.fh.foPrevFrame != 0 && removed.count(p.fh.foPrevFrame)) continue;  // not a run's start
    const FOFS prev = p.fh.foPrevFrame;
    const PendingKill* last = &p;
    // A run is at most the whole batch: links that come round again are damage.
    size_t steps = 0;
    for (auto it = removed.find(last->fh.foNextFrame); last->fh.foNextFrame != 0 && it != removed.end();
         it = removed.find(last->fh.foNextFrame)) {
      if (++steps > batch.size()) {
        apiErr = AE_READ;
        return false;
      }
      last = it->second;
    }
    const FOFS next = last->fh.foNextFrame;
    if (prev != 0) {
      kept[prev].setNext = true;
      kept[prev].next = next;
    } else {
      sd->foFirst = next;
    }
    if (next != 0) {
      kept[next].setPrev = true;
      kept[next].prev = prev;
    } else {
      sd->foLast = prev;
    }
  }
  for (const auto& [fo, links] : kept) {
    FRAMEHDR fh;
    if (!FrameHeaderLoad(ha, fo, &fh)) return false;
    if (links.setNext) fh.foNextFrame = links.next;
    if (links.setPrev) fh.foPrevFrame = links.prev;
    if (!FrameHeaderStore(ha, fo, &fh)) return false;
  }
  // The header moves with the chain, and already names the free chain's new
  // ends: until step 3 is done its tail is no free frame, which the next open
  // sees (a free chain end that is not one) and mends. foFirst never names a
  // frame that step 3 makes free.
  const FOFS oldTail = sd->foFreeTail;
  if (oldTail == 0) sd->foFreeHead = batch.front().fo;
  sd->foFreeTail = batch.back().fo;
  if (!StoreHeader(ha) || !SyncFile(*sd->hSqd)) return false;

  // 3. The removed frames join the free chain at its tail, oldest first; the
  // new tail is written last, so that the chain's end is right only when all is.
  if (oldTail != 0 && !FrameLinkNext(ha, oldTail, batch.front().fo)) return false;
  for (size_t i = 0; i < batch.size(); ++i) {
    FRAMEHDR fh = batch[i].fh;
    fh.dwSignature = FRAME_SIGNATURE;
    fh.wKind = FK_FREE;
    fh.dwMsgSize = 0;
    fh.dwCtrlSize = 0;
    fh.foPrevFrame = i == 0 ? oldTail : batch[i - 1].fo;
    fh.foNextFrame = i + 1 < batch.size() ? batch[i + 1].fo : 0;
    if (!FrameHeaderStore(ha, batch[i].fo, &fh)) return false;
  }
  // No flush here: should some of these writes be lost (a power loss may keep
  // a later one and lose an earlier one), the free chain is no longer sound,
  // which the next frame request or scan finds and mends; no kept message is
  // among these frames.
  return true;
}

// After a failed write nothing in memory can be trusted: it is read again from
// disk, and a base that the writes left half-way is rebuilt at once.
void RecoverFromDisk(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  uint8_t buf[BASEHDR_SIZE];
  if (SqdBaseLoad(ha, buf)) SqdBaseToMemory(ha, BaseHdrDecode(buf));
  sd->foAfter = sd->foFirst;
  sd->foBefore = 0;
  sd->foThis = 0;
  ha->dwMsgCurrent = 0;
  sd->foVerified = 0;
  if (!IdxReload(sd->pIdx)) return;
  sd->fRebuiltNow = 0;  // this is new damage: one more rebuild is due
  HealIfDamaged(ha);
}

}  // namespace

uint16_t DecideRemoval(HAREA ha, MSGNUM msgn) {
  SQDATA* sd = Sqd(ha);
  LIB_CHECK(sd->cAreaLocks != 0, "Sqd->cAreaLocks", "sq_batch");
  if (msgn == 0 || msgn > ha->dwMsgTotal) {
    apiErr = AE_MISSING;
    return 0;
  }
  IDXREC rec;
  if (!IdxGetRecord(sd->pIdx, msgn, &rec)) {
    apiErr = AE_MISSING;
    return 0;
  }
  const FOFS fo = rec.foFrame;
  if (fo == 0) {
    apiErr = AE_INUSE;  // being written or rewritten: its record names no frame
    return 0;
  }
  // A removal only ever goes through a record that names a live frame of its
  // own message: anything else would free a kept message's frame.
  // The header record comes with the frame header, unless the scan's read of
  // this very frame already showed its stored UID to be the record's.
  const bool verified = fo == sd->foVerified && rec.dwUid == sd->dwVerifiedUid;
  FRAMEHDR fh;
  uint8_t info[MSGINFO_SIZE];
  bool haveInfo = false;
  if (!FrameAndInfoLoad(ha, fo, &fh, verified ? nullptr : info, &haveInfo)) return 0;
  if (fh.wKind != FK_MSG) {
    apiErr = fh.wKind == FK_FREE ? AE_DELETED : fh.wKind == FK_BUSY ? AE_INUSE : AE_READ;
    return 0;
  }
  // A frame linked to itself names no neighbour on that side: the index,
  // which has the chain's order, does; the base is mended at the end.
  if (fh.foNextFrame == fo || fh.foPrevFrame == fo) {
    sd->fDamaged = 1;
    IDXREC side;
    if (fh.foNextFrame == fo)
      fh.foNextFrame = msgn < ha->dwMsgTotal && IdxGetRecord(sd->pIdx, msgn + 1, &side) ? side.foFrame : 0;
    if (fh.foPrevFrame == fo)
      fh.foPrevFrame = msgn > 1 && IdxGetRecord(sd->pIdx, msgn - 1, &side) ? side.foFrame : 0;
  }
  if (!verified) {
    if (!haveInfo) {
      apiErr = AE_READ;
      return 0;
    }
    const MSGINFO mi = MsgInfoDecode(info);
    if ((mi.dwAttrib & ATTR_FRAME_UID) && mi.dwFrameUid != rec.dwUid) {
      apiErr = AE_READ;
      return 0;
    }
  }
  if (sd->pendingFrames.count(fo) != 0) {  // two records name one frame: damage
    apiErr = AE_DELETED;
    return 0;
  }
  if (!IdxDelete(sd->pIdx, msgn, nullptr, nullptr, 0)) {
    if (apiErr == AE_OK) apiErr = AE_MISSING;
    return 0;
  }
  // The chain on disk still passes the removed frame: the next message's
  // links are checked against it.
  sd->linkSeen = SQDATA::LinkSeen{true, msgn - 1, fo, fh.foNextFrame};
  sd->pending.push_back(PendingKill{fo, fh, rec.dwUid});
  sd->pendingFrames.insert(fo);
  sd->foVerified = 0;
  DecidedUpdate(ha, msgn);
  return 1;
}

uint16_t CommitRemovals(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  if (sd->pending.empty()) return 1;
  LIB_CHECK(sd->cAreaLocks != 0, "Sqd->cAreaLocks", "sq_batch");
  // 1. The index first: kept records move down, fillers follow them.
  const bool ok = IdxWriteDirty(sd->pIdx) && SyncFile(*sd->hSqi) && WriteChains(ha);
  if (ok) {
    sd->pending.clear();
    sd->pendingFrames.clear();
    return 1;
  }
  KeepError keep;
  sd->pending.clear();
  sd->pendingFrames.clear();
  RecoverFromDisk(ha);
  return 0;
}

uint16_t CommitAndMend(HAREA ha) {
  uint16_t err = AE_OK;
  if (!CommitRemovals(ha)) err = apiErr;
  if (Sqd(ha)->fDamaged && !HealIfDamaged(ha) && err == AE_OK) err = apiErr;
  return err;
}

uint32_t SqdPendingKills(HAREA ha) { return static_cast<uint32_t>(Sqd(ha)->pending.size()); }

int16_t SqdFlush(HAREA ha) {
  SQDATA* sd = Sqd(ha);
  if (sd->cAreaLocks == 0) return 0;  // nothing is ever pending outside a lock period
  const uint16_t err = CommitAndMend(ha);
  if (err == AE_OK) return 0;
  apiErr = err;
  return -1;
}

uint16_t SqdTakeRebuilt(HAREA ha, uint32_t* pdwMsgs) {
  SQDATA* sd = Sqd(ha);
  if (!sd->fRebuiltUnreported) return 0;
  sd->fRebuiltUnreported = 0;
  if (pdwMsgs != nullptr) *pdwMsgs = sd->dwRebuiltMsgs;
  return 1;
}

}  // namespace sq
