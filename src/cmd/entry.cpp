#include "cmd/entry.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/paths.h"
#include "daemon/hostinfo.h"
#include "sys/handover.h"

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

}  // namespace

void exitOn(const Status& st) {
  if (st) return;
  std::string line = "dudave: " + st.error().text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  finish(1);
}

int run(const std::vector<std::string>& args) {
  // A gone peer must be a write error, never a process-ending signal.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string sub = args.empty() ? "" : args[0];
  if (sub == "version") {
    std::cout << versionLine() << "\n" << std::flush;
    return 0;
  }
  if (sub == "capabilities") {
    std::string line;
    for (auto& c : daemon::Capabilities) line += (line.empty() ? "" : " ") + c;
    std::cout << line << "\n" << std::flush;
    return 0;
  }
  if (sub == "serve") {
    // The daemon passes nothing on across an exec but what an upgrade hands
    // over on purpose; descriptors its own parent left open unmarked would
    // otherwise reach the next program.
    sys::closeOnExecFrom(3);
    if (args.size() == 3 && args[1] == "--resume-state") exitOn(resume(args[2]));
    else exitOn(serve());
    finish(0);
  }
  if (sub == "attach") {
    exitOn(attach());
    finish(0);
  }
  if (sub == "mcp") {
    exitOn(mcp());
    finish(0);
  }
  if (sub == "open") {
    exitOn(open(std::vector<std::string>(args.begin() + 1, args.end())));
    finish(0);
  }
  if (sub == "ls" || sub == "term") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    exitOn(sub == "ls" ? ls(rest) : term(rest));
    finish(0);
  }
  std::cerr << "usage: dudave version|serve|attach|mcp|open|capabilities|ls|term\n" << std::flush;
  return 2;
}

}  // namespace dudave::cmd
