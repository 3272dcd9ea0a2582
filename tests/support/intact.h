// What a mend of a damaged Squish base owes the messages that were sound.
//
// Contract. TakeSnapshot reads a sound base through the library (ApiInit done
// by the caller): for each message its UID, number, header record as MsgRead
// returns it, control information and text. The caller then damages the
// files, runs whatever is under test (a repair, the next run), and calls
// Judge with the UIDs of the messages the damage touched. Judge holds that:
//   - the base opens (AreaOpen, AOPEN_MUSTEXIST);
//   - every untouched message is found by its UID (UidToNum, exact) and reads
//     back with the same header record, control information and text;
//   - a touched message is either gone or reads back the same as before;
//   - the kept messages keep their order, numbered 1.. without gaps, and no
//     message appears that the snapshot did not hold (unless allowNew, or
//     its UID is one of mayAppear);
//   - the stored dwNextUid is above every UID the base holds or held;
//   - the library's check (AreaCheck) finds nothing (unless check is off: a
//     run that need not meet the damage is held only to the messages);
//   - with post, a new message can be posted (MsgOpen OPEN_NEW, MsgWrite),
//     reads back under a new UID, and every kept message is still the same.
// Judge returns one readable line per broken promise; empty means kept.
// Judge has no timeout of its own: a caller that may meet a hang runs it under one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"

namespace testsupport {

// Where a message read twice differs, part by part ("" when it does not):
// info is MSGINFO's stored bytes.
std::string PartsDifference(const std::string& wasInfo, const std::string& wasCtrl,
                            const std::string& wasText, const std::string& nowInfo,
                            const std::string& nowCtrl, const std::string& nowText);

struct IntactMessage {
  MSGUID uid = 0;
  MSGNUM number = 0;
  std::string info;  // the MSGINFO_SIZE bytes of the record as read (MsgInfoEncode)
  std::string ctrl;
  std::string text;
};

struct Snapshot {
  bool ok = false;
  std::string error;  // why the snapshot could not be taken
  uint32_t nextUid = 0;  // the stored dwNextUid
  std::vector<IntactMessage> messages;  // in number order
};

// Reads every message of the Squish base at basePath; changes nothing.
Snapshot TakeSnapshot(const std::string& basePath);

struct JudgeOptions {
  std::vector<MSGUID> touched = {};  // messages the damage reached
  bool allowNew = false;        // a message the snapshot lacks may appear
  std::vector<MSGUID> mayAppear = {};  // these UIDs may appear
  bool check = true;            // hold the base to the library's check
  bool post = true;             // finish with a new post (this changes the base)
};

std::vector<std::string> Judge(const Snapshot& before, const std::string& basePath,
                               const JudgeOptions& opt = {});

// Posts one small message through ha (MsgOpen OPEN_NEW, MsgWrite, MsgClose);
// "" when it went through, else why not.
std::string PostTestMessage(HAREA ha);

// The lines joined for a test's failure message.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace testsupport
