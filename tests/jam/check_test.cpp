// JAM check and repair on damaged bases: each case damages a sound base of
// five messages, expects the check to name the fault, and holds the repair to
// its promise: every message that still read intact reads the same under its
// number afterwards, the ones the damage hid come back where the header file
// still holds them, and the check then finds nothing (or, for a fault no
// repair can decide, the same fault and no change to any message).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "jam/jam_types.h"
#include "msgapi/msgapi.h"
#include "support/tempdir.h"
#include "util/bytes.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Writes a small base through the message API, changes bytes in its files according to a table,
// and follows what can be read at each stage. The messages are read when sound, after the damage
// and after the repair, each time into a map by number, so the stages can be compared entry by
// entry. The base is closed whenever its files are loaded or stored as raw bytes. The order
// matters: the dry repair runs before the real one, and the new message is posted only after the
// final check.
constexpr int kMsgs = 5;

// Holds the three files whole in memory, so a case can change bytes or lengths freely before they
// are written back.
struct Files {
  std::string jhr, jdt, jdx;
  // An index record is 8 bytes, a CRC at 0 and the header's offset at 4. For message 3 the offset
  // is therefore read at 2 * 8 + 4 = 20.
  uint32_t Off(int num) const { return Get(jdx, (num - 1) * 8 + 4); }
  static uint32_t Get(const std::string& s, size_t at) {
    return util::GetU32(reinterpret_cast<const uint8_t*>(s.data()) + at);
  }
  static void Put(std::string& s, size_t at, uint32_t v) {
    util::PutU32(reinterpret_cast<uint8_t*>(s.data()) + at, v);
  }
};

// What a message reads as: the record's bytes, the control lines and the text.
std::map<MSGNUM, std::string> ReadAll(const std::string& base) {
  std::map<MSGNUM, std::string> out;
  HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST | AOPEN_READONLY, AREA_JAM);
  if (ha == nullptr) return out;
  for (MSGNUM n = 1; n <= ha->dwMsgHighest; ++n) {
    HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, n);
    if (h == nullptr) continue;
    // The extra byte keeps the buffers from being empty and, being zero from the start, ends the
    // control lines, which are used as a C string below.
    std::vector<uint8_t> text(ha->pOps->TextLen(h) + 1), ctrl(ha->pOps->CtrlLen(h) + 1);
    MSGINFO mi;
    const uint32_t got = ha->pOps->MsgRead(h, &mi, 0, static_cast<uint32_t>(text.size()), text.data(),
                                           static_cast<uint32_t>(ctrl.size()), ctrl.data());
    // The handle is closed before the result is looked at, so a failed read doesn't leave it open.
    ha->pOps->MsgClose(h);
    if (got == 0xFFFFFFFFu) continue;
    uint8_t raw[MSGINFO_SIZE];
    // Encoding into fixed bytes makes the records comparable without any padding of the struct.
    MsgInfoEncode(mi, raw);
    out[n] = std::string(reinterpret_cast<char*>(raw), sizeof raw) + "|" +
             reinterpret_cast<char*>(ctrl.data()) + "|" +
             std::string(reinterpret_cast<char*>(text.data()), got);
  }
  ha->pOps->AreaClose(ha);
  return out;
}

// The pointer passed along with this callback has to be a std::vector<std::string>*, since the
// cast can't check it.
void NoteInto(const char* text, void* pv) { static_cast<std::vector<std::string>*>(pv)->push_back(text); }

