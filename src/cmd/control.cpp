// `dudave kill KEY` and `dudave stop`: the session commands a person reaches
// for. Both look first through the read-only status role, so that a wrong
// word (a key that is not there, shells still running) is answered without
// touching the application's link; only then do they speak the client role,
// which the requests need.
#include <string>
#include <vector>

#include "cmd/entry.h"
#include "cmd/link.h"
#include "cmd/printable.h"

namespace dudave::cmd {

namespace {

struct Look {
  Link link;
  bool applicationAttached = false;
  pid_t pid = 0;
  json::Value sessions;
};

Result<Look> look() {
  auto link = Link::toRunning();
  if (!link) return fail(link.error());
  auto h = link->hello("status", AnswerTimeout);
  if (!h) return fail(h.error());
  auto r = link->call(json::object({{"op", "sessions"}}), AnswerTimeout);
  if (!r) return fail(r.error());
  if (!r->value("ok", false)) return fail(r->value("error", std::string("sessions refused")));
  return Look{std::move(*link), h->value("client", false), static_cast<pid_t>(h->value("pid", int64_t(0))),
              std::move(*r)};
}

// The client link, taken over from the application only when asked to.
Result<Link> asClient(const std::string& cmd, const Look& l, bool force) {
  if (l.applicationAttached && !force) return fail(cmd + ": the application is attached; --force takes the link over");
  auto link = Link::toRunning();
  if (!link) return fail(link.error());
  if (auto h = link->hello("client", AnswerTimeout); !h) return fail(h.error());
  return std::move(*link);
}

std::string shells(int64_t n) { return std::to_string(n) + (n == 1 ? " shell" : " shells"); }

}  // namespace

Status kill(const std::vector<std::string>& args) {
  bool force = false;
  std::string key;
  for (auto& a : args) {
    if (a == "--force") force = true;
    else if (key.empty() && !a.empty() && a[0] != '-') key = a;
    else return fail(usageOf("kill"));
  }
  if (key.empty()) return fail(usageOf("kill"));
  auto l = look();
  if (!l) return fail(l.error());
  if (!findSession(l->sessions, key)) return fail("kill: no session " + printableName(key));
  auto link = asClient("kill", *l, force);
  if (!link) return fail(link.error());
  auto r = link->call(json::object({{"op", "kill"}, {"key", key}}), AnswerTimeout);
  if (!r) return fail(r.error());
  if (!r->value("ok", false)) return fail("kill: " + r->value("error", std::string("refused")));
  return {};
}

Status stop(const std::vector<std::string>& args) {
  bool force = false;
  for (auto& a : args) {
    if (a == "--force") force = true;
    else return fail(usageOf("stop"));
  }
  auto l = look();
  if (!l) return fail(l.error());
  int64_t alive = 0;
  for (auto& s : l->sessions["sessions"])
    if (s.value("alive", false)) ++alive;
  // The daemon's own "busy", said in a person's words.
  if (alive > 0 && !force) return fail("stop: " + shells(alive) + " still running; --force ends them");
  // Stopping drops the application's link anyway: no need to ask.
  auto link = asClient("stop", *l, true);
  if (!link) return fail(link.error());
  auto r = link->call(json::object({{"op", "shutdown"}, {"force", force}}), AnswerTimeout);
  if (!r) return fail(r.error());
  if (!r->value("ok", false)) {
    std::string word = r->value("error", std::string("refused"));
    if (word == "busy") return fail("stop: shells started meanwhile are still running; --force ends them");
    return fail("stop: " + word);
  }
  // The daemon closes the link once the reply is out; it is gone soon after.
  while (link->next()) {
  }
  std::string said = "stopped the daemon (pid " + std::to_string(l->pid) + ")";
  if (int64_t n = r->value("sessions", int64_t(0)); n > 0) said += ", ending " + shells(n);
  said += "\n";
  std::fwrite(said.data(), 1, said.size(), stdout);
  return {};
}

}  // namespace dudave::cmd
