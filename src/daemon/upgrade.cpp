// The live upgrade (the "upgrade" request), its state file, and the daemon
// that a resumed program builds from it.
#include "daemon/upgrade.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "base/path.h"
#include "base/thread.h"
#include "daemon/client.h"
#include "daemon/daemon.h"
#include "daemon/expand.h"
#include "daemon/hooks.h"
#include "json/base64.h"
#include "json/record.h"
#include "os/dirs.h"
#include "os/faults.h"
#include "os/handover.h"
#include "os/io.h"
#include "os/ownfiles.h"
#include "os/process.h"
#include "os/tempfile.h"

namespace dudave::daemon {

namespace {

// How a check run ended when it did not end well, in the words of a shell.
std::string endText(const os::ProcessResult& r) {
  if (r.timedOut) return "timed out after " + std::to_string(TargetCheckLimit.count() / 1000) + "s";
  if (r.signal != 0) {
    std::string name = ::strsignal(r.signal);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(r.code);
}

json::Value sessionRecord(const session::Handoff& s) {
  json::Value o = json::Value::object();
  o["key"] = s.key;
  o["pid"] = s.pid;
  o["started_at"] = s.startedAt;
  o["alive"] = s.alive;
  o["code"] = s.code;
  o["fd"] = s.fd;
  o["total"] = s.total;
  o["ring"] = json::encodeBase64(s.ring);
  o["input"] = json::encodeBase64(s.input);
  if (s.ringFd >= 0) o["ring_fd"] = s.ringFd;
  return o;
}

// The state's text in pieces, one per session record, so that rings of
// several MiB each are never all encoded in memory at once.
void statePieces(const UpgradeState& st, const std::function<void(const std::string&)>& put) {
  std::string head = json::encode(json::Value{{"listener", st.listener}, {"lock", st.lock}});
  head.pop_back();  // the closing brace; the sessions follow
  head += ",\"sessions\":";
  if (st.sessions.empty()) {
    put(head + "null");
  } else {
    put(head + "[");
    for (size_t i = 0; i < st.sessions.size(); ++i) put((i ? "," : "") + json::encode(sessionRecord(st.sessions[i])));
    put("]");
  }
  json::Value children = nullptr;
  for (auto& c : st.children) {
    json::Value o = json::Value::object();
    o["pid"] = c.pid;
    o["left_ms"] = static_cast<int64_t>(c.left.count());
    children.push_back(std::move(o));
  }
  json::Value tailRec{{"next_mcp", st.nextMcp}, {"children", children}};
  if (st.keeper >= 0) tailRec["keeper"] = st.keeper;
  std::string tail = json::encode(tailRec);
  tail[0] = ',';  // the opening brace; it continues the record
  put(tail + "\n");
}

Status readBase64(const json::Doc& v, std::string& out) {
  std::string text;
  if (auto st = json::readString(v, text); !st) return st;
  if (!json::decodeBase64(text, out)) return fail("illegal base64 data");
  return {};
}

const std::vector<json::TreeField<session::Handoff>>& sessionFields() {
  using S = session::Handoff;
  static const std::vector<json::TreeField<S>> f = {
      {"key", [](const json::Doc& v, S& s) { return json::readString(v, s.key); }},
      {"pid", [](const json::Doc& v, S& s) { return json::readSigned(v, s.pid); }},
      {"started_at", [](const json::Doc& v, S& s) { return json::readSigned(v, s.startedAt); }},
      {"alive", [](const json::Doc& v, S& s) { return json::readBool(v, s.alive); }},
      {"code", [](const json::Doc& v, S& s) { return json::readSigned(v, s.code); }},
      {"fd", [](const json::Doc& v, S& s) { return json::readSigned(v, s.fd); }},
      {"total", [](const json::Doc& v, S& s) { return json::readSigned(v, s.total); }},
      {"ring", [](const json::Doc& v, S& s) { return readBase64(v, s.ring); }},
      {"input", [](const json::Doc& v, S& s) { return readBase64(v, s.input); }},
      {"ring_fd", [](const json::Doc& v, S& s) { return json::readSigned(v, s.ringFd); }},
  };
  return f;
}

Status readSessions(const json::Doc& v, UpgradeState& st) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail("json: cannot read a " + std::string(v.type_name()) + " as a list");
  std::vector<session::Handoff> out;
  for (auto& e : v) {
    session::Handoff s;
    if (auto r = json::readRecord(e, sessionFields(), "a session", s); !r) return r;
    out.push_back(std::move(s));
  }
  st.sessions = std::move(out);
  return {};
}

const std::vector<json::TreeField<os::RunningChild>>& childFields() {
  using C = os::RunningChild;
  static const std::vector<json::TreeField<C>> f = {
      {"pid", [](const json::Doc& v, C& c) { return json::readSigned(v, c.pid); }},
      {"left_ms",
       [](const json::Doc& v, C& c) {
         int64_t ms = 0;
         auto st = json::readSigned(v, ms);
         c.left = std::chrono::milliseconds(ms);
         return st;
       }},
  };
  return f;
}

Status readChildren(const json::Doc& v, UpgradeState& st) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail("json: cannot read a " + std::string(v.type_name()) + " as a list");
  std::vector<os::RunningChild> out;
  for (auto& e : v) {
    os::RunningChild c;
    if (auto r = json::readRecord(e, childFields(), "a child", c); !r) return r;
    out.push_back(c);
  }
  st.children = std::move(out);
  return {};
}

const std::vector<json::TreeField<UpgradeState>>& stateFields() {
  static const std::vector<json::TreeField<UpgradeState>> f = {
      {"listener", [](const json::Doc& v, UpgradeState& s) { return json::readSigned(v, s.listener); }},
      {"lock", [](const json::Doc& v, UpgradeState& s) { return json::readSigned(v, s.lock); }},
      {"sessions", readSessions},
      {"next_mcp", [](const json::Doc& v, UpgradeState& s) { return json::readUnsigned(v, s.nextMcp); }},
      {"children", readChildren},
      {"keeper", [](const json::Doc& v, UpgradeState& s) { return json::readSigned(v, s.keeper); }},
  };
  return f;
}

}  // namespace

