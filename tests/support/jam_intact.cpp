/*
 * Compares a JAM base with an earlier reading of it and sorts what went wrong into lost, touched,
 * unsound and post findings. Snapshot and judgement both read through ReadAll and ReadJamMessage,
 * so a message is matched by number and compared field by field. JudgeJam reads the base once,
 * checks it, then may post a message and read everything again to see that nothing else moved.
 * Helpers replay a scanning run, post single messages, and build sample bases under a fixed clock.
 * The library must be initialised before these calls, except for BuildJamBase, which does it
 * itself.
 */
#include "support/jam_intact.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "support/fault_env.h"
#include "support/intact.h"
#include "support/tempdir.h"

namespace testsupport {

namespace {

std::string ErrName() { return ApiErrName(apiErr); }
std::string Num(MSGNUM n) { return "message " + std::to_string(n); }

// Where two messages differ, or "" when they do not.
std::string Difference(const JamMessage& was, const JamMessage& now) {
  // MSGINFO holds names in fixed-size fields, so two long names can agree there and differ further
  // on; the whole names are compared for that reason. PartsDifference has cut its final separator,
  // so one is put back when both kinds differ.
  std::string d = PartsDifference(was.info, was.ctrl, was.text, now.info, now.ctrl, now.text);
  if (now.wholeFrom != was.wholeFrom || now.wholeTo != was.wholeTo)
    d += std::string(d.empty() ? "" : "; ") + "whole names differ";
  return d;
}

// Falls back to 1, the default of JamSnapshot, when the base information cannot be read, so
// callers need no error path of their own.
uint32_t StoredBase(const std::string& base) {
  JAMBASEINFO bi{};
  return JamBaseInfo(base.c_str(), &bi) == 0 ? bi.dwBaseMsgNum : 1;
}

// Every live message of the open area by number; numbers that name a header
// that does not read go to unreadable.
std::map<MSGNUM, JamMessage> ReadAll(HAREA ha, uint32_t baseNum, uint32_t mostText,
                                     std::vector<MSGNUM>& unreadable,
                                     std::vector<std::string>* why) {
  // Four outcomes for a number: read, and in the map; no message there, with an empty reason; too
  // long, and left out silently; or unreadable. Snapshot and judge should use the same mostText: a
  // message that fits only the snapshot's limit is missing here and is reported as gone.
  std::map<MSGNUM, JamMessage> out;
  // The counter is 64 bits wide so that it cannot wrap when dwMsgHighest is at the top of the
  // 32-bit range. With base number 100 and highest 104, the numbers 100 to 104 are tried.
  for (uint64_t n = baseNum; n <= ha->dwMsgHighest && n < 0xFFFFFFFFull; ++n) {
    JamMessage m;
    std::string w;
    if (ReadJamMessage(ha, static_cast<MSGNUM>(n), m, w, mostText)) {
      out.emplace(static_cast<MSGNUM>(n), std::move(m));
    } else if (!w.empty() && w.rfind("lengths", 0) != 0) {  // too long to judge is not damage
      unreadable.push_back(static_cast<MSGNUM>(n));
      if (why != nullptr) why->push_back(Num(static_cast<MSGNUM>(n)) + " " + w);
    }
  }
  return out;
}

bool Tolerated(const std::string& line, const std::vector<std::string>& tolerate) {
  // This is a substring match, so an empty entry in tolerate would let every line through.
  for (const std::string& t : tolerate)
    if (line.find(t) != std::string::npos) return true;
  return false;
}

constexpr char kPostText[] = "Posted by the judge.\r";

}  // namespace

std::vector<std::string> JamVerdict::All() const {
  std::vector<std::string> all;
  // The order of the lists fixes the order of the lines a test prints.
  for (const auto* v : {&lost, &touched, &unsound, &post}) all.insert(all.end(), v->begin(), v->end());
  return all;
}

bool ReadJamMessage(HAREA ha, MSGNUM n, JamMessage& out, std::string& why, uint32_t mostText) {
  AREAOPS& ops = *ha->pOps;
  // An empty reason together with false means that there is no message under this number, which is
  // no error. Clearing it first keeps an old text from being taken for a failure.
  why.clear();
  HMSG h = ops.MsgOpen(ha, OPEN_READ, n);
  if (h == nullptr) {
    // A removed number, or one past the end, is no message; anything else is one that does not read.
    if (apiErr != AE_DELETED && apiErr != AE_MISSING) why = "does not open: " + ErrName();
    return false;
  }
  const uint32_t textLen = ops.TextLen(h);
  const uint32_t ctrlLen = ops.CtrlLen(h);
  bool ok = textLen != 0xFFFFFFFFu && ctrlLen != 0xFFFFFFFFu && textLen <= mostText &&
            ctrlLen <= mostText;
  // ReadAll recognises this case by the leading word "lengths", so the two texts must change
  // together.
  if (!ok)
    why = "lengths unreadable or too large: text " + std::to_string(textLen) + ", control " +
          std::to_string(ctrlLen);
  if (ok) {
    MSGINFO mi;
    std::string text(textLen, '\0');
    std::string ctrl(ctrlLen, '\0');
    const uint32_t got = ops.MsgRead(h, &mi, 0, textLen, reinterpret_cast<uint8_t*>(text.data()),
                                     ctrlLen, reinterpret_cast<uint8_t*>(ctrl.data()));
    // Only the error value fails here. A shorter count is kept as the message's text, so a cut
    // text shows up in the judgement as a difference in text and not as an unreadable message.
    if (got == 0xFFFFFFFFu) {
      ok = false;
      why = "does not read: " + ErrName();
    } else {
      // A text cut short by the end of the text file reads shorter than TextLen says.
      text.resize(got);
      uint8_t raw[MSGINFO_SIZE];
      MsgInfoEncode(mi, raw);
      out.info.assign(reinterpret_cast<const char*>(raw), MSGINFO_SIZE);
      out.text = std::move(text);
      out.ctrl = std::move(ctrl);
      out.number = n;
      const char* from = nullptr;
      const char* to = nullptr;
      // The names are copied into strings while the handle is still open. The fixed text for the
      // other case makes a message that lost its whole names compare unequal to its snapshot.
      if (MsgWholeNames(h, &from, &to)) {
        out.wholeFrom = from;
        out.wholeTo = to;
      } else {
        out.wholeFrom = out.wholeTo = "(none)";
      }
    }
  }
  if (ops.MsgClose(h) != 0 && ok) {
    ok = false;
    why = "does not close: " + ErrName();
  }
  return ok;
}

JamSnapshot TakeJamSnapshot(const std::string& base, bool strict, uint32_t mostText) {
  JamSnapshot s;
  s.baseMsgNum = StoredBase(base);
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, AREA_JAM);
  if (ha == nullptr) {
    s.error = "the base does not open: " + ErrName();
    return s;
  }
  std::vector<std::string> why;
  // The map is ordered by number, which is what puts the snapshot's messages in number order.
  const auto all = ReadAll(ha, s.baseMsgNum, mostText, s.unreadable, &why);
  for (const auto& [n, m] : all) s.messages.push_back(m);
  // With strict, one unreadable number fails the snapshot and the first reason becomes the error;
  // the messages that did read stay in the list.
  s.ok = !strict || why.empty();
  if (!s.ok) s.error = why.front();
  if (ha->pOps->AreaClose(ha) != 0 && s.ok) {
    s.ok = false;
    s.error = "the base does not close: " + ErrName();
  }
  return s;
}

