// File-system and system helpers shared by the drivers, over the platform layer.
// None of them sets apiErr; each reports through its result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "platform/platform.h"

namespace util {

// One directory search: the fields describe the entry found last.
struct FINDREC {
  uint16_t wAttr = 0;
  DOSSTAMP stCreated;   // all three: the entry's last-write time
  DOSSTAMP stAccessed;
  DOSSTAMP stWritten;
  uint32_t dwSize = 0;  // the length (capped at 0xFFFFFFFF)
  std::string szName;   // folded to upper case; as long as the system's names
  // search state
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
};

uint16_t FileExists(const char* name);           // 1: an entry other than a directory matches
                                                 // (dot-names and special files included)
uint16_t DirectoryExists(const char* path);      // 1: an existing directory or "/" or ""
std::unique_ptr<FINDREC> DirSearchBegin(const char* pattern, uint16_t attrMask);
int16_t DirSearchNext(FINDREC* pfr);             // 0: refilled; 18: no more; -1: none given
void DirSearchEnd(std::unique_ptr<FINDREC> pfr);
// The signed 16-bit quicksort of a table of message numbers.
void SortMsgNumbers(uint16_t* table, uint32_t count);
std::string& TrailCharAdd(std::string& text, char ch);
std::string& TrailCharStrip(std::string& text, char ch);
uint16_t FileLengthSet(platform::File& file, uint32_t length);  // always 0
void DelayMs(int16_t ms);
// One system read or write at the file's position: the count moved, or
// 0xFFFFFFFF when the service itself failed.
uint32_t ReadBlock(platform::File& file, void* buf, uint32_t count);
uint32_t WriteBlock(platform::File& file, const void* buf, uint32_t count);
// Up to count bytes at offset, as many reads as it takes; the count read
// (fewer only at the end of the file), or -1.
int64_t ReadAt(platform::File& file, uint64_t offset, void* buf, size_t count);
uint16_t FileSharingActive();  // 1: byte-range locks are always there

}  // namespace util
