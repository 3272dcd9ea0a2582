// Helpers shared by the Squish driver's tests: message specs numbered 1..n, a
// fixture that opens a built base through a fault environment, and running code
// in another process against the same files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "msgapi/msgapi.h"
#include "squish/sq_types.h"
#include "support/fault_env.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace sqtest {

using testsupport::FaultEnv;
using testsupport::FaultOp;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::SqBaseBuilder;
using testsupport::SqBaseOptions;
using testsupport::SqBaseReader;
using testsupport::SqIdxView;
using testsupport::SqMsgSpec;
using testsupport::TempDir;

// ApiInit with the default hooks.
void InitApi();
// ApiInit with alloc for both kinds of allocation and plain free and realloc.
void InitApiWithAlloc(void* (*alloc)(size_t));

// Message i with from + i, to + i and text + i + textEnd (i in decimal).
SqMsgSpec NumberedMsg(int i, const std::string& from, const std::string& to,
                      const std::string& text, const std::string& textEnd = "");

// A builder holding make(1) .. make(n) in that order; the first kinds.size()
// messages get those frame kinds.
SqBaseBuilder NumberedBuilder(int n, const std::function<SqMsgSpec(int)>& make,
                              const SqBaseOptions& opt = {},
                              const std::vector<uint16_t>& kinds = {});

// Runs fn in a forked process that exits with fn's result; returns that exit
// code, or -1 when the process could not be run or did not exit normally.
int ExitCodeInOtherProcess(const std::function<int()>& fn);

// Another process kills these message numbers in turn through its own handle
// of the base. Its exit code: 0 when all went through, 10 when the open failed,
// 20 + apiErr for the first kill refused, 40 when only the close failed.
int OtherProcessKills(const std::string& base, const std::vector<MSGNUM>& numbers);

// A base in a fresh directory, opened through env_ so that its rules and counts
// apply to the base's files; TearDown closes it and puts the old Env back.
class SqAreaTest : public ::testing::Test {
 protected:
  explicit SqAreaTest(const std::string& baseName) : base_(dir_ / baseName) {}

  // ApiInit, writes b_ at base_ and opens it through env_ (with sleeps skipped
  // when asked); sets ha_ and sd_.
  void WriteAndOpen(bool skipSleeps);
  // Drops the fault rules, then closes the area.
  void Close();
  void TearDown() override;

  // Frame of original message i (1-based); 0 for 0.
  FOFS F(int i) const { return i == 0 ? 0 : b_.messageFrames()[i - 1]; }
  // Opens and closes message n for reading, so that it becomes the current one
  // (nothing for 0).
  void MakeCurrent(MSGNUM n);

  TempDir dir_;
  std::string base_;
  FaultEnv env_;
  std::unique_ptr<ScopedEnv> use_;
  SqBaseBuilder b_;
  HAREA ha_ = nullptr;
  sq::SQDATA* sd_ = nullptr;
};

// A base in a fresh directory, opened straight through the system's Env;
// TearDown closes it and expects the close to succeed.
class SqDirectAreaTest : public ::testing::Test {
 protected:
  explicit SqDirectAreaTest(const std::string& baseName = "base") : base_(dir_ / baseName) {}

  void SetUp() override { InitApi(); }
  void TearDown() override { CloseArea(); }
  // Writes b at base_ and opens it; sets ha_.
  void WriteAndOpen(SqBaseBuilder& b);
  void CloseArea();

  TempDir dir_;
  std::string base_;
  HAREA ha_ = nullptr;
};

}  // namespace sqtest
