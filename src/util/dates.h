// Packed DOS stamps, the FidoNet ASCII date and the local clock.
#pragma once

#include "msgapi/msgapi.h"
#include "platform/platform.h"

namespace util {

// "Jan" .. "Dec"; index 0 = January.
extern const char* const MonthAbbrev[12];

DOSSTAMP* StampFromLocalTime(const platform::BrokenTime& tm, DOSSTAMP* pst);
DOSSTAMP* StampNow(DOSSTAMP* pst);
DOSSTAMP* StampSetDefault(DOSSTAMP* pst);  // 1 January 1980 00:00:00
// Writes the ASCII date of the stamp ("%02d %s %02d  %02d:%02d:%02d") into the field.
char* AsciiDateFormat(const DOSSTAMP& st, char szDate[20]);
// Parses a 20-byte ASCII date field (an empty one is filled with the current time).
DOSSTAMP* AsciiDateParse(char szDate[20], DOSSTAMP* pst);
// Writes at most min(limit, 229) characters of pattern with %d %b %y %H %M %S
// replaced; returns the length written.
int TimeFormat(char* dst, int limit, const char* pattern, const platform::BrokenTime& tm);

}  // namespace util
