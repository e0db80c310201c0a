/*
 * Settles a shell's starting environment by passing each assignment, weakest source first, through
 * one table where the last write wins, and its starting directory by checking the path on disk.
 */
#include "session/env.h"

#include <sys/stat.h>

#include <unordered_map>

#include "os/userenv.h"

namespace dudave::session {

namespace {

// Names in first-seen order with their latest values.
class OrderedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    // The size before the append is the new entry's position; nothing is ever removed, so stored
    // positions stay valid.
    auto [it, added] = index_.try_emplace(name, vars_.size());
    if (added) {
      vars_.emplace_back(name, value);
    } else {
      vars_[it->second].second = value;
    }
  }
  std::string get(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? std::string() : vars_[it->second].second;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    out.reserve(vars_.size());
    for (auto& [n, v] : vars_) out.push_back(n + "=" + v);
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

std::vector<std::string> buildEnv(const std::string& key, const std::map<std::string, std::string>& extra,
                                  const std::vector<std::string>& base) {
  OrderedEnv env;
  for (auto& e : base) {
    // Only the first "=" splits: "A=b=c" sets A to "b=c".
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    env.set(e.substr(0, eq), e.substr(eq + 1));
  }
  env.set("TERM", "xterm-256color");
  env.set("COLORTERM", "truecolor");
  env.set("KELMO_PANE", key);
  env.set("KELMO_REMOTE", "1");
  // An empty value counts as none, so "LANG=" in base becomes C.UTF-8 unless LC_ALL has a value.
  if (env.get("LANG").empty() && env.get("LC_ALL").empty()) env.set("LANG", "C.UTF-8");
  for (auto& [n, v] : extra) env.set(n, v);
  return env.entries();
}

std::string dirOrHome(const std::string& cwd) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes and is returned unresolved.
  if (!cwd.empty() && ::stat(cwd.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return cwd;
  return os::homeDir();
}

}  // namespace dudave::session
