// A glance at a message (MsgGlance) stands in for its open in the scan: what
// it gives must be what the open and the reads give, and where the open would
// refuse the message or find damage, the glance must leave it to the open.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "msgapi/ctrl.h"
#include "msgapi/msgapi.h"
#include "support/areas.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"
#include "util/text.h"

namespace {

using testsupport::PlainMsg;
using testsupport::TempDir;

struct Kind {
  const char* label;
  uint16_t type;
  bool needsLock;  // gives no glance without the area lock
  bool givesCtrl;  // gives the MSGID and the origin address
};
const Kind kKinds[] = {{"Squish", AREA_SQUISH, true, true},
                       {"Msg", AREA_MSGDIR, false, false},
                       {"Jam", AREA_JAM, true, true}};

std::vector<PlainMsg> Messages() {
  std::vector<PlainMsg> msgs;
  const auto add = [&](const std::string& from, const std::string& to, const std::string& subject,
                       const std::string& ctrl) {
    PlainMsg m;
    m.from = from;
    m.to = to;
    m.subject = subject;
    m.ctrl = ctrl;
    m.orig = NODEADDR{2, static_cast<uint16_t>(5000 + msgs.size()), 7, 3};
    msgs.push_back(m);
  };
  add("Ann", "All", "Hi", "\x01MSGID: 2:5020/1 1a2b\x01PID: x 1");
  add("Bob Longname The Thirty Fifth Chara", "All", std::string(71, 's'), "");
  add("", "", "", "\x01PID: x 1\x01MSGID: 1:2/3 abc");
  add("Cy", "Dee", "Re: Hi", "\x01MSGID: " + std::string(200, '9'));
  add("Ed", "Flo", "x", "\x01MSGIDX: 1:2/3 1\x01REPLY: 1:1/1 2");
  add("Tab\tName", "Bell\x07", "Sub\x01ject", "\x01MSGID: 1:2/3.4 5");
  return msgs;
}

class Glance : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    path_ = dir_ / "area";
    ASSERT_EQ(testsupport::PostAll(path_, GetParam().type, Messages()), "");
    APISETUP setup{};
    setup.wApiVersion = 1;
    ASSERT_EQ(ApiInit(&setup), 0);
  }
  void TearDown() override { ApiTerm(); }

  TempDir dir_;
  std::string path_;
};

// What the open, the record's read, MsgWholeNames and MsgCtrlValue give.
void ExpectSameAsOpen(HAREA ha, MSGNUM n, const MSGGLANCE& g, bool ctrl) {
  HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, n);
  ASSERT_NE(h, nullptr);
  MSGINFO mi;
  ASSERT_NE(ha->pOps->MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  const char* from = nullptr;
  const char* to = nullptr;
  const bool whole = MsgWholeNames(h, &from, &to) == 1;
  EXPECT_EQ(g.fWholeNames != 0, whole);
  EXPECT_EQ(std::string_view(g.pchFrom, g.cbFrom),
            whole ? std::string_view(from) : util::FieldText(mi.szFrom, sizeof mi.szFrom));
  EXPECT_EQ(std::string_view(g.pchTo, g.cbTo),
            whole ? std::string_view(to) : util::FieldText(mi.szTo, sizeof mi.szTo));
  EXPECT_EQ(std::string_view(g.pchSubject, g.cbSubject),
            util::FieldText(mi.szSubject, sizeof mi.szSubject));
  if (!ctrl) {
    ASSERT_EQ(ha->pOps->MsgClose(h), 0);
    return;
  }
  EXPECT_EQ(g.naOrig.wNet, mi.naOrig.wNet);
  EXPECT_EQ(g.naOrig.wPoint, mi.naOrig.wPoint);
  uint32_t len = 0;
  std::string value(512, '\0');
  const int16_t there = MsgCtrlValue(h, "MSGID", value.data(), static_cast<uint32_t>(value.size()), &len);
  ASSERT_NE(there, -1);
  EXPECT_EQ(g.fMsgid, there);
  if (there == 1) {
    EXPECT_EQ(std::string_view(g.pchMsgid, g.cbMsgid), value.substr(0, len));
  }
  ASSERT_EQ(ha->pOps->MsgClose(h), 0);
}

