/*
 * Checks the routines that turn control information between its stored form, where lines end in
 * CR, and its buffer form, where lines begin with SOH, and those that find, delete or absorb
 * single lines. Tests on the Ctrl fixture run with counting allocation hooks in place and hold the
 * returned buffers in Owned, so that TearDown can compare what was handed out with what came back.
 * Refuse and Allow bracket a call that has to cope with failing allocation. The CtrlValueOf tests
 * need no such fixture, as the value comes back as a view or in a buffer of the caller.
 */
#include "msgapi/ctrl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msgapi/api_internal.h"
#include "test_hooks.h"

namespace {

// A buffer handed out by the library, given back through its release hook.
struct HookFree {
  // unique_ptr calls its deleter for non-null pointers only, so a null result from the library
  // never reaches api::Free.
  void operator()(char* p) const { api::Free(p); }
};
using Owned = std::unique_ptr<char, HookFree>;

// Balances the hook counters around each test. The alloc counter also moves for refused requests,
// which have no matching free, so refused_ collects them and TearDown takes them off.
class Ctrl : public testing::Test {
 protected:
  void SetUp() override { testhooks::Install(); }
  // Runs after the test body has returned, so Owned locals have already released their buffers
  // when the counts are compared.
  void TearDown() override {
    // Every buffer the library handed out in the test has been given back.
    EXPECT_EQ(testhooks::Count().allocs - refused_, testhooks::Count().frees);
    // Clears the switch even if a test ended between Refuse and Allow, so that the next test does
    // not start with failing allocations.
    testhooks::Count().refuse = false;
  }
  // Makes the following allocations fail.
  void Refuse() {
    // Allow takes the difference from this mark: with 5 requests counted here and 6 at Allow, one
    // refused request is left out of TearDown's balance.
    refusedFrom_ = testhooks::Count().allocs;
    testhooks::Count().refuse = true;
  }
  void Allow() {
    // Added, not assigned, so that several Refuse and Allow pairs in one test sum up.
    refused_ += testhooks::Count().allocs - refusedFrom_;
    testhooks::Count().refuse = false;
  }

