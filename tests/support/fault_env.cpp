/*
 * Wraps the real POSIX Env so that chosen calls fail, and turns a recorded list of file changes
 * into the contents a crash or power loss could leave. A call that can be failed goes through
 * State::Hit first, which counts it and picks the rule that applies; the real call follows only
 * when none does, or in shortened form for a read or write. The env and the files it opened share
 * one State, so rules, counts and the change log cover both. ApplyChanges replays a prefix of that
 * log, while PowerLoss cuts the unsynced part into pieces, proposes subsets of them and rebuilds
 * the files for a given subset. A subset fits only a PowerLoss with the same list and point,
 * because its bits follow that object's piece order.
 */
#include "support/fault_env.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace testsupport {

struct FaultEnv::State {
  struct Rule {
    Fault fault;
    int seen = 0;  // matching calls so far
  };
  std::vector<Rule> rules;
  std::map<std::pair<FaultOp, std::string>, int> calls;  // per kind and path
  bool skipSleeps = false;
  bool skipSyncs = false;
  int64_t slept = 0;
  std::optional<platform::BrokenTime> now;
  bool capture = false;
  std::string out;
  std::string err;
  bool record = false;
  std::vector<FileChange> changes;
  int listingsWithoutLengths = 0;

  static bool EndsWith(std::string_view path, std::string_view suffix) {
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  // Counts the call and returns the rule that hits it, if any.
  const Fault* Hit(FaultOp op, const std::string& path) {
    ++calls[{op, path}];
    // Points into rules, so the result is good only until a rule is added or the rules are
    // cleared; callers use it within the one call.
    const Fault* hit = nullptr;
    for (Rule& rule : rules) {
      if (rule.fault.op != op || !EndsWith(path, rule.fault.suffix)) continue;
      // A matching rule counts the call even when an earlier rule has already hit it, which is why
      // the loop does not stop at the first hit. With nth 2 and times 3, calls 2, 3 and 4 are in
      // range (n < 5); a negative times has no upper end.
      int n = ++rule.seen;
      bool inRange = n >= rule.fault.nth && (rule.fault.times < 0 || n < rule.fault.nth + rule.fault.times);
      if (inRange && hit == nullptr) hit = &rule.fault;
    }
    if (hit != nullptr) platform::SetLastError(hit->err);
    return hit;
  }
};

namespace {

using platform::Access;
using platform::Whence;

// Each method asks Hit before it touches inner_, so a call that fails outright leaves the file and
// its position as they were. path_ stays the name given at opening, even if the file is renamed
// later, and is the name the log uses.
class FaultFile final : public platform::File {
 public:
  FaultFile(std::unique_ptr<platform::File> inner, std::string path,
            std::shared_ptr<FaultEnv::State> state)
      : inner_(std::move(inner)), path_(std::move(path)), state_(std::move(state)) {}

