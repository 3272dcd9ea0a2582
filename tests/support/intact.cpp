/*
 * Judges whether a Squish base still holds the messages it held before damage and repair.
 * TakeSnapshot reads the sound base into memory; Judge later reopens the files and compares them
 * with that copy, collecting one line for each finding. ReadMessage is the one reader behind both,
 * so the two sides are compared in the same form. Judge works in rounds, each on a freshly opened
 * area: the messages, the next UID and the library's check, then optionally a post and the
 * messages again. Failure texts come from the global apiErr, so they are built before the next
 * library call can change it.
 */
#include "support/intact.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace testsupport {

namespace {

std::string ErrName() { return ApiErrName(apiErr); }

std::string Who(const IntactMessage& m) {
  return "UID " + std::to_string(m.uid) + " (message " + std::to_string(m.number) + " before)";
}

// Message n read whole through its handle; false with why.
bool ReadMessage(HAREA ha, MSGNUM n, IntactMessage& out, std::string& why) {
  // Fills out only when the read succeeds. MsgClose runs on each path once the handle is open, and
  // a close failure makes the result false even though out is already filled.
  AREAOPS& ops = *ha->pOps;
  HMSG h = ops.MsgOpen(ha, OPEN_READ, n);
  if (h == nullptr) {
    why = "does not open: " + ErrName();
    return false;
  }
  const uint32_t textLen = ops.TextLen(h);
  const uint32_t ctrlLen = ops.CtrlLen(h);
  // Every message judged here is small; a length this large is damage read as data.
  constexpr uint32_t kMost = 1u << 24;
  // Both lengths are tested before they size the strings below, so a damaged length cannot ask for
  // gigabytes. The limit is 16777216 bytes; exactly that many still pass.
  bool ok = textLen != 0xFFFFFFFFu && ctrlLen != 0xFFFFFFFFu && textLen <= kMost &&
            ctrlLen <= kMost;
  if (!ok) why = "lengths unreadable or implausible: text " + std::to_string(textLen) +
                 ", control " + std::to_string(ctrlLen);
  if (ok) {
    MSGINFO mi;
    std::string text(textLen, '\0');
    std::string ctrl(ctrlLen, '\0');
    const uint32_t got =
        ops.MsgRead(h, &mi, 0, textLen, reinterpret_cast<uint8_t*>(text.data()), ctrlLen,
                    reinterpret_cast<uint8_t*>(ctrl.data()));
    // A short read counts as a failure here, since the strings were sized by the stored lengths
    // and a tail of zero bytes would otherwise pass for text.
    if (got == 0xFFFFFFFFu || got != textLen) {
      ok = false;
      why = got == 0xFFFFFFFFu ? "does not read: " + ErrName()
                               : "reads " + std::to_string(got) + " of " +
                                     std::to_string(textLen) + " text bytes";
    } else {
      // The record is kept as encoded bytes rather than as a struct, so that comparing two of them
      // is a plain string comparison and padding in the struct plays no part.
      uint8_t raw[MSGINFO_SIZE];
      MsgInfoEncode(mi, raw);
      out.info.assign(reinterpret_cast<const char*>(raw), MSGINFO_SIZE);
      out.text = std::move(text);
      out.ctrl = std::move(ctrl);
      out.number = n;
      out.uid = ops.NumToUid(ha, n);
    }
  }
  // The test of ok comes after the call, so the handle is closed even when reading failed, and the
  // earlier reason is not overwritten.
  if (ops.MsgClose(h) != 0 && ok) {
    ok = false;
    why = "does not close: " + ErrName();
  }
  return ok;
}

// Where two messages differ, or "" when they do not.
std::string Difference(const IntactMessage& was, const IntactMessage& now) {
  return PartsDifference(was.info, was.ctrl, was.text, now.info, now.ctrl, now.text);
}

bool Contains(const std::vector<MSGUID>& v, MSGUID uid) {
  return std::find(v.begin(), v.end(), uid) != v.end();
}

// The open base against the snapshot: kept messages the same, in order, and
// nothing unknown unless allowed. Fills the UIDs present in number order.
void JudgeOpen(const Snapshot& before, HAREA ha, const JudgeOptions& opt, const char* when,
               std::vector<MSGUID>& present, std::vector<std::string>& out) {
  AREAOPS& ops = *ha->pOps;
  const std::string at = when;
  std::set<MSGUID> known;
  for (const IntactMessage& m : before.messages) known.insert(m.uid);

  // First pass, by number: which UIDs does the base hold now? Unknown ones are reported unless the
  // options let them appear. A UID of 0 is recorded in present too, so present has one entry for
  // each number.
  present.clear();
  for (MSGNUM n = 1; n <= ha->dwMsgTotal; ++n) {
    const MSGUID uid = ops.NumToUid(ha, n);
    present.push_back(uid);
    if (uid == 0) out.push_back(at + "message " + std::to_string(n) + " has no UID: " + ErrName());
    else if (!known.count(uid) && !opt.allowNew && !Contains(opt.mayAppear, uid))
      out.push_back(at + "message " + std::to_string(n) + " has UID " + std::to_string(uid) +
                    ", which the base did not hold before");
  }

  // Second pass, by UID: each snapshot message is looked up and compared. A touched message may be
  // missing, but if it is still there it must match the snapshot like an untouched one.
  std::vector<MSGUID> expectOrder;  // the snapshot's UIDs still present, in their old order
  for (const IntactMessage& was : before.messages) {
    const bool touched = Contains(opt.touched, was.uid);
    const MSGNUM n = ops.UidToNum(ha, was.uid, UMATCH_EXACT);
    if (n == 0) {
      if (!touched) out.push_back(at + Who(was) + " is lost");
      continue;
    }
    // Recorded before the message is read, so one that is present but unreadable still takes its
    // place in the order and is not reported a second time as misplaced.
    expectOrder.push_back(was.uid);
    IntactMessage now;
    std::string why;
    if (!ReadMessage(ha, n, now, why)) {
      out.push_back(at + Who(was) + (touched ? ", damaged and kept, " : " ") + why);
      continue;
    }
    // ReadMessage took its UID from NumToUid, so this holds the two lookups to being each other's
    // inverse.
    if (now.uid != was.uid)
      out.push_back(at + Who(was) + ": UidToNum gives message " + std::to_string(n) +
                    ", which has UID " + std::to_string(now.uid));
    const std::string d = Difference(was, now);
    if (!d.empty()) out.push_back(at + Who(was) + (touched ? ", damaged and kept: " : ": ") + d);
  }
  // Order is judged on known UIDs alone. Say the snapshot held 5, 7, 9 and 7 is gone: expectOrder
  // is 5, 9. A base numbered 5, 12, 9 leaves 5, 9 and passes; one numbered 9, 5 fails, and so does
  // 5, 5, 9, where a UID occurs twice.
  std::vector<MSGUID> presentKnown;
  for (MSGUID uid : present)
    if (known.count(uid)) presentKnown.push_back(uid);
  if (presentKnown != expectOrder) {
    std::string s;
    for (MSGUID uid : presentKnown) s += " " + std::to_string(uid);
    out.push_back(at + "the kept messages are out of their order; UIDs by number:" + s);
  }
}

void JudgeCheck(const std::string& basePath, const char* when, std::vector<std::string>& out) {
  struct Notes {
    std::vector<std::string> lines;
  } notes;
  // The lambda captures nothing, so the list it fills reaches it through the pointer handed back
  // as pv.
  const auto note = [](const char* text, void* pv) {
    static_cast<Notes*>(pv)->lines.emplace_back(text);
  };
  const int16_t rc = AreaCheck(basePath.c_str(), AREA_SQUISH, note, &notes);
  const std::string at = when;
  // When the check cannot run, its notes are not findings; just the first is quoted, as a hint to
  // the cause.
  if (rc != 0) {
    out.push_back(at + "the check could not run: " + ErrName() +
                  (notes.lines.empty() ? "" : " (" + notes.lines.front() + ")"));
    return;
  }
  for (const std::string& l : notes.lines) out.push_back(at + "the check finds: " + l);
}

constexpr char kPostText[] = "Posted after the mend.\r";

// Posts one message, or says why it failed.
bool Post(HAREA ha, std::vector<std::string>& out) {
  // Returns true only when both write and close succeed, and each false return has added a line to
  // out. PostTestMessage relies on that.
  AREAOPS& ops = *ha->pOps;
  HMSG h = ops.MsgOpen(ha, OPEN_NEW, 0);
  if (h == nullptr) {
    out.push_back("a new post does not open: " + ErrName());
    return false;
  }
  MSGINFO mi;
  std::strcpy(mi.szFrom, "Judge");
  std::strcpy(mi.szTo, "All");
  std::strcpy(mi.szSubject, "after the mend");
  mi.naOrig.wZone = 1;
  const std::string text = kPostText;
  // The hex escape ends before M because M is no hex digit. A control line starting with a letter
  // from A to F would be swallowed into the escape.
  const std::string ctrl = "\x01MSGID: 1:1/1 12345678";
  const int16_t rc = ops.MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<uint32_t>(text.size()),
                                  static_cast<uint32_t>(text.size()),
                                  static_cast<uint32_t>(ctrl.size()),
                                  reinterpret_cast<const uint8_t*>(ctrl.data()));
  if (rc != 0) out.push_back("a new post does not write: " + ErrName());
  if (ops.MsgClose(h) != 0) {
    out.push_back("a new post does not close: " + ErrName());
    return false;
  }
  return rc == 0;
}

}  // namespace

