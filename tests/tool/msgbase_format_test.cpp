// msgbase's output forms and number parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/msgbase.h"

namespace {

using namespace std::string_literals;

// The numbers past 32 bits guard against wrap-around: cut to 32 bits, 4294967296 would be 0 and
// 99999999999 would be 1215752191, both plausible values.
TEST(MsgbaseFormat, ParseDecimalAcceptsOnlyPlainDigitsInRange) {
  const struct {
    const char* text;
    uint32_t max;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0", 10, true, 0},           {"10", 10, true, 10},        {"11", 10, false, 0},
      {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu, false, 0},
      {"99999999999", 0xFFFFFFFFu, false, 0},
      {"", 10, false, 0},           {"-1", 10, false, 0},        {"+1", 10, false, 0},
      {" 1", 10, false, 0},         {"1x", 10, false, 0},        {"0x1", 10, false, 0},
  };
  for (const auto& c : cases) {
    // 12345 is no expected value, so a call that returns true without storing a number fails the
    // next check. After a refusal the value is not looked at.
    uint32_t v = 12345;
    EXPECT_EQ(msgbase::ParseDecimal(c.text, c.max, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// 0x100000000 needs 33 bits and is refused rather than cut to 0. The prefix may be in either case
// but needs at least one hex digit after it.
TEST(MsgbaseFormat, ParseNumber32TakesDecimalAndHex) {
  const struct {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"257", true, 257},         {"0x101", true, 0x101},       {"0X1aF", true, 0x1AF},
      {"0xFFFFFFFF", true, 0xFFFFFFFFu},                       {"0x100000000", false, 0},
      {"0x", false, 0},           {"0xg", false, 0},            {"x1", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(msgbase::ParseNumber32(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// The point is printed even when it is 0. Stamps are unpacked field by field without a range
// check: 0xFFFF as a date is year 1980 + 127, month 15, day 31, and as a time 31:63 and 31 * 2
// seconds.
TEST(MsgbaseFormat, AddressesAndTimes) {
  NODEADDR na;
  na.wZone = 2;
  na.wNet = 250;
  na.wNode = 10;
  na.wPoint = 0;
  EXPECT_EQ(msgbase::AddrText(na), "2:250/10.0");
  na.wPoint = 65535;
  EXPECT_EQ(msgbase::AddrText(na), "2:250/10.65535");

  const struct {
    uint16_t date, time;
    const char* iso;
  } stamps[] = {
      {0x0021, 0x0000, "1980-01-01T00:00:00"},
      // 5 January 1994 13:04:06: year 14, month 1, day 5; 13 h, 4 min, 3 * 2 s.
      {(14 << 9) | (1 << 5) | 5, (13 << 11) | (4 << 5) | 3, "1994-01-05T13:04:06"},
      {0xFFFF, 0xFFFF, "2107-15-31T31:63:62"},  // damaged fields shown as stored
      {0, 0, "1980-00-00T00:00:00"},
  };
  for (const auto& s : stamps) {
    DOSSTAMP st;
    st.wDate = s.date;
    st.wTime = s.time;
    EXPECT_EQ(msgbase::IsoTime(st), s.iso);
  }
}

// JAM dates: seconds since 1970 shown as the wall-clock time they stand for.
TEST(MsgbaseFormat, SecondsSince1970) {
  // 68169600 is 789 days of 86400 seconds, the 29 February of 1972. The largest value must be read
  // as unsigned; as a signed number it would be -1.
  const struct {
    uint32_t seconds;
    const char* iso;
  } cases[] = {
      {0, "1970-01-01T00:00:00"},
      {86399, "1970-01-01T23:59:59"},
      {68169599, "1972-02-28T23:59:59"},
      {68169600, "1972-02-29T00:00:00"},   // a leap day
      {951868800, "2000-03-01T00:00:00"},  // after 2000's leap day (divisible by 400)
      {1798761599, "2026-12-31T23:59:59"},
      {4107542400u, "2100-03-01T00:00:00"},  // 2100 has no 29 February
      {0xFFFFFFFFu, "2106-02-07T06:28:15"},
  };
  for (const auto& c : cases) EXPECT_EQ(msgbase::IsoSeconds(c.seconds), c.iso) << c.seconds;
}

// Each byte is taken as the code point of the same value, so 0xE9 is written as the UTF-8 bytes C3
// A9. A slash and 0x7F pass unescaped.
TEST(MsgbaseFormat, JsonStringKeepsEveryByteRecoverable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"a\rb\nc\td", "\"a\\rb\\nc\\td\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      // 0x80..0xFF become U+0080..U+00FF.
      {"\x80\xE9\xFF", "\"\xC2\x80\xC3\xA9\xC3\xBF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(msgbase::JsonString(c.in), c.out);
}

// Bytes from 0x80 up and a backslash pass unchanged.
TEST(MsgbaseFormat, PlainFieldEscapesOnlyControlBytes) {
  EXPECT_EQ(msgbase::PlainField("Joe\tUser\x7f"), "Joe\\x09User\\x7F");
  EXPECT_EQ(msgbase::PlainField("\xE9t\xE9 \\x"), "\xE9t\xE9 \\x");
}

// Empty pieces between two SOH bytes are dropped, and text before the first SOH still counts as a
// line. The literals are split before A and B because a \x escape would take these as further hex
// digits.
TEST(MsgbaseFormat, CtrlLinesSplitAtSohAndStopAtNul) {
  const struct {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\x01MSGID: 1:2/3 4\x01PID: x\0"s, {"MSGID: 1:2/3 4", "PID: x"}},
      {"\x01" "A\0\x01" "B"s, {"A"}},
      {"\x01\x01" "A\x01", {"A"}},
      {"NOSOH\x01" "B", {"NOSOH", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(msgbase::CtrlLines(c.in), c.lines);
}

}  // namespace