std::vector<std::string> JamCheckLines(const std::string& base, bool* examined) {
  std::vector<std::string> lines;
  const auto note = [](const char* text, void* pv) {
    static_cast<std::vector<std::string>*>(pv)->emplace_back(text);
  };
  const bool ran = AreaCheck(base.c_str(), AREA_JAM, note, &lines) == 0;
  // A single returned line can be a fault or the reason why the check did not run; examined is how
  // a caller tells them apart.
  if (examined != nullptr) *examined = ran;
  if (!ran) {
    const std::string first = lines.empty() ? "" : " (" + lines.front() + ")";
    lines.assign(1, "the check could not run: " + ErrName() + first);
  }
  return lines;
}

std::vector<std::string> JamScanRun(const std::string& base) {
  std::vector<std::string> out;
  HAREA ha = AreaOpenToScan(base.c_str(), AREA_JAM);
  if (ha == nullptr) {
    out.push_back("the next run cannot open the base: " + ErrName());
    return out;
  }
  // Without the lock the reading and the flush are skipped, but the area is still closed.
  AREAOPS& ops = *ha->pOps;
  const bool locked = ops.AreaLock(ha) == 0;
  if (!locked) out.push_back("the next run cannot lock the base: " + ErrName());
  for (uint64_t n = 1; locked && n <= ha->dwMsgHighest; ++n) {
    HMSG h = ops.MsgOpen(ha, OPEN_READ, static_cast<MSGNUM>(n));
    // Numbers that do not open are passed over without a line, and so are failed reads. This
    // function reports only a failing open, lock, flush or close; damage to messages is for
    // JudgeJam to find.
    if (h == nullptr) continue;
    MSGINFO mi;
    // Zero lengths ask for the header record alone, with no text or control information.
    ops.MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr);
    ops.MsgClose(h);
  }
  if (locked && AreaFlush(ha) != 0) out.push_back("the next run's flush fails: " + ErrName());
  uint32_t msgs = 0;
  AreaTakeRebuilt(ha, &msgs);
  if (ops.AreaClose(ha) != 0) out.push_back("the next run's close fails: " + ErrName());
  return out;
}

