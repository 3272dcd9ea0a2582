// The squish.cfg reader: the selected areas and the Squish log; and the
// selection among the areas of --area, which replace squish.cfg.
#include <cstring>
#include <string>

#include "app/app.h"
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

size_t ReadSquishConfig(const std::string& path, size_t tossCount) {
  State& st = CurrentState();
  std::string up;
  const auto judge = [&](std::string& raw, int, bool filling, std::vector<std::string>&) {
    CutAtLineFeed(raw);
    up = raw;
    FoldUpper(up);
    char* const base = up.data();
    // The folded line decides; the same bytes of the line as written are opened.
    const auto asWritten = [&](const char* q) {
      return raw.substr(static_cast<size_t>(q - base), std::strlen(q));
    };

    char* keyword = SkipBlanks(base);
    if (*keyword == '\0' || *keyword == ';') return Piece::Skip;
    char* value = SplitWord(keyword);

    if (std::strcmp(keyword, "LOGFILE") == 0) {
      // A dry run writes no log: opening it would already create the file.
      // --log wins, even when it could not be opened.
      if (!st.log && !st.dryRun && st.logArg.empty()) OpenConfigLog(asWritten(value));
      return Piece::Skip;
    }
    const bool selects = (std::strcmp(keyword, "ECHOAREA") == 0 && st.fEcho) ||
                         (std::strcmp(keyword, "LOCALAREA") == 0 && st.fLocal) ||
                         (std::strcmp(keyword, "NETAREA") == 0 && st.fNet);
    if (!selects) return Piece::Skip;

    uint16_t type = AREA_MSGDIR;
    char* tag = value;
    char* areaPath = SplitWord(tag);
    char* option = SplitWord(areaPath);

    size_t skip = tossCount;
    if (tossCount != 0 && TagInTossList(st, tag, tossCount)) skip = 0;
    while (*option == '-') {
      if (option[1] == '$') {
        type = AREA_SQUISH;
      } else if (option[1] == '0') {
        if (!st.fPassthru) ++skip;
      }
      option = SplitWord(option);
    }
    if (skip != 0) return Piece::Skip;

    if (filling) st.areas.push_back(AREAENTRY{areaPath, asWritten(areaPath), type});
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

}  // namespace app
