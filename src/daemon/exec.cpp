#include "daemon/exec.h"

#include <algorithm>
#include <string_view>

#include "daemon/expand.h"
#include "os/process.h"
#include "os/userenv.h"

namespace dudave::daemon {

namespace {

// Our environment with PATH replaced: a program reads the first PATH entry it
// finds, so the inherited one must go rather than merely be followed.
std::vector<std::string> execEnv(const std::string& path) {
  std::vector<std::string> env;
  for (auto& e : os::environment()) {
    if (!e.starts_with("PATH=")) env.push_back(std::move(e));
  }
  env.push_back("PATH=" + path);
  return env;
}

// What the reply's fields other than the output take at most: keys, code,
// id and the frame's head.
constexpr int64_t ReplyFrame = 512;

// The most bytes the JSON writer makes of `s` inside a string: "\n" and
// the other short escapes two, like a quote or a backslash; any other control
// character six, as "<", ">" and "&"; a byte above 0x7F at most three
// (U+FFFD for an invalid byte, the byte itself in a valid sequence,
// "\u2028" for the three of U+2028). Pieces of a sequence cut between two
// reads still add up to a bound.
int64_t jsonCost(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) {
    if (c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f' || c == '"' || c == '\\') n += 2;
    else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') n += 6;
    else if (c >= 0x80) n += 3;
    else n += 1;
  }
  return n;
}

}  // namespace

Reply runExec(const ExecArgs& m, const std::string& path, int64_t maxReply, const Clock& clock) {
  if (m.argv.empty()) return Reply::fail("empty argv");

  os::ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", R"(exec "$@")", "_"};
  opts.argv.insert(opts.argv.end(), m.argv.begin(), m.argv.end());
  opts.env = execEnv(path);
  opts.dir = m.cwd.empty() ? os::homeDir() : expand(m.cwd);
  opts.limit = m.timeoutMs > 0 ? std::chrono::milliseconds(m.timeoutMs) : ExecDefaultTimeout;
  opts.clock = &clock;
  opts.maxOutput = std::max<int64_t>(maxReply - ReplyFrame, 1);
  opts.weigh = jsonCost;

  auto run = os::runProcess(opts);
  if (!run) return Reply::fail(run.error().text);
  if (run->timedOut) return Reply::fail("timeout");
  if (run->overflowed) return Reply::fail("efbig");
  return Reply::ok(json::object({{"code", run->code}, {"stdout", run->out}, {"stderr", run->err}}));
}

}  // namespace dudave::daemon