Status checkTarget(const std::string& exe, const Clock& clock) {
  os::ProcessOptions opts;
  // A name without a "/" would be looked up on PATH here but not by the exec.
  opts.argv = {exe.find('/') == std::string::npos ? "./" + exe : exe, "capabilities"};
  opts.discardStderr = true;
  opts.limit = TargetCheckLimit;
  opts.clock = &clock;
  auto run = os::runProcess(opts);
  if (!run) return fail("target " + exe + ": " + run.error().text);
  if (run->timedOut || run->signal != 0 || run->code != 0) return fail("target " + exe + ": " + endText(*run));
  const std::string& out = run->out;
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    size_t j = i;
    while (j < out.size() && !std::isspace(static_cast<unsigned char>(out[j]))) ++j;
    if (out.compare(i, j - i, "upgrade") == 0 && j > i) return {};
    i = j;
  }
  return fail("target " + exe + " does not support upgrade");
}

Result<int> dupListener(int listener) {
  if (listener < 0) return fail("not a socket listener");
  return os::dupInheritable(listener);
}

std::string encodeState(const UpgradeState& st) {
  std::string out;
  statePieces(st, [&](const std::string& p) { out += p; });
  return out;
}

Result<UpgradeState> decodeState(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  UpgradeState st;
  if (auto r = json::readRecord(*v, stateFields(), "a state", st); !r) return fail(r.error());
  return st;
}

Result<std::string> writeState(const std::string& dir, const UpgradeState& st) {
  if (auto r = os::mkdirAll(dir, 0700); !r) return fail(r.error());
  auto tmp = os::createTemp(dir, "upgrade-*.json", 0600);
  if (!tmp) return fail(tmp.error());
  auto& [file, path] = *tmp;
  Status w;
  // A fault armed by a test fails the first write, as a full disk would.
  if (int e = os::injectedFault(os::FaultPoint::StateFile)) w = fail(sysError(e, "write"));
  statePieces(st, [&](const std::string& p) {
    if (w) w = os::writeAll(file.get(), p);
  });
  if (!w) w = fail(w.error().wrap(path));
  // A failed close may mean the bytes never reached the disk.
  if (::close(file.release()) != 0 && w) w = fail(sysError(errno, "close " + path));
  if (!w) {
    ::unlink(path.c_str());
    return fail(w.error());
  }
  return path;
}

void removeUnreadStates(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with("upgrade-") && name.ends_with(".json")) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Result<UpgradeState> loadState(const std::string& path) {
  // Our own file under a random name, but the name comes from the command
  // line: no link, pipe or foreign file is read. The bound only stops a file
  // without end; a real state is at most some 5.6 MiB per session.
  auto text = os::readOwnFile(path, size_t{16} << 30);
  ::unlink(path.c_str());
  if (!text) return fail(text.error());
  auto st = decodeState(*text);
  if (!st) return fail(st.error().wrap(path));
  return st;
}