std::string JamPost(HAREA ha, const std::string& from, const std::string& to,
                    const std::string& text, const std::string& ctrl, MSGNUM replace) {
  AREAOPS& ops = *ha->pOps;
  HMSG h = ops.MsgOpen(ha, OPEN_NEW, replace);
  if (h == nullptr) return "the post does not open: " + ErrName();
  MSGINFO mi;
  // A longer name is cut to one byte less than the field, which leaves the last byte for the
  // terminator.
  std::strncpy(mi.szFrom, from.c_str(), sizeof mi.szFrom - 1);
  std::strncpy(mi.szTo, to.c_str(), sizeof mi.szTo - 1);
  std::strcpy(mi.szSubject, replace != 0 ? "Replaced" : "Posted");
  mi.naOrig = {2, 5020, 1, 0};
  mi.naDest = {2, 5020, 2, 0};
  mi.dwAttrib = ATTR_LOCAL;
  // Constants, not the clock, so repeated posts carry the same stamps: 23552 + 384 + 24 gives
  // 23960, and 12 << 11 gives 24576.
  mi.stWritten = {static_cast<uint16_t>((46 << 9) | (12 << 5) | 24), static_cast<uint16_t>(12 << 11)};
  mi.stArrived = mi.stWritten;
  // The length includes the terminating zero that c_str() supplies: seven characters are passed as
  // 8. Empty control information is passed as 0, not as a lone zero byte.
  const uint32_t cbCtrl = ctrl.empty() ? 0 : static_cast<uint32_t>(ctrl.size() + 1);
  std::string why;
  if (ops.MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                   static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()), cbCtrl,
                   reinterpret_cast<const uint8_t*>(ctrl.c_str())) != 0)
    why = "the post does not write: " + ErrName();
  if (ops.MsgClose(h) != 0 && why.empty()) why = "the post does not close: " + ErrName();
  return why;
}

