/*
 * Checks the conversions between broken-down time, packed DOS stamps and date text, and then the
 * directory search that reports file times as such stamps. Expected stamps are built from raw
 * fields by Stamp, so the code under test does not supply its own answers. Tests that depend on
 * the current time install a fixed clock through ScopedClock, which swaps the process-wide
 * platform environment and puts the former one back. The search tests work on real files in a
 * temporary directory, with one injected failure.
 */
#include "msgapi/dates.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "support/fault_env.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace {

// The real platform with a clock that stands still.
class FixedClockEnv : public platform::Env {
 public:
  explicit FixedClockEnv(const platform::BrokenTime& now) : now_(now) {}
  std::unique_ptr<platform::File> Open(const std::string& p, platform::Access a) override {
    return real().Open(p, a);
  }
  std::unique_ptr<platform::File> Create(const std::string& p) override { return real().Create(p); }
  bool Remove(const std::string& p) override { return real().Remove(p); }
  bool Rename(const std::string& f, const std::string& t) override { return real().Rename(f, t); }
  bool MakeDirectory(const std::string& p) override { return real().MakeDirectory(p); }
  std::unique_ptr<platform::TextReader> OpenText(const std::string& p) override {
    return real().OpenText(p);
  }
  std::unique_ptr<platform::TextAppender> AppendText(const std::string& p) override {
    return real().AppendText(p);
  }
  void WriteStdout(std::string_view t) override { real().WriteStdout(t); }
  void WriteStderr(std::string_view t) override { real().WriteStderr(t); }
  bool ReadStdin(std::string& out) override { return real().ReadStdin(out); }
  void HoldInterrupts(bool hold) override { real().HoldInterrupts(hold); }
  bool FindMatching(const std::string& p, uint16_t m, std::vector<platform::DirEntry>& o) override {
    return real().FindMatching(p, m, o);
  }
  bool Stat(const std::string& p, platform::DirEntry& o) override { return real().Stat(p, o); }
  // The one call answered here; the others go to the real platform.
  platform::BrokenTime LocalNow() override { return now_; }
  // Stays real because it converts a given moment and does not ask for the current one.
  platform::BrokenTime LocalTimeOf(int64_t s) override { return real().LocalTimeOf(s); }
  void SleepMs(int ms) override { real().SleepMs(ms); }
  std::string SelfPath(const char* a) override { return real().SelfPath(a); }
  std::optional<std::string> GetEnv(const char* n) override { return real().GetEnv(n); }
  std::string SearchPath(const std::string& f) override { return real().SearchPath(f); }
  [[noreturn]] void Exit(int code) override {
    real().Exit(code);
    std::abort();  // not reached; the compiler cannot see that through the virtual call
  }

 private:
  // Asks for the POSIX environment by name. Going through the installed one would lead back to
  // this object and recurse without end.
  static platform::Env& real() { return platform::PosixEnv(); }
  platform::BrokenTime now_;
};

// Puts a fixed clock in place for one scope.
class ScopedClock {
 public:
  // env_ is declared before prev_, so it is fully built before SetEnv receives its address. SetEnv
  // hands back the environment it replaces.
  explicit ScopedClock(const platform::BrokenTime& now) : env_(now), prev_(platform::SetEnv(&env_)) {}
  // The destructor body runs before env_ is destroyed, so the installed pointer never refers to a
  // dead object.
  ~ScopedClock() { platform::SetEnv(prev_); }

 private:
  FixedClockEnv env_;
  platform::Env* prev_;
};

// Takes calendar numbers and stores them in the struct's own bases: 1994 becomes year 94 and
// January becomes month 0.
platform::BrokenTime Tm(int year, int mon, int mday, int hour, int min, int sec) {
  platform::BrokenTime tm;
  tm.year = year - 1900;
  tm.mon = mon - 1;
  tm.mday = mday;
  tm.hour = hour;
  tm.min = min;
  tm.sec = sec;
  return tm;
}

