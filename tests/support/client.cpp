#include "support/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "os/bufreader.h"
#include "support/testutil.h"

namespace testutil {

int connectTo(const std::string& path, int rcvbuf) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeAllFd(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

Client::Client(const std::string& path) : Client(connectTo(path)) {}

Client::Client(int connectedFd) : fd_(connectedFd) {
  if (fd_ >= 0) reader_ = std::thread([this] { readLoop(); });
}

Client::~Client() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
}

void Client::readLoop() {
  dudave::os::BufReader r(fd_);
  for (;;) {
    auto f = dudave::wire::read(r);
    std::lock_guard lk(mu_);
    if (!f) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    Frame fr{f->type, std::move(f->payload), json()};
    if (fr.type == 'J') {
      // Parsed in text order, so that a record compares field by field as
      // the daemon wrote it.
      auto v = dudave::json::Value::parse(fr.payload, nullptr, false);
      if (!v.is_discarded()) fr.msg = std::move(v);
    } else if (fr.type == 'D') {
      auto sp = dudave::wire::splitData(fr.payload);
      if (sp) chanData_[sp->channel].append(sp->data);
    }
    frames_.push_back(std::move(fr));
    taken_.push_back(false);
    cv_.notify_all();
  }
}

bool Client::waitUntil(std::chrono::milliseconds t, const std::function<bool()>& cond) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, testutil::hungAfter(t), cond);
}

void Client::sendRaw(const std::string& bytes) { writeAllFd(fd_, bytes); }
void Client::sendJSON(const json& obj) { sendRaw(dudave::wire::json(obj)); }
void Client::sendData(uint32_t ch, const std::string& bytes) { sendRaw(dudave::wire::data(ch, bytes)); }
void Client::closeWrite() { ::shutdown(fd_, SHUT_WR); }

int64_t Client::request(json obj) {
  if (!obj.contains("id")) obj["id"] = ++nextId_;
  if (!obj.contains("t")) obj["t"] = "req";
  sendJSON(obj);
  return obj["id"].get<int64_t>();
}

json Client::hello(const std::string& role, std::chrono::milliseconds t) {
  return call(json{{"op", "hello"}, {"protocol", 1}, {"role", role}}, t);
}

json Client::call(json obj, std::chrono::milliseconds t) { return reply(request(std::move(obj)), t); }

// Each frame is looked at once per wait: one that did not match stays
// unmatched, and with a flood of frames a look from the first at every
// arrival held the reader up past a minute under the sanitizers.
json Client::take(const std::function<bool(const json&)>& match, std::chrono::milliseconds t) {
  json out;
  size_t next = 0;
  waitUntil(t, [&]() REQUIRES(mu_) {
    for (; next < frames_.size(); ++next) {
      auto& m = frames_[next].msg;
      if (taken_[next] || !m.is_object() || !match(m)) continue;
      taken_[next] = true;
      out = m;
      return true;
    }
    return eof_;
  });
  return out;
}

json Client::reply(int64_t id, std::chrono::milliseconds t) {
  return take([&](const json& m) { return m.value("t", "") == "res" && m.contains("id") && m["id"] == id; }, t);
}

json Client::event(const std::string& name, std::chrono::milliseconds t, const std::function<bool(const json&)>& pred) {
  return take(
      [&](const json& m) { return m.value("t", "") == "ev" && m.value("ev", "") == name && (!pred || pred(m)); }, t);
}

// A stream that keeps arriving is not hung, however slowly a loaded machine
// lets it through: the bound runs from the last progress.
bool Client::waitWhileMoving(std::chrono::milliseconds t, const std::function<bool()>& cond,
                             const std::function<size_t()>& progress) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (cond()) return true;
    const size_t had = progress();
    if (!cv_.wait_for(lk, testutil::hungAfter(t), [&]() REQUIRES(mu_) { return cond() || progress() != had; }))
      return false;
  }
}

bool Client::waitData(uint32_t ch, const std::string& needle, std::chrono::milliseconds t) {
  // Only what came since the last look: a flood looked through whole at
  // every frame holds up the reader that collects it.
  size_t from = 0;
  return waitWhileMoving(
      t,
      [&]() REQUIRES(mu_) {
        const std::string& d = chanData_[ch];
        if (from > d.size()) from = 0;
        if (d.find(needle, from) != std::string::npos) return true;
        if (d.size() >= needle.size()) from = d.size() - needle.size() + 1;
        return false;
      },
      [&]() REQUIRES(mu_) { return chanData_[ch].size(); });
}

bool Client::waitDataSize(uint32_t ch, size_t n, std::chrono::milliseconds t) {
  return waitWhileMoving(
      t, [&]() REQUIRES(mu_) { return chanData_[ch].size() >= n; },
      [&]() REQUIRES(mu_) { return chanData_[ch].size(); });
}

