// The program driver: banner, command line, locating squish.cfg or the
// fidoconfig file, the start-up order, the log line and the one way out
// (Shutdown).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "platform/platform.h"
#include "msgapi/dates.h"

namespace app {
namespace {

State g_state;

bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

State& CurrentState() { return g_state; }

void ResetState() { g_state = State{}; }

bool OpenLog(const std::string& path) {
  State& st = g_state;
  st.log = platform::CurrentEnv().AppendText(path);
  if (!st.log) return false;
  st.logPath = path;
  st.log->Write("\n");
  LogLine('+', kBeginText);
  return true;
}

void LogLine(char mark, std::string_view text) {
  State& st = g_state;
  if (!st.log) return;
  const platform::BrokenTime tm = platform::CurrentEnv().LocalNow();
  const int mon = (tm.mon >= 0 && tm.mon < 12) ? tm.mon : 0;
  // "%c %02d %s %02d:%02d:%02d BRKW ", put together without a format: a run
  // that kills thousands writes as many lines.
  std::string line;
  line.reserve(24 + text.size());
  line.push_back(mark);
  line.push_back(' ');
  util::AppendTwoDigits(line, tm.mday);
  line.push_back(' ');
  line.append(api::MonthAbbrev[mon]);
  line.push_back(' ');
  util::AppendTwoDigits(line, tm.hour);
  line.push_back(':');
  util::AppendTwoDigits(line, tm.min);
  line.push_back(':');
  util::AppendTwoDigits(line, tm.sec);
  line.append(" BRKW ");
  line.append(text);
  line.push_back('\n');
  st.log->Write(line);
}

void FlushLog() {
  State& st = g_state;
  if (!st.log || st.log->Flush() || st.logFailReported) return;
  st.logFailReported = true;
  platform::CurrentEnv().WriteStderr(
      Format("Can't write to log file \"%s\"\n", st.logPath.c_str()));
}

void Shutdown(int code) {
  State& st = g_state;
  std::vector<AREAENTRY>().swap(st.areas);
  std::vector<AREAARG>().swap(st.areaArgs);
  std::vector<TWITENTRY>().swap(st.twits);
  std::vector<TOSSENTRY>().swap(st.toss);
  st.tossHeld = false;
  LogLine('+', Format("End.  %d messages killed", static_cast<int>(st.kills)));
  if (st.log) {
    FlushLog();
    st.log.reset();
  }
  platform::CurrentEnv().Exit(code);
  // Exit does not return; should a replaced Env's do, stopping is all that is safe.
  std::abort();
}

std::string DefaultTwitPath(const std::string& selfPath) {
  const size_t slash = selfPath.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = selfPath.rfind('.');
  // A dot that begins the name (".brackwen") is part of the name, not an extension.
  if (dot != std::string::npos && dot > nameStart) return selfPath.substr(0, dot) + ".twt";
  return selfPath + ".twt";
}

namespace {

constexpr std::string_view kFidoOption = "--fidoconfig";

// The options whose value is the next argument.
bool TakesValue(const std::string& arg) {
  return arg == "--area" || arg == "--log" || arg == "--save-to";
}

// The value of the option at args[i]. One that begins with "--" is the next
// option, the value having been left out: taking it would turn, say,
// "--log --dry-run" into a real run.
const std::string* ValueAfter(const std::vector<std::string>& args, size_t i) {
  if (i + 1 >= args.size() || args[i + 1].compare(0, 2, "--") == 0) return nullptr;
  return &args[i + 1];
}

// KIND of an --area value, in any case; 0 when it names none.
uint16_t AreaKind(std::string_view kind) {
  std::string up(kind);
  for (char& c : up) c = util::FoldAscii(c);
  if (up == "SQUISH") return AREA_SQUISH;
  if (up == "MSG") return AREA_MSGDIR;
  if (up == "JAM") return AREA_JAM;
  return 0;
}

}  // namespace

std::string ParseAreaArg(const std::string& value, AREAARG* out, std::string_view option) {
  const std::string quoted = "Invalid " + std::string(option) + " \"" + value + "\": ";
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return quoted + "not [TAG=]KIND:PATH";
  // The tag ends at the last '=' before the colon: KIND never holds one, a tag may.
  const std::string_view head = std::string_view(value).substr(0, colon);
  const size_t eq = head.rfind('=');
  const std::string_view kind = eq == std::string_view::npos ? head : head.substr(eq + 1);
  const uint16_t type = AreaKind(kind);
  if (type == 0) return quoted + "unknown kind \"" + std::string(kind) + "\" (squish, msg or jam)";
  if (eq == 0) return quoted + "empty TAG";
  const std::string path = value.substr(colon + 1);
  if (path.empty()) return quoted + "no PATH";
  out->tag = eq == std::string_view::npos ? "" : std::string(head.substr(0, eq));
  for (char& c : out->tag) c = util::FoldAscii(c);
  // Printed and logged in upper case but opened as written, as squish.cfg's paths are.
  out->area.openPath = path;
  out->area.path = path;
  for (char& c : out->area.path) c = util::FoldAscii(c);
  out->area.type = type;
  return "";
}

bool ParseCommandLine(const std::vector<std::string>& args, State& st) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty()) continue;
    const char first = arg[0];
    if (IsAsciiAlnum(first)) {
      st.twitPath = arg;
      continue;
    }
    // '/' also begins an absolute path here: one with a further '/' names the twit list.
    if (first == '/' && arg.find('/', 1) != std::string::npos) {
      st.twitPath = arg;
      continue;
    }
    if (first != '/' && first != '-') continue;
    if (arg == "--dry-run") {
      st.dryRun = true;
      continue;
    }
    // --fidoconfig takes its FILE only after an '=': the word after it is the
    // next argument, as in "--fidoconfig -Uecho.log".
    if (arg.compare(0, kFidoOption.size(), kFidoOption) == 0 &&
        (arg.size() == kFidoOption.size() || arg[kFidoOption.size()] == '=')) {
      if (arg.size() == kFidoOption.size() + 1) {
        st.argError = "--fidoconfig= needs a file name\n";
        return false;
      }
      st.fidoConfig = true;  // the last one wins, as with the twit list
      st.fidoConfigArg = arg.size() > kFidoOption.size() ? arg.substr(kFidoOption.size() + 1) : "";
      continue;
    }
    if (TakesValue(arg)) {
      const std::string* value = ValueAfter(args, i);
      if (value == nullptr || value->empty()) {
        st.argError = arg + " needs a value\n";
        return false;
      }
      ++i;
      if (arg == "--log") {
        st.logArg = *value;  // the last one wins, as with the twit list
        continue;
      }
      AREAARG area;
      const std::string why = ParseAreaArg(*value, &area, arg);
      if (!why.empty()) {
        st.argError = why + "\n";
        return false;
      }
      if (arg == "--save-to")
        st.saveTo = std::move(area);  // the last one wins
      else
        st.areaArgs.push_back(std::move(area));
      continue;
    }
    const char sw = arg.size() > 1 ? util::FoldAscii(arg[1]) : '\0';
    const uint16_t yes = (arg.size() > 2 && arg[2] == '+') ? 1 : 0;
    switch (sw) {
      case '?':
        return false;
      case 'E':
        st.fEcho = yes;
        break;
      case 'L':
        st.fLocal = yes;
        break;
      case 'N':
        st.fNet = yes;
        break;
      case 'P':
        st.fPassthru = yes;
        break;
      case 'U':
        st.tossPath = arg.substr(2);
        break;
      default:
        break;
    }
  }
  // Each names the areas in its own way: together one would silently lose.
  if (st.fidoConfig && !st.areaArgs.empty()) {
    st.argError = "--fidoconfig and --area cannot be given together\n";
    return false;
  }
  return true;
}

