// Running the real program in a controlled setting, and building its input
// files byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct RunOptions {
  std::string cwd{};                  // the directory the program runs in
  std::vector<std::string> args{};    // after the program path
  std::optional<std::string> squish{};  // SQUISH, unset when empty optional
  std::optional<std::string> path{};    // PATH, unset when empty optional
  std::string program{};              // defaults to the built program
  std::vector<std::string> env{};     // more of the environment, NAME=VALUE each
};

struct RunResult {
  std::string out;
  std::string err;
  int code = -1;  // exit code, or 128 + signal number
};

// Runs the program with only SQUISH and PATH, the env given (and the
// sanitizers' options) in its environment and gives back everything it wrote
// and its exit code.
RunResult Run(const RunOptions& options);

// The program's banner as it opens standard output.
inline const char kBanner[] = "\nBrackwen 1.05, Global twit filter for Squish.\n\n";

// The log with each line's time replaced by "<time>". A line that does not have
// the log line's format comes back as "BAD LINE: " and the line.
std::string MaskLog(const std::string& content);

// Upper-cases ASCII letters, as the program does with configured paths.
std::string Upper(std::string text);

// The fields of a 190-byte stored-message header; strings are copied into
// their fields as far as they fit, unterminated when they fill them.
struct MsgHeader {
  std::string from{};
  std::string to{};
  std::string subject{};
  std::string date = "01 Jan 99  12:00:00";
  uint16_t timesRead = 0;
  uint16_t destNode = 0;
  uint16_t origNode = 0;
  uint16_t cost = 0;
  uint16_t origNet = 0;
  uint16_t destNet = 0;
  uint32_t written = 0;  // date word in the low half, time word in the high
  uint32_t arrived = 0;
  uint16_t replyTo = 0;
  uint16_t attrib = 0;
  uint16_t nextReply = 0;
};

// The bytes of a message file: the header, then the body.
std::string MsgFileBytes(const MsgHeader& header, const std::string& body);

// The bytes of the high-water message with the given mark, its ASCII date and
// both stamps left zero (compare with MaskHighWaterTimes applied).
std::string HighWaterBytes(uint16_t mark);
// The high-water message with its date field and stamps (offsets 144-183) zeroed.
std::string MaskHighWaterTimes(std::string bytes);

// The lines a run writes, as the tests expect them: a kill on standard
// output and in the log (its time masked as MaskLog does), the dry run's
// line, the End line and the total.
std::string KillLine(long long n, const std::string& word, const std::string& name);
std::string WouldKillLine(long long n, const std::string& word, const std::string& name);
std::string LogKillLine(const std::string& area, long long n, const std::string& word,
                        const std::string& name);
std::string EndLine(int n);
std::string TotalLine(int n);

}  // namespace e2e
