// Fuzz target: the fidoconfig reader over a main file and three files it may
// include, with an environment of fixed variables and one file that may fail
// to open. Every read ends; what it gives has the shape its contract promises,
// and a second read of the same files gives the same.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/fidoconfig.h"
#include "fidoconfig_input.h"
#include "fuzz_support.h"
#include "support/tempdir.h"

namespace {

using app::FidoArea;
using app::FidoConfig;
using fuzz::Fail;

// The jail with an environment that is the same on every machine (one value
// holds a command, which must never run).
class ConfigJail : public fuzz::JailEnv {
 public:
  using JailEnv::JailEnv;
  std::optional<std::string> GetEnv(const char* name) override {
    const std::string n = name;
    if (n == "HOME") return std::string("/home/fido");
    if (n == "FIDO") return std::string("inc");
    if (n == "CMD") return std::string("`touch ran`");
    if (n == "EMPTY") return std::string();
    return std::nullopt;
  }
};

bool Same(const FidoConfig& a, const FidoConfig& b) {
  if (a.areas.size() != b.areas.size() || a.warnings != b.warnings || a.logFileDir != b.logFileDir ||
      a.echoTossLog != b.echoTossLog)
    return false;
  for (size_t i = 0; i < a.areas.size(); ++i) {
    const FidoArea& x = a.areas[i];
    const FidoArea& y = b.areas[i];
    if (x.tag != y.tag || x.kind != y.kind || x.storage != y.storage || x.path != y.path ||
        x.file != y.file || x.line != y.line)
      return false;
  }
  return true;
}

void Check(bool ok, const std::string& error, const FidoConfig& c) {
  if (ok != error.empty()) Fail("the result and the error text disagree");
  if (!ok && error.rfind("Error opening \"", 0) != 0 && error.rfind("\"", 0) != 0)
    Fail("an error text of no known form: " + error);
  for (const std::string& w : c.warnings) {
    if (w.rfind("\"", 0) != 0 || w.find("\", line ") == std::string::npos)
      Fail("a warning without its file and line: " + w);
  }
  for (const FidoArea& a : c.areas) {
    if (a.line < 1 || a.file.empty()) Fail("an area without its file and line");
    if (a.tag.empty()) Fail("an area without a tag");
    if (a.kind != FidoArea::Kind::Echo && a.kind != FidoArea::Kind::Net && a.kind != FidoArea::Kind::Local)
      Fail("an area of no known kind");
    const bool pass = a.storage == FidoArea::Storage::Passthrough;
    if (!pass && a.storage != FidoArea::Storage::Msg && a.storage != FidoArea::Storage::Squish &&
        a.storage != FidoArea::Storage::Jam)
      Fail("an area of no known storage");
    if (pass != a.path.empty()) Fail("a passthrough area with a path, or a base without one");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes bytes(data, size);
  fuzz::FidoConfigInput in = fuzz::FidoConfigInput::Read(bytes);
  fuzz::ResetWorkDir();
  const std::string& dir = fuzz::WorkDir();
  std::filesystem::create_directories(dir + "/inc");
  for (int i = 0; i < 4; ++i) testsupport::WriteFile(dir + "/" + fuzz::kFidoConfigFiles[i], in.files[i]);
  ConfigJail env(dir);
  testsupport::ScopedEnv use(env);
  const std::string module = (in.flags & 1) ? "other" : "brackwen";

  FidoConfig first;
  std::string firstError;
  const bool firstOk = app::ReadFidoConfig("main.cfg", module, first, &firstError);
  Check(firstOk, firstError, first);

  // The same files again: with the input's fault when it names one, else
  // without, when the two reads must agree.
  if (in.fault.op == 0) {
    FidoConfig second;
    std::string secondError;
    const bool secondOk = app::ReadFidoConfig("main.cfg", module, second, &secondError);
    if (secondOk != firstOk || secondError != firstError || !Same(first, second))
      Fail("two reads of the same files differ");
  } else {
    in.fault.Arm(env, {fuzz::kFidoConfigFiles, fuzz::kFidoConfigFiles + 4});
    FidoConfig faulty;
    std::string faultyError;
    Check(app::ReadFidoConfig("main.cfg", module, faulty, &faultyError), faultyError, faulty);
  }
  if (std::filesystem::exists(dir + "/ran")) Fail("a command in backticks was run");
  return 0;
}
