// A long seeded random sequence of writes, kills, replacements, rewrites in
// place, message limits, abandoned opens, reads and walks through the position
// cache and scans that kill as they go, checked after every step against a
// simple model of what the base should hold and against every invariant of the
// format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "squish/sq_types.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

// Runs random operations on a real base and repeats each one on a vector of plain records, then
// compares the two. Runner picks an operation, the matching method calls the library and updates
// model_, nextUid_ or the limits, and Check reads the files afresh through a separate reader.
// Position i in the vector stands for message i + 1, so erasing an element renumbers the rest just
// as a kill does. While the area is locked the comparison waits until the unlock. All random
// choices, also those inside Check, come from one generator, so a seed replays the same run, and
// one more or one fewer draw changes everything after it.
struct ModelMsg {
  uint32_t uid;
  std::string from, to, ctrl, text;
  uint32_t attr;
};

class Runner {
 public:
  Runner(uint32_t seed, const std::string& base) : rng_(seed), base_(base) {}

  // Needs a base path not yet in use by another run, as model_ starts empty and nextUid_ at 1. The
  // bounds on op are shares of a hundred: 30 for create, 10 each for kill and replace, down to 12
  // for the lock.
  void Run(int steps) {
    ha_ = AreaOpen(base_.c_str(), AOPEN_NEW, AREA_SQUISH);
    ASSERT_NE(ha_, nullptr);
    for (int step = 0; step < steps; ++step) {
      const int op = Pick(0, 99);
      std::string what;
      if (op < 30) {
        what = "create";
        Create();
      } else if (op < 40) {
        what = "kill";
        Kill();
      } else if (op < 50) {
        what = "replace";
        Replace();
      } else if (op < 57) {
        what = "rewrite";
        Rewrite();
      } else if (op < 61) {
        what = "limits";
        Limits();
      } else if (op < 68) {
        what = "read";
        Read();
      } else if (op < 74) {
        what = "scan and kill";
        ScanKill();
      } else if (op < 78) {
        what = "abandoned new message";
        AbandonNew();
      } else if (op < 82) {
        what = "abandoned replacement";
        AbandonReplace();
      } else if (op < 88) {
        what = "walk";
        Walk();
      } else {
        what = locked_ ? "unlock" : "lock";
        ToggleLock();
      }
      // A failed ASSERT returns only from the method it stands in, so without this test the run
      // would go on with a model that no longer matches the base.
      if (::testing::Test::HasFatalFailure()) return;
      // Steps made under the lock are not compared one by one. The step that unlocks clears
      // locked_ first and so checks all of them together.
      if (!locked_) {
        Check(step, what);
        if (::testing::Test::HasFailure()) return;
      }
    }
    // The sequence may end with the area locked; the lock must go before the files are compared
    // and the area is closed.
    if (locked_) ToggleLock();
    Check(steps, "end");
    EXPECT_EQ(ha_->pOps->AreaClose(ha_), 0);
    // With ha_ null the last Check skips the library's own view and judges only what closing left
    // in the files.
    ha_ = nullptr;
    Check(steps, "closed");
  }

