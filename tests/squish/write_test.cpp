// Writing messages into Squish bases: new messages, replacements, rewrites in
// place, several calls per message, and what the files hold afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sq_test_base.h"

namespace {

using namespace sqtest;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void Put(char* field, size_t width, const std::string& v) {
  std::memset(field, 0, width);
  std::memcpy(field, v.data(), std::min(v.size(), width - 1));
}

MSGINFO Info(const std::string& from, const std::string& to, uint32_t attr = 0) {
  MSGINFO mi;
  mi.dwAttrib = attr;
  Put(mi.szFrom, sizeof mi.szFrom, from);
  Put(mi.szTo, sizeof mi.szTo, to);
  Put(mi.szSubject, sizeof mi.szSubject, "About " + from);
  mi.naOrig = {2, 250, 13, 1};
  mi.naDest = {2, 251, 14, 0};
  mi.stWritten = {0x5A21, 0x6413};
  mi.stArrived = {0x5A22, 0x6414};
  mi.wReserved = 0x1234;
  mi.dwReplyTo = 77;
  for (int i = 0; i < 9; ++i) mi.adwReplyLinks[i] = 100 + i;
  Put(mi.szAsciiDate, sizeof mi.szAsciiDate, "01 Jan 25  10:11:12");
  return mi;
}

// Every field but the stored-UID convention.
void ExpectSameInfo(const MSGINFO& a, const MSGINFO& b) {
  EXPECT_EQ(a.dwAttrib & ~ATTR_FRAME_UID, b.dwAttrib & ~ATTR_FRAME_UID);
  EXPECT_STREQ(a.szFrom, b.szFrom);
  EXPECT_STREQ(a.szTo, b.szTo);
  EXPECT_STREQ(a.szSubject, b.szSubject);
  EXPECT_EQ(0, std::memcmp(&a.naOrig, &b.naOrig, sizeof a.naOrig));
  EXPECT_EQ(0, std::memcmp(&a.naDest, &b.naDest, sizeof a.naDest));
  EXPECT_EQ(a.stWritten.wDate, b.stWritten.wDate);
  EXPECT_EQ(a.stWritten.wTime, b.stWritten.wTime);
  EXPECT_EQ(a.stArrived.wDate, b.stArrived.wDate);
  EXPECT_EQ(a.stArrived.wTime, b.stArrived.wTime);
  EXPECT_EQ(a.wReserved, b.wReserved);
  EXPECT_EQ(a.dwReplyTo, b.dwReplyTo);
  EXPECT_EQ(0, std::memcmp(a.adwReplyLinks, b.adwReplyLinks, sizeof a.adwReplyLinks));
  EXPECT_STREQ(a.szAsciiDate, b.szAsciiDate);
}

struct ReadBack {
  MSGINFO mi;
  std::string ctrl;
  std::string text;
};

class SqWriteTest : public SqDirectAreaTest {
 protected:
  void CreateEmpty() {
    ha_ = AreaOpen(base_.c_str(), AOPEN_NEW, AREA_SQUISH);
    ASSERT_NE(ha_, nullptr) << apiErr;
  }
  HMSG Open(uint16_t mode, MSGNUM n) {
    HMSG m = ha_->pOps->MsgOpen(ha_, mode, n);
    EXPECT_NE(m, nullptr) << "open " << mode << "/" << n << ": " << apiErr;
    return m;
  }
  int16_t Write(HMSG m, uint16_t append, const MSGINFO* mi, const std::string& text, uint32_t total,
                const std::string& ctrl) {
    return ha_->pOps->MsgWrite(m, append, mi, text.empty() ? nullptr : Bytes(text),
                               static_cast<uint32_t>(text.size()), total,
                               static_cast<uint32_t>(ctrl.size()), ctrl.empty() ? nullptr : Bytes(ctrl));
  }
  // A whole message in one call; returns its number.
  MSGNUM WriteNew(const MSGINFO& mi, const std::string& text, const std::string& ctrl = "") {
    HMSG m = Open(OPEN_NEW, 0);
    if (m == nullptr) return 0;
    const MSGNUM n = sq::SqmOf(m)->dwMsgNum;
    EXPECT_EQ(Write(m, 0, &mi, text, static_cast<uint32_t>(text.size()), ctrl), 0) << apiErr;
    EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
    return n;
  }
  ReadBack Read(MSGNUM n) {
    ReadBack r;
    HMSG m = Open(OPEN_READ, n);
    if (m == nullptr) return r;
    const uint32_t tl = ha_->pOps->TextLen(m);
    const uint32_t cl = ha_->pOps->CtrlLen(m);
    r.text.assign(tl, '\0');
    r.ctrl.assign(cl, '\0');
    EXPECT_EQ(ha_->pOps->MsgRead(m, &r.mi, 0, tl, reinterpret_cast<uint8_t*>(r.text.data()), cl,
                                 reinterpret_cast<uint8_t*>(r.ctrl.data())),
              tl);
    EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
    return r;
  }
  SqBaseReader Disk() const { return SqBaseReader(base_); }
};

SqMsgSpec MakeMsg(int i, uint32_t spare = 0) {
  SqMsgSpec m;
  m.from = "Writer " + std::to_string(i);
  m.to = "Reader " + std::to_string(i);
  m.subject = "Subject " + std::to_string(i);
  m.ctrl = "\x01MSGID: 2:250/1 " + std::to_string(i);
  m.text = "Body of message " + std::to_string(i) + "\r";
  m.spare = spare;
  return m;
}

TEST_F(SqWriteTest, NewMessageInAnEmptyBase) {
  CreateEmpty();
  const MSGINFO mi = Info("Alice", "Bob", ATTR_PRIVATE | ATTR_FRAME_UID);
  const std::string ctrl = "\x01MSGID: 2:250/13 1234abcd\x01PID: test";
  const std::string text = "Hello Bob.\rSecond line.\r";
  EXPECT_EQ(WriteNew(mi, text, ctrl), 1u);

  const ReadBack r = Read(1);
  ExpectSameInfo(r.mi, mi);
  EXPECT_EQ(r.mi.dwAttrib & ATTR_FRAME_UID, 0u);
  EXPECT_EQ(r.mi.dwFrameUid, 0u);
  EXPECT_EQ(r.ctrl, ctrl);
  EXPECT_EQ(r.text, text);
  CloseArea();

  const SqBaseReader d = Disk();
  const auto h = d.Header();
  const uint32_t total = 238 + ctrl.size() + text.size();
  EXPECT_EQ(h.foFirst, 256u);
  EXPECT_EQ(h.foLast, 256u);
  EXPECT_EQ(h.foEof, 256u + 28 + total);
  EXPECT_EQ(h.dwMsgCount, 1u);
  EXPECT_EQ(h.dwNextUid, 2u);
  const auto m = d.Message(256);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->frame.capacity, total);
  EXPECT_EQ(m->frame.msgSize, total);
  EXPECT_EQ(m->frame.ctrlSize, ctrl.size());
  EXPECT_EQ(m->frame.kind, testsupport::kSqKindMsg);
  EXPECT_EQ(m->frame.rsvd, 0u);
  EXPECT_EQ(m->info.dwAttrib, ATTR_PRIVATE | ATTR_FRAME_UID);  // the stored UID
  EXPECT_EQ(m->info.dwFrameUid, 1u);
  EXPECT_EQ(m->ctrl, ctrl);
  EXPECT_EQ(m->text, text);
  const auto idx = d.Index();
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0].foFrame, 256u);
  EXPECT_EQ(idx[0].uid, 1u);
  EXPECT_EQ(idx[0].hash, testsupport::SqNameHash("Bob"));
  EXPECT_EQ(d.CheckInvariants(), "");
}

