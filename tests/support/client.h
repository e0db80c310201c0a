// A small protocol client of our own, written from the frame format, that
// speaks for the desktop application (and the other roles) in tests. A reader
// thread collects every frame; the wait functions look through what arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "json/json.h"
#include "wire/wire.h"

namespace testutil {

using json = dudave::json::Value;
using namespace std::chrono_literals;

struct Frame {
  char type = 0;
  std::string payload;
  json msg;  // parsed payload of a 'J' frame
};

class Client {
 public:
  // Connects to the Unix socket at `path`; check ok().
  explicit Client(const std::string& path);
  // Takes over `connectedFd`, one end of a link already made (a socketpair
  // whose other end a program such as ssh carries); check ok().
  explicit Client(int connectedFd);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Raw bytes onto the socket.
  void sendRaw(const std::string& bytes);
  // A 'J' frame of `obj`.
  void sendJSON(const json& obj);
  // A request: fills in t="req" and a fresh id (unless obj has one); returns the id.
  int64_t request(json obj);
  // Keystrokes for a channel.
  void sendData(uint32_t ch, const std::string& bytes);
  // Half-closes the sending side.
  void closeWrite();

  // Sends the hello for `role` and waits for its reply (null on timeout).
  json hello(const std::string& role = "client", std::chrono::milliseconds t = 60s);
  // Sends a request and waits for its reply.
  json call(json obj, std::chrono::milliseconds t = 60s);

  // The reply with this id (null on timeout).
  json reply(int64_t id, std::chrono::milliseconds t = 60s);
  // The next not yet taken event named `name` that `pred` accepts (null on timeout).
  json event(const std::string& name, std::chrono::milliseconds t = 60s,
             const std::function<bool(const json&)>& pred = nullptr);
  // Waits until the data received on `ch` contains `needle`; `t` runs from
  // the last bytes that arrived on `ch`, as for waitDataSize.
  bool waitData(uint32_t ch, const std::string& needle, std::chrono::milliseconds t = 60s);
  // Waits until at least n bytes arrived on `ch`.
  bool waitDataSize(uint32_t ch, size_t n, std::chrono::milliseconds t = 60s);
  std::string data(uint32_t ch);
  // Waits until the daemon closed the connection.
  bool waitClosed(std::chrono::milliseconds t = 60s);
  bool closed();
  // Every frame received so far, in order.
  std::vector<Frame> frames();
  // Hands every frame, from the first, to `fn` once and in order, waiting
  // for more until `fn` returns true (then true) or the link ended or no
  // frame came for `t` (false). Linear in the frames, for long runs.
  bool scan(const std::function<bool(const Frame&)>& fn, std::chrono::milliseconds t = 60s);

 private:
  void readLoop();
  // Takes the first frame not yet taken that `match` accepts (null on timeout).
  json take(const std::function<bool(const json&)>& match, std::chrono::milliseconds t) EXCLUDES(mu_);
  // `cond` runs under mu_.
  bool waitUntil(std::chrono::milliseconds t, const std::function<bool()>& cond) EXCLUDES(mu_);
  // The same for a wait on a stream: `t` runs from the last change of
  // `progress` (also run under mu_), so only a stream that stands still for
  // `t` ends it (false).
  bool waitWhileMoving(std::chrono::milliseconds t, const std::function<bool()>& cond,
                       const std::function<size_t()>& progress) EXCLUDES(mu_);

  int fd_ = -1;
  int64_t nextId_ = 100;
  dudave::Mutex mu_;
  dudave::CondVar cv_;
  std::vector<Frame> frames_ GUARDED_BY(mu_);
  std::vector<bool> taken_ GUARDED_BY(mu_);
  std::map<uint32_t, std::string> chanData_ GUARDED_BY(mu_);
  bool eof_ GUARDED_BY(mu_) = false;
  std::thread reader_;
};

// Connects and says hello until a hello reply arrives, for a daemon that
// may be between two programs (an upgrade's exec closes connections that it
// has not greeted yet); null when none arrived within `t`. The reply goes to
// `hello` when given.
std::unique_ptr<Client> attachClient(const std::string& sockPath, std::chrono::milliseconds t = 30s,
                                     json* hello = nullptr);

// A connected Unix socket (close-on-exec) or -1; `rcvbuf` > 0 sets a small
// receive buffer first, for a peer that reads slowly.
int connectTo(const std::string& path, int rcvbuf = 0);
// Sends all of `s` (MSG_NOSIGNAL); stops quietly when the peer is gone.
void writeAllFd(int fd, const std::string& s);

// A `dudave serve` in its own temporary HOME, of the built binary or of
// `bin`, with its standard error in `stderrPath` when one is given; killed
// and reaped at the end.
class DaemonProc {
 public:
  // `wrap` runs first and execs the daemon with the arguments that follow
  // (prlimit, setpriv), its first element an absolute path.
  explicit DaemonProc(const std::string& home, const std::vector<std::string>& extraEnv = {},
                      const std::string& bin = "", const std::string& stderrPath = "",
                      const std::vector<std::string>& wrap = {});
  ~DaemonProc();
  // Waits until the socket accepts connections.
  bool ready(std::chrono::milliseconds t = 60s);
  std::string sockPath() const;
  int pid() const { return pid_; }
  // Waits for the process to end; returns its exit status (-1 on timeout or signal).
  int waitExit(std::chrono::milliseconds t = 60s);

 private:
  std::string home_;
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int worker_ = 0;  // the keeper's worker, as last seen
};

// The environment for a daemon or command under `home`: HOME, SHELL=/bin/sh,
// PATH, LANG unset; an entry of `extra` replaces the variable of that name.
std::vector<std::string> testEnv(const std::string& home, const std::vector<std::string>& extra = {});

}  // namespace testutil
