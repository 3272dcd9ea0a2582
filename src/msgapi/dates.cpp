// Packed DOS stamps, the FidoNet ASCII date and the local clock, and the
// directory search that gives each entry's DOS stamp.
#include "msgapi/dates.h"

#include "util/text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace api {

const char* const MonthAbbrev[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// A month index outside the table shows as January, as month field 0 does, so
// the written date stays in the form every reader expects.
const char* MonthName(int index) {
  return (index >= 0 && index < 12) ? MonthAbbrev[index] : MonthAbbrev[0];
}

bool EqualNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (util::FoldAscii(*a) != util::FoldAscii(*b)) return false;
  }
  return *a == *b;
}

// Month number 1-12 of a month word; a word that is no abbreviation is January.
int MonthFromWord(const char* word) {
  for (int i = 0; i < 12; ++i) {
    if (EqualNoCase(word, MonthAbbrev[i])) return i + 1;
  }
  return 1;
}

uint16_t PackDate(unsigned day, unsigned month, unsigned year) {
  return static_cast<uint16_t>((day & 0x1F) | ((month & 0x0F) << 5) | ((year & 0x7F) << 9));
}

uint16_t PackTime(unsigned sec2, unsigned min, unsigned hour) {
  return static_cast<uint16_t>((sec2 & 0x1F) | ((min & 0x3F) << 5) | ((hour & 0x1F) << 11));
}

