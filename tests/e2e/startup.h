// Helpers of the start-up tests: the daemon's files under a temporary HOME,
// finding and ending every `dudave serve` of that HOME (including daemons
// that `attach` started and that are not our children), and an `attach`
// process whose standard streams the test drives.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/client.h"
#include "support/testutil.h"
#include "wire/wire.h"

namespace startup {

using namespace std::chrono_literals;

// The sanitizers' allocators keep freed memory on purpose (ASan's
// quarantine holds hundreds of MiB), so a daemon built with them shows no
// meaningful resident size; the bounds are checked on plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool MemoryMeasurable = false;
#else
inline constexpr bool MemoryMeasurable = true;
#endif

inline std::string dir(const std::string& home) { return home + "/.kelmo/dudave"; }
inline std::string sockFile(const std::string& home) { return dir(home) + "/dudave.sock"; }
inline std::string lockFile(const std::string& home) { return dir(home) + "/dudave.lock"; }
inline std::string logFile(const std::string& home) { return dir(home) + "/dudave.log"; }

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The pid written in the lock file; 0 when there is none.
inline int lockPid(const std::string& home) {
  try {
    return std::stoi(slurp(lockFile(home)));
  } catch (...) {
    return 0;
  }
}

// Whether some process holds the lock file's lock.
inline bool lockHeld(const std::string& home) {
  int fd = ::open(lockFile(home).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Gone, or a zombie waiting for a parent that is not us.
inline bool processGone(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

// The session id of a process (field 6 of its stat line).
inline int sessionOf(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(stat.substr(p + 2));
  std::string state;
  int ppid, pgrp, sid;
  in >> state >> ppid >> pgrp >> sid;
  return sid;
}

// Every live `dudave <sub>` of the built binary running with this HOME,
// whoever started it.
inline std::vector<int> commandPids(const std::string& home, const std::string& sub) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const std::string want = testutil::dudaveBin() + '\0' + sub + '\0';
  const std::string homeVar = "HOME=" + home + '\0';
  while (auto* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::string(e->d_name);
    if (slurp(base + "/cmdline").rfind(want, 0) != 0) continue;
    std::string env = '\0' + slurp(base + "/environ");
    if (env.find('\0' + homeVar) == std::string::npos) continue;
    if (!processGone(pid)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// The worker of the daemon whose keeper is `keeper`: its child that runs
// `dudave serve ...`, waited for while there is none (between two workers).
inline int workerOf(int keeper) {
  const std::string k = std::to_string(keeper);
  auto find = [&] {
    std::istringstream in(slurp("/proc/" + k + "/task/" + k + "/children"));
    for (int pid; in >> pid;) {
      if (slurp("/proc/" + std::to_string(pid) + "/cmdline").find(std::string("serve") + '\0') != std::string::npos &&
          !processGone(pid))
        return pid;
    }
    return 0;
  };
  // The keeper answers on the socket before its worker runs, and starts the
  // next one a moment after a kill. Never 0: a signal sent to it would go
  // to the test's own process group. Without a worker in time (a keeper
  // that serves in one process) the keeper is the process that serves.
  int pid = 0;
  testutil::eventually([&] { return (pid = find()) > 0; }, std::chrono::seconds(60));
  return pid > 0 ? pid : keeper;
}

// Every live `dudave serve` of the built binary running with this HOME.
inline std::vector<int> servePids(const std::string& home) { return commandPids(home, "serve"); }

using testutil::eventually;

// A process stopped (SIGSTOP) for the life of this object, which lets it go
// on again on every way out of the test.
struct Stopped {
  // Never a pid of 0 or below: that would stop the test's own group.
  explicit Stopped(int pid) : pid(pid) {
    if (pid > 0) ::kill(pid, SIGSTOP);
  }
  ~Stopped() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  int pid;
};

// Kills every daemon of the HOME at the end of a test, whoever started it.
struct DaemonReaper {
  std::string home;
  ~DaemonReaper() {
    for (int i = 0; i < 3; ++i) {
      auto pids = servePids(home);
      if (pids.empty()) return;
      for (int pid : pids) ::kill(pid, SIGKILL);
      eventually([&] {
        for (int pid : pids)
          if (!processGone(pid)) return false;
        return true;
      });
    }
  }
};

inline std::string helloFrame(int64_t id = 1) {
  return dudave::wire::frame(
      'J', {R"({"id":)" + std::to_string(id) + R"(,"op":"hello","protocol":1,"role":"client","t":"req"})"});
}

inline bool connectable(const std::string& home) {
  testutil::Client c(sockFile(home));
  return c.ok();
}

// A command of the built binary (`dudave attach` unless told otherwise) with
// pipes on its standard streams, its standard error in a file; killed and
// reaped at the end if still running.
class CommandProc {
 public:
  explicit CommandProc(const std::string& home, std::vector<std::string> args = {"attach"},
                       const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
    static int seq = 0;
    std::string logPath = home + "/" + args[0] + "-stderr-" + std::to_string(++seq);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string bin = testutil::dudaveBin();
    args.insert(args.begin(), bin);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    auto env = testutil::testEnv(home, extraEnv);
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, av.data(), ev.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    errPath_ = logPath;
  }
  ~CommandProc() {
    closeInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  int pid() const { return pid_; }

  void write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next frame from attach's standard output as parsed JSON; null on
  // end of stream or after `t`.
  testutil::json readJSON(std::chrono::milliseconds t = 60s) {
    std::string hdr, body;
    if (!readN(4, hdr, t)) return nullptr;
    uint32_t n = (uint32_t(uint8_t(hdr[0])) << 24) | (uint32_t(uint8_t(hdr[1])) << 16) |
                 (uint32_t(uint8_t(hdr[2])) << 8) | uint32_t(uint8_t(hdr[3]));
    if (!readN(n, body, t) || body.empty() || body[0] != 'J') return nullptr;
    auto v = dudave::json::parse(std::string_view(body).substr(1));
    return v ? *v : nullptr;
  }
  // The next line of the output without its "\n"; nullopt on end of stream
  // or when nothing came for `t` (a long line that keeps arriving is not
  // hung, however slowly a loaded machine passes it on).
  std::optional<std::string> readLine(std::chrono::milliseconds t = 60s) {
    auto deadline = std::chrono::steady_clock::now() + testutil::hungAfter(t);
    for (;;) {
      if (auto nl = lines_.find('\n'); nl != std::string::npos) {
        std::string line = lines_.substr(0, nl);
        lines_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return std::nullopt;
      struct pollfd p {
        out_, POLLIN, 0
      };
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t r = ::read(out_, buf, sizeof buf);
      if (r <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      lines_.append(buf, static_cast<size_t>(r));
      deadline = std::chrono::steady_clock::now() + testutil::hungAfter(t);
    }
  }
  // The rest of the output, up to its end or `t`.
  std::string rest(std::chrono::milliseconds t = 60s) {
    std::string all, piece;
    while (readN(1, piece, t)) all += piece;
    return all;
  }
  // Reads the rest of the output; true when it ended within `t`.
  bool drainToEOF(std::chrono::milliseconds t = 60s) {
    std::string sink;
    for (;;) {
      if (!readN(1, sink, t)) return eof_;
    }
  }
  // The exit status once it ended within `t`; -1 on timeout or a signal.
  int wait(std::chrono::milliseconds t = 60s) {
    int status = -1;
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          reaped_ = true;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return true;
        },
        t);
    return status;
  }
  std::string stderrText() const { return slurp(errPath_); }

 private:
  bool readN(size_t n, std::string& out, std::chrono::milliseconds t) {
    out.clear();
    auto deadline = std::chrono::steady_clock::now() + testutil::hungAfter(t);
    char buf[65536];
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p {
        out_, POLLIN, 0
      };
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t r = ::read(out_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) {
        eof_ = true;
        return false;
      }
      out.append(buf, static_cast<size_t>(r));
      deadline = std::chrono::steady_clock::now() + testutil::hungAfter(t);
    }
    return true;
  }

  int pid_ = -1;
  int in_ = -1, out_ = -1;
  bool reaped_ = false;
  bool eof_ = false;
  std::string errPath_;
  std::string lines_;  // output read by readLine and not yet handed out
};

using AttachProc = CommandProc;

}  // namespace startup
