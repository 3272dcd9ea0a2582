// One control line's value through each kind of area: what MsgCtrlValue
// gives must be what a reader of the whole control information finds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msgapi/ctrl.h"
#include "msgapi/msgapi.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The test parameter: the whole suite runs once for every kind of area.
struct Kind {
  const char* label;
  uint16_t type;
};
const Kind kKinds[] = {{"Squish", AREA_SQUISH}, {"*.MSG", AREA_MSGDIR}, {"JAM", AREA_JAM}};

struct Case {
  const char* label;
  std::string ctrl;    // as written
  const char* value;   // the MSGID value read back; nullptr for none
};
// Each kind keeps these lines as lines (JAM: as its own subfields or as
// kludge subfields), so each reads back the same value.
const Case kCases[] = {
    {"MSGID first", "\x01MSGID: 2:5020/1234.5@fidonet 1a2b3c4d\x01PID: x 1", "2:5020/1234.5@fidonet 1a2b3c4d"},
    {"MSGID after others", "\x01PID: x 1\x01REPLY: 1:1/1 2\x01MSGID: 1:2/3 abc", "1:2/3 abc"},
    {"no MSGID", "\x01PID: x 1\x01" "FLAGS DIR", nullptr},
    {"no control information", "", nullptr},
    {"a name that only begins alike", "\x01MSGIDX: 1:2/3 1", nullptr},
    {"a kludge of another program", "\x01" "CHRS: CP866 2\x01MSGID: 9:9/9 9", "9:9/9 9"},
};

// Gives each test an initialised API and a temporary area of the kind under test. The first Open
// must allow creation; later ones can rely on the default mode, which demands an existing area.
class CtrlValue : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    APISETUP setup{};
    setup.wApiVersion = 1;
    ASSERT_EQ(ApiInit(&setup), 0);
    path_ = dir_ / "area";
    // The path of a *.MSG area is a directory, made here beforehand; for the other kinds nothing
    // is put at the path before Open.
    if (GetParam().type == AREA_MSGDIR) fs::create_directory(path_);
  }
  // Runs before the members are destroyed, so the API is shut down while dir_ still exists.
  void TearDown() override { ApiTerm(); }

  HAREA Open(uint16_t mode = AOPEN_MUSTEXIST) { return AreaOpen(path_.c_str(), mode, GetParam().type); }

  // Writes one message and returns its number, or 0 if opening, writing or closing failed. It
  // relies on a new message receiving the highest number in the area.
  static MSGNUM Post(HAREA ha, const std::string& ctrl) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    if (h == nullptr) return 0;
    MSGINFO mi;
    std::strcpy(mi.szFrom, "Ann");
    std::strcpy(mi.szTo, "All");
    std::strcpy(mi.szSubject, "Hi");
    mi.naOrig = NODEADDR{2, 5020, 1, 0};
    const std::string text = "text\r";
    // The count includes the NUL: "\x01PID: x 1" has 9 characters and is passed as 10. No control
    // information is passed as a null pointer with count 0.
    const uint32_t cbCtrl = ctrl.empty() ? 0 : static_cast<uint32_t>(ctrl.size() + 1);
    const int16_t rc = ha->pOps->MsgWrite(
        h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
        static_cast<uint32_t>(text.size()), cbCtrl,
        ctrl.empty() ? nullptr : reinterpret_cast<const uint8_t*>(ctrl.c_str()));
    // MsgClose stands first so that it runs even after a failed write; with rc tested first, the
    // handle would stay open.
    if (ha->pOps->MsgClose(h) != 0 || rc != 0) return 0;
    return ha->dwMsgHighest;
  }

  TempDir dir_;
  std::string path_;
};

