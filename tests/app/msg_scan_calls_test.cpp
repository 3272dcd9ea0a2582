// What the filter's scan asks of the system in a *.MSG area: one listing, then
// per message file one open and one read (a glance at its header), and for a
// twit's a second (its open) and the delete.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app.h"
#include "e2e_support.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace fs = std::filesystem;

namespace {

using testsupport::FaultOp;

TEST(MsgScanCalls, EachFileOpenedAndReadOnce) {
  testsupport::TempDir dir;
  fs::create_directory(dir.path() / "mail");
  const int kFiles = 300;
  for (int n = 2; n <= kFiles + 1; ++n) {
    e2e::MsgHeader h;
    h.from = n % 50 == 0 ? "Pest" : "Fine " + std::to_string(n);
    h.to = "All";
    testsupport::WriteFile(dir / ("mail/" + std::to_string(n) + ".msg"),
                           e2e::MsgFileBytes(h, "\x01MSGID: 1:2/3 " + std::to_string(n) + "\rText\r"));
  }

  app::ResetState();
  apptest::TestEnv env;
  testsupport::ScopedEnv use(env);
  app::State& st = app::CurrentState();
  st.areas.push_back({"MAIL", dir / "mail", AREA_MSGDIR | AREA_ECHO});
  st.twits.push_back({"Pest", 'F', "Pest"});
  app::RunScan();
  EXPECT_EQ(st.kills, 6);
  app::ResetState();

  EXPECT_EQ(env.Calls(FaultOp::ListFiles), 1);
  // Without each file's length: the header read tells a file too short.
  EXPECT_EQ(env.ListingsWithoutLengths(), 1);
  EXPECT_EQ(env.Calls(FaultOp::FindMatching, "*.msg"), 0);
  EXPECT_EQ(env.Calls(FaultOp::Stat), 0);
  for (int n = 2; n <= kFiles + 1; ++n) {
    const std::string suffix = "/" + std::to_string(n) + ".msg";
    SCOPED_TRACE(suffix);
    const int twit = n % 50 == 0 ? 1 : 0;
    EXPECT_EQ(env.Calls(FaultOp::Open, suffix), 1 + twit);
    EXPECT_EQ(env.Calls(FaultOp::Read, suffix), 1 + twit);
    EXPECT_EQ(env.Calls(FaultOp::Remove, suffix), twit);
  }
  // Besides the messages only the high-water message, read once for the first kill.
  const int twits = kFiles / 50;
  EXPECT_EQ(env.Calls(FaultOp::Open), kFiles + twits + env.Calls(FaultOp::Open, "/1.msg"));
  EXPECT_LE(env.Calls(FaultOp::Open, "/1.msg"), 1);
  EXPECT_EQ(env.Calls(FaultOp::Read), kFiles + twits);
  EXPECT_EQ(env.Calls(FaultOp::Write), 0);
}

}  // namespace
