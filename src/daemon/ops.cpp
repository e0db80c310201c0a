#include "daemon/ops.h"

#include "daemon/hostinfo.h"
#include "sys/process.h"
#include "sys/userenv.h"

namespace dudave::daemon {

namespace {

// Our environment with PATH replaced: a program reads the first PATH entry it
// finds, so the inherited one must go rather than merely be followed.
std::vector<std::string> execEnv(const std::string& path) {
  std::vector<std::string> env;
  for (auto& e : sys::environment()) {
    if (!e.starts_with("PATH=")) env.push_back(std::move(e));
  }
  env.push_back("PATH=" + path);
  return env;
}

}  // namespace

Reply runExec(const Msg& m, const std::string& path) {
  if (m.Argv.empty()) return Reply::fail("empty argv");

  sys::ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", R"(exec "$@")", "_"};
  opts.argv.insert(opts.argv.end(), m.Argv.begin(), m.Argv.end());
  opts.env = execEnv(path);
  opts.dir = m.Cwd.empty() ? sys::homeDir() : expand(m.Cwd);
  opts.limit = m.TimeoutMs > 0 ? std::chrono::milliseconds(m.TimeoutMs) : ExecDefaultTimeout;

  auto run = sys::runProcess(opts);
  if (!run) return Reply::fail(run.error().text);
  if (run->timedOut) return Reply::fail("timeout");
  return Reply::ok(json::object({{"code", run->code}, {"stdout", run->out}, {"stderr", run->err}}));
}

}  // namespace dudave::daemon
