/*
 * Runs a program in a child process with an environment built from scratch, and makes the bytes
 * and text lines that its results are compared with. Run collects both output streams until they
 * close, then waits for the exit status. MaskLog and MaskHighWaterTimes blank out the times, so
 * that a log can be compared with the text from LogKillLine and EndLine, and a message with the
 * bytes from HighWaterBytes. The header layout is kept in one place, MsgFileBytes.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace {

// Stores the low byte first whatever the host's byte order: 0x010D at 186 puts 0D at 186 and 01 at
// 187. The string must already reach that far.
void PutU16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

void PutU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Replaces as many characters as it writes, so the header keeps its length and later offsets hold.
// A shorter text leaves the zeros behind it; a longer one is cut at width.
void PutText(std::string& s, size_t at, size_t width, const std::string& text) {
  s.replace(at, text.size() < width ? text.size() : width, text.substr(0, width));
}

}  // namespace

RunResult Run(const RunOptions& options) {
  const std::string program = options.program.empty() ? BRACKWEN_BIN : options.program;
  std::vector<std::string> envStrings;
  if (options.squish) envStrings.push_back("SQUISH=" + *options.squish);
  if (options.path) envStrings.push_back("PATH=" + *options.path);
  envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) envStrings.push_back(std::string(name) + "=" + v);
  }
  // The pointers are taken after the last push_back on envStrings, since growth could move the
  // strings and leave them dangling. argv is built the same way.
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    // The child leaves by _exit so that it does not flush stdio buffers copied from the parent.
    // 126 stands for a directory that could not be entered, 127 for a program that could not be
    // started.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, read would not report end of file and the loop below would
  // not finish.
  close(outPipe[1]);
  close(errPipe[1]);

  RunResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are watched together: a child blocked on one full pipe could not finish while the
  // parent waited on the other.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll passes over a negative descriptor and sets its revents to 0.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by signal 11 gives 139.
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.code = 128 + WTERMSIG(status);
  return result;
}

std::string MaskLog(const std::string& content) {
  static const std::regex kLine(
      "([+:!]) (0[1-9]|[12][0-9]|3[01]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] BRKW (.*)");
  std::string out;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    const bool terminated = end != std::string::npos;
    if (!terminated) end = content.size();
    const std::string line = content.substr(start, end - start);
    std::smatch m;
    if (line.empty()) {
      out += "";
    } else if (std::regex_match(line, m, kLine)) {
      out += m[1].str() + " <time> BRKW " + m[5].str();
    } else {
      out += "BAD LINE: " + line;
    }
    if (terminated) out += "\n";
    else out += "<no line end>";
    start = end + 1;
  }
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string MsgFileBytes(const MsgHeader& h, const std::string& body) {
  // The text fields take 164 bytes, six 16-bit fields bring that to 176, the two stamps to 184 and
  // three more 16-bit fields to 190.
  std::string s(190, '\0');
  PutText(s, 0, 36, h.from);
  PutText(s, 36, 36, h.to);
  PutText(s, 72, 72, h.subject);
  PutText(s, 144, 20, h.date);
  PutU16(s, 164, h.timesRead);
  PutU16(s, 166, h.destNode);
  PutU16(s, 168, h.origNode);
  PutU16(s, 170, h.cost);
  PutU16(s, 172, h.origNet);
  PutU16(s, 174, h.destNet);
  PutU32(s, 176, h.written);
  PutU32(s, 180, h.arrived);
  PutU16(s, 184, h.replyTo);
  PutU16(s, 186, h.attrib);
  PutU16(s, 188, h.nextReply);
  return s + body;
}

std::string HighWaterBytes(uint16_t mark) {
  const std::string name = "-=|\xFFZudadeDiru\xFF|=-";
  MsgHeader h;
  h.from = name;
  h.to = name;
  h.subject = "High wadda' mark";
  h.date = "";
  // The mark lands in bytes 184-185, just past the range MaskHighWaterTimes zeroes, so a masked
  // comparison still checks it.
  h.replyTo = mark;
  h.attrib = 0x010D;
  std::string text = "NOECHO\r\rPlease ignore.  This message is only used by the ZudadeDiru system to store\r"
                     "the high water mark for each conference area.";
  text += std::string(27, '\r');
  text += "(Gribb was here!)\r\r\r";
  text.push_back('\0');
  return MsgFileBytes(h, text);
}

std::string MaskHighWaterTimes(std::string bytes) {
  if (bytes.size() >= 184) std::fill(bytes.begin() + 144, bytes.begin() + 184, '\0');
  return bytes;
}

std::string KillLine(long long n, const std::string& word, const std::string& name) {
  return "   Kill #" + std::to_string(n) + " - " + word + " \"" + name + "\"\n";
}

std::string WouldKillLine(long long n, const std::string& word, const std::string& name) {
  return "   Would kill #" + std::to_string(n) + " - " + word + " \"" + name + "\"\n";
}

std::string LogKillLine(const std::string& area, long long n, const std::string& word,
                        const std::string& name) {
  return ": <time> BRKW (" + area + " #" + std::to_string(n) + ") " + word + " \"" + name + "\"\n";
}

std::string EndLine(int n) { return "+ <time> BRKW End.  " + std::to_string(n) + " messages killed\n"; }

std::string TotalLine(int n) { return "\n" + std::to_string(n) + " messages killed\n"; }

}  // namespace e2e
