// Stored-message headers of *.MSG files built byte by byte at their offsets,
// independently of the driver's codec, for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// A stored-message header, field by field.
struct RawHdr {
  std::string from, to, subject, date;  // at most 36, 36, 72, 20 bytes (no NUL added past that)
  uint16_t timesRead = 0, destNode = 0, origNode = 0, cost = 0, origNet = 0, destNet = 0;
  uint16_t writtenDate = 0, writtenTime = 0, arrivedDate = 0, arrivedTime = 0;
  uint16_t replyTo = 0, attrib = 0, nextReply = 0;
};

// The 190 bytes of the header, each field put at its offset.
std::string HdrBytes(const RawHdr& h);
void PutLE16(std::string& s, size_t offset, uint16_t v);
uint16_t GetLE16(const std::string& s, size_t offset);

// DOS packed date and time.
constexpr uint16_t PackDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t PackTime(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

}  // namespace testsupport