JamVerdict JudgeJam(const JamSnapshot& before, const std::string& base, const JamJudgeOptions& opt) {
  JamVerdict v;
  if (!before.ok) {
    v.unsound.push_back("no snapshot to judge by: " + before.error);
    return v;
  }
  auto checkInto = [&](std::vector<std::string>& out, const std::string& when) {
    if (!opt.check) return;
    for (const std::string& l : JamCheckLines(base))
      if (!Tolerated(l, opt.tolerate)) out.push_back(when + "the check finds: " + l);
  };
  const uint32_t baseNum = StoredBase(base);
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, AREA_JAM);
  if (ha == nullptr) {
    v.unsound.push_back("the base does not open: " + ErrName());
    // One line stands for all messages, while lostMessages still counts each of them, so use the
    // counter for totals and not the number of lines.
    v.lost.push_back("every message: the base does not open");
    v.lostMessages = static_cast<uint32_t>(before.messages.size());
    checkInto(v.unsound, "");
    return v;
  }
  std::vector<MSGNUM> unreadable;
  const std::map<MSGNUM, JamMessage> now = ReadAll(ha, baseNum, opt.mostText, unreadable, nullptr);
  // Taken before the close, because ha must not be used afterwards; the number expected for the
  // post is worked out from it.
  const MSGNUM highest = ha->dwMsgHighest;
  ha->pOps->AreaClose(ha);

  // The three tests are nested: an unjudged number also counts as anyForm, and an anyForm number
  // also counts as touched. Each rule below can therefore ask for the widest group it applies to.
  const auto unjudged = [&](MSGNUM n) {
    return std::find(opt.unjudged.begin(), opt.unjudged.end(), n) != opt.unjudged.end();
  };
  const auto anyForm = [&](MSGNUM n) {
    return unjudged(n) || std::find(opt.anyForm.begin(), opt.anyForm.end(), n) != opt.anyForm.end();
  };
  const auto touched = [&](MSGNUM n) {
    return anyForm(n) || std::find(opt.touched.begin(), opt.touched.end(), n) != opt.touched.end();
  };
  const auto isForm = [&](MSGNUM n, const JamMessage& m) {
    auto it = opt.forms.find(n);
    if (it == opt.forms.end()) return false;
    // A form must equal the message in all its fields, the number included, so a form made by a
    // caller has to carry the number it is listed under.
    return std::find(it->second.begin(), it->second.end(), m) != it->second.end();
  };
  std::set<MSGNUM> known;
  for (const JamMessage& was : before.messages) {
    known.insert(was.number);
    auto it = now.find(was.number);
    if (it == now.end()) {
      // Only the touched groups may vanish. A number that has forms but is not touched may change
      // into one of them, yet is lost when it is missing.
      if (touched(was.number)) continue;
      const bool broken = std::find(unreadable.begin(), unreadable.end(), was.number) != unreadable.end();
      v.lost.push_back(Num(was.number) + (broken ? " no longer reads" : " is gone"));
      ++v.lostMessages;
      continue;
    }
    if (it->second == was || anyForm(was.number)) continue;
    // A touched number without forms gets here only when it differs from the snapshot, and is then
    // reported, because isForm finds nothing to match.
    if (touched(was.number) || opt.forms.count(was.number)) {
      if (!isForm(was.number, it->second))
        v.touched.push_back(Num(was.number) + " reads in a form not allowed: " +
                            Difference(was, it->second));
      continue;
    }
    v.lost.push_back(Num(was.number) + ": " + Difference(was, it->second));
    ++v.lostMessages;
  }
  for (const auto& [n, m] : now) {
    // Being listed in touched does not let a new number appear; that takes allowNew, anyForm,
    // unjudged or a matching form.
    if (known.count(n) || opt.allowNew || anyForm(n)) continue;
    if (opt.forms.count(n)) {
      if (!isForm(n, m)) v.touched.push_back("new " + Num(n) + " reads in a form not allowed");
      continue;
    }
    v.touched.push_back(Num(n) + " appears, which the base did not hold");
  }
  // Unreadable numbers from the snapshot were dealt with in the first loop; these are the ones it
  // did not hold.
  for (MSGNUM n : unreadable)
    if (!known.count(n)) v.unsound.push_back(Num(n) + " names a header that does not read");
  checkInto(v.unsound, "");
  if (!opt.post) return v;

  // The post, then every message read above must be the same.
  ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_JAM);
  if (ha == nullptr) {
    v.post.push_back("the base does not open for a post: " + ErrName());
    return v;
  }
  const std::string why = JamPost(ha, "Judge", "All", kPostText, "\x01MSGID: 2:5020/1 0badcafe");
  if (!why.empty()) v.post.push_back(why);
  if (ha->pOps->AreaClose(ha) != 0) v.post.push_back("after a post the base does not close: " + ErrName());
  // A failed post ends the judgement here, but only after the area has been closed.
  if (!why.empty()) return v;
  ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, AREA_JAM);
  if (ha == nullptr) {
    v.post.push_back("after a post the base does not open: " + ErrName());
    return v;
  }
  // Nothing reads this list afterwards: a number that stops reading after the post is absent from
  // the map and is reported as gone.
  std::vector<MSGNUM> unreadableAfter;
  const std::map<MSGNUM, JamMessage> after = ReadAll(ha, baseNum, opt.mostText, unreadableAfter, nullptr);
  // A highest number below the base number means an empty base. With base number 1, a highest of 0
  // expects the post as 1, and a highest of 7 expects it as 8.
  const MSGNUM expected = highest < baseNum ? baseNum : highest + 1;
  ha->pOps->AreaClose(ha);
  // Compares with the reading just before the post, not with the snapshot, so differences already
  // reported do not come up again. Numbers in anyForm are held to their form here; only unjudged
  // ones are skipped.
  for (const auto& [n, m] : now) {
    if (unjudged(n)) continue;
    auto it = after.find(n);
    if (it == after.end()) v.post.push_back("after a post " + Num(n) + " is gone");
    else if (!(it->second == m)) v.post.push_back("after a post " + Num(n) + ": " + Difference(m, it->second));
  }
  auto fresh = after.find(expected);
  if (after.size() != now.size() + 1 || fresh == after.end())
    v.post.push_back("after a post the base holds " + std::to_string(after.size()) + " messages, was " +
                     std::to_string(now.size()) + ", and not the post as " + Num(expected));
  else if (fresh->second.text != kPostText)
    v.post.push_back("the post reads back with other text");
  checkInto(v.post, "after a post: ");
  return v;
}

}  // namespace testsupport


