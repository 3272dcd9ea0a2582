// Reading an open Squish message: its 238-byte header, its control
// information and its text, which lie one after another in the frame and are
// read with one shared file position.
#include <cstdint>
#include <string_view>
#include <vector>

#include "msgapi/api_internal.h"
#include "msgapi/ctrl.h"
#include "platform/platform.h"
#include "squish/sq_types.h"

namespace sq {

namespace {

constexpr uint32_t kReadFailed = 0xFFFFFFFFu;

// Reads exactly `count` bytes at `at`, seeking only when the remembered
// position differs. Lengths are 32-bit, so a short transfer is continued.
bool ReadExact(platform::File& f, int64_t& pos, uint64_t at, uint8_t* buf, uint64_t count) {
  if (count == 0) return true;
  if (pos != static_cast<int64_t>(at)) {
    if (f.Seek(static_cast<int64_t>(at), platform::Whence::Begin) != static_cast<int64_t>(at)) {
      pos = -1;
      return false;
    }
    pos = static_cast<int64_t>(at);
  }
  uint64_t done = 0;
  while (done < count) {
    const int64_t got = f.Read(buf + done, count - done);
    if (got <= 0) {
      pos = -1;
      return false;
    }
    done += static_cast<uint64_t>(got);
    pos += got;
  }
  return true;
}

// Under the lock, a header whose stored UID is not its record's shows a record
// that names another message's frame; one that agrees lets a removal of the
// frame go ahead without reading the header again.
void NoteStoredUid(SqMsg* sm, const MSGINFO& mi) {
  HAREA ha = sm->ha;
  SQDATA* sd = Sqd(ha);
  if (sd->cAreaLocks == 0 || sm->wOpenMode == OPEN_NEW) return;
  if (!sm->fHaveRecUid) return;
  if ((mi.dwAttrib & ATTR_FRAME_UID) && mi.dwFrameUid != sm->dwRecUid) {
    sd->fDamaged = 1;
    sd->foVerified = 0;
    return;
  }
  sd->foVerified = sm->foRead;
  sd->dwVerifiedUid = sm->dwRecUid;
}

}  // namespace

uint32_t MsgRead(HMSG hmsg, MSGINFO* pmi, uint32_t dwOfs, uint32_t cbText, uint8_t* pText,
                 uint32_t cbCtrl, uint8_t* pCtrl) {
  if (MsgHandleBad(hmsg)) return kReadFailed;
  SqMsg* sm = SqmOf(hmsg);
  if (!ModeAllowsRead(sm)) return kReadFailed;
  SQDATA* sd = Sqd(sm->ha);
  platform::File& f = *sd->hSqd;
  const FRAMEHDR& fh = sm->hdrRead;
  const uint64_t body = static_cast<uint64_t>(sm->foRead) + sd->wFrameHdrSize;
  int64_t pos = -1;

  if (pmi != nullptr) {
    uint8_t buf[MSGINFO_SIZE];
    // Read with the frame header at open: still in the read-ahead, or copied.
    const uint8_t* raw = sm->abInfo;
    if (sm->pInfoView != nullptr && sd->pAhead != nullptr &&
        sd->pAhead->Generation() == sm->infoGen) {
      raw = sm->pInfoView;
    } else if (!sm->fHaveInfo) {
      if (!ReadExact(f, pos, body, buf, MSGINFO_SIZE)) {
        apiErr = AE_READ;
        return kReadFailed;
      }
      raw = buf;
    }
    MsgInfoDecodeTo(raw, *pmi);
    NoteStoredUid(sm, *pmi);
    if (pmi->dwAttrib & ATTR_FRAME_UID) {
      // The stored UID is a storage convention: the handle keeps it, the
      // caller sees the record without it.
      sm->dwMsgUid = pmi->dwFrameUid;
      pmi->dwAttrib &= ~ATTR_FRAME_UID;
      pmi->dwFrameUid = 0;
    }
  }

  if (pCtrl != nullptr && cbCtrl != 0) {
    const uint32_t n = cbCtrl < fh.dwCtrlSize ? cbCtrl : fh.dwCtrlSize;
    if (!ReadExact(f, pos, body + MSGINFO_SIZE, pCtrl, n)) {
      apiErr = AE_READ;
      return kReadFailed;
    }
  }

  uint32_t got = 0;
  if (pText != nullptr && cbText != 0) {
    // A damaged frame whose sizes do not add up has no text rather than a
    // length that wraps around.
    const uint64_t used = static_cast<uint64_t>(MSGINFO_SIZE) + fh.dwCtrlSize;
    const uint32_t textLen = fh.dwMsgSize > used ? static_cast<uint32_t>(fh.dwMsgSize - used) : 0;
    sm->dwTextPos = dwOfs > textLen ? textLen : dwOfs;
    const uint32_t left = textLen - sm->dwTextPos;
    got = cbText < left ? cbText : left;
    if (!ReadExact(f, pos, body + used + sm->dwTextPos, pText, got)) {
      apiErr = AE_READ;
      return kReadFailed;
    }
    sm->dwTextPos += got;
  }
  return got;
}

int16_t SqdCtrlValue(HMSG hmsg, std::string_view name, char* pszValue, uint32_t cbValue,
                     uint32_t* pcbWhole) {
  SqMsg* sm = SqmOf(hmsg);
  if (!ModeAllowsRead(sm)) return -1;
  SQDATA* sd = Sqd(sm->ha);
  const uint32_t n = sm->hdrRead.dwCtrlSize < kCtrlLooked ? sm->hdrRead.dwCtrlSize : kCtrlLooked;
  if (n == 0) return 0;
  // Under the area lock the bytes follow the header record in the read-ahead.
  const uint64_t at = static_cast<uint64_t>(sm->foRead) + sd->wFrameHdrSize + MSGINFO_SIZE;
  const uint8_t* bytes = sd->pAhead != nullptr ? sd->pAhead->Peek(at, n) : nullptr;
  std::vector<uint8_t> copy;
  if (bytes == nullptr) {
    copy.resize(n);
    if (MsgRead(hmsg, nullptr, 0, 0, nullptr, n, copy.data()) == kReadFailed) return -1;
    bytes = copy.data();
  }
  std::string_view value;
  if (!ctrl::CtrlValueOf(std::string_view(reinterpret_cast<const char*>(bytes), n), name, &value))
    return 0;
  return ctrl::CtrlValueCopy(value, pszValue, cbValue, pcbWhole);
}

}  // namespace sq
