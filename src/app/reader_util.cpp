#include "app/reader_util.h"

#include "app/app.h"

namespace app {

std::unique_ptr<platform::TextReader> OpenForReading(const std::string& path) {
  platform::Env& env = platform::CurrentEnv();
  // Nothing is cut: a path the system cannot take is refused outright.
  if (path.size() > platform::kMaxPath) {
    env.WriteStderr(Format("Path too long (more than %zu characters): \"%s\"\n", platform::kMaxPath,
                           path.c_str()));
    return nullptr;
  }
  std::unique_ptr<platform::TextReader> reader = env.OpenText(path);
  if (!reader) env.WriteStderr(Format("Error opening \"%s\"\n", path.c_str()));
  return reader;
}

bool ReadPiece(platform::TextReader& reader, std::string& line, size_t maxChars) {
  if (!reader.ReadLine(line, maxChars)) return false;
  const size_t nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  return true;
}

void CutAtLineFeed(std::string& line) {
  const size_t lf = line.find('\n');
  if (lf != std::string::npos) line.resize(lf);
}

void FoldUpper(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

bool IsTrailSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace app