// A stamp from its fields: year field (years since 1980), month, day, hour,
// minute, seconds field (seconds / 2).
DOSSTAMP Stamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned min, unsigned sec2) {
  DOSSTAMP st;
  // The day takes bits 0 to 4, the month 5 to 8 and the year 9 to 15. For 5 January 1994 that is 5
  // + 32 + 7168 = 7205, or 0x1C25. Nothing is masked, so each field must be within its width.
  st.wDate = static_cast<uint16_t>(day | (month << 5) | (year << 9));
  // Halved seconds take bits 0 to 4, minutes 5 to 10 and hours 11 to 15: 13:04:06 gives 3 + 128 +
  // 26624 = 26755, or 0x6883.
  st.wTime = static_cast<uint16_t>(sec2 | (min << 5) | (hour << 11));
  return st;
}

// 5 January 1994 13:04:06.
const DOSSTAMP kJan5 = Stamp(14, 1, 5, 13, 4, 3);

void ExpectStamp(const DOSSTAMP& got, const DOSSTAMP& want, const std::string& what) {
  EXPECT_EQ(got.wDate, want.wDate) << what;
  EXPECT_EQ(got.wTime, want.wTime) << what;
}

// ---------------------------------------------------------------------------

TEST(StampFromLocalTime, Fields) {
  // The year field has 7 bits, so 2107 is its last year at 127, and 2108 gives 128, which wraps to
  // 0. A year before 1980 is raised to 1980 while month, day and time are kept.
  struct Case {
    platform::BrokenTime tm;
    DOSSTAMP want;
  } cases[] = {
      {Tm(1994, 1, 5, 13, 4, 6), kJan5},
      {Tm(1994, 1, 5, 13, 4, 7), kJan5},                      // odd second rounds down
      {Tm(1980, 1, 1, 0, 0, 0), Stamp(0, 1, 1, 0, 0, 0)},
      {Tm(1979, 12, 31, 23, 59, 59), Stamp(0, 12, 31, 23, 59, 29)},  // before 1980: 1980
      {Tm(1900, 6, 15, 12, 30, 0), Stamp(0, 6, 15, 12, 30, 0)},
      {Tm(2107, 12, 31, 23, 59, 58), Stamp(127, 12, 31, 23, 59, 29)},
      {Tm(2108, 3, 2, 1, 2, 4), Stamp(0, 3, 2, 1, 2, 2)},       // wraps
      {Tm(2024, 2, 29, 8, 15, 30), Stamp(44, 2, 29, 8, 15, 15)},
  };
  for (const Case& c : cases) {
    DOSSTAMP st;
    EXPECT_EQ(api::StampFromLocalTime(c.tm, &st), &st);
    ExpectStamp(st, c.want, std::to_string(c.tm.year + 1900) + "-" + std::to_string(c.tm.mon + 1));
  }
}

TEST(StampNowAndDefault, UseTheClockAndTheFixedValue) {
  ScopedClock clock(Tm(1994, 1, 5, 13, 4, 6));
  DOSSTAMP st;
  EXPECT_EQ(api::StampNow(&st), &st);
  ExpectStamp(st, kJan5, "now");
  EXPECT_EQ(api::StampSetDefault(&st), &st);
  // Day 1 plus month 1 shifted by 5 is 0x21, with year field 0: 1 January 1980. The stamp still
  // held kJan5, so this value must have been written by the call.
  EXPECT_EQ(st.wDate, 0x0021);
  EXPECT_EQ(st.wTime, 0);
}

