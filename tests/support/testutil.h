// Shared helpers of the test binaries: a temporary HOME, running the built
// executable, and a small protocol client written from the frame format.
#pragma once

#include <chrono>
#include <string>
#include <thread>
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

// Polls `cond` every 20 ms until it holds or `t` has passed.
template <class F>
bool eventually(F cond, std::chrono::milliseconds t = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + t;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polled: for a state that nothing announces (a file, /proc, a listing).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testutil
