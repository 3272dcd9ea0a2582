// Net addresses and small text routines of the message-base library.
#include "util/text.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>

#include <cstring>

namespace util {

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDelim(char c, const char* delims) {
  return c != '\0' && delims != nullptr && std::strchr(delims, c) != nullptr;
}

int CharWidth(const char* p) { return DbcsPairAt(p) ? 2 : 1; }

}  // namespace

uint16_t Number16(const char* p) {
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint16_t value = 0;
  for (; IsDigit(*p); ++p) value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(*p - '0'));
  return negative ? static_cast<uint16_t>(0u - value) : value;
}

void AddrParse(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node, uint16_t* point) {
  if (text == nullptr) return;
  const char* cursor = text;

  if (std::strchr(text, ':') != nullptr) {
    if (zone != nullptr) *zone = Number16(text);
    cursor = NthWord(text, ":", 2);
  }
  // Without a slash the number after the zone is a node, not a net.
  if (cursor != nullptr && *cursor != '\0' && std::strchr(text, '/') != nullptr) {
    if (net != nullptr) *net = Number16(cursor);
    cursor = NthWord(cursor, "/", 2);
  }
  if (cursor != nullptr && *cursor != '\0' && node != nullptr && *text != '.') {
    *node = Number16(cursor);
  }
  if (cursor == nullptr) return;
  while (IsDigit(*cursor)) ++cursor;
  if (*cursor == '.') {
    ++cursor;
    if (point != nullptr) *point = Number16(cursor);
  }
}

const char* NthWord(const char* text, const char* delims, int n) {
  if (text == nullptr || n < 1) return nullptr;
  const char* p = text;
  while (IsDelim(*p, delims)) ++p;
  if (*p == '\0') return nullptr;
  int word = 1;
  if (word == n) return p;
  for (; *p != '\0'; ++p) {
    if (IsDelim(*p, delims) && p[1] != '\0' && !IsDelim(p[1], delims)) {
      if (++word == n) return p + 1;
    }
  }
  return nullptr;
}

bool DbcsPairAt(const char* p) {
  if (p == nullptr) return false;
  const auto first = static_cast<unsigned char>(p[0]);
  if (first < 0x81 || first > 0xFE) return false;
  // The first byte is not NUL here, so the second byte is still inside the text.
  const auto second = static_cast<unsigned char>(p[1]);
  return (second >= 0x40 && second <= 0x7E) || (second >= 0xA1 && second <= 0xFE);
}

const char* TextFindNoCase(const char* hay, const char* needle) {
  if (hay == nullptr) return nullptr;
  // An empty needle matches at once, at the start of the text.
  if (needle == nullptr || *needle == '\0') return hay;
  const size_t needleLen = std::strlen(needle);
  const char* start = hay;  // where the current partial match began
  size_t matched = 0;
  const char* p = hay;
  while (*p != '\0') {
    const int width = CharWidth(p);
    const int needleWidth = CharWidth(needle + matched);
    bool equal = false;
    if (width == needleWidth) {
      equal = width == 1 ? FoldAscii(p[0]) == FoldAscii(needle[matched])
                         : (p[0] == needle[matched] && p[1] == needle[matched + 1]);
    }
    if (equal) {
      if (matched == 0) start = p;
      matched += static_cast<size_t>(width);
      p += width;
      if (matched >= needleLen) return start;
    } else if (matched > 0) {
      // Restart on the character after the one where the partial match began;
      // stepping by its width keeps the walk on character boundaries.
      p = start + CharWidth(start);
      matched = 0;
    } else {
      p += width;
    }
  }
  return nullptr;
}

void TextCopyOverlap(char* dst, const char* src) { std::memmove(dst, src, std::strlen(src) + 1); }

void AppendDecimal(std::string& out, long long v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void AppendTwoDigits(std::string& out, int v) {
  if (v >= 0 && v < 10) out.push_back('0');
  AppendDecimal(out, v);
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  // Most texts are a line: formatted once, into the stack; a longer one again.
  char line[256];
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    out.assign(line, static_cast<size_t>(n));
  } else if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

std::string EscapeControls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace util
