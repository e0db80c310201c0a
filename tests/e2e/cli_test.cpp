// The command line of the built executable.
#include <gtest/gtest.h>

#include "support/testutil.h"

using testutil::runProgram;

namespace {
const std::string Usage = "usage: dudave version|serve|attach|mcp|open|capabilities|ls|term\n";
}

TEST(Cli, Subcommands) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  std::vector<Case> cases = {
      {{"version"}, 0, "dudave 0.1.0 protocol 1 linux/amd64\n", ""},
      {{"version", "extra"}, 0, "dudave 0.1.0 protocol 1 linux/amd64\n", ""},
      {{"capabilities"}, 0, "upgrade\n", ""},
      {{}, 2, "", Usage},
      {{"help"}, 2, "", Usage},
      {{"Version"}, 2, "", Usage},
      {{""}, 2, "", Usage},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {testutil::dudaveBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProgram(argv);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}
