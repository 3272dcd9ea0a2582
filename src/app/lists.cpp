// The twit list and toss log readers.
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/reader_util.h"
#include "platform/platform.h"

namespace app {
namespace {

bool KindWordValid(const char* word) {
  if (word[0] == '\0' || word[1] != '\0') return false;
  const char c = word[0];
  return c == 'T' || c == 't' || c == 'F' || c == 'f' || c == 'B' || c == 'b';
}

char UpperKind(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Strips trailing white space, never going before start.
void TrimTrailing(char* start) {
  size_t n = std::strlen(start);
  while (n > 0 && IsTrailSpace(start[n - 1])) --n;
  start[n] = '\0';
}

}  // namespace

size_t ReadTwitList(const std::string& path) {
  State& st = CurrentState();
  platform::Env& env = platform::CurrentEnv();
  size_t room = 0;
  size_t count = 0;
  std::string raw;
  std::string work;

  for (int pass = 0; pass < 2; ++pass) {
    const bool filling = pass == 1;
    count = 0;
    int lineNo = 0;
    std::unique_ptr<platform::TextReader> reader = OpenForReading(path);
    if (!reader) return 0;

    while (ReadPiece(*reader, raw, kListLineMax)) {
      if (filling && count >= room) break;
      ++lineNo;
      work = raw;
      CutAtLineFeed(work);
      char* const base = work.data();
      if (*base == '\0') continue;
      char* p = SkipBlanks(base);
      if (*p == ';') continue;
      if (char* semi = std::strchr(p, ';')) *semi = '\0';
      char* name = SplitWord(p);
      TrimTrailing(name);

      if (!KindWordValid(p) || *name == '\0') {
        reader.reset();
        env.WriteStderr(Format("Invalid line (%d) in \"%s\"\n", lineNo, path.c_str()));
        env.WriteStderr(raw);
        return 0;
      }
      if (filling) {
        std::string kept(name);
        if (kept.size() > kTwitNameMax) kept.resize(kTwitNameMax);
        st.twits.push_back(TWITENTRY{std::move(kept), UpperKind(p[0])});
      }
      ++count;
    }
    reader.reset();

    if (count == 0) {
      env.WriteStderr("No valid twit definitions found\n");
      return 0;
    }
    if (!filling) {
      room = count;
      if (!AllocateTable(st.twits, count)) {
        env.WriteStderr("Error allocating memory for twits list\n");
        Shutdown(5);
      }
    }
  }
  return count;
}

size_t ReadTossLog(const std::string& path) {
  State& st = CurrentState();
  platform::Env& env = platform::CurrentEnv();
  size_t room = 0;
  size_t count = 0;
  std::string line;

  for (int pass = 0; pass < 2; ++pass) {
    const bool filling = pass == 1;
    count = 0;
    std::unique_ptr<platform::TextReader> reader = OpenForReading(path);
    if (!reader) return 0;

    while (ReadPiece(*reader, line, kListLineMax)) {
      if (filling) {
        if (count >= room) break;
        CutAtLineFeed(line);
        FoldUpper(line);
        char* tag = SkipBlanks(line.data());
        TrimTrailing(tag);
        st.toss.push_back(TOSSENTRY{std::string(tag)});
      }
      ++count;
    }
    reader.reset();

    if (count == 0) {
      env.WriteStderr("The toss log appears to be empty\n");
      return 0;
    }
    if (!filling) {
      room = count;
      if (!AllocateTable(st.toss, count)) {
        env.WriteStderr("Error allocating memory for toss log\n");
        Shutdown(5);
      }
      st.tossHeld = true;
    }
  }
  return count;
}

}  // namespace app