Handled Daemon::upgrade(const std::shared_ptr<Client>& c, int64_t id, const std::string& path) {
  int listener;
  {
    std::lock_guard lk(mu_);
    listener = listener_;
  }
  if (cfg_.exe.empty() || cfg_.lockFd < 0 || listener < 0) return Reply::fail("unsupported");
  const std::string target = path.empty() ? cfg_.exe : expand(path);
  // Nothing is touched before the target has shown that it can take over.
  if (auto st = checkTarget(target, *cfg_.clock); !st) return Reply::fail(st.error().text);

  // Held until the exec or the end of the rollback: no request, connection,
  // timer or exit report changes a session or the client meanwhile, so what
  // the state file says is what the new program finds.
  std::unique_lock lk(mu_);
  // Replaced while its target was checked, the link speaks for nobody: an
  // exec now would cut the link that replaced it, whose own requests would
  // go unanswered. Its reply would be dropped with its closing connection.
  if (client_ != c) return std::nullopt;
  holdAcceptingLocked();
  std::vector<session::SessionPtr> paused;
  UpgradeState st;
  // Ends the caller's hold of mu_ through `lk`: a lock held across a lambda
  // is more than the analysis can follow.
  auto rollback = [&](const std::string& reason) NO_THREAD_SAFETY_ANALYSIS -> Handled {
    for (auto& s : st.sessions) s.closeFd();
    if (st.listener >= 0) ::close(st.listener);
    if (st.lock >= 0) ::close(st.lock);
    if (st.keeper >= 0) ::close(st.keeper);
    // The session whose pause failed is in the list too: its reader is
    // started again like everyone else's, and held input flows again.
    for (auto& s : paused) s->resume();
    releaseAcceptingLocked();
    lk.unlock();
    return Reply::fail(reason);
  };

  for (auto& [key, s] : sessions_) {
    paused.push_back(s);
    if (auto r = s->pause(); !r) return rollback(r.error().text);
  }
  for (auto& s : paused) {
    session::Handoff rec;
    // Under a keeper the ring's file goes as it is: the keeper holds that
    // very file for a worker after us, and the shell's end is published in
    // its record.
    auto r = s->snapshot(rec, cfg_.keeperFd >= 0);
    st.sessions.push_back(std::move(rec));
    if (!r) return rollback(r.error().text);
  }
  auto l = dupListener(listener_);
  if (!l) return rollback("listener: " + l.error().text);
  st.listener = *l;
  auto lock = os::dupInheritable(cfg_.lockFd);
  if (!lock) return rollback("lock: " + lock.error().text);
  st.lock = *lock;
  if (cfg_.keeperFd >= 0) {
    auto k = os::dupInheritable(cfg_.keeperFd);
    if (!k) return rollback("keeper: " + k.error().text);
    st.keeper = *k;
  }
  st.nextMcp = nextMcp_;
  st.children = os::runningChildren();
  auto file = writeState(joinPath({cfg_.hooksDir, "dudave"}), st);
  if (!file) return rollback("state: " + file.error().text);

  c->sendFrame(res(id, json::object({{"sessions", static_cast<int64_t>(st.sessions.size())}})));
  c->conn->shutdown();
  c->conn->gone().waitFor(UpgradeDrainLimit);

  // A trim the tailer has begun must not be cut short by the exec. The tailer
  // never takes mu, so it can be joined here; the client it fed is gone.
  if (auto run = std::move(tail_)) {
    run->halt();
    if (run->thread.joinable()) run->thread.join();
  }
  // The old files of recent trims are not handed over: what writers put in
  // them is moved now, or never.
  hooks_->endDrains();
  // A record another thread queued for the keeper and has not sent yet
  // would go with the exec: a new session the keeper never got.
  flushToKeeperLocked();
  Error e = os::execInPlace(target, {"dudave", "serve", "--resume-state", *file});
  ::unlink(file->c_str());
  std::string line = "dudave: upgrade exec: " + e.text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // The client is gone by now and gets no reply; it finds this daemon with
  // its sessions when it comes back.
  return rollback("exec: " + e.text);
}

std::shared_ptr<Daemon> Daemon::resume(UpgradeState st, Config cfg, std::unique_ptr<EarlyPath> early) {
  auto d = New(std::move(cfg));
  // The client reconnects at once, and its hello takes this probe's answer.
  if (early) d->paths_.adopt(std::move(early));
  // Nobody waits for their output any more; each is reaped when it ends,
  // or at the end of its limit.
  for (auto& c : st.children) {
    // Without a thread it stays a zombie until this process ends, like
    // before: nothing else depends on it.
    (void)startDetached([c] { os::finishChild(c.pid, c.left); });
  }
  // Before Serve accepts anything, but exits of restored shells may already
  // be reported: they wait for this lock and find their session registered.
  std::lock_guard lk(d->mu_);
  d->nextMcp_ = st.nextMcp;
  for (auto& r : st.sessions) {
    auto s = session::Session::restore(d->exitCallback(), r);
    r.fd = -1;  // the session owns it now
    d->sessions_[s->key] = s;
    // An exit reported before the upgrade is kept one ExitKeep from now.
    if (!s->exitState().alive) d->expire(s);
  }
  return d;
}

}  // namespace dudave::daemon
