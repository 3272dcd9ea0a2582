// The squish.cfg reader: the selected areas and the Squish log.
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/reader_util.h"
#include "platform/platform.h"

namespace app {
namespace {

// Opens the Squish log for appending; on success it gets an empty line and the
// Begin line. The name is the value as written, without trailing blanks and tabs.
void OpenLog(std::string name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty()) return;
  State& st = CurrentState();
  st.log = platform::CurrentEnv().AppendText(name);
  if (!st.log) return;
  st.logPath = name;
  st.log->Write("\n");
  LogLine('+', kBeginText);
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
  platform::Env& env = platform::CurrentEnv();
  size_t room = 0;
  size_t count = 0;
  std::string raw;
  std::string up;

  for (int pass = 0; pass < 2; ++pass) {
    const bool filling = pass == 1;
    count = 0;
    std::unique_ptr<platform::TextReader> reader = OpenForReading(path);
    if (!reader) return 0;

    while (ReadPiece(*reader, raw, kConfigLineMax)) {
      // The file may have grown since it was counted: never store past the room.
      if (filling && count >= room) break;
      CutAtLineFeed(raw);
      up = raw;
      FoldUpper(up);
      char* const base = up.data();
      // The folded line decides; the same bytes of the line as written are opened.
      const auto asWritten = [&](const char* q) {
        return raw.substr(static_cast<size_t>(q - base), std::strlen(q));
      };

      char* keyword = SkipBlanks(base);
      if (*keyword == '\0' || *keyword == ';') continue;
      char* value = SplitWord(keyword);

      if (std::strcmp(keyword, "LOGFILE") == 0) {
        // A dry run writes no log: opening it would already create the file.
        if (!st.log && !st.dryRun) OpenLog(asWritten(value));
        continue;
      }
      const bool selects = (std::strcmp(keyword, "ECHOAREA") == 0 && st.fEcho) ||
                           (std::strcmp(keyword, "LOCALAREA") == 0 && st.fLocal) ||
                           (std::strcmp(keyword, "NETAREA") == 0 && st.fNet);
      if (!selects) continue;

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
      if (skip != 0) continue;

      if (filling) st.areas.push_back(AREAENTRY{areaPath, asWritten(areaPath), type});
      ++count;
    }
    reader.reset();

    if (count == 0) {
      env.WriteStderr("No valid area definitions found\n");
      return 0;
    }
    if (!filling) {
      room = count;
      if (!AllocateTable(st.areas, count)) {
        env.WriteStderr("Error allocating memory for area list\n");
        Shutdown(5);
      }
    }
  }

  std::vector<TOSSENTRY>().swap(st.toss);
  st.tossHeld = false;
  return count;
}

}  // namespace app
