// The scan phase: every selected area, every message, matched against the twits.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"

namespace app {
namespace {

bool NamesEqual(std::string_view header, const std::string& twit) {
  if (header.size() != twit.size()) return false;
  for (size_t i = 0; i < header.size(); ++i) {
    if (util::FoldAscii(header[i]) != util::FoldAscii(twit[i])) return false;
  }
  return true;
}

// The subject holds text, letters a-z folded as names are.
bool SubjectHas(std::string_view subject, const std::string& text) {
  if (text.size() > subject.size()) return false;
  for (size_t at = 0; at + text.size() <= subject.size(); ++at) {
    size_t i = 0;
    while (i < text.size() && util::FoldAscii(subject[at + i]) == util::FoldAscii(text[i])) ++i;
    if (i == text.size()) return true;
  }
  return false;
}

// Z:N/N[.P] at the front of text, each part a number up to 65535 or, with
// kWild, '*' (kAnyPart); a point left out stays as *a has it. The length
// taken, or 0 when text does not begin with one. One pass: the scan of an
// address twit does this for every message's MSGID.
template <bool kWild>
size_t TakeAddress(std::string_view text, ADDRPATTERN* a) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto part = [&p, end](int32_t* v) {
    if (kWild && p != end && *p == '*') {
      ++p;
      *v = kAnyPart;
      return true;
    }
    int32_t n = 0;
    const char* const from = p;
    while (p != end && static_cast<unsigned>(*p - '0') <= 9) {
      n = n * 10 + (*p++ - '0');
      if (n > 0xFFFF) return false;
    }
    *v = n;
    return p != from;
  };
  const auto sep = [&p, end](char c) { return p != end && *p == c && (++p, true); };
  if (!part(&a->zone) || !sep(':') || !part(&a->net) || !sep('/') || !part(&a->node)) return 0;
  if (sep('.') && !part(&a->point)) return 0;
  return static_cast<size_t>(p - text.data());
}

bool PartMatches(int32_t pattern, uint16_t value) { return pattern == kAnyPart || pattern == value; }

// The address that a MSGID value's first word (up to a blank or a tab) is, in
// the form Z:N/N[.P][@domain]: the word's length, or 0 for anything else (an
// e-mail address, a bare serial number).
size_t MsgidAddress(std::string_view value, NODEADDR* out) {
  ADDRPATTERN a;
  a.point = 0;
  size_t n = TakeAddress<false>(value, &a);
  if (n == 0) return 0;
  const auto ended = [&value](size_t at) {
    return at == value.size() || value[at] == ' ' || value[at] == '\t';
  };
  if (!ended(n)) {
    if (value[n] != '@' || ended(n + 1)) return 0;
    while (!ended(n)) ++n;
  }
  *out = NODEADDR{static_cast<uint16_t>(a.zone), static_cast<uint16_t>(a.net),
                  static_cast<uint16_t>(a.node), static_cast<uint16_t>(a.point)};
  return n;
}

}  // namespace

bool ParseAddrPattern(std::string_view text, ADDRPATTERN* out) {
  ADDRPATTERN a;
  a.point = 1 << 30;  // not given
  if (text.empty() || TakeAddress<true>(text, &a) != text.size()) return false;
  if (a.point == 1 << 30) a.point = a.node == kAnyPart ? kAnyPart : 0;
  *out = a;
  return true;
}

bool AddrMatches(const ADDRPATTERN& p, const NODEADDR& a) {
  return PartMatches(p.zone, a.wZone) && PartMatches(p.net, a.wNet) &&
         PartMatches(p.node, a.wNode) && PartMatches(p.point, a.wPoint);
}

MsgOrigin FindOrigin(const NODEADDR& header, std::optional<std::string_view> msgid) {
  MsgOrigin o;
  if (msgid.has_value()) {
    const size_t n = MsgidAddress(*msgid, &o.addr);
    if (n != 0) {
      o.SetText(msgid->substr(0, n));
      return o;
    }
  }
  o.addr = header;
  std::string text =
      Format("%u:%u/%u", unsigned{header.wZone}, unsigned{header.wNet}, unsigned{header.wNode});
  if (header.wPoint != 0) text += Format(".%u", unsigned{header.wPoint});
  o.SetText(text);
  return o;
}

