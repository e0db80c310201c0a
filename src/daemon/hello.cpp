/*
 * Answers the hello by probing the login PATH, looking up the agent programs on that one result,
 * and adding constants, config values and the system's name. That name is read from the host's
 * text files on each call, and an unreadable file leads to the next fallback instead of an error.
 */
#include "daemon/hello.h"

#include "os/io.h"
#include "os/userenv.h"

namespace dudave::daemon {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  // For blank text b is npos, and substr would throw on it.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string readOrEmpty(const std::string& path) {
  auto r = os::readFile(path);
  return r ? *r : std::string();
}

}  // namespace

std::string prettyName(std::string_view text) {
  static constexpr std::string_view key = "PRETTY_NAME=";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    if (line.starts_with(key)) {
      std::string_view v = trimSpace(line.substr(key.size()));
      // Strips any run of either quote character at both ends, so 'Debian 12' becomes Debian 12;
      // backslash escapes inside stay as written.
      size_t b = v.find_first_not_of("\"'");
      if (b == std::string_view::npos) return "";
      size_t e = v.find_last_not_of("\"'");
      return std::string(v.substr(b, e - b + 1));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "";
}

std::string osName() {
  if (auto rel = os::readFile("/etc/os-release")) {
    std::string name = prettyName(*rel);
    if (!name.empty()) return name;
  }
  std::string joined = std::string(trimSpace(readOrEmpty("/proc/sys/kernel/ostype"))) + " " +
                       std::string(trimSpace(readOrEmpty("/proc/sys/kernel/osrelease")));
  // Trims again because the joining space remains when a file gave nothing: both unreadable makes
  // " ", which becomes empty and so "linux".
  std::string kernel(trimSpace(joined));
  return kernel.empty() ? "linux" : kernel;
}

std::vector<std::string> capabilities(const Config& cfg) {
  if (!cfg.exe.empty() && cfg.lockFd >= 0) return Capabilities;
  return {};
}

json::Value helloInfo(const Config& cfg, PathCache& paths) {
  std::string p = paths.probe();
  json::Value agents = json::Value::object();
  for (const char* name : {"agy", "claude", "codex"}) {
    std::string found = findOnLoginPath(name, p);
    // An agent that was not found keeps its key with a null value.
    agents[name] = found.empty() ? json::Value(nullptr) : json::Value(found);
  }
  return json::object({
      {"protocol", Protocol},
      {"version", cfg.version},
      {"build", cfg.build},
      {"capabilities", capabilities(cfg)},
      {"os", OS},
      {"arch", Arch},
      {"home", os::homeDir()},
      {"shell", os::loginShell()},
      {"agents", agents},
      {"os_name", osName()},
  });
}

}  // namespace dudave::daemon
