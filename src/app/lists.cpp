// The twit list and toss log readers.
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/reader_util.h"
#include "platform/platform.h"

namespace app {
namespace {

// Reads the twit list and the toss log into the vectors of CurrentState(). Each reader gives
// ReadTwoPasses a callback that makes room for n entries and a judge that answers Skip, Take or
// Refuse for a line. A judge stores an entry only when filling is set, and its answer does not
// depend on that flag.
bool KindWordValid(const char* word) {
  if (word[0] == '\0' || word[1] != '\0') return false;
  const char c = word[0];
  const char k = util::FoldAscii(c);
  return k == 'T' || k == 'F' || k == 'B' || k == 'A' || k == 'S';
}

// Strips trailing white space, never going before start.
void TrimTrailing(char* start) {
  size_t n = std::strlen(start);
  while (n > 0 && IsTrailSpace(start[n - 1])) --n;
  start[n] = '\0';
}

}  // namespace

size_t ReadTwitList(const std::string& path) {
  State& st = CurrentState();
  std::string work;
  const auto judge = [&](std::string& raw, int lineNo, bool filling,
                         std::vector<std::string>& refusal) {
    // The cuts below write into the buffer, so they work on a copy; raw is still needed whole for
    // the refusal text.
    work = raw;
    CutAtLineFeed(work);
    char* const base = work.data();
    if (*base == '\0') return Piece::Skip;
    char* p = SkipBlanks(base);
    if (*p == ';') return Piece::Skip;
    if (char* semi = std::strchr(p, ';')) *semi = '\0';
    char* name = SplitWord(p);
    TrimTrailing(name);

    const char kind = KindWordValid(p) ? util::FoldAscii(p[0]) : '\0';
    ADDRPATTERN addr;
    // The tests run in order, so an address is parsed only for kind A with a name present.
    if (kind == '\0' || *name == '\0' || (kind == 'A' && !ParseAddrPattern(name, &addr))) {
      refusal = {Format("Invalid line (%d) in \"%s\"\n", lineNo, path.c_str()), raw};
      return Piece::Refuse;
    }
    if (filling) {
      // The entry holds the name twice: cut to kTwitNameMax here, and in full beside it.
      std::string kept(name);
      if (kept.size() > kTwitNameMax) kept.resize(kTwitNameMax);
      st.twits.push_back(TWITENTRY{std::move(kept), kind, std::string(name), addr});
    }
    return Piece::Take;
  };
  return ReadTwoPasses(
      path, kListLineMax, "No valid twit definitions found\n",
      [&](size_t n) { RoomOrExit(st.twits, n, "Error allocating memory for twits list\n"); }, judge);
}

size_t ReadTossLog(const std::string& path) {
  State& st = CurrentState();
  const auto judge = [&](std::string& line, int, bool filling, std::vector<std::string>&) {
    // Nothing is refused here, so the line can be changed in place.
    if (filling) {
      CutAtLineFeed(line);
      FoldUpper(line);
      char* tag = SkipBlanks(line.data());
      TrimTrailing(tag);
      st.toss.push_back(TOSSENTRY{std::string(tag)});
    }
    return Piece::Take;
  };
  return ReadTwoPasses(
      path, kListLineMax, "The toss log appears to be empty\n",
      [&](size_t n) {
        RoomOrExit(st.toss, n, "Error allocating memory for toss log\n");
        st.tossHeld = true;
      },
      judge);
}

}  // namespace app
