// *.MSG areas as the twit scan walks them: each file read once, with no other
// call per file, and lookups in the number table that agree with a walk of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "sdm/sdm_types.h"
#include "sdm_support.h"
#include "support/fault_env.h"
#include "support/tempdir.h"

namespace {

using namespace sdmtest;
using testsupport::FaultEnv;
using testsupport::FaultOp;
using testsupport::ScopedEnv;
using testsupport::WriteFile;

class SdmScanTest : public SdmTest {};

std::string Hdr(const std::string& from, uint16_t destNet, uint16_t destNode) {
  RawHdr h;
  h.from = from;
  h.to = "All";
  h.subject = "Subject of " + from;
  h.date = "05 Jan 94  13:04:06";
  h.writtenDate = h.arrivedDate = PackDate(1994, 1, 5);
  h.writtenTime = h.arrivedTime = PackTime(13, 4, 6);
  h.origNet = 100;
  h.origNode = 5;
  h.destNet = destNet;
  h.destNode = destNode;
  return HdrBytes(h);
}

// The scan opens each number, reads the header into a MSGINFO and closes it:
// per listed file one open and one read, and the area's listing asks no file
// on its own. The one read also brings the control lines, so the zones of an
// INTL line reach the header as with separate reads.
TEST_F(SdmScanTest, EachFileIsOpenedAndReadOnce) {
  InstallHooks(2);
  struct Stored {
    uint16_t n;
    std::string bytes;
  };
  const std::string longCtrl = "\x01" "SEEN-BY: " + std::string(600, '1') + "\r";
  const Stored files[] = {
      {2, Hdr("Alice", 250, 10) + "\x01MSGID: 1:2/3 a\rHello"},
      {5, Hdr("Bob", 250, 10)},  // a header and nothing else
      {9, Hdr("Carol", 250, 10) + "\x01INTL 3:250/10 1:100/5\r" + std::string(3000, 't')},
      {12, Hdr("Dave", 250, 10) + longCtrl + "text"},  // control lines past the first read
  };
  for (const Stored& f : files) WriteFile(File(std::to_string(f.n) + ".msg"), f.bytes);

  FaultEnv env;
  ScopedEnv use(env);
  HAREA ha = AreaOpen(Dir().c_str(), AOPEN_MUSTEXIST, AREA_MSGDIR | AREA_ECHO);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(env.Calls(FaultOp::ListFiles), 1);
  EXPECT_EQ(env.Calls(FaultOp::FindMatching, "*.msg"), 0);
  EXPECT_EQ(env.Calls(FaultOp::Stat), 0);

  std::vector<MSGINFO> seen;
  for (MSGNUM n = 1; n <= ha->dwMsgHighest; ++n) {
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, n);
    if (m == nullptr) continue;
    MSGINFO mi;
    ASSERT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0u) << n;
    seen.push_back(mi);
    ha->pOps->MsgClose(m);
  }
  ASSERT_EQ(seen.size(), 4u);
  for (const Stored& f : files) {
    const std::string suffix = "/" + std::to_string(f.n) + ".msg";
    SCOPED_TRACE(suffix);
    EXPECT_EQ(env.Calls(FaultOp::Open, suffix), 1);
    EXPECT_EQ(env.Calls(FaultOp::Read, suffix), 1);
  }
  EXPECT_EQ(env.Calls(FaultOp::Open), 4);  // nothing else opened: no high-water message read
  EXPECT_EQ(env.Calls(FaultOp::Stat), 0);
  EXPECT_EQ(env.Calls(FaultOp::Write), 0);

  // Each header as a reader with separate reads of header and body gets it.
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(files[i].n);
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, files[i].n);
    ASSERT_NE(m, nullptr);
    uint8_t text[4096];
    ha->pOps->MsgRead(m, nullptr, 0, sizeof text, text, 0, nullptr);
    MSGINFO mi;
    ASSERT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0u);
    uint8_t once[MSGINFO_SIZE], separate[MSGINFO_SIZE];
    MsgInfoEncode(seen[i], once);
    MsgInfoEncode(mi, separate);
    EXPECT_EQ(std::memcmp(once, separate, MSGINFO_SIZE), 0);
    ha->pOps->MsgClose(m);
  }
  EXPECT_STREQ(seen[0].szFrom, "Alice");
  EXPECT_EQ(seen[0].naDest.wZone, 2);  // the home zone
  EXPECT_EQ(seen[2].naDest.wZone, 3);  // from the INTL line
  EXPECT_EQ(seen[2].naOrig.wZone, 1);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
}

