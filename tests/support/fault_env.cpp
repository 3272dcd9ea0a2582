#include "support/fault_env.h"

#include <algorithm>
#include <cstdlib>
#include <map>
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
    const Fault* hit = nullptr;
    for (Rule& rule : rules) {
      if (rule.fault.op != op || !EndsWith(path, rule.fault.suffix)) continue;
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
    const int64_t at = inner_->Seek(0, Whence::Current);
    int64_t moved;
    if (const Fault* f = state_->Hit(FaultOp::Write, path_)) {
      if (f->shortCount < 0) return -1;
      moved = inner_->Write(buf, std::min<size_t>(count, static_cast<size_t>(f->shortCount)));
    } else {
      moved = inner_->Write(buf, count);
    }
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
    const bool done = inner_->Sync();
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
  for (const auto& [key, count] : state_->calls) {
    if (key.first == op && State::EndsWith(key.second, suffix)) total += count;
  }
  return total;
}

int FaultEnv::ListingsWithoutLengths() const { return state_->listingsWithoutLengths; }

void ApplyChanges(const std::vector<FileChange>& changes, size_t count, bool torn,
                  const std::string& from, const std::string& to,
                  const std::vector<std::string>& lose) {
  auto lost = [&](size_t i) {
    const std::string& path = changes[i].path;
    bool losing = false;
    for (const std::string& suffix : lose) losing = losing || FaultEnv::State::EndsWith(path, suffix);
    if (!losing) return false;
    for (size_t j = i + 1; j < count && j < changes.size(); ++j)
      if (changes[j].kind == FileChange::Kind::Sync && changes[j].path == path) return false;
    return true;
  };
  for (size_t i = 0; i < count + (torn ? 1 : 0) && i < changes.size(); ++i) {
    const FileChange& c = changes[i];
    if (c.kind == FileChange::Kind::Sync || lost(i)) continue;
    const std::string path = to + c.path.substr(from.size());
    std::string bytes = ReadFile(path);
    if (c.kind == FileChange::Kind::SetLength) {
      bytes.resize(c.offset, '\0');
    } else if (c.kind == FileChange::Kind::Write) {
      const std::string data = i == count ? c.data.substr(0, c.data.size() / 2) : c.data;
      if (bytes.size() < c.offset + data.size()) bytes.resize(c.offset + data.size(), '\0');
      bytes.replace(c.offset, data.size(), data);
    } else {
      bytes.clear();
    }
    WriteFile(path, bytes);
  }
}

void FaultEnv::RecordChanges(bool on) {
  state_->record = on;
  if (on) state_->changes.clear();
}
const std::vector<FileChange>& FaultEnv::Changes() const { return state_->changes; }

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
  if (state_->record) state_->changes.push_back({FileChange::Kind::Create, path, 0, {}});
  return std::make_unique<FaultFile>(std::move(inner), path, state_);
}

bool FaultEnv::Remove(const std::string& path) {
  if (state_->Hit(FaultOp::Remove, path)) return false;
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
  if (milliseconds > 0) state_->slept += milliseconds;
  if (!state_->skipSleeps) Real().SleepMs(milliseconds);
}

std::string FaultEnv::SelfPath(const char* argv0) { return Real().SelfPath(argv0); }
std::optional<std::string> FaultEnv::GetEnv(const char* name) { return Real().GetEnv(name); }
std::string FaultEnv::SearchPath(const std::string& fileName) { return Real().SearchPath(fileName); }
void FaultEnv::HoldInterrupts(bool hold) { Real().HoldInterrupts(hold); }

void FaultEnv::Exit(int code) {
  Real().Exit(code);
  std::abort();  // not reached
}

}  // namespace testsupport