bool ReadMsgidOrigin(HMSG hmsg, MsgOrigin* out) {
  // Straight into the origin's own text: an address with its domain mostly
  // fits, and a longer value is asked for again whole.
  uint32_t whole = 0;
  if (MsgCtrlValue(hmsg, "MSGID", out->held, sizeof out->held, &whole) != 1) return false;
  if (whole < sizeof out->held) {
    const size_t n = MsgidAddress(std::string_view(out->held, whole), &out->addr);
    out->spill.clear();
    out->len = n;
    return n != 0;
  }
  std::string big(size_t{whole} + 1, '\0');
  if (MsgCtrlValue(hmsg, "MSGID", big.data(), static_cast<uint32_t>(big.size()), &whole) != 1)
    return false;
  const std::string_view value(big.data(), std::min<size_t>(whole, big.size() - 1));
  const size_t n = MsgidAddress(value, &out->addr);
  if (n == 0) return false;
  out->SetText(value.substr(0, n));
  return true;
}

TwitNeeds ListNeeds() {
  TwitNeeds needs;
  for (const TWITENTRY& twit : CurrentState().twits) {
    if (twit.kind == 'S') needs.record = true;
    if (twit.kind == 'A') needs.control = true;
  }
  return needs;
}

MsgNames HeaderNames(const MSGINFO& mi) {
  return {util::FieldText(mi.szFrom, sizeof mi.szFrom), util::FieldText(mi.szTo, sizeof mi.szTo),
          false};
}

std::string_view SubjectOf(const MSGINFO& mi) {
  return util::FieldText(mi.szSubject, sizeof mi.szSubject);
}

MsgNames ReadNames(HMSG hmsg, const MSGINFO& mi) {
  const char* from = nullptr;
  const char* to = nullptr;
  if (MsgWholeNames(hmsg, &from, &to) == 1) return {from, to, true};
  return HeaderNames(mi);
}

TwitMatch MatchTwit(const MsgNames& names) {
  MsgSeen seen;
  seen.names = names;
  return MatchTwit(seen);
}

NameLengths::NameLengths(const std::vector<TWITENTRY>& twits) {
  for (const TWITENTRY& twit : twits) {
    const bool from = twit.kind == 'F' || twit.kind == 'B';
    const bool to = twit.kind == 'T' || twit.kind == 'B';
    if (!from && !to) namesOnly_ = false;
    for (const bool whole : {false, true}) {
      const size_t n = Slot((whole ? twit.whole : twit.name).size());
      if (from) from_[whole].set(n);
      if (to) to_[whole].set(n);
    }
  }
}

TwitMatch MatchTwit(const MsgSeen& seen) {
  const MsgNames& names = seen.names;
  for (const TWITENTRY& twit : CurrentState().twits) {
    if (twit.kind == 'S') {
      if (seen.subject.has_value() && SubjectHas(*seen.subject, twit.whole))
        return {"Subject", *seen.subject};
      continue;
    }
    if (twit.kind == 'A') {
      if (seen.origin != nullptr && AddrMatches(twit.addr, seen.origin->addr))
        return {"Address", seen.origin->text()};
      continue;
    }
    // A whole name is compared with the twit's whole name: the twit cut to 35
    // characters would miss its own longer name and take others that begin alike.
    const std::string& wanted = names.whole ? twit.whole : twit.name;
    // Most names differ in length: no call for them.
    if ((twit.kind == 'F' || twit.kind == 'B') && names.from.size() == wanted.size() &&
        NamesEqual(names.from, wanted))
      return {"From", names.from};
    if ((twit.kind == 'T' || twit.kind == 'B') && names.to.size() == wanted.size() &&
        NamesEqual(names.to, wanted))
      return {"To", names.to};
  }
  return {};
}

