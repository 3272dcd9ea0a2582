// The twit filter: program state, driver, the readers (squish.cfg, fidoconfig
// files, the twit list, the toss log) and the scan.
// main.cpp only calls app::Main; everything else lives here so that tests can
// reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>
#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/version.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "util/text.h"

namespace app {

inline constexpr const char kVersion[] = BRACKWEN_VERSION;
inline constexpr const char kBanner[] =
    "\nBrackwen " BRACKWEN_VERSION ", Global twit filter for Squish.\n\n";
inline constexpr const char kBeginText[] = "Begin, Brackwen " BRACKWEN_VERSION;

// The longest line piece each reader takes at a time.
inline constexpr size_t kConfigLineMax = 1024;
inline constexpr size_t kListLineMax = 511;
// Longest twit name kept (the header's name fields hold 35 characters).
inline constexpr size_t kTwitNameMax = 35;

struct FidoConfig;  // app/fidoconfig.h

// One selected area of squish.cfg.
struct AREAENTRY {
  std::string path;      // upper-cased: what is printed and logged
  std::string openPath;  // as written in squish.cfg: what is opened
  uint16_t type = AREA_MSGDIR;
};

// One --area of the command line: an area named there instead of in squish.cfg.
struct AREAARG {
  std::string tag;  // upper-cased, as the toss log's tags are; empty when none was given
  AREAENTRY area;
};

// The address pattern of an 'A' twit, Z:N/N[.P]: each part a number or
// kAnyPart ('*'). A point left out is 0, except after a '*' node, where it is
// any point (2:5020/* is the whole net).
inline constexpr int32_t kAnyPart = -1;
struct ADDRPATTERN {
  int32_t zone = kAnyPart;
  int32_t net = kAnyPart;
  int32_t node = kAnyPart;
  int32_t point = kAnyPart;
};
// Reads a whole pattern; false when text is not one.
bool ParseAddrPattern(std::string_view text, ADDRPATTERN* out);
bool AddrMatches(const ADDRPATTERN& pattern, const NODEADDR& addr);

// One twit of the twit list.
struct TWITENTRY {
  std::string name;  // as written, at most kTwitNameMax characters
  // 'T' (To), 'F' (From), 'B' (both), 'A' (origin address) or 'S' (subject)
  char kind = 0;
  // As written, whole: a kind of area that keeps names longer than a message
  // header's 35 characters compares them with this; an 'S' twit's text.
  std::string whole = {};
  ADDRPATTERN addr = {};  // an 'A' twit's pattern
};

// One line of the toss log.
struct TOSSENTRY {
  std::string tag;  // upper-cased, kept whole
};

// Program-wide state of one run.
struct State {
  uint16_t fEcho = 1;
  uint16_t fLocal = 0;
  uint16_t fNet = 0;
  uint16_t fPassthru = 0;
  std::string twitPath;
  std::string tossPath;
  std::string configPath;
  // --area, in command-line order: when there are any, they are the areas
  // scanned and squish.cfg is not read.
  std::vector<AREAARG> areaArgs;
  std::string logArg;    // --log: the log, instead of squish.cfg's LOGFILE
  // --save-to: every message deleted is first copied there (OpenSaveArea).
  std::optional<AREAARG> saveTo;
  HAREA saveArea = nullptr;
  // --fidoconfig[=FILE]: the areas and the log directory come from a fidoconfig
  // file instead of squish.cfg; FILE, or "" for the default (LocateFidoConfig).
  bool fidoConfig = false;
  std::string fidoConfigArg;
  std::string argError;  // why an argument is malformed (ParseCommandLine), with its line end
  std::vector<AREAENTRY> areas;
  std::vector<TWITENTRY> twits;
  std::vector<TOSSENTRY> toss;
  bool tossHeld = false;  // released by the configuration reader once used
  std::unique_ptr<platform::TextAppender> log;
  std::string logPath;         // as named in squish.cfg, by --log or from LogFileDir
  bool logFailReported = false;
  int32_t kills = 0;
  bool dryRun = false;  // --dry-run: report what would be killed, change nothing
};

State& CurrentState();
// Puts the state back to its start values (releasing lists and closing the log
// without writing to it). Main does this first; tests do it between cases.
void ResetState();

// Program entry: returns only through Env::Exit.
int Main(int argc, char** argv);

// The exit code of a malformed argument (an --area, --log or --fidoconfig
// value, or --fidoconfig with --area).
inline constexpr int kExitBadArgument = 2;

// Opens the log at path, as named, for appending; once open it gets an empty
// line and the Begin line. false when it cannot be opened.
bool OpenLog(const std::string& path);
// Writes one time-stamped line to the log when it is open.
void LogLine(char mark, std::string_view text);
// Writes the log's buffered lines out. When that fails the lines stay buffered
// for the next try, and the first failure of the run is reported on standard error.
void FlushLog();
// Releases the lists, writes the End line, closes the log, ends the process.
[[noreturn]] void Shutdown(int code);

// The program path with its extension replaced by ".twt" (or ".twt" appended).
std::string DefaultTwitPath(const std::string& selfPath);
// Applies the arguments after the program path to the state. Returns false when
// the run ends here: the usage text was asked for ("/?"), or an argument is
// malformed (st.argError then says why); later arguments are not examined.
bool ParseCommandLine(const std::vector<std::string>& args, State& st);
// Reads an --area value, [TAG=]KIND:PATH with KIND squish, msg or jam in any
// case, into *out. "" when it is sound, else why not (no line end), naming
// the option it was given with.
std::string ParseAreaArg(const std::string& value, AREAARG* out,
                         std::string_view option = "--area");

// The save area (--save-to). OpenSaveArea opens it for a real run, creating
// it when missing (a dry run writes nothing and opens nothing): false, said
// on standard error, when it cannot be opened; every copy then fails.
bool OpenSaveArea();
void CloseSaveArea();
// When the library mended the area (AreaTakeRebuilt), says so on standard
// error and in the log (RebuiltText): true; else false.
bool ReportRebuilt(HAREA ha, const std::string& path);
// The first number a walk of the area's messages looks at: 1, or a JAM
// base's first live message's (one whose oldest messages were packed away
// may begin far above 1, and one made with a BaseMsgNum of 0 has a message
// 0); above dwMsgHighest when there is none.
uint64_t FirstNumber(HAREA ha);
// Whether an area of the configuration is the save area (the same files by
// any name): it is never scanned.
bool IsSaveArea(const AREAENTRY& area);
// The longest control information a copy takes: a stored length beyond it
// is damage.
inline constexpr uint32_t kCtrlCopyMost = 1u << 20;
// Copies message msgn of `from` whole (header, control information, text)
// into `to` as a new message, under to's lock, and syncs `to`: true with
// *copied (when given) set to the copy's number there; false when any step
// failed (a copy that was written but not synced may then be there).
bool CopyMessage(HAREA from, MSGNUM msgn, HAREA to, MSGNUM* copied);
// The configuration path from SQUISH, else the program search, else "".
std::string LocateSquishConfig();
// The fidoconfig file when --fidoconfig names none: the one FIDOCONFIG names
// when it is set and not empty, else kDefaultFidoConfig.
inline constexpr const char kDefaultFidoConfig[] = "/etc/fido/config";
std::string LocateFidoConfig();
// What [module] stands for in a fidoconfig file read by either program.
inline constexpr const char kFidoModule[] = "brackwen";
void WriteUsage();

// What the options that Linux programs share ask for. They are answered before
// the banner, so that the output is only what was asked for.
enum class InfoRequest { None, Help, Version };
// The first of --help, -h and --version among the arguments; scanning stops at
// a usage switch ("/?"), which keeps its meaning and ignores what follows it.
InfoRequest FindInfoRequest(const std::vector<std::string>& args);
// --help: the usage text, with the Linux options, on standard output.
void WriteHelp();

// squish.cfg reader; returns the number of selected areas, 0 after a message.
size_t ReadSquishConfig(const std::string& path, size_t tossCount);
// One area line of squish.cfg (ECHOAREA, LOCALAREA or NETAREA), as written.
struct SquishCfgArea {
  enum class Kind { Echo, Local, Net };
  Kind kind = Kind::Echo;
  std::string tag;
  std::string path;
  bool squish = false;       // -$: a Squish base, else a *.MSG directory
  bool passthrough = false;  // -0
};
// Every area line of squish.cfg in file order, none selected or left out, the
// lines read as ReadSquishConfig reads them. false, with *error set to the
// text of the refusal ("Error opening \"PATH\"", a path too long; no line
// end), when the file cannot be opened. Leaves the program state alone.
bool ListSquishConfigAreas(const std::string& path, std::vector<SquishCfgArea>& out,
                           std::string* error);
// Reads the fidoconfig file at path as both programs do: [module] is
// kFidoModule, and a path longer than the system takes is refused as the other
// files' paths are. As ReadFidoConfig otherwise (see fidoconfig.h).
bool LoadFidoConfig(const std::string& path, FidoConfig& out, std::string* error);
// The fidoconfig file at path in place of squish.cfg: its warnings on standard
// error, its LogFileDir's brackwen.log opened (unless --log names the log or
// the run is a dry one), its areas selected as squish.cfg's are (a passthrough
// area, having no base, never). The number selected; 0 after a message.
size_t ReadFidoConfigAreas(const std::string& path, size_t tossCount);
// The areas of --area instead: all of them, or with a toss log those whose
// tags it lists; the number selected, 0 after a message.
size_t SelectAreaArgs(size_t tossCount);
// Twit list and toss log readers; the count read, 0 after a message.
size_t ReadTwitList(const std::string& path);
size_t ReadTossLog(const std::string& path);

// The first position at or after p that is neither a blank nor a tab.
char* SkipBlanks(char* p);
// Ends the word at p (a terminator over the blank or tab after it) and returns
// the start of the next word, or the end of the text.
char* SplitWord(char* p);

// The scan phase: start the interface, scan every area, print the total.
void RunScan();
void ScanArea(size_t index);
void ScanMessages(HAREA ha, const std::string& path);
// The line that announces a base the library rebuilt (no line end), as the
// filter prints and logs it and as msgbase prints it: "Rebuilt the index of
// "PATH": N messages".
std::string RebuiltText(const std::string& path, uint32_t msgs);
// The From and To names of one message, as the twits are compared with them.
struct MsgNames {
  std::string_view from;
  std::string_view to;
  // Names of a kind of area that keeps them longer than MSGINFO's 35
  // characters (JAM): compared with each twit's whole name, not the cut one.
  bool whole = false;
};
// MSGINFO's names (a stored field may lack its NUL).
MsgNames HeaderNames(const MSGINFO& mi);
// The names of the message whose header hmsg has just read into mi: the whole
// names when the area keeps them (MsgWholeNames), else mi's. They stay valid
// until the next MsgRead or the MsgClose of hmsg.
MsgNames ReadNames(HMSG hmsg, const MSGINFO& mi);
// What the twits make of one message's names.
struct TwitMatch {
  const char* word = nullptr;  // see MatchTwit; nullptr when no twit matches
  std::string_view name;       // the message's name, address or subject that matched
};
// The message's origin address: the one its MSGID line gives in the form
// Z:N/N[.P][@domain] (echomail keeps the sender's node there), else the
// record's naOrig. text is the MSGID's as written up to its first blank, or
// naOrig written Z:N/N.P, the .P left out when the point is 0.
struct MsgOrigin {
  MsgOrigin() = default;
  MsgOrigin(const NODEADDR& a, std::string_view t) : addr(a) { SetText(t); }
  std::string_view text() const { return {spill.empty() ? held : spill.data(), len}; }
  void SetText(std::string_view t) {
    len = t.size();
    if (t.size() <= sizeof held) {
      spill.clear();
      std::memcpy(held, t.data(), t.size());
    } else {
      spill.assign(t);
    }
  }
  NODEADDR addr{};
  // The text: an address fits held (the scan of an address twit reads the
  // MSGID straight into it, for every message); a longer one is in spill.
  char held[64];
  size_t len = 0;
  std::string spill;
};
// msgid: the value of the message's first MSGID line, when it has one.
MsgOrigin FindOrigin(const NODEADDR& header, std::optional<std::string_view> msgid);
// The origin the MSGID of the message open as hmsg gives (through
// MsgCtrlValue, without reading the record): true with *out set, false when
// there is none to give (no MSGID line, one without a FidoNet address, or a
// control information that cannot be read); the header's origin is then the
// one that counts.
bool ReadMsgidOrigin(HMSG hmsg, MsgOrigin* out);
// What the twit list needs read of each message beyond its names: the record
// (an 'S' twit; a JAM base then gives its names with it) and the control
// information (an 'A' twit, which needs the record too when the MSGID gives no
// origin). A list of names only needs neither.
struct TwitNeeds {
  bool record = false;
  bool control = false;
};
TwitNeeds ListNeeds();
// What the scan read of one message: the names; the subject when the record
// was read (SubjectOf; a JAM base's is cut to 71 characters and used so); the
// origin when the list has an 'A' twit.
struct MsgSeen {
  MsgNames names;
  std::optional<std::string_view> subject;
  const MsgOrigin* origin = nullptr;
};
// The record's subject (a stored field may lack its NUL).
std::string_view SubjectOf(const MSGINFO& mi);
// The first twit in list order that matches decides; a 'B' twit tries From
// first. The word is "From", "To", "Address" or "Subject"; the name is the
// message's (in seen).
TwitMatch MatchTwit(const MsgSeen& seen);
TwitMatch MatchTwit(const MsgNames& names);
// The lengths of the names that a list's name twits compare a message's
// names with, per side, for each kind of names (a kind's whole names, or the
// record's): a name of another length than every twit's of its side cannot
// be equal to one, and a message whose two names both are so is taken by none
// of a list of name twits only. MayMatch is true whenever MatchTwit of those
// names matches.
class NameLengths {
 public:
  explicit NameLengths(const std::vector<TWITENTRY>& twits);
  bool MayMatch(size_t from, size_t to, bool whole) const {
    return !namesOnly_ || from_[whole][Slot(from)] || to_[whole][Slot(to)];
  }

 private:
  static size_t Slot(size_t n) { return n < kSlots - 1 ? n : kSlots - 1; }  // the last: longer
  static constexpr size_t kSlots = 256;
  bool namesOnly_ = true;
  std::bitset<kSlots> from_[2], to_[2];
};
// The header's name that a twit matches (szFrom or szTo), with *word set to
// "From" or "To"; nullptr when none matches.
const char* MatchTwit(const MSGINFO& mi, const char** word);

// printf-style formatting into a string, for messages and log texts.
using util::Format;

}  // namespace app
