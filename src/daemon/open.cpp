// URL opening: the "open" role that passes a URL to the attached client, and
// the browser shim through which programs in a pane reach it.

#include <cstdlib>

#include "base/path.h"
#include "daemon/client.h"
#include "daemon/daemon.h"
#include "os/ownfiles.h"
#include "os/unixsock.h"
#include "os/userenv.h"
#include "procwatch/procinfo.h"

namespace dudave::daemon {

namespace {

constexpr size_t MaxUrl = 8192;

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

void Daemon::serveOpen(const std::shared_ptr<Conn>& conn, os::BufReader&, const Msg& hello) {
  // Which pane the URL comes from, for the viewers: read before the lock.
  const int pid = procwatch::peerPid(conn->fd());
  const std::vector<int> ancestry = pid > 0 ? procwatch::ancestors(pid) : std::vector<int>{};
  {
    std::lock_guard lk(mu_);
    // The URL is passed on as it came; only the application interprets it.
    if (hello.url.empty() || hello.url.size() > MaxUrl) {
      conn->sendFrame(resErr(hello.id, "url"));
    } else if (!client_ && !viewers_.empty()) {
      // Nobody can open it on a Mac; the people who watch the pane get it
      // on their terminals to click or copy, and the program is told.
      showUrlLocked(ancestry, hello.url);
      conn->sendFrame(resErr(hello.id, "no application to open it"));
    } else if (!client_) {
      conn->sendFrame(resErr(hello.id, "Kelmo is not connected"));
    } else if (os::peerGone(conn->fd())) {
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

void Daemon::showUrlLocked(const std::vector<int>& ancestry, const std::string& url) {
  auto shows = [&](const std::shared_ptr<Client>& v, const std::string& key) {
    return std::ranges::any_of(v->chans, [&](auto& e) { return e.second->s->key == key; });
  };
  const std::string pane = paneOfLocked(ancestry);
  const bool anyShows = !pane.empty() && std::ranges::any_of(viewers_, [&](auto& v) { return shows(v, pane); });
  // From a pane nobody watches (or from outside every pane): everyone.
  for (auto& v : viewers_)
    if (!anyShows || shows(v, pane)) v->sendFrame(ev("open", json::object({{"url", url}})));
}

std::string Daemon::ensureOpenShim() {
  if (cfg_.exe.empty() || cfg_.hooksDir.empty()) return "";
  // The shim's directory comes first on every pane's PATH: if another user
  // could write in it, or turn it elsewhere as a link, they would run their
  // programs as us. Sessions then start without the shim.
  const std::string dir = joinPath({cfg_.hooksDir, "bin"});
  if (!os::ownDir(cfg_.hooksDir, 0700, 0755) || !os::ownDir(dir, 0755, 0755)) return "";
  const std::string path = joinPath({dir, "xdg-open"});
  const std::string content = openShimContent(cfg_.exe);
  // Read no further than the shim's own length: anything longer is not it.
  if (auto cur = os::readOwnFile(path, content.size()); cur && *cur == content) return path;
  // Written aside and renamed over, so that a shell starting the shim never
  // runs half of it, and whatever stood at the path (a pipe, a link) is
  // replaced rather than written through.
  if (!os::writeOwnFile(path, content, 0755)) return "";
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
    rest = os::envOr("PATH", "");
  }
  // An empty PATH entry means the working directory; the shim's directory
  // alone never makes a shell run programs from wherever it stands.
  env["PATH"] = rest.empty() ? dirName(shim) : dirName(shim) + ":" + rest;
  return env;
}

}  // namespace dudave::daemon