namespace {

// A scan's walk of glances: the area, what each glance asks for, where an
// origin is put, and the list's name lengths.
struct GlanceWalk {
  HAREA ha;
  uint16_t wants;
  MsgOrigin* origin;
  NameLengths lengths;
};

// Whether no twit takes message msgn, glanced at as first (with what w.wants
// asks): most messages are passed by so, unopened; any other is opened and
// looked at again the usual way. The record's origin, which counts only where
// the MSGID gives none, is asked for only then.
bool GlancePasses(const GlanceWalk& w, MSGNUM msgn, const MSGGLANCE& first) {
  if (!w.lengths.MayMatch(first.cbFrom, first.cbTo, first.fWholeNames != 0)) return true;
  const MSGGLANCE* seenAt = &first;
  MSGGLANCE again;
  // Only the address counts here: a message a twit takes is looked at again
  // when opened, and its origin's text is taken then.
  if ((w.wants & GLANCE_MSGID) != 0 &&
      (first.fMsgid == 0 ||
       MsgidAddress(std::string_view(first.pchMsgid, first.cbMsgid), &w.origin->addr) == 0)) {
    if (MsgGlance(w.ha, msgn, w.wants | GLANCE_ORIGIN, &again) != 1) return false;
    // The second glance's views replace the first's.
    *w.origin = FindOrigin(again.naOrig, std::nullopt);
    seenAt = &again;
  }
  const MSGGLANCE& g = *seenAt;
  MsgSeen seen;
  seen.names = MsgNames{{g.pchFrom, g.cbFrom}, {g.pchTo, g.cbTo}, g.fWholeNames != 0};
  if (g.pchSubject != nullptr) seen.subject = std::string_view(g.pchSubject, g.cbSubject);
  if ((w.wants & GLANCE_MSGID) != 0) seen.origin = w.origin;
  return MatchTwit(seen).word == nullptr;
}

int GlancePassesEach(const MSGGLANCE* g, MSGNUM msgn, void* pv) {
  return GlancePasses(*static_cast<const GlanceWalk*>(pv), msgn, *g) ? 1 : 0;
}

}  // namespace

const char* MatchTwit(const MSGINFO& mi, const char** word) {
  const TwitMatch m = MatchTwit(HeaderNames(mi));
  if (m.word == nullptr) return nullptr;
  *word = m.word;
  return m.name.data();  // mi.szFrom or mi.szTo
}

namespace {

// A deletion that the library has decided but not yet written: its lines wait
// until the message is really gone.
struct KillLine {
  MSGNUM num;
  MSGUID uid;
  const char* word;
  std::string name;
  MSGNUM savedAs = 0;  // the copy's number in the save area; 0 without one
};

// The end that both of a kill's lines share: WORD "NAME", as %s \"%s\" gives it.
void AppendWordAndName(std::string& line, const KillLine& k) {
  line.append(k.word);
  line.append(" \"");
  line.append(k.name.c_str());
  line.push_back('"');
}

// The kill's log line, and its line for standard output: written at once,
// or added to *out when that is given.
void ReportKill(const std::string& path, const KillLine& k, std::string* out = nullptr) {
  // Put together as "(%s #%ld) %s \"%s\"" and "   Kill #%ld - %s \"%s\"\n" give
  // them, without a format: a run may kill thousands.
  std::string line;
  line.reserve(32 + path.size() + k.name.size());
  line.push_back('(');
  line.append(path.c_str());
  line.append(" #");
  util::AppendDecimal(line, static_cast<long>(k.num));
  line.append(") ");
  AppendWordAndName(line, k);
  if (k.savedAs != 0) {
    line.append(", saved as #");
    util::AppendDecimal(line, static_cast<long long>(k.savedAs));
    line.append(" in ");
    line.append(CurrentState().saveTo->area.path.c_str());
  }
  LogLine(':', line);
  std::string shown;
  shown.reserve(24 + k.name.size());
  shown.append("   Kill #");
  util::AppendDecimal(shown, static_cast<long>(k.num));
  shown.append(" - ");
  AppendWordAndName(shown, k);
  shown.push_back('\n');
  if (out != nullptr) {
    *out += shown;
  } else {
    platform::CurrentEnv().WriteStdout(shown);
  }
  ++CurrentState().kills;
}

void ReportKillFailed(const std::string& path, MSGNUM num) {
  platform::CurrentEnv().WriteStderr(
      Format("Can't kill message #%ld in \"%s\"\n", static_cast<long>(num), path.c_str()));
}


void ReportWriteFailed(const std::string& path) {
  platform::CurrentEnv().WriteStderr(Format("Error writing message area \"%s\"\n", path.c_str()));
}

// Writes the area's pending deletions and reports each: a kill line once its
// message is gone, else the failure.
void FlushKills(HAREA ha, const std::string& path, std::vector<KillLine>& waiting) {
  if (AreaFlush(ha) == 0) {
    // A batch's lines come together: one write for all of them.
    std::string shown;
    for (const KillLine& k : waiting) ReportKill(path, k, &shown);
    if (!shown.empty()) platform::CurrentEnv().WriteStdout(shown);
  } else {
    ReportWriteFailed(path);
    for (const KillLine& k : waiting) {
      if (ha->pOps->UidToNum(ha, k.uid, UMATCH_EXACT) == 0) {
        ReportKill(path, k);
      } else {
        ReportKillFailed(path, k.num);
      }
    }
  }
  waiting.clear();
}

}  // namespace

