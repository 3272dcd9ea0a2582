/*
 * Opens text files and reads them piece by piece for callers that build tables from them.
 * ReadTwoPasses drives the rest: it opens the file through OpenForReading once per pass, takes
 * pieces from ReadPiece and lets the caller's judge decide on each. The other helpers change or
 * test text and keep no state between calls.
 */
#include "app/reader_util.h"

#include "app/app.h"

namespace app {

// The limit is inclusive: a path of exactly kMaxPath characters is accepted.
std::string PathTooLong(const std::string& path) {
  // Nothing is cut: a path the system cannot take is refused outright.
  if (path.size() <= platform::kMaxPath) return "";
  return Format("Path too long (more than %zu characters): \"%s\"", platform::kMaxPath,
                path.c_str());
}

// PathTooLong sets *why to "" for a path that fits, so no earlier text survives a successful open.
std::unique_ptr<platform::TextReader> OpenQuietly(const std::string& path, std::string* why) {
  *why = PathTooLong(path);
  if (!why->empty()) return nullptr;
  std::unique_ptr<platform::TextReader> reader = platform::CurrentEnv().OpenText(path);
  if (!reader) *why = Format("Error opening \"%s\"", path.c_str());
  return reader;
}

std::unique_ptr<platform::TextReader> OpenForReading(const std::string& path) {
  std::string why;
  std::unique_ptr<platform::TextReader> reader = OpenQuietly(path, &why);
  if (!reader) platform::CurrentEnv().WriteStderr(why + "\n");
  return reader;
}

bool ReadPiece(platform::TextReader& reader, std::string& line, size_t maxChars) {
  if (!reader.ReadLine(line, maxChars)) return false;
  // A piece that starts with NUL becomes empty but still returns true, so an empty line does not
  // mean the end.
  const size_t nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  return true;
}

void CutAtLineFeed(std::string& line) {
  const size_t lf = line.find('\n');
  if (lf != std::string::npos) line.resize(lf);
}

void FoldUpper(std::string& text) {
  for (char& c : text) c = util::FoldAscii(c);
}

// Spelled out because isspace depends on the locale and is undefined for negative char values.
bool IsTrailSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t ReadTwoPasses(const std::string& path, size_t maxChars, const char* emptyText,
                     const std::function<void(size_t count)>& makeRoom,
                     const std::function<Piece(std::string& piece, int lineNo, bool filling,
                                               std::vector<std::string>& refusal)>& judge) {
  platform::Env& env = platform::CurrentEnv();
  size_t room = 0;
  size_t count = 0;
  std::string piece;
  std::vector<std::string> refusal;
  for (int pass = 0; pass < 2; ++pass) {
    const bool filling = pass == 1;
    // Restarted so that on the filling pass it can be compared with room.
    count = 0;
    int lineNo = 0;
    std::unique_ptr<platform::TextReader> reader = OpenForReading(path);
    if (!reader) return 0;

    while (ReadPiece(*reader, piece, maxChars)) {
      // The file may have grown since it was counted: never store past the room.
      if (filling && count >= room) break;
      // Counts pieces: a line longer than maxChars advances it more than once.
      ++lineNo;
      // While filling is false, makeRoom has not run yet, so judge must not store anything.
      const Piece verdict = judge(piece, lineNo, filling, refusal);
      if (verdict == Piece::Refuse) {
        reader.reset();
        for (const std::string& text : refusal) env.WriteStderr(text);
        return 0;
      }
      if (verdict == Piece::Take) ++count;
    }
    reader.reset();

    if (count == 0) {
      env.WriteStderr(emptyText);
      return 0;
    }
    if (!filling) {
      room = count;
      makeRoom(count);
    }
  }
  // The filling pass's count: 7 if 10 were counted but the file then shrank to 7.
  return count;
}

void OutOfMemoryExit(const char* text) {
  platform::CurrentEnv().WriteStderr(text);
  // Must not return, since this function is declared [[noreturn]].
  Shutdown(5);
}

}  // namespace app
