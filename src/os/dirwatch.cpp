#include "os/dirwatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/deadline.h"
#include "base/event.h"

namespace dudave::os {

namespace {

constexpr uint32_t DirEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t FileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Whether `path` (followed) lies on a filesystem that is this host's alone.
bool localFilesystem(const char* path) {
  struct statfs st {};
  if (::statfs(path, &st) != 0) return false;
  switch (static_cast<uint32_t>(st.f_type)) {
    case 0x6969:      // NFS
    case 0x517b:      // SMB
    case 0xff534d42:  // CIFS
    case 0xfe534d42:  // SMB2
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x00c36400:  // Ceph
    case 0x5346414f:  // AFS
    case 0x6b414653:  // kAFS
    case 0x01021997:  // 9P (shared folders of virtual machines)
    case 0x01161970:  // GFS2
    case 0x7461636f:  // OCFS2
    case 0x0bd00bd0:  // Lustre
    case 0x47504653:  // GPFS
    case 0x564c:      // NCP
    case 0x73757245:  // Coda
      return false;
    default: return true;
  }
}

}  // namespace

DirWatch::DirWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (!fd_) return;
  dirWd_ = ::inotify_add_watch(fd_.get(), dir.c_str(), DirEvents | IN_ONLYDIR);
  ok_ = dirWd_ >= 0;
  complete_ = ok_ && localFilesystem(dir.c_str());
}

bool DirWatch::addFile(const std::string& path) {
  if (!ok_ || ::inotify_add_watch(fd_.get(), path.c_str(), FileEvents) < 0) return false;
  if (!localFilesystem(path.c_str())) complete_ = false;
  return true;
}

bool DirWatch::drain(const std::function<bool(std::string_view)>& wanted) {
  bool counts = false;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return counts;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      std::string_view name(buf + at + sizeof ev, ev.len);
      name = name.substr(0, name.find('\0'));
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        counts = true;
      } else if (ev.wd == dirWd_) {
        // The directory itself went away: nothing more will be told.
        const bool gone = ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF);
        if (gone) ok_ = false;
        if (gone || wanted(name)) counts = true;
      } else if (!(ev.mask & IN_IGNORED)) {
        counts = true;  // a file watched by itself
      }
    }
  }
}

DirWatch::Woke DirWatch::wait(int stop, Clock::TimePoint deadline, const std::function<bool(std::string_view)>& wanted,
                              const Clock& clock) {
  for (;;) {
    // Taken before the time is read, so that a move of a clock driven by
    // hand after the reading still wakes the poll.
    const auto moved = clock.nextMove(deadline);
    pollfd p[3] = {{stop, POLLIN, 0}, {ok_ ? fd_.get() : -1, POLLIN, 0}, {moved ? moved->fd() : -1, POLLIN, 0}};
    int r = ::poll(p, 3, clock.pollMillis(deadline));
    if (r < 0 && errno != EINTR) return Woke::Failed;
    if (r > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) return Woke::Stop;
    if (r > 0 && (p[1].revents & POLLIN) && drain(wanted)) return Woke::Changed;
    if (r == 0 || clock.now() >= deadline) return Woke::Timeout;
  }
}

}  // namespace dudave::os
