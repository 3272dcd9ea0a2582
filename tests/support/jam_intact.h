// What a JAM base owes its messages across a crash, a failed write or a mend.
//
// JAM numbers never change and UIDs are the numbers, so a message is known by
// its number alone. Contract. TakeJamSnapshot reads a base through the library
// (ApiInit done by the caller), read-only and changing nothing: for each live
// message its number, header record as MsgRead returns it, control
// information, text, and the whole names (MsgWholeNames). The caller then
// changes or damages the files, runs what is under test and calls JudgeJam,
// which holds that:
//   - the base opens (AreaOpen, AOPEN_MUSTEXIST);
//   - every untouched message of the snapshot reads back the same under its
//     number (header record, control information, text, whole names);
//   - a touched number is gone, or reads back as it was, or as one of the
//     forms given for it (one in anyForm, in any form);
//   - no message appears that the snapshot did not hold, unless it is one of
//     the forms given for its number, or allowNew;
//   - the library's check (AreaCheck, AREA_JAM) finds nothing (lines holding
//     one of the tolerated texts excepted);
//   - with post, a new message goes in (MsgOpen OPEN_NEW 0, MsgWrite,
//     MsgClose) under the number after the highest, reads back, and every
//     message read before is still the same.
// The verdict sorts the broken promises as a crash table counts them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"

namespace testsupport {

struct JamMessage {
  MSGNUM number = 0;
  std::string info;  // the MSGINFO_SIZE bytes of the record as read (MsgInfoEncode)
  std::string ctrl;
  std::string text;
  std::string wholeFrom, wholeTo;
  bool operator==(const JamMessage&) const = default;
};

struct JamSnapshot {
  bool ok = false;
  std::string error;                 // why the snapshot could not be taken
  uint32_t baseMsgNum = 1;
  std::vector<JamMessage> messages;  // live ones, in number order
  std::vector<MSGNUM> unreadable;    // numbers whose record names a header that does not read
};

// With strict, a number that does not read (other than a removed one) makes
// the snapshot fail; without, it is listed in unreadable and passed over.
// Texts longer than mostText are passed over likewise.
JamSnapshot TakeJamSnapshot(const std::string& base, bool strict = true,
                            uint32_t mostText = 1u << 24);

// Reads number n whole through ha; false with why.
bool ReadJamMessage(HAREA ha, MSGNUM n, JamMessage& out, std::string& why,
                    uint32_t mostText = 1u << 24);

struct JamJudgeOptions {
  std::vector<MSGNUM> touched;                   // may be gone
  std::map<MSGNUM, std::vector<JamMessage>> forms;  // further forms a number may read as
  std::vector<MSGNUM> anyForm;                   // may be gone or read in any form
  std::vector<MSGNUM> unjudged;                  // passed over, before the post and after it
  bool allowNew = false;                         // any new number may appear
  uint32_t mostText = 1u << 24;                  // a longer text or control part is not read
  bool check = true;
  std::vector<std::string> tolerate;             // check lines holding one of these are passed
  bool post = true;
};

struct JamVerdict {
  std::vector<std::string> lost;     // untouched messages missing or different
  std::vector<std::string> touched;  // touched, new or replaced messages in a form not allowed
  std::vector<std::string> unsound;  // the base does not open, or the check finds faults
  std::vector<std::string> post;     // the post afterwards fails or changes a message
  uint32_t lostMessages = 0;
  bool Kept() const { return lost.empty() && touched.empty() && unsound.empty() && post.empty(); }
  std::vector<std::string> All() const;
};

JamVerdict JudgeJam(const JamSnapshot& before, const std::string& base,
                    const JamJudgeOptions& opt = {});

// The check's fault lines for the base, or the one line saying why it could not run.
std::vector<std::string> JamCheckLines(const std::string& base, bool* examined = nullptr);

// The next run of the filter over the base, as its scan does it: AreaOpenToScan,
// AreaLock, MsgOpen and MsgRead of every number 1..dwMsgHighest, AreaFlush,
// AreaTakeRebuilt, AreaClose. The lines say what failed (none: it went through).
std::vector<std::string> JamScanRun(const std::string& base);

// Posts one message through ha (or replaces number replace); "" when it went through.
std::string JamPost(HAREA ha, const std::string& from, const std::string& to,
                    const std::string& text, const std::string& ctrl = "", MSGNUM replace = 0);

}  // namespace testsupport

namespace testsupport {

// The four files of a JAM base, by extension (".jhr", ".jdt", ".jdx", ".jlr").
using JamFiles = std::map<std::string, std::string>;
inline constexpr const char* kJamExts[] = {".jhr", ".jdt", ".jdx", ".jlr"};
JamFiles ReadJamFiles(const std::string& base);
void WriteJamFiles(const std::string& base, const JamFiles& files);

// Message i of a sample base: From "Sender i" (every third from "Twit"),
// control lines, texts from a line to a few sectors long (so that headers and
// texts straddle 512-byte boundaries) and every other one ending in SEEN-BY
// and PATH lines, which are stored as subfields.
std::string JamSampleText(uint32_t i);
// Makes a base of that many sample messages through the library, with a
// fixed clock (ApiInit and ApiTerm inside); "" or why it failed.
std::string BuildJamBase(const std::string& base, uint32_t messages);

}  // namespace testsupport
