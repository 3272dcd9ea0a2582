/*
 * Packs header fields into a 190-byte string at fixed offsets, text first and then 16-bit values
 * stored low byte first through PutLE16, which GetLE16 reverses.
 */
#include "support/sdmbuild.h"

namespace testsupport {

void PutLE16(std::string& s, size_t offset, uint16_t v) {
  s[offset] = static_cast<char>(v & 0xFF);
  s[offset + 1] = static_cast<char>(v >> 8);
}

uint16_t GetLE16(const std::string& s, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[offset]) |
                               (static_cast<uint8_t>(s[offset + 1]) << 8));
}

std::string HdrBytes(const RawHdr& h) {
  std::string s(190, '\0');
  // Each replace swaps out as many bytes as it puts in, so the length stays 190, later offsets
  // hold and short fields keep their NUL padding.
  s.replace(0, h.from.size(), h.from);
  s.replace(36, h.to.size(), h.to);
  s.replace(72, h.subject.size(), h.subject);
  s.replace(144, h.date.size(), h.date);
  PutLE16(s, 164, h.timesRead);
  PutLE16(s, 166, h.destNode);
  PutLE16(s, 168, h.origNode);
  PutLE16(s, 170, h.cost);
  PutLE16(s, 172, h.origNet);
  PutLE16(s, 174, h.destNet);
  PutLE16(s, 176, h.writtenDate);
  PutLE16(s, 178, h.writtenTime);
  PutLE16(s, 180, h.arrivedDate);
  PutLE16(s, 182, h.arrivedTime);
  PutLE16(s, 184, h.replyTo);
  PutLE16(s, 186, h.attrib);
  PutLE16(s, 188, h.nextReply);
  s.resize(190);
  return s;
}

}  // namespace testsupport
