// Placeholder until the *.MSG driver lands.
#include "msgapi/api_internal.h"

namespace sdm {
HAREA SdmAreaOpen(const char*, uint16_t, uint16_t) {
  apiErr = AE_MISSING;
  return nullptr;
}
uint16_t SdmAreaValidate(const char*) { return 0; }
}  // namespace sdm