std::string Client::data(uint32_t ch) {
  std::lock_guard lk(mu_);
  return chanData_[ch];
}

bool Client::waitClosed(std::chrono::milliseconds t) {
  return waitUntil(t, [&]() REQUIRES(mu_) { return eof_; });
}

bool Client::closed() {
  std::lock_guard lk(mu_);
  return eof_;
}

std::vector<Frame> Client::frames() {
  std::lock_guard lk(mu_);
  return frames_;
}

bool Client::scan(const std::function<bool(const Frame&)>& fn, std::chrono::milliseconds t) {
  size_t next = 0;
  bool hit = false;
  waitWhileMoving(
      t,
      [&]() REQUIRES(mu_) {
        while (!hit && next < frames_.size()) hit = fn(frames_[next++]);
        return hit || eof_;
      },
      [&]() REQUIRES(mu_) { return frames_.size(); });
  return hit;
}

std::vector<std::string> testEnv(const std::string& home, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"HOME=" + home, "SHELL=/bin/sh",
                                  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (auto& e : extra) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    env.push_back(e);
  }
  return env;
}

std::unique_ptr<Client> attachClient(const std::string& sockPath, std::chrono::milliseconds t, json* hello) {
  auto deadline = std::chrono::steady_clock::now() + testutil::hungAfter(t);
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = std::make_unique<Client>(sockPath);
    if (c->ok()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Null at once when the connection ends without a reply.
      auto r = c->hello("client", std::max(left, std::chrono::milliseconds(1)));
      if (r.is_object() && r.value("ok", false)) {
        if (hello) *hello = r;
        return c;
      }
    }
    // Polled: the daemon's socket appears with nothing to wait on for it.
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

DaemonProc::DaemonProc(const std::string& home, const std::vector<std::string>& extraEnv, const std::string& bin,
                       const std::string& stderrPath, const std::vector<std::string>& wrap)
    : home_(home) {
  std::vector<std::string> args = wrap;
  args.push_back(bin.empty() ? dudaveBin() : bin);
  args.push_back("serve");
  std::vector<std::string> env = testEnv(home, extraEnv);
  std::vector<char*> ev, av;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!stderrPath.empty())
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

std::string DaemonProc::sockPath() const { return home_ + "/.kelmo/dudave/dudave.sock"; }

namespace {

// The daemon's worker, the keeper's child that serves; 0 when none runs.
int workerPid(int keeper) {
  const std::string k = std::to_string(keeper);
  std::ifstream in("/proc/" + k + "/task/" + k + "/children");
  int pid = 0;
  in >> pid;
  return pid;
}

// Whether the lock file names `pid`.
bool holdsLock(const std::string& home, int pid) {
  std::ifstream in(home + "/.kelmo/dudave/dudave.lock");
  int named = 0;
  in >> named;
  return named == pid;
}

// Gone, or a zombie that its new parent has not reaped yet whose threads
// have all ended: a leader shows as a zombie while its other threads are
// still on their way out, holding the descriptors they share.
bool ended(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream in(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto p = stat.rfind(')');
  if (stat.empty()) return true;
  if (p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] != 'Z') return false;
  int tasks = 0;
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++tasks;
    ::closedir(d);
  }
  return tasks <= 1;
}

}  // namespace

bool DaemonProc::ready(std::chrono::milliseconds t) {
  auto deadline = std::chrono::steady_clock::now() + testutil::hungAfter(t);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connectTo(sockPath());
    if (fd >= 0) {
      ::close(fd);
      // A socket that accepts may still be a dead daemon's worker on its
      // way out: ours, once it holds the lock, has a worker of its own.
      if (!holdsLock(home_, pid_)) return true;
      if ((worker_ = workerPid(pid_)) > 0) return true;
    }
    // Polled: as above.
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int DaemonProc::waitExit(std::chrono::milliseconds t) {
  auto deadline = std::chrono::steady_clock::now() + testutil::hungAfter(t);
  // The daemon is over once its worker is too: killed with the keeper, it
  // may still be on its way out when the keeper has gone.
  if (!reaped_)
    if (int w = workerPid(pid_); w > 0) worker_ = w;
  const int worker = worker_;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = reaped_ ? 0 : ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (reaped_ && (worker <= 0 || ended(worker))) return status_;
    // Polled: waitpid has no time bound of its own.
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

DaemonProc::~DaemonProc() {
  if (pid_ > 0 && !reaped_) {
    if (int w = workerPid(pid_); w > 0) worker_ = w;
    ::kill(pid_, SIGKILL);
    (void)waitExit(30s);
  }
}

}  // namespace testutil