TEST(AsciiDateFormat, Fields) {
  // The year is shown as 80 plus the field, modulo 100: 14 gives 94, 20 gives 00 and 127 gives 07.
  // Seconds are the field doubled, so 31 appears as 62. The text is 19 characters and, with its
  // NUL, fills the 20-byte field exactly.
  struct Case {
    DOSSTAMP st;
    const char* want;
  } cases[] = {
      {kJan5, "05 Jan 94  13:04:06"},
      {Stamp(14, 0, 0, 13, 4, 3), "01 Jan 94  13:04:06"},   // month 0, day 0
      {Stamp(20, 12, 31, 23, 59, 29), "31 Dec 00  23:59:58"},  // 2000
      {Stamp(127, 6, 9, 0, 0, 0), "09 Jun 07  00:00:00"},   // 2107
      {Stamp(0, 2, 1, 31, 63, 31), "01 Feb 80  31:63:62"},   // fields shown as stored
      // No month 13 to 15 exists: shown as January, like month 0.
      {Stamp(14, 13, 5, 1, 2, 3), "05 Jan 94  01:02:06"},
      {Stamp(14, 14, 5, 1, 2, 3), "05 Jan 94  01:02:06"},
      {Stamp(14, 15, 5, 1, 2, 3), "05 Jan 94  01:02:06"},
  };
  for (const Case& c : cases) {
    char field[21];
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(api::AsciiDateFormat(c.st, field), field);
    EXPECT_STREQ(field, c.want);
    EXPECT_EQ(field[20], '#');  // nothing written past the 20-byte field
  }
}

