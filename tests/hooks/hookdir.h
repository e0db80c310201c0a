// A hook directory in a temporary folder with its store, and the small file
// operations that stand for the agents' hook commands.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "hooks/store.h"
#include "hooks/tailer.h"
#include "support/testutil.h"

namespace hooktest {

using namespace dudave::hooks;

inline void append(const std::string& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of the statement, so a poll right after
  // it sees the data.
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

inline void writeFile(const std::string& path, const std::string& data) {
  // Truncating keeps the inode of an existing file, so rewriting it does not by itself start a new
  // generation.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

inline uint64_t inodeOf(const std::string& path) {
  // Zeroed so that a failed stat yields inode 0, which the store takes as no file.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// n numbered lines, each `width` bytes with its line feed.
inline std::string numbered(int from, int n, size_t width = 16) {
  std::string out;
  for (int i = from; i < from + n; ++i) {
    std::string l = "line " + std::to_string(i) + " ";
    l.resize(width - 1, 'x');
    out += l + "\n";
  }
  return out;
}

struct HookDir {
  testutil::TempDir tmp;
  // Members initialise in declaration order: dir needs tmp, and store needs dir.
  std::string dir = tmp.path();
  std::shared_ptr<Store> store = Store::newStore(dir + "/dudave");

  std::string file(std::string_view src) const {
    for (const auto& s : Sources)
      if (s.name == src) return dir + "/" + std::string(s.file);
    return {};
  }
  std::string storeFile() const { return dir + "/dudave/hook-gens.json"; }
  std::unique_ptr<Tailer> tailer(const std::map<std::string, int64_t>& offsets = {},
                                 const std::map<std::string, uint64_t>& gens = {}) {
    return Tailer::create(dir, store, offsets, gens);
  }
};

}  // namespace hooktest
