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

// The bound a wait of `t` really has. A bound of seconds says "hung", and
// under a sanitizer, whose checks make every step several times slower (and
// more again on a loaded host), the same hang takes three times as long to
// tell from a slow step. A bound under five seconds shows that nothing
// arrives meanwhile, and stays as it is.
inline std::chrono::milliseconds hungAfter(std::chrono::milliseconds t) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int slower = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  constexpr int slower = 3;
#else
  constexpr int slower = 1;
#endif
#else
  constexpr int slower = 1;
#endif
  return t >= std::chrono::seconds(5) ? t * slower : t;
}

// Polls `cond` every 20 ms until it holds or `t` has passed (see hungAfter).
template <class F>
bool eventually(F cond, std::chrono::milliseconds t = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + hungAfter(t);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polled: for a state that nothing announces (a file, /proc, a listing).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testutil
