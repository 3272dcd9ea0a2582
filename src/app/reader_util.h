// Small pieces the three text readers share.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace app {

// Opens a text file for one reading pass, or writes the reader's message
// ("Error opening", or the refusal of a path longer than the system takes) and
// gives nullptr.
std::unique_ptr<platform::TextReader> OpenForReading(const std::string& path);

// Reads the next piece of at most maxChars characters, as the C library's line
// reading does; the text ends at its first NUL byte, as C text does.
bool ReadPiece(platform::TextReader& reader, std::string& line, size_t maxChars);
// Cuts the line at its first line feed.
void CutAtLineFeed(std::string& line);
// Folds a-z to A-Z, in place.
void FoldUpper(std::string& text);
// Whether c is white space as the C library's isspace sees it in the C locale.
bool IsTrailSpace(char c);

// One allocation with room for count + 1 entries (the spare is never filled);
// false when memory cannot be had.
template <typename T>
bool AllocateTable(std::vector<T>& table, size_t count) {
  std::vector<T>().swap(table);
  try {
    table.reserve(count + 1);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace app