TEST_P(Glance, GivesWhatTheOpenGivesUnderTheLock) {
  HAREA ha = AreaOpen(path_.c_str(), AOPEN_MUSTEXIST, GetParam().type);
  ASSERT_NE(ha, nullptr);
  MSGGLANCE g;
  const Kind& kind = GetParam();
  const MSGNUM first = kind.type == AREA_JAM ? ha->pOps->UidToNum(ha, 0, UMATCH_UP) : 1;
  ASSERT_NE(first, 0u);
  // Without the lock (a dry run) a base's buffers do not stand for its files.
  EXPECT_EQ(MsgGlance(ha, first, 0, &g), kind.needsLock ? -1 : 1);
  ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
  for (MSGNUM n = first; n <= ha->dwMsgHighest; ++n) {
    SCOPED_TRACE(n);
    const int16_t all = MsgGlance(ha, n, GLANCE_MSGID | GLANCE_SUBJECT | GLANCE_ORIGIN, &g);
    if (!kind.givesCtrl) {
      EXPECT_EQ(all, -1);
      // The names and the subject, compared with the open's below.
      ASSERT_EQ(MsgGlance(ha, n, GLANCE_SUBJECT, &g), 1);
      EXPECT_EQ(std::string_view(g.pchSubject, g.cbSubject).size(),
                std::min<size_t>(Messages()[n - 1].subject.size(), 71));
    } else {
      ASSERT_EQ(all, 1);
    }
    EXPECT_EQ(ha->dwMsgCurrent, n);
    ExpectSameAsOpen(ha, n, g, kind.givesCtrl);
    // Asked for the names alone, the rest is not given.
    ASSERT_EQ(MsgGlance(ha, n, 0, &g), 1);
    EXPECT_EQ(g.pchSubject, nullptr);
    EXPECT_EQ(g.cbSubject, 0u);
    EXPECT_EQ(g.fMsgid, 0);
    EXPECT_EQ(g.naOrig.wNet, 0);
  }
  // Numbers with no message are left to the open.
  EXPECT_EQ(MsgGlance(ha, 0, 0, &g), 0);
  EXPECT_EQ(MsgGlance(ha, ha->dwMsgHighest + 1, 0, &g), 0);
  EXPECT_EQ(MsgGlance(ha, 1, 0, nullptr), -1);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  ASSERT_EQ(ha->pOps->AreaUnlock(ha), 0);
  EXPECT_EQ(MsgGlance(ha, first, 0, &g), kind.needsLock ? -1 : 1);
  ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
  EXPECT_EQ(MsgGlance(nullptr, 1, 0, &g), -1);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
}

// A walk of glances in one call: each handed on in order, the walk stopping
// where the caller's function stops it, and running to the end otherwise.
TEST_P(Glance, RunHandsOnEachGlanceInTurn) {
  HAREA ha = AreaOpen(path_.c_str(), AOPEN_MUSTEXIST, GetParam().type);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
  struct Seen {
    std::vector<std::pair<MSGNUM, std::string>> froms;
    MSGNUM stopAt = 0;
  } seen;
  const PFNGLANCE note = [](const MSGGLANCE* g, MSGNUM n, void* pv) {
    auto& s = *static_cast<Seen*>(pv);
    s.froms.emplace_back(n, std::string(g->pchFrom, g->cbFrom));
    return n == s.stopAt ? 0 : 1;
  };
  const MSGNUM first = GetParam().type == AREA_JAM ? ha->pOps->UidToNum(ha, 0, UMATCH_UP) : 1;
  const MSGNUM last = ha->dwMsgHighest;
  const std::vector<PlainMsg> msgs = Messages();
  ASSERT_EQ(last - first + 1, msgs.size());

  MSGNUM at = first;
  seen.stopAt = first + 2;
  EXPECT_EQ(MsgGlanceRun(ha, &at, last, 0, note, &seen), 1);
  EXPECT_EQ(at, first + 2);
  ASSERT_EQ(seen.froms.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen.froms[i].first, first + i);
    EXPECT_EQ(seen.froms[i].second, msgs[i].from);  // plain names, within a record's width
  }
  seen = Seen{};
  at = first + 3;
  EXPECT_EQ(MsgGlanceRun(ha, &at, last, 0, note, &seen), 2);
  EXPECT_EQ(at, last);
  EXPECT_EQ(seen.froms.size(), msgs.size() - 3);
  // A start past the end passes nothing by; one with no message stops at once.
  at = last + 1;
  EXPECT_EQ(MsgGlanceRun(ha, &at, last, 0, note, &seen), 2);
  EXPECT_EQ(at, last + 1);
  at = 0;
  EXPECT_EQ(MsgGlanceRun(ha, &at, last, 0, note, &seen), 0);
  EXPECT_EQ(at, 0u);
  // What the kind gives no glance for stops the walk at its first number.
  at = first;
  EXPECT_EQ(MsgGlanceRun(ha, &at, last, GLANCE_MSGID, note, &seen), GetParam().givesCtrl ? 2 : -1);
  EXPECT_EQ(at, GetParam().givesCtrl ? last : first);
  EXPECT_EQ(MsgGlanceRun(ha, nullptr, last, 0, note, &seen), -1);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  EXPECT_EQ(MsgGlanceRun(ha, &at, last, 0, nullptr, &seen), -1);
  EXPECT_EQ(apiErr, AE_ARGUMENT);
  ASSERT_EQ(ha->pOps->AreaClose(ha), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Glance, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& i) { return i.param.label; });

