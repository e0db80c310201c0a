// `dudave term`: a person's terminal attached to one session, the way the
// application shows a pane. It speaks the client role, so the application
// coming back takes the link over and this command steps aside.
//
// Two threads: the main one reads the keyboard and the signals (through a
// signalfd, so no handler runs at an awkward moment) and is the only writer
// of the socket; the other reads the daemon's frames and is the only writer
// of the terminal. Whichever ends the command does so through `finish`,
// which restores the terminal exactly once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "cmd/attach.h"
#include "cmd/entry.h"
#include "cmd/link.h"
#include "sys/io.h"
#include "sys/thread.h"

namespace dudave::cmd {

namespace {

constexpr int NoDetach = -1;
constexpr int DefaultDetach = 0x1c;  // Ctrl-backslash

const char* const TermUsage = "usage: dudave term [-e CHAR|none] [--force] [KEY]";

struct TermArgs {
  std::string key = "main";
  int detach = DefaultDetach;
  bool force = false;
};

// "^X" (caret notation), a single character, or "none".
std::optional<int> parseDetach(const std::string& s) {
  if (s == "none") return NoDetach;
  if (s.size() == 1) return static_cast<unsigned char>(s[0]);
  if (s.size() == 2 && s[0] == '^') {
    if (s[1] == '?') return 0x7f;
    char c = s[1];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= '@' && c <= '_') return c - '@';
  }
  return std::nullopt;
}

Result<TermArgs> parseArgs(const std::vector<std::string>& args) {
  TermArgs t;
  bool keySeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--force") {
      t.force = true;
    } else if (a == "-e") {
      if (i + 1 == args.size()) return fail(TermUsage);
      auto d = parseDetach(args[++i]);
      if (!d) return fail("term: the detach key is a character, ^X or none: " + args[i]);
      t.detach = *d;
    } else if (!keySeen && !a.empty() && a[0] != '-') {
      t.key = a;
      keySeen = true;
    } else {
      return fail(TermUsage);
    }
  }
  return t;
}

struct WinSize {
  int cols = 0;
  int rows = 0;
};

