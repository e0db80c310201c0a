// The application's own road to the daemon: `ssh HOST dudave attach`, here
// through a real OpenSSH server on loopback that the test starts with its own
// host key, configuration, port and client key. Links are cut the way a
// laptop cuts them (the local ssh killed, or frozen while a new one takes
// over) and the pane's numbered stream must come through whole.
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "support/stream.h"

using namespace startup;
using namespace testutil;

extern char** environ;

namespace {

constexpr const char* Sshd = "/usr/sbin/sshd";
constexpr const char* SshClient = "/usr/bin/ssh";
constexpr const char* SshKeygen = "/usr/bin/ssh-keygen";

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A port that was free a moment ago; sshd may still lose it to another
// program, which start() answers by trying again.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

pid_t spawn(const std::vector<std::string>& args, int stdio, const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdio >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdio, 0);
    posix_spawn_file_actions_adddup2(&fa, stdio, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Whatever the test binary ignores or blocks is not the programs' business.
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> copy = args;
  std::vector<char*> av;
  for (auto& a : copy) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, &at, av.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// An sshd of the test's own on 127.0.0.1, in the foreground, logging to a
// file; killed and reaped at the end.
class SshServer {
 public:
  ~SshServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Empty when it listens, else what went wrong.
  std::string start() {
    const std::string d = dir_.path();
    for (const char* key : {"host_key", "client_key"}) {
      auto r = runProgram({SshKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", d + "/" + key});
      if (r.status != 0) return std::string("ssh-keygen: ") + r.err;
    }
    std::ifstream pub(d + "/client_key.pub");
    std::ofstream(d + "/authorized_keys") << pub.rdbuf();
    // As root sshd insists on its privilege separation directory, which a
    // service manager makes at boot and a bare container does not have.
    if (::geteuid() == 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
      return "mkdir /run/sshd: " + std::string(std::strerror(errno));
    for (int attempt = 0; attempt < 20; ++attempt) {
      port_ = freePort();
      std::ofstream(d + "/sshd_config") << "ListenAddress 127.0.0.1\n"
                                        << "Port " << port_ << "\n"
                                        << "HostKey " << d << "/host_key\n"
                                        << "AuthorizedKeysFile " << d << "/authorized_keys\n"
                                        << "PubkeyAuthentication yes\n"
                                        << "PasswordAuthentication no\n"
                                        << "KbdInteractiveAuthentication no\n"
                                        << "UsePAM no\n"
                                        << "StrictModes no\n"
                                        << "PidFile none\n"
                                        << "PrintMotd no\n";
      pid_ = spawn({Sshd, "-D", "-e", "-f", d + "/sshd_config"}, -1, log());
      if (pid_ < 0) return "cannot start sshd";
      const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
      bool exited = false;
      eventually(
          [&] {
            exited = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            return exited || slurp(log()).find(listening) != std::string::npos;
          },
          30s);
      if (!exited && slurp(log()).find(listening) != std::string::npos) return "";
      if (exited) pid_ = -1;
      // Another program took the port between our look and sshd's bind.
      if (exited && slurp(log()).find("Address already in use") != std::string::npos) continue;
      return "sshd did not start: " + slurp(log());
    }
    return "sshd found no free port: " + slurp(log());
  }

  int port() const { return port_; }
  std::string clientKey() const { return dir_.path() + "/client_key"; }
  std::string log() const { return dir_.path() + "/sshd.log"; }
  std::string dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// One `ssh … dudave attach`: the protocol client holds one end of a
// socketpair, ssh carries the other as its standard input and output.
class SshLink {
 public:
  SshLink(const SshServer& server, const std::string& home) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    static int seq = 0;
    errPath_ = server.dir() + "/ssh-" + std::to_string(++seq) + ".err";
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw ? pw->pw_name : "root";
    std::string remote = "env HOME=" + quoted(home) + " SHELL=/bin/sh PATH=" +
                         quoted("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin") + " " +
                         quoted(dudaveBin()) + " attach";
    // No configuration and no agent of whoever runs the tests: only our key
    // is offered.
    pid_ = spawn({SshClient,
                  "-T",
                  "-F",
                  "/dev/null",
                  "-i",
                  server.clientKey(),
                  "-p",
                  std::to_string(server.port()),
                  "-o",
                  "BatchMode=yes",
                  "-o",
                  "IdentitiesOnly=yes",
                  "-o",
                  "StrictHostKeyChecking=no",
                  "-o",
                  "UserKnownHostsFile=/dev/null",
                  "-o",
                  "LogLevel=ERROR",
                  user + "@127.0.0.1",
                  remote},
                 sv[1], errPath_);
    ::close(sv[1]);
    client_ = std::make_unique<Client>(sv[0]);
  }
  ~SshLink() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  Client& client() { return *client_; }
  std::string stderrText() const { return slurp(errPath_); }

  // The local ssh dies at once; everything it had passed on has been taken
  // by the client when this returns.
  bool kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
    return client_->waitClosed(30s);
  }
  // The local ssh stops where it is and stays stopped; the client takes what
  // ssh wrote before it stopped, and nothing after.
  bool freeze() {
    int st = 0;
    if (::kill(pid_, SIGSTOP) != 0 || ::waitpid(pid_, &st, WUNTRACED) != pid_ || !WIFSTOPPED(st)) return false;
    ::shutdown(client_->fd(), SHUT_RD);
    return client_->waitClosed(30s);
  }
  // The end of the application's input, then ssh's own exit status, which
  // is the remote command's (-1 for a signal or a hang).
  int finish() {
    client_->closeWrite();
    int status = -1;
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          reaped_ = true;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return true;
        },
        60s);
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string errPath_;
  std::unique_ptr<Client> client_;
};

json openPane(Client& c, int64_t since) {
  return c.call(json{{"op", "open"}, {"key", "stream"}, {"since", since}, {"cols", 80}, {"rows", 24}}, 30s);
}

class Ssh : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {Sshd, SshClient, SshKeygen})
      if (!executable(p)) GTEST_SKIP() << p << " is not installed (scripts/install-deps installs OpenSSH)";
    ASSERT_EQ(sshd.start(), "");
  }