 private:
  int refusedFrom_ = 0;
  int refused_ = 0;
};

// Lets a missing line and a found one be compared as plain strings. An empty line stays distinct
// from none, because only null becomes "(none)".
std::string Str(const char* p) { return p == nullptr ? "(none)" : std::string(p); }

// ---------------------------------------------------------------------------
// CtrlFromStored

struct FromCase {
  std::string stored;
  std::string ctrl;   // the control buffer
  // An offset into stored; the count that comes back must be the stored size less this offset.
  size_t textAt;      // where the text begins
};

const FromCase kFromCases[] = {
    {"Hello", "", 0},
    {"\x01MSGID: 1\r\x01PID: x\r\rHello", "\x01MSGID: 1\x01PID: x", 19},  // the blank line is gone
    {"AREA:FOO\rHi", "\x01" "AREA:FOO", 9},
    {"\x01" "A\nText", "\x01" "A", 3},
    {"\x01" "A\x8DText", "\x01" "A", 3},
    {"\x01" "A\r\n\x8D\rText", "\x01" "A", 6},
    {"\r\n\x8D\x01" "A\rT", "\x01" "A", 6},            // line ends at the very start
    {"\r\rHello", "", 2},                                // ... are skipped even without lines
    {"", "", 0},
    {std::string("\x01" "AB\0CD", 6), "\x01" "AB", 3},  // a NUL ends the line and the lines
    {"area:foo\rHi", "", 0},                             // AREA: in exact case only
    {"AREA", "", 0},                                     // fewer than five bytes left
    {"\x01" "A\r\x01\rText", "\x01" "A", 5},             // an empty last line leaves no bare SOH
    {"\x01\rText", "", 2},
    {"\x01" "A\x01" "B\rT", "\x01" "A\x01" "B", 5},      // an SOH inside a line is copied
    {"\x01" "A\rAREA:X\r\x01" "B\rT", "\x01" "A\x01" "AREA:X\x01" "B", 13},
};

TEST_F(Ctrl, FromStoredCases) {
  for (const FromCase& c : kFromCases) {
    // Exactly the counted bytes, so that a look past them is caught.
    std::vector<uint8_t> stored(c.stored.begin(), c.stored.end());
    // Goes in as the number of stored bytes and comes back as the number of text bytes left.
    uint32_t cb = static_cast<uint32_t>(stored.size());
    const uint8_t* text = nullptr;
    // The empty row must give an empty buffer as well, not null; null is kept for failure.
    Owned ctrl(ctrl::CtrlFromStored(stored.data(), &cb, &text));
    ASSERT_NE(ctrl, nullptr) << c.stored;
    EXPECT_EQ(std::string(ctrl.get()), c.ctrl) << c.stored;
    // The text is not copied: the pointer leads into the caller's own bytes, so those must outlive
    // it.
    EXPECT_EQ(text, stored.data() + c.textAt) << c.stored;
    EXPECT_EQ(cb, stored.size() - c.textAt) << c.stored;
  }
}

// The count of 5 cuts the first line before its CR. The piece still becomes a line, and no text
// remains. The null third argument shows that a caller may leave out the text position.
TEST_F(Ctrl, FromStoredStopsAtTheCount) {
  const std::string body = "\x01MSGID: 1\rHello";
  std::vector<uint8_t> stored(body.begin(), body.begin() + 5);
  uint32_t cb = 5;
  Owned ctrl(ctrl::CtrlFromStored(stored.data(), &cb, nullptr));
  ASSERT_NE(ctrl, nullptr);
  EXPECT_STREQ(ctrl.get(), "\x01MSGI");
  EXPECT_EQ(cb, 0u);
}

// The wanted buffer holds 16 characters, 1 + 8 for the MSGID line and 1 + 6 for the PID line. The
// check for zeros therefore runs from index 16, the terminator, to index 37, the last byte of the
// 38.
TEST_F(Ctrl, FromStoredBufferIsCountedSizePlus20AndZeroFilled) {
  const std::string body = "\x01MSGID: 1\r\x01PID: x\r\rHello";
  uint32_t cb = static_cast<uint32_t>(body.size());
  Owned ctrl(ctrl::CtrlFromStored(reinterpret_cast<const uint8_t*>(body.data()), &cb, nullptr));
  ASSERT_NE(ctrl, nullptr);
  // One for the first SOH, 14 copied bytes, one per line, one for the NUL.
  EXPECT_EQ(testhooks::Count().lastSize, 18u + 20u);
  for (size_t i = std::strlen(ctrl.get()); i < 38; ++i) EXPECT_EQ(ctrl.get()[i], 0) << i;
}

TEST_F(Ctrl, FromStoredWithoutMemoryYieldsNothing) {
  const std::string body = "\x01MSGID: 1\rHello";
  uint32_t cb = static_cast<uint32_t>(body.size());
  const uint8_t* text = nullptr;
  Refuse();
  EXPECT_EQ(ctrl::CtrlFromStored(reinterpret_cast<const uint8_t*>(body.data()), &cb, &text), nullptr);
  // Without this the refused request would stay out of refused_, and TearDown would find one more
  // allocation than frees.
  Allow();
  EXPECT_EQ(cb, body.size());  // the caller goes on with the bytes as read
  EXPECT_EQ(text, nullptr);
}

// ---------------------------------------------------------------------------
// CtrlToStored

TEST_F(Ctrl, ToStoredCases) {
  // The way back: each SOH starts a line and a CR is put at its end. Input that is empty or does
  // not begin with SOH gives an empty buffer, while null is left for null input and refused
  // memory. An SOH followed directly by another makes an empty stored line, but a lone SOH at the
  // end makes none.
  const struct {
    std::string ctrl;
    std::string stored;
  } cases[] = {
      {"\x01MSGID: 1\x01PID: x", "\x01MSGID: 1\r\x01PID: x\r"},
      {"\x01" "AREA:FOO", "AREA:FOO\r"},                         // without its SOH
      {"\x01" "AREA:FOO\x01PID: x", "AREA:FOO\r\x01PID: x\r"},
      {"\x01" "area:foo", "\x01" "area:foo\r"},
      {"", ""},
      {"abc", ""},  // does not begin with SOH
      {"\x01", ""},
      {"\x01" "A\x01", "\x01" "A\r"},
      {"\x01\x01" "A", "\x01\r\x01" "A\r"},
  };
  for (const auto& c : cases) {
    Owned stored(ctrl::CtrlToStored(c.ctrl.c_str()));
    ASSERT_NE(stored, nullptr) << c.ctrl;
    EXPECT_EQ(std::string(stored.get()), c.stored) << c.ctrl;
    // The stored form can outgrow its source, as each line gains a CR: the first row goes from 16
    // to 18 characters, so the buffer needs at least 19 bytes with its NUL.
    EXPECT_LE(c.stored.size() + 1, testhooks::Count().lastSize) << c.ctrl;
  }
  EXPECT_EQ(ctrl::CtrlToStored(nullptr), nullptr);
  Refuse();
  EXPECT_EQ(ctrl::CtrlToStored("\x01PID: x"), nullptr);
  Allow();
}

// The AREA: line loses its SOH on the way out and must regain it on the way in. "Text" is appended
// directly behind the last CR to show that reading stops at the right byte.
TEST_F(Ctrl, StoredFormRoundTrip) {
  for (const char* c : {"\x01MSGID: 2:250/10 1a2b3c4d\x01PID: x", "\x01" "AREA:FOO\x01SEEN-BY: 1/2"}) {
    Owned stored(ctrl::CtrlToStored(c));
    ASSERT_NE(stored, nullptr);
    const std::string body = std::string(stored.get()) + "Text";
    uint32_t cb = static_cast<uint32_t>(body.size());
    const uint8_t* text = nullptr;
    Owned back(ctrl::CtrlFromStored(reinterpret_cast<const uint8_t*>(body.data()), &cb, &text));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back.get(), c);
    // Built from pointer and count together, so a mistake in either one shows.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), cb), "Text");
  }
}

