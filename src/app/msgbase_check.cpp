// Base-header facts for msgbase's info and limits, read from the data file
// as stored (the free chain bounded by the frame area and the frames seen).
#include <cstring>
#include <memory>
#include <unordered_map>

#include "app/msgbase.h"
#include "platform/platform.h"
#include "squish/sq_types.h"
#include "util/bytes.h"
#include "util/fs.h"

namespace msgbase {
namespace {

using platform::Access;
using platform::File;
using platform::Whence;

// Reads up to count bytes at offset; the count read, or -1.
int64_t ReadAt(File& f, uint64_t offset, void* buf, size_t count) {
  if (f.Seek(static_cast<int64_t>(offset), Whence::Begin) != static_cast<int64_t>(offset)) return -1;
  size_t got = 0;
  while (got < count) {
    const int64_t n = f.Read(static_cast<uint8_t*>(buf) + got, count - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

int64_t FileLength(File& f) { return f.Seek(0, Whence::End); }

}  // namespace

BaseFacts ReadBaseFacts(const std::string& basePath) {
  BaseFacts facts;
  std::unique_ptr<File> f = platform::CurrentEnv().Open(basePath + ".sqd", Access::Read);
  if (!f) {
    facts.error = AE_MISSING;
    return facts;
  }
  const int64_t len = FileLength(*f);
  if (len < static_cast<int64_t>(sizeof facts.raw) ||
      ReadAt(*f, 0, facts.raw, sizeof facts.raw) != static_cast<int64_t>(sizeof facts.raw)) {
    facts.error = AE_READ;
    return facts;
  }
  facts.fileLength = static_cast<uint64_t>(len);
  const sq::BASEHDR bh = sq::BaseHdrDecode(facts.raw);
  // The free chain, bounded by the frame area and by the frames already seen.
  std::unordered_map<FOFS, bool> seen;
  FOFS prev = 0;
  for (FOFS fo = bh.foFreeHead; fo != 0;) {
    uint8_t raw[sq::FRAMEHDR_SIZE];
    sq::FRAMEHDR fh;
    const bool readable = fo >= sq::BASEHDR_SIZE && fo < bh.foEof && !seen.count(fo) &&
                          ReadAt(*f, fo, raw, sizeof raw) == static_cast<int64_t>(sizeof raw);
    if (readable) fh = sq::FrameHdrDecode(raw);
    if (!readable || fh.dwSignature != sq::FRAME_SIGNATURE || fh.wKind != sq::FK_FREE ||
        fh.foPrevFrame != prev) {
      facts.freeChainBroken = true;
      facts.freeBrokenAt = fo;
      break;
    }
    seen[fo] = true;
    ++facts.freeFrames;
    facts.freeBytes += fh.dwCapacity;
    prev = fo;
    fo = fh.foNextFrame;
  }
  facts.ok = true;
  return facts;
}

}  // namespace msgbase