// Writes all cases into one area, closes it and reads them back through new handles. Each message
// is asked twice, by MsgCtrlValue and by a full read searched with CtrlValueOf, and both answers
// must match the table.
TEST_P(CtrlValue, AgreesWithTheWholeControlInformation) {
  HAREA ha = Open(AOPEN_MAYCREATE);
  ASSERT_NE(ha, nullptr);
  std::vector<MSGNUM> nums;
  for (const Case& c : kCases) nums.push_back(Post(ha, c.ctrl));
  ASSERT_EQ(ha->pOps->AreaClose(ha), 0);

  // Unlocked (a dry run) and locked (a scan, served by a read-ahead).
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    ha = Open();
    ASSERT_NE(ha, nullptr);
    if (locked) {
      ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
    }
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const Case& c = kCases[i];
      SCOPED_TRACE(c.label);
      // Post reports failure as 0; checking it here puts the case's label into the message.
      ASSERT_NE(nums[i], 0u);
      HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, nums[i]);
      ASSERT_NE(h, nullptr);
      char buf[64] = "untouched";
      // No case has a value of this length, so a match further down proves that the call set it.
      uint32_t whole = 12345;
      const int16_t got = MsgCtrlValue(h, "MSGID", buf, sizeof buf, &whole);
      // What a reader of the whole control information finds.
      std::string all(4096, '\0');
      // Asks for the control information alone, with no header and no text. The buffer starts out
      // zeroed, so CtrlValueOf meets a NUL behind the last line.
      ASSERT_NE(ha->pOps->MsgRead(h, nullptr, 0, 0, nullptr, static_cast<uint32_t>(all.size()),
                                  reinterpret_cast<uint8_t*>(all.data())),
                0xFFFFFFFFu);
      std::string_view fromAll;
      const bool inAll = ctrl::CtrlValueOf(all, "MSGID", &fromAll);
      if (c.value == nullptr) {
        EXPECT_EQ(got, 0);
        EXPECT_FALSE(inAll);
        // A name that is not found must leave the caller's buffer as it was.
        EXPECT_STREQ(buf, "untouched");
      } else {
        EXPECT_EQ(got, 1);
        EXPECT_STREQ(buf, c.value);
        EXPECT_EQ(whole, std::strlen(c.value));
        ASSERT_TRUE(inAll);
        EXPECT_EQ(fromAll, c.value);
        // Cut to the buffer, with the whole length still given.
        char small[6];
        // Six bytes hold five characters and a NUL: "1:2/3 abc" is cut to "1:2/3" while whole
        // still gives 9.
        EXPECT_EQ(MsgCtrlValue(h, "MSGID", small, sizeof small, &whole), 1);
        EXPECT_EQ(std::string(small), std::string(c.value).substr(0, 5));
        EXPECT_EQ(whole, std::strlen(c.value));
      }
      // Another name from the same message.
      char pid[16] = "";
      // The same handle answers for a second name, and the length pointer may be null.
      EXPECT_EQ(MsgCtrlValue(h, "PID", pid, sizeof pid, nullptr),
                c.ctrl.find("\x01PID: ") != std::string::npos ? 1 : 0);
      ASSERT_EQ(ha->pOps->MsgClose(h), 0);
    }
    ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
  }
}

// Separates the three results: 1 for found, 0 for no such line and -1 for an error, with the
// reason in apiErr.
TEST_P(CtrlValue, RefusesBadArgumentsAndHasNothingForANewMessage) {
  HAREA ha = Open(AOPEN_MAYCREATE);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(Post(ha, "\x01MSGID: 1:2/3 1"), 0u);
  HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, ha->dwMsgHighest);
  ASSERT_NE(h, nullptr);
  char buf[8];
  EXPECT_EQ(MsgCtrlValue(h, "", buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  EXPECT_EQ(MsgCtrlValue(h, nullptr, buf, sizeof buf, nullptr), -1);
  // A null buffer is refused only together with a non-zero size; with size 0, as below, it asks
  // for the length.
  EXPECT_EQ(MsgCtrlValue(h, "MSGID", nullptr, sizeof buf, nullptr), -1);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  uint32_t whole = 0;
  EXPECT_EQ(MsgCtrlValue(h, "MSGID", nullptr, 0, &whole), 1);  // the length alone
  EXPECT_EQ(whole, 7u);
  ASSERT_EQ(ha->pOps->MsgClose(h), 0);
  EXPECT_EQ(MsgCtrlValue(nullptr, "MSGID", buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
  if (GetParam().type != AREA_MSGDIR) {
    // A message not yet written has no control information to read, as
    // MsgRead finds.
    h = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MsgCtrlValue(h, "MSGID", buf, sizeof buf, nullptr), -1);
    // Closed without any write; only the release of the handle matters, so the result is not
    // checked.
    ha->pOps->MsgClose(h);
  }
  ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
}

// GoogleTest accepts only letters, digits and underscores in these names, so the label "*.MSG"
// cannot be used directly.
INSTANTIATE_TEST_SUITE_P(EveryKind, CtrlValue, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& i) {
                           return std::string(i.param.type == AREA_SQUISH  ? "Squish"
                                              : i.param.type == AREA_JAM ? "Jam"
                                                                           : "Msg");
                         });

}  // namespace
