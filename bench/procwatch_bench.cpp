// One pass of the process watch as the daemon makes it every 1.5 s: 50 live
// sessions, each a shell on its own pseudo-terminal with a foreground child,
// some holding listening sockets, among the host's other processes.
//
//   cmake -S . -B build -G Ninja -DDUDAVE_BENCH=ON && cmake --build build --target procwatch_bench
//   build/bench/procwatch_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "procwatch/diag.h"
#include "procwatch/observe.h"
#include "procwatch/procfs.h"
#include "procwatch/watch.h"

using namespace dudave::procwatch;

namespace {

constexpr int sessionCount = 50;
constexpr int listenerEvery = 5;  // every fifth session serves a port

int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

struct Shell {
  int pid = -1;
  int master = -1;
};

// A shell on a fresh pseudo-terminal. With job control on, its sleep is the
// terminal's foreground group, as a program started at a prompt would be;
// every other shell has none, as a shell idle at its prompt.
Shell startShell(int i) {
  int lfd = i % listenerEvery == 0 ? listenLoopback() : -1;
  const char* script = i % 2 == 0 ? "set -m; sleep 100000; :" : "sleep 100000; :";
  Shell s;
  s.pid = ::forkpty(&s.master, nullptr, nullptr, nullptr);
  if (s.pid < 0) {
    std::perror("forkpty");
    std::exit(1);
  }
  if (s.pid == 0) {
    // Set up before fork; only exec-safe calls here.
    // Inherited by the shell and its sleep. dup2 onto itself would keep
    // close-on-exec, so that case clears it instead.
    if (lfd == 3) ::fcntl(lfd, F_SETFD, 0);
    else if (lfd >= 0) ::dup2(lfd, 3);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::fcntl(s.master, F_SETFD, FD_CLOEXEC);
  if (lfd >= 0) ::close(lfd);
  return s;
}

std::vector<Shell> shells;

std::vector<Watched> watched() {
  std::vector<Watched> w;
  w.reserve(shells.size());
  for (auto& s : shells) w.push_back({s.pid, ::tcgetpgrp(s.master)});
  return w;
}

void stopShells() {
  for (auto& s : shells) {
    int fg = ::tcgetpgrp(s.master);
    if (fg > 0) ::kill(-fg, SIGKILL);
    ::kill(-s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    ::close(s.master);
  }
  shells.clear();
}

// Processes that belong to no session, to bring the host's process table to
// a few hundred entries.
// They only wait (a fork without exec is quick to make by the thousand), and
// end with the bench however it ends.
struct Others {
  std::vector<int> pids;
  explicit Others(int n) {
    int parent = ::getpid();
    for (int i = 0; i < n; ++i) {
      int pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        for (;;) ::pause();
      }
      if (pid < 0) break;
      pids.push_back(pid);
    }
  }
  ~Others() {
    for (int pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

int processCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    n += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
  }
  return n;
}

// Where the time goes: the pass is mostly system calls into /proc.
void cpuCounters(benchmark::State& state, const rusage& before, const rusage& after) {
  auto us = [](const timeval& a, const timeval& b) { return (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_usec - a.tv_usec); };
  double n = static_cast<double>(state.iterations());
  state.counters["user_us"] = us(before.ru_utime, after.ru_utime) / n;
  state.counters["sys_us"] = us(before.ru_stime, after.ru_stime) / n;
  state.counters["processes"] = processCount();
}

// Passes of `observe` over the sessions among `extra` more sleeping
// processes, with the CPU each took and the ports it found.
template <class Observe>
void passes(benchmark::State& state, Observe&& observe) {
  // Kept from one repetition to the next: making thousands is slow.
  static std::unique_ptr<Others> others;
  if (!others || others->pids.size() != static_cast<size_t>(state.range(0)))
    others = std::make_unique<Others>(static_cast<int>(state.range(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  observe();  // a watch's first pass reads everything
  size_t ports = 0;
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  for (auto _ : state) {
    auto got = observe();
    ports = 0;
    for (auto& o : got) ports += o.ports.size();
    benchmark::DoNotOptimize(got);
  }
  ::getrusage(RUSAGE_THREAD, &after);
  cpuCounters(state, before, after);
  state.counters["ports"] = static_cast<double>(ports);
}

// The daemon's pass: foreground groups, then the watch's Observe for all,
// which confirms what the previous pass learnt. The argument is the number
// of unrelated sleeping processes added to the host's for the run.
void BM_Pass(benchmark::State& state) {
  Watch watch;
  size_t full = 0;
  passes(state, [&] {
    auto got = watch.observe(watched());
    full += watch.lastFull();
    return got;
  });
  // The first pass is always full.
  state.counters["full_passes"] = static_cast<double>(full - 1);
}
BENCHMARK(BM_Pass)->Arg(0)->Arg(200)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The same pass computed from nothing, as the first pass of a watch and
// every pass that cannot confirm: the whole process table.
void BM_FullPass(benchmark::State& state) {
  passes(state, [] { return observe(watched()); });
}
BENCHMARK(BM_FullPass)->Arg(200)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Its parts: the port scan alone and the per-session inspection alone.
void BM_ListenPorts(benchmark::State& state) {
  Others others(static_cast<int>(state.range(0)));
  std::vector<int> pids;
  for (auto& s : shells) pids.push_back(s.pid);
  for (auto _ : state) benchmark::DoNotOptimize(listenPorts(pids));
}
BENCHMARK(BM_ListenPorts)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

// The kernel's TCP tables alone: each read walks the whole established-socket
// hash, however few sockets there are. ListenPorts reads them only where the
// socket diagnostics cannot answer (BM_DiagListening).
void BM_TcpTables(benchmark::State& state) {
  std::string buf;
  for (auto _ : state) {
    ListenInodes inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
      if (dudave::procwatch::procfs::readInto(table, buf)) listenInodes(buf, inodes);
    benchmark::DoNotOptimize(inodes);
  }
}
BENCHMARK(BM_TcpTables)->Unit(benchmark::kMicrosecond);

// The process table alone, as ListenPorts reads it: the stat line of every
// process on the host but the kernel threads.
ProcTable readTable() {
  std::vector<ProcEntry> entries;
  std::vector<int> kthreads = kernelThreads();
  int dir = dudave::procwatch::procfs::openDir("/proc");
  dudave::procwatch::procfs::scanDir(dir, [&](std::string_view e) {
    int pid = 0;
    if (!dudave::procwatch::procfs::parseDec(e, pid) || std::ranges::binary_search(kthreads, pid)) return;
    dudave::procwatch::procfs::StatBuf buf;
    if (auto s = statLine(dudave::procwatch::procfs::statHead(pid, buf))) entries.push_back({pid, s->ppid, s->tty});
  });
  ::close(dir);
  return ProcTable(std::move(entries));
}

void BM_ProcessTable(benchmark::State& state) {
  Others others(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readTable());
}
BENCHMARK(BM_ProcessTable)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

// The descriptor links of every session's members.
void BM_MemberDescriptors(benchmark::State& state) {
  ListenInodes inodes;
  std::string buf;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (dudave::procwatch::procfs::readInto(table, buf)) listenInodes(buf, inodes);
  ProcTable table = readTable();
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (auto& s : shells)
      for (int m : members(s.pid, table)) {
        benchmark::DoNotOptimize(socketPorts(m, inodes));
        ++n;
      }
  }
  state.counters["members"] = static_cast<double>(n);
}
BENCHMARK(BM_MemberDescriptors)->Unit(benchmark::kMicrosecond);

// The listening sockets as ListenPorts asks for them.
void BM_DiagListening(benchmark::State& state) {
  for (auto _ : state) {
    ListenInodes inodes;
    for (int family : {AF_INET, AF_INET6}) diagListenInodes(family, inodes);
    benchmark::DoNotOptimize(inodes);
  }
}
BENCHMARK(BM_DiagListening)->Unit(benchmark::kMicrosecond);

void BM_InspectAll(benchmark::State& state) {
  for (auto _ : state)
    for (auto& w : watched()) benchmark::DoNotOptimize(inspect(w.pid, w.fg));
}
BENCHMARK(BM_InspectAll)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  for (int i = 0; i < sessionCount; ++i) shells.push_back(startShell(i));
  // Let every shell start its sleep and take its terminal.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopShells();
  return 0;
}
