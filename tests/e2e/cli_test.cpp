// The command line of the built executable.
#include <gtest/gtest.h>

#include "support/testutil.h"

using testutil::runProgram;

namespace {
// Peers and scripts read this line byte for byte; the commands a person
// runs are in the help instead.
const std::string Usage = "usage: dudave version|serve|attach|mcp|open|capabilities\n";
}  // namespace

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
      {{"help", "nope"}, 2, "", Usage},
      {{"help", "term", "ls"}, 2, "", Usage},
      {{"Help"}, 2, "", Usage},
      {{"help", "term"},
       0,
       "usage: dudave term [-e CHAR|none] [--force] [KEY]\n"
       "attach this terminal to session KEY (default main), starting it here if needed\n",
       ""},
      // A command's own usage error is the table's synopsis.
      {{"ls", "-x"}, 1, "", "dudave: usage: dudave ls [--json]\n"},
      {{"term", "a", "b"}, 1, "", "dudave: usage: dudave term [-e CHAR|none] [--force] [KEY]\n"},
      {{"kill"}, 1, "", "dudave: usage: dudave kill [--force] KEY\n"},
      {{"stop", "now"}, 1, "", "dudave: usage: dudave stop [--force]\n"},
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

// The whole help: every command with its synopsis and its line, the same
// for each way of asking.
TEST(Cli, Help) {
  auto r = runProgram({testutil::dudaveBin(), "help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("usage: dudave COMMAND [ARGUMENTS]\n", 0), 0u) << r.out;
  for (const char* line :
       {"  version ", "  serve ", "  attach ", "  mcp ", "  open <url> ", "  capabilities ", "  ls [--json] ",
        "  term [-e CHAR|none] [--force] [KEY] ", "  kill [--force] KEY ", "  stop [--force] ", "  help [COMMAND] "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("stop the daemon"), std::string::npos) << r.out;
  EXPECT_EQ(runProgram({testutil::dudaveBin(), "--help"}).out, r.out);
}
