// The readers when memory for their list cannot be had: each reports it and
// ends through Shutdown with exit code 5.
//
// This test program replaces the global operator new so that one large
// allocation can be made to fail on request; disarmed it is plain malloc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "app/app.h"
#include "e2e_support.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace {
// 0: disarmed; else the next allocation of at least this many bytes fails.
std::atomic<size_t> g_failAtLeast{0};

void* Allocate(size_t n) {
  const size_t limit = g_failAtLeast.load();
  if (limit != 0 && n >= limit) {
    g_failAtLeast = 0;
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
// The blocks come from malloc in Allocate, so free is their match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using apptest::ExitCalled;

std::string Repeat(const std::string& line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

TEST(ReaderMemory, EachListReportsAndExitsWithFive) {
  testsupport::TempDir dir;
  const struct {
    const char* name;
    std::string content;  // enough entries for a table of more than a megabyte
    size_t (*read)(const std::string&);
    const char* err;
  } cases[] = {
      {"area list", "LOGFILE " + (dir / "squish.log") + "\n" + Repeat("ECHOAREA A a\n", 20000),
       [](const std::string& p) { return app::ReadSquishConfig(p, 0); },
       "Error allocating memory for area list\n"},
      {"twit list", Repeat("F A\n", 30000), app::ReadTwitList, "Error allocating memory for twits list\n"},
      {"toss log", Repeat("A\n", 40000), app::ReadTossLog, "Error allocating memory for toss log\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::ResetState();
    apptest::TestEnv env;
    testsupport::ScopedEnv use(env);
    const std::string path = dir / "input";
    testsupport::WriteFile(path, c.content);
    int code = -1;
    g_failAtLeast = size_t{1} << 20;
    try {
      c.read(path);
    } catch (const ExitCalled& e) {
      code = e.code;
    }
    g_failAtLeast = 0;
    EXPECT_EQ(code, 5);
    EXPECT_EQ(env.Stderr(), c.err);
    EXPECT_EQ(env.Stdout(), "");
    EXPECT_TRUE(app::CurrentState().areas.empty());
  }
  // The configuration had opened the log: Shutdown still wrote the End line.
  EXPECT_EQ(e2e::MaskLog(testsupport::ReadFile(dir / "squish.log")),
            "\n+ <time> BRKW Begin, Brackwen 1.05\n+ <time> BRKW End.  0 messages killed\n");
  app::ResetState();
}

}  // namespace