TEST(AsciiDateParse, Patterns) {
  // The patterns are tried in turn, and a text that fits none gives 1 January 1980. The year is
  // stored as the number less 80 in 7 bits: 00 gives -80, which wraps to 48, or 2028. The other
  // numbers lose their high bits in the same way: day 40 becomes 8, minute 70 becomes 6, and
  // second 80 is halved to 40 and becomes 8. A numeric month keeps 4 bits, so 17 becomes 1 while
  // 13 stays.
  struct Case {
    const char* text;
    DOSSTAMP want;
  } cases[] = {
      {"05 Jan 94  13:04:06", kJan5},                         // pattern 1, the written form
      {"5 jan 94 13:04", Stamp(14, 1, 5, 13, 4, 0)},          // pattern 2
      {"Wed 5 Jan 94 13:04", Stamp(14, 1, 5, 13, 4, 0)},      // pattern 3
      {"01/05/94 13:04:06", kJan5},                           // pattern 4
      {"5 Foo 94 13:04:06", kJan5},                           // no abbreviation: January
      {"5 January 94 1:4:6", Stamp(14, 1, 5, 1, 4, 3)},       // whole word only
      {"5 Decx 94 13:04:06", kJan5},
      {"5 DEC 94 13:04:06", Stamp(14, 12, 5, 13, 4, 3)},
      {"05 Jan 94  13:04:07", kJan5},                         // odd second
      {"5\tMar\t94\t1:2:3", Stamp(14, 3, 5, 1, 2, 1)},        // any white space
      {"12 Oct 00 10:00:00", Stamp(48, 10, 12, 10, 0, 0)},    // 00 is 2028
      {"12 Oct 79 10:00:00", Stamp(127, 10, 12, 10, 0, 0)},   // 79 is 2107
      {"12 Oct 1994 10:00", Stamp(122, 10, 12, 10, 0, 0)},   // (1994 - 80) mod 128
      {"40 Jan 94 25:70:80", Stamp(14, 1, 8, 25, 6, 8)},      // no range checks: low bits
      {"17/05/94 13:04:06", Stamp(14, 1, 5, 13, 4, 3)},       // month number: low 4 bits
      {"13/05/94 13:04:06", Stamp(14, 13, 5, 13, 4, 3)},
      {"hello", Stamp(0, 1, 1, 0, 0, 0)},                     // fits no pattern
      {"5 Jan 94", Stamp(0, 1, 1, 0, 0, 0)},
      {"   ", Stamp(0, 1, 1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    // Zero-filled and loaded with at most 19 characters, so the text is always terminated.
    char field[20] = {};
    std::strncpy(field, c.text, sizeof field - 1);
    DOSSTAMP st;
    EXPECT_EQ(api::AsciiDateParse(field, &st), &st);
    ExpectStamp(st, c.want, c.text);
    EXPECT_STREQ(field, c.text);  // a non-empty text is left alone
  }
}

// A number that does not fit an int is no number: its pattern fails, as on
// any other text that fits none.
TEST(AsciiDateParse, NumbersBeyondAnIntFitNoPattern) {
  // The low 5 bits of 2147483647 are all set, which gives day 31; those of -2147483648 are clear,
  // which gives day 0. Year 9 is 9 - 80 = -71, stored as 57, and "J" is no month name, so January
  // is used.
  struct Case {
    const char* text;
    DOSSTAMP want;
  } cases[] = {
      {"9999999999 J 9 1:2", Stamp(0, 1, 1, 0, 0, 0)},
      {"1 J 9 4294967296:2", Stamp(0, 1, 1, 0, 0, 0)},
      {"2147483648 J 9 1:2", Stamp(0, 1, 1, 0, 0, 0)},
      {"-2147483649 J 9 1:2", Stamp(0, 1, 1, 0, 0, 0)},
      // The ends of the range are numbers: their low bits are stored.
      {"2147483647 J 9 1:2", Stamp(57, 1, 31, 1, 2, 0)},
      {"-2147483648 J 9 1:2", Stamp(57, 1, 0, 1, 2, 0)},
      // A later pattern still reads what an earlier one could not.
      {"Wed 5 Jan 94 1:2", Stamp(14, 1, 5, 1, 2, 0)},
  };
  for (const Case& c : cases) {
    char field[20] = {};
    std::strncpy(field, c.text, sizeof field - 1);
    DOSSTAMP st;
    api::AsciiDateParse(field, &st);
    ExpectStamp(st, c.want, c.text);
  }
}

TEST(AsciiDateParse, ReadsOnlyThe20BytesOfTheField) {
  // A field with no terminator, followed by more digits in memory.
  struct {
    char date[20];
    char after[8];
  } rec;
  std::memcpy(rec.date, "05 Jan 94  13:04:06", 19);
  // Takes the place of the terminator. The seconds read "068", so 68 / 2 = 34, which keeps 2 in
  // five bits; had the digits in after been read as well, the result would differ.
  rec.date[19] = '8';  // seconds read as 68
  std::memcpy(rec.after, "9999999", 8);
  DOSSTAMP st;
  api::AsciiDateParse(rec.date, &st);
  ExpectStamp(st, Stamp(14, 1, 5, 13, 4, 34 & 0x1F), "unterminated");
}

TEST(AsciiDateParse, EmptyTextTakesTheCurrentTimeButTheDefaultStamp) {
  ScopedClock clock(Tm(1994, 1, 5, 13, 4, 6));
  char field[21];
  std::memset(field, '#', sizeof field);
  field[0] = '\0';
  // Starts with another date, so that the default has to be written and cannot be left over.
  DOSSTAMP st = kJan5;
  api::AsciiDateParse(field, &st);
  // The field is filled in from the clock with one blank between date and time, where
  // AsciiDateFormat writes two. The stamp does not follow the text: it gets the default.
  EXPECT_STREQ(field, "05 Jan 94 13:04:06");
  EXPECT_EQ(field[20], '#');
  EXPECT_EQ(st.wDate, 0x0021);
  EXPECT_EQ(st.wTime, 0);
}

TEST(AsciiDateRoundTrip, EveryMonth) {
  for (unsigned month = 1; month <= 12; ++month) {
    // Year fields 0 to 19 come back from two digits unchanged; field 20 would be written as 00 and
    // read as 48. The seconds field 22 is written as 44 and halves back without loss.
    const DOSSTAMP st = Stamp(17, month, 28, 22, 33, 22);
    char field[20];
    api::AsciiDateFormat(st, field);
    DOSSTAMP back;
    api::AsciiDateParse(field, &back);
    ExpectStamp(back, st, field);
  }
}

TEST(TimeFormat, ConversionsAndLimit) {
  const platform::BrokenTime tm = Tm(1994, 1, 5, 13, 4, 6);
  const char* kPattern = "%d %b %y %H:%M:%S";
  // The limit counts characters without the NUL, so a buffer needs one byte more than the limit.
  // The full text has 18 characters: limit 18 holds it all, while 17 cuts the last digit. Zero and
  // negative limits still write the NUL.
  struct Case {
    int limit;
    const char* want;
  } cases[] = {
      {19, "05 Jan 94 13:04:06"},
      {100, "05 Jan 94 13:04:06"},
      {18, "05 Jan 94 13:04:06"},
      {17, "05 Jan 94 13:04:0"},  // a conversion the limit reaches is cut there
      {10, "05 Jan 94 "},
      {11, "05 Jan 94 1"},
      {1, "0"},
      {0, ""},
      {-5, ""},
  };
  for (const Case& c : cases) {
    char dst[40];
    std::memset(dst, '#', sizeof dst);
    const int n = api::TimeFormat(dst, c.limit, kPattern, tm);
    EXPECT_STREQ(dst, c.want) << "limit " << c.limit;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.want))) << "limit " << c.limit;
    // The byte behind the NUL must be untouched, so the call may not fill up the rest of the
    // buffer.
    EXPECT_EQ(dst[std::strlen(c.want) + 1], '#') << "limit " << c.limit;
  }
}

