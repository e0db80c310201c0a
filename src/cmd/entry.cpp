#include "cmd/entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/paths.h"

namespace dudave::cmd {

void exitOn(const Status& st) {
  if (st) return;
  std::string line = "dudave: " + st.error().text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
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
    for (auto& c : Capabilities) line += (line.empty() ? "" : " ") + c;
    std::cout << line << "\n" << std::flush;
    return 0;
  }
  if (sub == "serve") {
    if (args.size() == 3 && args[1] == "--resume-state") exitOn(resume(args[2]));
    else exitOn(serve());
    return 0;
  }
  if (sub == "attach") {
    exitOn(attach());
    return 0;
  }
  if (sub == "mcp") {
    exitOn(mcp());
    return 0;
  }
  if (sub == "open") {
    exitOn(open(std::vector<std::string>(args.begin() + 1, args.end())));
    return 0;
  }
  std::cerr << "usage: dudave version|serve|attach|mcp|open|capabilities\n" << std::flush;
  return 2;
}

}  // namespace dudave::cmd
