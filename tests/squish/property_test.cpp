// A long seeded random sequence of writes, kills, replacements, rewrites in
// place and message limits, checked after every step against a simple model
// of what the base should hold and against every invariant of the format.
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

struct ModelMsg {
  uint32_t uid;
  std::string from, to, ctrl, text;
  uint32_t attr;
};

class Runner {
 public:
  Runner(uint32_t seed, const std::string& base) : rng_(seed), base_(base) {}

  void Run(int steps) {
    ha_ = AreaOpen(base_.c_str(), AOPEN_NEW, AREA_SQUISH);
    ASSERT_NE(ha_, nullptr);
    for (int step = 0; step < steps; ++step) {
      const int op = Pick(0, 99);
      std::string what;
      if (op < 40) {
        what = "create";
        Create();
      } else if (op < 55) {
        what = "kill";
        Kill();
      } else if (op < 70) {
        what = "replace";
        Replace();
      } else if (op < 80) {
        what = "rewrite";
        Rewrite();
      } else if (op < 85) {
        what = "limits";
        Limits();
      } else {
        what = locked_ ? "unlock" : "lock";
        ToggleLock();
      }
      if (::testing::Test::HasFatalFailure()) return;
      if (!locked_) {
        Check(step, what);
        if (::testing::Test::HasFailure()) return;
      }
    }
    if (locked_) ToggleLock();
    Check(steps, "end");
    EXPECT_EQ(ha_->pOps->AreaClose(ha_), 0);
    ha_ = nullptr;
    Check(steps, "closed");
  }

 private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string Bytes(int n, char base) {
    std::string s(n, '\0');
    for (int i = 0; i < n; ++i) s[i] = static_cast<char>(base + Pick(0, 25));
    return s;
  }
  std::string Ctrl() {
    const int n = Pick(0, 3);
    std::string s;
    for (int i = 0; i < n; ++i) s += "\x01" + Bytes(Pick(3, 40), 'A');
    return s;
  }
  ModelMsg NewContent() {
    ModelMsg m;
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
    std::memcpy(mi.szFrom, m.from.data(), std::min<size_t>(m.from.size(), 35));
    std::memcpy(mi.szTo, m.to.data(), std::min<size_t>(m.to.size(), 35));
    return mi;
  }
  const uint8_t* P(const std::string& s) const {
    return s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data());
  }
  // Writes m through an open handle, in one to three calls.
  void WriteBody(HMSG h, const ModelMsg& m) {
    const MSGINFO mi = InfoOf(m);
    const uint32_t total = static_cast<uint32_t>(m.text.size());
    const int calls = Pick(1, 3);
    size_t done = 0;
    for (int c = 0; c < calls; ++c) {
      const size_t part = c + 1 == calls ? m.text.size() - done : (m.text.size() - done) / 2;
      const std::string piece = m.text.substr(done, part);
      ASSERT_EQ(ha_->pOps->MsgWrite(h, c > 0, c == 0 || Pick(0, 1) ? &mi : nullptr, P(piece),
                                    static_cast<uint32_t>(piece.size()), total,
                                    static_cast<uint32_t>(m.ctrl.size()), P(m.ctrl)),
                0)
          << apiErr;
      done += part;
    }
  }

  void Create() {
    // The limit purges first: the oldest unprotected messages, never the protected ones.
    if (limit_ != 0 && model_.size() >= limit_ && model_.size() > protect_) {
      while (model_.size() >= limit_ && model_.size() > protect_) model_.erase(model_.begin() + protect_);
    }
    HMSG h = ha_->pOps->MsgOpen(ha_, OPEN_NEW, 0);
    ASSERT_NE(h, nullptr) << apiErr;
    ModelMsg m = NewContent();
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
    m.ctrl = old.ctrl.substr(0, Pick(0, static_cast<int>(old.ctrl.size())));
    m.text = Bytes(Pick(0, static_cast<int>(old.text.size())), 'a');
    const MSGINFO mi = InfoOf(m);
    ASSERT_EQ(ha_->pOps->MsgWrite(h, 0, &mi, P(m.text), static_cast<uint32_t>(m.text.size()),
                                  static_cast<uint32_t>(m.text.size()),
                                  static_cast<uint32_t>(m.ctrl.size()), P(m.ctrl)),
              0)
        << apiErr;
    ASSERT_EQ(ha_->pOps->MsgClose(h), 0);
    old.from = m.from;
    old.to = m.to;
    old.attr = m.attr;
    old.ctrl = m.ctrl + old.ctrl.substr(m.ctrl.size());
    old.text = m.text + old.text.substr(m.text.size());
  }
  void Limits() {
    if (Pick(0, 2) == 0) {
      limit_ = 0;
      protect_ = 0;
    } else {
      limit_ = static_cast<uint32_t>(Pick(1, 25));
      protect_ = static_cast<uint32_t>(Pick(0, 4));
    }
    SqdSetLimits(ha_, limit_, protect_, 0xFFFFFFFF);
  }
  void ToggleLock() {
    if (locked_) {
      ASSERT_EQ(ha_->pOps->AreaUnlock(ha_), 0);
    } else {
      ASSERT_EQ(ha_->pOps->AreaLock(ha_), 0);
    }
    locked_ = !locked_;
  }

  void Check(int step, const std::string& what) {
    SCOPED_TRACE("step " + std::to_string(step) + " (" + what + ")");
    const testsupport::SqBaseReader d(base_);
    ASSERT_EQ(d.CheckInvariants(), "");
    const auto h = d.Header();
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
      EXPECT_EQ(v->info.dwAttrib, m.attr | ATTR_FRAME_UID) << i + 1;
      EXPECT_EQ(v->info.dwFrameUid, m.uid) << i + 1;
      ASSERT_EQ(v->ctrl, m.ctrl) << i + 1;
      ASSERT_EQ(v->text, m.text) << i + 1;
    }
    // The library's own view agrees.
    if (ha_ != nullptr) {
      EXPECT_EQ(ha_->dwMsgTotal, model_.size());
      if (!model_.empty()) {
        const size_t i = static_cast<size_t>(Pick(0, static_cast<int>(model_.size()) - 1));
        EXPECT_EQ(ha_->pOps->UidToNum(ha_, model_[i].uid, UMATCH_EXACT), i + 1);
      }
    }
  }

  std::mt19937 rng_;
  std::string base_;
  HAREA ha_ = nullptr;
  std::vector<ModelMsg> model_;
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
    testsupport::TempDir dir;
    Runner r(seed, dir / "prop");
    r.Run(400);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