TEST(TimeFormat, OtherCharactersAndYears) {
  char dst[64];
  // An unknown conversion is copied with its percent sign: "%q" counts as two characters of the
  // 13, while "%%" counts as one.
  EXPECT_EQ(api::TimeFormat(dst, 60, "[%y|%b|%%|%q]", Tm(2005, 12, 1, 0, 0, 0)), 13);
  EXPECT_STREQ(dst, "[05|Dec|%|%q]");
  api::TimeFormat(dst, 60, "%d.%H.%M.%S", Tm(2000, 3, 9, 7, 8, 9));
  EXPECT_STREQ(dst, "09.07.08.09");
}

// Both the limit of 1000 and the 300 characters of the pattern exceed 229, so the cut comes from
// TimeFormat itself. The destination has room for all 300, so a missing cap would show up as a
// wrong result and not as an overrun.
TEST(TimeFormat, WorkAreaCapsTheText) {
  const std::string pattern(300, 'x');
  std::string dst(400, '#');
  const int n = api::TimeFormat(dst.data(), 1000, pattern.c_str(), Tm(1994, 1, 5, 0, 0, 0));
  EXPECT_EQ(n, 229);
  EXPECT_EQ(dst.substr(0, 230), std::string(229, 'x') + '\0');
}

// ---------------------------------------------------------------------------
// The directory search.

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// The packed DOS date and time of a moment, in local time.
DOSSTAMP Packed(time_t t) {
  // Works out the expected stamp separately through localtime_r, so the tests hold in whatever
  // time zone they run.
  struct tm tm = {};
  localtime_r(&t, &tm);
  DOSSTAMP st;
  st.wDate = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  st.wTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return st;
}

