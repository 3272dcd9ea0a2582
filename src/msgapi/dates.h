// Packed DOS stamps, the FidoNet ASCII date and the local clock, and the
// directory search that gives each entry's DOS stamp.
//
// Contracts. None of these needs a hold or sets apiErr, and none fails: a
// damaged stamp or date text gives fields as stored, or the defaults said
// below. Each function that fills a caller's stamp returns the pointer given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "platform/platform.h"

namespace api {

// "Jan" .. "Dec"; index 0 = January.
extern const char* const MonthAbbrev[12];

// The stamp of a local time (seconds halved; a year before 1980 as 1980, each
// field cut to its bits).
DOSSTAMP* StampFromLocalTime(const platform::BrokenTime& tm, DOSSTAMP* pst);
// The stamp of the local time now (the platform's clock).
DOSSTAMP* StampNow(DOSSTAMP* pst);
DOSSTAMP* StampSetDefault(DOSSTAMP* pst);  // 1 January 1980 00:00:00
// Wall-clock seconds: a moment's local date and time counted as seconds since
// 1970-01-01 00:00:00 of the same clock, with no time zone applied (a JAM
// base's dates). Before 1970 gives 0; past 2106 the largest value.
uint32_t WallSecondsFromLocalTime(const platform::BrokenTime& tm);
uint32_t WallSecondsFromStamp(const DOSSTAMP& st);
// The stamp of wall-clock seconds; before 1980 the default stamp, past 2107
// the last one a stamp can hold.
DOSSTAMP StampFromWallSeconds(uint32_t seconds);

// Writes the ASCII date of the stamp ("%02d %s %02d  %02d:%02d:%02d", at most 19
// characters and the NUL) into the field; returns the field.
char* AsciiDateFormat(const DOSSTAMP& st, char szDate[20]);
// Parses a 20-byte ASCII date field, which need not hold its NUL (an empty one
// is filled with the current time, and the stamp is then the default).
DOSSTAMP* AsciiDateParse(char szDate[20], DOSSTAMP* pst);
// Writes at most min(limit, 229) characters of pattern with %d %b %y %H %M %S
// replaced; returns the length written.
int TimeFormat(char* dst, int limit, const char* pattern, const platform::BrokenTime& tm);

// One directory search: the fields describe the entry found last.
struct FINDREC {
  uint16_t wAttr = 0;
  DOSSTAMP stCreated;   // all three: the entry's last-write time
  DOSSTAMP stAccessed;
  DOSSTAMP stWritten;
  uint32_t dwSize = 0;  // the length (capped at 0xFFFFFFFF)
  std::string szName;   // folded to upper case; as long as the system's names
  // search state
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
};

// The search for pattern (attrMask as platform::Env::FindMatching takes it),
// filled with the first entry; nullptr when nothing matches, the search fails
// or pattern is null.
std::unique_ptr<FINDREC> DirSearchBegin(const char* pattern, uint16_t attrMask);
int16_t DirSearchNext(FINDREC* pfr);             // 0: refilled; 18: no more; -1: none given
void DirSearchEnd(std::unique_ptr<FINDREC> pfr);

}  // namespace api
