// `dudave ls`: the sessions the daemon keeps, for a person at any terminal.
// It asks through the read-only status role, so it never disturbs the
// application's link and never starts a daemon.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/entry.h"
#include "cmd/link.h"
#include "cmd/printable.h"
#include "os/userenv.h"

namespace dudave::cmd {

namespace {

// "42s", "17m", "5h", "3d": the largest unit that fits.
std::string age(int64_t startedMs) {
  using namespace std::chrono;
  int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t s = std::max<int64_t>(0, (now - startedMs) / 1000);
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

// The home directory as "~", so the column stays short.
std::string tilde(const std::string& dir) {
  const std::string home = os::homeDir();
  if (home.empty() || home == "/") return dir;
  if (dir == home) return "~";
  if (dir.starts_with(home + "/")) return "~" + dir.substr(home.size());
  return dir;
}

// Who shows the session now: "app" for the application, "term" or "2terms"
// for people's terminals, joined by "+"; "-" when nobody does. One word, so
// that the line still splits into its columns at blanks.
std::string viewed(const json::Value& s) {
  std::string out = s.value("app", false) ? "app" : "";
  const int64_t n = s.value("viewers", int64_t(0));
  if (n > 0) {
    if (!out.empty()) out += "+";
    out += n == 1 ? "term" : std::to_string(n) + "terms";
  }
  return out.empty() ? "-" : out;
}

std::vector<std::string> row(const json::Value& s) {
  const bool alive = s.value("alive", false);
  std::string state = alive ? "running" : "exited " + std::to_string(s.value("exit_code", -1));
  std::string dir = alive ? tilde(s.value("cwd", std::string())) : "";
  std::string fg;
  if (alive) {
    auto f = s.find("fg");
    fg = (f != s.end() && f->is_object()) ? f->value("name", std::string()) : "";
  }
  // The key comes from the application, the directory and the program's name
  // from whatever runs in the pane: none may drive the person's terminal.
  return {printableName(s.value("key", std::string())),
          state,
          std::to_string(s.value("pid", int64_t(0))),
          age(s.value("started_at", int64_t(0))),
          dir.empty() ? "-" : printableName(dir),
          fg.empty() ? "-" : printableName(fg),
          viewed(s)};
}

void printTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(rows[0].size(), 0);
  for (auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

Status ls(const std::vector<std::string>& args) {
  bool asJSON = false;
  for (auto& a : args) {
    if (a == "--json") asJSON = true;
    else return fail(usageOf("ls"));
  }
  auto link = Link::toRunning();
  if (!link) return fail(link.error());
  if (auto h = link->hello("status", AnswerTimeout); !h) return fail(h.error());
  auto r = link->call(json::object({{"op", "sessions"}}), AnswerTimeout);
  if (!r) return fail(r.error());
  if (!r->value("ok", false)) return fail(r->value("error", std::string("sessions refused")));

  std::vector<json::Value> sessions;
  if (auto it = r->find("sessions"); it != r->end() && it->is_array())
    for (auto& s : *it) sessions.push_back(s);
  std::sort(sessions.begin(), sessions.end(), [](const json::Value& a, const json::Value& b) {
    return a.value("key", std::string()) < b.value("key", std::string());
  });

  if (asJSON) {
    std::string out;
    for (auto& s : sessions) out += json::encode(json::sorted(s)) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return {};
  }
  std::vector<std::vector<std::string>> rows = {{"KEY", "STATE", "PID", "AGE", "DIRECTORY", "COMMAND", "VIEWED"}};
  for (auto& s : sessions) rows.push_back(row(s));
  printTable(rows);
  return {};
}

}  // namespace dudave::cmd
