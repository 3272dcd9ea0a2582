// Small pieces the three text readers share.
#pragma once

#include <functional>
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
// The same without writing anything: *why gets the message (no line end).
std::unique_ptr<platform::TextReader> OpenQuietly(const std::string& path, std::string* why);
// The refusal of a path longer than the system takes (no line end), or "".
std::string PathTooLong(const std::string& path);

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

// Writes text to standard error and ends the program with exit code 5.
[[noreturn]] void OutOfMemoryExit(const char* text);

// What a reader makes of one line piece: Skip it, Take it (counted, and stored
// on the filling pass), or Refuse the file.
enum class Piece { Skip, Take, Refuse };

// The readers' two passes over one file. The first counts the pieces that
// judge takes; makeRoom then gets that count (to make room for it in one
// allocation); the second stores them, never more than the first counted
// although the file may have grown. judge(piece, lineNo, filling, refusal) may
// change the piece; on Refuse the file is closed and the texts in refusal are
// written to standard error. The count taken; 0 after a message (emptyText when
// a pass takes nothing).
size_t ReadTwoPasses(const std::string& path, size_t maxChars, const char* emptyText,
                     const std::function<void(size_t count)>& makeRoom,
                     const std::function<Piece(std::string& piece, int lineNo, bool filling,
                                               std::vector<std::string>& refusal)>& judge);

// Makes room for count + 1 entries (AllocateTable); when memory cannot be had,
// writes failText and ends the program with exit code 5.
template <typename T>
void RoomOrExit(std::vector<T>& table, size_t count, const char* failText) {
  if (!AllocateTable(table, count)) OutOfMemoryExit(failText);
}

}  // namespace app
