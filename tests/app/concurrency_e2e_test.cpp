// The twit filter and other programs on one Squish base at the same time.
//
// Forked writer processes post messages through the library (some from or to a
// twit) while the real program runs again and again on the base, then once
// more after the writers are done. Whatever the interleaving, every message the
// sysop keeps must be in the base afterwards, once and byte for byte; every
// twit message must be gone, each logged as exactly one kill; and the base must
// be sound. In the kill variants one writer also deletes some of its own
// earlier messages while the filter runs.
//
// Only the interleaving varies from run to run: what is posted, killed and
// expected is fixed by the case. Nothing about timing is asserted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "msgapi/msgapi.h"
#include "platform/platform.h"
#include "support/fault_env.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

using testsupport::ReadFile;
using testsupport::SqBaseBuilder;
using testsupport::SqBaseReader;
using testsupport::SqMsgSpec;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr char kTwitFrom[] = "Pest";
constexpr char kTwitTo[] = "Nuisance";
constexpr char kTwitList[] = "F Pest\nT Nuisance\n";

// Hard bounds, so that a fault can make the test fail but never hang.
constexpr int kMaxFilterRuns = 400;       // runs of the program while writers are alive
constexpr int kMaxTries = 2000;           // attempts at one step refused with AE_INUSE
constexpr useconds_t kPauseUs = 500;      // between such attempts
constexpr useconds_t kLockWaitUs = 1000;  // the writers' wait between lock attempts

// ---------------------------------------------------------------------------
// What is posted: everything follows from the writer, the serial and the seed.

struct Post {
  std::string from;
  std::string to;
  std::string subject;  // "W<writer> S<serial>": names the post uniquely
  std::string ctrl;
  std::string text;
  bool twit = false;
};

uint32_t Mix(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 1) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// Writer 0 .. n-1 post serials 0 .. posts-1; "writer" -1 is the base as built.
Post MakePost(int writer, int serial, uint32_t seed) {
  Post p;
  const uint32_t h = Mix(seed, static_cast<uint32_t>(writer + 1), static_cast<uint32_t>(serial));
  p.twit = serial % 4 == 1;
  const std::string who = writer < 0 ? "Old" : "W" + std::to_string(writer);
  p.from = p.twit && serial % 8 == 1 ? kTwitFrom : "Writer " + who;
  p.to = p.twit && serial % 8 != 1 ? kTwitTo : "All";
  p.subject = who + " S" + std::to_string(serial);
  p.ctrl = "\x01MSGID: 1:2/3 " + who + "." + std::to_string(serial);
  // Lengths vary so that freed frames are reused by some later posts and not others.
  p.text = "Text of " + p.subject + ": ";
  const size_t len = 30 + h % 90;
  while (p.text.size() < len) p.text += static_cast<char>('a' + (h + p.text.size()) % 26);
  p.text += "\r";
  return p;
}

MSGINFO InfoOf(const Post& p) {
  MSGINFO mi;
  std::strncpy(mi.szFrom, p.from.c_str(), sizeof mi.szFrom - 1);
  std::strncpy(mi.szTo, p.to.c_str(), sizeof mi.szTo - 1);
  std::strncpy(mi.szSubject, p.subject.c_str(), sizeof mi.szSubject - 1);
  mi.dwAttrib = ATTR_LOCAL;
  return mi;
}

enum class Kills { None, UnderAreaLock, WithoutAreaLock };

struct Case {
  const char* name;
  int writers;
  int posts;         // per writer
  bool slowHeaders;  // writers pause before writing a header record
  Kills kills;       // writer 0 also kills some of its own earlier messages
  uint32_t seed;
  bool crashed = false;  // the base as a filter run killed half-way left it
};

