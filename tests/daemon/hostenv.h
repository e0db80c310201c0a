// A fixture for the host operations' tests: a temporary HOME (and SHELL,
// PATH) for the test's duration, restored afterwards, and small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/testutil.h"

class HostEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* name : {"HOME", "SHELL", "PATH"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("HOME", home().c_str(), 1);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    for (auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  const std::string& home() const { return dir_.path(); }
  std::string at(const std::string& rel) const { return home() + "/" + rel; }

  static void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t permOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

 private:
  testutil::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  mode_t oldMask_ = 022;
};

// True once `pid` has ended (gone, or a zombie waiting for its reaper);
// polled, since the end of a process not our child announces itself to
// nobody here.
inline bool waitGone(pid_t pid) {
  return testutil::eventually([&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.empty()) return true;
    auto rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z';
  });
}
