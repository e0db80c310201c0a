// The measuring side of `make bench` (bench/run.py starts the daemons and
// peers, calls this, and prints the table). It drives terminals the way a
// user feels them, over four roads to the same kind of shell:
//
//   raw     a shell on a pseudo-terminal that this process reads itself (the limit)
//   dtach   a shell under `dtach -N`, reached through `dtach -a` on a terminal of ours
//   dudave  a session of a running daemon, spoken to straight on its socket
//   attach  the same through `dudave attach` on pipes (the road ssh takes)
//
// Subcommands:
//   gen BYTES                 the output generator typed into the shells
//   cat FILE                  the fast producer: the clock's start, then cat(1) of FILE
//   run [options]             throughput and keystroke echo, interleaved rounds
//   replay SOCK [options]     open-and-replay of a full ring on a new connection
//   idle-client SOCK N        opens N sessions, subscribes to hook lines and stays
//                             attached until stdin ends
//   relay SOCK [options]      tool relay round trips: `dudave mcp` -> daemon ->
//                             client (this process) -> daemon -> `dudave mcp`
//   upgrade SOCK [options]    live upgrade with N sessions, until the next hello reply
//   stop SOCK                 asks the daemon to stop, killing its sessions
//
// Results are one JSON object on standard output. Every wait is bounded: a
// road that stalls makes the command fail instead of hanging the run.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::json;
using Chunk = std::function<void(std::string_view)>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "termbench: %s\n", what.c_str());
  std::exit(1);
}

int64_t nowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void writeAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::write(fd, d.data(), d.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) die(std::string("write: ") + std::strerror(errno));
    d.remove_prefix(size_t(n));
  }
}

// One read of whatever is there, waiting at most timeoutMs; 0 at the end of
// the stream. The read is tried before the poll so that a busy stream costs
// one system call per chunk, as it would in a plain blocking loop.
size_t readSome(int fd, char* buf, size_t n, int timeoutMs) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return size_t(r);
    if (errno == EIO) return 0;  // a pseudo-terminal whose other side is gone
    if (errno == EINTR) continue;
    if (errno != EAGAIN) die(std::string("read: ") + std::strerror(errno));
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, timeoutMs);
    if (pr == 0) throw std::runtime_error("timed out waiting for output");
  }
}

// ---------------------------------------------------------------------------
// The text the generator writes: numbered lines of varying length in the
// printable range, exactly n bytes, the last one a line feed. Numbered lines
// make a lost, repeated or reordered piece show as a mismatch.

std::string payload(size_t n) {
  std::string pat;
  for (int k = 0; k < 2; ++k)
    for (char c = ' '; c <= '~'; ++c) pat.push_back(c);
  std::string out;
  out.reserve(n + 256);
  char num[32];
  for (uint64_t i = 0; out.size() < n; ++i) {
    int l = std::snprintf(num, sizeof num, "%08llu ", static_cast<unsigned long long>(i));
    out.append(num, size_t(l));
    out.append(pat, i % 95, 8 + (i * 7919) % 88);
    out.push_back('\n');
  }
  out.resize(n);
  out.back() = '\n';
  return out;
}

// What a terminal shows of it: the line discipline turns each line feed into
// carriage return and line feed.
std::string onTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

const char* Begin = "BENCH-BEGIN ";

// The start line, then cat(1) itself writes the file: a producer as fast as
// the terminal takes bytes, as a `cat` of a big log is.
int cmdCat(const std::string& file) {
  std::string head = std::string(Begin) + std::to_string(nowNs()) + "\n";
  writeAll(1, head);
  ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
  die("exec cat");
  return 1;
}

int cmdGen(size_t n) {
  std::string p = payload(n);
  // The clock starts when the first byte is about to be written; the
  // receiver stops it when it has the last.
  std::string head = std::string(Begin) + std::to_string(nowNs()) + "\n";
  writeAll(1, head);
  for (size_t off = 0; off < p.size(); off += 64 * 1024) writeAll(1, std::string_view(p).substr(off, 64 * 1024));
  return 0;
}

// ---------------------------------------------------------------------------
// Roads to a shell.

// The daemon closed the connection: a client that falls its live limit
// behind is cut off, which is its rule, not a fault of the road.
struct Cut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Term {
  virtual ~Term() = default;
  virtual void send(std::string_view keys) = 0;
  // Hands whatever output is there to f (waiting at most timeoutMs for some).
  virtual void recv(const Chunk& f, int timeoutMs) = 0;
  std::string name;
};

constexpr size_t BufSize = 256 * 1024;

