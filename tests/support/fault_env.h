// An Env for tests that forwards every call to platform::PosixEnv() and fails the
// calls it is told to, so that error paths above the platform layer can be shown.
//
//   testsupport::FaultEnv env;
//   testsupport::ScopedEnv use(env);                  // CurrentEnv() is env until scope end
//   env.Add({.op = testsupport::FaultOp::Read, .suffix = ".sqi", .nth = 2});
//   env.Add({.op = testsupport::FaultOp::Write, .suffix = "5.msg", .shortCount = 10});
//   env.Add({.op = testsupport::FaultOp::LockedElsewhere, .suffix = ".sqd", .times = -1});
//
// A rule counts the calls of its kind whose path ends with its suffix (compared
// exactly, byte for byte; "" matches every path), from 1 when the rule is added.
// Calls number nth to nth + times - 1 are hit (times -1: every call from nth on).
// A hit call:
//   Read/Write with shortCount >= 0: really moves min(count, shortCount) bytes and
//     reports that count (a short read or write);
//   Read/Write/Seek with shortCount < 0: returns -1, nothing moved;
//   SetLength/LockRange/UnlockRange/Sync: returns false, nothing changed;
//   LockedElsewhere: answers true without asking the system;
//   Open/Create/OpenText/AppendText: returns nullptr, nothing opened or created;
//   Remove/Rename/MakeDirectory/FindMatching/Stat/ListFiles: returns false, nothing changed.
// Every failure sets platform::LastError() to the rule's err (default Other;
// LockRange hits usually want IoErr::AccessDenied).
// File calls match on the path given to Open/Create, so a file's rules apply to
// every call on it. Files opened through a FaultEnv keep its rules alive, so they
// may outlive it.
//
// Crash simulation: with RecordChanges on, every change that reaches a file
// through this Env (a write with the bytes really written, a length set, a
// creation) is kept in order, and so is every successful Sync (the point up
// to which a power loss cannot undo that file's changes); Changes() gives them
// for replaying a prefix.
//
// Besides faults: calls are counted per kind and path suffix (Calls), sleeps can
// be skipped and summed (SkipSleeps, SleptMs), the clock can be fixed (SetNow),
// and stdout/stderr can be captured instead of written (CaptureOutput).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace testsupport {

enum class FaultOp {
  Read,
  Write,
  Seek,
  SetLength,
  LockRange,
  UnlockRange,
  LockedElsewhere,
  Open,
  Create,
  Remove,
  MakeDirectory,
  OpenText,
  AppendText,
  FindMatching,  // matched against the pattern
  Stat,
  ListFiles,     // matched against the pattern
  Rename,        // matched against the new name
  Sync,
};

struct Fault {
  FaultOp op = FaultOp::Read;
  std::string suffix;                            // path ends with this; "" = any path
  int nth = 1;                                   // first matching call hit (1-based)
  int times = 1;                                 // calls hit from nth on; -1 = all
  platform::IoErr err = platform::IoErr::Other;  // LastError() of a hit call
  int64_t shortCount = -1;                       // Read/Write: >= 0 gives a short count
};

// One change to a file, as it reached the system.
struct FileChange {
  enum class Kind { Write, SetLength, Create, Sync };
  Kind kind = Kind::Write;
  std::string path;    // as given to Open/Create
  uint64_t offset = 0; // Write: where it began; SetLength: the new length
  std::string data;    // Write: the bytes really written
};

// Applies changes[0..count) to the files they were made to, with the path
// prefix `from` replaced by `to` (copies of the files as they were before);
// with torn, also the first half of the bytes of changes[count] (a write cut
// short by the crash). With lose (a path suffix), the changes to those files
// that no later Sync of the same file made durable are left out: a power loss
// at that point.
void ApplyChanges(const std::vector<FileChange>& changes, size_t count, bool torn,
                  const std::string& from, const std::string& to,
                  const std::vector<std::string>& lose = {});

class FaultEnv : public platform::Env {
 public:
  FaultEnv();
  ~FaultEnv() override;
  FaultEnv(const FaultEnv&) = delete;
  FaultEnv& operator=(const FaultEnv&) = delete;

  // Adds a rule; several rules may hit the same call (the first added wins).
  void Add(Fault fault);
  // Drops every rule (counts, the clock, sleeps and captures stay).
  void ClearFaults();
  // Calls of this kind seen so far (hit or not) whose path ends with suffix.
  int Calls(FaultOp op, std::string_view suffix = "") const;
  // ListFiles calls so far that did not ask for the files' lengths.
  int ListingsWithoutLengths() const;

  // Starts (or stops) keeping every file change; starting forgets earlier ones.
  void RecordChanges(bool on);
  const std::vector<FileChange>& Changes() const;

  // With skip, SleepMs returns at once; SleptMs sums every SleepMs asked for.
  void SkipSleeps(bool skip);
  int64_t SleptMs() const;
  // LocalNow answers this time from now on (nullopt: the real clock again).
  void SetNow(std::optional<platform::BrokenTime> now);
  // With capture, WriteStdout/WriteStderr append to Stdout()/Stderr() instead.
  void CaptureOutput(bool capture);
  const std::string& Stdout() const;
  const std::string& Stderr() const;

  // platform::Env
  std::unique_ptr<platform::File> Open(const std::string& path, platform::Access access) override;
  std::unique_ptr<platform::File> Create(const std::string& path) override;
  bool Remove(const std::string& path) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool MakeDirectory(const std::string& path) override;
  std::unique_ptr<platform::TextReader> OpenText(const std::string& path) override;
  std::unique_ptr<platform::TextAppender> AppendText(const std::string& path) override;
  bool ReadStdin(std::string& out) override;
  void WriteStdout(std::string_view text) override;
  void WriteStderr(std::string_view text) override;
  bool FindMatching(const std::string& pattern, uint16_t attrMask,
                    std::vector<platform::DirEntry>& out) override;
  bool Stat(const std::string& path, platform::DirEntry& out) override;
  bool ListFiles(const std::string& pattern, std::vector<platform::DirEntry>& out,
                 Lengths lengths = Lengths::Wanted) override;
  platform::BrokenTime LocalNow() override;
  platform::BrokenTime LocalTimeOf(int64_t secondsSinceEpoch) override;
  void SleepMs(int milliseconds) override;
  std::string SelfPath(const char* argv0) override;
  std::optional<std::string> GetEnv(const char* name) override;
  std::string SearchPath(const std::string& fileName) override;
  [[noreturn]] void Exit(int code) override;
  void HoldInterrupts(bool hold) override;

  struct State;  // shared with the files it opened

 private:
  std::shared_ptr<State> state_;
};

// Puts env in place for the lifetime of this object, then restores the Env that
// was in place before.
class ScopedEnv {
 public:
  explicit ScopedEnv(platform::Env& env) : previous_(platform::SetEnv(&env)) {}
  ~ScopedEnv() { platform::SetEnv(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  platform::Env* previous_;
};

}  // namespace testsupport