TEST_F(SqWriteTest, ReceivedSetsBit31OfTheHashAndAppendsLinkTheChain) {
  CreateEmpty();
  for (int i = 1; i <= 3; ++i) {
    WriteNew(Info("F" + std::to_string(i), "Some Body", i == 2 ? ATTR_RECEIVED : 0), "t");
  }
  CloseArea();
  const SqBaseReader d = Disk();
  const auto idx = d.Index();
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[0].hash, testsupport::SqNameHash("Some Body"));
  EXPECT_EQ(idx[1].hash, testsupport::SqNameHash("Some Body") | 0x80000000u);
  EXPECT_EQ(d.MessageChain().size(), 3u);
  EXPECT_EQ(d.CheckInvariants(), "");
}

TEST_F(SqWriteTest, SeveralCallsWithTheAppendFlag) {
  CreateEmpty();
  const MSGINFO mi = Info("A", "B");
  HMSG m = Open(OPEN_NEW, 0);
  ASSERT_NE(m, nullptr);
  // Room for 10 text bytes.
  ASSERT_EQ(Write(m, 0, &mi, "0123", 10, "\x01K1"), 0);
  ASSERT_EQ(Write(m, 1, nullptr, "4567", 0, "\x01XX"), 0);  // control no longer written
  ASSERT_EQ(Write(m, 1, nullptr, "89abcdef", 0, ""), 0);     // beyond the room: dropped
  EXPECT_EQ(sq::SqmOf(m)->dwTextWritten, 10u);
  ASSERT_EQ(Write(m, 1, nullptr, "zz", 0, ""), 0);  // no room left: nothing written
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  const ReadBack r = Read(1);
  EXPECT_EQ(r.text, "0123456789");
  EXPECT_EQ(r.ctrl, "\x01K1");

  // Without the append flag a later call writes from the start of the text.
  m = Open(OPEN_RDWR, 1);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Write(m, 0, &mi, "AB", 2, ""), 0);
  ASSERT_EQ(Write(m, 0, nullptr, "CD", 0, ""), 0);
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  EXPECT_EQ(Read(1).text, "CD23456789");
  CloseArea();
  EXPECT_EQ(Disk().CheckInvariants(), "");
}

