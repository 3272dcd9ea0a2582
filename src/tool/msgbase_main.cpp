// msgbase: the command-line tool over the message-base library.
#include <string>
#include <vector>

#include "tool/msgbase.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return msgbase::Run(args);
}
