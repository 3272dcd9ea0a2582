// Shared pieces of the *.MSG driver tests: counting allocation hooks that can be
// told to fail, a fixture that checks nothing is left allocated, and message
// files built byte by byte at their offsets (support/sdmbuild.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "sdm/sdm_types.h"
#include "support/sdmbuild.h"
#include "support/tempdir.h"

namespace sdmtest {

struct HookStats {
  long live = 0;       // blocks handed out through the hooks and not yet released
  int calls = 0;       // Alloc and Realloc calls since the last reset
  int failAt = 0;      // the call number (1-based) that returns nullptr; 0 = none
  std::vector<size_t> reallocSizes;
};
extern HookStats g_hooks;

// ApiInit (version 1) with the counting hooks and the given home zone.
void InstallHooks(uint16_t homeZone);
// The n-th Alloc/Realloc call from now on returns nullptr (0: none fails).
void FailNthAlloc(int n);

class SdmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Dir() const { return tmp.path().string(); }
  std::string File(const std::string& name) const { return tmp / name; }

  testsupport::TempDir tmp;
};

using testsupport::GetLE16;
using testsupport::HdrBytes;
using testsupport::PackDate;
using testsupport::PackTime;
using testsupport::PutLE16;
using testsupport::RawHdr;

// A header with plain names, for fixtures where only the body matters.
std::string PlainHdr();

// The numbers listed for an open *.MSG area.
std::vector<uint16_t> Listed(HAREA ha);

}  // namespace sdmtest
