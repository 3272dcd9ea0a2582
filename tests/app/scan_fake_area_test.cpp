// The message loop against an area whose numbers are positions (as in a Squish
// base): after a deletion the next message takes the same number, and the loop
// must look at it again; after a failed deletion it must move on.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "test_env.h"

namespace {

struct FakeBase {
  std::vector<std::pair<std::string, std::string>> msgs;  // From, To; number = position
  std::vector<MSGNUM> failKillAt;  // positions whose (first) deletion fails
  std::string calls;
  int open = 0;
  _msgh handle{};
  MSGNUM current = 0;
};

FakeBase* g_base = nullptr;

// A message with this From name cannot have its header read.
const char kUnreadable[] = "(unreadable)";

HMSG FakeMsgOpen(HAREA ha, uint16_t, MSGNUM n) {
  g_base->calls += "o" + std::to_string(n) + " ";
  if (n == 0 || n > g_base->msgs.size() || g_base->open != 0) return nullptr;
  g_base->open = 1;
  g_base->current = n;
  g_base->handle = _msgh{ha, MSG_SIGNATURE};
  return &g_base->handle;
}

int16_t FakeMsgClose(HMSG) {
  g_base->calls += "c ";
  g_base->open = 0;
  return 0;
}

uint32_t FakeMsgRead(HMSG, MSGINFO* mi, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t*) {
  const auto& [from, to] = g_base->msgs[g_base->current - 1];
  if (from == kUnreadable) return 0xFFFFFFFFu;  // mi keeps what it held
  *mi = MSGINFO{};
  from.copy(mi->szFrom, sizeof mi->szFrom - 1);
  to.copy(mi->szTo, sizeof mi->szTo - 1);
  return 0;
}

int16_t FakeMsgKill(HAREA ha, MSGNUM n) {
  g_base->calls += (g_base->open ? "K!" : "k") + std::to_string(n) + " ";
  for (auto it = g_base->failKillAt.begin(); it != g_base->failKillAt.end(); ++it) {
    if (*it == n) {
      g_base->failKillAt.erase(it);
      return -1;
    }
  }
  g_base->msgs.erase(g_base->msgs.begin() + (n - 1));
  ha->dwMsgTotal = ha->dwMsgHighest = static_cast<uint32_t>(g_base->msgs.size());
  return 0;
}

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> msgs;
  std::vector<MSGNUM> failKillAt;
  std::string out;
  std::string err;
  std::string calls;
  std::vector<std::string> left;  // From names left
};

TEST(ScanPositions, SameNumberAgainAfterADeletion) {
  const Case cases[] = {
      {"three twits in a row at 4, 5 and 6 are three kills of number 4",
       {{"a", "x"}, {"b", "x"}, {"c", "x"}, {"Pest", "x"}, {"Pest", "y"}, {"x", "pest"}, {"d", "x"}},
       {},
       "   Kill #4 - From \"Pest\"\n   Kill #4 - From \"Pest\"\n   Kill #4 - To \"pest\"\n",
       "",
       "o1 c o2 c o3 c o4 c k4 o4 c k4 o4 c k4 o4 c ",
       {"a", "b", "c", "d"}},
      {"the last message deleted ends the loop", {{"a", "x"}, {"Pest", "x"}}, {},
       "   Kill #2 - From \"Pest\"\n", "", "o1 c o2 c k2 ", {"a"}},
      {"a failed deletion moves on to the next number",
       {{"Pest", "x"}, {"Pest", "y"}, {"e", "f"}},
       {1},
       "   Kill #2 - From \"Pest\"\n",
       "Can't kill message #1 in \"BASE\"\n",
       "o1 c k1 o2 c k2 o2 c ",
       {"Pest", "e"}},
      // The record still holds the twit's header read just before.
      {"an unreadable header is closed and never compared",
       {{"Pest", "x"}, {kUnreadable, "y"}, {"c", "z"}},
       {},
       "   Kill #1 - From \"Pest\"\n",
       "",
       "o1 c k1 o1 c o2 c ",
       {kUnreadable, "c"}},
      {"an empty base opens nothing", {}, {}, "", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBase base;
    base.msgs = c.msgs;
    base.failKillAt = c.failKillAt;
    g_base = &base;
    AREAOPS ops{};
    ops.MsgOpen = FakeMsgOpen;
    ops.MsgClose = FakeMsgClose;
    ops.MsgRead = FakeMsgRead;
    ops.MsgKill = FakeMsgKill;
    _areah area{};
    area.dwAreaSig = AREA_SIGNATURE;
    area.dwMsgTotal = area.dwMsgHighest = static_cast<uint32_t>(c.msgs.size());
    area.pOps = &ops;

    app::ResetState();
    apptest::TestEnv env;
    testsupport::ScopedEnv use(env);
    app::CurrentState().twits = {{"PEST", 'B'}};
    app::ScanMessages(&area, "BASE");

    EXPECT_EQ(env.Stdout(), c.out);
    EXPECT_EQ(env.Stderr(), c.err);
    EXPECT_EQ(base.calls, c.calls);
    std::vector<std::string> left;
    for (const auto& m : base.msgs) left.push_back(m.first);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(app::CurrentState().kills,
              static_cast<int32_t>(c.msgs.size() - base.msgs.size()));
    g_base = nullptr;
  }
  app::ResetState();
}

}  // namespace
