// JAM message writes: what MsgWrite is given is kept in the handle, and the
// close stores the message in an order a crash cannot turn into loss: the
// text appended to the text file and synced, the header appended to the
// header file and synced, then the index record (synced), then a replaced
// message's old header marked DELETED, then the fixed header.
#include <algorithm>
#include <cstring>
#include <string>

#include "jam/jam_types.h"
#include "msgapi/api_internal.h"
#include "msgapi/ctrl.h"
#include "msgapi/dates.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "util/bytes.h"
#include "util/text.h"

namespace jam {

namespace {

constexpr char kSeenBy[] = "SEEN-BY: ";
constexpr char kPath[] = "\x01PATH: ";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The SEEN-BY and PATH lines that end the text, in that order, each ended by
// CR, go to subfields; the text keeps everything before them. Lines in any
// other place or order stay in the text, so that reading gives it back byte
// for byte.
void SplitTail(std::string& text, std::vector<JAMSUBFIELD>& out) {
  size_t end = text.size();
  size_t start = end;
  std::vector<std::pair<size_t, size_t>> lines;  // (start, length without CR), last first
  bool inPaths = true;
  while (start > 0 && text[end - 1] == '\r') {
    const size_t prevCr = end >= 2 ? text.rfind('\r', end - 2) : std::string::npos;
    const size_t lineStart = prevCr == std::string::npos ? 0 : prevCr + 1;
    const std::string_view line(text.data() + lineStart, end - 1 - lineStart);
    const bool path = StartsWith(line, kPath);
    const bool seen = StartsWith(line, kSeenBy);
    if (path && !inPaths) break;  // a PATH line before a SEEN-BY line: left as it is
    if (!path && !seen) break;
    if (seen) inPaths = false;
    lines.emplace_back(lineStart, line.size());
    start = lineStart;
    end = lineStart;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line(text.data() + it->first, it->second);
    JAMSUBFIELD sf;
    if (StartsWith(line, kPath)) {
      sf.wLoId = SF_PATH2D;
      sf.data = std::string(line.substr(sizeof kPath - 1));
    } else {
      sf.wLoId = SF_SEENBY2D;
      sf.data = std::string(line.substr(sizeof kSeenBy - 1));
    }
    out.push_back(std::move(sf));
  }
  text.resize(start);
}

bool IsKludgeId(uint16_t id) {
  switch (id) {
    case SF_MSGID:
    case SF_REPLYID:
    case SF_PID:
    case SF_TRACE:
    case SF_FLAGS:
    case SF_TZUTCINFO:
    case SF_FTSKLUDGE: return true;
    default: return false;
  }
}

// The subfields of the control lines, in their order, and the CRCs of the
// MSGID and REPLY texts.
void CtrlToSubfields(std::string_view ctrl, std::vector<JAMSUBFIELD>& out, JAMMSGHDR& h) {
  struct Kind {
    std::string_view lead;
    uint16_t id;
  };
  static const Kind kKinds[] = {{"MSGID: ", SF_MSGID}, {"REPLY: ", SF_REPLYID},
                                {"PID: ", SF_PID},     {"FLAGS ", SF_FLAGS},
                                {"TZUTC: ", SF_TZUTCINFO}};
  size_t at = 0;
  while (at < ctrl.size()) {
    size_t next = ctrl.find(ctrl::SOH, at + 1);
    if (next == std::string_view::npos) next = ctrl.size();
    std::string_view line = ctrl.substr(at, next - at);
    at = next;
    if (!line.empty() && line.front() == ctrl::SOH) line.remove_prefix(1);
    if (Trim(line).empty()) continue;
    JAMSUBFIELD sf;
    sf.wLoId = SF_FTSKLUDGE;
    sf.data = std::string(line);
    for (const Kind& k : kKinds) {
      if (!StartsWith(line, k.lead)) continue;
      sf.wLoId = k.id;
      sf.data = std::string(line.substr(k.lead.size()));
      break;
    }
    if (sf.wLoId == SF_MSGID) h.dwMsgIdCrc = JamCrcLower(Trim(sf.data));
    if (sf.wLoId == SF_REPLYID) h.dwReplyCrc = JamCrcLower(Trim(sf.data));
    out.push_back(std::move(sf));
  }
}

JAMSUBFIELD Sf(uint16_t id, std::string data) {
  JAMSUBFIELD sf;
  sf.wLoId = id;
  sf.data = std::move(data);
  return sf;
}

// A name or subject from the caller's record, or the stored one it was cut
// from (a JAM name may be longer than the record holds).
std::string KeptText(const char* field, size_t width, const StoredHeader* old, uint16_t id) {
  const std::string given(util::FieldText(field, width));
  if (old == nullptr) return given;
  std::string stored = SubfieldText(*old, id);
  char cut[128] = {};
  const size_t n = std::min(stored.size(), width - 1);
  std::memcpy(cut, stored.data(), n);
  CtrlToBlanks(cut);
  return given == cut ? stored : given;
}

// An address as written, or the stored text when it names the same address
// (which keeps its @domain).
std::string KeptAddress(const NODEADDR& na, const std::vector<JAMSUBFIELD>& oldSfs, uint16_t id) {
  for (const JAMSUBFIELD& sf : oldSfs) {
    if (sf.wLoId != id) continue;
    const NODEADDR was = AddressParse(sf.data);
    if (was.wZone == na.wZone && was.wNet == na.wNet && was.wNode == na.wNode &&
        was.wPoint == na.wPoint)
      return sf.data;
    break;
  }
  return AddressFormat(na);
}

}  // namespace

void WrittenToHeader(HAREA ha, const JamMsg& m, StoredHeader& out, std::string& text) {
  const StoredHeader* old = m.fHaveHdr ? &m.stored : nullptr;
  std::vector<JAMSUBFIELD> oldSfs;
  if (old != nullptr) SubfieldsParse(old->raw, oldSfs);
  JAMMSGHDR h = old != nullptr ? old->hdr : JAMMSGHDR{};
  h.dwSignature = JAM_SIGNATURE;
  h.wRevision = MSGHDR_REVISION;
  std::vector<JAMSUBFIELD> sfs;

  MSGINFO mi;
  if (m.fInfoGiven) {
    mi = m.info;
  } else if (old != nullptr) {
    HeaderToInfo(*old, mi);
  }
  std::string ctrl = m.newCtrl;
  if (m.fCtrlGiven) {
    // INTL, FMPT and TOPT are never stored: they are the addresses' zones and points.
    ctrl.push_back('\0');
    ctrl::CtrlAbsorbAddresses(ctrl.data(), &mi.naOrig, &mi.naDest);
    ctrl.resize(std::strlen(ctrl.c_str()));
  }

  sfs.push_back(Sf(SF_OADDRESS, KeptAddress(mi.naOrig, oldSfs, SF_OADDRESS)));
  sfs.push_back(Sf(SF_DADDRESS, KeptAddress(mi.naDest, oldSfs, SF_DADDRESS)));
  if (old != nullptr) {  // carbon copies beyond the first
    bool first = true;
    for (const JAMSUBFIELD& sf : oldSfs) {
      if (sf.wLoId != SF_DADDRESS) continue;
      if (!first) sfs.push_back(sf);
      first = false;
    }
  }
  sfs.push_back(Sf(SF_SENDERNAME, KeptText(mi.szFrom, sizeof mi.szFrom, old, SF_SENDERNAME)));
  sfs.push_back(Sf(SF_RECEIVERNAME, KeptText(mi.szTo, sizeof mi.szTo, old, SF_RECEIVERNAME)));
  sfs.push_back(Sf(SF_SUBJECT, KeptText(mi.szSubject, sizeof mi.szSubject, old, SF_SUBJECT)));

  if (m.fCtrlGiven) {
    h.dwMsgIdCrc = NO_CRC;
    h.dwReplyCrc = NO_CRC;
    CtrlToSubfields(ctrl, sfs, h);
  } else if (old != nullptr) {
    for (const JAMSUBFIELD& sf : oldSfs)
      if (IsKludgeId(sf.wLoId)) sfs.push_back(sf);
  }
  // What the library does not carry (attached files, unknown kinds) stays as it was.
  if (old != nullptr) {
    for (const JAMSUBFIELD& sf : oldSfs) {
      const uint16_t id = sf.wLoId;
      const bool carried = id == SF_OADDRESS || id == SF_DADDRESS || id == SF_SENDERNAME ||
                           id == SF_RECEIVERNAME || id == SF_SUBJECT || IsKludgeId(id) ||
                           id == SF_SEENBY2D || id == SF_PATH2D;
      if (!carried) sfs.push_back(sf);
    }
  }

  text.clear();
  if (m.fTextGiven) {
    text = m.newText;
    SplitTail(text, sfs);
  } else if (old != nullptr) {
    for (const JAMSUBFIELD& sf : oldSfs)
      if (sf.wLoId == SF_SEENBY2D || sf.wLoId == SF_PATH2D) sfs.push_back(sf);
  }

  if (m.fInfoGiven) {
    // The stored seconds stay when the stamp is theirs (a stamp has two-second steps).
    if (old == nullptr || !(api::StampFromWallSeconds(h.dwDateWritten).wDate == mi.stWritten.wDate &&
                            api::StampFromWallSeconds(h.dwDateWritten).wTime == mi.stWritten.wTime))
      h.dwDateWritten = api::WallSecondsFromStamp(mi.stWritten);
    if (old == nullptr || !(api::StampFromWallSeconds(h.dwDateProcessed).wDate == mi.stArrived.wDate &&
                            api::StampFromWallSeconds(h.dwDateProcessed).wTime == mi.stArrived.wTime))
      h.dwDateProcessed = api::WallSecondsFromStamp(mi.stArrived);
    const uint32_t mapped = AttrFromFts(0xFFFF);
    const uint32_t kept = old != nullptr ? old->hdr.dwAttribute & ~mapped & ~MSG_DELETED
                                         : (ha->fEchoArea ? MSG_TYPEECHO : 0);
    h.dwAttribute = AttrFromFts(static_cast<uint16_t>(mi.dwAttrib)) | kept;
    h.dwReplyTo = mi.dwReplyTo;
    h.dwReply1st = mi.adwReplyLinks[0];
  }
  h.dwAttribute &= ~MSG_DELETED;
  out.hdr = h;
  out.subfields = std::move(sfs);
}

int16_t JamMsgWrite(HMSG hmsg, uint16_t fAppend, const MSGINFO* pmi, const uint8_t* pText,
                    uint32_t cbText, uint32_t /*cbTotal*/, uint32_t cbCtrl, const uint8_t* pCtrl) {
  if (MsgHandleBad(hmsg)) return -1;
  JamMsg& m = *Jm(hmsg);
  if (m.wMode == OPEN_READ) {
    apiErr = AE_MODE;
    return -1;
  }
  if (cbText == 0) pText = nullptr;
  if (cbCtrl == 0) pCtrl = nullptr;
  // A new message starts with its header record.
  if (m.wMode == OPEN_NEW && !m.fInfoGiven && pmi == nullptr) {
    apiErr = AE_ARGUMENT;
    return -1;
  }
  if (pmi != nullptr) {
    m.info = *pmi;
    m.fInfoGiven = true;
  }
  if (pCtrl != nullptr) {
    // The caller's buffer is read no further than its stated length.
    const char* c = reinterpret_cast<const char*>(pCtrl);
    m.newCtrl.assign(c, strnlen(c, cbCtrl));
    m.fCtrlGiven = true;
  }
  if (pText != nullptr) {
    if (fAppend) {
      m.newText.append(reinterpret_cast<const char*>(pText), cbText);
    } else {
      if (m.newText.size() < cbText) m.newText.resize(cbText);
      std::memcpy(m.newText.data(), pText, cbText);
    }
    m.fTextGiven = true;
  }
  m.fWritten = true;
  apiErr = AE_OK;
  return 0;
}

namespace {

// The commit's steps, with the byte lock held and the base read afresh.
bool CommitLocked(JamMsg& m) {
  HAREA ha = m.ha;
  JamData& jd = *Jd(ha);
  uint32_t pos = m.pos;
  if (m.fNew) {
    pos = static_cast<uint32_t>(jd.index.size());
  } else if (pos >= jd.index.size()) {
    apiErr = AE_MISSING;
    return false;
  }
  const uint64_t number = uint64_t{jd.fixed.dwBaseMsgNum} + pos;
  if (number > (m.fNew ? kLastNewNumber : 0xFFFFFFFFu)) {
    apiErr = AE_NOROOM;
    return false;
  }
  // The message's present header, as it is now (another program may have
  // changed it since the open).
  StoredHeader now;
  bool oldLive = false;
  bool oldThere = false;
  uint32_t oldOffset = 0;
  if (!m.fNew) {
    const JAMIDXREC rec = jd.index[pos];
    if (!rec.NamesNoHeader() && HeaderRead(jd, rec.dwHdrOffset, now) == HdrFault::None &&
        now.hdr.dwMessageNumber == number) {
      oldThere = true;
      oldOffset = rec.dwHdrOffset;
      oldLive = (now.hdr.dwAttribute & MSG_DELETED) == 0;
    }
  }

  StoredHeader sh;
  std::string text;
  WrittenToHeader(ha, m, sh, text);
  sh.hdr.dwMessageNumber = static_cast<uint32_t>(number);
  const bool newText = m.fTextGiven || !m.fHaveHdr;
  if (newText) {
    // Never where another header's text is said to be (a text file cut short
    // ends before them): the last message's header is looked at too, the
    // likeliest to be cut short, and those met are cut to what is there.
    if (!jd.index.empty() && !jd.index.back().NamesNoHeader()) {
      StoredHeader last;
      HeaderRead(jd, jd.index.back().dwHdrOffset, last);
    }
    if (!CutShortTexts(ha)) return false;
    const int64_t end = jd.hJdt->Seek(0, platform::Whence::End);
    if (end < 0) {
      apiErr = AE_READ;
      return false;
    }
    if (static_cast<uint64_t>(end) + text.size() > kOffsetLimit) {
      apiErr = AE_NOROOM;
      return false;
    }
    sh.hdr.dwTxtOffset = static_cast<uint32_t>(end);
    sh.hdr.dwTxtLen = static_cast<uint32_t>(text.size());
    if (!text.empty() && (!WriteAt(*jd.hJdt, static_cast<uint64_t>(end), text.data(), text.size()) ||
                          !SyncFile(*jd.hJdt)))
      return false;
  }
  sh.raw = SubfieldsEncode(sh.subfields);
  const std::string& sub = sh.raw;
  sh.hdr.dwSubfieldLen = static_cast<uint32_t>(sub.size());
  std::string bytes(MSGHDR_SIZE, '\0');
  MsgHdrEncode(sh.hdr, reinterpret_cast<uint8_t*>(bytes.data()));
  bytes += sub;
  const int64_t hend = jd.hJhr->Seek(0, platform::Whence::End);
  if (hend < static_cast<int64_t>(FIXEDHDR_SIZE)) {
    apiErr = AE_READ;
    return false;
  }
  if (static_cast<uint64_t>(hend) + bytes.size() > kOffsetLimit) {
    apiErr = AE_NOROOM;
    return false;
  }
  AheadDrop(jd);
  if (!WriteAt(*jd.hJhr, static_cast<uint64_t>(hend), bytes.data(), bytes.size()) ||
      !SyncFile(*jd.hJhr))
    return false;
  jd.cbHeaderFile = static_cast<uint64_t>(hend) + bytes.size();

  JAMIDXREC rec;
  rec.dwToCrc = JamCrcLower(SubfieldText(sh, SF_RECEIVERNAME));
  rec.dwHdrOffset = static_cast<uint32_t>(hend);
  if (!IndexStore(jd, pos, rec) || !SyncFile(*jd.hJdx)) return false;

  if (oldThere && oldOffset != rec.dwHdrOffset) {
    // The new header names the text now; a pack must not free it for the old one.
    JAMMSGHDR was = now.hdr;
    was.dwAttribute |= MSG_DELETED;
    was.dwTxtLen = 0;
    uint8_t raw[MSGHDR_SIZE];
    MsgHdrEncode(was, raw);
    if (!WriteAt(*jd.hJhr, oldOffset, raw, sizeof raw)) return false;
  }
  JAMFIXEDHDR fh = jd.fixed;
  if (!oldLive) ++fh.dwActiveMsgs;
  fh.dwModCounter = NextMod(fh.dwModCounter);
  if (!FixedStore(jd, fh)) {
    jd.fixedPending = true;
    jd.fixedWanted = fh;
    return false;
  }
  if (!SyncFile(*jd.hJhr)) return false;
  jd.sweepValid = false;
  m.pos = pos;
  ha->dwMsgCurrent = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

bool CutShortTexts(HAREA ha) {
  JamData& jd = *Jd(ha);
  if (jd.shortTexts.empty()) return true;
  const int64_t eof = jd.hJdt->Seek(0, platform::Whence::End);
  if (eof < 0) {
    apiErr = AE_READ;
    return false;
  }
  const uint64_t end = static_cast<uint64_t>(eof);
  std::vector<uint32_t> offsets;
  offsets.swap(jd.shortTexts);
  bool cut = false;
  for (const uint32_t offset : offsets) {
    StoredHeader sh;
    if (HeaderRead(jd, offset, sh) != HdrFault::None || (sh.hdr.dwAttribute & MSG_DELETED) ||
        uint64_t{sh.hdr.dwTxtOffset} + sh.hdr.dwTxtLen <= end)
      continue;
    const uint32_t keep = sh.hdr.dwTxtOffset >= end ? 0 : static_cast<uint32_t>(end - sh.hdr.dwTxtOffset);
    uint8_t raw[4];
    util::PutU32(raw, keep);
    if (!WriteAt(*jd.hJhr, uint64_t{offset} + kTxtLenAt, raw, sizeof raw)) return false;
    cut = true;
  }
  jd.shortTexts.clear();  // the reads above noted them again
  AheadDrop(jd);
  if (!cut) return true;
  if (!SyncFile(*jd.hJhr)) return false;
  jd.fRebuilt = true;
  jd.rebuiltMsgs = ha->dwMsgTotal;
  return true;
}

bool CommitWrite(JamMsg& m) {
  HAREA ha = m.ha;
  if (!Hold(ha)) return false;
  bool ok = ha->fLockHeld || Refresh(ha);
  ok = ok && CommitLocked(m);
  KeepError keep(!ok);
  Drop(ha);
  AreaCounts(ha);
  return ok;
}

}  // namespace jam
