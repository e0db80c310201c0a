// URL opening: the "open" role that passes a URL to the attached client, and
// the browser shim through which programs in a pane reach it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "daemon/client.h"
#include "daemon/daemon.h"
#include "sys/dirs.h"
#include "sys/io.h"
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
    if (hello.URL.empty() || hello.URL.size() > MaxURL) {
      conn->sendFrame(resErr(hello.ID, "url"));
    } else if (!client_) {
      conn->sendFrame(resErr(hello.ID, "Kelmo is not connected"));
    } else if (sys::peerGone(conn->fd())) {
      // `dudave open` gave up waiting (a daemon stopped for a while) and
      // told the person to open the URL by hand; it must not open on its
      // own as well, long after.
    } else {
      // The event goes first: once `dudave open` hears "ok", the client has
      // it queued.
      client_->sendFrame(ev("open", json::object({{"url", hello.URL}})));
      conn->sendFrame(res(hello.ID));
    }
  }
  conn->shutdown();
}

std::string Daemon::ensureOpenShim() {
  if (cfg_.Exe.empty() || cfg_.HooksDir.empty()) return "";
  const std::string dir = sys::joinPath({cfg_.HooksDir, "bin"});
  const std::string path = sys::joinPath({dir, "xdg-open"});
  const std::string content = openShimContent(cfg_.Exe);
  if (auto cur = sys::readFile(path); cur && *cur == content) return path;

  if (!sys::mkdirAll(dir, 0755)) return "";
  // Written aside and renamed over, so that a shell starting the shim never
  // runs half of it.
  const std::string tmp = path + ".tmp";
  sys::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!f) return "";
  bool ok = sys::writeAll(f.get(), content).has_value();
  ok = ::close(f.release()) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return "";
  }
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
