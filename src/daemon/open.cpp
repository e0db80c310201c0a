// URL opening: the "open" role that passes a URL to the attached client, and
// the browser shim through which programs in a pane reach it.

#include <cstdlib>

#include "daemon/client.h"
#include "daemon/daemon.h"
#include "sys/ownfiles.h"
#include "sys/path.h"
#include "sys/unixsock.h"
#include "sys/userenv.h"

namespace dudave::daemon {

namespace {

constexpr size_t MaxURL = 8192;

// The three lines of the shim: it runs our executable as `open` with its own
// arguments, quoted so that no path and no argument is read by the shell.
std::string openShimContent(const std::string& exe) {
  std::string quoted;
  for (char c : exe) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return "#!/bin/sh\n"
         "# Kelmo — 이 셸에서 연 URL 을 Kelmo 가 켜진 맥의 브라우저로 넘깁니다.\n"
         "exec '" +
         quoted + "' open \"$@\"\n";
}

}  // namespace

void Daemon::serveOpen(const std::shared_ptr<Conn>& conn, sys::BufReader&, const Msg& hello) {
  {
    std::lock_guard lk(mu_);
    // The URL is passed on as it came; only the application interprets it.
    if (hello.url.empty() || hello.url.size() > MaxURL) {
      conn->sendFrame(resErr(hello.id, "url"));
    } else if (!client_) {
      conn->sendFrame(resErr(hello.id, "Kelmo is not connected"));
    } else if (sys::peerGone(conn->fd())) {
      // `dudave open` gave up waiting (a daemon stopped for a while) and
      // told the person to open the URL by hand; it must not open on its
      // own as well, long after.
    } else {
      // The event goes first: once `dudave open` hears "ok", the client has
      // it queued.
      client_->sendFrame(ev("open", json::object({{"url", hello.url}})));
      conn->sendFrame(res(hello.id));
    }
  }
  conn->shutdown();
}

std::string Daemon::ensureOpenShim() {
  if (cfg_.exe.empty() || cfg_.hooksDir.empty()) return "";
  // The shim's directory comes first on every pane's PATH: if another user
  // could write in it, or turn it elsewhere as a link, they would run their
  // programs as us. Sessions then start without the shim.
  const std::string dir = sys::joinPath({cfg_.hooksDir, "bin"});
  if (!sys::ownDir(cfg_.hooksDir, 0700, 0755) || !sys::ownDir(dir, 0755, 0755)) return "";
  const std::string path = sys::joinPath({dir, "xdg-open"});
  const std::string content = openShimContent(cfg_.exe);
  // Read no further than the shim's own length: anything longer is not it.
  if (auto cur = sys::readOwnFile(path, content.size()); cur && *cur == content) return path;
  // Written aside and renamed over, so that a shell starting the shim never
  // runs half of it, and whatever stood at the path (a pipe, a link) is
  // replaced rather than written through.
  if (!sys::writeOwnFile(path, content, 0755)) return "";
  return path;
}

std::map<std::string, std::string> Daemon::sessionEnv(const std::map<std::string, std::string>& requested) {
  const std::string shim = ensureOpenShim();
  if (shim.empty()) return requested;
  std::map<std::string, std::string> env = requested;
  env["BROWSER"] = shim;
  std::string rest;
  if (auto it = requested.find("PATH"); it != requested.end() && !it->second.empty()) {
    rest = it->second;
  } else {
    rest = sys::envOr("PATH", "");
  }
  // An empty PATH entry means the working directory; the shim's directory
  // alone never makes a shell run programs from wherever it stands.
  env["PATH"] = rest.empty() ? sys::dirName(shim) : sys::dirName(shim) + ":" + rest;
  return env;
}

}  // namespace dudave::daemon
