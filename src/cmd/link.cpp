/*
 * Sends requests to the daemon over one connected socket and waits a bounded time for each reply.
 * Link::toRunning opens the connection, hello introduces the caller, and both hello and later
 * requests pass through call, which writes a frame and then reads until the reply with its id
 * arrives. The reader and the id counter live as long as the Link, so successive calls share one
 * stream.
 */
#include "cmd/link.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/deadline.h"
#include "cmd/attach.h"
#include "cmd/paths.h"
#include "cmd/serve.h"
#include "os/unixsock.h"

namespace dudave::cmd {

namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `data` unless the daemon stops taking it: a stopped daemon
// leaves a full socket, on which a blocking write would wait for ever.
Status sendUntil(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_DONTWAIT makes just this send non-blocking and leaves the descriptor's own mode alone;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // command.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(sysError(errno, "write"));
    struct pollfd p {
      fd, POLLOUT, 0
    };
    // A poll that returns 0 fails the write only if no time is left. Any other result, an error or
    // hang-up included, goes back to send, whose errno then gives the reason.
    if (::poll(&p, 1, pollMillis(deadline)) == 0 && pollMillis(deadline) == 0) return fail("i/o timeout", ETIMEDOUT);
  }
  return {};
}

}  // namespace

Error notAnswering(pid_t pid) {
  return Error{pid > 0 ? "the daemon does not answer (pid " + std::to_string(pid) + ")" : "the daemon does not answer",
               ETIMEDOUT};
}

// fd_ is declared before reader_ and so is set first; the reader must take its number from fd_, as
// the parameter has been moved from by then.
Link::Link(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {
  if (auto cred = os::peerCred(fd_.get())) pid_ = cred->pid;
}

Result<Link> Link::toRunning() {
  auto c = connectOwn(sockPath(), AnswerTimeout);
  if (!c) {
    if (c.error().kind == ErrorKind::NotOurs) return fail(c.error());
    // A full backlog: a daemon holds the socket but accepts nothing.
    if (c.error().sys == EAGAIN) return fail(notAnswering(0));
    // No connection means no peer credentials, so the pid is passed as 0 and left out of the
    // message above.
    return fail("no daemon running");
  }
  return Link(std::move(*c));
}

Result<json::Value> Link::call(json::Value req, std::chrono::milliseconds wait,
                               const std::function<void(const wire::Frm&)>& other) {
  // One deadline covers both halves: with a wait of 5000 ms, a send that took 2000 leaves 3000 for
  // the reply.
  const auto deadline = Clock::now() + wait;
  const int64_t id = nextID_++;
  req["t"] = "req";
  req["id"] = id;
  if (auto st = sendUntil(fd_.get(), wire::json(json::sorted(req)), deadline); !st) {
    if (saidNotServing(fd_.get())) return fail(notServing());
    if (st.error().sys == ETIMEDOUT) return fail(notAnswering(pid_));
    return fail(st.error());
  }
  reader_.setDeadline(deadline);
  // The reader outlives this call, so every return must lift the deadline, or a later next() would
  // still be bound by it.
  struct Clear {
    os::BufReader& r;
    ~Clear() { r.setDeadline(std::nullopt); }
  } clear{reader_};
  for (;;) {
    auto f = next();
    if (!f) {
      if (wire::isEof(f.error())) return fail("the daemon closed the connection");
      if (f.error().kind == ErrorKind::EmptyFrame) return fail(notServing());
      if (f.error().sys == ETIMEDOUT) return fail(notAnswering(pid_));
      return fail(f.error());
    }
    if (f->type == wire::TypeJson) {
      auto v = json::parse(f->payload);
      // Ids start at 1, so a reply without an id reads as 0 and never matches. A late reply to an
      // earlier request fails the test too and is treated like any other frame.
      if (v && v->is_object() && v->value("t", "") == "res" && v->value("id", int64_t(0)) == id) return *v;
    }
    if (other) other(*f);
  }
}

Result<json::Value> Link::hello(const std::string& role, std::chrono::milliseconds wait, bool flow) {
  json::Value req = json::object({{"op", "hello"}, {"protocol", 1}, {"role", role}});
  if (flow) req["flow"] = true;
  auto r = call(std::move(req), wait);
  if (!r) return r;
  if (!r->value("ok", false)) return fail(r->value("error", std::string("hello refused")));
  return r;
}

std::optional<json::Value> findSession(const json::Value& reply, const std::string& key) {
  auto it = reply.find("sessions");
  if (it == reply.end() || !it->is_array()) return std::nullopt;
  // The first match wins, and it is returned as a copy that does not depend on the reply.
  for (auto& s : *it)
    if (s.is_object() && s.value("key", std::string()) == key) return s;
  return std::nullopt;
}

}  // namespace dudave::cmd