// A descriptor that carries the terminal's bytes unframed.
struct PlainTerm : Term {
  int fd = -1;
  std::vector<int> pids;  // processes to end with the road
  std::unique_ptr<char[]> buf{new char[BufSize]};
  void send(std::string_view keys) override { writeAll(fd, keys); }
  void recv(const Chunk& f, int timeoutMs) override {
    size_t n = readSome(fd, buf.get(), BufSize, timeoutMs);
    if (n == 0) throw std::runtime_error(name + ": terminal closed");
    f(std::string_view(buf.get(), n));
  }
  ~PlainTerm() override {
    for (int p : pids) ::kill(p, SIGKILL);
    for (int p : pids) ::waitpid(p, nullptr, 0);
    if (fd >= 0) ::close(fd);
  }
};

void putU32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}
uint32_t getU32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string frame(char type, std::string_view a, std::string_view b = {}) {
  std::string f(5, '\0');
  putU32(f.data(), uint32_t(1 + a.size() + b.size()));
  f[4] = type;
  f.append(a);
  f.append(b);
  return f;
}

// The daemon's framed protocol on a pair of descriptors (one socket, or the
// pipes of `dudave attach`). Data frames are handed out in place as they
// arrive, without waiting for a whole frame and without a copy.
struct FrameTerm : Term {
  int rfd = -1, wfd = -1;
  pid_t child = -1;
  uint32_t channel = 0;
  int64_t nextId = 1;
  std::vector<Json> msgs;  // JSON messages received, oldest first
  uint64_t dataBytes = 0;  // data bytes received on any channel

  std::unique_ptr<char[]> buf{new char[BufSize]};
  // The frame being read: its 9 head bytes (length, type, channel), then
  // what is left of its payload.
  unsigned char head[9];
  size_t headHave = 0;
  size_t left = 0;
  char type = 0;
  uint32_t ch = 0;
  std::string js;

  void send(std::string_view keys) override {
    char c[4];
    putU32(c, channel);
    writeAll(wfd, frame('D', std::string_view(c, 4), keys));
  }
  void sendJSON(const Json& j) { writeAll(wfd, frame('J', j.dump())); }
  int64_t request(Json j) {
    j["t"] = "req";
    j["id"] = nextId;
    sendJSON(j);
    return nextId++;
  }

  void recv(const Chunk& f, int timeoutMs) override {
    size_t n = readSome(rfd, buf.get(), BufSize, timeoutMs);
    if (n == 0) throw Cut(name + ": connection closed");
    const char* p = buf.get();
    while (n > 0) {
      if (left == 0) {
        // A data frame's head is 9 bytes; any other frame's is 5.
        size_t want = headHave >= 5 && head[4] == 'D' ? 9 : 5;
        size_t k = std::min(n, want - headHave);
        std::memcpy(head + headHave, p, k);
        headHave += k, p += k, n -= k;
        if (headHave == 5 && head[4] == 'D') continue;
        if (headHave < want) continue;
        uint32_t len = getU32(head);
        type = char(head[4]);
        left = len - 1 - (type == 'D' ? 4 : 0);
        ch = type == 'D' ? getU32(head + 5) : 0;
        headHave = 0;
        js.clear();
        if (left == 0) finishFrame();
        continue;
      }
      size_t k = std::min(n, left);
      if (type == 'D') {
        dataBytes += k;
        if (ch == channel) f(std::string_view(p, k));
      } else {
        js.append(p, k);
      }
      p += k, n -= k, left -= k;
      if (left == 0) finishFrame();
    }
  }
  void finishFrame() {
    if (type == 'J') msgs.push_back(Json::parse(js, nullptr, false));
  }

  // Waits for the reply with this id; data meanwhile goes to f.
  Json reply(
      int64_t id, const Chunk& f = [](std::string_view) {}, int timeoutMs = 30000) {
    auto deadline = nowNs() + int64_t(timeoutMs) * 1'000'000;
    for (;;) {
      for (size_t i = 0; i < msgs.size(); ++i)
        if (msgs[i].is_object() && msgs[i].value("t", "") == "res" && msgs[i].value("id", int64_t(-1)) == id) {
          Json r = msgs[i];
          msgs.erase(msgs.begin() + long(i));
          return r;
        }
      if (nowNs() > deadline) throw std::runtime_error(name + ": no reply");
      recv(f, timeoutMs);
    }
  }

  ~FrameTerm() override {
    if (wfd >= 0 && wfd != rfd) ::close(wfd);
    if (rfd >= 0) ::close(rfd);
    if (child > 0) {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
    }
  }
};