// Reads a date text piece by piece as the C library's formatted input does
// (white space before a number or a word is skipped; other characters must
// match exactly), with numbers bounded to the range of an int.
class DateScan {
 public:
  explicit DateScan(const char* text) : p_(text) {}
  bool Int(int& out) {
    SkipSpace();
    const char* q = p_;
    const bool negative = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    if (*q < '0' || *q > '9') return false;
    int64_t v = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
      v = v * 10 + (*q - '0');
      if (v > int64_t{INT_MAX} + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    out = static_cast<int>(v);
    p_ = q;
    return true;
  }
  // A run of characters other than white space (the text is at most 20 long).
  bool Word(std::string& out) {
    SkipSpace();
    const char* q = p_;
    while (*q != '\0' && !IsSpace(*q)) ++q;
    if (q == p_) return false;
    out.assign(p_, q);
    p_ = q;
    return true;
  }
  bool Lit(char c) {
    if (*p_ != c) return false;
    ++p_;
    return true;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  void SkipSpace() {
    while (IsSpace(*p_)) ++p_;
  }
  const char* p_;
};

}  // namespace

DOSSTAMP* StampFromLocalTime(const platform::BrokenTime& tm, DOSSTAMP* pst) {
  const unsigned year = tm.year >= 80 ? static_cast<unsigned>(tm.year) - 80u : 0u;
  pst->wDate = PackDate(static_cast<unsigned>(tm.mday), static_cast<unsigned>(tm.mon) + 1u, year);
  pst->wTime = PackTime(static_cast<unsigned>(tm.sec / 2), static_cast<unsigned>(tm.min),
                        static_cast<unsigned>(tm.hour));
  return pst;
}

DOSSTAMP* StampNow(DOSSTAMP* pst) {
  return StampFromLocalTime(platform::CurrentEnv().LocalNow(), pst);
}

DOSSTAMP* StampSetDefault(DOSSTAMP* pst) {
  pst->wDate = PackDate(1, 1, 0);
  pst->wTime = 0;
  return pst;
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

uint32_t WallSeconds(int64_t year, unsigned mon, unsigned mday, unsigned hour, unsigned min,
                     unsigned sec) {
  const int64_t s = DaysFromCivil(year, mon, mday) * 86400 + hour * 3600 + min * 60 + sec;
  if (s < 0) return 0;
  return s > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

}  // namespace

uint32_t WallSecondsFromLocalTime(const platform::BrokenTime& tm) {
  return WallSeconds(int64_t{tm.year} + 1900, static_cast<unsigned>(tm.mon) + 1,
                     static_cast<unsigned>(tm.mday), static_cast<unsigned>(tm.hour),
                     static_cast<unsigned>(tm.min), static_cast<unsigned>(tm.sec));
}

uint32_t WallSecondsFromStamp(const DOSSTAMP& st) {
  // A damaged stamp's day or month of 0 is taken as the first.
  const unsigned day = std::max(1u, static_cast<unsigned>(st.wDate & 0x1F));
  const unsigned month = std::clamp(static_cast<unsigned>((st.wDate >> 5) & 0x0F), 1u, 12u);
  return WallSeconds(1980 + (st.wDate >> 9), month, day, st.wTime >> 11, (st.wTime >> 5) & 0x3F,
                     (st.wTime & 0x1F) * 2u);
}

DOSSTAMP StampFromWallSeconds(uint32_t seconds) {
  // A scan converts two dates per message, mostly of the same few days.
  static uint32_t lastDay = 0xFFFFFFFFu;
  static uint16_t lastDate = 0;
  const uint32_t day = seconds / 86400;
  const uint32_t rest = seconds % 86400;
  DOSSTAMP st;
  if (day == lastDay) {
    st.wDate = lastDate;
    st.wTime = PackTime((rest % 60) / 2, (rest / 60) % 60, rest / 3600);
    return st;
  }
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(day, y, m, d);
  if (y < 1980) return *StampSetDefault(&st);
  if (y > 2107) {
    st.wDate = PackDate(31, 12, 127);
    st.wTime = PackTime(29, 59, 23);
    return st;
  }
  st.wDate = PackDate(d, m, static_cast<unsigned>(y - 1980));
  st.wTime = PackTime((rest % 60) / 2, (rest / 60) % 60, rest / 3600);
  lastDay = day;
  lastDate = st.wDate;
  return st;
}

namespace {

// The stamp of a moment; outside 1980..2107 the nearest end.
DOSSTAMP StampClamped(const platform::BrokenTime& tm) {
  DOSSTAMP st;
  const int year = tm.year + 1900;
  if (year < 1980) return *StampSetDefault(&st);  // 1 January 1980, 00:00:00
  if (year > 2107) {
    st.wDate = PackDate(31, 12, 127);
    st.wTime = PackTime(29, 59, 23);
    return st;
  }
  return *StampFromLocalTime(tm, &st);
}

void FillFound(FINDREC& fr, const platform::DirEntry& entry) {
  fr.wAttr = entry.attr;
  DOSSTAMP stamp = StampClamped(platform::CurrentEnv().LocalTimeOf(entry.mtime));
  fr.stCreated = stamp;
  fr.stAccessed = stamp;
  fr.stWritten = stamp;
  fr.dwSize = static_cast<uint32_t>(std::min<uint64_t>(entry.size, 0xFFFFFFFFu));
  fr.szName = entry.name;
}

// The system's "no more files" code.
constexpr int16_t kNoMoreFiles = 18;

}  // namespace

std::unique_ptr<FINDREC> DirSearchBegin(const char* pattern, uint16_t attrMask) {
  if (pattern == nullptr) return nullptr;
  auto fr = std::make_unique<FINDREC>();
  if (!platform::CurrentEnv().FindMatching(pattern, attrMask, fr->entries)) return nullptr;
  if (fr->entries.empty()) return nullptr;
  FillFound(*fr, fr->entries[0]);
  fr->next = 1;
  return fr;
}

int16_t DirSearchNext(FINDREC* pfr) {
  if (pfr == nullptr) return -1;
  if (pfr->next >= pfr->entries.size()) return kNoMoreFiles;
  FillFound(*pfr, pfr->entries[pfr->next]);
  ++pfr->next;
  return 0;
}

void DirSearchEnd(std::unique_ptr<FINDREC> pfr) { pfr.reset(); }

char* AsciiDateFormat(const DOSSTAMP& st, char szDate[20]) {
  unsigned day = st.wDate & 0x1F;
  if (day == 0) day = 1;
  const unsigned month = (st.wDate >> 5) & 0x0F;
  const unsigned year = (((st.wDate >> 9) & 0x7F) + 80u) % 100u;
  const unsigned sec = (st.wTime & 0x1F) * 2u;
  const unsigned min = (st.wTime >> 5) & 0x3F;
  const unsigned hour = (st.wTime >> 11) & 0x1F;
  // Every field is at most two digits and each month name three letters, so
  // the text is "DD Mon YY  HH:MM:SS", 19 characters. Made by hand: a scan
  // formats one per message.
  auto two = [](char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  const char* name = MonthName(month == 0 ? 0 : static_cast<int>(month) - 1);
  two(szDate, day);
  szDate[2] = ' ';
  std::memcpy(szDate + 3, name, 3);
  szDate[6] = ' ';
  two(szDate + 7, year);
  szDate[9] = ' ';
  szDate[10] = ' ';
  two(szDate + 11, hour);
  szDate[13] = ':';
  two(szDate + 14, min);
  szDate[16] = ':';
  two(szDate + 17, sec);
  szDate[19] = '\0';
  return szDate;
}

DOSSTAMP* AsciiDateParse(char szDate[20], DOSSTAMP* pst) {
  if (szDate[0] == '\0') {
    TimeFormat(szDate, 19, "%d %b %y %H:%M:%S", platform::CurrentEnv().LocalNow());
    return StampSetDefault(pst);
  }

  // The field need not hold its terminator: read no more than its 20 bytes.
  char text[21];
  size_t len = 0;
  while (len < 20 && szDate[len] != '\0') {
    text[len] = szDate[len];
    ++len;
  }
  text[len] = '\0';

  // The four patterns are read as formatted input reads them, each from the
  // start of the text; a number too large for an int makes its pattern fail.
  int day = 0, year = 0, hour = 0, min = 0, sec = 0, month = 0;
  std::string word;
  auto clock = [&](DateScan& in, bool withSeconds) {
    return in.Int(hour) && in.Lit(':') && in.Int(min) && (!withSeconds || (in.Lit(':') && in.Int(sec)));
  };
  auto dayMonthYear = [&](DateScan& in) { return in.Int(day) && in.Word(word) && in.Int(year); };
  DateScan p1(text), p2(text), p3(text), p4(text);
  if (dayMonthYear(p1) && clock(p1, true)) {
    month = MonthFromWord(word.c_str());
  } else if ((dayMonthYear(p2) && clock(p2, false)) ||
             (p3.Word(word) && dayMonthYear(p3) && clock(p3, false))) {
    sec = 0;
    month = MonthFromWord(word.c_str());
  } else if (!(p4.Int(month) && p4.Lit('/') && p4.Int(day) && p4.Lit('/') && p4.Int(year) &&
               clock(p4, true))) {
    return StampSetDefault(pst);
  }

  pst->wDate = PackDate(static_cast<unsigned>(day), static_cast<unsigned>(month),
                        static_cast<unsigned>(year) - 80u);
  pst->wTime = PackTime(static_cast<unsigned>(sec / 2), static_cast<unsigned>(min),
                        static_cast<unsigned>(hour));
  return pst;
}

int TimeFormat(char* dst, int limit, const char* pattern, const platform::BrokenTime& tm) {
  // The text never holds more than the limit allows, so that a destination of
  // limit + 1 bytes is never overrun, not even by a conversion that the limit
  // cuts in two.
  constexpr int kWorkArea = 230;
  const size_t cap = static_cast<size_t>(limit < 0 ? 0 : (limit < kWorkArea ? limit : kWorkArea - 1));
  std::string out;
  const auto twoDigits = [&out](int v) {
    char num[16];
    std::snprintf(num, sizeof num, "%02d", v);
    out += num;
  };
  for (const char* p = pattern; *p != '\0' && out.size() < cap; ++p) {
    if (*p != '%' || p[1] == '\0') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'd':
        twoDigits(tm.mday);
        break;
      case 'b':
        out += MonthName(tm.mon);
        break;
      case 'y':
        twoDigits(((tm.year % 100) + 100) % 100);
        break;
      case 'H':
        twoDigits(tm.hour);
        break;
      case 'M':
        twoDigits(tm.min);
        break;
      case 'S':
        twoDigits(tm.sec);
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += *p;
        break;
    }
  }
  if (out.size() > cap) out.resize(cap);
  std::memcpy(dst, out.c_str(), out.size() + 1);
  return static_cast<int>(out.size());
}

}  // namespace api
