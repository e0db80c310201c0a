/*
 * Waits for a change in one directory, or in files added singly, through inotify, and also for a
 * stop descriptor or a deadline. The constructor sets ok_ once the directory's watch is in place;
 * addFile needs it, and wait polls for changes only while it holds. drain empties the event queue
 * and asks the caller's filter about names in the directory.
 */
#include "sys/dirwatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/deadline.h"

namespace dudave::sys {

namespace {

constexpr uint32_t DirEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t FileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

DirWatch::DirWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (!fd_) return;
  dirWd_ = ::inotify_add_watch(fd_.get(), dir.c_str(), DirEvents | IN_ONLYDIR);
  ok_ = dirWd_ >= 0;
}

bool DirWatch::addFile(const std::string& path) {
  return ok_ && ::inotify_add_watch(fd_.get(), path.c_str(), FileEvents) >= 0;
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
      // The kernel pads the name with NULs, which ev.len counts; an event on the directory itself
      // carries no name, so wanted gets an empty one.
      name = name.substr(0, name.find('\0'));
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        // Events were lost, so a change has to be assumed.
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

DirWatch::Woke DirWatch::wait(int stop, std::chrono::steady_clock::time_point deadline,
                              const std::function<bool(std::string_view)>& wanted) {
  for (;;) {
    // poll ignores a negative descriptor: once the directory is gone, wait still heeds stop and
    // the deadline.
    pollfd p[2] = {{stop, POLLIN, 0}, {ok_ ? fd_.get() : -1, POLLIN, 0}};
    int r = ::poll(p, 2, pollMillis(deadline));
    if (r < 0 && errno != EINTR) return Woke::Failed;
    if (r > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) return Woke::Stop;
    if (r > 0 && (p[1].revents & POLLIN) && drain(wanted)) return Woke::Changed;
    // Also reached after EINTR or unwanted events, so a steady stream of them cannot outlast the
    // deadline.
    if (r == 0 || std::chrono::steady_clock::now() >= deadline) return Woke::Timeout;
  }
}

}  // namespace dudave::sys
