#include "util/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// AddrParse

constexpr uint16_t kKeep = 0xA5A5;  // a value no case parses to

struct AddrCase {
  const char* text;
  uint16_t zone, net, node, point;  // expected; kKeep = left as it was
};

const AddrCase kAddrCases[] = {
    {"2:250/10.3", 2, 250, 10, 3},
    {"250/10", kKeep, 250, 10, kKeep},
    {"10", kKeep, kKeep, 10, kKeep},
    {".3", kKeep, kKeep, kKeep, 3},
    {"2:10", 2, kKeep, 10, kKeep},              // no slash: the number is a node
    {"", kKeep, kKeep, kKeep, kKeep},
    {"2:250/10.", 2, 250, 10, 0},               // a full stop at the end is point 0
    {"1:2/3 4:5/6", 1, 2, 3, kKeep},            // only the first address
    {"1::2/3", 1, 2, 3, kKeep},                 // a run of colons
    {"2:", 2, kKeep, kKeep, kKeep},             // nothing after the colon
    {"3 4/5", kKeep, 3, 5, kKeep},              // the slash is searched in the whole text
    {"70000:65537/65538.65539", 4464, 1, 2, 3},  // modulo 65536
    {"-1", kKeep, kKeep, 65535, kKeep},            // a sign is allowed
    {"1:2/-3.4", 1, 2, 65533, kKeep},              // the sign is no digit: no point after it
    {"  7/ 8", kKeep, 7, 8, kKeep},             // numbers skip leading blanks
    {"x:y/z", 0, 0, 0, kKeep},                  // no digits give 0
};

TEST(AddrParse, Cases) {
  for (const AddrCase& c : kAddrCases) {
    uint16_t zone = kKeep, net = kKeep, node = kKeep, point = kKeep;
    util::AddrParse(c.text, &zone, &net, &node, &point);
    EXPECT_EQ(zone, c.zone) << c.text;
    EXPECT_EQ(net, c.net) << c.text;
    EXPECT_EQ(node, c.node) << c.text;
    EXPECT_EQ(point, c.point) << c.text;
  }
}

TEST(AddrParse, AbsentReferencesAreSkipped) {
  uint16_t net = kKeep, point = kKeep;
  util::AddrParse("2:250/10.3", nullptr, &net, nullptr, &point);
  EXPECT_EQ(net, 250);
  EXPECT_EQ(point, 3);
  util::AddrParse(nullptr, nullptr, &net, nullptr, &point);  // no text: no change, no crash
  EXPECT_EQ(net, 250);
}

// ---------------------------------------------------------------------------
// NthWord

struct WordCase {
  const char* text;
  const char* delims;
  int n;
  const char* expected;  // the text from the word on; nullptr = none
};

const WordCase kWordCases[] = {
    {"1::2", ":", 2, "2"},
    {"1:", ":", 2, nullptr},          // a delimiter at the end begins no word
    {"", ":", 1, nullptr},
    {":::", ":", 1, nullptr},
    {"::a::b", ":", 1, "a::b"},       // leading delimiters skipped
    {"::a::b", ":", 2, "b"},
    {"::a::b", ":", 3, nullptr},
    {"a b\tc", " \t", 3, "c"},
    {"a b", " ", 0, nullptr},
    {"abc", "", 1, "abc"},
};

TEST(NthWord, Cases) {
  for (const WordCase& c : kWordCases) {
    const char* got = util::NthWord(c.text, c.delims, c.n);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.text << " n=" << c.n;
    } else {
      ASSERT_NE(got, nullptr) << c.text << " n=" << c.n;
      EXPECT_STREQ(got, c.expected) << c.text << " n=" << c.n;
      EXPECT_GE(got, c.text);  // a pointer into the text itself
    }
  }
}

// ---------------------------------------------------------------------------
// DbcsPairAt

TEST(DbcsPairAt, Ranges) {
  struct Case {
    const char* bytes;
    bool pair;
  } cases[] = {
      {"\x81\x40", true},  {"\xFE\xFE", true},  {"\x81\x7E", true},  {"\x81\xA1", true},
      {"\x80\x40", false}, {"\xFF\x40", false}, {"\x81\x3F", false}, {"\x81\x7F", false},
      {"\x81\xA0", false}, {"\x81\xFF", false}, {"AB", false},       {"\x81", false},
  };
  for (const Case& c : cases) EXPECT_EQ(util::DbcsPairAt(c.bytes), c.pair) << std::string(c.bytes);
}

