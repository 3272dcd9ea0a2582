// Fuzz target: the msgbase tool's command line, run whole. Each run starts
// with a Squish base "base" and a *.MSG area "mail" in the work directory
// (the only place the tool may touch); the input gives the arguments, standard
// input and a platform call to fail. The exit code is one of the three, and a
// usage error leaves every file as it was.
#include <string>
#include <vector>

#include "app/app.h"
#include "tool/msgbase.h"
#include "fuzz_support.h"
#include "support/sqbuild.h"
#include "support/tempdir.h"

namespace {

using fuzz::Fail;

std::string MsgFile(const std::string& from, const std::string& to, const std::string& text) {
  std::string h(190, '\0');
  h.replace(0, from.size(), from);
  h.replace(36, to.size(), to);
  h.replace(72, 4, "Test");
  h.replace(144, 19, "24 Dec 26  12:00:00");
  return h + text + std::string(1, '\0');
}

void LayOut(const std::string& dir) {
  testsupport::SqBaseBuilder b;
  for (int i = 1; i <= 3; ++i) {
    testsupport::SqMsgSpec m;
    m.from = "Sender " + std::to_string(i);
    m.to = i == 2 ? "Twit" : "Sysop";
    m.text = "Hello " + std::to_string(i) + "\r";
    m.ctrl = "\x01MSGID: 1:2/3 " + std::to_string(i);
    b.Add(m);
  }
  b.Write(dir + "/base");
  std::filesystem::create_directory(dir + "/mail");
  testsupport::WriteFile(dir + "/mail/2.msg", MsgFile("Sender", "Twit", "One\r"));
  testsupport::WriteFile(dir + "/mail/3.msg", MsgFile("Twit", "Sysop", "\x01MSGID: 1:2/3 9\rTwo\r"));
  testsupport::WriteFile(dir + "/twits.lst", "F Twit\nT Someone Else\n");
}

class ToolEnv : public fuzz::JailEnv {
 public:
  ToolEnv(std::string root, std::string in) : JailEnv(std::move(root)), in_(std::move(in)) {}
  bool ReadStdin(std::string& out) override {
    out += in_;
    return true;
  }

 private:
  std::string in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes bytes(data, size);
  fuzz::ToolInput in = fuzz::ToolInput::Read(bytes);
  fuzz::ResetWorkDir();
  const std::string& dir = fuzz::WorkDir();
  LayOut(dir);
  const std::string before = fuzz::Snapshot(dir);
  int rc = -1;
  {
    ToolEnv env(dir, in.stdinText);
    testsupport::ScopedEnv use(env);
    in.fault.Arm(env, {"", ".sqd", ".sqi", ".msg", ".lst"});
    try {
      rc = msgbase::Run(in.args);
    } catch (const fuzz::ExitCalled& e) {
      rc = e.code;
    }
  }
  app::ResetState();
  if (rc != msgbase::kExitOk && rc != msgbase::kExitFailed && rc != msgbase::kExitUsage)
    Fail("exit code " + std::to_string(rc));
  if (rc == msgbase::kExitUsage && fuzz::Snapshot(dir) != before)
    Fail("a usage error changed the files");
  return 0;
}
