// The input of the fidoconfig fuzz target, written by the seed maker and read
// by the target: four files of a configuration, one of which may fail to open.
//
//   u8 flags     bit 0: [module] is "other" instead of "brackwen"
//   u8 x5        a fault (FaultSpec), on kFidoConfigFiles[file % 4]
//   u16 x3       the lengths of inc/a.cfg, b.cfg and inc/c; then their bytes;
//                the rest is main.cfg, the file read
#pragma once

#include <cstdint>
#include <string>

#include "fuzz_support.h"

namespace fuzz {

// The files as the configurations name them; the fault's suffixes are these.
inline constexpr const char* kFidoConfigFiles[] = {"main.cfg", "inc/a.cfg", "b.cfg", "inc/c"};

struct FidoConfigInput {
  uint8_t flags = 0;
  FaultSpec fault;
  std::string files[4];  // in the order of kFidoConfigFiles

  static FidoConfigInput Read(Bytes& in) {
    FidoConfigInput f;
    f.flags = in.U8();
    f.fault = FaultSpec::Read(in);
    const uint16_t a = in.U16(), b = in.U16(), c = in.U16();
    f.files[1] = in.Take(a);
    f.files[2] = in.Take(b);
    f.files[3] = in.Take(c);
    f.files[0] = in.Rest();
    return f;
  }
  std::string Encode() const {
    std::string out;
    PutU8(out, flags);
    fault.Write(out);
    for (int i = 1; i < 4; ++i) PutU16(out, static_cast<uint16_t>(files[i].size()));
    return out + files[1] + files[2] + files[3] + files[0];
  }
};

}  // namespace fuzz