namespace {

const char* const kUsageLines[] = {
    kBanner,
    "Syntax: Brackwen [/E[+]] [/L[+]] [/N[+]] [/P[+]] [/Utoss.log] [twit_list]\n\n",
    "/E          Filter echo areas (+ = yes)\n",
    "/L          Filter local areas (+ = yes)\n",
    "/N          Filter netmail areas (+ = yes)\n",
    "/P          Filter passthrough areas (+ = yes)\n",
    "/Utoss.log  Filter only the areas in toss.log\n",
    "twit_list   Specify a list of twits\n\n",
    "The default is filter non-passthrough echos only\n",
};

// The lines --help adds after the usage text.
const char* const kHelpLines[] = {
    "\n",
    "--area [TAG=]KIND:PATH\n",
    "            Filter this area (KIND squish, msg or jam) instead of those of\n",
    "            squish.cfg; may be given more than once\n",
    "--fidoconfig[=FILE]\n",
    "            Filter the areas of a fidoconfig file (FILE, else $FIDOCONFIG,\n",
    "            else /etc/fido/config) instead of those of squish.cfg\n",
    "--log FILE  Append the log to FILE instead of squish.cfg's LOGFILE\n",
    "--save-to [TAG=]KIND:PATH\n",
    "            Copy each message into this area (created when missing) before\n",
    "            killing it; the area itself is never filtered\n",
    "--dry-run   Show what would be killed; change no file, write no log\n",
    "-h, --help  Show this text on standard output\n",
    "--version   Show the name and version\n",
};

// "/?" as ParseCommandLine takes it: "/?/x" is an absolute twit-list path.
bool IsUsageSwitch(const std::string& arg) {
  if (arg.size() < 2 || arg[1] != '?') return false;
  return arg[0] == '-' || (arg[0] == '/' && arg.find('/', 1) == std::string::npos);
}

}  // namespace

