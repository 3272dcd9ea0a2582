// Placeholder until the area, lock, frame and message modules land: Squish
// areas do not open yet.
#include "squish/sq_types.h"

namespace sq {
HAREA SqdAreaOpen(const char*, uint16_t, uint16_t) {
  apiErr = AE_MISSING;
  return nullptr;
}
uint16_t SqdAreaExists(const char*) { return 0; }
uint16_t SqdCloseAll() { return 1; }
}  // namespace sq
