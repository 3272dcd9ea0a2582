// JAM messages: open by number, read (the header as MSGINFO, the kludge
// subfields as control lines, the text with its SEEN-BY and PATH lines), close,
// positions and lengths, numbers and UIDs.
#include <algorithm>
#include <cstring>
#include <string>

#include "jam/jam_types.h"
#include "msgapi/api_internal.h"
#include "msgapi/ctrl.h"
#include "msgapi/dates.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "util/fs.h"
#include "util/text.h"

namespace jam {

namespace {

constexpr uint32_t kUnknown = 0xFFFFFFFFu;


// Why the record at pos gives no message: AE_OK when it names a live one,
// whose header is then in out.
uint16_t LiveHeader(JamData& jd, uint32_t pos, StoredHeader& out, bool borrow = false) {
  if (IsPendingKill(jd, pos)) return AE_DELETED;
  const JAMIDXREC& rec = jd.index[pos];
  if (rec.NamesNoHeader()) return AE_DELETED;
  if (HeaderRead(jd, rec.dwHdrOffset, out, borrow) != HdrFault::None) return AE_READ;
  if (out.hdr.dwMessageNumber != jd.fixed.dwBaseMsgNum + pos) return AE_READ;
  if (out.hdr.dwAttribute & MSG_DELETED) return AE_DELETED;
  return AE_OK;
}

// The nearest position before (step -1) or after (step +1) from whose record
// names a live message; false when there is none.
bool NearestLive(JamData& jd, int64_t from, int step, uint32_t& pos) {
  StoredHeader sh;
  for (int64_t p = from; p >= 0 && p < static_cast<int64_t>(jd.index.size()); p += step) {
    if (LiveHeader(jd, static_cast<uint32_t>(p), sh) == AE_OK) {
      pos = static_cast<uint32_t>(p);
      return true;
    }
  }
  return false;
}

// A walk in number order under the lock counts the live messages (see JamData).
void SweepNote(HAREA ha, uint32_t pos, uint16_t why, const StoredHeader& sh) {
  JamData& jd = *Jd(ha);
  if (!ha->fLockHeld || !jd.sweepValid) return;
  if (pos < jd.sweepNext) return;  // a second look at one already counted
  // Taken now: the walk over skipped numbers below may refill the read-ahead
  // that a borrowed header points into.
  uint32_t crc = 0;
  if (why == AE_OK) {
    const std::string_view to = SubBytes(sh).substr(sh.to.at, sh.to.len);
    crc = JamCrcLower(to.substr(0, to.find('\0')));
  }
  // A walk that starts at the first live message, or passes over a few
  // numbers, counts those it passed over itself; a longer jump ends the count.
  constexpr uint32_t kGapMost = 4096;
  if (pos > jd.sweepNext && pos - jd.sweepNext <= kGapMost) {
    StoredHeader skipped;
    while (jd.sweepNext < pos && jd.sweepValid) {
      const uint32_t at = jd.sweepNext;
      SweepNote(ha, at, LiveHeader(jd, at, skipped), skipped);
    }
  }
  if (pos != jd.sweepNext || why == AE_READ || !jd.sweepValid) {
    jd.sweepValid = false;
    return;
  }
  ++jd.sweepNext;
  if (why != AE_OK) return;
  ++jd.sweepLive;
  if (jd.index[pos].dwToCrc != crc) jd.crcFixes.emplace_back(pos, crc);
}

// The control lines, and with text the closing lines, each built once;
// false (AE_READ) when the header no longer reads as it did. (A caller that
// asks for the control information only, as an address twit does, never
// pays for the SEEN-BY and PATH lines.)
bool Parse(JamMsg& m, bool text) {
  if (m.fParsed && (!text || m.fTail)) return true;
  // What is built from the subfields outlives the read-ahead.
  if (!OwnHeader(*Jd(m.ha), m.stored)) return false;
  if (!m.fParsed) BuildCtrl(m.stored, m.ctrl);
  m.fParsed = true;
  if (text && !m.fTail) BuildTail(m.stored, m.tail);
  m.fTail = m.fTail || text;
  return true;
}

}  // namespace

std::string_view SubfieldView(std::string_view raw, uint16_t id) {
  std::string_view found;
  SubfieldsVisit(raw, [&](uint16_t lo, uint16_t, std::string_view data) {
    if (lo != id) return true;
    found = data.substr(0, data.find('\0'));
    return false;
  });
  return found;
}

std::string SubfieldText(const StoredHeader& sh, uint16_t id) {
  return std::string(SubfieldView(SubBytes(sh), id));
}

void JamMsg::Reset() {
  wMode = OPEN_READ;
  pos = 0;
  fNew = fHaveHdr = fParsed = fTail = fNamesRead = false;
  stored.hdr = JAMMSGHDR{};
  stored.raw.clear();
  stored.subfields.clear();
  stored.offset = 0;
  stored.spansKnown = false;
  stored.borrowed = nullptr;
  ctrl.clear();
  tail.clear();
  names.clear();
  toAt = 0;
  textPos = 0;
  if (fInfoGiven) info = MSGINFO{};
  fWritten = fWriteFailed = fInfoGiven = fCtrlGiven = fTextGiven = false;
  newCtrl.clear();
  newText.clear();
}

NODEADDR AddressParse(std::string_view text) {
  NODEADDR na;
  const char* p = text.data();
  const char* const end = p + text.size();
  // A part's digits, its value held at 65535 (a longer run of digits too).
  auto number = [&p, end](uint16_t& out) {
    uint32_t v = 0;
    while (p != end && static_cast<unsigned>(*p - '0') <= 9) {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      if (v > 0xFFFFu) v = 0x10000u;
      ++p;
    }
    out = static_cast<uint16_t>(v > 0xFFFFu ? 0xFFFFu : v);
  };
  while (p != end && *p == ' ') ++p;
  uint16_t first = 0;
  number(first);
  if (p != end && *p == ':') {
    na.wZone = first;
    ++p;
    number(na.wNet);
  } else {
    na.wZone = api::Setup().wHomeZone;
    na.wNet = first;
  }
  if (p != end && *p == '/') {
    ++p;
    number(na.wNode);
  }
  if (p != end && *p == '.') {
    ++p;
    number(na.wPoint);
  }
  return na;
}

std::string AddressFormat(const NODEADDR& na) {
  std::string s = util::Format("%u:%u/%u", na.wZone, na.wNet, na.wNode);
  if (na.wPoint != 0) s += util::Format(".%u", na.wPoint);
  return s;
}

namespace {

// The data of the subfield that the read noted at sp, in sub (the subfields),
// and the same up to its first NUL (a name, a subject).
std::string_view SpanData(std::string_view sub, const StoredHeader::Span& sp) {
  return sub.substr(sp.at, sp.len);
}
std::string_view SpanText(std::string_view sub, const StoredHeader::Span& sp) {
  const std::string_view v = SpanData(sub, sp);
  return v.substr(0, v.find('\0'));
}

// The subfields MSGINFO is made of, found in one pass.
struct InfoViews {
  std::string_view from, to, subject, orig, dest;
  bool haveOrig = false, haveDest = false;
};

InfoViews ViewsOf(const StoredHeader& sh) {
  InfoViews v;
  if (sh.spansKnown) {
    const std::string_view sub = SubBytes(sh);
    v.from = SpanText(sub, sh.from);
    v.to = SpanText(sub, sh.to);
    v.subject = SpanText(sub, sh.subject);
    v.orig = SpanData(sub, sh.orig);
    v.dest = SpanData(sub, sh.dest);
    v.haveOrig = sh.orig.seen;
    v.haveDest = sh.dest.seen;
    return v;
  }
  bool from = false, to = false, subject = false;
  auto cut = [](std::string_view d) { return d.substr(0, d.find('\0')); };
  SubfieldsVisit(SubBytes(sh), [&](uint16_t lo, uint16_t, std::string_view data) {
    switch (lo) {
      case SF_SENDERNAME: if (!from) { v.from = cut(data); from = true; } break;
      case SF_RECEIVERNAME: if (!to) { v.to = cut(data); to = true; } break;
      case SF_SUBJECT: if (!subject) { v.subject = cut(data); subject = true; } break;
      case SF_OADDRESS: if (!v.haveOrig) { v.orig = data; v.haveOrig = true; } break;
      // The first DADDRESS: others are carbon copies.
      case SF_DADDRESS: if (!v.haveDest) { v.dest = data; v.haveDest = true; } break;
      default: break;
    }
    return true;
  });
  return v;
}

// Every field of the record is set, none twice: a walk fills one per message.
void FillInfo(const StoredHeader& sh, const InfoViews& v, MSGINFO& mi) {
  api::CutBlanked(mi.szFrom, v.from);
  api::CutBlanked(mi.szTo, v.to);
  api::CutBlanked(mi.szSubject, v.subject);
  mi.naOrig = v.haveOrig ? AddressParse(v.orig) : NODEADDR{};
  mi.naDest = v.haveDest ? AddressParse(v.dest) : NODEADDR{};
  mi.stWritten = api::StampFromWallSeconds(sh.hdr.dwDateWritten);
  mi.stArrived = api::StampFromWallSeconds(sh.hdr.dwDateProcessed);
  mi.wReserved = 0;
  std::memset(mi.szAsciiDate, 0, sizeof mi.szAsciiDate);
  api::AsciiDateFormat(mi.stWritten, mi.szAsciiDate);
  mi.dwAttrib = AttrToFts(sh.hdr.dwAttribute);
  mi.dwReplyTo = sh.hdr.dwReplyTo;
  std::memset(mi.adwReplyLinks, 0, sizeof mi.adwReplyLinks);
  mi.adwReplyLinks[0] = sh.hdr.dwReply1st;
  mi.dwFrameUid = 0;
}

}  // namespace

void HeaderToInfo(const StoredHeader& sh, MSGINFO& mi) { FillInfo(sh, ViewsOf(sh), mi); }

void BuildCtrl(const StoredHeader& sh, std::string& ctrl) {
  ctrl.clear();
  SubfieldsVisit(SubBytes(sh), [&](uint16_t lo, uint16_t, std::string_view whole) {
    const char* const lead = CtrlLead(lo);
    if (lead == nullptr) return true;
    // A NUL would end the control buffer for every reader.
    ctrl += ctrl::SOH;
    ctrl += lead;
    ctrl += whole.substr(0, whole.find('\0'));
    return true;
  });
}

namespace {

// Whether the line lead + rest (a lead as BuildCtrl writes it, without its
// SOH) is named name; its value, which lies in rest, when it is. Every lead
// ends in blanks after its colon, when it has one.
bool LineValue(std::string_view lead, std::string_view rest, std::string_view name,
               std::string_view* value) {
  if (lead.size() > name.size()) {
    if (lead.substr(0, name.size()) != name || lead[name.size()] != ':') return false;
  } else {
    if (name.substr(0, lead.size()) != lead) return false;
    const std::string_view more = name.substr(lead.size());
    if (rest.size() <= more.size() || rest.substr(0, more.size()) != more || rest[more.size()] != ':')
      return false;
    rest.remove_prefix(more.size() + 1);
  }
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  *value = rest;
  return true;
}

}  // namespace

namespace {

// The value of the first control line named name, as BuildCtrl's lines give
// it: the subfields are looked at as BuildCtrl turns them into lines, without
// building the lines (a subfield's data may hold an SOH of its own, which
// begins another line there).
bool CtrlValueIn(const StoredHeader& sh, std::string_view name, std::string_view* value) {
  std::string_view sub = SubBytes(sh);
  // The read that checked the subfields noted where the first control
  // subfield lies: those before it (the names, the subject, the addresses)
  // are passed over.
  if (sh.spansKnown) sub.remove_prefix(std::min<size_t>(sh.ctrlAt, sub.size()));
  std::string_view& found = *value;
  bool have = false;
  SubfieldsVisit(sub, [&](uint16_t lo, uint16_t, std::string_view whole) {
    const char* const lead = CtrlLead(lo);
    if (lead == nullptr) return true;
    // The subfield's first line ends at an SOH or a NUL in it; after an SOH
    // further lines follow, up to a NUL.
    size_t i = 0;
    while (i < whole.size() && static_cast<unsigned char>(whole[i]) > static_cast<unsigned char>(ctrl::SOH)) ++i;
    have = LineValue(lead, whole.substr(0, i), name, &found) ||
           (i < whole.size() && whole[i] == ctrl::SOH && ctrl::CtrlValueOf(whole.substr(i), name, &found));
    return !have;
  });
  return have;
}

}  // namespace

int16_t JamCtrlValue(HMSG hmsg, std::string_view name, char* pszValue, uint32_t cbValue,
                     uint32_t* pcbWhole) {
  JamMsg& m = *Jm(hmsg);
  if (!m.fHaveHdr) {  // as MsgRead
    apiErr = AE_READ;
    return -1;
  }
  JamData& jd = *Jd(m.ha);
  if (m.stored.borrowed != nullptr && m.stored.borrowedGen != jd.aheadGen && !OwnHeader(jd, m.stored)) {
    apiErr = AE_READ;
    return -1;
  }
  std::string_view found;
  return CtrlValueIn(m.stored, name, &found) ? ctrl::CtrlValueCopy(found, pszValue, cbValue, pcbWhole)
                                             : 0;
}

int16_t JamGlance(HAREA ha, MSGNUM msgn, uint16_t fWant, MSGGLANCE* pg) {
  JamData& jd = *Jd(ha);
  if (!ha->fLockHeld) return -1;
  const uint32_t base = jd.fixed.dwBaseMsgNum;
  if (msgn < base || msgn - base >= jd.index.size()) return 0;
  const uint32_t pos = msgn - base;
  StoredHeader& sh = jd.glanced;
  // Whatever the open would refuse, or find damaged, is left to it.
  if (LiveHeader(jd, pos, sh, true) != AE_OK || !sh.spansKnown) return 0;
  SweepNote(ha, pos, AE_OK, sh);
  // The note's walk over numbers passed by may have refilled the read-ahead;
  // the open that this is left to then finds the message counted already.
  if (sh.borrowed != nullptr && sh.borrowedGen != jd.aheadGen) return 0;
  // Only the subfields asked for are looked at (the read noted where each is).
  const std::string_view sub = SubBytes(sh);
  const std::string_view from = SpanText(sub, sh.from);
  const std::string_view to = SpanText(sub, sh.to);
  pg->fWholeNames = 1;
  pg->pchFrom = from.data();
  pg->cbFrom = static_cast<uint32_t>(from.size());
  pg->pchTo = to.data();
  pg->cbTo = static_cast<uint32_t>(to.size());
  pg->naOrig = (fWant & GLANCE_ORIGIN) != 0 && sh.orig.seen ? AddressParse(SpanData(sub, sh.orig))
                                                             : NODEADDR{};
  pg->pchSubject = nullptr;
  pg->cbSubject = 0;
  if ((fWant & GLANCE_SUBJECT) != 0) {
    // As the record gives it: cut, its control characters made blanks.
    pg->pchSubject = jd.glancedSubject;
    pg->cbSubject = api::CutBlanked(jd.glancedSubject, SpanText(sub, sh.subject));
  }
  pg->fMsgid = 0;
  std::string_view msgid;
  if ((fWant & GLANCE_MSGID) != 0 && CtrlValueIn(sh, "MSGID", &msgid)) {
    pg->fMsgid = 1;
    pg->pchMsgid = msgid.data();
    pg->cbMsgid = static_cast<uint32_t>(msgid.size());
  }
  ha->dwMsgCurrent = msgn;
  return 1;
}

void BuildTail(const StoredHeader& sh, std::string& tail) {
  tail.clear();
  std::string paths;
  SubfieldsVisit(SubBytes(sh), [&](uint16_t lo, uint16_t, std::string_view whole) {
    if (lo != SF_SEENBY2D && lo != SF_PATH2D) return true;
    const std::string_view data = whole.substr(0, whole.find('\0'));
    std::string& into = lo == SF_SEENBY2D ? tail : paths;
    into += lo == SF_SEENBY2D ? "SEEN-BY: " : "\x01PATH: ";
    into += data;
    into += '\r';
    return true;
  });
  tail += paths;
}

void KeepNames(JamMsg& m, std::string_view from, std::string_view to) {
  m.names.resize(from.size() + to.size() + 2);
  char* const p = m.names.data();
  std::memcpy(p, from.data(), from.size());
  p[from.size()] = '\0';
  m.toAt = from.size() + 1;
  std::memcpy(p + m.toAt, to.data(), to.size());
  p[m.toAt + to.size()] = '\0';
  m.fNamesRead = true;
}

bool NamesTake(JamMsg& m) {
  JamData& jd = *Jd(m.ha);
  if (m.stored.borrowed != nullptr && m.stored.borrowedGen != jd.aheadGen && !OwnHeader(jd, m.stored))
    return false;
  const std::string_view sub = SubBytes(m.stored);
  std::string_view from, to;
  if (m.stored.spansKnown) {
    from = SpanText(sub, m.stored.from);
    to = SpanText(sub, m.stored.to);
  } else {
    const InfoViews v = ViewsOf(m.stored);
    from = v.from;
    to = v.to;
  }
  KeepNames(m, from, to);
  return true;
}

HMSG JamMsgOpen(HAREA ha, uint16_t wMode, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return nullptr;
  JamData& jd = *Jd(ha);
  if (wMode > OPEN_RDWR) {
    apiErr = AE_ARGUMENT;
    return nullptr;
  }
  if (jd.fReadOnly && wMode != OPEN_READ) {
    apiErr = AE_MODE;
    return nullptr;
  }
  const uint32_t base = jd.fixed.dwBaseMsgNum;
  const uint64_t count = jd.index.size();
  uint64_t n = msgn;
  if (msgn == RELMSG_CURRENT) {
    n = ha->dwMsgCurrent;
  } else if (msgn == RELMSG_BEFORE || msgn == RELMSG_AFTER) {
    const int64_t cur = static_cast<int64_t>(ha->dwMsgCurrent) - base;
    uint32_t pos = 0;
    const bool found = msgn == RELMSG_BEFORE
                           ? cur > 0 && NearestLive(jd, std::min<int64_t>(cur - 1, count - 1), -1, pos)
                           : NearestLive(jd, std::max<int64_t>(cur + 1, 0), +1, pos);
    if (!found) {
      apiErr = AE_MISSING;
      return nullptr;
    }
    n = uint64_t{base} + pos;
  }

  const uint64_t nextNew = uint64_t{base} + count + jd.cNewReserved;
  const bool fresh = wMode == OPEN_NEW && (n == 0 || n == nextNew);
  if (fresh && nextNew > kLastNewNumber) {
    apiErr = AE_NOROOM;
    return nullptr;
  }
  if (!fresh && (n < base || n - base >= count)) {
    apiErr = wMode == OPEN_NEW ? AE_ARGUMENT : AE_MISSING;
    return nullptr;
  }

  JamMsg* m = jd.spare;
  jd.spare = nullptr;
  if (m == nullptr) m = api::HookNew<JamMsg>();
  if (m == nullptr) {
    apiErr = AE_MEMORY;
    return nullptr;
  }
  // Given back to the spare place when the open fails.
  auto giveBack = [&jd, m] {
    m->Reset();
    if (jd.spare == nullptr) {
      jd.spare = m;
    } else {
      api::HookDelete(m);
    }
  };
  m->wMode = wMode;
  if (fresh) {
    m->fNew = true;
    m->pos = static_cast<uint32_t>(count + jd.cNewReserved);
    ++jd.cNewReserved;
    AreaCounts(ha);
    n = nextNew;
  } else {
    m->pos = static_cast<uint32_t>(n - base);
    // A message opened to be read borrows its subfields from the read-ahead.
    const uint16_t why = LiveHeader(jd, m->pos, m->stored, wMode == OPEN_READ);
    if (wMode == OPEN_READ) SweepNote(ha, m->pos, why, m->stored);
    if (why == AE_READ) {
      // Under the lock the end of the period mends what it can.
      if (ha->fLockHeld) jd.fDamaged = true;
    }
    if (why != AE_OK && wMode != OPEN_NEW) {
      giveBack();
      apiErr = why;
      return nullptr;
    }
    m->fHaveHdr = why == AE_OK;
  }
  m->ha = ha;
  m->dwMsgSig = MSG_SIGNATURE;
  ha->dwMsgCurrent = static_cast<uint32_t>(n);
  ++jd.cMsgsOpen;
  apiErr = AE_OK;
  return m;
}

int16_t JamMsgClose(HMSG hmsg) {
  if (MsgHandleBad(hmsg)) return -1;
  JamMsg* m = Jm(hmsg);
  HAREA ha = m->ha;
  JamData& jd = *Jd(ha);
  bool ok = true;
  if (m->fWritten && !m->fWriteFailed) ok = CommitWrite(*m);
  if (m->fNew && jd.cNewReserved != 0) --jd.cNewReserved;
  AreaCounts(ha);
  if (jd.cMsgsOpen != 0) --jd.cMsgsOpen;
  m->dwMsgSig = 0;
  m->Reset();
  if (jd.spare == nullptr) {
    jd.spare = m;
  } else {
    api::HookDelete(m);
  }
  if (!ok) return -1;
  apiErr = AE_OK;
  return 0;
}

uint32_t JamMsgRead(HMSG hmsg, MSGINFO* pmi, uint32_t dwOfs, uint32_t cbText, uint8_t* pText,
                    uint32_t cbCtrl, uint8_t* pCtrl) {
  if (MsgHandleBad(hmsg)) return kUnknown;
  JamMsg& m = *Jm(hmsg);
  if (!m.fHaveHdr) {
    apiErr = AE_READ;
    return kUnknown;
  }
  JamData& jd = *Jd(m.ha);
  if (m.stored.borrowed != nullptr && m.stored.borrowedGen != jd.aheadGen && !OwnHeader(jd, m.stored))
    return kUnknown;
  if (pmi != nullptr) {
    const InfoViews v = ViewsOf(m.stored);
    FillInfo(m.stored, v, *pmi);
    KeepNames(m, v.from, v.to);
  }
  const bool wantText = pText != nullptr && cbText != 0;
  if (((pCtrl != nullptr && cbCtrl != 0) || wantText) && !Parse(m, wantText)) return kUnknown;
  if (pCtrl != nullptr && cbCtrl != 0) {
    const size_t need = m.ctrl.size() + 1;
    std::memcpy(pCtrl, m.ctrl.c_str(), std::min<size_t>(need, cbCtrl));
  }
  uint32_t count = 0;
  if (pText != nullptr && cbText != 0) {
    const JAMMSGHDR& h = m.stored.hdr;
    const uint64_t total = uint64_t{h.dwTxtLen} + m.tail.size();
    uint64_t at = dwOfs;
    while (count < cbText && at < total) {
      if (at < h.dwTxtLen) {
        const uint64_t want = std::min<uint64_t>(cbText - count, h.dwTxtLen - at);
        const int64_t got = util::ReadAt(*Jd(m.ha)->hJdt, uint64_t{h.dwTxtOffset} + at, pText + count,
                                         static_cast<size_t>(want));
        if (got < 0) {
          apiErr = AE_READ;
          return kUnknown;
        }
        count += static_cast<uint32_t>(got);
        at += static_cast<uint64_t>(got);
        // A text cut short by the file's end: the stored lines follow at once.
        if (static_cast<uint64_t>(got) < want) at = h.dwTxtLen;
      } else {
        const uint64_t in = at - h.dwTxtLen;
        const uint64_t n = std::min<uint64_t>(cbText - count, m.tail.size() - in);
        std::memcpy(pText + count, m.tail.data() + in, static_cast<size_t>(n));
        count += static_cast<uint32_t>(n);
        at += n;
      }
    }
    m.textPos = static_cast<uint32_t>(std::min<uint64_t>(at, kUnknown - 1));
  }
  apiErr = AE_OK;
  return count;
}

int16_t JamPosSet(HMSG hmsg, uint32_t dwPos) {
  if (MsgHandleBad(hmsg)) return -1;
  Jm(hmsg)->textPos = dwPos;
  apiErr = AE_OK;
  return 0;
}

uint32_t JamPosGet(HMSG hmsg) {
  if (MsgHandleBad(hmsg)) return kUnknown;
  apiErr = AE_OK;
  return Jm(hmsg)->textPos;
}

uint32_t JamTextLen(HMSG hmsg) {
  if (MsgHandleBad(hmsg)) return kUnknown;
  JamMsg& m = *Jm(hmsg);
  apiErr = AE_OK;
  if (!m.fHaveHdr || !Parse(m, true)) return 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{m.stored.hdr.dwTxtLen} + m.tail.size(), kUnknown - 1));
}

