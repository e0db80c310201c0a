#include <string>
#include <vector>

#include "cmd/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return dudave::cmd::run(args);
}
