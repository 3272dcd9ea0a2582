// An Env for in-process tests of the program: output captured, Exit thrown so
// that a test sees the code instead of losing the process.
#pragma once

#include <functional>
#include <string>

#include "support/fault_env.h"

namespace apptest {

struct ExitCalled {
  int code;
};

class TestEnv : public testsupport::FaultEnv {
 public:
  TestEnv() { CaptureOutput(true); }
  [[noreturn]] void Exit(int code) override { throw ExitCalled{code}; }

  // Called with the path before every OpenText is forwarded.
  std::function<void(const std::string&)> beforeOpenText;
  std::unique_ptr<platform::TextReader> OpenText(const std::string& path) override {
    if (beforeOpenText) beforeOpenText(path);
    return FaultEnv::OpenText(path);
  }
};

}  // namespace apptest
