// The program driver: banner, command line, locating squish.cfg, the start-up
// order, the log line and the one way out (Shutdown).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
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

void LogLine(char mark, std::string_view text) {
  State& st = g_state;
  if (!st.log) return;
  const platform::BrokenTime tm = platform::CurrentEnv().LocalNow();
  const int mon = (tm.mon >= 0 && tm.mon < 12) ? tm.mon : 0;
  std::string line = Format("%c %02d %s %02d:%02d:%02d BRKW ", mark, tm.mday, api::MonthAbbrev[mon],
                            tm.hour, tm.min, tm.sec);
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

bool ParseCommandLine(const std::vector<std::string>& args, State& st) {
  for (const std::string& arg : args) {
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
  for (const std::string& arg : args) {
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
    WriteUsage();
    env.Exit(0);
  }

  size_t tossCount = 0;
  if (!st.tossPath.empty()) {
    tossCount = ReadTossLog(st.tossPath);
    if (tossCount == 0) Shutdown(1);
  }

  st.configPath = LocateSquishConfig();
  if (ReadSquishConfig(st.configPath, tossCount) == 0) Shutdown(2);
  if (ReadTwitList(st.twitPath) == 0) Shutdown(3);

  RunScan();
  Shutdown(0);
}

}  // namespace app