// ---------------------------------------------------------------------------
// Squish: a frame that an open refuses, or takes as damage, is not glanced at.

void PutU32At(const std::string& file, uint32_t at, uint32_t v) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  f.seekp(at);
  f.write(reinterpret_cast<const char*>(b), 4);
}

struct DamageCase {
  const char* label;
  int16_t glance;  // 1: glanced at, the damage noted as the open notes it
  // Changes the built base; message 2 is the one looked at.
  void (*damage)(const std::string& base, const testsupport::SqBaseBuilder& b);
};
const DamageCase kDamage[] = {
    {"the record names a free frame", 0,
     [](const std::string& base, const testsupport::SqBaseBuilder& b) {
       PutU32At(base + ".sqd", b.messageFrames()[1] + 24, testsupport::kSqKindFree);
     }},
    {"the record names a frame being rewritten", 0,
     [](const std::string& base, const testsupport::SqBaseBuilder& b) {
       PutU32At(base + ".sqd", b.messageFrames()[1] + 24, testsupport::kSqKindBusy);
     }},
    {"the stored UID is another message's", 0,
     [](const std::string& base, const testsupport::SqBaseBuilder& b) {
       PutU32At(base + ".sqd",
                b.messageFrames()[1] + testsupport::kSqFrameHdrSize + 214, b.uids()[1] + 100);
     }},
    {"the frame's signature is gone", 0,
     [](const std::string& base, const testsupport::SqBaseBuilder& b) {
       PutU32At(base + ".sqd", b.messageFrames()[1], 0);
     }},
    {"the next link points past the end", 0,
     [](const std::string& base, const testsupport::SqBaseBuilder& b) {
       PutU32At(base + ".sqd", b.messageFrames()[1] + 4, 0x7FFFFFF0u);
     }},
    {"its back link passes the message before it by", 1,
     [](const std::string& base, const testsupport::SqBaseBuilder& b) {
       PutU32At(base + ".sqd", b.messageFrames()[1] + 8, b.messageFrames()[2]);
     }},
};

TEST(GlanceSquish, LeavesDamageToTheOpen) {
  for (const DamageCase& c : kDamage) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string base = dir / "base";
    testsupport::SqBaseBuilder b;
    for (const char* from : {"Ann", "Bob", "Cy"}) {
      testsupport::SqMsgSpec m;
      m.from = from;
      m.to = "All";
      m.text = "Text\r";
      b.Add(m);
    }
    ASSERT_TRUE(b.Write(base));
    c.damage(base, b);
    APISETUP setup{};
    setup.wApiVersion = 1;
    ASSERT_EQ(ApiInit(&setup), 0);
    HAREA ha = AreaOpen(base.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    ASSERT_NE(ha, nullptr);
    ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
    ASSERT_EQ(AreaDamaged(ha), 0);
    MSGGLANCE g;
    ASSERT_EQ(MsgGlance(ha, 1, 0, &g), 1);
    EXPECT_EQ(std::string_view(g.pchFrom, g.cbFrom), "Ann");
    EXPECT_EQ(MsgGlance(ha, 2, GLANCE_MSGID | GLANCE_SUBJECT, &g), c.glance);
    if (c.glance == 0) {
      // The open it was left to, or the read of the record, finds the damage.
      EXPECT_EQ(AreaDamaged(ha), 0);
      HMSG h = ha->pOps->MsgOpen(ha, OPEN_READ, 2);
      MSGINFO mi;
      if (h != nullptr) ha->pOps->MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr);
      if (h != nullptr) ha->pOps->MsgClose(h);
    }
    EXPECT_NE(AreaDamaged(ha), 0);
    ha->pOps->AreaClose(ha);
    ApiTerm();
  }
}

}  // namespace