// The stored header is read by path first, then the area is opened. The loop stops at the first
// message that fails, so when ok is false the list may hold only the messages before it.
Snapshot TakeSnapshot(const std::string& basePath) {
  Snapshot s;
  SQBASEINFO bi{};
  if (SqdBaseInfo(basePath.c_str(), &bi) != 0) {
    s.error = "no base header: " + ErrName();
    return s;
  }
  s.nextUid = bi.dwNextUid;
  HAREA ha = AreaOpen(basePath.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) {
    s.error = "the base does not open: " + ErrName();
    return s;
  }
  s.ok = true;
  for (MSGNUM n = 1; n <= ha->dwMsgTotal && s.ok; ++n) {
    IntactMessage m;
    std::string why;
    if (!ReadMessage(ha, n, m, why)) {
      s.ok = false;
      s.error = "message " + std::to_string(n) + " " + why;
    } else {
      s.messages.push_back(std::move(m));
    }
  }
  if (ha->pOps->AreaClose(ha) != 0 && s.ok) {
    s.ok = false;
    s.error = "the base does not close: " + ErrName();
  }
  return s;
}

std::vector<std::string> Judge(const Snapshot& before, const std::string& basePath,
                               const JudgeOptions& opt) {
  std::vector<std::string> out;
  // Without a complete snapshot nothing can be compared, so its error becomes the only finding.
  if (!before.ok) {
    out.push_back("no snapshot to judge by: " + before.error);
    return out;
  }
  HAREA ha = AreaOpen(basePath.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) {
    out.push_back("the base does not open: " + ErrName());
    // The check works from the path, not from an open area, so it can still add detail about a
    // base that does not open.
    if (opt.check) JudgeCheck(basePath, "", out);
    return out;
  }
  std::vector<MSGUID> present;
  JudgeOpen(before, ha, opt, "", present, out);
  if (ha->pOps->AreaClose(ha) != 0) out.push_back("the base does not close: " + ErrName());

  // Lost messages count as well, since a UID once given out must not come back. If the snapshot
  // held UIDs 1 to 5 and 5 is gone, highest is still 5: a dwNextUid of 5 is reported, 6 passes.
  MSGUID highest = 0;
  for (const IntactMessage& m : before.messages) highest = std::max(highest, m.uid);
  for (MSGUID uid : present) highest = std::max(highest, uid);
  SQBASEINFO bi{};
  if (SqdBaseInfo(basePath.c_str(), &bi) != 0)
    out.push_back("the base header does not read: " + ErrName());
  else if (bi.dwNextUid <= highest)
    out.push_back("dwNextUid " + std::to_string(bi.dwNextUid) + " is not above UID " +
                  std::to_string(highest));
  if (opt.check) JudgeCheck(basePath, "", out);
  if (!opt.post) return out;

  ha = AreaOpen(basePath.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) {
    out.push_back("the base does not open for a post: " + ErrName());
    return out;
  }
  // The area is closed whether or not the post went in. After that it is opened anew, so the
  // second round judges what the files hold and not the state of the posting handle.
  const bool posted = Post(ha, out);
  if (ha->pOps->AreaClose(ha) != 0)
    out.push_back("after a post the base does not close: " + ErrName());
  if (!posted) return out;

  ha = AreaOpen(basePath.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  if (ha == nullptr) {
    out.push_back("after a post the base does not open: " + ErrName());
    return out;
  }
  std::vector<MSGUID> after;
  JudgeOptions again = opt;
  again.allowNew = true;  // the post itself; checked by its UID below
  JudgeOpen(before, ha, again, "after a post: ", after, out);
  // A UID is fresh when the first round did not see it. With present 5, 9 and after 5, 9, 10,
  // fresh is 10 alone, the count grew by one and the last entry is 10, which passes. The size test
  // must stay first: it guards fresh[0] in the last test.
  std::vector<MSGUID> fresh;
  for (MSGUID uid : after)
    if (std::find(present.begin(), present.end(), uid) == present.end()) fresh.push_back(uid);
  if (fresh.size() != 1 || after.size() != present.size() + 1 || after.back() != fresh[0]) {
    out.push_back("after a post the base holds " + std::to_string(after.size()) +
                  " messages, was " + std::to_string(present.size()) +
                  ", and not one new message at the end");
  } else {
    if (fresh[0] <= highest)
      out.push_back("the post got UID " + std::to_string(fresh[0]) + ", not above " +
                    std::to_string(highest));
    IntactMessage m;
    std::string why;
    // The test above has shown that the new message is the last one, so dwMsgTotal is its number.
    if (!ReadMessage(ha, ha->dwMsgTotal, m, why)) out.push_back("the post " + why);
    else if (m.text != kPostText) out.push_back("the post reads back with other text");
  }
  if (ha->pOps->AreaClose(ha) != 0)
    out.push_back("after a post the base does not close: " + ErrName());
  if (opt.check) JudgeCheck(basePath, "after a post: ", out);
  return out;
}

std::string PostTestMessage(HAREA ha) {
  // The result of Post can be dropped, because a failed post leaves at least one line in why; an
  // empty string therefore means success.
  std::vector<std::string> why;
  Post(ha, why);
  std::string s;
  for (const std::string& w : why) s += (s.empty() ? "" : "; ") + w;
  return s;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

std::string PartsDifference(const std::string& wasInfo, const std::string& wasCtrl,
                            const std::string& wasText, const std::string& nowInfo,
                            const std::string& nowCtrl, const std::string& nowText) {
  std::string d;
  if (nowInfo != wasInfo) {
    // Counts the equal leading bytes, from 0, and stops at the end of the shorter record. Records
    // that agree in bytes 0 to 43 and differ in the next give "from byte 44".
    size_t at = 0;
    while (at < MSGINFO_SIZE && at < nowInfo.size() && at < wasInfo.size() && nowInfo[at] == wasInfo[at]) ++at;
    d += "header record differs from byte " + std::to_string(at) + "; ";
  }
  if (nowCtrl != wasCtrl)
    d += "control information differs (" + std::to_string(nowCtrl.size()) + " bytes, was " +
         std::to_string(wasCtrl.size()) + "); ";
  if (nowText != wasText)
    d += "text differs (" + std::to_string(nowText.size()) + " bytes, was " +
         std::to_string(wasText.size()) + "); ";
  // Each part above ends in "; ", so the last two characters are cut; when nothing differs d is
  // empty and must not be resized.
  if (!d.empty()) d.resize(d.size() - 2);
  return d;
}

}  // namespace testsupport
