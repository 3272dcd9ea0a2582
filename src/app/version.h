// The version of both programs. The banner, the log's Begin line, --version,
// the man pages and the package all take it from here; CMake reads this line.
#pragma once

#define BRACKWEN_VERSION "1.05"