namespace testsupport {

JamFiles ReadJamFiles(const std::string& base) {
  JamFiles f;
  for (const char* ext : kJamExts) f[ext] = ReadFile(base + ext);
  return f;
}

void WriteJamFiles(const std::string& base, const JamFiles& files) {
  // Writes just the extensions present in the map; other files of the base are left as they are.
  for (const auto& [ext, bytes] : files) WriteFile(base + ext, bytes);
}

std::string JamSampleText(uint32_t i) {
  std::string t = "Text of message " + std::to_string(i) + ".\r";
  // The target length runs from 10 to 909 bytes: message 1 aims at 221, message 5 at 165, since
  // 1055 % 900 is 155. Whole lines are added until it is reached, so a text may overshoot, and
  // each line names the length so far, which makes the lines of a text differ.
  const size_t want = 10 + (i * 211) % 900;
  while (t.size() < want) t += "Words of the body, line " + std::to_string(t.size()) + ".\r";
  if (i % 2 == 0) t += "SEEN-BY: 5020/1 2 " + std::to_string(i) + "\r\x01PATH: 5020/1\r";
  return t;
}

std::string BuildJamBase(const std::string& base, uint32_t messages) {
  FaultEnv env;
  env.SkipSyncs(true);
  platform::BrokenTime t;
  t.year = 126;
  t.mon = 11;
  t.mday = 24;
  t.hour = 12;
  env.SetNow(t);
  // Declared after env, so it is destroyed first, and both outlive the ApiTerm call below.
  ScopedEnv use(env);
  APISETUP setup{};
  setup.wApiVersion = 1;
  setup.wHomeZone = 2;
  ApiInit(&setup);
  std::string why;
  HAREA ha = AreaOpen(base.c_str(), AOPEN_NEW, AREA_JAM | AREA_ECHO);
  if (ha == nullptr) why = "the base is not made: " + ErrName();
  // Stops at the first post that fails, or at once when the area was not made, so the returned
  // reason is the earliest one.
  for (uint32_t i = 1; ha != nullptr && i <= messages && why.empty(); ++i) {
    const std::string from = i % 3 == 0 ? "Twit" : "Sender " + std::to_string(i);
    // Message 1 gets 2:5020/1 and 268435457. Both parts grow with i, so no two sample messages
    // share an ID.
    const std::string ctrl = "\x01MSGID: 2:5020/" + std::to_string(i) + " " +
                             std::to_string(0x10000000u + i) + "\x01PID: Sample 1";
    why = JamPost(ha, from, i % 2 ? "All" : "Sysop", JamSampleText(i), ctrl);
  }
  if (ha != nullptr && ha->pOps->AreaClose(ha) != 0 && why.empty()) why = "close: " + ErrName();
  ApiTerm();
  return why;
}

}  // namespace testsupport
