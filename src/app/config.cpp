// The squish.cfg reader: the selected areas and the Squish log; the
// selection among the areas of --area, and among those of a fidoconfig file,
// which replace squish.cfg.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/fidoconfig.h"
#include "app/reader_util.h"
#include "platform/platform.h"

namespace app {
namespace {

// Opens squish.cfg's log: the value as written, without trailing blanks and tabs.
void OpenConfigLog(std::string name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (!name.empty()) OpenLog(name);
}

bool TagInTossList(const State& st, const char* tag, size_t tossCount) {
  const size_t n = tossCount < st.toss.size() ? tossCount : st.toss.size();
  for (size_t i = 0; i < n; ++i) {
    if (st.toss[i].tag == tag) return true;
  }
  return false;
}

}  // namespace

char* SkipBlanks(char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

char* SplitWord(char* p) {
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  if (*p == '\0') return p;
  *p = '\0';
  return SkipBlanks(p + 1);
}

namespace {

// What one piece of squish.cfg says. The folded copy decides; the texts are
// the same bytes of the line as written.
struct ConfigLine {
  enum class What { Other, LogFile, Area };
  What what = What::Other;
  std::string value;  // LogFile: the rest of the line
  SquishCfgArea area;
  std::string upTag;   // Area: the tag and the path, folded
  std::string upPath;
};

// raw is the piece as read (cut at its line feed here); up is room for its
// folded copy, kept from line to line.
ConfigLine ParseConfigLine(std::string& raw, std::string& up) {
  ConfigLine line;
  CutAtLineFeed(raw);
  up = raw;
  FoldUpper(up);
  char* const base = up.data();
  const auto asWritten = [&](const char* q) {
    return raw.substr(static_cast<size_t>(q - base), std::strlen(q));
  };

  char* keyword = SkipBlanks(base);
  if (*keyword == '\0' || *keyword == ';') return line;
  char* value = SplitWord(keyword);

  if (std::strcmp(keyword, "LOGFILE") == 0) {
    line.what = ConfigLine::What::LogFile;
    line.value = asWritten(value);
    return line;
  }
  if (std::strcmp(keyword, "ECHOAREA") == 0) {
    line.area.kind = SquishCfgArea::Kind::Echo;
  } else if (std::strcmp(keyword, "LOCALAREA") == 0) {
    line.area.kind = SquishCfgArea::Kind::Local;
  } else if (std::strcmp(keyword, "NETAREA") == 0) {
    line.area.kind = SquishCfgArea::Kind::Net;
  } else {
    return line;
  }
  line.what = ConfigLine::What::Area;
  char* tag = value;
  char* areaPath = SplitWord(tag);
  char* option = SplitWord(areaPath);
  // Options count only directly after the path: the first other word ends them.
  while (*option == '-') {
    if (option[1] == '$') {
      line.area.squish = true;
    } else if (option[1] == '0') {
      line.area.passthrough = true;
    }
    option = SplitWord(option);
  }
  line.area.tag = asWritten(tag);
  line.area.path = asWritten(areaPath);
  line.upTag = tag;
  line.upPath = areaPath;
  return line;
}

}  // namespace

size_t ReadSquishConfig(const std::string& path, size_t tossCount) {
  State& st = CurrentState();
  std::string up;
  const auto judge = [&](std::string& raw, int, bool filling, std::vector<std::string>&) {
    const ConfigLine line = ParseConfigLine(raw, up);
    if (line.what == ConfigLine::What::LogFile) {
      // A dry run writes no log: opening it would already create the file.
      // --log wins, even when it could not be opened.
      if (!st.log && !st.dryRun && st.logArg.empty()) OpenConfigLog(line.value);
      return Piece::Skip;
    }
    if (line.what != ConfigLine::What::Area) return Piece::Skip;
    const SquishCfgArea& a = line.area;
    const bool selects = (a.kind == SquishCfgArea::Kind::Echo && st.fEcho) ||
                         (a.kind == SquishCfgArea::Kind::Local && st.fLocal) ||
                         (a.kind == SquishCfgArea::Kind::Net && st.fNet);
    if (!selects) return Piece::Skip;
    if (tossCount != 0 && !TagInTossList(st, line.upTag.c_str(), tossCount)) return Piece::Skip;
    if (a.passthrough && !st.fPassthru) return Piece::Skip;

    if (filling)
      st.areas.push_back(AREAENTRY{line.upPath, a.path, a.squish ? AREA_SQUISH : AREA_MSGDIR});
    return Piece::Take;
  };
  const size_t count = ReadTwoPasses(
      path, kConfigLineMax, "No valid area definitions found\n",
      [&](size_t n) { RoomOrExit(st.areas, n, "Error allocating memory for area list\n"); }, judge);
  if (count == 0) return 0;

  std::vector<TOSSENTRY>().swap(st.toss);
  st.tossHeld = false;
  return count;
}

bool ListSquishConfigAreas(const std::string& path, std::vector<SquishCfgArea>& out,
                           std::string* error) {
  out.clear();
  std::unique_ptr<platform::TextReader> reader = OpenQuietly(path, error);
  if (!reader) return false;
  std::string piece;
  std::string up;
  while (ReadPiece(*reader, piece, kConfigLineMax)) {
    ConfigLine line = ParseConfigLine(piece, up);
    if (line.what == ConfigLine::What::Area) out.push_back(std::move(line.area));
  }
  return true;
}

size_t SelectAreaArgs(size_t tossCount) {
  State& st = CurrentState();
  // An area without a tag is one that no toss log can name.
  const auto selected = [&](const AREAARG& a) {
    return tossCount == 0 || (!a.tag.empty() && TagInTossList(st, a.tag.c_str(), tossCount));
  };
  size_t count = 0;
  for (const AREAARG& a : st.areaArgs) count += selected(a) ? 1 : 0;
  if (count == 0) {
    platform::CurrentEnv().WriteStderr("No valid area definitions found\n");
    return 0;
  }
  RoomOrExit(st.areas, count, "Error allocating memory for area list\n");
  for (const AREAARG& a : st.areaArgs) {
    if (selected(a)) st.areas.push_back(a.area);
  }
  std::vector<TOSSENTRY>().swap(st.toss);
  st.tossHeld = false;
  return count;
}

bool LoadFidoConfig(const std::string& path, FidoConfig& out, std::string* error) {
  const std::string tooLong = PathTooLong(path);
  if (!tooLong.empty()) {
    out = FidoConfig{};
    if (error != nullptr) *error = tooLong;
    return false;
  }
  return ReadFidoConfig(path, kFidoModule, out, error);
}

size_t ReadFidoConfigAreas(const std::string& path, size_t tossCount) {
  State& st = CurrentState();
  platform::Env& env = platform::CurrentEnv();
  FidoConfig cfg;
  std::string error;
  const bool read = LoadFidoConfig(path, cfg, &error);
  // What the reader passed over comes first: it met those lines before any fault.
  for (const std::string& warning : cfg.warnings) env.WriteStderr(warning + "\n");
  if (!read) {
    env.WriteStderr(error + "\n");
    return 0;
  }
  // The log opens where squish.cfg's LOGFILE would, before the areas are
  // chosen, so that a run that finds none still logs its Begin and End.
  // Unlike a LOGFILE, a log directory that cannot be written to is said: the
  // name is this program's own, not one a sysop wrote.
  if (!cfg.logFileDir.empty() && !st.log && !st.dryRun && st.logArg.empty()) {
    std::string name = cfg.logFileDir;
    if (name.back() != '/') name.push_back('/');
    name += "brackwen.log";
    if (!OpenLog(name)) env.WriteStderr(Format("Can't open log file \"%s\"\n", name.c_str()));
  }

  const auto selected = [&](const FidoArea& a) {
    // A passthrough area has no base to scan, /P or not.
    if (a.storage == FidoArea::Storage::Passthrough) return false;
    const bool kind = (a.kind == FidoArea::Kind::Echo && st.fEcho) ||
                      (a.kind == FidoArea::Kind::Local && st.fLocal) ||
                      (a.kind == FidoArea::Kind::Net && st.fNet);
    if (!kind || tossCount == 0) return kind;
    std::string up = a.tag;
    FoldUpper(up);
    return TagInTossList(st, up.c_str(), tossCount);
  };
  std::vector<bool> take(cfg.areas.size());
  size_t count = 0;
  for (size_t i = 0; i < cfg.areas.size(); ++i) {
    take[i] = selected(cfg.areas[i]);
    count += take[i] ? 1 : 0;
  }
  if (count == 0) {
    env.WriteStderr("No valid area definitions found\n");
    return 0;
  }
  RoomOrExit(st.areas, count, "Error allocating memory for area list\n");
  for (size_t i = 0; i < cfg.areas.size(); ++i) {
    if (!take[i]) continue;
    const FidoArea& a = cfg.areas[i];
    uint16_t type = AREA_MSGDIR;
    if (a.storage == FidoArea::Storage::Squish) type = AREA_SQUISH;
    if (a.storage == FidoArea::Storage::Jam) type = AREA_JAM;
    // Printed and logged in upper case but opened as written, as squish.cfg's
    // paths are; a relative one is taken from the current directory.
    std::string up = a.path;
    FoldUpper(up);
    st.areas.push_back(AREAENTRY{std::move(up), a.path, type});
  }
  std::vector<TOSSENTRY>().swap(st.toss);
  st.tossHeld = false;
  return count;
}

}  // namespace app