uint32_t JamCtrlLen(HMSG hmsg) {
  if (MsgHandleBad(hmsg)) return kUnknown;
  JamMsg& m = *Jm(hmsg);
  apiErr = AE_OK;
  if (!m.fHaveHdr || !Parse(m, false)) return 0;
  return m.ctrl.empty() ? 0 : static_cast<uint32_t>(m.ctrl.size() + 1);
}

MSGUID JamNumToUid(HAREA ha, MSGNUM msgn) {
  if (AreaHandleBad(ha)) return 0;
  const JamData& jd = *Jd(ha);
  if (msgn < jd.fixed.dwBaseMsgNum || msgn - jd.fixed.dwBaseMsgNum >= jd.index.size()) {
    apiErr = AE_MISSING;
    return 0;
  }
  apiErr = AE_OK;
  return msgn;
}

MSGNUM JamUidToNum(HAREA ha, MSGUID uid, uint16_t wMode) {
  if (AreaHandleBad(ha)) return 0;
  JamData& jd = *Jd(ha);
  const int64_t at = static_cast<int64_t>(uid) - jd.fixed.dwBaseMsgNum;
  const int64_t count = static_cast<int64_t>(jd.index.size());
  uint32_t pos = 0;
  bool found = false;
  StoredHeader sh;
  if (wMode == UMATCH_EXACT) {
    found = at >= 0 && at < count && LiveHeader(jd, static_cast<uint32_t>(at), sh) == AE_OK;
    pos = static_cast<uint32_t>(at);
  } else if (wMode == UMATCH_UP) {
    found = at < count && NearestLive(jd, std::max<int64_t>(at, 0), +1, pos);
  } else if (wMode == UMATCH_DOWN) {
    found = at >= 0 && NearestLive(jd, std::min(at, count - 1), -1, pos);
  } else {
    apiErr = AE_ARGUMENT;
    return 0;
  }
  if (!found) {
    apiErr = AE_MISSING;
    return 0;
  }
  apiErr = AE_OK;
  return jd.fixed.dwBaseMsgNum + pos;
}

MSGNUM JamHwmGet(HAREA ha) {
  if (AreaHandleBad(ha)) return kUnknown;
  apiErr = AE_OK;
  return 0;  // JAM keeps no high-water mark
}

int16_t JamHwmSet(HAREA ha, MSGNUM) {
  if (AreaHandleBad(ha)) return -1;
  apiErr = AE_ARGUMENT;
  return -1;
}

MSGUID JamNextUid(HAREA ha) {
  if (AreaHandleBad(ha)) return 0;
  const JamData& jd = *Jd(ha);
  apiErr = AE_OK;
  const uint64_t next = uint64_t{jd.fixed.dwBaseMsgNum} + jd.index.size() + jd.cNewReserved;
  return static_cast<MSGUID>(std::min<uint64_t>(next, kUnknown));
}

}  // namespace jam