std::vector<std::string> Check(const std::string& base) {
  std::vector<std::string> faults;
  // A failed call puts its own entry in front, so it can't pass for a clean check even if no fault
  // was noted.
  if (AreaCheck(base.c_str(), AREA_JAM, NoteInto, &faults) != 0) faults.insert(faults.begin(), "(failed)");
  return faults;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// A message listed neither as hidden nor as lost is expected to be there after the repair.
struct Case {
  const char* name;
  std::function<void(Files&)> damage;
  const char* fault;             // a piece of the fault the check reports
  std::vector<MSGNUM> hidden;    // messages the damage hides and the repair brings back
  std::vector<MSGNUM> lost;      // messages whose header the damage destroyed
  bool mended = true;            // whether the repair leaves a clean check
};

class JamCheck : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    APISETUP as{};
    as.wApiVersion = 1;
    as.wHomeZone = 2;
    ApiInit(&as);
    base_ = dir_ / "area";
    HAREA ha = AreaOpen(base_.c_str(), AOPEN_NEW, AREA_JAM);
    ASSERT_NE(ha, nullptr);
    // Names, subject, address and texts all carry the message's number, so a repair that mixed up
    // two messages would show in the comparison.
    for (int i = 1; i <= kMsgs; ++i) {
      HMSG h = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
      ASSERT_NE(h, nullptr);
      MSGINFO mi;
      std::snprintf(mi.szFrom, sizeof mi.szFrom, "Sender %d", i);
      std::snprintf(mi.szTo, sizeof mi.szTo, "Reader %d", i);
      std::snprintf(mi.szSubject, sizeof mi.szSubject, "Subject %d", i);
      mi.naOrig = {2, 5020, static_cast<uint16_t>(i), 0};
      const std::string text = "Text of message " + std::to_string(i) + "\rSEEN-BY: 5020/1\r";
      const std::string ctrl = "\x01MSGID: 2:5020/" + std::to_string(i) + " 1234";
      // The control length includes the terminating NUL that c_str() supplies, while the text is
      // passed without one.
      ASSERT_EQ(ha->pOps->MsgWrite(h, 0, &mi, reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()),
                                   static_cast<uint32_t>(ctrl.size() + 1),
                                   reinterpret_cast<const uint8_t*>(ctrl.c_str())),
                0);
      ASSERT_EQ(ha->pOps->MsgClose(h), 0);
    }
    ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
  }
  void TearDown() override { ApiTerm(); }

  Files Load() const { return {ReadFile(base_ + ".jhr"), ReadFile(base_ + ".jdt"), ReadFile(base_ + ".jdx")}; }
  void Store(const Files& f) const {
    WriteFile(base_ + ".jhr", f.jhr);
    WriteFile(base_ + ".jdt", f.jdt);
    WriteFile(base_ + ".jdx", f.jdx);
  }

  TempDir dir_;
  std::string base_;
};

TEST_F(JamCheck, SoundBaseHasNoFaultAndRepairChangesNothing) {
  EXPECT_EQ(Joined(Check(base_)), "");
  const Files before = Load();
  AREAREPAIR r{};
  ASSERT_EQ(AreaRepair(base_.c_str(), AREA_JAM, 0, &r, nullptr, nullptr), 0);
  EXPECT_EQ(r.fChanged, 0);
  EXPECT_EQ(r.dwMsgsBefore, 5u);
  EXPECT_EQ(r.dwMsgsAfter, 5u);
  const Files after = Load();
  EXPECT_EQ(after.jhr, before.jhr);
  EXPECT_EQ(after.jdx, before.jdx);
}