void SetMtime(const std::string& path, time_t t) {
  // Sets the access time along with the modification time, to whole seconds.
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(DirSearch, WalksEveryMatchAndStopsWith18) {
  TempDir dir;
  WriteFile(dir / "2.msg", "twelve bytes");
  WriteFile(dir / "10.MSG", "x");
  WriteFile(dir / "note.txt", "x");
  fs::create_directory(dir.path() / "sub.msg");
  const time_t when = 1000000000;  // 2001-09-09
  SetMtime(dir / "2.msg", when);
  // Three seconds apart, because stamps count in steps of two: seconds 40 and 43 are stored as 20
  // and 21, so the two files can be told apart.
  SetMtime(dir / "10.MSG", when + 3);

  // With mask 0 the directory sub.msg is passed over although its name fits. Matching ignores
  // letter case and names come back in upper case; "10.MSG" precedes "2.MSG" because the order is
  // by character, not by number.
  auto fr = api::DirSearchBegin((dir / "*.msg").c_str(), 0);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->szName, "10.MSG");
  EXPECT_EQ(fr->wAttr, platform::kAttrArchive);
  EXPECT_EQ(fr->dwSize, 1u);
  DOSSTAMP want = Packed(when + 3);
  EXPECT_EQ(fr->stWritten.wDate, want.wDate);
  EXPECT_EQ(fr->stWritten.wTime, want.wTime);
  // The creation stamp is expected to carry the modification time.
  EXPECT_EQ(fr->stCreated.wTime, want.wTime);
  EXPECT_EQ(fr->stAccessed.wDate, want.wDate);

  // Each step overwrites the same record, so whatever is needed from a match must be used or
  // copied before moving on.
  ASSERT_EQ(api::DirSearchNext(fr.get()), 0);
  EXPECT_EQ(fr->szName, "2.MSG");
  EXPECT_EQ(fr->dwSize, 12u);
  EXPECT_EQ(fr->stWritten.wTime, Packed(when).wTime);

  // No more: the code is 18 and the fields stay on the last match, every time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(api::DirSearchNext(fr.get()), 18);
    EXPECT_EQ(fr->szName, "2.MSG");
    EXPECT_EQ(fr->dwSize, 12u);
    EXPECT_EQ(fr->wAttr, platform::kAttrArchive);
  }
  // Ending the search takes over the record, which is why it is moved in. Below, a null search
  // gives -1, distinct from the 18 of an exhausted one, and ending null is allowed.
  api::DirSearchEnd(std::move(fr));
  EXPECT_EQ(api::DirSearchNext(nullptr), -1);
  api::DirSearchEnd(nullptr);
}

// A pattern without a match, a missing directory and a null pattern all give the same empty
// result, so the caller cannot tell them apart.
TEST(DirSearch, NoMatchGivesNone) {
  TempDir dir;
  WriteFile(dir / "a.txt", "x");
  EXPECT_FALSE(api::DirSearchBegin((dir / "*.msg").c_str(), 0));
  EXPECT_FALSE(api::DirSearchBegin((dir / "nodir/*.msg").c_str(), 0));
  EXPECT_FALSE(api::DirSearchBegin(nullptr, 0));
}

TEST(DirSearch, FailedSearchGivesNone) {
  TempDir dir;
  WriteFile(dir / "1.msg", "x");
  testsupport::FaultEnv env;
  // Declared after env, so it is destroyed first and the environment is put back while env still
  // exists.
  testsupport::ScopedEnv use(env);
  env.Add({.op = testsupport::FaultOp::FindMatching, .suffix = "*.msg"});
  EXPECT_FALSE(api::DirSearchBegin((dir / "*.msg").c_str(), 0));
  // The fault is tied to the suffix "*.msg". This lookup still works and proves that the file was
  // there, so the empty result above came from the failed search.
  EXPECT_EQ(util::FileExists((dir / "1.msg").c_str()), 1);  // not that pattern
}

TEST(DirSearch, WholeLongNamesAndTheAttributeMask) {
  TempDir dir;
  WriteFile(dir / "a_rather_long_name.message", "x");
  fs::create_directory(dir.path() / "d.message");
  // The mask adds directories to the ordinary files and does not select them alone: both entries
  // are returned. Names are kept at full length, not cut to eight and three characters.
  auto fr = api::DirSearchBegin((dir / "*.MESSAGE").c_str(), platform::kAttrDirectory);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->szName, "A_RATHER_LONG_NAME.MESSAGE");
  ASSERT_EQ(api::DirSearchNext(fr.get()), 0);
  EXPECT_EQ(fr->szName, "D.MESSAGE");
  EXPECT_EQ(fr->wAttr, platform::kAttrDirectory);
  EXPECT_EQ(fr->dwSize, 0u);
}

}  // namespace
