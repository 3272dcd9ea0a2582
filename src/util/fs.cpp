/*
 * Answers questions about paths through the current platform environment and does positioned
 * reads, block transfers and locking on files the caller has open. The two existence checks share
 * one pattern search and differ in the attributes they ask for, while the size check uses Stat
 * instead. Nothing here keeps state between calls, but reads and writes move the position of the
 * file they are given.
 */
#include "util/fs.h"

#include <algorithm>
#include <utility>

namespace util {

namespace {

// The first entry that matches the pattern (attrMask as FindMatching takes
// it); false when none does or the search fails.
bool FirstMatch(const char* pattern, uint16_t attrMask, platform::DirEntry* found) {
  std::vector<platform::DirEntry> entries;
  if (!platform::CurrentEnv().FindMatching(pattern, attrMask, entries) || entries.empty())
    return false;
  *found = std::move(entries[0]);
  return true;
}

// Sorts table[lo..hi], both ends included, by signed value: {2, 0xFFFF, 1} becomes {0xFFFF, 1, 2},
// because 0xFFFF counts as -1. The bounds are signed so that last - 1 may fall to -1 when the
// pivot ends at index 0.
void SortRange(uint16_t* table, int64_t lo, int64_t hi) {
  auto value = [table](int64_t i) { return static_cast<int16_t>(table[i]); };
  // The middle element becomes the pivot, so a table already in order splits evenly instead of
  // recursing once per element.
  std::swap(table[lo], table[lo + (hi - lo) / 2]);
  int16_t pivot = value(lo);
  int64_t last = lo;
  for (int64_t i = lo + 1; i <= hi; ++i) {
    // Throughout the loop, lo+1..last holds values below the pivot and last+1..i-1 the rest; the
    // swap after the loop can therefore put the pivot at last, its final place.
    if (value(i) < pivot) std::swap(table[++last], table[i]);
  }
  std::swap(table[lo], table[last]);
  if (last - 1 - lo >= 1) SortRange(table, lo, last - 1);
  if (hi - (last + 1) >= 1) SortRange(table, last + 1, hi);
}

}  // namespace

uint16_t FileExists(const char* name) {
  if (name == nullptr) return 0;
  // Every name counts: one that begins with a dot, or one that is not an
  // ordinary file, is still there to be overwritten.
  platform::DirEntry found;
  return FirstMatch(name, platform::kAttrHidden | platform::kAttrSystem, &found) ? 1 : 0;
}

bool HoldsLessThan(const std::string& path, uint64_t bytes) {
  platform::DirEntry entry;
  // Only NotFound counts as holding less; any other Stat failure gives false.
  if (!platform::CurrentEnv().Stat(path, entry)) return platform::LastError() == platform::IoErr::NotFound;
  return (entry.attr & platform::kAttrDirectory) == 0 && entry.size < bytes;
}

bool SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "mail/a.sqd" gives "mail", "/a.sqd" gives "/" and a bare "a.sqd" gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::unique_ptr<platform::File> f = platform::CurrentEnv().Open(dir, platform::Access::Read);
  return f != nullptr && f->Sync();
}

uint16_t DirectoryExists(const char* path) {
  if (path == nullptr) return 0;
  std::string copy = path;
  TrailCharAdd(copy, '/');
  // "/" (also what an empty path became) is the root: no need to ask.
  if (copy == "/") return 1;
  // The search needs the name without its slash; only one is removed, so "mail//" is looked up as
  // "mail/".
  TrailCharStrip(copy, '/');
  platform::DirEntry found;
  const bool any = FirstMatch(copy.c_str(), platform::kAttrReadOnly | platform::kAttrHidden |
                                                platform::kAttrDirectory,
                              &found);
  // The attribute is tested on the first match alone, as the mask by itself does not prove that a
  // directory was found.
  return any && (found.attr & platform::kAttrDirectory) != 0 ? 1 : 0;
}

void SortMsgNumbers(uint16_t* table, uint32_t count) {
  if (table == nullptr || count < 2) return;
  SortRange(table, 0, static_cast<int64_t>(count) - 1);
}

std::string& TrailCharAdd(std::string& text, char ch) {
  if (text.empty() || text.back() != ch) text.push_back(ch);
  return text;
}

std::string& TrailCharStrip(std::string& text, char ch) {
  if (!text.empty() && text.back() == ch) text.pop_back();
  return text;
}

uint16_t FileLengthSet(platform::File& file, uint32_t length) {
  // The file keeps its own position, so setting the length leaves it alone.
  file.SetLength(length);
  return 0;
}

void DelayMs(int16_t ms) {
  if (ms > 0) platform::CurrentEnv().SleepMs(ms);
}

uint32_t ReadBlock(platform::File& file, void* buf, uint32_t count) {
  int64_t n = file.Read(buf, count);
  // A short count is passed on as it is, so callers must compare it with what they asked for.
  return n < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

uint32_t WriteBlock(platform::File& file, const void* buf, uint32_t count) {
  int64_t n = file.Write(buf, count);
  return n < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

uint16_t FileSharingActive() { return 1; }

int64_t ReadAt(platform::File& file, uint64_t offset, void* buf, size_t count) {
  if (file.Seek(static_cast<int64_t>(offset), platform::Whence::Begin) != static_cast<int64_t>(offset))
    return -1;
  size_t got = 0;
  while (got < count) {
    const int64_t n = file.Read(static_cast<uint8_t*>(buf) + got, count - got);
    if (n < 0) return -1;
    // A read of zero bytes is the end of the file; without this break the loop would never finish.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

bool LockFirstByte(platform::File& file) {
  constexpr int kAttempts = 5;
  constexpr int16_t kRetryMs = 1000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (file.LockRange(0, 1)) return true;
    // Each failed attempt blocks the calling thread, about five seconds in all before false is
    // returned.
    DelayMs(kRetryMs);
  }
  return false;
}

}  // namespace util
