// The command line: picks the subcommand from the first argument and turns
// its result into output and an exit status.
#pragma once

#include <string>
#include <vector>

#include "sys/error.h"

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

// Prints "dudave: <text>" and ends the process with status 1 on an error.
void exitOn(const Status& st);

}  // namespace dudave::cmd