 private:
  // Both ends are included, so Pick(0, 3) == 0 is true one time in four.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string Bytes(int n, char base) {
    std::string s(n, '\0');
    // Only 26 letters from base upwards are used, so no zero byte can end a string early in the
    // comparisons.
    for (int i = 0; i < n; ++i) s[i] = static_cast<char>(base + Pick(0, 25));
    return s;
  }
  std::string Ctrl() {
    const int n = Pick(0, 3);
    std::string s;
    // Each of up to three lines is a 0x01 byte and 3 to 40 capitals. With none, the control
    // information is empty, which is a case of its own for the library.
    for (int i = 0; i < n; ++i) s += "\x01" + Bytes(Pick(3, 40), 'A');
    return s;
  }
  ModelMsg NewContent() {
    ModelMsg m;
    // A stand-by value: Create sets the next UID, Replace the UID of the old message, and Rewrite
    // does not use it.
    m.uid = 0;
    m.from = "From " + Bytes(Pick(1, 20), 'a');
    m.to = "To " + Bytes(Pick(1, 20), 'a');
    m.ctrl = Ctrl();
    // Mostly small; now and then bigger than a free frame is likely to be.
    m.text = Bytes(Pick(0, 10) == 0 ? Pick(2000, 9000) : Pick(0, 600), 'a');
    m.attr = Pick(0, 3) == 0 ? ATTR_RECEIVED : 0;
    return m;
  }
  static MSGINFO InfoOf(const ModelMsg& m) {
    MSGINFO mi;
    mi.dwAttrib = m.attr;
    // The longest name is "From " and 20 letters, 25 bytes, so the limit of 35 cuts nothing. No
    // terminator is copied, so the field has to be zeroed beforehand.
    std::memcpy(mi.szFrom, m.from.data(), std::min<size_t>(m.from.size(), 35));
    std::memcpy(mi.szTo, m.to.data(), std::min<size_t>(m.to.size(), 35));
    return mi;
  }
  const uint8_t* P(const std::string& s) const {
    // An empty part is passed as a null pointer together with a length of 0.
    return s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data());
  }
  // Writes m through an open handle, in one to three calls.
  void WriteBody(HMSG h, const ModelMsg& m) {
    const MSGINFO mi = InfoOf(m);
    const uint32_t total = static_cast<uint32_t>(m.text.size());
    const int calls = Pick(1, 3);
    size_t done = 0;
    for (int c = 0; c < calls; ++c) {
      // Each call but the last takes half of what remains, and the last takes the rest: 100 bytes
      // in three calls go as 50, 25 and 25. An empty text gives calls with nothing in them, which
      // must succeed as well.
      const size_t part = c + 1 == calls ? m.text.size() - done : (m.text.size() - done) / 2;
      const std::string piece = m.text.substr(done, part);
      // The first call has c > 0 false and must bring the header; later ones append and repeat it
      // only by chance. The total and the control information are the same in each call and
      // describe the whole message, not the piece.
      ASSERT_EQ(ha_->pOps->MsgWrite(h, c > 0, c == 0 || Pick(0, 1) ? &mi : nullptr, P(piece),
                                    static_cast<uint32_t>(piece.size()), total,
                                    static_cast<uint32_t>(m.ctrl.size()), P(m.ctrl)),
                0)
          << apiErr;
      done += part;
    }
  }

  // The limit purges first: the oldest unprotected messages, never the protected ones.
  void Purge() {
    // Makes room for one more message, so it stops below the limit and not at it. Erasing at index
    // protect_ spares the oldest ones: with limit 5, protect 2 and seven messages it removes 3, 4
    // and 5 and leaves four. With limit 1 and protect 4 nothing goes until there are more than
    // four.
    if (limit_ != 0 && model_.size() >= limit_ && model_.size() > protect_) {
      while (model_.size() >= limit_ && model_.size() > protect_) model_.erase(model_.begin() + protect_);
    }
  }
  // Opens message n and checks all three parts against the model.
  void ReadAndCompare(HMSG h, size_t n) {
    const ModelMsg& m = model_[n - 1];
    MSGINFO mi;
    // Both buffers are 5 bytes longer than the part they receive, so the library must stop at the
    // stored length by itself. The return value counts text only, which is why the control
    // information is compared over its known length.
    std::string ctrl(m.ctrl.size() + 5, '\0');
    std::string text(m.text.size() + 5, '\0');
    const uint32_t got = ha_->pOps->MsgRead(
        h, &mi, 0, static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t*>(text.data()),
        static_cast<uint32_t>(ctrl.size()), reinterpret_cast<uint8_t*>(ctrl.data()));
    ASSERT_EQ(got, m.text.size()) << "message " << n;
    EXPECT_EQ(text.substr(0, got), m.text) << "message " << n;
    EXPECT_EQ(ctrl.substr(0, m.ctrl.size()), m.ctrl) << "message " << n;
    EXPECT_STREQ(mi.szFrom, m.from.c_str()) << "message " << n;
    EXPECT_EQ(mi.dwAttrib, m.attr) << "message " << n;
    // The UID kept in the stored header is hidden from callers; Check finds it in the file, along
    // with its attribute bit.
    EXPECT_EQ(mi.dwFrameUid, 0u);
    EXPECT_EQ(ha_->pOps->NumToUid(ha_, static_cast<MSGNUM>(n)), m.uid) << "message " << n;
  }
  void Read() {
    if (model_.empty()) return;
    const size_t n = static_cast<size_t>(Pick(1, static_cast<int>(model_.size())));
    HMSG h = ha_->pOps->MsgOpen(ha_, Pick(0, 1) ? OPEN_READ : OPEN_RDWR, static_cast<MSGNUM>(n));
    ASSERT_NE(h, nullptr) << "message " << n << ": " << ApiErrName(apiErr);
    ReadAndCompare(h, n);
    ASSERT_EQ(ha_->pOps->MsgClose(h), 0);
  }
  // Every message in turn from the current position, forwards or backwards by
  // the relative numbers, as a reader walks a base.
  void Walk() {
    const bool forward = Pick(0, 1) == 1;
    for (;;) {
      const MSGNUM cur = ha_->dwMsgCurrent;
      HMSG h = ha_->pOps->MsgOpen(ha_, OPEN_READ, forward ? RELMSG_AFTER : RELMSG_BEFORE);
      const MSGNUM want = forward ? cur + 1 : cur - 1;
      // Going back from 1 gives 0, and going back from 0 wraps round to a huge unsigned number, so
      // these two tests cover both ends and the empty base.
      if (want == 0 || want > model_.size()) {
        ASSERT_EQ(h, nullptr) << "past the end from " << cur;
        return;
      }
      ASSERT_NE(h, nullptr) << "message " << want << ": " << ApiErrName(apiErr);
      ASSERT_EQ(ha_->dwMsgCurrent, want);
      ReadAndCompare(h, want);
      ASSERT_EQ(ha_->pOps->MsgClose(h), 0);
      // ReadAndCompare cannot end this loop by itself, so a mismatch is looked for here.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The filter's scan: every message from 1 up, some killed as they are met
  // (the next one then takes the same number).
  void ScanKill() {
    // Each pass either raises n or shortens the model, so the loop ends. After killing 3 of 5, the
    // old 4 is read next as number 3.
    size_t n = 1;
    while (n <= model_.size()) {
      HMSG h = ha_->pOps->MsgOpen(ha_, OPEN_READ, static_cast<MSGNUM>(n));
      ASSERT_NE(h, nullptr) << "message " << n << ": " << ApiErrName(apiErr);
      MSGINFO mi;
      // A read of the header alone returns 0 text bytes, so only 0xFFFFFFFF means failure.
      ASSERT_NE(ha_->pOps->MsgRead(h, &mi, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
      ASSERT_STREQ(mi.szFrom, model_[n - 1].from.c_str()) << "message " << n;
      ASSERT_EQ(ha_->pOps->MsgClose(h), 0);
      if (Pick(0, 3) == 0) {
        ASSERT_EQ(ha_->pOps->MsgKill(ha_, static_cast<MSGNUM>(n)), 0) << ApiErrName(apiErr);
        model_.erase(model_.begin() + static_cast<long>(n - 1));
      } else {
        ++n;
      }
    }
  }
  // A new message opened and closed unwritten: the purge stays done, the UID
  // stays taken, the count comes back.
  void AbandonNew() {
    // The purge belongs to the open, not to the write, so the model has to do it although no
    // message follows.
    Purge();
    HMSG h = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0);
    ASSERT_NE(h, nullptr) << apiErr;
    ++nextUid_;
    ASSERT_EQ(ha_->pOps->MsgClose(h), 0);
  }
  // A replacement opened and closed unwritten: the old message stays whole.
  void AbandonReplace() {
    if (model_.empty()) return;
    const int n = Pick(1, static_cast<int>(model_.size()));
    HMSG h = ha_->pOps->MsgOpen(ha_, OPEN_NEW, static_cast<MSGNUM>(n));
    ASSERT_NE(h, nullptr) << apiErr;
    ASSERT_EQ(ha_->pOps->MsgClose(h), 0);
  }

  void Create() {
    // Must come before the push_back below: the limit makes room first, and the new message itself
    // is not purged.
    Purge();
    HMSG h = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0);
    ASSERT_NE(h, nullptr) << apiErr;
    ModelMsg m = NewContent();
    // The open has already used up this UID, so the model counts it here, before anything is
    // written.
    m.uid = nextUid_++;
    WriteBody(h, m);
    ASSERT_EQ(ha_->pOps->MsgClose(h), 0);
    model_.push_back(m);
  }
  void Kill() {
    if (model_.empty()) return;
    const int n = Pick(1, static_cast<int>(model_.size()));
    ASSERT_EQ(ha_->pOps->MsgKill(ha_, n), 0) << apiErr;
    model_.erase(model_.begin() + (n - 1));
  }
  void Replace() {
    if (model_.empty()) return;
    const int n = Pick(1, static_cast<int>(model_.size()));
    HMSG h = ha_->pOps->MsgOpen(ha_, OPEN_NEW, n);
    ASSERT_NE(h, nullptr) << apiErr;
    ModelMsg m = NewContent();
    // A replacement keeps number and UID and changes only the contents. The count does not grow,
    // so there is no Purge here.
    m.uid = model_[n - 1].uid;
    WriteBody(h, m);
    ASSERT_EQ(ha_->pOps->MsgClose(h), 0);
    model_[n - 1] = m;
  }
  void Rewrite() {
    if (model_.empty()) return;
    const int n = Pick(1, static_cast<int>(model_.size()));
    ModelMsg& old = model_[n - 1];
    HMSG h = ha_->pOps->MsgOpen(ha_, Pick(0, 1) ? OPEN_WRITE : OPEN_RDWR, n);
    ASSERT_NE(h, nullptr) << apiErr;
    // A smaller message: the frame keeps its sizes, the rest stays as it was.
    ModelMsg m = NewContent();
    // A prefix of the old control information, so putting it over the start changes nothing there.
    // Like the text below, it is no longer than the old part, because a write in place cannot
    // enlarge the frame.
    m.ctrl = old.ctrl.substr(0, Pick(0, static_cast<int>(old.ctrl.size())));
    m.text = Bytes(Pick(0, static_cast<int>(old.text.size())), 'a');
    const MSGINFO mi = InfoOf(m);
    ASSERT_EQ(ha_->pOps->MsgWrite(h, 0, &mi, P(m.text), static_cast<uint32_t>(m.text.size()),
                                  static_cast<uint32_t>(m.text.size()),
                                  static_cast<uint32_t>(m.ctrl.size()), P(m.ctrl)),
              0)
        << apiErr;
    ASSERT_EQ(ha_->pOps->MsgClose(h), 0);
    // Names and attributes are replaced whole, while the UID stays.
    old.from = m.from;
    old.to = m.to;
    old.attr = m.attr;
    old.ctrl = m.ctrl + old.ctrl.substr(m.ctrl.size());
    // The new bytes cover the start and the old tail remains: "xy" written over "abcdef" gives
    // "xycdef".
    old.text = m.text + old.text.substr(m.text.size());
  }
  void Limits() {
    if (Pick(0, 2) == 0) {
      limit_ = 0;
      protect_ = 0;
    } else {
      // protect_ may be larger than limit_, a combination that Purge has to handle too.
      limit_ = static_cast<uint32_t>(Pick(1, 25));
      protect_ = static_cast<uint32_t>(Pick(0, 4));
    }
    // Setting a limit removes nothing at once, so model_ is left alone and may exceed the limit
    // until the next new message is opened.
    SqdSetLimits(ha_, limit_, protect_, 0xFFFFFFFF);
  }
  void ToggleLock() {
    if (locked_) {
      ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
    } else {
      ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
    }
    // Reached only when the call succeeded, since a failed ASSERT returns first, so locked_
    // follows the area's real state.
    locked_ = !locked_;
  }

  void Check(int step, const std::string& what) {
    SCOPED_TRACE("step " + std::to_string(step) + " (" + what + ")");
    const testsupport::SqBaseReader d(base_);
    ASSERT_EQ(d.CheckInvariants(), "");
    const auto h = d.Header();
    // Fatal on purpose: the loop below indexes idx by the model's size and would run past its end
    // if the counts differed.
    ASSERT_EQ(h.dwMsgCount, model_.size());
    EXPECT_EQ(h.dwNextUid, nextUid_);
    EXPECT_EQ(h.dwMsgLimit, limit_);
    EXPECT_EQ(h.dwProtect, protect_);
    const auto idx = d.Index();
    for (size_t i = 0; i < model_.size(); ++i) {
      const ModelMsg& m = model_[i];
      ASSERT_EQ(idx[i].uid, m.uid) << "message " << i + 1;
      const auto v = d.MessageByNumber(static_cast<uint32_t>(i + 1));
      ASSERT_TRUE(v.has_value());
      EXPECT_STREQ(v->info.szFrom, m.from.c_str()) << i + 1;
      EXPECT_STREQ(v->info.szTo, m.to.c_str()) << i + 1;
      // On disk each message carries its UID in the header and the bit that says so, unlike what
      // ReadAndCompare gets from the library.
      EXPECT_EQ(v->info.dwAttrib, m.attr | ATTR_FRAME_UID) << i + 1;
      EXPECT_EQ(v->info.dwFrameUid, m.uid) << i + 1;
      ASSERT_EQ(v->ctrl, m.ctrl) << i + 1;
      ASSERT_EQ(v->text, m.text) << i + 1;
    }
    // The library's own view agrees.
    if (ha_ != nullptr) {
      EXPECT_EQ(ha_->dwMsgTotal, model_.size());
      if (!model_.empty()) {
        // One message per check is enough over a long run. The draw belongs to the seeded sequence
        // like the others.
        const size_t i = static_cast<size_t>(Pick(0, static_cast<int>(model_.size()) - 1));
        EXPECT_EQ(ha_->pOps->UidToNum(ha_, model_[i].uid, UMATCH_EXACT), i + 1);
      }
    }
  }

  std::mt19937 rng_;
  std::string base_;
  HAREA ha_ = nullptr;
  std::vector<ModelMsg> model_;
  // Goes up by one for each new message, abandoned ones included, and does not come down on a kill
  // or a purge.
  uint32_t nextUid_ = 1;
  uint32_t limit_ = 0;
  uint32_t protect_ = 0;
  bool locked_ = false;
};

TEST(SqProperty, RandomSequencesKeepEveryInvariant) {
  APISETUP as{};
  ApiInit(&as);
  for (uint32_t seed : {1u, 2u, 3u, 20240601u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A new directory for each seed, so no run meets the files of the one before.
    testsupport::TempDir dir;
    Runner r(seed, dir / "prop");
    r.Run(600);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