// ---------------------------------------------------------------------------
// CtrlGetLine

TEST_F(Ctrl, GetLineCases) {
  // Only the first occurrence of the name's bytes is considered, and it counts only if an SOH
  // stands right before it; a proper line further on is not reached. The name is a plain prefix,
  // so "INTL" also finds an INTLX line. The result leaves out the SOH and stops before the next
  // one.
  const struct {
    std::string ctrl;
    const char* name;
    const char* line;  // nullptr = none
  } cases[] = {
      {"\x01MSGID: 1\x01INTL 2:250/10 1:100/5", "INTL", "INTL 2:250/10 1:100/5"},
      {"\x01INTL 1\x01PID: x", "INTL", "INTL 1"},
      {"\x01MSGID: INTL x\x01INTL 2:1/1 2:1/2", "INTL", nullptr},  // first occurrence is not a line
      {"INTL 1", "INTL", nullptr},                                 // at the start, no SOH before
      {"\x01intl 1", "INTL", nullptr},                             // exact bytes
      {"\x01INTLX 5", "INTL", "INTLX 5"},
      {"\x01PID: x", "INTL", nullptr},
      {"", "INTL", nullptr},
      {"\x01PID: x", "", nullptr},
  };
  for (const auto& c : cases) {
    // Exactly the buffer's bytes, so that a look before or after it is caught.
    std::vector<char> buf(c.ctrl.begin(), c.ctrl.end());
    // The call is given no length, so this NUL is what bounds the search.
    buf.push_back('\0');
    Owned line(ctrl::CtrlGetLine(buf.data(), c.name));
    EXPECT_EQ(Str(line.get()), Str(c.line)) << c.ctrl;
    if (line != nullptr && c.line != nullptr) {
      // The copy is sized exactly: "INTL 1" asks for 7 bytes, six characters and the NUL.
      EXPECT_EQ(testhooks::Count().lastSize, std::strlen(c.line) + 1);
    }
  }
  EXPECT_EQ(ctrl::CtrlGetLine(nullptr, "INTL"), nullptr);
}

