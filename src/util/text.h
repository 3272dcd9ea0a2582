// Net addresses and small text routines of the message-base library.
//
// Contracts. None of these needs a hold, sets apiErr or fails; each takes
// NUL-terminated text unless it says otherwise, and a null text only where it
// says so.
#pragma once

#include <string>
#include <string_view>

#include <cstdint>
#include <cstring>

namespace util {

// a-z as A-Z, every other byte as it is.
inline char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// A terminated text field of fixed width: its bytes up to the first NUL, or
// all of them when it has none. Inline: a scan takes one for each name of
// every message.
inline std::string_view FieldText(const char* field, size_t width) {
  const void* nul = std::memchr(field, 0, width);
  return std::string_view(field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                                     : width);
}
// The standard text-to-integer reading (white space, a sign, digits; none
// gives 0), kept modulo 65536 so that no input can overflow.
uint16_t Number16(const char* p);
// Reads zone:net/node.point (a null text changes nothing), in full or in part;
// a null reference skips that component; components not found are left as
// they were.
void AddrParse(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node, uint16_t* point);
// Start of word n (1-based) of text split by any of delims, or nullptr.
const char* NthWord(const char* text, const char* delims, int n);
// First match of needle in hay ignoring ASCII case, stepping over double-byte
// characters; nullptr when hay is null or there is no match.
const char* TextFindNoCase(const char* hay, const char* needle);
// Whether the two bytes at p form one double-byte character.
bool DbcsPairAt(const char* p);
// Copies the string src (with its NUL) to dst; correct when they overlap.
void TextCopyOverlap(char* dst, const char* src);

// printf-style formatting into a string, of any length.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends v in decimal as printf's %d gives it, or %02d with two.
void AppendDecimal(std::string& out, long long v);
void AppendTwoDigits(std::string& out, int v);

// Text for a line of output: control bytes (below 0x20, and 0x7F) written as
// \xNN so that a stored field stays on one line; other bytes unchanged.
std::string EscapeControls(std::string_view bytes);

}  // namespace util
