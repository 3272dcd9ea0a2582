// *.MSG messages: the stored header, open (with the choice of a new number),
// read, close, kill, position and lengths.
#include <algorithm>
#include <cstring>
#include <string>

#include "msgapi/api_internal.h"
#include "msgapi/ctrl.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "sdm/sdm_types.h"
#include "util/bytes.h"
#include "msgapi/dates.h"
#include "util/fs.h"
#include "util/text.h"

namespace sdm {

namespace {

// The largest count one system read moves: a request for more is split.
constexpr uint32_t kReadChunk = 32767;
// Through the work buffer, the control lines are looked for in this much body.
constexpr uint32_t kWorkLen = 512;

// The area's directory held open for the Env in use now; nullptr when it
// does not open.
platform::Directory* DirectoryOf(SDMINFO& sd) {
  platform::Env& env = platform::CurrentEnv();
  if (sd.dirEnv != &env) {
    sd.dir = env.OpenDirectory(sd.szDir);
    sd.dirEnv = &env;
  }
  return sd.dir.get();
}

// A message file opened to be read, by its name in the area's directory,
// path being the directory's and the name.
std::unique_ptr<platform::File> OpenToRead(SDMINFO& sd, const std::string& path) {
  platform::Directory* dir = DirectoryOf(sd);
  if (dir == nullptr) return platform::CurrentEnv().Open(path, platform::Access::Read);
  return dir->Open(path.c_str() + sd.szDir.size(), platform::Access::Read);
}

// A stored text field as the record gives it (HeaderToInfo): up to its NUL,
// cut to N - 1 bytes, control characters made blanks; its length.
template <size_t N>
uint32_t FieldAsRecord(char (&out)[N], const char (&stored)[N]) {
  return api::CutBlanked(out, util::FieldText(stored, N));
}

// A block from hook 1, given back through hook 2.
struct HookBlock {
  uint8_t* p = nullptr;
  HookBlock() = default;
  HookBlock(const HookBlock&) = delete;
  HookBlock& operator=(const HookBlock&) = delete;
  ~HookBlock() { api::Free(p); }
};

// Reads up to count bytes at the file's position, in reads of at most kReadChunk
// bytes, until the count is met or the file ends. The bytes read, or kUnknown
// when the system's read itself failed.
uint32_t ReadUpTo(platform::File& file, uint8_t* buf, uint32_t count) {
  uint32_t total = 0;
  while (total < count) {
    const uint32_t ask = std::min(count - total, kReadChunk);
    const uint32_t got = util::ReadBlock(file, buf + total, ask);
    if (got == kUnknown) return kUnknown;
    total += got;
    if (got < ask) break;
  }
  return total;
}

// The table is kept in ascending order: lookups halve it. The first entry equal
// to n (or the end when there is none).
uint16_t* FindListed(const SDMINFO& sd, uint32_t total, uint32_t n) {
  uint16_t* const last = sd.pwNumbers + total;
  if (n > kNumberMax) return last;
  uint16_t* const at = std::lower_bound(sd.pwNumbers, last, static_cast<uint16_t>(n));
  return at != last && *at == n ? at : last;
}

bool Listed(const SDMINFO& sd, uint32_t total, uint32_t n) {
  return FindListed(sd, total, n) != sd.pwNumbers + total;
}

bool PlausibleStamp(const DOSSTAMP& st) {
  const unsigned day = st.wDate & 0x1F;
  const unsigned year = st.wDate >> 9;
  const unsigned hour = st.wTime >> 11;
  const unsigned minute = (st.wTime >> 5) & 0x3F;
  return day != 0 && year >= 7 && year <= 50 && hour <= 23 && minute <= 59;
}

// The stored header's bytes into a caller's record, its text fields cut to
// their widths and control characters in the names made blanks.
void HeaderToInfo(const uint8_t raw[MSGFILEHDR_SIZE], MSGINFO& mi) {
  MSGFILEHDR hdr = MsgFileHdrDecode(raw);
  hdr.szFrom[35] = '\0';
  hdr.szTo[35] = '\0';
  hdr.szSubject[71] = '\0';
  hdr.szDate[19] = '\0';
  FileHdrToMsgInfo(hdr, mi);
  CtrlToBlanks(mi.szFrom);
  CtrlToBlanks(mi.szTo);
  CtrlToBlanks(mi.szSubject);
}

// The header alone, from offset 0. false with AE_READ when fewer than 190
// bytes come.
bool ReadHeader(platform::File& file, MSGINFO& mi) {
  uint8_t raw[MSGFILEHDR_SIZE];
  if (file.Seek(0, platform::Whence::Begin) != 0 ||
      util::ReadBlock(file, raw, MSGFILEHDR_SIZE) != MSGFILEHDR_SIZE) {
    apiErr = AE_READ;
    return false;
  }
  HeaderToInfo(raw, mi);
  return true;
}

}  // namespace

void MsgFileHdrEncode(const MSGFILEHDR& hdr, uint8_t out[MSGFILEHDR_SIZE]) {
  std::memcpy(out + 0, hdr.szFrom, 36);
  std::memcpy(out + 36, hdr.szTo, 36);
  std::memcpy(out + 72, hdr.szSubject, 72);
  std::memcpy(out + 144, hdr.szDate, 20);
  util::PutU16(out + 164, hdr.wTimesRead);
  util::PutU16(out + 166, hdr.wDestNode);
  util::PutU16(out + 168, hdr.wOrigNode);
  util::PutU16(out + 170, hdr.wCost);
  util::PutU16(out + 172, hdr.wOrigNet);
  util::PutU16(out + 174, hdr.wDestNet);
  DosStampEncode(hdr.stWritten, out + 176);
  DosStampEncode(hdr.stArrived, out + 180);
  util::PutU16(out + 184, hdr.wReplyTo);
  util::PutU16(out + 186, hdr.wAttrib);
  util::PutU16(out + 188, hdr.wNextReply);
}

MSGFILEHDR MsgFileHdrDecode(const uint8_t in[MSGFILEHDR_SIZE]) {
  MSGFILEHDR hdr;
  std::memcpy(hdr.szFrom, in + 0, 36);
  std::memcpy(hdr.szTo, in + 36, 36);
  std::memcpy(hdr.szSubject, in + 72, 72);
  std::memcpy(hdr.szDate, in + 144, 20);
  hdr.wTimesRead = util::GetU16(in + 164);
  hdr.wDestNode = util::GetU16(in + 166);
  hdr.wOrigNode = util::GetU16(in + 168);
  hdr.wCost = util::GetU16(in + 170);
  hdr.wOrigNet = util::GetU16(in + 172);
  hdr.wDestNet = util::GetU16(in + 174);
  hdr.stWritten = DosStampDecode(in + 176);
  hdr.stArrived = DosStampDecode(in + 180);
  hdr.wReplyTo = util::GetU16(in + 184);
  hdr.wAttrib = util::GetU16(in + 186);
  hdr.wNextReply = util::GetU16(in + 188);
  return hdr;
}

DOSSTAMP StampOrAsciiDate(const DOSSTAMP& st, char szDate[20]) {
  if (PlausibleStamp(st)) return st;
  DOSSTAMP parsed;
  api::AsciiDateParse(szDate, &parsed);
  return parsed;
}

void FileHdrToMsgInfo(MSGFILEHDR& hdr, MSGINFO& mi) {
  mi = MSGINFO{};
  std::memcpy(mi.szFrom, hdr.szFrom, sizeof mi.szFrom);
  std::memcpy(mi.szTo, hdr.szTo, sizeof mi.szTo);
  std::memcpy(mi.szSubject, hdr.szSubject, sizeof mi.szSubject);
  const uint16_t home = api::Setup().wHomeZone;
  mi.naOrig.wZone = home;
  mi.naOrig.wNet = hdr.wOrigNet;
  mi.naOrig.wNode = hdr.wOrigNode;
  mi.naDest.wZone = home;
  mi.naDest.wNet = hdr.wDestNet;
  mi.naDest.wNode = hdr.wDestNode;
  mi.stWritten = StampOrAsciiDate(hdr.stWritten, hdr.szDate);
  mi.stArrived = StampOrAsciiDate(hdr.stArrived, hdr.szDate);
  std::memcpy(mi.szAsciiDate, hdr.szDate, sizeof mi.szAsciiDate);
  mi.wReserved = 0;
  mi.dwReplyTo = hdr.wReplyTo;
  mi.adwReplyLinks[0] = hdr.wNextReply;
  mi.dwAttrib = hdr.wAttrib;
  if (hdr.wTimesRead != 0 && hdr.wCost == static_cast<uint16_t>(~hdr.wTimesRead)) {
    mi.naOrig.wPoint = hdr.wTimesRead;
  }
}

HMSG SdmMsgOpen(HAREA ha, uint16_t wMode, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return nullptr;
  SDMINFO& sd = *Info(ha);
  // Any other mode may create or change a file; a read-only area refuses that.
  if (sd.fReadOnly && wMode != OPEN_READ) {
    apiErr = AE_MODE;
    return nullptr;
  }
  uint32_t n = msgn;
  if (msgn == RELMSG_CURRENT) {
    n = ha->dwMsgCurrent;
  } else if (msgn == RELMSG_BEFORE || msgn == RELMSG_AFTER) {
    const uint16_t cur = static_cast<uint16_t>(ha->dwMsgCurrent);
    const uint16_t* const first = sd.pwNumbers;
    const uint16_t* const last = first + ha->dwMsgTotal;
    // The highest listed number below cur, or the lowest above it.
    const uint16_t* hit = nullptr;
    if (msgn == RELMSG_BEFORE) {
      const uint16_t* const at = std::lower_bound(first, last, cur);
      if (at != first) hit = at - 1;
    } else {
      const uint16_t* const at = std::upper_bound(first, last, cur);
      if (at != last) hit = at;
    }
    if (hit == nullptr) {
      apiErr = AE_MISSING;
      return nullptr;
    }
    n = *hit;
    ha->dwMsgCurrent = n;
  }

  bool fresh = false;
  if (wMode == OPEN_NEW && n == 0) {
    fresh = true;
    auto exists = [&sd](uint32_t k) { return util::FileExists(MsgFileName(sd, k).c_str()) != 0; };
    // The number a new message would get: in an echo area never 1, which the
    // high-water message keeps.
    auto next = [ha] { return ha->fEchoArea && ha->dwMsgHighest == 0 ? 2u : ha->dwMsgHighest + 1; };
    // Another program may have added messages since the scan: list them before
    // choosing a number, so that none of theirs is overwritten. In an empty echo
    // area that program's first message is 2, not 1.
    if (!ha->fLockHeld && ha->dwMsgHighest < kNumberMax &&
        (exists(ha->dwMsgHighest + 1) || (ha->fEchoArea && ha->dwMsgHighest == 0 && exists(2)))) {
      if (!SdmScan(ha)) return nullptr;
      // The scan passes over files shorter than a header, but such a file may be
      // a message another program is still writing: never empty it.
      while (ha->dwMsgHighest < kNumberMax && exists(next())) ha->dwMsgHighest = next();
    }
    // Past 65535 the file name would wrap onto an existing message.
    if (ha->dwMsgHighest >= kNumberMax) {
      apiErr = AE_READ;
      return nullptr;
    }
    n = ++ha->dwMsgHighest;
    if (ha->fEchoArea && n == 1) n = ha->dwMsgHighest = 2;  // 1 is the high-water message
  } else if (wMode == OPEN_NEW) {
    if (n > kNumberMax) {  // its low 16 bits would name another message
      apiErr = AE_ARGUMENT;
      return nullptr;
    }
  } else if (!Listed(sd, ha->dwMsgTotal, n)) {
    apiErr = AE_MISSING;
    return nullptr;
  }

  // The handle and the table's room come first, so that a lack of memory never
  // leaves a message file created or emptied.
  SDMMSG* m = api::HookNew<SDMMSG>();
  if (m == nullptr) {
    apiErr = AE_MEMORY;
    return nullptr;
  }
  if (wMode == OPEN_NEW && ha->dwMsgTotal + 1 >= sd.cNumbersMax &&
      !NumbersGrow(sd.pwNumbers, sd.cNumbersMax)) {
    api::HookDelete(m);
    return nullptr;
  }

  platform::Env& env = platform::CurrentEnv();
  const std::string& name = MsgFileName(sd, n);
  switch (wMode) {
    case OPEN_NEW: m->hMsgFile = MsgFileCreate(*m, name); break;
    case OPEN_READ: m->hMsgFile = OpenToRead(sd, name); break;
    case OPEN_WRITE: m->hMsgFile = env.Open(name, platform::Access::Write); break;
    default: m->hMsgFile = env.Open(name, platform::Access::ReadWrite); break;
  }
  if (!m->hMsgFile) {
    api::HookDelete(m);
    apiErr = wMode == OPEN_NEW ? AE_READ : AE_MISSING;
    return nullptr;
  }
  ha->dwMsgCurrent = n;
  if (wMode != OPEN_READ) m->writtenName = name;

  if (wMode == OPEN_NEW) {
    uint16_t* const table = sd.pwNumbers;
    const uint32_t total = ha->dwMsgTotal;
    if (fresh) {
      table[ha->dwMsgTotal++] = static_cast<uint16_t>(n);
    } else if (!Listed(sd, total, n)) {
      const uint16_t* above = std::upper_bound(table, table + total, static_cast<uint16_t>(n));
      const uint32_t at = static_cast<uint32_t>(above - table);
      std::memmove(table + at + 1, table + at, (total - at) * sizeof(uint16_t));
      table[at] = static_cast<uint16_t>(n);
      ++ha->dwMsgTotal;
      // Kept the highest listed number, so that the next new number is appended
      // in order and a walk up to dwMsgHighest reaches this message.
      if (n > ha->dwMsgHighest) ha->dwMsgHighest = n;
    }
  }

  m->ha = ha;
  m->dwTextPos = 0;
  m->dwBodyLen = wMode == OPEN_NEW ? 0 : kUnknown;
  m->dwCtrlLen = kUnknown;
  m->pCtrl = nullptr;
  m->dwCtrlArea = 0;
  m->wAddrLines = 0;
  m->dwMsgSig = MSG_SIGNATURE;
  ++sd.cMsgsOpen;
  apiErr = AE_OK;
  return m;
}

int16_t SdmGlance(HAREA ha, MSGNUM msgn, uint16_t fWant, MSGGLANCE* pg) {
  SDMINFO& sd = *Info(ha);
  if ((fWant & (GLANCE_MSGID | GLANCE_ORIGIN)) != 0) return -1;
  // A walk asks for the numbers in order: the next listed one is tried first.
  const uint32_t total = ha->dwMsgTotal;
  uint32_t at = sd.glanceNext;
  if (at >= total || sd.pwNumbers[at] != msgn) {
    const uint16_t* hit = FindListed(sd, total, msgn);
    if (hit == sd.pwNumbers + total) return 0;
    at = static_cast<uint32_t>(hit - sd.pwNumbers);
  }
  sd.glanceNext = at + 1;
  platform::Directory* dir = DirectoryOf(sd);
  if (dir == nullptr) return 0;
  const std::string& path = MsgFileName(sd, msgn);
  uint8_t raw[MSGFILEHDR_SIZE];
  // A file too short to hold a header is left to the open, which says so.
  if (dir->ReadFront(path.c_str() + sd.szDir.size(), raw, sizeof raw) !=
      static_cast<int64_t>(sizeof raw))
    return 0;
  const MSGFILEHDR hdr = MsgFileHdrDecode(raw);
  pg->fWholeNames = 0;
  pg->pchFrom = sd.glancedFrom;
  pg->cbFrom = FieldAsRecord(sd.glancedFrom, hdr.szFrom);
  pg->pchTo = sd.glancedTo;
  pg->cbTo = FieldAsRecord(sd.glancedTo, hdr.szTo);
  pg->pchSubject = nullptr;
  pg->cbSubject = 0;
  if ((fWant & GLANCE_SUBJECT) != 0) {
    pg->pchSubject = sd.glancedSubject;
    pg->cbSubject = FieldAsRecord(sd.glancedSubject, hdr.szSubject);
  }
  pg->naOrig = NODEADDR{};
  pg->fMsgid = 0;
  ha->dwMsgCurrent = msgn;
  return 1;
}

int16_t SdmMsgClose(HMSG hmsg) {
  if (MsgHandleBad(hmsg)) return -1;
  SDMMSG* m = Msg(hmsg);
  SDMINFO& sd = *Info(m->ha);
  if (sd.cMsgsOpen != 0) --sd.cMsgsOpen;
  api::Free(m->pCtrl);
  m->pCtrl = nullptr;
  m->hMsgFile.reset();
  const bool finished = MsgFileFinish(*m);
  if (!m->writtenName.empty()) sd.unsynced.push_back(std::move(m->writtenName));
  m->dwMsgSig = 0;
  api::HookDelete(m);
  if (!finished) return -1;
  apiErr = AE_OK;
  return 0;
}

uint32_t SdmMsgRead(HMSG hmsg, MSGINFO* pmi, uint32_t dwOfs, uint32_t cbText, uint8_t* pText,
                    uint32_t cbCtrl, uint8_t* pCtrl) {
  if (MsgHandleBad(hmsg)) return kUnknown;
  SDMMSG& m = *Msg(hmsg);
  platform::File& file = *m.hMsgFile;
  if (pText == nullptr || cbText == 0) {
    pText = nullptr;
    cbText = 0;
  }
  if (pCtrl == nullptr || cbCtrl == 0) {
    pCtrl = nullptr;
    cbCtrl = 0;
  }

  const bool needParse = m.pCtrl == nullptr;
  HookBlock work;
  uint8_t* buf = pText;
  uint32_t want = cbText;
  if (needParse && (pText == nullptr || cbText < kWorkLen)) {
    work.p = static_cast<uint8_t*>(api::Alloc(kWorkLen + 1));
    if (work.p == nullptr) {
      // The header is still read, as it would have been before the body.
      if (pmi != nullptr && !ReadHeader(file, *pmi)) return kUnknown;
      apiErr = AE_MEMORY;
      return kUnknown;
    }
    work.p[kWorkLen] = 0;
    buf = work.p;
    want = kWorkLen;
  }

  uint32_t count = 0;
  if (pmi != nullptr && work.p != nullptr && dwOfs == 0 && m.dwCtrlArea == 0) {
    // The header and the body's first part, as the scan asks for them: one read.
    uint8_t raw[MSGFILEHDR_SIZE + kWorkLen];
    const uint32_t got = file.Seek(0, platform::Whence::Begin) == 0
                             ? util::ReadBlock(file, raw, sizeof raw)
                             : kUnknown;
    if (got == kUnknown || got < MSGFILEHDR_SIZE) {
      apiErr = AE_READ;
      return kUnknown;
    }
    HeaderToInfo(raw, *pmi);
    m.dwTextPos = dwOfs;
    count = got - static_cast<uint32_t>(MSGFILEHDR_SIZE);
    std::memcpy(buf, raw + MSGFILEHDR_SIZE, count);
  } else {
    if (pmi != nullptr && !ReadHeader(file, *pmi)) return kUnknown;
    if (buf != nullptr) {
      m.dwTextPos = dwOfs;
      const int64_t at = int64_t{MSGFILEHDR_SIZE} + m.dwCtrlArea + dwOfs;
      if (file.Seek(at, platform::Whence::Begin) != at) {
        apiErr = AE_READ;
        return kUnknown;
      }
      count = ReadUpTo(file, buf, want);
      if (count == kUnknown) {
        apiErr = AE_READ;
        return kUnknown;
      }
    }
  }
  if (buf != nullptr) {
    if (needParse && count > 0 && dwOfs == 0) {
      const uint32_t got = count;
      uint32_t left = got;
      if (char* parsed = ctrl::CtrlFromStored(buf, &left, nullptr)) {
        m.pCtrl = parsed;
        m.dwCtrlLen = static_cast<uint32_t>(std::strlen(parsed)) + 1;
        m.dwCtrlArea = got - left;
        // Only a caller's text buffer gets the text moved to its start.
        if (buf == pText) std::memmove(buf, buf + m.dwCtrlArea, left);
        count = left;
      }
    }
    if (buf == pText) m.dwTextPos = dwOfs + count;
  }

  if (pmi != nullptr && m.pCtrl != nullptr) {
    ctrl::CtrlAbsorbAddresses(m.pCtrl, &pmi->naOrig, &pmi->naDest);
    m.dwCtrlLen = static_cast<uint32_t>(std::strlen(m.pCtrl)) + 1;
  }
  if (pCtrl != nullptr && m.pCtrl != nullptr) {
    const size_t need = std::strlen(m.pCtrl) + 1;
    std::memcpy(pCtrl, m.pCtrl, std::min<size_t>(need, cbCtrl));
  }
  apiErr = AE_OK;
  return work.p != nullptr ? 0 : count;
}

int16_t SdmMsgKill(HAREA ha, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return -1;
  SDMINFO& sd = *Info(ha);
  uint16_t* const table = sd.pwNumbers;
  const uint32_t total = ha->dwMsgTotal;
  uint16_t* const hit = FindListed(sd, total, msgn);
  if (hit == table + total) {
    apiErr = AE_MISSING;
    return -1;
  }
  // The entry goes only once the file is gone, so a refused delete leaves the
  // table and the count as they were.
  if (!platform::CurrentEnv().Remove(MsgFileName(sd, msgn))) {
    apiErr = AE_MISSING;
    return -1;
  }
  std::memmove(hit, hit + 1, static_cast<size_t>(table + total - hit - 1) * sizeof(uint16_t));
  const uint32_t left = --ha->dwMsgTotal;
  if (msgn == ha->dwMsgHighest) ha->dwMsgHighest = left != 0 ? table[left - 1] : 0;

  const MSGNUM hwm = SdmHwmGet(ha);
  if (hwm != kUnknown && hwm != 0 && hwm == msgn) SdmHwmSet(ha, msgn - 1);
  apiErr = AE_OK;
  return 0;
}

int16_t SdmPosSet(HMSG hmsg, uint32_t dwPos) {
  if (MsgHandleBad(hmsg)) return 0;
  Msg(hmsg)->dwTextPos = dwPos;
  apiErr = AE_OK;
  return 0;
}

uint32_t SdmPosGet(HMSG hmsg) {
  if (MsgHandleBad(hmsg)) return kUnknown;
  apiErr = AE_OK;
  return Msg(hmsg)->dwTextPos;
}

uint32_t SdmTextLen(HMSG hmsg) {
  if (MsgHandleBad(hmsg)) return kUnknown;
  SDMMSG& m = *Msg(hmsg);
  if (m.dwBodyLen == kUnknown) {
    platform::File& file = *m.hMsgFile;
    const int64_t here = file.Seek(0, platform::Whence::Current);
    const int64_t end = file.Seek(0, platform::Whence::End);
    if (here >= 0) file.Seek(here, platform::Whence::Begin);
    const int64_t body = end - int64_t{MSGFILEHDR_SIZE};
    m.dwBodyLen = body <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(body, kUnknown - 1));
  }
  if (m.dwCtrlLen == kUnknown && SdmMsgRead(hmsg, nullptr, 0, 0, nullptr, 0, nullptr) == kUnknown) {
    return 0;
  }
  // A handle opened new counts its body as empty whatever was written since.
  return m.dwBodyLen > m.dwCtrlArea ? m.dwBodyLen - m.dwCtrlArea : 0;
}

uint32_t SdmCtrlLen(HMSG hmsg) {
  if (MsgHandleBad(hmsg)) return kUnknown;
  SDMMSG& m = *Msg(hmsg);
  if (m.dwCtrlLen == kUnknown && SdmMsgRead(hmsg, nullptr, 0, 0, nullptr, 0, nullptr) == kUnknown) {
    return 0;
  }
  // An empty body leaves nothing parsed: no control information.
  return m.dwCtrlLen == kUnknown ? 0 : m.dwCtrlLen;
}

int16_t SdmCtrlValue(HMSG hmsg, std::string_view name, char* pszValue, uint32_t cbValue,
                     uint32_t* pcbWhole) {
  SDMMSG& m = *Msg(hmsg);
  if (m.pCtrl == nullptr && SdmMsgRead(hmsg, nullptr, 0, 0, nullptr, 0, nullptr) == kUnknown)
    return -1;
  std::string_view value;
  if (m.pCtrl == nullptr || !ctrl::CtrlValueOf(m.pCtrl, name, &value)) return 0;
  return ctrl::CtrlValueCopy(value, pszValue, cbValue, pcbWhole);
}

}  // namespace sdm
