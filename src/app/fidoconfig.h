// The reader of the tossers' configuration (fidoconfig): the message areas it
// defines, the log directory and the echo toss log. It only reads; nothing in
// a file is ever run.
//
// Contracts.
//
// Lines. Files are read through platform::CurrentEnv().OpenText, so a CR
// before an LF is dropped and a Ctrl-Z byte ends a file. A line has no length
// limit (it is read in pieces and joined). White space is blank, tab, CR, VT
// and FF. A keyword starts each line, in any case, after any leading white
// space; the keyword itself is never expanded. Keywords this reader does not
// use are passed over in silence. A line holding a NUL byte, unless it is a
// comment line, is passed over with a warning.
//
// Comments. A line whose first non-blank character is the comment character
// ('#' at first) is a comment. Elsewhere the comment character starts a
// comment when white space comes before it and white space or the end of the
// line after it, outside double quotes. `commentChar C` makes the single
// character C the comment character from the next line on; its own line is
// taken as written (its C is never read as a comment).
//
// Variables. `set NAME=VALUE` defines NAME (blanks around NAME and VALUE are
// dropped; quotes in VALUE are kept); `set NAME` and `set NAME=` define it as
// empty; a later set replaces the value. Names of variables are compared
// ignoring ASCII case. After the keyword, each [NAME] of a line (NAME without
// '[' or ']', not empty) is replaced by: the variable NAME, else the
// environment variable NAME (exact case), else the predefined [OS] (UNIX),
// [module] (module) or [version] (BRACKWEN_VERSION), these ignoring case. An
// unknown [NAME] stays as written. Replacement is one pass from left to right:
// the replacing text is not scanned again, so a VALUE is expanded once, when it
// is set. Expansion may add at most 65,536 characters to a line, and all
// variables together hold at most 1,048,576 characters of names and values.
//
// Conditionals, each on its own line: `if EXPR`, `if not EXPR`, `elseif EXPR`
// (also `elseif not EXPR`), `else`, `endif`, `ifdef NAME`, `ifndef NAME`; words
// after else and endif are passed over. EXPR is two words compared with == or
// !=, after expansion, blanks allowed around the operator; a word in double
// quotes is its text without them (it may be empty or hold blanks). Words are
// compared ignoring ASCII case. NAME (as written, not expanded) is defined
// when [NAME] would be replaced. Conditionals nest and must close in the file
// that opens them. Lines of a branch not taken are passed over entirely (no
// include, no set, no warning), apart from the conditionals they hold. A
// conditional that cannot be judged (a condition not of that form, a
// backtick, an expansion too long) is warned about and none of its branches is
// taken.
//
// Includes. `include FILE` (the rest of the line after expansion, without
// surrounding quotes) reads FILE in place. A relative FILE is looked for in the
// directory of the including file, and when it is not found there, as given
// (from the current directory). Variables, the comment character and the area
// defaults carry into and out of included files. At most 64 files are open at
// once and at most 1,024 includes are read in all. A file that includes itself,
// directly or through others, is an error; files are compared by their paths
// with "." and ".." components taken out, so a loop through other spellings
// (links, case variants) ends at the depth limit instead.
//
// Backticks. A line (other than a conditional) with a backtick, as written or
// after expansion, is warned about and passed over.
//
// Areas: `EchoArea`, `NetmailArea` or `NetArea`, `LocalArea`, `BadArea`,
// `DupeArea`, then TAG PATH [options] [links]. Words are split at white space
// outside double quotes; a TAG or PATH in double quotes is taken without them.
// `-b Msg|Squish|Jam` (option and kind in any case; the last -b counts) gives
// the storage, Msg without one; a PATH of "Passthrough" (any case) or the
// option `-pass` makes a passthrough area with an empty path; an empty TAG or
// PATH (`""`) counts as missing. Other options
// and links are passed over. `EchoAreaDefaults OPTIONS` (expanded) puts
// OPTIONS before the options of each later EchoArea and LocalArea line, so the
// line's -b wins; `EchoAreaDefaults OFF` or an empty one ends them.
// `LogFileDir DIR` and `EchoTossLog FILE` (the rest of the line after
// expansion, without surrounding quotes): the last one counts.
//
// Texts. Every warning and every error but the first below reads
// "\"FILE\", line N: TEXT", without a line end, FILE being the path of the file
// as it was opened (the top file as given; an include as found).
//
// Errors (ReadFidoConfig gives false; *error is the text):
//   Error opening "PATH"                   the top file cannot be opened
//   "F", line N: Error opening "FILE"     an include that cannot be opened
//   "F", line N: Error reading "F"        a read failed on line N of F
//   "F", line N: include loop: "A" -> "B" -> "A"
//                                          the chain of open files, from the top
//   "F", line N: includes nested more than 64 deep: "A" -> ... -> "X"
//   "F", line N: more than 1024 includes
//   "F", line N: else without if          also elseif and endif
//   "F", line N: else after else          also elseif
//   "F", line N: if without endif         the innermost conditional F leaves
//                                          open (its keyword: if, ifdef, ifndef)
// Warnings (the line is passed over, or as said):
//   "F", line N: NUL byte in line; line passed over
//   "F", line N: command in backticks not run; line passed over
//   "F", line N: command in backticks not run; conditional passed over
//   "F", line N: line too long once expanded; line passed over
//   "F", line N: line too long once expanded; conditional passed over
//   "F", line N: cannot read the condition "TEXT"; conditional passed over
//   "F", line N: commentChar without a single character; line passed over
//   "F", line N: set without a name; line passed over
//   "F", line N: variables would hold more than 1048576 characters; line passed over
//   "F", line N: include without a file name; line passed over
//   "F", line N: LogFileDir without a value; line passed over  (also EchoTossLog)
//   "F", line N: area without a tag and path; line passed over
//   "F", line N: storage kind missing after -b; area passed over
//   "F", line N: unknown storage kind "KIND"; area passed over
#pragma once

#include <string>
#include <vector>

namespace app {

struct FidoArea {
  enum class Kind { Echo, Net, Local };  // EchoArea; NetmailArea/NetArea; LocalArea, BadArea, DupeArea
  enum class Storage { Msg, Squish, Jam, Passthrough };
  std::string tag;   // as written
  Kind kind = Kind::Echo;
  Storage storage = Storage::Msg;
  std::string path;  // as written, [NAME] expanded; empty for a passthrough area
  std::string file;  // the file and line that define it
  int line = 0;
};

struct FidoConfig {
  std::vector<FidoArea> areas;        // in file order (includes read in place)
  std::string logFileDir;             // LogFileDir's value, [NAME] expanded; empty when none
  std::string echoTossLog;            // EchoTossLog's value, expanded; empty when none
  std::vector<std::string> warnings;  // one text per line passed over with a report
};

// Reads the configuration at path (module: the name [module] expands to, "brackwen"). true when read
// (warnings may be set); false with *error set to one text naming the file and line when the file cannot
// be read as a whole: the top file missing or unreadable ("Error opening \"PATH\""), an include that
// cannot be opened, an include loop (with the chain of files), an endif missing at the end of a file, an
// else/elseif/endif without if. out is emptied first; after false it holds what was read before the
// fault. error may be nullptr.
bool ReadFidoConfig(const std::string& path, const std::string& module, FidoConfig& out, std::string* error);

}  // namespace app
