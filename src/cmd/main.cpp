#include <string>
#include <vector>

#include "cmd/entry.h"

#if defined(__SANITIZE_THREAD__)
// A forced stop (a signal, "shutdown" with force) ends the daemon with its
// threads still running, on purpose: the process is going and every shell
// gets its hang-up. ThreadSanitizer would call each of them a leak.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return dudave::cmd::run(args);
}