// The scan of a file that is shorter than a header by the time it is read: the
// one read fails as the header read did, and a later read parses afresh.
TEST_F(SdmScanTest, OneReadThatComesShortIsAFailedHeader) {
  WriteFile(File("3.msg"), PlainHdr() + "\x01MSGID: x\rHello");
  FaultEnv env;
  ScopedEnv use(env);
  HAREA ha = AreaOpen(Dir().c_str(), AOPEN_MUSTEXIST, 0);
  ASSERT_NE(ha, nullptr);
  HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, 3);
  ASSERT_NE(m, nullptr);
  for (int64_t shortCount : {0, 100, 189}) {
    SCOPED_TRACE(shortCount);
    env.ClearFaults();
    env.Add({.op = FaultOp::Read, .suffix = "/3.msg", .shortCount = shortCount});
    MSGINFO mi;
    EXPECT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(apiErr, AE_READ);
    EXPECT_EQ(sdm::Msg(m)->pCtrl, nullptr);
  }
  // 190 bytes: the header, and a body not read yet, so nothing parsed.
  env.ClearFaults();
  env.Add({.op = FaultOp::Read, .suffix = "/3.msg", .shortCount = 190});
  MSGINFO mi;
  EXPECT_EQ(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_STREQ(mi.szFrom, "Alice");
  EXPECT_EQ(sdm::Msg(m)->pCtrl, nullptr);
  env.ClearFaults();
  uint8_t text[64];
  EXPECT_EQ(ha->pOps->MsgRead(m, nullptr, 0, sizeof text, text, 0, nullptr), 0u);
  EXPECT_EQ(ha->pOps->CtrlLen(m), 10u);
  ha->pOps->MsgClose(m);
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
}

// The walks of the table as the operations are described: the first listed
// number that qualifies, in ascending order, and the nearest one below or above.
MSGNUM WalkUidToNum(const std::vector<uint16_t>& t, uint16_t want, uint16_t mode) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == want || (mode == UMATCH_UP && t[i] > want) ||
        (mode == UMATCH_DOWN && t[i] < want && (i + 1 == t.size() || t[i + 1] > want))) {
      return t[i];
    }
  }
  return 0;
}

MSGNUM WalkBefore(const std::vector<uint16_t>& t, uint16_t cur) {
  for (size_t i = t.size(); i-- > 0;) {
    if (t[i] < cur) return t[i];
  }
  return 0;
}

MSGNUM WalkAfter(const std::vector<uint16_t>& t, uint16_t cur) {
  for (uint16_t n : t) {
    if (n > cur) return n;
  }
  return 0;
}

void ExpectLookupsAgree(HAREA ha) {
  const std::vector<uint16_t> table = Listed(ha);
  std::vector<uint32_t> probes;
  for (uint32_t u = 0; u <= 1100; ++u) probes.push_back(u);
  for (uint32_t u : {32766u, 32767u, 32768u, 32769u, 39999u, 40000u, 40001u, 65533u, 65534u,
                     65535u, 65536u, 65536u + 11u}) {
    probes.push_back(u);
  }
  for (uint32_t u : probes) {
    SCOPED_TRACE(u);
    const uint16_t low = static_cast<uint16_t>(u);
    for (uint16_t mode : {UMATCH_EXACT, UMATCH_UP, UMATCH_DOWN}) {
      const MSGNUM want = WalkUidToNum(table, low, mode);
      EXPECT_EQ(ha->pOps->UidToNum(ha, u, mode), want) << "mode " << mode;
      EXPECT_EQ(apiErr, want != 0 ? AE_OK : AE_MISSING);
    }
    for (MSGNUM rel : {RELMSG_BEFORE, RELMSG_AFTER}) {
      ha->dwMsgCurrent = u;
      const MSGNUM want = rel == RELMSG_BEFORE ? WalkBefore(table, low) : WalkAfter(table, low);
      HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, rel);
      EXPECT_EQ(m != nullptr ? ha->dwMsgCurrent : 0, want) << (rel == RELMSG_BEFORE ? "before" : "after");
      if (m != nullptr) ha->pOps->MsgClose(m);
    }
    const bool listed = u <= 0xFFFF && std::find(table.begin(), table.end(), low) != table.end();
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, u);
    EXPECT_EQ(m != nullptr, listed) << "plain open";
    if (m != nullptr) ha->pOps->MsgClose(m);
  }
}

// Lookups halve the table; they give what a walk of it gives, for a table with
// gaps, a number listed twice and numbers on both sides of 32768, and still
// after kills and insertions have moved its entries.
TEST_F(SdmScanTest, LookupsAgreeWithAWalkOfTheTable) {
  std::vector<std::string> names;
  for (int n = 1; n < 1000; n += 2) names.push_back(std::to_string(n) + ".msg");
  for (int n : {32767, 32768, 32769, 40000, 65534, 65535}) names.push_back(std::to_string(n) + ".msg");
  names.push_back("011.msg");  // 11 a second time
  for (const std::string& name : names) WriteFile(File(name), PlainHdr());
  HAREA ha = AreaOpen(Dir().c_str(), AOPEN_MUSTEXIST, 0);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(ha->dwMsgTotal, names.size());
  {
    SCOPED_TRACE("as listed");
    ExpectLookupsAgree(ha);
  }
  for (MSGNUM kill : {1u, 13u, 501u, 999u, 32768u, 65535u}) ASSERT_EQ(ha->pOps->MsgKill(ha, kill), 0);
  for (MSGNUM add : {2u, 500u, 1000u, 33000u}) {
    HMSG m = ha->pOps->MsgOpen(ha, OPEN_NEW, add);
    ASSERT_NE(m, nullptr);
    ha->pOps->MsgClose(m);
  }
  EXPECT_EQ(ha->dwMsgHighest, 65534u);
  {
    SCOPED_TRACE("after kills and insertions");
    ExpectLookupsAgree(ha);
  }
  EXPECT_EQ(ha->pOps->AreaClose(ha), 0);
}

}  // namespace