TEST_F(SqWriteTest, BigTextAndControlInOneCall) {
  CreateEmpty();
  std::string text(200000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  std::string ctrl(70000, '\x01');
  for (size_t i = 1; i < ctrl.size(); i += 2) ctrl[i] = static_cast<char>('A' + i % 26);
  WriteNew(Info("Big", "Reader"), text, ctrl);
  CloseArea();
  const auto m = Disk().MessageByNumber(1);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->text == text);
  EXPECT_TRUE(m->ctrl == ctrl);
  EXPECT_EQ(Disk().CheckInvariants(), "");
}

TEST_F(SqWriteTest, RewriteInPlace) {
  SqBaseBuilder b;
  b.Add(MakeMsg(1));
  b.Add(MakeMsg(2));
  b.Add(MakeMsg(3));
  WriteAndOpen(b);
  const auto before = Disk().Message(b.messageFrames()[1]);
  ASSERT_TRUE(before.has_value());

  // A smaller message keeps the frame's sizes; control is cut to the old size.
  HMSG m = Open(OPEN_WRITE, 2);
  ASSERT_NE(m, nullptr);
  const MSGINFO mi = Info("New writer", "New reader");
  const std::string longCtrl(before->frame.ctrlSize + 5, 'C');
  ASSERT_EQ(Write(m, 0, &mi, "tiny", 4, longCtrl), 0);
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);

  // Bigger than the frame's message size: refused, nothing changed.
  const std::string sqdBefore = testsupport::ReadFile(base_ + ".sqd");
  m = Open(OPEN_RDWR, 3);
  ASSERT_NE(m, nullptr);
  apiErr = AE_OK;
  EXPECT_EQ(Write(m, 0, &mi, std::string(1000, 'x'), 1000, ""), -1);
  EXPECT_EQ(apiErr, AE_NOROOM);
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  EXPECT_EQ(testsupport::ReadFile(base_ + ".sqd"), sqdBefore);
  CloseArea();

  const SqBaseReader d = Disk();
  const auto after = d.Message(b.messageFrames()[1]);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->frame.msgSize, before->frame.msgSize);
  EXPECT_EQ(after->frame.ctrlSize, before->frame.ctrlSize);
  EXPECT_EQ(after->frame.next, before->frame.next);
  EXPECT_EQ(after->frame.prev, before->frame.prev);
  EXPECT_EQ(after->ctrl, std::string(before->frame.ctrlSize, 'C'));
  EXPECT_EQ(after->text.substr(0, 4), "tiny");
  EXPECT_EQ(after->text.substr(4), before->text.substr(4));  // the rest as it was
  EXPECT_STREQ(after->info.szFrom, "New writer");
  EXPECT_EQ(after->info.dwFrameUid, 2u);
  EXPECT_EQ(d.Index()[1].hash, testsupport::SqNameHash("New reader"));
  EXPECT_EQ(d.CheckInvariants(), "");
}

