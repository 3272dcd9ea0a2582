// Fuzz target: the three text readers (squish.cfg, the twit list, the toss
// log) over a file of the input's bytes, and the command line over arguments
// cut from them. What a reader reports must match what it stored.
#include <string>
#include <vector>

#include "app/app.h"
#include "fuzz_support.h"
#include "support/tempdir.h"

namespace {

using fuzz::Fail;

// Expects a freshly reset state: the counts are compared with the whole lists in it, so entries
// left from an earlier input would count as a mismatch.
void ReadOne(const fuzz::ReaderInput& in, const std::string& path) {
  app::State& st = app::CurrentState();
  st.fEcho = in.flags & 1;
  st.fLocal = (in.flags >> 1) & 1;
  st.fNet = (in.flags >> 2) & 1;
  st.fPassthru = (in.flags >> 3) & 1;
  switch (in.which % 4) {
    // The list built here has at most seven entries and repeats ECHO: a tossCount of 4 gives ECHO,
    // AREA1, ECHO, AREA3.
    case 0: {
      // A toss list first, so that the configuration reader's tag matching runs.
      for (int i = 0; i < in.tossCount % 8; ++i)
        st.toss.push_back(app::TOSSENTRY{i % 2 ? "AREA" + std::to_string(i) : "ECHO"});
      const size_t n = app::ReadSquishConfig(path, st.toss.size());
      if (n != st.areas.size()) Fail("configuration count differs from the areas stored");
      for (const app::AREAENTRY& a : st.areas)
        if (a.type != AREA_MSGDIR && a.type != AREA_SQUISH) Fail("area of no known kind");
      break;
    }
    case 1: {
      const size_t n = app::ReadTwitList(path);
      // Zero is also the result after a message, so it is not held against what was stored.
      if (n != 0 && n != st.twits.size()) Fail("twit count differs from the names stored");
      for (const app::TWITENTRY& t : st.twits) {
        if (t.name.size() > app::kTwitNameMax) Fail("twit name longer than a header holds");
        if (t.kind != 'T' && t.kind != 'F' && t.kind != 'B' && t.kind != 'A' && t.kind != 'S')
          Fail("twit of no known kind");
        app::ADDRPATTERN pattern;
        if (t.kind == 'A' && !app::ParseAddrPattern(t.whole, &pattern))
          Fail("address twit whose pattern does not parse");
      }
      break;
    }
    case 2: {
      const size_t n = app::ReadTossLog(path);
      if (n != 0 && n != st.toss.size()) Fail("toss count differs from the tags stored");
      break;
    }
    default: {
      std::vector<std::string> args;
      size_t start = 0;
      // With <= an empty text still gives one empty argument, and a NUL at the end gives a last
      // empty one: "a\0" becomes "a" and "". What follows the 32nd argument is dropped.
      while (start <= in.text.size() && args.size() < 32) {
        size_t end = in.text.find('\0', start);
        if (end == std::string::npos) end = in.text.size();
        args.push_back(in.text.substr(start, end - start));
        start = end + 1;
      }
      // Both results are ignored: malformed arguments are an ordinary outcome here, and the calls
      // need only return.
      app::ParseCommandLine(args, st);
      app::DefaultTwitPath(in.text);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes bytes(data, size);
  fuzz::ReaderInput in = fuzz::ReaderInput::Read(bytes);
  fuzz::ResetWorkDir();
  const std::string path = fuzz::WorkDir() + "/input.txt";
  testsupport::WriteFile(path, in.text);
  fuzz::JailEnv env(fuzz::WorkDir());
  testsupport::ScopedEnv use(env);
  // Whether the fault was armed does not matter here, since ReadOne's checks are the same with a
  // failed call.
  in.fault.Arm(env, {"", ".txt", ".log"});
  app::ResetState();
  // An exit requested by the code under test arrives as this exception and is a normal end of the
  // run.
  try {
    ReadOne(in, path);
  } catch (const fuzz::ExitCalled&) {
  }
  // Releases the lists and closes the log while env is still in place.
  app::ResetState();
  return 0;
}
