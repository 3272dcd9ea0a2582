// msgbase: the command-line tool over the message-base library. It gives every
// operation of the library a command (inspect, check, post, kill, high-water
// mark, limits, twit dry run) so that areas can be examined and maintained from
// the shell. The pieces below are exposed for the tool's own tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi/msgapi.h"
#include "util/text.h"

namespace msgbase {

// Runs the tool on the arguments after the program name; returns the exit code:
// 0 done, 1 the operation failed, 2 bad usage.
int Run(const std::vector<std::string>& args);

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The usage text (printed by "help" and on bad usage).
const std::string& UsageText();

// ---------------------------------------------------------------------------
// Areas as named on the command line.

enum class AreaKind { Squish, MsgDir, Jam };

struct AreaSpec {
  AreaKind kind = AreaKind::MsgDir;
  std::string path;  // base path without extension, or the directory
};

// "squish:PATH", "jam:PATH", "msg:DIR", or a bare PATH: a Squish base when
// PATH.sqd exists, else a JAM base when PATH.jhr exists (letter case ignored
// in both), else a *.MSG directory.
AreaSpec ResolveArea(const std::string& text);

// ---------------------------------------------------------------------------
// Formatting (msgbase_format.cpp).

// Strict decimal 0..max; false on anything else (sign, blanks, overflow).
bool ParseDecimal(std::string_view text, uint32_t max, uint32_t* out);
// Decimal, or hexadecimal after 0x / 0X; the full 32-bit range.
bool ParseNumber32(std::string_view text, uint32_t* out);

// zone:net/node.point, always all four parts.
std::string AddrText(const NODEADDR& na);
// ISO 8601 local date and time of a packed stamp: YYYY-MM-DDTHH:MM:SS, the
// fields as stored (a damaged stamp shows its damaged fields).
std::string IsoTime(const DOSSTAMP& st);
// The same form of a count of seconds since 1970-01-01T00:00:00 taken as a
// wall-clock time (how JAM stores its dates: local time, no zone applied).
std::string IsoSeconds(uint32_t seconds);
// A JSON string literal of 8-bit text: each byte of 0x80 or above becomes the
// code point of the same value (U+0080..U+00FF), so the bytes can be recovered.
std::string JsonString(std::string_view bytes);
// Text for the line-oriented output: control bytes (below 0x20, and 0x7F)
// written as \xNN so that one field stays on one line; other bytes unchanged.
std::string PlainField(std::string_view bytes);
// A terminated text field of fixed width: its bytes up to the first NUL.
using util::FieldText;
// The lines of a control buffer without their SOH (up to its first NUL, if any;
// empty pieces dropped).
std::vector<std::string> CtrlLines(std::string_view ctrl);

// Buffered standard output and error messages through the platform layer.
class Output {
 public:
  ~Output();
  void Write(std::string_view text);
  void Flush();

 private:
  std::string buf_;
};
// "msgbase: " + text + "\n" on standard error.
void ErrorLine(const std::string& text);

}  // namespace msgbase