TEST_F(SqWriteTest, ReplacementMovesToAnEarlierFreeFrame) {
  SqBaseBuilder b;
  b.Add(MakeMsg(1));
  b.AddFree(2000);  // early, big enough
  b.Add(MakeMsg(2));
  b.Add(MakeMsg(3));
  WriteAndOpen(b);
  const uint32_t oldFrame = b.messageFrames()[1];
  const uint32_t freeFrame = b.freeFrames()[0];

  HMSG m = Open(OPEN_NEW, 2);
  ASSERT_NE(m, nullptr);
  const MSGINFO mi = Info("Replacer", "Target");
  const std::string text(600, 'R');
  ASSERT_EQ(Write(m, 0, &mi, text, 600, "\x01NEW"), 0);
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  EXPECT_EQ(ha_->pOps->NumToUid(ha_, 2), 2u);
  const ReadBack r = Read(2);
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.ctrl, "\x01NEW");
  CloseArea();

  const SqBaseReader d = Disk();
  const auto chain = d.MessageChain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[1], freeFrame);
  EXPECT_EQ(d.FreeChain(), std::vector<uint32_t>{oldFrame});
  const auto nf = d.Message(freeFrame);
  EXPECT_EQ(nf->frame.capacity, 2000u);  // taken whole
  EXPECT_EQ(nf->frame.msgSize, 238u + 4 + 600);
  EXPECT_EQ(d.Index()[1].uid, 2u);
  EXPECT_EQ(d.Index()[1].foFrame, freeFrame);
  EXPECT_EQ(d.CheckInvariants(), "");
}

TEST_F(SqWriteTest, ReplacementOfTheFirstAndLastMessagesMovesTheChainEnds) {
  SqBaseBuilder b;
  b.Add(MakeMsg(1));
  b.Add(MakeMsg(2));
  WriteAndOpen(b);
  for (MSGNUM n : {1u, 2u}) {
    HMSG m = Open(OPEN_NEW, n);
    ASSERT_NE(m, nullptr);
    const MSGINFO mi = Info("X", "Y");
    ASSERT_EQ(Write(m, 0, &mi, std::string(3000, 'z'), 3000, ""), 0);  // needs a new frame
    EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  }
  CloseArea();
  const SqBaseReader d = Disk();
  const auto h = d.Header();
  const auto chain = d.MessageChain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(h.foFirst, chain[0]);
  EXPECT_EQ(h.foLast, chain[1]);
  EXPECT_GT(chain[0], b.messageFrames()[1]);
  EXPECT_EQ(d.FreeChain().size(), 2u);
  EXPECT_EQ(d.CheckInvariants(), "");
}

struct RefusedCase {
  const char* what;
  uint16_t mode;
  bool header;
  uint16_t err;
};