void WriteUsage() {
  platform::Env& env = platform::CurrentEnv();
  for (const char* line : kUsageLines) env.WriteStderr(line);
}

void WriteHelp() {
  std::string text;
  for (const char* line : kUsageLines) text += line;
  for (const char* line : kHelpLines) text += line;
  platform::CurrentEnv().WriteStdout(text);
}

InfoRequest FindInfoRequest(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option's value is not an option of its own ("--log -h" names the log).
    if (TakesValue(arg) && ValueAfter(args, i) != nullptr) {
      ++i;
      continue;
    }
    if (IsUsageSwitch(arg)) return InfoRequest::None;
    if (arg == "--help" || arg == "-h") return InfoRequest::Help;
    if (arg == "--version") return InfoRequest::Version;
  }
  return InfoRequest::None;
}

std::string LocateSquishConfig() {
  platform::Env& env = platform::CurrentEnv();
  const std::optional<std::string> dir = env.GetEnv("SQUISH");
  if (dir && !dir->empty()) {
    std::string path = *dir;
    if (path.back() != '/') path.push_back('/');
    return path + "squish.cfg";
  }
  return env.SearchPath("squish.cfg");
}

std::string LocateFidoConfig() {
  const std::optional<std::string> named = platform::CurrentEnv().GetEnv("FIDOCONFIG");
  if (named && !named->empty()) return *named;
  return kDefaultFidoConfig;
}

int Main(int argc, char** argv) {
  platform::Env& env = platform::CurrentEnv();
  ResetState();
  State& st = g_state;

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const InfoRequest info = FindInfoRequest(args);
  if (info == InfoRequest::Help) {
    WriteHelp();
    env.Exit(0);
  }
  if (info == InfoRequest::Version) {
    env.WriteStdout(Format("brackwen %s\n", kVersion));
    env.Exit(0);
  }

  env.WriteStdout(kBanner);
  st.twitPath = DefaultTwitPath(env.SelfPath(argc > 0 && argv[0] != nullptr ? argv[0] : ""));

  if (!ParseCommandLine(args, st)) {
    // Nothing has been read or opened yet: no clean-up is needed.
    if (!st.argError.empty()) {
      env.WriteStderr(st.argError);
      env.Exit(kExitBadArgument);
    }
    WriteUsage();
    env.Exit(0);
  }

  size_t tossCount = 0;
  if (!st.tossPath.empty()) {
    tossCount = ReadTossLog(st.tossPath);
    if (tossCount == 0) Shutdown(1);
  }

  // --log opens where squish.cfg's LOGFILE (or LogFileDir) would, so that the
  // same failures leave the same lines. A dry run writes no log: it does not
  // even create it.
  if (!st.logArg.empty() && !st.dryRun && !OpenLog(st.logArg))
    env.WriteStderr(Format("Can't open log file \"%s\"\n", st.logArg.c_str()));
  if (st.fidoConfig) {
    st.configPath = st.fidoConfigArg.empty() ? LocateFidoConfig() : st.fidoConfigArg;
    if (ReadFidoConfigAreas(st.configPath, tossCount) == 0) Shutdown(2);
  } else if (st.areaArgs.empty()) {
    st.configPath = LocateSquishConfig();
    if (ReadSquishConfig(st.configPath, tossCount) == 0) Shutdown(2);
  } else if (SelectAreaArgs(tossCount) == 0) {
    Shutdown(2);
  }
  if (ReadTwitList(st.twitPath) == 0) Shutdown(3);

  RunScan();
  Shutdown(0);
}

}  // namespace app
