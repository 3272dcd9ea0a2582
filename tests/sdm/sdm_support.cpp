/*
 * Hands the API allocation hooks that count blocks and can fail one chosen call. The hooks share
 * g_hooks, which the fixture resets before it installs them and checks for live blocks when the
 * test ends. The remaining helpers build a header with fixed fields and copy the number table of
 * an open area.
 */
#include "sdm_support.h"

#include <cstdlib>
#include <cstring>

namespace sdmtest {

HookStats g_hooks;

namespace {

bool ShouldFail() {
  ++g_hooks.calls;
  return g_hooks.failAt != 0 && g_hooks.calls == g_hooks.failAt;
}

void* TestAlloc(size_t cb) {
  if (ShouldFail()) return nullptr;
  ++g_hooks.live;
  return std::malloc(cb == 0 ? 1 : cb);
}

void TestFree(void* p) {
  if (p == nullptr) return;
  --g_hooks.live;
  std::free(p);
}

void* TestRealloc(void* p, size_t cb) {
  g_hooks.reallocSizes.push_back(cb);
  if (ShouldFail()) return nullptr;
  // Only a null p adds a block, since resizing swaps one for another. A call told to fail returns
  // earlier, leaving p allocated and still counted.
  if (p == nullptr) ++g_hooks.live;
  return std::realloc(p, cb == 0 ? 1 : cb);
}

}  // namespace

void InstallHooks(uint16_t homeZone) {
  APISETUP as;
  as.wApiVersion = 1;
  as.wHomeZone = homeZone;
  as.pfnAlloc = TestAlloc;
  as.pfnFree = TestFree;
  as.pfnRealloc = TestRealloc;
  as.pfnBulkAlloc = TestAlloc;
  as.pfnBulkFree = TestFree;
  as.pfnBulkRealloc = TestRealloc;
  ApiInit(&as);
}

void FailNthAlloc(int n) {
  g_hooks.calls = 0;
  g_hooks.failAt = n;
}

void SdmTest::SetUp() {
  g_hooks = HookStats{};
  InstallHooks(0);
}

void SdmTest::TearDown() {
  g_hooks.failAt = 0;
  EXPECT_EQ(g_hooks.live, 0) << "blocks left allocated through the hooks";
}

std::string PlainHdr() {
  RawHdr h;
  h.from = "Alice";
  h.to = "Bob";
  h.subject = "Hi";
  h.date = "05 Jan 94  13:04:06";
  h.writtenDate = h.arrivedDate = PackDate(1994, 1, 5);
  h.writtenTime = h.arrivedTime = PackTime(13, 4, 6);
  return HdrBytes(h);
}

std::vector<uint16_t> Listed(HAREA ha) {
  const sdm::SDMINFO& sd = *sdm::Info(ha);
  return std::vector<uint16_t>(sd.pwNumbers, sd.pwNumbers + ha->dwMsgTotal);
}

}  // namespace sdmtest