TEST_F(SqWriteTest, RefusedCallsChangeNothing) {
  const RefusedCase cases[] = {
      {"first call without a header", OPEN_NEW, false, AE_ARGUMENT},
      {"handle opened for reading", OPEN_READ, true, AE_MODE},
  };
  for (const RefusedCase& c : cases) {
    SqBaseBuilder b;
    b.Add(MakeMsg(1));
    WriteAndOpen(b);
    HMSG m = Open(c.mode, c.mode == OPEN_NEW ? 0 : 1);
    ASSERT_NE(m, nullptr);
    const std::string sqd = testsupport::ReadFile(base_ + ".sqd");
    const std::string sqi = testsupport::ReadFile(base_ + ".sqi");
    const MSGINFO mi = Info("A", "B");
    apiErr = AE_OK;
    EXPECT_EQ(Write(m, 0, c.header ? &mi : nullptr, "text", 4, ""), -1) << c.what;
    EXPECT_EQ(apiErr, c.err) << c.what;
    EXPECT_EQ(testsupport::ReadFile(base_ + ".sqd"), sqd) << c.what;
    EXPECT_EQ(testsupport::ReadFile(base_ + ".sqi"), sqi) << c.what;
    EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
    CloseArea();
  }
  // A bad handle.
  apiErr = AE_OK;
  sq::SqMsg dead{};
  CreateEmpty();
  dead.ha = ha_;
  EXPECT_EQ(ha_->pOps->MsgWrite(&dead, 0, nullptr, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(apiErr, AE_BADHANDLE);
}

// The recipient hash covers the stored name field only: a field filled to its
// 36 bytes without a NUL hashes those bytes, and a base built with a longer
// name holds the hash of the part that was stored.
TEST_F(SqWriteTest, RecipientHashCoversTheStoredFieldOnly) {
  const std::string full(36, 'R');
  struct Case {
    const char* what;
    std::string to;     // given by the writer
    std::string hashed; // what the index hash is made of
  };
  const Case cases[] = {
      {"35 characters", std::string(35, 'q'), std::string(35, 'q')},
      {"36 bytes, no terminator", full, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateEmpty();
    MSGINFO mi = Info("Writer", "");
    std::memcpy(mi.szTo, c.to.data(), c.to.size());
    ASSERT_EQ(WriteNew(mi, "text"), 1u);
    CloseArea();
    const SqBaseReader d = Disk();
    EXPECT_EQ(d.Index()[0].hash, testsupport::SqNameHash(c.hashed));
    EXPECT_EQ(d.CheckInvariants(), "");
  }
  SqBaseBuilder b;
  SqMsgSpec m = MakeMsg(1);
  m.to = std::string(40, 'L');
  b.Add(m);
  ASSERT_TRUE(b.Write(base_));
  const SqBaseReader d = Disk();
  EXPECT_EQ(d.Index()[0].hash, testsupport::SqNameHash(std::string(35, 'L')));
  EXPECT_EQ(d.CheckInvariants(), "");
}

// Sizes no frame can hold: a new message is refused before anything is
// changed; a rewrite in place does not fit its frame.
TEST_F(SqWriteTest, TotalSizeNoFrameCanHoldIsRefused) {
  struct Case {
    const char* what;
    uint16_t mode;
    uint32_t total, ctrl;
    uint16_t err;
  };
  const Case cases[] = {
      {"new message, total that wraps", OPEN_NEW, 0xFFFFFF00u, 0x100, AE_ARGUMENT},
      {"new message, past the largest offset", OPEN_NEW, 0x7FFFFFFFu, 0, AE_ARGUMENT},
      {"rewrite, total above 2 GB", OPEN_WRITE, 0x80000000u, 0, AE_NOROOM},
      {"rewrite, total that wraps", OPEN_RDWR, 0xFFFFFF00u, 0x100, AE_NOROOM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SqBaseBuilder b;
    b.Add(MakeMsg(1));
    WriteAndOpen(b);
    HMSG m = Open(c.mode, c.mode == OPEN_NEW ? 0 : 1);
    ASSERT_NE(m, nullptr);
    const MSGINFO mi = Info("A", "B");
    const std::string sqd = testsupport::ReadFile(base_ + ".sqd");
    apiErr = AE_OK;
    EXPECT_EQ(ha_->pOps->MsgWrite(m, 0, &mi, Bytes("abc"), 3, c.total, c.ctrl, nullptr), -1);
    EXPECT_EQ(apiErr, c.err);
    EXPECT_EQ(testsupport::ReadFile(base_ + ".sqd"), sqd);
    EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
    CloseArea();
    EXPECT_EQ(Disk().CheckInvariants(), "");
  }
}

// A replacement whose old frame links to a neighbour that is not a frame (a
// damaged base) is refused before the old frame is freed, so the message stays.
TEST_F(SqWriteTest, ReplacementNextToADamagedFrameKeepsTheMessage) {
  struct Case {
    const char* what;
    uint32_t linkField;  // 4: foNextFrame, 8: foPrevFrame of message 2's frame
  };
  const Case cases[] = {{"next link", 4}, {"previous link", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SqBaseBuilder b;
    b.Add(MakeMsg(1));
    b.Add(MakeMsg(2));
    b.Add(MakeMsg(3));
    b.AddFree(100);
    ASSERT_TRUE(b.Write(base_));
    const uint32_t f2 = b.messageFrames()[1];
    const uint32_t neighbour = b.messageFrames()[c.linkField == 4 ? 2 : 0];
    testsupport::PatchU32(base_ + ".sqd", f2 + c.linkField, neighbour + 4);  // no frame there
    ha_ = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    ASSERT_NE(ha_, nullptr);
    HMSG m = Open(OPEN_NEW, 2);
    ASSERT_NE(m, nullptr);
    const SqBaseReader before = Disk();
    const MSGINFO mi = Info("A", "B");
    apiErr = AE_OK;
    EXPECT_EQ(Write(m, 0, &mi, std::string(50, 'q'), 50, ""), -1);
    EXPECT_EQ(apiErr, AE_READ);
    EXPECT_TRUE(Disk().sqd() == before.sqd()) << "the data file changed";
    EXPECT_EQ(ha_->pOps->MsgClose(m), 0);  // the abandoned rewrite puts it back
    CloseArea();
    const SqBaseReader d = Disk();
    EXPECT_EQ(d.Frame(f2)->kind, testsupport::kSqKindMsg);
    EXPECT_EQ(d.Index()[1].foFrame, f2);
    EXPECT_EQ(d.Message(f2)->text, MakeMsg(2).text);
    EXPECT_EQ(d.FreeChain(), b.freeFrames());
  }
}

// A base whose chain ends were damaged (both name the middle frame) is mended
// when it is opened for the change: the replacement then goes through and
// every other message is kept.
TEST_F(SqWriteTest, ReplacementOnDamagedChainEndsMendsTheBaseFirst) {
  struct Case {
    const char* what;
    uint32_t patchOffset;  // header field to point elsewhere
    MSGNUM replaced;
  };
  const Case cases[] = {{"foFirst", 104, 1}, {"foLast", 108, 3}};
  for (const Case& c : cases) {
    SqBaseBuilder b;
    b.Add(MakeMsg(1));
    b.Add(MakeMsg(2));
    b.Add(MakeMsg(3));
    ASSERT_TRUE(b.Write(base_));
    testsupport::PatchU32(base_ + ".sqd", c.patchOffset, b.messageFrames()[1]);
    ha_ = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    ASSERT_NE(ha_, nullptr);
    HMSG m = Open(OPEN_NEW, c.replaced);
    ASSERT_NE(m, nullptr) << c.what;
    const MSGINFO mi = Info("A", "B");
    EXPECT_EQ(Write(m, 0, &mi, std::string(5000, 'q'), 5000, ""), 0) << c.what;
    ASSERT_EQ(ha_->pOps->MsgClose(m), 0);
    CloseArea();
    const SqBaseReader d = Disk();
    EXPECT_EQ(d.CheckInvariants(), "") << c.what;
    ASSERT_EQ(d.Header().dwMsgCount, 3u) << c.what;
    for (MSGNUM n = 1; n <= 3; ++n) {
      const auto msg = d.Message(d.Index()[n - 1].foFrame);
      ASSERT_TRUE(msg.has_value()) << c.what << " " << n;
      EXPECT_EQ(msg->text, n == c.replaced ? std::string(5000, 'q') : MakeMsg(n).text) << c.what;
    }
  }
}

// A replacement frees the old frame only once the new one holds the message:
// when no frame can be had, the old message stays, whole and in its place.
TEST_F(SqWriteTest, ReplacementWithoutAFrameKeepsTheOldMessage) {
  SqBaseBuilder b;
  b.Add(MakeMsg(1));
  b.Add(MakeMsg(2));
  b.Add(MakeMsg(3));
  ASSERT_TRUE(b.Write(base_));
  const std::string before = testsupport::ReadFile(base_ + ".sqd");
  testsupport::FaultEnv env;
  testsupport::ScopedEnv use(env);
  ha_ = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
  ASSERT_NE(ha_, nullptr);
  HMSG m = Open(OPEN_NEW, 2);
  ASSERT_NE(m, nullptr);
  // The frame setup's first write is the byte that extends the file for the
  // new frame: it fails.
  env.Add({.op = FaultOp::Write, .suffix = ".sqd", .nth = 1});
  const MSGINFO mi = Info("A", "B");
  apiErr = AE_OK;
  EXPECT_EQ(Write(m, 0, &mi, std::string(5000, 'q'), 5000, ""), -1);
  EXPECT_EQ(apiErr, AE_WRITE);
  EXPECT_EQ(sq::SqmOf(m)->foWrite, 0u);
  env.ClearFaults();
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  EXPECT_EQ(ha_->dwMsgTotal, 3u);
  CloseArea();
  const SqBaseReader d = Disk();
  EXPECT_EQ(d.Header().dwMsgCount, 3u);
  EXPECT_EQ(d.MessageChain(), b.messageFrames());
  EXPECT_TRUE(d.FreeChain().empty());
  EXPECT_EQ(d.Index()[1].uid, 2u);
  EXPECT_EQ(d.CheckInvariants(), "");
  EXPECT_EQ(testsupport::ReadFile(base_ + ".sqd"), before);
}

// A failed piece keeps the frame for a later call; a frame is linked only once
// the first write's pieces are on disk, so a handle closed instead of retried
// gives a frame never linked back to the free chain and counts no message.
TEST_F(SqWriteTest, FailedPieceKeepsTheFrameForALaterCall) {
  struct Case {
    const char* what;
    int nth;  // which .sqd write of the first call fails
  };
  // The first call's .sqd writes, all under exclusive access: the byte that
  // extends the file (1), the header record (2), the control information (3)
  // and the text (4); then, once they are flushed, the frame header that
  // links the frame (5), then the base header (6).
  const Case cases[] = {
      {"header record", 2}, {"control information", 3}, {"text", 4}, {"frame header", 5}};
  for (const Case& c : cases) {
    for (const bool retry : {true, false}) {
      if (!retry && c.nth == 5) continue;  // the frame is linked by then
      SCOPED_TRACE(std::string(c.what) + (retry ? ", retried" : ", closed"));
      testsupport::FaultEnv env;
      testsupport::ScopedEnv use(env);
      CreateEmpty();
      HMSG m = Open(OPEN_NEW, 0);
      ASSERT_NE(m, nullptr);
      const MSGINFO mi = Info("A", "B");
      env.Add({.op = FaultOp::Write, .suffix = ".sqd", .nth = c.nth});
      apiErr = AE_OK;
      EXPECT_EQ(Write(m, 0, &mi, "abcdef", 6, "\x01" "C"), -1);
      EXPECT_EQ(apiErr, AE_WRITE);
      const uint32_t frame = sq::SqmOf(m)->foWrite;
      EXPECT_EQ(frame, 256u);
      env.ClearFaults();
      if (!retry) {
        EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
        EXPECT_EQ(ha_->dwMsgTotal, 0u);
        CloseArea();
        const SqBaseReader d = Disk();
        EXPECT_EQ(d.CheckInvariants(), "");
        EXPECT_TRUE(d.MessageChain().empty());
        EXPECT_EQ(d.FreeChain(), std::vector<uint32_t>{256u});
        continue;
      }
      ASSERT_EQ(Write(m, 0, &mi, "abcdef", 6, "\x01" "C"), 0);
      EXPECT_EQ(sq::SqmOf(m)->foWrite, frame);
      EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
      const ReadBack r = Read(1);
      EXPECT_EQ(r.text, "abcdef");
      EXPECT_EQ(r.ctrl, "\x01" "C");
      CloseArea();
      EXPECT_EQ(Disk().CheckInvariants(), "");
      EXPECT_EQ(Disk().Header().foEof, 256u + 28 + 238 + 2 + 6);  // one frame only
    }
  }
}

// Messages removed between MsgOpen and MsgWrite renumber ours: the index
// record is bound at the present number, found by UID.
TEST_F(SqWriteTest, IndexUpdateFindsTheMessageByUid) {
  SqBaseBuilder b;
  for (int i = 1; i <= 4; ++i) b.Add(MakeMsg(i));
  WriteAndOpen(b);
  HMSG m = Open(OPEN_NEW, 0);  // message 5, UID 5
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 1), 0);
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 1), 0);
  const MSGINFO mi = Info("Late", "Writer");
  ASSERT_EQ(Write(m, 0, &mi, "late text", 9, ""), 0) << apiErr;
  EXPECT_EQ(sq::SqmOf(m)->dwMsgNum, 3u);
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  EXPECT_EQ(ha_->pOps->UidToNum(ha_, 5, UMATCH_EXACT), 3u);
  EXPECT_EQ(Read(3).text, "late text");
  CloseArea();
  EXPECT_EQ(Disk().CheckInvariants(), "");
}

// A replacement whose neighbour was removed after MsgOpen links the new frame
// to the neighbours the old frame has now.
TEST_F(SqWriteTest, ReplacementUsesTheOldFramesPresentLinks) {
  SqBaseBuilder b;
  for (int i = 1; i <= 4; ++i) b.Add(MakeMsg(i));
  WriteAndOpen(b);
  HMSG m = Open(OPEN_NEW, 3);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ha_->pOps->MsgKill(ha_, 2), 0);  // the frame before ours
  const MSGINFO mi = Info("Replacement", "Three");
  ASSERT_EQ(Write(m, 0, &mi, std::string(4000, 'r'), 4000, ""), 0) << apiErr;
  EXPECT_EQ(sq::SqmOf(m)->dwMsgNum, 2u);
  EXPECT_EQ(ha_->pOps->MsgClose(m), 0);
  CloseArea();
  const SqBaseReader d = Disk();
  EXPECT_EQ(d.CheckInvariants(), "");
  const auto chain = d.MessageChain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], b.messageFrames()[0]);
  EXPECT_EQ(d.Message(chain[1])->text, std::string(4000, 'r'));
  EXPECT_EQ(chain[2], b.messageFrames()[3]);
}

