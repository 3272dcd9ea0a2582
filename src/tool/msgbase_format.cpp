// Number parsing and the output forms of the msgbase tool: addresses, times,
// JSON strings and single-line text fields.
#include <cstdio>
#include <cstring>

#include "tool/msgbase.h"
#include "util/text.h"
#include "platform/platform.h"

namespace msgbase {

// The result is stored only on success, so a caller's preset value survives a bad argument. Signs,
// spaces and an empty string are refused.
bool ParseDecimal(std::string_view text, uint32_t max, uint32_t* out) {
  // Ten digits hold the largest 32-bit value and keep the sum far inside 64 bits, so 4294967296 is
  // computed exactly and then refused by the max test. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseNumber32(std::string_view text, uint32_t* out) {
  // A bare "0x" has no digits to read, so it falls through to ParseDecimal, which refuses the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view hex = text.substr(2);
    // Eight hex digits fill 32 bits, so the shifts below lose nothing.
    if (hex.size() > 8) return false;
    uint32_t v = 0;
    for (char c : hex) {
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else return false;
      v = (v << 4) | d;
    }
    *out = v;
    return true;
  }
  return ParseDecimal(text, 0xFFFFFFFFu, out);
}

std::string AddrText(const NODEADDR& na) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", na.wZone, na.wNet, na.wNode, na.wPoint);
  return buf;
}

// Unpacks the DOS bit fields: wDate 0x5A21 gives 45, 1 and 1, hence 2025-01-01. Seconds are stored
// halved, so they come out even. Nothing is range-checked: an all-zero stamp prints as
// 1980-00-00T00:00:00.
std::string IsoTime(const DOSSTAMP& st) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", 1980u + (st.wDate >> 9),
                (st.wDate >> 5) & 0x0Fu, st.wDate & 0x1Fu, st.wTime >> 11, (st.wTime >> 5) & 0x3Fu,
                (st.wTime & 0x1Fu) * 2u);
  return buf;
}

std::string IsoSeconds(uint32_t seconds) {
  // Days since 1970 to a civil date (proleptic Gregorian), by 400-year eras.
  const int64_t days = seconds / 86400;
  const uint32_t rest = seconds % 86400;
  // Counts days from 0000-03-01, so that a leap day falls at the end of its year. For 2000-02-29,
  // days is 11016 and z 730484, giving era 4, doe 146096, yoe 399 and doy 365.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them span 153 days: doy 365 gives mp 11 and day 29.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil one: 399 +
  // 1600 + 1 is 2000.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02u:%02u:%02u",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), rest / 3600, rest / 60 % 60, rest % 60);
  return buf;
}

std::string JsonString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else if (c >= 0x80) {
          // The code point of the same value, in UTF-8.
          out += static_cast<char>(0xC0 | (c >> 6));
          // Byte 0xE9 becomes 0xC3 0xA9.
          out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string PlainField(std::string_view bytes) { return util::EscapeControls(bytes); }

// Splits at each SOH and drops it along with empty pieces, so "\x01A\x01B" yields A and B.
// Anything after the first NUL is ignored.
std::vector<std::string> CtrlLines(std::string_view ctrl) {
  const size_t nul = ctrl.find('\0');
  if (nul != std::string_view::npos) ctrl = ctrl.substr(0, nul);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= ctrl.size()) {
    size_t next = ctrl.find('\x01', pos);
    if (next == std::string_view::npos) next = ctrl.size();
    if (next > pos) lines.emplace_back(ctrl.substr(pos, next - pos));
    pos = next + 1;
  }
  return lines;
}

// Commands return from many places without flushing; this writes what is still buffered.
Output::~Output() { Flush(); }

void Output::Write(std::string_view text) {
  buf_.append(text);
  if (buf_.size() >= 65536) Flush();
}

void Output::Flush() {
  if (buf_.empty()) return;
  platform::CurrentEnv().WriteStdout(buf_);
  buf_.clear();
}

// Bypasses Output's buffer, so callers flush first to keep earlier results ahead of the error.
void ErrorLine(const std::string& text) {
  platform::CurrentEnv().WriteStderr("msgbase: " + text + "\n");
}

}  // namespace msgbase
