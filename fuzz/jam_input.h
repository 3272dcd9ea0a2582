// The input of the JAM fuzz target, written by the seed maker and read by the
// target: a mode, a platform call to fail, what to do, and the four files.
//
//   u8 mode      bits 0-1: 0 the files given, opened as a caller opens them;
//                1 a new base (AOPEN_NEW); 2 the files given, AOPEN_MAYCREATE;
//                3 the files given, opened as the filter's scan opens them.
//                bit 2: the area lock is held around the operations.
//                bit 3: the .jlr file is given (else there is none).
//                bit 4: the call fails during the repair instead.
//   u8 x5        the fault: kind (0 none, else kJamFaultOps[(op - 1) % 9]),
//                file (kJamFaultFiles[file % 5]; bit 7 makes it a full disk),
//                first call hit (nth + 1), calls hit (0: all from there),
//                short count (0xFF: the call fails; else a short read or write)
//   u8 kill      0 none; else the number base + (kill - 1) % records
//   u8 replace   0 none; else the number base + (replace - 1) % records, rewritten
//   u8 writes    new messages: writes % 4
//   u32 x3       the lengths of .jhr, .jdt and .jdx; then their bytes, then .jlr
#pragma once

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "support/fault_env.h"

namespace fuzz {

inline constexpr testsupport::FaultOp kJamFaultOps[] = {
    testsupport::FaultOp::Read,        testsupport::FaultOp::Write, testsupport::FaultOp::Seek,
    testsupport::FaultOp::SetLength,   testsupport::FaultOp::Sync,  testsupport::FaultOp::LockRange,
    testsupport::FaultOp::UnlockRange, testsupport::FaultOp::Open,  testsupport::FaultOp::Create};
inline constexpr const char* kJamFaultFiles[] = {".jhr", ".jdt", ".jdx", ".jlr", ""};

struct JamInput {
  uint8_t mode = 0;
  uint8_t op = 0, file = 0, nth = 0, times = 1, shortCount = 0xFF;
  uint8_t kill = 0, replace = 0, writes = 1;
  std::string jhr, jdt, jdx, jlr;

  static JamInput Read(Bytes& in) {
    JamInput j;
    j.mode = in.U8();
    j.op = in.U8();
    j.file = in.U8();
    j.nth = in.U8();
    j.times = in.U8();
    j.shortCount = in.U8();
    j.kill = in.U8();
    j.replace = in.U8();
    j.writes = in.U8();
    const uint32_t h = in.U32(), t = in.U32(), x = in.U32();
    j.jhr = in.Take(h);
    j.jdt = in.Take(t);
    j.jdx = in.Take(x);
    j.jlr = in.Rest();
    return j;
  }
  std::string Encode() const {
    std::string out;
    for (uint8_t b : {mode, op, file, nth, times, shortCount, kill, replace, writes}) PutU8(out, b);
    PutU32(out, static_cast<uint32_t>(jhr.size()));
    PutU32(out, static_cast<uint32_t>(jdt.size()));
    PutU32(out, static_cast<uint32_t>(jdx.size()));
    return out + jhr + jdt + jdx + jlr;
  }
};

}  // namespace fuzz