// Leaves the base as a filter run would that died right after writing the
// index of its removals: the twits' records gone from the index, the chain and
// the header not yet changed. The next run has to mend it while others post.
void LeaveHalfWay(const std::string& base) {
  const std::string copy = base + "-copy";
  for (const char* ext : {".sqd", ".sqi"}) WriteFile(copy + ext, ReadFile(base + ext));
  testsupport::FaultEnv env;
  env.RecordChanges(true);
  {
    testsupport::ScopedEnv use(env);
    APISETUP as{};
    as.wApiVersion = 1;
    ASSERT_EQ(ApiInit(&as), 0);
    HAREA ha = AreaOpen(copy.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
    ASSERT_NE(ha, nullptr);
    ASSERT_EQ(ha->pOps->AreaLock(ha), 0);
    MSGINFO mi;
    for (MSGNUM n = 1; n <= ha->dwMsgTotal;) {
      HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, n);
      ASSERT_NE(m, nullptr);
      ASSERT_NE(ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
      ha->pOps->MsgClose(m);
      const bool twit = std::string(mi.szFrom) == kTwitFrom || std::string(mi.szTo) == kTwitTo;
      if (twit) {
        ASSERT_EQ(ha->pOps->MsgKill(ha, n), 0);
      } else {
        ++n;
      }
    }
    ha->pOps->AreaClose(ha);
    ApiTerm();
  }
  size_t upTo = 0;  // the changes before the first to the data file
  while (upTo < env.Changes().size() && env.Changes()[upTo].path != copy + ".sqd") ++upTo;
  ASSERT_GT(upTo, 0u);
  testsupport::ApplyChanges(env.Changes(), upTo, false, copy, base);
}

// Writer 0 of a kill case kills its non-twit serial t right after posting t + 2.
bool KilledByOwner(const Case& c, int writer, int serial) {
  return c.kills != Kills::None && writer == 0 && serial % 3 == 0 && serial + 2 < c.posts &&
         !MakePost(writer, serial, c.seed).twit;
}

// ---------------------------------------------------------------------------
// The writer process.

// A file whose writes of a header record (238 bytes) are sometimes delayed:
// the writer is slow between linking a frame and filling it, which is when
// the filter may meet the frame.
class SlowHeaderFile : public platform::File {
 public:
  SlowHeaderFile(std::unique_ptr<platform::File> inner, std::mt19937* rng)
      : inner_(std::move(inner)), rng_(rng) {}
  int64_t Read(void* buf, size_t count) override { return inner_->Read(buf, count); }
  int64_t Write(const void* buf, size_t count) override {
    if (count == MSGINFO_SIZE && (*rng_)() % 2 == 0) usleep((*rng_)() % 3000);
    return inner_->Write(buf, count);
  }
  int64_t Seek(int64_t offset, platform::Whence whence) override {
    return inner_->Seek(offset, whence);
  }
  bool SetLength(uint64_t length) override { return inner_->SetLength(length); }
  bool LockRange(uint64_t offset, uint64_t length) override {
    return inner_->LockRange(offset, length);
  }
  bool UnlockRange(uint64_t offset, uint64_t length) override {
    return inner_->UnlockRange(offset, length);
  }
  bool LockedElsewhere(uint64_t offset, uint64_t length) override {
    return inner_->LockedElsewhere(offset, length);
  }
  bool Sync() override { return inner_->Sync(); }

 private:
  std::unique_ptr<platform::File> inner_;
  std::mt19937* rng_;
};

// The writers' system: the real one, except that the waits between lock
// attempts are short (another program need not wait whole seconds) and, when
// asked, header-record writes to the data file are sometimes slow.
class WriterEnv : public testsupport::FaultEnv {
 public:
  WriterEnv(bool slowHeaders, uint32_t seed) : slow_(slowHeaders), rng_(seed) {}
  void SleepMs(int) override { usleep(kLockWaitUs); }
  std::unique_ptr<platform::File> Open(const std::string& path, platform::Access access) override {
    std::unique_ptr<platform::File> f = FaultEnv::Open(path, access);
    if (f == nullptr || !slow_ || path.size() < 4 || path.substr(path.size() - 4) != ".sqd") {
      return f;
    }
    return std::make_unique<SlowHeaderFile>(std::move(f), &rng_);
  }

 private:
  bool slow_;
  std::mt19937 rng_;
};

// Lines of the writer's report: "ok S", "gone S" (the post's MsgWrite found
// its message removed), "killed S", or "error ..." (and a non-zero exit).
class Report {
 public:
  explicit Report(const std::string& path) : f_(std::fopen(path.c_str(), "w")) {}
  ~Report() {
    if (f_ != nullptr) std::fclose(f_);
  }
  void Line(const std::string& s) {
    if (f_ == nullptr) return;
    std::fputs((s + "\n").c_str(), f_);
    std::fflush(f_);
  }

 private:
  FILE* f_;
};

class Writer {
 public:
  Writer(const Case& c, int id, const std::string& base, Report& report)
      : c_(c),
        id_(id),
        base_(base),
        report_(report),
        rng_(Mix(c.seed, 1000 + static_cast<uint32_t>(id), 7)) {}

  int Run() {
    APISETUP as{};
    as.wApiVersion = 1;
    if (ApiInit(&as) != 0) {
      Fail("ApiInit");
      return 2;
    }
    int serial = 0;
    while (serial < c_.posts) {
      // A batch of one to three posts per opening of the area, as a tosser
      // that wakes up now and then would do.
      const int first = serial;
      const int batch = 1 + static_cast<int>(rng_() % 3);
      HAREA ha = OpenArea();
      if (ha == nullptr) {
        Fail("AreaOpen " + Err());
        return 2;
      }
      for (int k = 0; k < batch && serial < c_.posts; ++k, ++serial) {
        if (!PostOne(ha, serial)) return 3;
        usleep(rng_() % 1500);
      }
      if (ha->pOps->AreaClose(ha) != 0) {
        Fail("AreaClose " + Err());
        return 2;
      }
      for (int s = first; s < serial; ++s) {
        if (s >= 2 && KilledByOwner(c_, id_, s - 2) && !KillOwn(s - 2)) return 4;
      }
    }
    ApiTerm();
    return 0;
  }

 private:
  bool Fail(const std::string& what) {
    report_.Line("error " + what);
    return false;
  }
  static std::string Err() { return ApiErrName(apiErr); }

  HAREA OpenArea() {
    for (int t = 0; t < kMaxTries; ++t) {
      HAREA ha = AreaOpen(base_.c_str(), AOPEN_MUSTEXIST, AREA_SQUISH);
      if (ha != nullptr || apiErr != AE_INUSE) return ha;
      usleep(kPauseUs);
    }
    return nullptr;
  }

  bool PostOne(HAREA ha, int serial) {
    const Post p = MakePost(id_, serial, c_.seed);
    const MSGINFO mi = InfoOf(p);
    const std::string where = "S" + std::to_string(serial) + " ";
    HMSG m = nullptr;
    for (int t = 0; t < kMaxTries && m == nullptr; ++t) {
      m = ha->pOps->MsgOpen(ha, OPEN_NEW, 0);
      if (m == nullptr && apiErr != AE_INUSE) break;
      if (m == nullptr) usleep(kPauseUs);
    }
    if (m == nullptr) return Fail(where + "MsgOpen " + Err());
    const auto* text = reinterpret_cast<const uint8_t*>(p.text.data());
    const auto* ctrl = reinterpret_cast<const uint8_t*>(p.ctrl.data());
    const auto len = static_cast<uint32_t>(p.text.size());
    std::string outcome = "ok";
    for (int t = 0;; ++t) {
      if (ha->pOps->MsgWrite(m, 0, &mi, text, len, len, static_cast<uint32_t>(p.ctrl.size()),
                             ctrl) == 0) {
        break;
      }
      if (apiErr == AE_MISSING) {
        outcome = "gone";
        break;
      }
      if (apiErr != AE_INUSE || t + 1 >= kMaxTries) {
        return Fail(where + "MsgWrite " + Err());
      }
      usleep(kPauseUs);
    }
    for (int t = 0; ha->pOps->MsgClose(m) != 0; ++t) {
      if (apiErr != AE_INUSE || t + 1 >= kMaxTries) return Fail(where + "MsgClose " + Err());
      usleep(kPauseUs);
    }
    report_.Line(outcome + " " + std::to_string(serial));
    return true;
  }

  // Finds the message by its subject, as a mail reader would, and kills it;
  // with an area lock around the search and the kill, or without one.
  bool KillOwn(int serial) {
    const std::string subject = MakePost(id_, serial, c_.seed).subject;
    const bool lock = c_.kills == Kills::UnderAreaLock;
    std::string last = "not found";
    for (int t = 0; t < kMaxTries; ++t) {
      HAREA ha = OpenArea();
      if (ha == nullptr) return Fail("kill AreaOpen " + Err());
      bool retry = false;
      bool done = false;
      if (lock && ha->pOps->AreaLock(ha) != 0) {
        retry = apiErr == AE_INUSE;
        last = "AreaLock " + Err();
      } else {
        MSGNUM found = 0;
        for (MSGNUM n = 1; n <= ha->dwMsgTotal && found == 0; ++n) {
          HMSG m = ha->pOps->MsgOpen(ha, OPEN_READ, n);
          if (m == nullptr) continue;
          MSGINFO mi;
          if (ha->pOps->MsgRead(m, &mi, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu &&
              std::string(mi.szSubject, strnlen(mi.szSubject, sizeof mi.szSubject)) == subject) {
            found = n;
          }
          ha->pOps->MsgClose(m);
        }
        if (found == 0) {
          // Under the lock the message must be there; without it a reader may
          // miss it while another program changes the base.
          retry = !lock;
        } else if (ha->pOps->MsgKill(ha, found) == 0) {
          done = true;
        } else {
          retry = apiErr == AE_INUSE;
          last = "MsgKill " + Err();
        }
      }
      if (ha->pOps->AreaClose(ha) != 0) return Fail("kill AreaClose " + Err());
      if (done) {
        report_.Line("killed " + std::to_string(serial));
        return true;
      }
      if (!retry) break;
      usleep(kPauseUs);
    }
    return Fail("kill S" + std::to_string(serial) + " " + last);
  }

  const Case& c_;
  int id_;
  std::string base_;
  Report& report_;
  std::mt19937 rng_;
};

// ---------------------------------------------------------------------------
// The parent's side.

// Kills and reaps every child still running when the test ends, however it ends.
class Children {
 public:
  ~Children() {
    for (auto& [pid, status] : live_) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  void Add(pid_t pid) { live_[pid] = 0; }
  // Reaps those that have ended; true while any is still running.
  bool AnyRunning() {
    for (auto it = live_.begin(); it != live_.end();) {
      int status = 0;
      if (waitpid(it->first, &status, WNOHANG) == it->first) {
        ended_[it->first] = status;
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    return !live_.empty();
  }
  const std::map<pid_t, int>& ended() const { return ended_; }

 private:
  std::map<pid_t, int> live_;
  std::map<pid_t, int> ended_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string Field(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

void RunCase(const Case& c) {
  SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(c.seed));
  TempDir tmp;
  const std::string dir = tmp.path().string();
  const std::string base = dir + "/chat";

  // The base as the tosser left it: a few old messages, some from twits.
  constexpr int kOld = 12;
  SqBaseBuilder b;
  for (int i = 0; i < kOld; ++i) {
    const Post p = MakePost(-1, i, c.seed);
    SqMsgSpec s;
    s.from = p.from;
    s.to = p.to;
    s.subject = p.subject;
    s.ctrl = p.ctrl;
    s.text = p.text;
    s.attr = ATTR_LOCAL;
    b.Add(s);
  }
  ASSERT_TRUE(b.Write(base));
  if (c.crashed) LeaveHalfWay(base);
  WriteFile(dir + "/squish.cfg", "LOGFILE squish.log\nECHOAREA CHAT chat -$\n");
  WriteFile(dir + "/twits.lst", kTwitList);

  // What must remain, by subject, and how many kills the filter must log.
  std::map<std::string, Post> kept;
  int twits = 0;
  for (int i = 0; i < kOld; ++i) {
    const Post p = MakePost(-1, i, c.seed);
    if (p.twit)
      ++twits;
    else
      kept[p.subject] = p;
  }
  std::set<std::string> killedByOwner;
  for (int w = 0; w < c.writers; ++w) {
    for (int s = 0; s < c.posts; ++s) {
      const Post p = MakePost(w, s, c.seed);
      if (p.twit)
        ++twits;
      else if (KilledByOwner(c, w, s))
        killedByOwner.insert(p.subject);
      else
        kept[p.subject] = p;
    }
  }

  Children children;
  std::vector<pid_t> pids;
  std::fflush(nullptr);  // nothing buffered is written twice
  for (int w = 0; w < c.writers; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WriterEnv env(c.slowHeaders, Mix(c.seed, static_cast<uint32_t>(w), 99));
      platform::SetEnv(&env);
      Report report(dir + "/writer" + std::to_string(w) + ".txt");
      _exit(Writer(c, w, base, report).Run());
    }
    children.Add(pid);
    pids.push_back(pid);
  }

  // The filter, again and again while the writers work, then once more.
  std::vector<e2e::RunResult> runs;
  int whileWriting = 0;
  while (children.AnyRunning() && whileWriting < kMaxFilterRuns) {
    runs.push_back(e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir}));
    ++whileWriting;
  }
  ASSERT_FALSE(children.AnyRunning())
      << "writers still running after " << kMaxFilterRuns << " runs of the filter";
  runs.push_back(e2e::Run({.cwd = dir, .args = {"twits.lst"}, .squish = dir}));

  // Every writer finished its posts (and kills) without an error.
  for (int w = 0; w < c.writers; ++w) {
    const std::string report = ReadFile(dir + "/writer" + std::to_string(w) + ".txt");
    const int status = children.ended().at(pids[w]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "writer " << w << " status " << status << "\n"
        << report;
    int ok = 0, killed = 0;
    for (const std::string& line : Lines(report)) {
      const int serial = std::atoi(line.substr(line.find(' ') + 1).c_str());
      if (line.rfind("ok ", 0) == 0) {
        ++ok;
      } else if (line.rfind("killed ", 0) == 0) {
        ++killed;
      } else if (line.rfind("gone ", 0) == 0) {
        // Only a twit message may disappear while its writer is filling it.
        EXPECT_TRUE(MakePost(w, serial, c.seed).twit) << "writer " << w << ": " << line;
        ++ok;
      } else {
        ADD_FAILURE() << "writer " << w << ": " << line;
      }
    }
    EXPECT_EQ(ok, c.posts) << "writer " << w;
  }

  // Each run: exit code 0, and at most a base found in use at open on stderr.
  int printedKills = 0;
  int totals = 0;
  int scanned = 0;
  int rebuilt = 0;  // a crashed base is mended once, by the first run that locks it
  const std::regex kKillOut("   Kill #[0-9]+ - (From \"Pest\"|To \"Nuisance\")");
  const std::regex kTotal("([0-9]+) messages killed");
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1) + " of " + std::to_string(runs.size()));
    const e2e::RunResult& run = runs[r];
    EXPECT_EQ(run.code, 0) << run.err;
    for (const std::string& line : Lines(run.err)) {
      if (line.rfind("Rebuilt the index of \"CHAT\": ", 0) == 0) {
        ++rebuilt;
        continue;
      }
      EXPECT_EQ(line, "Can't open message area \"CHAT\"");
    }
    for (const std::string& line : Lines(run.out)) {
      std::smatch m;
      if (std::regex_match(line, kKillOut))
        ++printedKills;
      else if (std::regex_match(line, m, kTotal))
        totals += std::stoi(m[1].str());
      else if (line == "Scanning CHAT")
        ++scanned;
      else if (!line.empty() && line.rfind("Brackwen ", 0) != 0)
        ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(rebuilt, c.crashed ? 1 : 0);
  // The last run comes after every writer: it cannot find the base in use
  // (it may be the first to lock a crashed base, when the writers kept every
  // earlier run out, and then mends it).
  std::string lastErr = runs.back().err;
  if (c.crashed && lastErr.rfind("Rebuilt the index of \"CHAT\": ", 0) == 0)
    lastErr.erase(0, lastErr.find('\n') + 1);
  EXPECT_EQ(lastErr, "");

  // The log: one kill line per twit message, nothing else killed.
  int loggedKills = 0;
  const std::regex kKillLog(": <time> BRKW \\(CHAT #[0-9]+\\) (From \"Pest\"|To \"Nuisance\")");
  for (const std::string& line : Lines(e2e::MaskLog(ReadFile(dir + "/squish.log")))) {
    if (line.rfind(": ", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, kKillLog)) << line;
      ++loggedKills;
    } else if (line.rfind("! <time> BRKW Rebuilt the index of \"CHAT\": ", 0) == 0) {
      --rebuilt;
    } else {
      EXPECT_TRUE(line.empty() || line.rfind("+ <time> BRKW ", 0) == 0) << line;
    }
  }
  EXPECT_EQ(loggedKills, twits);
  EXPECT_EQ(rebuilt, 0) << "each rebuild both on standard error and in the log";
  EXPECT_EQ(printedKills, twits);
  EXPECT_EQ(totals, twits);

  // The base: sound, every kept message once and whole, nothing else.
  const SqBaseReader rd(base);
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(rd.CheckInvariants(), "");
  const uint32_t count = rd.Header().dwMsgCount;
  std::map<std::string, int> seen;
  for (uint32_t n = 1; n <= count; ++n) {
    const auto v = rd.MessageByNumber(n);
    if (!v) {
      ADD_FAILURE() << "message " << n << " unreachable";
      continue;
    }
    const std::string subject = Field(v->info.szSubject, sizeof v->info.szSubject);
    ++seen[subject];
    const auto it = kept.find(subject);
    if (it == kept.end()) {
      ADD_FAILURE() << "message " << n << " \"" << subject << "\" from \""
                    << Field(v->info.szFrom, sizeof v->info.szFrom) << "\" should be gone"
                    << (killedByOwner.count(subject) ? " (killed by its writer)" : "");
      continue;
    }
    const Post& p = it->second;
    EXPECT_EQ(Field(v->info.szFrom, sizeof v->info.szFrom), p.from) << subject;
    EXPECT_EQ(Field(v->info.szTo, sizeof v->info.szTo), p.to) << subject;
    EXPECT_EQ(v->ctrl, p.ctrl) << subject;
    EXPECT_EQ(v->text, p.text) << subject;
  }
  for (const auto& [subject, post] : kept) {
    EXPECT_EQ(seen[subject], 1) << "kept message \"" << subject << "\"";
  }
  EXPECT_EQ(count, kept.size());
  ::testing::Test::RecordProperty(std::string(c.name) + "_runs", static_cast<int>(runs.size()));
  ::testing::Test::RecordProperty(std::string(c.name) + "_scans", scanned);
}

// A hook to try other interleavings: CONCURRENCY_SEED replaces every case's seed.
uint32_t SeedFor(const Case& c) {
  if (const char* s = std::getenv("CONCURRENCY_SEED")) return static_cast<uint32_t>(std::stoul(s));
  return c.seed;
}

TEST(ConcurrencyE2E, FilterAndWritersShareABase) {
  const Case cases[] = {
      {"three writers", 3, 40, false, Kills::None, 1},
      {"three writers, slow to fill their frames", 3, 40, true, Kills::None, 2},
      {"one writer kills its own messages under an area lock", 1, 60, false, Kills::UnderAreaLock,
       3},
      {"one writer kills its own messages without an area lock", 1, 60, false,
       Kills::WithoutAreaLock, 4},
      {"two writers, slow, one killing under an area lock", 2, 40, true, Kills::UnderAreaLock, 5},
      {"two writers posting while a crashed base is mended", 2, 40, false, Kills::None, 6, true},
  };
  for (Case c : cases) {
    c.seed = SeedFor(c);
    RunCase(c);
  }
}

}  // namespace