  // A new link that greets the daemon and reopens the pane where the links
  // before it left off.
  void up(std::unique_ptr<SshLink>& link) {
    link = std::make_unique<SshLink>(sshd, home.path());
    ASSERT_EQ(link->client().hello("client", 60s).value("ok", false), true)
        << link->stderrText() << slurp(sshd.log()) << slurp(logFile(home.path()));
    auto r = openPane(link->client(), static_cast<int64_t>(seen.size()));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["created"], seen.empty());
    EXPECT_EQ(r["channel"], 1);
    EXPECT_EQ(r["reset"], false);
    EXPECT_EQ(r["replay_from"], seen.size());
  }

  // Only `want` attach processes of our HOME remain (each gone link's has
  // ended), within a bound that means "hung".
  bool attachesLeft(size_t want) {
    return eventually([&] { return commandPids(home.path(), "attach").size() == want; }, 30s);
  }

  SshServer sshd;
  TempDir home;
  DaemonReaper reaper{home.path()};
  std::string seen;  // the pane's bytes that links now gone received
};

}  // namespace

TEST_F(Ssh, NumberedStreamSurvivesKilledAndFrozenLinks) {
  const std::string stop = home.path() + "/stop";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  // No daemon runs: the first link's attach starts one. The daemon must not
  // hold on to that ssh channel: the link ends cleanly, with ssh, while the
  // daemon and the pane go on.
  ASSERT_EQ(servePids(home.path()), std::vector<int>{});
  std::unique_ptr<SshLink> link;
  ASSERT_NO_FATAL_FAILURE(up(link));
  const auto daemons = servePids(home.path());
  ASSERT_EQ(daemons.size(), 1u);
  const int daemonPid = daemons[0];
  EXPECT_EQ(sessionOf(daemonPid), daemonPid);
  link->client().sendData(1, streamCommand(stop));
  ASSERT_TRUE(link->client().waitData(1, "num-3\r\n", 30s));
  ASSERT_EQ(link->finish(), 0) << link->stderrText();
  ASSERT_TRUE(link->client().waitClosed(30s));
  seen += link->client().data(1);
  ASSERT_TRUE(attachesLeft(0));

  std::vector<std::unique_ptr<SshLink>> frozen;  // stopped until the end
  constexpr int rounds = 14;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Sometimes a link dies before it is up: before it said anything, or
    // greeted, with its open on the way. (A hello still on its way when ssh
    // dies could reach the daemon after the next link's and replace it,
    // which is the application's race to mind, not the daemon's.)
    if (round % 4 == 1) {
      SshLink early(sshd, home.path());
      ASSERT_TRUE(early.kill());
    } else if (round % 4 == 3) {
      SshLink early(sshd, home.path());
      ASSERT_EQ(early.client().hello("client", 60s).value("ok", false), true) << early.stderrText();
      early.client().request(json{{"op", "open"}, {"key", "stream"}, {"since", static_cast<int64_t>(seen.size())}});
      ASSERT_TRUE(early.kill());
      seen += early.client().data(1);
    }

    ASSERT_NO_FATAL_FAILURE(up(link));
    // Every earlier link is gone on the host side, frozen ones included:
    // only this link's attach is left.
    ASSERT_TRUE(attachesLeft(1)) << commandPids(home.path(), "attach").size() << " attach processes";

    // The link ends at a random point of its stream, replay included: every
    // third one frozen, the others killed.
    ASSERT_TRUE(link->client().waitDataSize(1, static_cast<size_t>(below(200)), 30s)) << "the stream stopped";
    if (round % 3 == 0) {
      ASSERT_TRUE(link->freeze());
      seen += link->client().data(1);
      frozen.push_back(std::move(link));
    } else {
      ASSERT_TRUE(link->kill());
      seen += link->client().data(1);
    }
  }

  ASSERT_NO_FATAL_FAILURE(up(link));
  ::close(::open(stop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(link->client().waitData(1, StreamEnd, 60s));
  EXPECT_TRUE(contiguous(seen + link->client().data(1), 20));

  // The application's clean end: its input ends, attach and ssh with it.
  EXPECT_EQ(link->finish(), 0) << link->stderrText();
  EXPECT_TRUE(link->client().waitClosed(30s));
  EXPECT_TRUE(attachesLeft(0));
  // One daemon served every link: the first attach's, still running.
  EXPECT_EQ(servePids(home.path()), std::vector<int>{daemonPid});
}
