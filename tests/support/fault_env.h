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
// for replaying a prefix, and PowerLoss (below) gives the states a power
// loss may leave.
//
// Besides faults: calls are counted per kind and path suffix (Calls), syncs can
// be skipped (SkipSyncs), sleeps can be skipped and summed (SkipSleeps,
// SleptMs), the clock can be fixed (SetNow), and stdout/stderr can be captured
// instead of written (CaptureOutput).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

// Power loss at a crash point: changes[0..point) were issued, and for each
// file the changes after its last Sync before the point had not reached the
// disk for sure. The disk may have kept any subset of them, in any order (a
// later write kept, an earlier one lost), and of a write any subset of its
// 512-byte pieces (cut at file offsets that are multiples of 512: a sector is
// written whole or not at all). A length change or a creation is one piece,
// kept or lost like a write. Changes made durable by a later Sync before the
// point always survive.
//
//   testsupport::PowerLoss loss(env.Changes(), k);
//   for (const testsupport::KeptPieces& kept : loss.States({.seed = 7})) {
//     ...copy the files as they were before the recording to `to`...
//     loss.Apply(kept, recorded, to);
//     ...judge; loss.Describe(kept) says which pieces were lost...
//   }
struct UnsyncedPiece {
  size_t change = 0;    // index into the changes
  uint64_t offset = 0;  // Write: file offset of the piece; SetLength: the new length
  uint64_t length = 0;  // Write: bytes in the piece; 0 for SetLength and Create
};

// One bit per unsynced piece, in the order of PowerLoss::Pieces(): kept or lost.
using KeptPieces = std::vector<bool>;

struct PowerLossOptions {
  size_t exhaustiveUpTo = 10;  // every subset when there are no more pieces than this (<= 20)
  // Otherwise: keep all, keep none, drop exactly one piece, keep exactly one,
  // keep only the last change's pieces (each list of singles cut to
  // maxSingles, spread evenly), and `random` seeded subsets.
  size_t maxSingles = 64;
  size_t random = 16;
  uint64_t seed = 1;
};

class PowerLoss {
 public:
  // changes must outlive this object.
  PowerLoss(const std::vector<FileChange>& changes, size_t point);

  size_t point() const { return point_; }
  // The unsynced pieces in the order their changes were issued.
  const std::vector<UnsyncedPiece>& Pieces() const { return pieces_; }
  // The states to try at this point, without repeats; the same for the same
  // options (the random ones are drawn from seed and point).
  std::vector<KeptPieces> States(const PowerLossOptions& opt = {}) const;
  // Applies changes[0..point) with only the kept unsynced pieces to the files
  // they were made to, with the path prefix `from` replaced by `to` (copies of
  // the files as they were before the first change). A file that no kept
  // change reaches is left as it is (one that did not exist is not made).
  void Apply(const KeptPieces& kept, const std::string& from, const std::string& to) const;
  // The same in memory: from the files' bytes before the first change (by the
  // paths the changes name; a path missing there did not exist), the bytes of
  // each file that a kept change reaches.
  std::map<std::string, std::string> Result(const KeptPieces& kept,
                                            const std::map<std::string, std::string>& before) const;
  // The lost pieces in words ("crash after 37 of 120 changes; lost 3 of 9
  // unsynced pieces: change 12 write of 28 bytes at 1024 to x.sqd; change 30
  // write of 1200 bytes at 0 (pieces at 512,1024) to x.sqi"); past the
  // eighth lost change, only how many more.
  std::string Describe(const KeptPieces& kept) const;

 private:
  std::map<std::string, std::string> Result(
      const KeptPieces& kept,
      const std::function<std::optional<std::string>(const std::string&)>& load) const;

  const std::vector<FileChange>& changes_;
  size_t point_;
  std::vector<UnsyncedPiece> pieces_;
  std::vector<bool> synced_;  // per change before the point
};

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

  // With skip, Sync answers true at once without asking the system (a test
  // that replays many states needs no durability); it is still recorded.
  void SkipSyncs(bool skip);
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