// A base that a crash or a failed write had left half-way, mended by the library.
bool ReportRebuilt(HAREA ha, const std::string& path) {
  uint32_t msgs = 0;
  if (!AreaTakeRebuilt(ha, &msgs)) return false;
  const std::string text = RebuiltText(path, msgs);
  platform::CurrentEnv().WriteStderr(text + "\n");
  LogLine('!', text);
  return true;
}

uint64_t FirstNumber(HAREA ha) {
  if ((ha->wAreaType & AREA_JAM) == 0) return 1;
  const MSGNUM first = ha->pOps->UidToNum(ha, 0, UMATCH_UP);
  if (first == 0 && apiErr != AE_OK) return uint64_t{ha->dwMsgHighest} + 1;  // no live message
  return first;
}

std::string RebuiltText(const std::string& path, uint32_t msgs) {
  return Format("Rebuilt the index of \"%s\": %lu messages", path.c_str(),
                static_cast<unsigned long>(msgs));
}

void ScanMessages(HAREA ha, const std::string& path) {
  State& st = CurrentState();
  platform::Env& env = platform::CurrentEnv();
  std::vector<KillLine> waiting;
  MSGINFO mi;
  // A dry run deletes nothing, so a Squish base's later messages keep their
  // numbers; the real run would find each one moved down once per kill before it.
  const uint32_t movesDown = (ha->wAreaType & AREA_SQUISH) != 0 ? 1 : 0;
  // Only a JAM base keeps names longer than the record's (asked once per area,
  // not once per message of the others).
  const bool wholeNames = (ha->wAreaType & AREA_JAM) != 0;
  uint32_t wouldKill = 0;
  // Only a list with a subject or address twit reads more than the names.
  const TwitNeeds needs = ListNeeds();
  MsgOrigin origin;
  bool glancing = true;
  GlanceWalk walk{ha,
                  static_cast<uint16_t>((needs.control ? GLANCE_MSGID : 0) |
                                        (needs.record ? GLANCE_SUBJECT : 0)),
                  &origin, NameLengths(st.twits)};

  const uint64_t first = FirstNumber(ha);

  // The highest number is read again before every pass: a Squish base shrinks
  // as its messages are killed. A 64-bit counter cannot wrap past the top.
  for (uint64_t n = first; n <= ha->dwMsgHighest;) {
    if (glancing) {
      // Up to the next message that a twit may take or a glance cannot
      // vouch for, which is opened below.
      MSGNUM at = static_cast<MSGNUM>(n);
      const int16_t why =
          MsgGlanceRun(ha, &at, ha->dwMsgHighest, walk.wants, GlancePassesEach, &walk);
      if (why == 2) break;
      if (why < 0) glancing = false;
      n = at;
    }
    const MSGNUM msgn = static_cast<MSGNUM>(n);
    HMSG hmsg = ha->pOps->MsgOpen(ha, OPEN_READ, msgn);
    if (hmsg == nullptr) {
      ++n;
      continue;
    }
    // A kind that keeps whole names gives them without the record, when the
    // list needs nothing else from it; the others' names are the record's,
    // which is read first: it lies before the control information in the
    // read-ahead. An address twit is answered from the MSGID when it gives an
    // origin, else from the record's. Whole names are valid only while the
    // message is open, and are taken after the last MsgRead.
    bool haveRecord = false;
    const auto readRecord = [&] {
      haveRecord = ha->pOps->MsgRead(hmsg, &mi, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu;
      return haveRecord;
    };
    bool ok = (wholeNames && !needs.record) || readRecord();
    if (ok && needs.control && !ReadMsgidOrigin(hmsg, &origin)) {
      ok = haveRecord || readRecord();
      if (ok) origin = FindOrigin(mi.naOrig, std::nullopt);
    }
    MsgSeen seen;
    const char* wholeFrom = nullptr;
    const char* wholeTo = nullptr;
    if (ok && !haveRecord) {
      if (MsgWholeNames(hmsg, &wholeFrom, &wholeTo) == 1)
        seen.names = MsgNames{wholeFrom, wholeTo, true};
      else
        ok = readRecord();
    }
    if (!ok) {
      ha->pOps->MsgClose(hmsg);
      ++n;
      continue;
    }
    if (haveRecord) {
      seen.names = wholeNames ? ReadNames(hmsg, mi) : HeaderNames(mi);
      seen.subject = SubjectOf(mi);
    }
    seen.origin = needs.control ? &origin : nullptr;
    const TwitMatch match = MatchTwit(seen);
    const char* const word = match.word;
    if (word == nullptr) {
      ha->pOps->MsgClose(hmsg);
      ++n;
      continue;
    }
    const std::string name(match.name);
    ha->pOps->MsgClose(hmsg);
    if (st.dryRun) {
      env.WriteStdout(Format("   Would kill #%ld - %s \"%s\"\n",
                             static_cast<long>(msgn - movesDown * wouldKill), word, name.c_str()));
      ++wouldKill;
      ++st.kills;
      ++n;
      continue;
    }
    // The copy is on disk before the deletion is decided: a crash between
    // the two leaves the message in both areas, never in neither.
    MSGNUM savedAs = 0;
    if (st.saveTo.has_value() &&
        (st.saveArea == nullptr || !CopyMessage(ha, msgn, st.saveArea, &savedAs))) {
      env.WriteStderr(
          Format("Can't save message #%ld of \"%s\"\n", static_cast<long>(msgn), path.c_str()));
      ++n;
      continue;
    }
    // The UID finds the message again if its removal's write fails.
    const MSGUID uid = ha->pOps->NumToUid != nullptr ? ha->pOps->NumToUid(ha, msgn) : 0;
    KillLine line{msgn, uid, word, name, savedAs};
    if (ha->pOps->MsgKill(ha, msgn) != 0) {
      // The message is still there: looking at this number again would loop.
      ReportKillFailed(path, msgn);
      ++n;
      continue;
    }
    if (AreaPendingKills(ha) == 0) {
      ReportKill(path, line);  // already gone
    } else {
      waiting.push_back(std::move(line));
    }
    // The same number again: in a Squish base the next message has moved down to it.
  }
  FlushKills(ha, path, waiting);
}

void ScanArea(size_t index) {
  platform::Env& env = platform::CurrentEnv();
  const AREAENTRY& area = CurrentState().areas[index];
  // An interrupt waits until the area is closed: a Squish base's deletions are
  // written together at the end of its scan.
  platform::InterruptHold hold;
  // Each header is read anyway, and that read tells a file too short to be a
  // message as well as the listing would.
  HAREA ha = AreaOpenToScan(area.openPath.c_str(), area.type);
  if (ha == nullptr) {
    env.WriteStderr(Format("Can't open message area \"%s\"\n", area.path.c_str()));
    return;
  }
  env.WriteStdout(Format("Scanning %s\n", area.path.c_str()));
  // A dry run reads without the lock: holding it would let the library write.
  // A real run never deletes from a base it could not lock: another program's
  // changes could interleave with the deletions.
  if (!CurrentState().dryRun && ha->pOps->AreaLock(ha) != 0) {
    // The lock also mends a base left half-way: a write of that mending that
    // failed (a full disk) is no other program's doing.
    if (apiErr == AE_WRITE)
      ReportWriteFailed(area.path);
    else
      env.WriteStderr(Format("Can't lock message area \"%s\"\n", area.path.c_str()));
    ha->pOps->AreaClose(ha);
    return;
  }
  ReportRebuilt(ha, area.path);
  ScanMessages(ha, area.path);
  // Damage met during the scan is mended at its end; the mended base is then
  // scanned once more, since the damage may have hidden messages.
  if (ReportRebuilt(ha, area.path)) ScanMessages(ha, area.path);
  ha->pOps->AreaClose(ha);
  // The kill lines are the record of what was deleted: they reach the file
  // before an interrupt that waited for this area can end the run.
  FlushLog();
}

void RunScan() {
  State& st = CurrentState();
  platform::Env& env = platform::CurrentEnv();
  APISETUP setup{};
  setup.wApiVersion = 1;
  if (ApiInit(&setup) != 0) {
    env.WriteStderr("Error initialising MSGAPI\n");
    Shutdown(4);
  }
  OpenSaveArea();
  for (size_t i = 0; i < st.areas.size(); ++i) {
    // Its copies would match the twits again.
    if (!IsSaveArea(st.areas[i])) ScanArea(i);
  }
  CloseSaveArea();
  env.WriteStdout(Format(st.dryRun ? "\n%d messages would be killed\n" : "\n%d messages killed\n",
                         static_cast<int>(st.kills)));
  ApiTerm();
}

}  // namespace app