// ---------------------------------------------------------------------------
// CtrlDeleteLines

TEST_F(Ctrl, DeleteLinesCases) {
  // Deletion compares the name with the start of every line, unlike CtrlGetLine, which gives up
  // after one occurrence. A prefix is enough, so "INTL" removes INTLX too.
  const struct {
    std::string ctrl;
    const char* name;
    std::string after;
  } cases[] = {
      {"\x01MSGID: 1\x01INTL 2:1/1 1:1/1\x01PID: x", "INTL", "\x01MSGID: 1\x01PID: x"},
      {"\x01INTL a\x01INTL b\x01PID", "INTL", "\x01PID"},
      {"\x01PID\x01INTL a", "INTL", "\x01PID"},
      {"\x01INTLX a\x01INTL", "INTL", ""},                       // a prefix of the line
      {"\x01MSGID: INTL x", "INTL", "\x01MSGID: INTL x"},          // only at a line's start
      {"\x01PID", "FMPT", "\x01PID"},
      {"", "INTL", ""},
      {"\x01" "A\x01" "B", "", ""},                                // an empty name matches all
  };
  for (const auto& c : cases) {
    // The lines are removed in place, so each case works on its own copy.
    std::string buf = c.ctrl;
    ctrl::CtrlDeleteLines(buf.data(), c.name);
    // Read through c_str() because buf.size() keeps the old length after the text inside has
    // become shorter.
    EXPECT_EQ(std::string(buf.c_str()), c.after) << c.ctrl;
  }
}

// Deleting needs memory of its own. If that is refused, the buffer must stay whole instead of half
// edited.
TEST_F(Ctrl, DeleteLinesWithoutMemoryRemovesNothing) {
  std::string buf = "\x01INTL a\x01PID";
  Refuse();
  ctrl::CtrlDeleteLines(buf.data(), "INTL");
  Allow();
  EXPECT_EQ(std::string(buf.c_str()), "\x01INTL a\x01PID");
}

// ---------------------------------------------------------------------------
// CtrlAbsorbAddresses

struct AbsorbCase {
  const char* what;
  std::string ctrl;
  // Written as zone, net, node, point. Zone 9 occurs in no INTL line of the table, so a zone that
  // was taken over is easy to tell from one that was kept.
  NODEADDR orig, dest;            // from the header
  std::string after;
  NODEADDR wantOrig, wantDest;
};