TEST_F(SqWriteTest, MessageWhoseUidIsGoneIsRefused) {
  SqBaseBuilder b;
  b.Add(MakeMsg(1));
  b.Add(MakeMsg(2));
  WriteAndOpen(b);
  HMSG m = Open(OPEN_NEW, 0);  // message 3, UID 3, a placeholder record
  ASSERT_NE(m, nullptr);
  // As another program would: the placeholder is removed and the count lowered.
  ASSERT_EQ(sq::BaseAcquire(ha_), 1);
  ASSERT_EQ(sq::IdxDelete(sq::Sqd(ha_)->pIdx, 3, nullptr, nullptr, 0), 1);
  --ha_->dwMsgTotal;
  --ha_->dwMsgHighest;
  ASSERT_EQ(sq::BaseRelease(ha_), 1);
  const auto before = Disk().Header();
  const MSGINFO mi = Info("A", "B");
  apiErr = AE_OK;
  EXPECT_EQ(Write(m, 0, &mi, "x", 1, ""), -1);
  EXPECT_EQ(apiErr, AE_MISSING);
  EXPECT_EQ(Disk().Header().foEof, before.foEof);
  EXPECT_EQ(Disk().Header().foLast, before.foLast);
  ha_->pOps->MsgClose(m);
  CloseArea();
  EXPECT_EQ(Disk().CheckInvariants(), "");
}

}  // namespace
