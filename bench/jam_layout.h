// The shape of the JAM bases the benchmark builds (scan_bench) and that its
// floor program reads (floor_jam), in the one place both take it from.
#pragma once

#include <cstddef>

namespace benchjam {

// The fixed part of a message header, and the most bytes of subfields a header
// of the benchmark's bases has: ten subfields of 8 bytes' head each and at most
// 79 bytes of data between them (names of up to 16 characters), so 159; the
// bound leaves room. scan_bench refuses to build a header above it.
constexpr size_t kMsgHdr = 76;
constexpr size_t kSubfieldsMax = 192;
// What floor_jam reads of each header in one pread.
constexpr size_t kHeaderRead = kMsgHdr + kSubfieldsMax;

}  // namespace benchjam
