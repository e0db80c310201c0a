// Shared helpers of the test binaries: a temporary HOME, running the built
// executable, and a small protocol client written from the frame format.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` with the environment `env` (entries "NAME=value"; empty means
// the test's own environment) and collects its output.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& stdinData = "");

// The built dudave executable.
std::string dudaveBin();

}  // namespace testutil
