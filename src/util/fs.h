// File-system and system helpers shared by the drivers, over the platform layer.
//
// Contracts. None of them needs a hold or sets apiErr; each reports through
// its result, as stated with it, and a file given is one the caller has open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace util {

uint16_t FileExists(const char* name);           // 1: an entry other than a directory matches
                                                 // (dot-names and special files included)
uint16_t DirectoryExists(const char* path);      // 1: an existing directory or "/" or ""
// Whether path holds fewer than `bytes` bytes: nothing there at all, or a
// file shorter than that. A path that cannot be looked at (other than not
// being there) or that is a directory holds more.
bool HoldsLessThan(const std::string& path, uint64_t bytes);
// Makes the names in the directory that holds path (the part before its last
// '/', else the current directory) reach the disk: a file just made is then
// found after a power loss. false when the directory could not be synced.
bool SyncDirectoryOf(const std::string& path);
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
uint16_t FileSharingActive();
// The one-byte lock at offset 0 that a message base's writers share: tried
// five times, a second apart, before it counts as held by another program.
// true when taken; false (the caller says why) when it never was.
bool LockFirstByte(platform::File& file);  // 1: byte-range locks are always there

}  // namespace util
