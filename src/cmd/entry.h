// The command line: a table of subcommands (name, synopsis, one line of
// help, runner) picks the one the first argument names and turns its result
// into output and an exit status; `dudave help` is printed from the table.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dudave::cmd {

// Runs the command line (without argument 0); returns the exit status.
int run(const std::vector<std::string>& args);

// Subcommands. Each returns nothing or the error that `exitOn` prints.
Status serve();
Status resume(const std::string& stateFile);
Status attach();
Status mcp();
Status open(const std::vector<std::string>& args);
Status ls(const std::vector<std::string>& args);
Status term(const std::vector<std::string>& args);
Status kill(const std::vector<std::string>& args);
Status stop(const std::vector<std::string>& args);

// "usage: dudave " and the command's synopsis from the command table.
std::string usageOf(const std::string& name);

// Prints "dudave: <text>" and ends the process with status 1 on an error.
void exitOn(const Status& st);

}  // namespace dudave::cmd
