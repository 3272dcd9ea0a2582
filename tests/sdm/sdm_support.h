// Shared pieces of the *.MSG driver tests: counting allocation hooks that can be
// told to fail, a fixture that checks nothing is left allocated, and message
// files built byte by byte at their offsets (independently of the driver's codec).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "sdm/sdm_types.h"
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

// A stored-message header, field by field.
struct RawHdr {
  std::string from, to, subject, date;  // at most 36, 36, 72, 20 bytes (no NUL added past that)
  uint16_t timesRead = 0, destNode = 0, origNode = 0, cost = 0, origNet = 0, destNet = 0;
  uint16_t writtenDate = 0, writtenTime = 0, arrivedDate = 0, arrivedTime = 0;
  uint16_t replyTo = 0, attrib = 0, nextReply = 0;
};

// The 190 bytes of the header, each field put at its offset.
std::string HdrBytes(const RawHdr& h);
// A header with plain names, for fixtures where only the body matters.
std::string PlainHdr();
void PutLE16(std::string& s, size_t offset, uint16_t v);
uint16_t GetLE16(const std::string& s, size_t offset);

// DOS packed date and time.
constexpr uint16_t PackDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t PackTime(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// The numbers listed for an open *.MSG area.
std::vector<uint16_t> Listed(HAREA ha);

}  // namespace sdmtest