std::vector<std::string> envWith(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool replaced = false;
    for (auto& v : set)
      if (s.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.push_back(s);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv on a new pseudo-terminal of 80 x 24; returns the master.
int spawnOnPty(std::vector<std::string> argv, std::vector<std::string> env, pid_t& pid, bool raw) {
  auto a = cstrs(argv);
  auto e = cstrs(env);
  winsize ws{24, 80, 0, 0};
  int master = -1;
  pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) die("forkpty");
  if (pid == 0) {
    if (raw) {
      struct termios t;
      ::tcgetattr(0, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(0, TCSANOW, &t);
    }
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return master;
}

std::unique_ptr<Term> rawTerm() {
  auto t = std::make_unique<PlainTerm>();
  t->name = "raw";
  pid_t pid;
  t->fd = spawnOnPty({"/bin/sh", "-l"}, envWith({"TERM=xterm-256color"}), pid, false);
  t->pids.push_back(pid);
  return t;
}

// dtach keeps the shell (in the foreground with -N, so that it is ours to
// reap), and `dtach -a` runs on a terminal of ours as a user's would; it puts
// that terminal in raw mode itself.
std::unique_ptr<Term> dtachTerm(const std::string& dtach, const std::string& sock) {
  auto t = std::make_unique<PlainTerm>();
  t->name = "dtach";
  auto env = envWith({"TERM=xterm-256color"});
  std::vector<std::string> argv{dtach, "-N", sock, "-E", "-z", "/bin/sh", "-l"};
  auto a = cstrs(argv);
  auto e = cstrs(env);
  pid_t server;
  if (::posix_spawn(&server, a[0], nullptr, nullptr, a.data(), e.data()) != 0) die("spawn dtach");
  for (int i = 0; i < 200 && ::access(sock.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
  pid_t client;
  t->fd = spawnOnPty({dtach, "-a", sock, "-E", "-z", "-r", "none"}, env, client, false);
  t->pids = {client, server};
  return t;
}

std::unique_ptr<FrameTerm> helloed(std::unique_ptr<FrameTerm> t) {
  int64_t id = t->request({{"op", "hello"}, {"protocol", 1}, {"role", "client"}});
  Json r = t->reply(id);
  if (!r.value("ok", false)) throw std::runtime_error(t->name + ": hello refused");
  return t;
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die("connect " + path + ": " + std::strerror(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

std::unique_ptr<FrameTerm> socketConn(const std::string& sock, const std::string& name) {
  auto t = std::make_unique<FrameTerm>();
  t->name = name;
  t->rfd = t->wfd = connectUnix(sock);
  return t;
}

// Starts argv with standard input and output on pipes: `wfd` writes to its
// input, `rfd` (non-blocking) reads its output.
pid_t spawnPiped(std::vector<std::string> argv, std::vector<std::string> env, int& wfd, int& rfd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  auto a = cstrs(argv);
  auto e = cstrs(env);
  pid_t pid;
  if (::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  wfd = in[1];
  rfd = out[0];
  ::fcntl(rfd, F_SETFL, ::fcntl(rfd, F_GETFL) | O_NONBLOCK);
  return pid;
}

// `dudave attach` with HOME pointing at the daemon's home, on two pipes.
std::unique_ptr<FrameTerm> attachConn(const std::string& dudave, const std::string& home) {
  auto t = std::make_unique<FrameTerm>();
  t->name = "attach";
  t->child = spawnPiped({dudave, "attach"}, envWith({"HOME=" + home}), t->wfd, t->rfd);
  return t;
}

std::unique_ptr<FrameTerm> opened(std::unique_ptr<FrameTerm> t, const std::string& key) {
  t = helloed(std::move(t));
  int64_t id = t->request({{"op", "open"}, {"key", key}, {"since", 0}, {"cols", 80}, {"rows", 24}});
  Json r = t->reply(id);
  if (!r.value("ok", false)) throw std::runtime_error(t->name + ": open failed: " + r.dump());
  t->channel = r.value("channel", 0u);
  return t;
}

// Types a command whose output cannot appear in its own echo, waits for that
// output, then for the terminal to fall quiet (the prompt).
void settle(Term& t) {
  static int n = 0;
  ++n;
  std::string want = "BENCH-SYNC-" + std::to_string(n + 1000);
  t.send("echo BENCH-SYNC-$((" + std::to_string(n) + "+1000))\n");
  std::string acc;
  auto deadline = nowNs() + 30'000'000'000;
  while (acc.find(want) == std::string::npos) {
    if (nowNs() > deadline) throw std::runtime_error(t.name + ": no answer from the shell");
    t.recv([&](std::string_view s) { acc.append(s); }, 30000);
    if (acc.size() > (1 << 20)) acc.erase(0, acc.size() - 4096);
  }
  for (;;) {
    try {
      t.recv([](std::string_view) {}, 150);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).find("timed out") == std::string::npos) throw;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Throughput: the shell runs the generator; the time runs from the
// generator's first write to the last byte here. Every byte is compared with
// what the terminal must show, in order.

struct Expected {
  size_t bytes;  // what the generator writes
  std::string shown;
};

double throughput(Term& t, const std::string& self, const Expected& ex, const std::string& catFile = "") {
  t.send(catFile.empty() ? self + " gen " + std::to_string(ex.bytes) + "\n" : self + " cat " + catFile + "\n");
  std::string acc;
  int64_t start = -1;
  size_t off = 0;
  const size_t total = ex.shown.size();
  auto check = [&](std::string_view s) {
    size_t k = std::min(s.size(), total - off);
    if (std::memcmp(s.data(), ex.shown.data() + off, k) != 0) {
      size_t i = 0;
      while (s[i] == ex.shown[off + i]) ++i;
      throw std::runtime_error(t.name + ": output differs at byte " + std::to_string(off + i));
    }
    off += k;
  };
  int64_t end = 0;
  while (off < total) {
    t.recv(
        [&](std::string_view s) {
          if (start < 0) {
            acc.append(s);
            auto b = acc.find(Begin);
            if (b == std::string::npos) return;
            auto e = acc.find("\r\n", b);
            if (e == std::string::npos) return;
            start = std::stoll(acc.substr(b + std::strlen(Begin), e - b - std::strlen(Begin)));
            check(std::string_view(acc).substr(e + 2));
            return;
          }
          if (off < total) check(s);
        },
        30000);
  }
  end = nowNs();
  settle(t);
  return double(end - start) / 1e9;
}

// Echo: one printable byte until its echo comes back, then an erase (whose
// echo is drained, unmeasured) so the shell's line stays empty.
std::vector<double> echo(Term& t, int count) {
  std::vector<double> rtt;
  for (int i = -20; i < count; ++i) {
    int64_t t0 = nowNs();
    t.send("x");
    bool got = false;
    while (!got) t.recv([&](std::string_view s) { got = got || s.find('x') != std::string_view::npos; }, 10000);
    int64_t t1 = nowNs();
    if (i >= 0) rtt.push_back(double(t1 - t0) / 1e3);
    t.send("\x7f");
    std::string acc;
    while (acc.find("\b \b") == std::string::npos) t.recv([&](std::string_view s) { acc.append(s); }, 10000);
  }
  return rtt;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Opts {
  std::vector<std::string> args;
  std::string get(const std::string& k, const std::string& def = "") const {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == k) return args[i + 1];
    return def;
  }
};

std::string selfPath() {
  char p[4096];
  ssize_t n = ::readlink("/proc/self/exe", p, sizeof p - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  return std::string(p, size_t(n));
}

// CPU time of every thread of a process, in ns (schedstat is exact where the
// tick counts of /proc/PID/stat are not); 0 once it is gone.
int64_t cpuNs(int pid) {
  int64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return 0;
  while (auto* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (!f) continue;
    long long ns = 0;
    if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
    std::fclose(f);
  }
  return total;
}

// Times the threads of the processes went to sleep (voluntary context
// switches): each one is a wake-up that a byte waited for.
int64_t sleeps(const std::vector<int>& pids) {
  int64_t total = 0;
  for (int pid : pids) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    while (auto* e = ::readdir(d.get())) {
      if (e->d_name[0] == '.') continue;
      FILE* f = std::fopen((dir + "/" + e->d_name + "/status").c_str(), "r");
      if (!f) continue;
      char line[256];
      long long v;
      while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &v) == 1) total += v;
      std::fclose(f);
    }
  }
  return total;
}

int64_t cpuNs(const std::vector<int>& pids) {
  int64_t t = 0;
  for (int p : pids) t += cpuNs(p);
  return t;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t e; (e = s.find(sep, b)) != std::string::npos; b = e + 1) out.push_back(s.substr(b, e - b));
  out.push_back(s.substr(b));
  return out;
}

// Rounds of one road that may be cut off at the live limit before the run
// gives up.
constexpr int MaxCuts = 5;

int cmdRun(const Opts& o) {
  const size_t bytes = std::stoull(o.get("--bytes", "268435456"));
  const int minRounds = std::stoi(o.get("--min-rounds", "2"));
  const int maxRounds = std::stoi(o.get("--rounds", "5"));
  // No round starts once this much time went into throughput rounds.
  const double budget = std::stod(o.get("--budget", "120"));
  const int count = std::stoi(o.get("--echo", "1000"));
  const int echoRounds = std::stoi(o.get("--echo-rounds", "5"));
  const std::string self = selfPath();

  // Each road with the processes that relay its bytes (their CPU is counted),
  // and for the daemon's roads how to connect again after a cut.
  std::vector<std::unique_ptr<Term>> terms;
  std::vector<std::vector<int>> relays;
  std::vector<std::function<void(size_t)>> reconnect;
  for (auto& road : split(o.get("--roads", "raw,dtach,dudave,attach"), ',')) {
    if (road == "raw") {
      terms.push_back(rawTerm());
      relays.push_back({});
      reconnect.push_back(nullptr);
    } else if (road == "dtach") {
      auto t = dtachTerm(o.get("--dtach"), o.get("--dtach-sock"));
      relays.push_back(static_cast<PlainTerm&>(*t).pids);
      terms.push_back(std::move(t));
      reconnect.push_back(nullptr);
    } else if (road == "dudave") {
      terms.push_back(opened(socketConn(o.get("--sock"), "dudave"), "tput"));
      relays.push_back({std::stoi(o.get("--sock-pid", "0"))});
      reconnect.push_back([&, sock = o.get("--sock")](size_t i) {
        terms[i].reset();
        terms[i] = opened(socketConn(sock, "dudave"), "tput");
      });
    } else if (road == "attach") {
      auto t = opened(attachConn(o.get("--dudave"), o.get("--attach-home")), "tput");
      const int daemonPid = std::stoi(o.get("--attach-pid", "0"));
      relays.push_back({daemonPid, t->child});
      terms.push_back(std::move(t));
      reconnect.push_back([&, daemonPid, dudave = o.get("--dudave"), home = o.get("--attach-home")](size_t i) {
        terms[i].reset();
        auto t = opened(attachConn(dudave, home), "tput");
        relays[i] = {daemonPid, t->child};
        terms[i] = std::move(t);
      });
    } else {
      die("unknown road " + road);
    }
  }
  for (auto& t : terms) settle(*t);

  Expected ex{bytes, onTerminal(payload(bytes))};
  // The fast producer's file holds the generator's text.
  const std::string catFile = o.get("--cat-file");
  if (!catFile.empty()) {
    int fd = ::open(catFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open " + catFile);
    writeAll(fd, payload(bytes));
    ::close(fd);
  }
  Json out;
  out["bytes"] = bytes;
  out["shown_bytes"] = ex.shown.size();
  // Rounds interleave the roads, each round starting with the next one, so
  // that the machine's drift falls on all of them alike.
  const int64_t t0 = nowNs();
  for (int r = 0; r < maxRounds; ++r) {
    if (r >= minRounds && double(nowNs() - t0) / 1e9 > budget) break;
    for (size_t k = 0; k < terms.size(); ++k) {
      size_t i = (k + size_t(r)) % terms.size();
      // The generator, then cat of the same text when a file is given.
      std::vector<std::string> producers{""};
      if (!catFile.empty()) producers.push_back(catFile);
      for (const std::string& file : producers) {
        const bool cat = !file.empty();
        // A client that the daemon cut off at its live limit connects again,
        // as the application does, and the round is run again: what it
        // missed is gone from the ring, so the round cannot be checked.
        const std::string name = terms[i]->name;
        int cuts = 0;
        for (;;) {
          try {
            int64_t c0 = cpuNs(relays[i]);
            double s = throughput(*terms[i], self, ex, file);
            double cpu = double(cpuNs(relays[i]) - c0) / 1e9;
            out[cat ? "throughput_cat_s" : "throughput_s"][name].push_back(s);
            out[cat ? "relay_cpu_cat_s" : "relay_cpu_s"][name].push_back(cpu);
            std::fprintf(stderr, "  throughput %-7s %s round %d: %.3f s (%.0f MiB/s), relay CPU %.3f s\n", name.c_str(),
                         cat ? "cat" : "gen", r + 1, s, double(bytes) / s / 1048576.0, cpu);
            break;
          } catch (const Cut& e) {
            if (!reconnect[i] || ++cuts > MaxCuts) throw;
            std::fprintf(stderr, "  throughput %-7s %s round %d: cut off at the live limit, again\n", name.c_str(),
                         cat ? "cat" : "gen", r + 1);
            out[cat ? "cut_cat" : "cut"][name] = out[cat ? "cut_cat" : "cut"].value(name, 0) + 1;
            // Until the producer is done and the shell answers; a client
            // cut again meanwhile connects again.
            for (;;) {
              reconnect[i](i);
              try {
                settle(*terms[i]);
                break;
              } catch (const Cut&) {
              }
            }
          }
        }
      }
    }
  }
  for (int r = 0; r < echoRounds; ++r)
    for (size_t k = 0; k < terms.size(); ++k) {
      size_t i = (k + size_t(r)) % terms.size();
      Term& t = *terms[i];
      int64_t z0 = sleeps(relays[i]);
      auto v = echo(t, count);
      // Each round trip also carries an erase and its echo, unmeasured.
      out["echo_relay_sleeps"][t.name].push_back(double(sleeps(relays[i]) - z0) / (2.0 * (count + 20)));
      out["echo_p50_us"][t.name].push_back(pct(v, 0.5));
      out["echo_p99_us"][t.name].push_back(pct(v, 0.99));
      std::fprintf(stderr, "  echo       %-7s round %d: p50 %.1f us, p99 %.1f us\n", t.name.c_str(), r + 1, pct(v, 0.5),
                   pct(v, 0.99));
    }
  out["verified"] = true;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// Reattach catch-up: a pane whose ring has wrapped is opened with since 0 on
// a new connection; the time runs from the open request to the last replayed
// byte. The reference is the same number of bytes through a Unix socket
// between two processes, written as the daemon writes its replay.

double socketLimit(size_t n) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
  std::string data(n, 'x');
  std::thread writer([&] {
    char go;
    if (::read(sv[1], &go, 1) == 1) writeAll(sv[1], data);
  });
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  std::unique_ptr<char[]> buf(new char[BufSize]);
  int64_t t0 = nowNs();
  writeAll(sv[0], "g");
  size_t got = 0;
  while (got < n) {
    size_t k = readSome(sv[0], buf.get(), BufSize, 10000);
    if (k == 0) die("socket reference ended early");
    got += k;
  }
  int64_t t1 = nowNs();
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return double(t1 - t0) / 1e6;
}

int cmdReplay(const std::string& sock, const Opts& o) {
  const int rounds = std::stoi(o.get("--rounds", "5"));
  const size_t fill = std::stoull(o.get("--fill", "5242880"));
  const std::string self = selfPath();
  {
    // Fill the pane's ring past its size with generated text.
    auto t = opened(socketConn(sock, "dudave"), "replay");
    settle(*t);
    Expected ex{fill, onTerminal(payload(fill))};
    throughput(*t, self, ex);
  }
  Json out;
  // Odd rounds open at once after the hello, as the application does; even
  // rounds wait until the first process watch pass of the new client is
  // over, which shows what that pass adds.
  for (int r = 0; r < 2 * rounds; ++r) {
    const bool waited = r % 2 == 1;
    auto t = socketConn(sock, "dudave");
    int64_t h0 = nowNs();
    t = helloed(std::move(t));
    if (waited) ::usleep(300'000);
    int64_t h1 = nowNs();
    size_t got = 0;
    auto count = [&](std::string_view s) { got += s.size(); };
    int64_t id = t->request({{"op", "open"}, {"key", "replay"}, {"since", 0}, {"cols", 80}, {"rows", 24}});
    // The channel number is known only from the reply, which comes first.
    Json rep = t->reply(id);
    int64_t o0 = nowNs();
    t->channel = rep.value("channel", 0u);
    size_t want = size_t(rep.value("replay_to", int64_t(0)) - rep.value("replay_from", int64_t(0)));
    got = t->dataBytes;  // bytes that arrived with the reply, all on the new channel
    while (got < want) t->recv(count, 10000);
    int64_t o1 = nowNs();
    if (got != want) throw std::runtime_error("replay: got " + std::to_string(got) + " of " + std::to_string(want));
    out["replay_bytes"] = want;
    if (waited) {
      out["replay_after_watch_ms"].push_back(double(o1 - h1) / 1e6);
    } else {
      out["hello_ms"].push_back(double(h1 - h0) / 1e6);
      out["replay_ms"].push_back(double(o1 - h1) / 1e6);
      out["reply_ms"].push_back(double(o0 - h1) / 1e6);
      out["socket_ms"].push_back(socketLimit(want));
    }
    std::fprintf(stderr, "  replay round %d%s: open+replay of %zu bytes %.2f ms (reply after %.2f ms)\n", r / 2 + 1,
                 waited ? " (after the first watch pass)" : "", want, double(o1 - h1) / 1e6, double(o0 - h1) / 1e6);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---------------------------------------------------------------------------

int cmdIdleClient(const std::string& sock, int n) {
  auto t = helloed(socketConn(sock, "dudave"));
  for (int i = 0; i < n; ++i) {
    int64_t id =
        t->request({{"op", "open"}, {"key", "idle-" + std::to_string(i)}, {"since", 0}, {"cols", 80}, {"rows", 24}});
    if (!t->reply(id).value("ok", false)) die("open failed");
  }
  // As the application does after a reconnection: the hook feed too.
  if (!t->reply(t->request({{"op", "hooks.subscribe"}})).value("ok", false)) die("hooks.subscribe failed");
  std::printf("ready\n");
  std::fflush(stdout);
  // Attached until told to go: whatever comes is read and dropped.
  for (;;) {
    struct pollfd p[2] = {{t->rfd, POLLIN, 0}, {0, POLLIN, 0}};
    ::poll(p, 2, -1);
    if (p[1].revents) return 0;
    if (p[0].revents) t->recv([](std::string_view) {}, 0);
  }
}

// ---------------------------------------------------------------------------
// Tool relay: an agent's JSON-RPC request written to `dudave mcp`, relayed by
// the daemon to the client (this process), answered with "mcp.reply", and
// read back from the bridge's standard output. One at a time for latency; a
// burst of requests in flight at once for the cost per message, with the CPU
// of the daemon and the bridge.

struct Bridge {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;  // output not yet split into lines

  Bridge(const std::string& dudave, const std::string& home) {
    pid = spawnPiped({dudave, "mcp"}, envWith({"HOME=" + home, "KELMO_PANE=bench"}), in, out);
  }
  ~Bridge() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // Lines that arrived, without waiting; the count is added to n.
  void takeLines(size_t& n, int timeoutMs) {
    char b[65536];
    size_t k = readSome(out, b, sizeof b, timeoutMs);
    if (k == 0) throw std::runtime_error("mcp: output ended");
    for (size_t j = 0; j < k; ++j)
      if (b[j] == '\n') ++n;
  }
};

std::string rpcRequest(int64_t i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"bench"}})"
         "\n";
}

// Answers every relayed request among the client's messages; returns how many.
size_t answerRequests(FrameTerm& t) {
  size_t n = 0;
  for (auto& m : t.msgs) {
    if (!m.is_object() || m.value("ev", "") != "mcp") continue;
    auto req = Json::parse(m.value("data", ""), nullptr, false);
    Json res = {{"jsonrpc", "2.0"}, {"id", req.value("id", Json())}, {"result", {{"content", Json::array()}}}};
    t.request({{"op", "mcp.reply"}, {"conn", m.value("conn", 0u)}, {"data", res.dump()}});
    ++n;
  }
  t.msgs.clear();
  return n;
}

int cmdRelay(const std::string& sock, const Opts& o) {
  const int rounds = std::stoi(o.get("--rounds", "5"));
  const int count = std::stoi(o.get("--count", "1000"));
  const int daemonPid = std::stoi(o.get("--sock-pid", "0"));
  auto t = helloed(socketConn(sock, "relay"));
  Bridge b(o.get("--dudave"), o.get("--home"));
  // Registered once the client hears of it.
  for (bool open = false; !open;) {
    for (auto& m : t->msgs)
      if (m.is_object() && m.value("ev", "") == "mcp.open") open = true;
    if (!open) t->recv([](std::string_view) {}, 10000);
  }
  t->msgs.clear();
  const auto noData = [](std::string_view) {};
  int64_t id = 0;
  Json out;
  for (int r = 0; r < rounds; ++r) {
    // One request at a time.
    std::vector<double> v;
    for (int i = 0; i < count; ++i) {
      size_t lines = 0;
      int64_t t0 = nowNs();
      writeAll(b.in, rpcRequest(++id));
      while (answerRequests(*t) == 0) t->recv(noData, 10000);
      while (lines == 0) b.takeLines(lines, 10000);
      v.push_back(double(nowNs() - t0) / 1e3);
    }
    // A burst: every request written at once, answered as they come.
    std::string burst;
    for (int i = 0; i < count; ++i) burst += rpcRequest(++id);
    int64_t c0 = cpuNs(std::vector<int>{daemonPid, int(b.pid)});
    int64_t t0 = nowNs();
    std::thread writer([&] { writeAll(b.in, burst); });
    size_t answered = 0, lines = 0;
    while (lines < size_t(count)) {
      struct pollfd p[2] = {{t->rfd, POLLIN, 0}, {b.out, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) {
        writer.join();
        throw std::runtime_error("relay: burst stalled");
      }
      if (p[0].revents) {
        t->recv(noData, 0);
        answered += answerRequests(*t);
      }
      if (p[1].revents) b.takeLines(lines, 0);
    }
    int64_t t1 = nowNs();
    writer.join();
    int64_t c1 = cpuNs(std::vector<int>{daemonPid, int(b.pid)});
    if (answered != size_t(count) || lines != size_t(count)) throw std::runtime_error("relay: lost messages");
    // Replies to the client's mcp.reply requests are dropped as they come.
    t->msgs.clear();
    out["sequential_p50_us"].push_back(pct(v, 0.5));
    out["sequential_p99_us"].push_back(pct(v, 0.99));
    out["burst_us_per_msg"].push_back(double(t1 - t0) / 1e3 / count);
    out["relay_cpu_us_per_msg"].push_back(double(c1 - c0) / 1e3 / count);
    std::fprintf(stderr, "  relay round %d: p50 %.1f us, p99 %.1f us; burst %.1f us/msg, relay CPU %.1f us/msg\n",
                 r + 1, pct(v, 0.5), pct(v, 0.99), double(t1 - t0) / 1e3 / count, double(c1 - c0) / 1e3 / count);
  }
  out["count"] = count;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// Live upgrade: with N sessions open, a client asks the daemon to become its
// own executable again; the time runs from the request to the hello reply
// of the first client that gets one afterwards, as the application, which
// reconnects at once, sees it. The reference is a plain hello.

// Connects and says hello; true once a hello reply arrived. A connection
// that the exec cuts (reset or closed, without a reply) is false.
bool greeted(const std::string& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string hello = frame('J', R"({"id":1,"op":"hello","protocol":1,"role":"client","t":"req"})");
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size())) {
      std::string got;
      char buf[4096];
      for (;;) {
        if (got.size() >= 5) {
          size_t len = getU32(reinterpret_cast<const unsigned char*>(got.data()));
          if (got.size() >= 4 + len) {
            ok = got[4] == 'J' && got.find("\"ok\":true") != std::string::npos;
            break;
          }
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
  }
  ::close(fd);
  return ok;
}

int cmdUpgrade(const std::string& sock, const Opts& o) {
  const int n = std::stoi(o.get("--sessions", "50"));
  const int rounds = std::stoi(o.get("--rounds", "5"));
  // Bytes each shell writes before the rounds: more than a ring holds fills
  // every ring, so the upgrade carries all of them.
  const int64_t fill = std::stoll(o.get("--fill", "0"));
  {
    auto t = helloed(socketConn(sock, "dudave"));
    for (int i = 0; i < n; ++i) {
      int64_t id =
          t->request({{"op", "open"}, {"key", "up-" + std::to_string(i)}, {"since", 0}, {"cols", 80}, {"rows", 24}});
      if (!t->reply(id).value("ok", false)) die("open failed");
    }
    for (int i = 1; i <= n && fill > 0; ++i) {
      t->channel = uint32_t(i);
      t->send("head -c " + std::to_string(fill) + " /dev/zero | tr '\\0' x\n");
      settle(*t);
    }
    t->channel = uint32_t(n);
    settle(*t);
  }
  Json out;
  out["sessions"] = n;
  for (int r = 0; r < rounds; ++r) {
    int64_t h0 = nowNs();
    if (!greeted(sock)) die("hello failed");
    out["hello_ms"].push_back(double(nowNs() - h0) / 1e6);

    auto t = helloed(socketConn(sock, "dudave"));
    int64_t t0 = nowNs();
    int64_t id = t->request({{"op", "upgrade"}});
    Json rep = t->reply(id);
    int64_t t1 = nowNs();
    if (!rep.value("ok", false) || rep.value("sessions", -1) != n) die("upgrade failed: " + rep.dump());
    while (!greeted(sock)) {
      if (nowNs() - t0 > 30'000'000'000) die("no hello within 30 s of the upgrade");
    }
    int64_t t2 = nowNs();
    out["reply_ms"].push_back(double(t1 - t0) / 1e6);
    out["upgrade_ms"].push_back(double(t2 - t0) / 1e6);
    std::fprintf(stderr, "  upgrade round %d: %.1f ms to the first hello after it (reply after %.1f ms)\n", r + 1,
                 double(t2 - t0) / 1e6, double(t1 - t0) / 1e6);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int cmdStop(const std::string& sock) {
  auto t = helloed(socketConn(sock, "dudave"));
  int64_t id = t->request({{"op", "shutdown"}, {"force", true}});
  t->reply(id);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Opts o{std::vector<std::string>(argv + 1, argv + argc)};
  if (o.args.empty()) die("usage: termbench gen|run|replay|idle-client|relay|upgrade|stop ...");
  const std::string& cmd = o.args[0];
  try {
    if (cmd == "gen" && o.args.size() == 2) return cmdGen(std::stoull(o.args[1]));
    if (cmd == "cat" && o.args.size() == 2) return cmdCat(o.args[1]);
    if (cmd == "run") return cmdRun(o);
    if (cmd == "replay" && o.args.size() >= 2) return cmdReplay(o.args[1], o);
    if (cmd == "idle-client" && o.args.size() == 3) return cmdIdleClient(o.args[1], std::stoi(o.args[2]));
    if (cmd == "relay" && o.args.size() >= 2) return cmdRelay(o.args[1], o);
    if (cmd == "stop" && o.args.size() == 2) return cmdStop(o.args[1]);
    if (cmd == "upgrade" && o.args.size() >= 2) return cmdUpgrade(o.args[1], o);
  } catch (const std::exception& e) {
    die(e.what());
  }
  die("bad arguments");
}