// An INTL line names the destination first and the origin second. It is used only if net and node
// agree with the header; then it supplies the zone and any point it has. So "2:250/10.3 1:100/5.4"
// turns origin 9:100/5 into {1, 100, 5, 4}. On disagreement both addresses and the line stay. FMPT
// then sets the origin's point and TOPT the destination's, even over INTL. Numbers wrap at 16
// bits: 70000 - 65536 = 4464. The first INTL line supplies the values, but all are deleted.
const AbsorbCase kAbsorbCases[] = {
    {"INTL taken", "\x01INTL 2:250/10 1:100/5", {9, 100, 5, 0}, {9, 250, 10, 0},
     "", {1, 100, 5, 0}, {2, 250, 10, 0}},
    {"destination disagrees", "\x01INTL 2:250/11 1:100/5", {9, 100, 5, 0}, {9, 250, 10, 0},
     "\x01INTL 2:250/11 1:100/5", {9, 100, 5, 0}, {9, 250, 10, 0}},
    {"destination net disagrees", "\x01INTL 2:251/10 1:100/5", {9, 100, 5, 0}, {9, 250, 10, 0},
     "\x01INTL 2:251/10 1:100/5", {9, 100, 5, 0}, {9, 250, 10, 0}},
    {"origin net disagrees", "\x01INTL 2:250/10 1:101/5", {9, 100, 5, 0}, {9, 250, 10, 0},
     "\x01INTL 2:250/10 1:101/5", {9, 100, 5, 0}, {9, 250, 10, 0}},
    {"origin node disagrees", "\x01INTL 2:250/10 1:100/6", {9, 100, 5, 0}, {9, 250, 10, 0},
     "\x01INTL 2:250/10 1:100/6", {9, 100, 5, 0}, {9, 250, 10, 0}},
    {"header points survive", "\x01INTL 2:250/10 1:100/5", {9, 100, 5, 6}, {9, 250, 10, 7},
     "", {1, 100, 5, 6}, {2, 250, 10, 7}},
    {"INTL points", "\x01INTL 2:250/10.3 1:100/5.4", {9, 100, 5, 0}, {9, 250, 10, 0},
     "", {1, 100, 5, 4}, {2, 250, 10, 3}},
    {"only a destination", "\x01MSGID: x\x01INTL 2:250/10", {9, 100, 5, 0}, {9, 250, 10, 0},
     "\x01MSGID: x", {9, 100, 5, 0}, {2, 250, 10, 0}},
    {"every INTL line goes", "\x01INTL 2:250/10 1:100/5\x01PID\x01INTL 3:250/10 3:100/5",
     {9, 100, 5, 0}, {9, 250, 10, 0}, "\x01PID", {1, 100, 5, 0}, {2, 250, 10, 0}},
    {"INTL inside another line first", "\x01MSGID: INTL 1\x01INTL 2:250/10 1:100/5",
     {9, 100, 5, 0}, {9, 250, 10, 0}, "\x01MSGID: INTL 1\x01INTL 2:250/10 1:100/5",
     {9, 100, 5, 0}, {9, 250, 10, 0}},
    {"FMPT and TOPT", "\x01MSGID: x\x01" "FMPT 3\x01TOPT 4", {9, 100, 5, 1}, {9, 250, 10, 2},
     "\x01MSGID: x", {9, 100, 5, 3}, {9, 250, 10, 4}},
    {"FMPT overrides INTL", "\x01INTL 2:250/10.3 1:100/5.4\x01" "FMPT 8\x01TOPT 9",
     {9, 100, 5, 0}, {9, 250, 10, 0}, "", {1, 100, 5, 8}, {2, 250, 10, 9}},
    {"blanks and modulo", "\x01" "FMPT    70000", {9, 100, 5, 1}, {9, 250, 10, 2},
     "", {9, 100, 5, 4464}, {9, 250, 10, 2}},
    {"FMPT without a number", "\x01" "FMPT", {9, 100, 5, 1}, {9, 250, 10, 2},
     "", {9, 100, 5, 0}, {9, 250, 10, 2}},
    {"nothing to take", "\x01PID: x", {9, 100, 5, 1}, {9, 250, 10, 2},
     "\x01PID: x", {9, 100, 5, 1}, {9, 250, 10, 2}},
};

void ExpectAddr(const NODEADDR& got, const NODEADDR& want, const std::string& what) {
  EXPECT_EQ(got.wZone, want.wZone) << what;
  EXPECT_EQ(got.wNet, want.wNet) << what;
  EXPECT_EQ(got.wNode, want.wNode) << what;
  EXPECT_EQ(got.wPoint, want.wPoint) << what;
}

TEST_F(Ctrl, AbsorbAddressesCases) {
  for (const AbsorbCase& c : kAbsorbCases) {
    std::string buf = c.ctrl;
    // Copies, because the call writes its results through these pointers and the table is const.
    NODEADDR orig = c.orig, dest = c.dest;
    ctrl::CtrlAbsorbAddresses(buf.data(), &orig, &dest);
    EXPECT_EQ(std::string(buf.c_str()), c.after) << c.what;
    ExpectAddr(orig, c.wantOrig, std::string(c.what) + " (origin)");
    ExpectAddr(dest, c.wantDest, std::string(c.what) + " (destination)");
  }
}

// Here both the INTL and the FMPT line would apply, so a partial result would show up as a changed
// zone, a point of 3 or a shortened buffer.
TEST_F(Ctrl, AbsorbAddressesWithoutMemoryChangesNothing) {
  std::string buf = "\x01INTL 2:250/10 1:100/5\x01" "FMPT 3";
  NODEADDR orig{9, 100, 5, 0}, dest{9, 250, 10, 0};
  Refuse();
  ctrl::CtrlAbsorbAddresses(buf.data(), &orig, &dest);
  Allow();
  EXPECT_EQ(std::string(buf.c_str()), "\x01INTL 2:250/10 1:100/5\x01" "FMPT 3");
  ExpectAddr(orig, {9, 100, 5, 0}, "origin");
  ExpectAddr(dest, {9, 250, 10, 0}, "destination");
}

}  // namespace

