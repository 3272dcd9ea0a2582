#include "util/fs.h"

#include <algorithm>
#include <utility>

namespace util {

namespace {

// The packed date and time of a stamp; outside 1980..2107 the nearest end.
DOSSTAMP PackStamp(const platform::BrokenTime& tm) {
  DOSSTAMP st;
  int year = tm.year + 1900;
  if (year < 1980) {
    st.wDate = (1 << 5) | 1;  // 1 January 1980, 00:00:00
    st.wTime = 0;
    return st;
  }
  if (year > 2107) {
    st.wDate = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    st.wTime = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return st;
  }
  st.wDate = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.mon + 1) << 5) | tm.mday);
  st.wTime = static_cast<uint16_t>((tm.hour << 11) | (tm.min << 5) | (tm.sec / 2));
  return st;
}

void FillFound(FINDREC& fr, const platform::DirEntry& entry) {
  fr.wAttr = entry.attr;
  DOSSTAMP stamp = PackStamp(platform::CurrentEnv().LocalTimeOf(entry.mtime));
  fr.stCreated = stamp;
  fr.stAccessed = stamp;
  fr.stWritten = stamp;
  fr.dwSize = static_cast<uint32_t>(std::min<uint64_t>(entry.size, 0xFFFFFFFFu));
  fr.szName = entry.name;
}

// The system's "no more files" code.
constexpr int16_t kNoMoreFiles = 18;

void SortRange(uint16_t* table, int64_t lo, int64_t hi) {
  auto value = [table](int64_t i) { return static_cast<int16_t>(table[i]); };
  std::swap(table[lo], table[lo + (hi - lo) / 2]);
  int16_t pivot = value(lo);
  int64_t last = lo;
  for (int64_t i = lo + 1; i <= hi; ++i) {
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
  std::unique_ptr<FINDREC> fr =
      DirSearchBegin(name, platform::kAttrHidden | platform::kAttrSystem);
  if (!fr) return 0;
  DirSearchEnd(std::move(fr));
  return 1;
}

uint16_t DirectoryExists(const char* path) {
  if (path == nullptr) return 0;
  std::string copy = path;
  TrailCharAdd(copy, '/');
  // "/" (also what an empty path became) is the root: no need to ask.
  if (copy == "/") return 1;
  TrailCharStrip(copy, '/');
  std::unique_ptr<FINDREC> fr =
      DirSearchBegin(copy.c_str(), platform::kAttrReadOnly | platform::kAttrHidden |
                                       platform::kAttrDirectory);
  uint16_t result = (fr && (fr->wAttr & platform::kAttrDirectory) != 0) ? 1 : 0;
  DirSearchEnd(std::move(fr));
  return result;
}

std::unique_ptr<FINDREC> DirSearchBegin(const char* pattern, uint16_t attrMask) {
  if (pattern == nullptr) return nullptr;
  auto fr = std::make_unique<FINDREC>();
  if (!platform::CurrentEnv().FindMatching(pattern, attrMask, fr->entries)) return nullptr;
  if (fr->entries.empty()) return nullptr;
  FillFound(*fr, fr->entries[0]);
  fr->next = 1;
  return fr;
}

int16_t DirSearchNext(FINDREC* pfr) {
  if (pfr == nullptr) return -1;
  if (pfr->next >= pfr->entries.size()) return kNoMoreFiles;
  FillFound(*pfr, pfr->entries[pfr->next]);
  ++pfr->next;
  return 0;
}

void DirSearchEnd(std::unique_ptr<FINDREC> pfr) { pfr.reset(); }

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
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

}  // namespace util