WinSize winSize() {
  struct winsize ws {};
  if (::ioctl(0, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

// The terminal's mode before we made it raw, and the one way out of the
// command once it is raw.
std::mutex outMu;  // held by the writer of the terminal and, for good, by finish
struct termios saved;

[[noreturn]] void finish(int status, const std::string& line) {
  outMu.lock();  // never released: nothing is written after this
  ::tcsetattr(0, TCSADRAIN, &saved);
  if (!line.empty()) {
    std::string out = "\r\n" + line + "\n";
    (void)sys::writeAll(status == 0 ? 1 : 2, out);
  }
  ::_exit(status);
}

void writeTerminal(std::string_view d) {
  std::lock_guard lk(outMu);
  (void)sys::writeAll(1, d);
}

// The daemon's side: output of our channel, and the events that end us.
void readDaemon(Link* link, uint32_t ch, const std::string& key) {
  for (;;) {
    auto f = link->next();
    if (!f) finish(1, "dudave: lost the connection to the daemon");
    if (f->type == wire::TypeData) {
      auto sp = wire::splitData(f->payload);
      if (sp && sp->channel == ch) writeTerminal(sp->data);
      continue;
    }
    auto v = json::parse(f->payload);
    if (!v || !v->is_object() || v->value("t", "") != "ev") continue;
    const std::string ev = v->value("ev", "");
    if (ev == "exit" && v->value("key", "") == key) {
      finish(0, "[" + key + " exited with code " + std::to_string(v->value("code", -1)) + "]");
    }
    if (ev == "replaced") finish(0, "[the application took over " + key + "]");
  }
}

// Keystrokes and requests on their way to the daemon. Written without
// waiting, only as fast as the daemon takes them: a stopped daemon leaves
// its socket full, and the keyboard, the signals and the terminal's end must
// still be heard while the bytes wait.
class Outbox {
 public:
  explicit Outbox(int fd) : fd_(fd) {}
  bool empty() const { return off_ == buf_.size(); }
  size_t size() const { return buf_.size() - off_; }
  void add(std::string_view frame) { buf_.append(frame); }
  // Writes what the socket takes now; false when the connection failed.
  bool flush() {
    while (!empty()) {
      ssize_t n = ::send(fd_, buf_.data() + off_, buf_.size() - off_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        off_ += static_cast<size_t>(n);
      } else if (errno == EAGAIN) {
        break;
      } else if (errno != EINTR) {
        return false;
      }
    }
    if (empty() || off_ > buf_.size() / 2) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    return true;
  }

 private:
  int fd_;
  std::string buf_;
  size_t off_ = 0;
};

// Leaving on the person's word: what the daemon takes at once still goes;
// the rest goes with us rather than keep the person waiting on a daemon that
// does not read.
[[noreturn]] void leave(Outbox& out, const std::string& line) {
  (void)out.flush();
  finish(0, line);
}

// Input the daemon has not taken beyond what its socket holds. A paste into a
// live shell drains in moments; this much waiting means the daemon does not
// read, and holding more would only grow us.
constexpr size_t MaxUnsent = 4 << 20;

// The daemon has work to do before these answers: the login shell's PATH for
// the hello (at most 5 s), a shell to start for the open.
constexpr std::chrono::milliseconds WorkTimeout{20'000};

}  // namespace

Status term(const std::vector<std::string>& args) {
  auto parsed = parseArgs(args);
  if (!parsed) return fail(parsed.error());
  const TermArgs t = *parsed;
  if (!::isatty(0)) return fail("term: standard input is not a terminal");
  if (::tcgetattr(0, &saved) != 0) return fail(sysError(errno, "term: tcgetattr"));

  // Ask before taking the link: the application attached is the usual case,
  // and replacing it silently would take the user's panes away.
  if (auto probe = Link::toRunning()) {
    auto h = probe->hello("status", AnswerTimeout);
    if (!h) return fail(h.error());
    if (h->value("client", false) && !t.force)
      return fail("term: the application is attached; --force takes the link over");
  } else if (probe.error().sys == ETIMEDOUT) {
    return fail(probe.error());
  }

  auto conn = dial(StartEnv::Ours, AnswerTimeout);
  if (!conn) return fail(conn.error());
  Link link(std::move(*conn));
  if (auto h = link.hello("client", WorkTimeout); !h) return fail(h.error());

  auto size = winSize();
  json::Value env = json::Value::object();
  if (const char* term = std::getenv("TERM"); term && *term) env["TERM"] = term;
  auto r = link.call(
      json::object(
          {{"op", "open"}, {"key", t.key}, {"since", 0}, {"cols", size.cols}, {"rows", size.rows}, {"env", env}}),
      WorkTimeout);
  if (!r) return fail(r.error());
  if (!r->value("ok", false)) return fail("term: " + r->value("error", std::string("open refused")));
  const uint32_t ch = r->value("channel", 0u);

  // Signals arrive as reads; blocked before the reader starts, so that it
  // inherits the mask and never runs a default action for them.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&sigs, s);
  ::pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  sys::UniqueFd sfd(::signalfd(-1, &sigs, SFD_CLOEXEC));
  if (!sfd) return fail(sysError(errno, "term: signalfd"));

  struct termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(0, TCSADRAIN, &raw) != 0) return fail(sysError(errno, "term: tcsetattr"));
  if (auto st = sys::startDetached([&link, ch, key = t.key] { readDaemon(&link, ch, key); }); !st)
    finish(1, "dudave: term: " + st.error().text);

  const std::string detached = "[detached from " + t.key + "]";
  const std::string lost = "dudave: lost the connection to the daemon";
  Outbox out(link.fd());

  char buf[4096];
  for (;;) {
    // The socket only while something waits for room: its hang-up is the
    // reader's to report, and polled for nothing it would wake us at once.
    struct pollfd fds[3] = {{0, POLLIN, 0}, {sfd.get(), POLLIN, 0}, {out.empty() ? -1 : link.fd(), POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      finish(1, "dudave: term: poll: " + sysError(errno, "").text);
    }
    if (fds[1].revents & POLLIN) {
      struct signalfd_siginfo si;
      if (::read(sfd.get(), &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGWINCH) {
          auto ws = winSize();
          out.add(wire::json(json::object(
              {{"t", "req"}, {"id", 0}, {"op", "resize"}, {"channel", ch}, {"cols", ws.cols}, {"rows", ws.rows}})));
        } else {
          finish(128 + static_cast<int>(si.ssi_signo), "");
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) leave(out, detached);
      std::string_view in(buf, static_cast<size_t>(n));
      size_t cut = t.detach == NoDetach ? std::string_view::npos : in.find(static_cast<char>(t.detach));
      if (cut != 0) out.add(wire::data(ch, in.substr(0, cut)));
      if (cut != std::string_view::npos) leave(out, detached);
      if (out.size() > MaxUnsent) finish(1, "dudave: " + notAnswering(link.daemonPid()).text);
    }
    if (!out.flush()) finish(1, lost);
  }
}

}  // namespace dudave::cmd
