// The /proc parsers on arbitrary file contents: stat lines, command lines,
// the kernel's TCP tables and the naming rule never fail, and agree with
// each other where they read the same field.
#include <cstdint>
#include <string>

#include "check.h"
#include "procwatch/ports.h"
#include "procwatch/procfs.h"
#include "procwatch/procinfo.h"

using namespace dudave;
using namespace dudave::procwatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto line = statLine(in);
  int ppid = statParent(in);
  if (line) FUZZ_CHECK(line->ppid == ppid);
  if (in.rfind(')') == std::string_view::npos) FUZZ_CHECK(!line && ppid == 0);

  // A command line splits at NULs and joins back to itself, less the
  // trailing NULs.
  auto argv = splitCmdline(in);
  FUZZ_CHECK(!argv.empty());
  std::string joined;
  for (size_t i = 0; i < argv.size(); ++i) joined += (i ? std::string(1, '\0') : "") + argv[i];
  std::string_view trimmed = in;
  while (!trimmed.empty() && trimmed.back() == '\0') trimmed.remove_suffix(1);
  FUZZ_CHECK(joined == trimmed);

  // The naming rule, with the first argument as the short command name and
  // again as an interpreter's.
  for (std::string_view comm : {std::string_view(argv[0]), std::string_view("python3")}) {
    auto named = displayName(comm, argv);
    FUZZ_CHECK(named.args.size() < argv.size());
    FUZZ_CHECK(named.name.find('/') == std::string::npos || named.name == comm || named.name == "/");
  }

  ListenInodes inodes;
  listenInodes(in, inodes);
  for (auto& [inode, port] : inodes) FUZZ_CHECK(inode != 0);

  std::string_view f[4];
  size_t n = procfs::fields(in, f);
  for (size_t i = 0; i < std::min<size_t>(n, 4); ++i) {
    FUZZ_CHECK(!f[i].empty());
    for (char c : f[i]) FUZZ_CHECK(!procfs::isSpace(c));
  }
  int64_t dec = 0;
  uint64_t hex = 0;
  (void)procfs::parseDec(in, dec);
  (void)procfs::parseHex(in, hex);
  return 0;
}
