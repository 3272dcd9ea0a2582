// What the files of the msgbase tool share: the parsed command line, the
// argument parsers that raise usage errors, one message as the tool shows it,
// its output forms, and the commands. Private to src/tool/.
//   msgbase_args.cpp      the usage text, the command table, Parse, argument values
//   msgbase_output.cpp    the plain and JSON forms of a message
//   msgbase_commands.cpp  the commands and the area access they share
//   msgbase_areas.cpp     the areas command: the areas of a configuration
//   msgbase_cli.cpp       Run: parses, dispatches, reports usage errors
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tool/msgbase.h"

namespace msgbase {

// ---------------------------------------------------------------------------
// The command line (msgbase_args.cpp).

// A usage error: the reason, then the usage text, on standard error.
struct UsageError {
  std::string reason;
};

// Attached: a flag that may carry its value after an '=' (--fidoconfig=FILE),
// never in the next argument.
enum class Opt { None, Flag, Value, Repeated, Attached };

struct CommandSpec {
  const char* name;
  size_t minArgs;  // positionals after AREA (all of them, for a command without one)
  size_t maxArgs;
  std::map<std::string, Opt> options;
  bool area = true;  // the first positional is the AREA the command works on
};

struct Invocation {
  const CommandSpec* command = nullptr;
  AreaSpec area;
  std::vector<std::string> args;  // after AREA
  std::map<std::string, std::string> values;  // an Attached flag given alone: ""
  std::vector<std::string> ctrl;
  bool json = false;
  bool version = false;  // --version: no command, the version line
  bool dryRun = false;
  uint16_t homeZone = 0;
};

// The arguments after the program name; throws UsageError. A null command is
// help (or, with version set, --version).
Invocation Parse(const std::vector<std::string>& args);

// Message numbers: 1..max. A *.MSG number is 16 bits wide (the library would
// take a larger one by its low 16 bits, that is as another message); the three
// highest 32-bit values are the library's relative numbers (RELMSG_AFTER and
// up), which would name a message other than the one given.
uint32_t NumberArg(const std::string& text, const Invocation& inv, bool allowZero);

// Copies a name or subject into its header field; too long is a usage error.
void PutField(char* field, size_t width, const std::string& value, const char* option);
// An address zone:net/node.point, each part 16 bits; anything else is a usage
// error naming the option.
NODEADDR AddrArg(const std::string& text, const char* option);

// ---------------------------------------------------------------------------
// Output forms of a message (msgbase_output.cpp).

// One message as the tool shows it.
struct MsgView {
  MSGNUM number = 0;
  MSGUID uid = 0;
  MSGINFO mi;
  // A JAM base's names whole (MsgWholeNames), which mi may hold cut to 35.
  bool wholeNames = false;
  std::string wholeFrom;
  std::string wholeTo;
  std::string ctrl;
  uint32_t textLength = 0;
  std::string text;
};

// The JSON object of list (withText false) and show (withText true).
std::string JsonObject(const MsgView& v, bool withText);
// list's line: NUMBER, UID, FROM, TO, SUBJECT separated by tabs, and a line feed.
std::string PlainListLine(const MsgView& v);
// show's plain form: name: value lines, an empty line, the text with each CR
// written as a line feed (and a last line feed if it has none).
void WritePlainMessage(const MsgView& v, Output& out);

// ---------------------------------------------------------------------------
// The commands (msgbase_commands.cpp): each returns the exit code, with its
// failures on standard error; a bad argument throws UsageError.

// One type for all of them, so that they are declared in one place; each is
// defined as int CmdName(const Invocation& inv, Output& out).
using Command = int(const Invocation& inv, Output& out);
Command CmdCreate, CmdInfo, CmdList, CmdShow, CmdPost, CmdKill, CmdCopy, CmdHwm, CmdLimits, CmdTwits,
    CmdCheck, CmdRepair, CmdAreas;

}  // namespace msgbase
