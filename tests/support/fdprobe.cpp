// Stands in for dudave as the target of an upgrade, to show what crosses the
// exec. "capabilities" is answered by the real executable. Any other command
// line first records, in $HOME/probe-fds, every descriptor this process was
// started with ("NUMBER LINK-TARGET" lines), and copies the state file named
// by `serve --resume-state FILE` to $HOME/probe-state; then the real dudave
// takes this process over with the same arguments.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void put(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string slurp(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "capabilities") != 0) {
    std::string fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(d);
      while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char link[4096];
        ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), link, sizeof link - 1);
        fds += std::string(e->d_name) + " " + std::string(link, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
      }
      ::closedir(d);
    }
    const char* home = std::getenv("HOME");
    std::string h = home ? home : ".";
    put(h + "/probe-fds", fds);
    if (argc == 4) put(h + "/probe-state", slurp(argv[3]));
  }
  ::execv(DUDAVE_BIN, argv);
  return 127;
}