// ---------------------------------------------------------------------------
// CtrlValueOf

TEST(CtrlValueOf, FirstLineOfTheName) {
  // A line matches only if the name is followed at once by a colon, so MSGIDX is passed over and
  // the search goes on to the next line. In the row with the NUL, the explicit size of 18 keeps
  // the 10 bytes behind it inside the view, so the search has to stop at the NUL itself.
  const struct {
    const char* label;
    std::string ctrl;
    const char* name;
    const char* value;  // nullptr: no line of that name
  } cases[] = {
      {"the first line", "\x01MSGID: 1:2/3 abc\x01PID: x", "MSGID", "1:2/3 abc"},
      {"a later line", "\x01PID: x\x01MSGID: 1:2/3 abc", "MSGID", "1:2/3 abc"},
      {"the last line, no blank", "\x01PID: x\x01MSGID:abc", "MSGID", "abc"},
      {"blanks and tabs after the colon", "\x01MSGID: \t 1:2/3", "MSGID", "1:2/3"},
      {"an empty value", "\x01MSGID:", "MSGID", ""},
      {"only the first of two", "\x01MSGID: one\x01MSGID: two", "MSGID", "one"},
      {"a name that only begins alike", "\x01MSGIDX: a\x01MSGID: b", "MSGID", "b"},
      {"no colon after the name", "\x01MSGID a", "MSGID", nullptr},
      {"letter case as stored", "\x01msgid: a", "MSGID", nullptr},
      {"inside a line is no line", "\x01PID: MSGID: a", "MSGID", nullptr},
      {"before the first SOH is no line", "MSGID: a\x01PID: x", "MSGID", nullptr},
      {"nothing after the NUL", std::string("\x01PID: a\0\x01MSGID: b", 18), "MSGID", nullptr},
      {"none at all", "", "MSGID", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string_view value = "untouched";
    const bool found = ctrl::CtrlValueOf(c.ctrl, c.name, &value);
    EXPECT_EQ(found, c.value != nullptr);
    // Both must hold, as comparing a string_view with a null C string is undefined.
    if (found && c.value != nullptr) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// A value ends at the first SOH or NUL, or at the end, wherever that falls
// among the bytes looked at together.
TEST(CtrlValueOf, EndsAtEveryPlace) {
  // The value begins at offset 8, so its end moves from offset 8 to 17. At length 0 the line still
  // counts as found, with an empty value.
  for (size_t len = 0; len <= 9; ++len) {
    const std::string value = std::string("123456789").substr(0, len);
    // The size of 5 keeps the leading NUL; the literal alone would make an empty string.
    for (const std::string& after : {std::string("\x01PID: x"), std::string("\0junk", 5), std::string()}) {
      SCOPED_TRACE(std::to_string(len) + " then " + std::to_string(after.size()));
      const std::string ctrl = "\x01MSGID: " + value + after;
      std::string_view got;
      ASSERT_TRUE(ctrl::CtrlValueOf(ctrl, "MSGID", &got));
      EXPECT_EQ(got, value);
    }
  }
}

// A cut copy still counts as success: with 4 bytes, "abcdef" becomes "abc" and a NUL, while whole
// reports 6. A caller sees the cut by comparing whole with the buffer size.
TEST(CtrlValueOf, CopyIsCutAndCounted) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  uint32_t whole = 0;
  EXPECT_EQ(ctrl::CtrlValueCopy("abcdef", buf, sizeof buf, &whole), 1);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(whole, 6u);
  EXPECT_EQ(ctrl::CtrlValueCopy("abcdef", nullptr, 0, &whole), 1);  // the length alone
  EXPECT_EQ(whole, 6u);
}
