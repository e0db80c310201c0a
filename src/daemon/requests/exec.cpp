// "exec": a short, non-interactive command with the user's login PATH (see
// daemon/exec.h). It runs on a thread of its own so that the link keeps
// reading; it ends at its time limit even when the client goes away.
#include "daemon/exec.h"

#include "daemon/conn.h"
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

constexpr json::Field<ExecArgs> Fields[] = {
    {"argv", [](const json::Doc& v, ExecArgs& a) { return json::readStringList(v, a.argv); }},
    {"cwd", [](const json::Doc& v, ExecArgs& a) { return json::readString(v, a.cwd); }},
    {"timeout_ms", [](const json::Doc& v, ExecArgs& a) { return json::readSigned(v, a.timeoutMs); }},
};

Handled runCommand(const Context& ctx, const ExecArgs& a) {
  // The PATH is taken here, on the command's thread, as a first probe can
  // take seconds. Half the live limit is the most its reply may take, so
  // that it fits beside other output.
  return runExec(a, ctx.loginPath(), ctx.config().maxQueueBytes / 2, *ctx.config().clock);
}

}  // namespace

extern const Request Exec = request<ExecArgs, Fields, runCommand>("exec", OwnThread);

}  // namespace dudave::daemon::requests
