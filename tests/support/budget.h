// How large a crash simulation runs: the CI size, or the long run that
// BRK_LONG_CRASH=1 asks for, smaller under the sanitizers (which make every
// state many times slower).
#pragma once

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline bool LongCrashRun() {
  const char* v = std::getenv("BRK_LONG_CRASH");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