  int64_t Read(void* buf, size_t count) override {
    if (const Fault* f = state_->Hit(FaultOp::Read, path_)) {
      if (f->shortCount < 0) return -1;
      return inner_->Read(buf, std::min<size_t>(count, static_cast<size_t>(f->shortCount)));
    }
    return inner_->Read(buf, count);
  }
  int64_t Write(const void* buf, size_t count) override {
    // The position must be taken before the write moves it, as the log needs the offset where the
    // bytes began. Asking inner_ directly keeps this out of the Seek counts and out of reach of
    // Seek rules.
    const int64_t at = inner_->Seek(0, Whence::Current);
    int64_t moved;
    if (const Fault* f = state_->Hit(FaultOp::Write, path_)) {
      if (f->shortCount < 0) return -1;
      moved = inner_->Write(buf, std::min<size_t>(count, static_cast<size_t>(f->shortCount)));
    } else {
      moved = inner_->Write(buf, count);
    }
    // What is logged is moved, not count: a write of 100 bytes cut to a shortCount of 10 is
    // recorded as 10 bytes, so a replay holds just what reached the file. A write that failed or
    // moved nothing leaves no entry.
    if (moved > 0 && state_->record) {
      state_->changes.push_back({FileChange::Kind::Write, path_, static_cast<uint64_t>(at),
                                 std::string(static_cast<const char*>(buf), static_cast<size_t>(moved))});
    }
    return moved;
  }
  int64_t Seek(int64_t offset, Whence whence) override {
    if (state_->Hit(FaultOp::Seek, path_)) return -1;
    return inner_->Seek(offset, whence);
  }
  bool SetLength(uint64_t length) override {
    if (state_->Hit(FaultOp::SetLength, path_)) return false;
    const bool done = inner_->SetLength(length);
    if (done && state_->record) state_->changes.push_back({FileChange::Kind::SetLength, path_, length, {}});
    return done;
  }
  bool Sync() override {
    if (state_->Hit(FaultOp::Sync, path_)) return false;
    // Rules are checked above, so a Sync rule still fails the call while syncs are skipped. A
    // skipped sync counts as done, and the log then treats the file's earlier changes as durable.
    const bool done = state_->skipSyncs || inner_->Sync();
    if (done && state_->record) state_->changes.push_back({FileChange::Kind::Sync, path_, 0, {}});
    return done;
  }
  bool LockRange(uint64_t offset, uint64_t length) override {
    if (state_->Hit(FaultOp::LockRange, path_)) return false;
    return inner_->LockRange(offset, length);
  }
  bool UnlockRange(uint64_t offset, uint64_t length) override {
    if (state_->Hit(FaultOp::UnlockRange, path_)) return false;
    return inner_->UnlockRange(offset, length);
  }
  bool LockedElsewhere(uint64_t offset, uint64_t length) override {
    if (state_->Hit(FaultOp::LockedElsewhere, path_)) return true;
    return inner_->LockedElsewhere(offset, length);
  }

