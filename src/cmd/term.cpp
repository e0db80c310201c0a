// `dudave term`: a person's terminal attached to one session, the way the
// application shows a pane. It speaks the viewer role: any number of them
// view and type into panes beside the application, and none replaces
// another.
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
#include <optional>

#include "base/mutex.h"
#include "base/thread.h"
#include "cmd/attach.h"
#include "cmd/entry.h"
#include "cmd/link.h"
#include "cmd/printable.h"
#include "os/io.h"

namespace dudave::cmd {

namespace {

constexpr int NoDetach = -1;
constexpr int DefaultDetach = 0x1c;  // Ctrl-backslash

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
      if (i + 1 == args.size()) return fail(usageOf("term"));
      auto d = parseDetach(args[++i]);
      if (!d) return fail("term: the detach key is a character, ^X or none: " + args[i]);
      t.detach = *d;
    } else if (!keySeen && !a.empty() && a[0] != '-') {
      t.key = a;
      keySeen = true;
    } else {
      return fail(usageOf("term"));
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

// What a program in the session may have turned on in the person's
// terminal and would leave on behind us: the alternate screen, a hidden
// cursor, application keypad and cursor keys, mouse and focus reporting,
// bracketed paste, colours. The shell the person goes back to expects none.
constexpr std::string_view LeaveModes =
    "\x1b[?1049l"                                              // main screen (restores its cursor)
    "\x1b[?25h"                                                // cursor shown
    "\x1b[?1l\x1b>"                                            // normal cursor keys and keypad
    "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l"  // no mouse reporting
    "\x1b[?1015l\x1b[?1004l"                                   // nor its other forms, nor focus
    "\x1b[?2004l"                                              // no bracketed paste
    "\x1b[m";                                                  // plain attributes

// What a replay may depend on but does not set itself when the ring has
// wrapped: the scroll region, origin mode, the alternate screen and the
// attributes; then a clean screen for it to draw on.
constexpr std::string_view BeforeReplay = "\x1b[m\x1b[?1049l\x1b[?6l\x1b[r\x1b[H\x1b[2J";

// The terminal's mode before we made it raw, and the one way out of the
// command once it is raw.
Mutex outMu;  // held by the writer of the terminal and, for good, by finish
struct termios saved;

[[noreturn]] void finish(int status, const std::string& line) {
  outMu.lock();  // never released: nothing is written after this
  (void)os::writeAll(1, LeaveModes);
  ::tcsetattr(0, TCSADRAIN, &saved);
  if (!line.empty()) {
    std::string out = "\r\n" + line + "\n";
    (void)os::writeAll(status == 0 ? 1 : 2, out);
  }
  ::_exit(status);
}

void writeTerminal(std::string_view d) {
  std::lock_guard lk(outMu);
  (void)os::writeAll(1, d);
}

// The sequences that set again the modes the open reply says the output
// has left on: a replay that starts after the ring has wrapped may have lost
// the ones that set them.
std::string assertModes(const json::Value& reply) {
  auto it = reply.find("modes");
  if (it == reply.end() || !it->is_object()) return "";
  const json::Value& m = *it;
  std::string out;
  if (m.value("alt_screen", false)) out += "\x1b[?1049h";
  if (m.value("cursor_hidden", false)) out += "\x1b[?25l";
  if (m.value("keypad", false)) out += "\x1b=";
  if (m.value("cursor_keys", false)) out += "\x1b[?1h";
  if (auto mouse = m.find("mouse"); mouse != m.end() && mouse->is_array())
    for (auto& v : *mouse)
      if (v.is_number_integer()) out += "\x1b[?" + std::to_string(v.get<int>()) + "h";
  if (m.value("bracketed_paste", false)) out += "\x1b[?2004h";
  // The region homes the cursor, as origin mode does: the program's redraw
  // that follows puts it back.
  const int top = m.value("scroll_top", 0), bottom = m.value("scroll_bottom", 0);
  if (top > 0 || bottom > 0)
    out += "\x1b[" + std::to_string(top) + (bottom > 0 ? ";" + std::to_string(bottom) : std::string()) + "r";
  if (m.value("origin", false)) out += "\x1b[?6h";
  return out;
}

// The daemon's side: output of our channel, and the events that end us.
// `afterReplay` is written once the first `replayBytes` of output are.
void readDaemon(Link* link, uint32_t ch, const std::string& key, int64_t replayBytes, std::string afterReplay) {
  if (replayBytes <= 0 && !afterReplay.empty()) writeTerminal(afterReplay);
  for (;;) {
    auto f = link->next();
    if (!f) finish(1, "dudave: lost the connection to the daemon");
    if (f->type == wire::TypeData) {
      auto sp = wire::splitData(f->payload);
      if (sp && sp->channel == ch) {
        writeTerminal(sp->data);
        if (replayBytes > 0) {
          replayBytes -= static_cast<int64_t>(sp->data.size());
          if (replayBytes <= 0 && !afterReplay.empty()) writeTerminal(afterReplay);
        }
      }
      continue;
    }
    auto v = json::parse(f->payload);
    if (!v || !v->is_object() || v->value("t", "") != "ev") continue;
    const std::string ev = v->value("ev", "");
    if (ev == "exit" && v->value("key", "") == key) {
      finish(0, "[" + key + " exited with code " + std::to_string(v->value("code", -1)) + "]");
    }
    if (ev == "ended" && v->value("key", "") == key)
      finish(0,
             "[" + printableName(key) + " was ended by " + printableName(v->value("by", std::string("someone"))) + "]");
    // We fell behind while something else kept the pane going, by more than
    // the daemon keeps: the pane starts afresh from what it holds, as on a
    // reattach.
    if (ev == "reopen" && v->value("channel", 0u) == ch) {
      writeTerminal(BeforeReplay);
      replayBytes = v->value("replay_to", int64_t(0)) - v->value("replay_from", int64_t(0));
      afterReplay = assertModes(*v);
      if (replayBytes <= 0 && !afterReplay.empty()) writeTerminal(afterReplay);
    }
    // A program in the session asked for a browser; with nobody but us to
    // open it, the person gets the URL to click or copy. It is the
    // program's text: none of it may drive the terminal.
    if (ev == "open") writeTerminal("\r\n[open: " + printableURL(v->value("url", std::string())) + "]\r\n");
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
  // The size is read once, before the open, and a change after that is told
  // only by SIGWINCH, which is ignored by default. Blocked from here on, in
  // this thread and every thread started later (a daemon's reaper), a change
  // while the daemon answers waits in the signalfd made below and the pane
  // follows it; a terminal that applies a resize a little late (a
  // multiplexer's pane) would otherwise leave the program at the old size.
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  ::pthread_sigmask(SIG_BLOCK, &winch, nullptr);

  // `--force` is still accepted: a viewer takes nothing over, so there is
  // nothing left for it to force.
  std::optional<int> exitedWith;
  if (auto probe = Link::toRunning()) {
    auto h = probe->hello("status", AnswerTimeout);
    if (!h) return fail(h.error());
    auto listed = probe->call(json::object({{"op", "sessions"}}), AnswerTimeout);
    if (!listed) return fail(listed.error());
    if (auto s = findSession(*listed, t.key); s && !s->value("alive", true)) exitedWith = s->value("exit_code", -1);
  } else if (probe.error().sys == ETIMEDOUT) {
    return fail(probe.error());
  }

  auto conn = dial(StartEnv::Ours, AnswerTimeout);
  if (!conn) return fail(conn.error());
  Link link(std::move(*conn));
  if (auto h = link.hello("viewer", WorkTimeout); !h) return fail(h.error());

  // A name whose shell has ended is free for a new one, as in a multiplexer:
  // the person is told how the old one ended and its output is not replayed.
  if (exitedWith) {
    auto k = link.call(json::object({{"op", "kill"}, {"key", t.key}}), AnswerTimeout);
    if (!k) return fail(k.error());
    std::string said =
        "[" + printableName(t.key) + " exited with code " + std::to_string(*exitedWith) + "; starting a new shell]\n";
    (void)os::writeAll(1, said);
  }

  auto size = winSize();
  json::Value env = json::Value::object();
  if (const char* term = std::getenv("TERM"); term && *term) env["TERM"] = term;
  json::Value req = json::object(
      {{"op", "open"}, {"key", t.key}, {"since", 0}, {"cols", size.cols}, {"rows", size.rows}, {"env", env}});
  // A new session starts where the person is, as a new shell would.
  if (char* here = ::getcwd(nullptr, 0)) {
    req["cwd"] = here;
    std::free(here);
  }
  auto r = link.call(req, WorkTimeout);
  if (!r) return fail(r.error());
  if (!r->value("ok", false)) return fail("term: " + r->value("error", std::string("open refused")));
  const uint32_t ch = r->value("channel", 0u);
  const bool created = r->value("created", false);
  const int64_t replayFrom = r->value("replay_from", int64_t(0));
  const int64_t replayBytes = r->value("replay_to", int64_t(0)) - replayFrom;
  // Only a replay that starts late can have lost what set the modes.
  std::string afterReplay = replayFrom > 0 ? assertModes(*r) : "";
  // The replay drew for the size the session had; a terminal that is
  // resized drops its scroll region, so a program that set one for the
  // whole old screen counts on its being gone, and draws its redraw into
  // a region of the old height otherwise.
  const bool resized = r->value("rows", 0) != size.rows || r->value("cols", 0) != size.cols;
  if (resized) afterReplay += "\x1b[r";

  // Signals arrive as reads; blocked before the reader starts, so that it
  // inherits the mask and never runs a default action for them. (SIGWINCH
  // is blocked already, since the size was read; the others only from here,
  // so that an interrupt still ends a slow hello or open.)
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&sigs, s);
  ::pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  UniqueFd sfd(::signalfd(-1, &sigs, SFD_CLOEXEC));
  if (!sfd) return fail(sysError(errno, "term: signalfd"));

  struct termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(0, TCSADRAIN, &raw) != 0) return fail(sysError(errno, "term: tcsetattr"));
  // The replay was written for a terminal in the state the program left it
  // in; ours is in whatever state the person's shell left it.
  if (!created) (void)os::writeAll(1, BeforeReplay);
  if (auto st = startDetached(
          [&link, ch, key = t.key, replayBytes, afterReplay] { readDaemon(&link, ch, key, replayBytes, afterReplay); });
      !st)
    finish(1, "dudave: term: " + st.error().text);

  const std::string detached = "[detached from " + t.key + "]";
  const std::string lost = "dudave: lost the connection to the daemon";
  Outbox out(link.fd());
  // After the replay, the program redraws for the terminal it now has. At
  // another size the open's own resize tells it; at the same size, a size
  // one row off and back gives it the SIGWINCH a multiplexer would (only
  // then: a program that reads the size late would see two changes as none).
  // Requests are answered in order, so these follow the replay.
  if (!created && !resized && size.rows > 1) {
    for (int rows : {size.rows - 1, size.rows})
      out.add(wire::json(json::object(
          {{"t", "req"}, {"id", 0}, {"op", "resize"}, {"channel", ch}, {"cols", size.cols}, {"rows", rows}})));
  }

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
