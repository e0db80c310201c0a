#include "cmd/entry.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>

#include "cmd/paths.h"
#include "cmd/serve.h"
#include "daemon/hello.h"
#include "os/handover.h"

namespace dudave::cmd {

namespace {

// Subcommands may leave threads behind (a daemon's connections, attach's
// reader of standard input); ending with _exit after flushing keeps them
// from running into destroyed statics.
[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

using Args = std::vector<std::string>;

// A subcommand's runner gets the arguments after its name and returns the
// exit status (an error never returns: exitOn ends the process).
struct Command {
  const char* name;
  const char* synopsis;  // what follows "usage: dudave"
  const char* help;      // one line
  int (*run)(const Args& rest, const Args& all);
  // The usage line names only the commands the application and the agents
  // are given; peers and scripts read it byte for byte.
  bool inUsageLine;
};

int runVersion(const Args&, const Args&) {
  std::cout << versionLine() << "\n" << std::flush;
  return 0;
}

int runCapabilities(const Args&, const Args&) {
  std::string line;
  for (auto& c : daemon::Capabilities) line += (line.empty() ? "" : " ") + c;
  std::cout << line << "\n" << std::flush;
  return 0;
}

int runServe(const Args&, const Args& all) {
  // The daemon passes nothing on across an exec but what an upgrade hands
  // over on purpose; descriptors its own parent left open unmarked would
  // otherwise reach the next program.
  os::closeOnExecFrom(3);
  // Only the exact four-word form resumes; anything else is a plain serve.
  if (all.size() == 3 && all[1] == "--resume-state") exitOn(resume(all[2]));
  else if (all.size() == 2 && all[1] == "--worker") exitOn(work());
  else exitOn(serve());
  return 0;
}

template <Status (*F)()>
int noArgs(const Args&, const Args&) {
  exitOn(F());
  return 0;
}

template <Status (*F)(const Args&)>
int withArgs(const Args& rest, const Args&) {
  exitOn(F(rest));
  return 0;
}

int runHelp(const Args& rest, const Args&);

const Command Commands[] = {
    {"version", "version", "print the version, the protocol number and the platform", runVersion, true},
    {"serve", "serve", "run the daemon in the foreground; stopping it ends every shell", runServe, true},
    {"attach", "attach", "carry the application's protocol between standard streams and the daemon", noArgs<attach>,
     true},
    {"mcp", "mcp", "the agents' tool bridge on standard streams", noArgs<mcp>, true},
    {"open", "open <url>", "have the application open a URL in the browser", withArgs<open>, true},
    {"capabilities", "capabilities", "print what this executable can do for an upgrade", runCapabilities, true},
    {"ls", "ls [--json]", "list the sessions: state, pid, age, directory, foreground program", withArgs<ls>, false},
    {"term", "term [-e CHAR|none] [--force] [KEY]",
     "attach this terminal to session KEY (default main), starting it here if needed", withArgs<term>, false},
    {"kill", "kill [--force] KEY", "end session KEY and its programs", withArgs<kill>, false},
    {"stop", "stop [--force]", "stop the daemon; --force also ends the shells still running", withArgs<stop>, false},
    {"help", "help [COMMAND]", "print this help, or one command's", runHelp, false},
};

const Command* find(const std::string& name) {
  for (auto& c : Commands)
    if (name == c.name) return &c;
  return nullptr;
}

int printUsage() {
  std::string line = "usage: dudave ";
  bool first = true;
  for (auto& c : Commands) {
    if (!c.inUsageLine) continue;
    line += (first ? "" : "|") + std::string(c.name);
    first = false;
  }
  std::cerr << line << "\n" << std::flush;
  return 2;
}

int runHelp(const Args& rest, const Args&) {
  if (rest.size() > 1) return printUsage();
  if (rest.size() == 1) {
    const Command* c = find(rest[0]);
    if (!c) return printUsage();
    std::cout << "usage: dudave " << c->synopsis << "\n" << c->help << "\n" << std::flush;
    return 0;
  }
  size_t width = 0;
  for (auto& c : Commands) width = std::max(width, std::string(c.synopsis).size());
  std::string out = "usage: dudave COMMAND [ARGUMENTS]\n\ncommands:\n";
  for (auto& c : Commands) {
    std::string syn = c.synopsis;
    out += "  " + syn + std::string(width - syn.size() + 2, ' ') + c.help + "\n";
  }
  out += "\n`dudave help COMMAND` shows one command.\n";
  std::cout << out << std::flush;
  return 0;
}

}  // namespace

void exitOn(const Status& st) {
  if (st) return;
  std::string line = "dudave: " + st.error().text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  finish(1);
}

std::string usageOf(const std::string& name) {
  const Command* c = find(name);
  return c ? std::string("usage: dudave ") + c->synopsis : std::string();
}

int run(const std::vector<std::string>& args) {
  // A gone peer must be a write error, never a process-ending signal.
  std::signal(SIGPIPE, SIG_IGN);

  if (!args.empty() && args[0] == "--help") return runHelp({}, args);
  const Command* c = args.empty() ? nullptr : find(args[0]);
  if (!c) return printUsage();
  int status = c->run(Args(args.begin() + 1, args.end()), args);
  finish(status);
}

}  // namespace dudave::cmd