 private:
  std::unique_ptr<platform::File> inner_;
  std::string path_;
  std::shared_ptr<FaultEnv::State> state_;
};

platform::Env& Real() { return platform::PosixEnv(); }

}  // namespace

FaultEnv::FaultEnv() : state_(std::make_shared<State>()) {}
FaultEnv::~FaultEnv() = default;

void FaultEnv::Add(Fault fault) { state_->rules.push_back({std::move(fault), 0}); }
void FaultEnv::ClearFaults() { state_->rules.clear(); }

int FaultEnv::Calls(FaultOp op, std::string_view suffix) const {
  int total = 0;
  // The counters are kept per full path, so one suffix may gather several of them: ".sqd" adds up
  // the calls on every file ending that way.
  for (const auto& [key, count] : state_->calls) {
    if (key.first == op && State::EndsWith(key.second, suffix)) total += count;
  }
  return total;
}

int FaultEnv::ListingsWithoutLengths() const { return state_->listingsWithoutLengths; }

void ApplyChanges(const std::vector<FileChange>& changes, size_t count, bool torn,
                  const std::string& from, const std::string& to,
                  const std::vector<std::string>& lose) {
  // Tells whether change i is dropped: its file is among those in lose and no Sync of that same
  // path comes after it and before count. A Sync at count or later had not happened yet at the
  // crash. A torn change has nothing after it to look at, so it is dropped whenever its file is in
  // lose.
  auto lost = [&](size_t i) {
    const std::string& path = changes[i].path;
    bool losing = false;
    for (const std::string& suffix : lose) losing = losing || FaultEnv::State::EndsWith(path, suffix);
    if (!losing) return false;
    for (size_t j = i + 1; j < count && j < changes.size(); ++j)
      if (changes[j].kind == FileChange::Kind::Sync && changes[j].path == path) return false;
    return true;
  };
  // With count 5 and torn set, i runs up to 5 and change 5 is the torn one. The second bound
  // allows a count at or past the end of the list.
  for (size_t i = 0; i < count + (torn ? 1 : 0) && i < changes.size(); ++i) {
    const FileChange& c = changes[i];
    if (c.kind == FileChange::Kind::Sync || lost(i)) continue;
    // The prefix is dropped by its length and not compared, so every path in the list has to begin
    // with from.
    const std::string path = to + c.path.substr(from.size());
    // A creation makes a file that may not be there yet.
    std::string bytes = c.kind == FileChange::Kind::Create ? "" : ReadFile(path);
    if (c.kind == FileChange::Kind::SetLength) {
      bytes.resize(c.offset, '\0');
    } else if (c.kind == FileChange::Kind::Write) {
      // Only a write is halved, rounding down: 7 bytes leave 3. A length change or a creation at
      // index count is applied whole.
      const std::string data = i == count ? c.data.substr(0, c.data.size() / 2) : c.data;
      // replace throws when the offset lies past the end, so the string grows first. Writing 10
      // bytes at 200 to a file of 100 gives 210 bytes, with zeros from 100 to 199.
      if (bytes.size() < c.offset + data.size()) bytes.resize(c.offset + data.size(), '\0');
      bytes.replace(c.offset, data.size(), data);
    } else {
      bytes.clear();
    }
    WriteFile(path, bytes);
  }
}

namespace {

constexpr uint64_t kSector = 512;

// A small generator with a fixed sequence everywhere (splitmix64), so that a
// failing state can be named by its seed.
class Mix {
 public:
  explicit Mix(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t s_;
};

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Works in two passes: the backward one marks the changes that a later Sync made durable, the
// forward one cuts the others into pieces. pieces_ therefore comes out in change order, which
// Result and Describe need to walk both lists side by side. synced_ takes its size from point_, so
// point_ must stay declared before it.
PowerLoss::PowerLoss(const std::vector<FileChange>& changes, size_t point)
    : changes_(changes), point_(std::min(point, changes.size())), synced_(point_, false) {
  std::map<std::string, bool> syncLater;  // a Sync of the file follows, before the point
  for (size_t i = point_; i-- > 0;) {
    const FileChange& c = changes_[i];
    if (c.kind == FileChange::Kind::Sync) {
      syncLater[c.path] = true;
      // Marking the Sync itself keeps the next loop from making a piece of it.
      synced_[i] = true;
    } else {
      synced_[i] = syncLater[c.path];
    }
  }
  for (size_t i = 0; i < point_; ++i) {
    const FileChange& c = changes_[i];
    if (synced_[i]) continue;
    if (c.kind != FileChange::Kind::Write) {
      pieces_.push_back({i, c.offset, 0});
      continue;
    }
    const uint64_t end = c.offset + c.data.size();
    for (uint64_t at = c.offset; at < end;) {
      // Ends the piece at the next sector boundary or at the end of the write. A write of 1200
      // bytes at 100 gives pieces at 100 (412 bytes), 512 (512 bytes) and 1024 (276 bytes).
      const uint64_t next = std::min(end, (at / kSector + 1) * kSector);
      pieces_.push_back({i, at, next - at});
      at = next;
    }
  }
}

std::vector<KeptPieces> PowerLoss::States(const PowerLossOptions& opt) const {
  const size_t n = pieces_.size();
  std::vector<KeptPieces> out;
  std::set<KeptPieces> seen;
  // seen only spots repeats; out keeps the states in the order they were proposed.
  auto add = [&](KeptPieces k) {
    if (seen.insert(k).second) out.push_back(std::move(k));
  };
  // The cap of 20 holds the list to about a million states, whatever the options ask for. With no
  // pieces this yields the one empty state and returns, so the code below can count on at least
  // one piece.
  if (n <= std::min<size_t>(opt.exhaustiveUpTo, 20)) {
    for (uint64_t mask = 0; mask < (uint64_t{1} << n); ++mask) {
      KeptPieces k(n);
      for (size_t b = 0; b < n; ++b) k[b] = ((mask >> b) & 1) != 0;
      add(std::move(k));
    }
    return out;
  }
  add(KeptPieces(n, true));
  add(KeptPieces(n, false));
  // Which pieces get a single drop or keep: all of them, or an even spread
  // that always includes the first and the last.
  std::vector<size_t> singles;
  // At least 2, since the spread below divides by most - 1.
  const size_t most = std::max<size_t>(opt.maxSingles, 2);
  if (n <= most) {
    for (size_t i = 0; i < n; ++i) singles.push_back(i);
  } else {
    // With 13 pieces and most 4 this picks 0, 4, 8 and 12. As n is larger than most here, no index
    // comes up twice.
    for (size_t j = 0; j < most; ++j) singles.push_back(j * (n - 1) / (most - 1));
  }
  for (size_t i : singles) {
    KeptPieces k(n, true);
    k[i] = false;
    add(std::move(k));
  }
  for (size_t i : singles) {
    KeptPieces k(n, false);
    k[i] = true;
    add(std::move(k));
  }
  // The newest unsynced change reached the disk whole while every older unsynced one was lost.
  KeptPieces last(n, false);
  for (size_t i = 0; i < n; ++i) last[i] = pieces_[i].change == pieces_.back().change;
  add(std::move(last));
  // Each random state draws its own keep rate, so that states with a few
  // losses and states with many both appear.
  Mix mix(opt.seed * 0x100000001B3ull + point_);
  // A draw that repeats an earlier state is dropped by add and not drawn again, so fewer than
  // opt.random states may be added.
  for (size_t r = 0; r < opt.random; ++r) {
    // The rate is in 1024ths: 256 keeps a piece about one time in four, and 0 keeps none.
    const uint64_t rate = mix.Next() % 1024;
    KeptPieces k(n);
    for (size_t i = 0; i < n; ++i) k[i] = mix.Next() % 1024 < rate;
    add(std::move(k));
  }
  return out;
}

// Replays the changes in the order they were issued, so where two kept writes overlap the later
// one wins. Synced changes are applied whole; for the others p walks pieces_ in step with i, and
// kept must hold one bit for each piece.
std::map<std::string, std::string> PowerLoss::Result(
    const KeptPieces& kept,
    const std::function<std::optional<std::string>(const std::string&)>& load) const {
  std::map<std::string, std::string> files;  // only those a kept change reaches
  auto bytes = [&](const std::string& path) -> std::string& {
    auto it = files.find(path);
    // load is asked once per path, when the first kept change reaches it; later changes build on
    // the bytes held here. A write kept while the file's creation was lost still makes the file,
    // starting from nothing if load finds none.
    if (it == files.end()) it = files.emplace(path, load(path).value_or(std::string())).first;
    return it->second;
  };
  size_t p = 0;  // the next unsynced piece
  for (size_t i = 0; i < point_; ++i) {
    const FileChange& c = changes_[i];
    if (c.kind == FileChange::Kind::Sync) continue;
    if (c.kind == FileChange::Kind::Write) {
      auto put = [&](uint64_t at, uint64_t length) {
        std::string& b = bytes(c.path);
        if (b.size() < at + length) b.resize(at + length, '\0');
        // at is a file offset, so the start of the write is taken off to find the bytes: for a
        // write at 100, the piece at 512 begins at byte 412 of the data.
        b.replace(at, length, c.data, at - c.offset, length);
      };
      if (synced_[i]) {
        put(c.offset, c.data.size());
      } else {
        // p moves past lost pieces as well, or every later bit would be read for the wrong change.
        for (; p < pieces_.size() && pieces_[p].change == i; ++p)
          if (kept[p]) put(pieces_[p].offset, pieces_[p].length);
      }
      continue;
    }
    // p moves on only for an unsynced change, because || skips its right side when synced_ is
    // true. That keeps the bits in step with the changes.
    const bool keep = synced_[i] || kept[p++];  // a synced change has no piece
    if (!keep) continue;
    if (c.kind == FileChange::Kind::SetLength) {
      bytes(c.path).resize(c.offset, '\0');
    } else {
      bytes(c.path).clear();
    }
  }
  return files;
}

std::map<std::string, std::string> PowerLoss::Result(
    const KeptPieces& kept, const std::map<std::string, std::string>& before) const {
  return Result(kept, [&](const std::string& path) -> std::optional<std::string> {
    auto it = before.find(path);
    if (it == before.end()) return std::nullopt;
    return it->second;
  });
}

void PowerLoss::Apply(const KeptPieces& kept, const std::string& from,
                      const std::string& to) const {
  auto moved = [&](const std::string& path) { return to + path.substr(from.size()); };
  // The files are read through load while the whole result is built in memory, and written only
  // afterwards. The copies must be fresh for each state, since these writes replace the bytes that
  // another Apply would start from.
  const auto files = Result(kept, [&](const std::string& path) -> std::optional<std::string> {
    if (!std::filesystem::exists(moved(path))) return std::nullopt;
    return ReadFile(moved(path));
  });
  for (const auto& [path, bytes] : files) WriteFile(moved(path), bytes);
}

std::string PowerLoss::Describe(const KeptPieces& kept) const {
  constexpr size_t kListed = 8;  // lost changes named; the rest are counted
  std::string lost;
  size_t count = 0, changesLost = 0;
  for (size_t p = 0; p < pieces_.size();) {
    const size_t change = pieces_[p].change;
    const FileChange& c = changes_[change];
    size_t pieces = 0;
    std::string which;
    // Uses up all pieces of one change, kept or lost, so the outer loop goes round once per
    // change. which collects the offsets of the lost ones.
    for (; p < pieces_.size() && pieces_[p].change == change; ++p, ++pieces) {
      if (kept[p]) continue;
      ++count;
      which += (which.empty() ? "" : ",") + std::to_string(pieces_[p].offset);
    }
    if (which.empty()) continue;
    // Past the limit the loop still goes on, as count and changesLost have to cover every lost
    // piece and change.
    if (++changesLost > kListed) continue;
    lost += (lost.empty() ? "" : "; ") + std::string("change ") + std::to_string(change) + " ";
    if (c.kind == FileChange::Kind::Write) {
      lost += "write of " + std::to_string(c.data.size()) + " bytes at " + std::to_string(c.offset);
      // A write that is a single piece is already named by its own offset, so offsets are listed
      // only when it was cut into several.
      if (pieces > 1) lost += " (pieces at " + which + ")";
    } else if (c.kind == FileChange::Kind::SetLength) {
      lost += "length set to " + std::to_string(c.offset);
    } else {
      lost += "creation";
    }
    lost += " to " + FileName(c.path);
  }
  if (changesLost > kListed)
    lost += "; and " + std::to_string(changesLost - kListed) + " changes more";
  return "crash after " + std::to_string(point_) + " of " + std::to_string(changes_.size()) +
         " changes; lost " + std::to_string(count) + " of " + std::to_string(pieces_.size()) +
         " unsynced pieces" + (lost.empty() ? "" : ": " + lost);
}

void FaultEnv::RecordChanges(bool on) {
  state_->record = on;
  // Stopping keeps the list for replay. A PowerLoss refers to this very list, so recording must
  // not be started again while one is in use.
  if (on) state_->changes.clear();
}
const std::vector<FileChange>& FaultEnv::Changes() const { return state_->changes; }

void FaultEnv::SkipSyncs(bool skip) { state_->skipSyncs = skip; }
void FaultEnv::SkipSleeps(bool skip) { state_->skipSleeps = skip; }
int64_t FaultEnv::SleptMs() const { return state_->slept; }
void FaultEnv::SetNow(std::optional<platform::BrokenTime> now) { state_->now = now; }
void FaultEnv::CaptureOutput(bool capture) { state_->capture = capture; }
const std::string& FaultEnv::Stdout() const { return state_->out; }
const std::string& FaultEnv::Stderr() const { return state_->err; }

std::unique_ptr<platform::File> FaultEnv::Open(const std::string& path, Access access) {
  if (state_->Hit(FaultOp::Open, path)) return nullptr;
  std::unique_ptr<platform::File> inner = Real().Open(path, access);
  if (!inner) return nullptr;
  return std::make_unique<FaultFile>(std::move(inner), path, state_);
}

std::unique_ptr<platform::File> FaultEnv::Create(const std::string& path) {
  if (state_->Hit(FaultOp::Create, path)) return nullptr;
  std::unique_ptr<platform::File> inner = Real().Create(path);
  if (!inner) return nullptr;
  // Logged only once the file is really there. A replay takes the entry as emptying the file, also
  // when one of that name existed before.
  if (state_->record) state_->changes.push_back({FileChange::Kind::Create, path, 0, {}});
  return std::make_unique<FaultFile>(std::move(inner), path, state_);
}

bool FaultEnv::Remove(const std::string& path) {
  if (state_->Hit(FaultOp::Remove, path)) return false;
  // Neither a removal nor a rename is logged, as FileChange has no kind for them; replays go on
  // using the name a file was opened or created by.
  return Real().Remove(path);
}

bool FaultEnv::Rename(const std::string& from, const std::string& to) {
  if (state_->Hit(FaultOp::Rename, to)) return false;
  return Real().Rename(from, to);
}

bool FaultEnv::MakeDirectory(const std::string& path) {
  if (state_->Hit(FaultOp::MakeDirectory, path)) return false;
  return Real().MakeDirectory(path);
}

std::unique_ptr<platform::TextReader> FaultEnv::OpenText(const std::string& path) {
  if (state_->Hit(FaultOp::OpenText, path)) return nullptr;
  return Real().OpenText(path);
}

std::unique_ptr<platform::TextAppender> FaultEnv::AppendText(const std::string& path) {
  if (state_->Hit(FaultOp::AppendText, path)) return nullptr;
  // The appender is handed out unwrapped, so rules reach only its opening, and the text written
  // through it is not in the change log.
  return Real().AppendText(path);
}

bool FaultEnv::ReadStdin(std::string& out) { return Real().ReadStdin(out); }

void FaultEnv::WriteStdout(std::string_view text) {
  if (state_->capture) {
    state_->out.append(text);
  } else {
    Real().WriteStdout(text);
  }
}

void FaultEnv::WriteStderr(std::string_view text) {
  if (state_->capture) {
    state_->err.append(text);
  } else {
    Real().WriteStderr(text);
  }
}

bool FaultEnv::FindMatching(const std::string& pattern, uint16_t attrMask,
                            std::vector<platform::DirEntry>& out) {
  if (state_->Hit(FaultOp::FindMatching, pattern)) {
    // Leaves the caller no entries from an earlier search that could pass for results of the
    // failed one.
    out.clear();
    return false;
  }
  return Real().FindMatching(pattern, attrMask, out);
}

bool FaultEnv::Stat(const std::string& path, platform::DirEntry& out) {
  if (state_->Hit(FaultOp::Stat, path)) return false;
  return Real().Stat(path, out);
}

bool FaultEnv::ListFiles(const std::string& pattern, std::vector<platform::DirEntry>& out,
                         Lengths lengths) {
  if (state_->Hit(FaultOp::ListFiles, pattern)) {
    out.clear();
    return false;
  }
  // Counted only after the rule check: a listing that a rule fails shows up in Calls but not here.
  if (lengths == Lengths::Unasked) ++state_->listingsWithoutLengths;
  return Real().ListFiles(pattern, out, lengths);
}

platform::BrokenTime FaultEnv::LocalNow() {
  if (state_->now) return *state_->now;
  return Real().LocalNow();
}

platform::BrokenTime FaultEnv::LocalTimeOf(int64_t secondsSinceEpoch) {
  return Real().LocalTimeOf(secondsSinceEpoch);
}

void FaultEnv::SleepMs(int milliseconds) {
  // Sums what was asked for, whether or not the sleep is skipped; zero and negative values add
  // nothing, so the sum cannot fall.
  if (milliseconds > 0) state_->slept += milliseconds;
  if (!state_->skipSleeps) Real().SleepMs(milliseconds);
}

std::string FaultEnv::SelfPath(const char* argv0) { return Real().SelfPath(argv0); }
std::optional<std::string> FaultEnv::GetEnv(const char* name) { return Real().GetEnv(name); }
std::string FaultEnv::SearchPath(const std::string& fileName) { return Real().SearchPath(fileName); }
void FaultEnv::HoldInterrupts(bool hold) { Real().HoldInterrupts(hold); }

void FaultEnv::Exit(int code) {
  Real().Exit(code);
  // Returning from a [[noreturn]] function is undefined behaviour, so abort closes that path.
  std::abort();  // not reached
}

}  // namespace testsupport