TEST(DbcsPairAt, ReadsNoSecondByteUnlessTheFirstIsALeadByte) {
  // One-byte blocks: a read of a second byte would be outside them.
  for (char c : {'\0', 'A', '\x80', '\xFF'}) {
    auto block = std::make_unique<char[]>(1);
    block[0] = c;
    EXPECT_FALSE(util::DbcsPairAt(block.get()));
  }
}

// ---------------------------------------------------------------------------
// TextFindNoCase

struct FindCase {
  const char* hay;
  const char* needle;
  int at;  // offset of the match, -1 = none
};

const FindCase kFindCases[] = {
    {"INTL 1:2/3", "intl", 0},
    {"aaab", "ab", 2},               // restart one byte after the failed start
    {"aab", "Ab", 1},
    {"abABc", "abc", 2},
    {"xxAbC", "aBc", 2},
    {"abc", "abcd", -1},
    {"", "a", -1},
    {"\x01INTL 1:2/3", "\x01intl", 0},
    {"ab\x01Intl", "\x01INTL", 2},
    {"\x81" "A" "A", "A", 2},        // "A" is half of the pair 81 41: skipped
    {"\x81" "a", "a", -1},
    {"x\x81\x41y", "\x81\x41y", 1},  // a pair matches a pair
    {"\x81\x41", "\x81", -1},        // a lone lead byte in the needle is one character
    // A failed match that began on a pair restarts on the next character, never
    // on the pair's second byte (from which the bytes would match at 1 here).
    {"\xA1\xA1\xA1\xA1Z", "\xA1\xA1\xA1Z", -1},
    {"\xA1\xA1\xA1\xA1\xA1Z", "\xA1\xA1\xA1Z", 2},
    {"[@", "{`", -1},                // only letters are folded
    {"\xE4", "\xC4", -1},            // 8-bit letters are not folded
};

TEST(TextFindNoCase, Cases) {
  for (const FindCase& c : kFindCases) {
    const char* got = util::TextFindNoCase(c.hay, c.needle);
    if (c.at < 0) {
      EXPECT_EQ(got, nullptr) << c.hay << " / " << c.needle;
    } else {
      EXPECT_EQ(got, c.hay + c.at) << c.hay << " / " << c.needle;
    }
  }
}

TEST(TextFindNoCase, AbsentTextAndEmptyNeedle) {
  EXPECT_EQ(util::TextFindNoCase(nullptr, "x"), nullptr);
  const char* hay = "abc";
  EXPECT_EQ(util::TextFindNoCase(hay, ""), hay);
  const char* empty = "";
  EXPECT_EQ(util::TextFindNoCase(empty, ""), empty);
  EXPECT_EQ(util::TextFindNoCase(hay, nullptr), hay);
}

// ---------------------------------------------------------------------------
// TextCopyOverlap

TEST(TextCopyOverlap, MovesDownWithinOneBuffer) {
  char buf[] = "\x01INTL x\x01MSGID: 1";
  util::TextCopyOverlap(buf, buf + 7);
  EXPECT_STREQ(buf, "\x01MSGID: 1");
  char tail[] = "abcdef";
  util::TextCopyOverlap(tail + 2, tail + 3);  // "def" one place down
  EXPECT_STREQ(tail, "abdef");
  char up[16] = "abc";
  util::TextCopyOverlap(up + 1, up);  // overlapping upwards too
  EXPECT_STREQ(up, "aabc");
}

// ---------------------------------------------------------------------------
// Format: a text that fills the first try's buffer, or passes it, comes whole.

TEST(Format, EveryLengthAroundTheFirstBuffer) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{254}, size_t{255}, size_t{256}, size_t{257},
                     size_t{1000}}) {
    SCOPED_TRACE(len);
    const std::string body(len, 'x');
    EXPECT_EQ(util::Format("%s", body.c_str()), body);
    EXPECT_EQ(util::Format("<%s>%d", body.c_str(), 42), "<" + body + ">42");
  }
}

// The appenders give what printf's %lld and %02d give.
TEST(AppendDecimal, AsPrintfGivesIt) {
  for (long long v : {0LL, 7LL, 9LL, 10LL, 99LL, 100LL, 65535LL, 4294967295LL, -1LL, -5LL, -10LL,
                      -9223372036854775807LL - 1}) {
    SCOPED_TRACE(v);
    std::string d = "x";
    util::AppendDecimal(d, v);
    EXPECT_EQ(d, "x" + util::Format("%lld", v));
    if (v >= INT32_MIN && v <= INT32_MAX) {
      std::string two;
      util::AppendTwoDigits(two, static_cast<int>(v));
      EXPECT_EQ(two, util::Format("%02d", static_cast<int>(v)));
    }
  }
}

}  // namespace