TEST_P(JamCheck, RepairKeepsEveryIntactMessage) {
  const Case& c = GetParam();
  // This is read before the damage, as the reference for messages that the repair has to bring
  // back.
  const std::map<MSGNUM, std::string> sound = ReadAll(base_);
  ASSERT_EQ(sound.size(), static_cast<size_t>(kMsgs));
  Files f = Load();
  c.damage(f);
  Store(f);
  const std::map<MSGNUM, std::string> before = ReadAll(base_);
  const std::string faults = Joined(Check(base_));
  EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;

  // A dry run changes no byte.
  AREAREPAIR r{};
  ASSERT_EQ(AreaRepair(base_.c_str(), AREA_JAM, 1, &r, nullptr, nullptr), 0);
  const Files same = Load();
  EXPECT_EQ(same.jhr, f.jhr);
  EXPECT_EQ(same.jdx, f.jdx);

  std::vector<std::string> notes;
  ASSERT_EQ(AreaRepair(base_.c_str(), AREA_JAM, 0, &r, NoteInto, &notes), 0) << Joined(notes);
  const std::map<MSGNUM, std::string> after = ReadAll(base_);
  // A missing message is compared as "(gone)", so it fails with its number instead of at()
  // throwing.
  for (const auto& [n, m] : before) EXPECT_EQ(after.count(n) ? after.at(n) : "(gone)", m) << "message " << n;
  for (MSGNUM n : c.hidden) {
    EXPECT_EQ(before.count(n), 0u) << "the damage was to hide message " << n;
    EXPECT_EQ(after.count(n) ? after.at(n) : "(gone)", sound.at(n)) << "message " << n;
  }
  for (MSGNUM n : c.lost) EXPECT_EQ(after.count(n), 0u) << n;
  // With one header destroyed, 5 - 1 = 4 messages must remain. The exact count also catches any
  // that the repair might add.
  EXPECT_EQ(after.size(), sound.size() - c.lost.size());
  const std::string left = Joined(Check(base_));
  if (c.mended) {
    EXPECT_EQ(left, "");
  } else {
    EXPECT_NE(left.find(c.fault), std::string::npos) << left;
  }
  // The base takes a new message afterwards, under the next number.
  HAREA ha = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_JAM);
  ASSERT_NE(ha, nullptr);
  HMSG h = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
  ASSERT_NE(h, nullptr);
  MSGINFO mi;
  std::strcpy(mi.szFrom, "Later");
  ASSERT_EQ(ha->pOps->MsgWrite(h, 0, &mi, nullptr, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(ha->pOps->MsgClose(h), 0);
  // The new message gets number 6 even where one was lost, so the repair must not give freed
  // numbers away again.
  EXPECT_EQ(ha->dwMsgHighest, static_cast<MSGNUM>(kMsgs + 1));
  ha->pOps->AreaClose(ha);
}

// The offsets follow the JAM layout: ActiveMsgs is at 12 in the fixed header, and a message header
// has its subfield length at 8, its number at 48 and its text offset at 60. The fixed header takes
// 1024 bytes, so offset 16 lies inside it and 1030 just past it. In TextsOverlap message 2 is
// pointed at message 1's text; both still read, so the fault is expected to stay.
const Case kCases[] = {
    {"IndexCutShort", [](Files& f) { f.jdx.resize(3 * 8); }, "ActiveMsgs: expected 3", {4, 5}, {}},
    {"IndexEndsInAPartialRecord", [](Files& f) { f.jdx += "abc"; }, "multiple of 8", {}, {}},
    {"RecordNamesNoHeaderStart", [](Files& f) { Files::Put(f.jdx, 1 * 8 + 4, 1030); },
     "index record 1 (message 2): header at 1030: Signature", {2}, {}},
    {"RecordPastTheEnd", [](Files& f) { Files::Put(f.jdx, 2 * 8 + 4, 0x7FFFFFF0); },
     "index record 2 (message 3): HdrOffset: expected a header in 1024..", {3}, {}},
    {"RecordInsideTheFixedHeader", [](Files& f) { Files::Put(f.jdx, 0 * 8 + 4, 16); },
     "index record 0 (message 1): HdrOffset", {1}, {}},
    {"WrongToCrc", [](Files& f) { Files::Put(f.jdx, 2 * 8, 0x12345678); }, "ToCRC: expected", {}, {}},
    {"WrongActiveMsgs", [](Files& f) { Files::Put(f.jhr, 12, 9); }, "ActiveMsgs: expected 5 (the live messages), found 9",
     {}, {}},
    {"TwoRecordsNameOneHeader", [](Files& f) { Files::Put(f.jdx, 3 * 8 + 4, f.Off(3)); },
     "index record 3 (message 4): header at", {4}, {}},
    {"HeaderNumberWrong", [](Files& f) { Files::Put(f.jhr, f.Off(2) + 48, 77); },
     "MessageNumber: expected 2, found 77", {2}, {}},
    {"FixedSignatureBroken", [](Files& f) { f.jhr[0] = 'X'; }, "fixed header: Signature", {1, 2, 3, 4, 5}, {}},
    {"HeaderSignatureBroken", [](Files& f) { f.jhr[f.Off(3)] = 'X'; }, "Signature", {}, {3}},
    {"SubfieldsDoNotAddUp",
     [](Files& f) { Files::Put(f.jhr, f.Off(2) + 8, Files::Get(f.jhr, f.Off(2) + 8) - 3); }, "add up",
     {}, {2}},
    {"TextsOverlap", [](Files& f) { Files::Put(f.jhr, f.Off(2) + 60, Files::Get(f.jhr, f.Off(1) + 60)); },
     "text: expected apart from the text of message", {}, {}, false},
};

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Damage, JamCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
