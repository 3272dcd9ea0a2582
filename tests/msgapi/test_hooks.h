// Allocation hooks for the tests of this directory: they count, can refuse,
// and hand out blocks of the general heap, so blocks made before they were
// installed can still be released through them.
#pragma once

#include <cstdlib>

#include "msgapi/api_internal.h"
#include "msgapi/msgapi.h"

namespace testhooks {

struct Counters {
  int allocs = 0;
  int frees = 0;
  size_t lastSize = 0;
  bool refuse = false;  // every allocation fails while set
};

inline Counters& Count() {
  static Counters c;
  return c;
}

inline void* Alloc(size_t cb) {
  Count().allocs++;
  Count().lastSize = cb;
  return Count().refuse ? nullptr : std::malloc(cb == 0 ? 1 : cb);
}

inline void Free(void* p) {
  Count().frees++;
  std::free(p);
}

// Installs the two hooks (the other four stay) and clears the counters.
inline void Install() {
  APISETUP setup;
  setup.wApiVersion = 1;
  setup.pfnAlloc = Alloc;
  setup.pfnFree = Free;
  ApiInit(&setup);
  Count() = Counters{};
}

}  // namespace testhooks
