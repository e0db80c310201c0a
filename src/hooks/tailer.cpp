#include "hooks/tailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fd.h"
#include "base/path.h"
#include "hooks/lines.h"
#include "os/dirwatch.h"

namespace dudave::hooks {

FileStat statFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size)};
}

std::unique_ptr<Tailer> Tailer::create(std::string dir, std::shared_ptr<Store> store,
                                       const std::map<std::string, int64_t>& offsets,
                                       const std::map<std::string, uint64_t>& gens) {
  std::unique_ptr<Tailer> t(new Tailer(std::move(dir), std::move(store)));
  for (const auto& s : Sources) {
    const std::string name(s.name);
    const FileStat st = statFile(t->path(name));
    const uint64_t gen = t->store_->genOf(name, st.ino);
    int64_t start = st.size;
    if (auto o = offsets.find(name); o != offsets.end() && o->second >= 0) {
      auto g = gens.find(name);
      if (g == gens.end() || g->second == 0 || g->second == gen) start = o->second;
      else if (auto mapped = t->store_->mapOffset(name, g->second, gen, o->second)) start = *mapped;
      // A number larger than any the source has now: its numbers started
      // again (past the largest, or a store lost while the clock went
      // back). Where that subscriber stands cannot be told, so it gets the
      // whole file rather than losing what it has not seen.
      else if (gen != 0 && g->second > gen) start = 0;
    }
    Cursor c;
    c.ino = st.ino;
    c.gen = gen;
    c.off = start;
    c.replayGen = gen;
    c.replayEnd = st.size;
    t->cur_.emplace(name, std::move(c));
  }
  return t;
}

std::string Tailer::path(std::string_view src) const {
  for (const auto& s : Sources)
    if (s.name == src) return joinPath({dir_, s.file});
  return {};
}

void Tailer::switchGen(Cursor& c, std::string_view src, uint64_t gen, int64_t size) {
  c.skipping = false;
  c.trimTried = -1;
  if (auto mapped = store_->mapOffset(src, c.gen, gen, c.off)) {
    // The new file was cut from ours: the same place, the same replay.
    if (c.gen == c.replayGen) {
      c.replayEnd = store_->rebase(src, c.gen, gen, c.replayEnd, 0);
      c.replayGen = gen;
    }
    c.gen = gen;
    c.off = *mapped;
    return;
  }
  // An unrelated file. What a replacing file already holds was written while
  // nobody could see it, so it counts as replayed; a file that appears where
  // there was none is new.
  if (c.gen != 0) {
    c.replayGen = gen;
    c.replayEnd = size;
  }
  c.gen = gen;
  c.off = 0;
}

namespace {

using TimePoint = Clock::TimePoint;

void earliest(std::optional<TimePoint>& t, TimePoint at) {
  if (!t || at < *t) t = at;
}

struct Collect : Outlet {
  std::vector<Line> lines;
  uint64_t put(const Line& l) override {
    lines.push_back(l);
    return 0;
  }
};

struct Calls : Outlet {
  explicit Calls(const std::function<void(const Line&)>& f) : fn(f) {}
  const std::function<void(const Line&)>& fn;
  uint64_t put(const Line& l) override {
    fn(l);
    return 0;
  }
};

}  // namespace

bool Tailer::settled(Cursor& c, Outlet& out, Polled& p) {
  if (c.mark == 0) return true;
  const auto now = store_->monoNow();
  if (!out.sent(c.mark)) {
    c.sentSince.reset();
    earliest(p.recheck, now + store_->settle / 4);
    return false;
  }
  if (!c.sentSince) c.sentSince = now;
  if (now - *c.sentSince >= store_->settle) return true;
  earliest(p.recheck, *c.sentSince + store_->settle);
  return false;
}

Tailer::Polled Tailer::pollSource(std::string_view src, Outlet& out) {
  Polled p;
  auto it = cur_.find(src);
  if (it == cur_.end()) return p;
  Cursor& c = it->second;
  const std::string path = this->path(src);

  store_->stepDrain(src);

  // Non-blocking, so that a named pipe put at the path cannot stall the feed.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f) return p;
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return p;
  const int64_t size = st.st_size;
  if (static_cast<uint64_t>(st.st_ino) != c.ino) {
    c.ino = static_cast<uint64_t>(st.st_ino);
    switchGen(c, src, store_->genOf(src, c.ino), size);
  }
  if (size < c.off) {
    c.off = 0;
    c.skipping = false;
  }

  if (c.off < size) {
    const int64_t want = std::min(size - c.off, MaxRead);
    const bool cutShort = want < size - c.off;
    std::string buf(static_cast<size_t>(want), '\0');
    ssize_t r;
    do r = ::pread(f.get(), buf.data(), buf.size(), c.off);
    while (r < 0 && errno == EINTR);
    buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
    std::string_view view(buf);

    if (c.skipping) {
      // The rest of a line too long to deliver: its bytes count, it is not sent.
      size_t lf = view.find('\n');
      c.off += static_cast<int64_t>(lf == std::string_view::npos ? view.size() : lf + 1);
      view.remove_prefix(lf == std::string_view::npos ? view.size() : lf + 1);
      c.skipping = lf == std::string_view::npos;
    }
    if (!c.skipping && !view.empty()) {
      const bool fromLineStart = view.size() == buf.size();
      auto split = splitLines(view);
      const int64_t base = c.off;
      for (const auto& l : split.lines) {
        const int64_t end = base + static_cast<int64_t>(l.end);
        if (uint64_t m = out.put(
                {std::string(src), c.gen, end, std::string(l.text), c.gen == c.replayGen && c.replayEnd >= end})) {
          c.mark = m;
          c.sentSince.reset();
        }
        c.off = end;
        // The rest waits for room: handed on all at once, a backlog of small
        // lines makes many times its size in events.
        if (!out.room()) {
          p.paused = true;
          return p;
        }
      }
      c.off = base + static_cast<int64_t>(split.consumed);
      // A whole read without a line feed: this line can never be delivered,
      // and waiting for it would stop the source for good.
      if (split.consumed == 0 && fromLineStart && static_cast<int64_t>(view.size()) == MaxRead) {
        c.off += MaxRead;
        c.skipping = true;
      }
    }
    p.more = cutShort;
  }

  // Everything is delivered and the file is long: cut it, unless late lines
  // of the last trim are still being carried over, we stand inside a line
  // (a trim keeps whole lines only), this very file was refused already, or
  // the subscriber may not have what it would cut.
  if (size == c.off && size > store_->limit && !c.skipping && c.trimTried != size && !store_->draining(src) &&
      settled(c, out, p) && !store_->trim(src, path, f.get(), c))
    c.trimTried = size;
  return p;
}

Tailer::Polled Tailer::pollAll(Outlet& out) {
  Polled all;
  constexpr size_t n = std::size(Sources);
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (next_ + k) % n;
    auto p = pollSource(Sources[i].name, out);
    all.more = all.more || p.more;
    if (p.recheck) earliest(all.recheck, *p.recheck);
    if (p.paused) {
      // The next poll starts with the source after this one: a flood in one
      // file does not hold up the others.
      all.paused = true;
      next_ = (i + 1) % n;
      break;
    }
  }
  return all;
}

std::vector<Line> Tailer::pollSource(std::string_view src) {
  Collect c;
  pollSource(src, c);
  return std::move(c.lines);
}

std::vector<Line> Tailer::pollAll() {
  Collect c;
  pollAll(c);
  return std::move(c.lines);
}

void Tailer::run(const Event& stop, std::chrono::milliseconds interval, const std::function<void(const Line&)>& fn) {
  Calls out(fn);
  run(stop, interval, out);
}

void Tailer::run(const Event& stop, std::chrono::milliseconds interval, Outlet& out) {
  const Clock& clock = *store_->clock;
  // Without a descriptor for the stop, nothing can wait on it beside a
  // watch: the plain timer then.
  const int stopFd = stop.fd();
  auto wanted = [](std::string_view name) {
    return std::ranges::any_of(Sources, [&](const Source& s) { return s.file == name; });
  };
  std::optional<os::DirWatch> watch;
  std::map<std::string_view, uint64_t> watchedIno;
  while (!stop.fired()) {
    // Made again while it cannot watch: the directory may appear later.
    if (stopFd >= 0 && (!watch || !watch->ok())) {
      watch.emplace(dir_);
      watchedIno.clear();
    }
    if (!out.room()) {
      out.waitRoom(stop, interval);
      continue;
    }
    const auto p = pollAll(out);
    // A backlog is read at the pace the receiver takes it, not one bound's
    // worth per interval.
    if (p.paused || p.more) continue;
    const auto polled = clock.now();
    // Told of every change, the timer only catches what a watch cannot see
    // (a write on another host to a shared home), and not at all where the
    // files are this host's alone; without a watch it is the only way. A
    // drain moves lines that no watch sees arrive.
    auto deadline = polled + interval;
    if (watch && watch->ok()) {
      for (const auto& s : Sources) {
        const uint64_t ino = cursorOf(s.name).ino;
        if (ino != 0 && watchedIno[s.name] != ino && watch->addFile(path(s.name))) watchedIno[s.name] = ino;
      }
      deadline = watch->complete() ? Clock::TimePoint::max() : polled + 20 * interval;
    }
    if (p.recheck) deadline = std::min(deadline, *p.recheck);
    for (const auto& s : Sources)
      if (store_->draining(s.name)) deadline = std::min(deadline, polled + interval);
    if (!watch) {
      if (stop.waitUntil(clock, deadline)) return;
      continue;
    }
    const auto woke = watch->wait(stopFd, deadline, wanted, clock);
    if (woke == os::DirWatch::Woke::Stop) return;
    // Nothing to wait with: the plain timer until the system has memory again.
    if (woke == os::DirWatch::Woke::Failed && stop.waitFor(clock, interval)) return;
    // Agents write in bursts: one poll takes in a burst rather than one per
    // write.
    const auto earliest = polled + std::min<std::chrono::milliseconds>(interval / 10, std::chrono::milliseconds(50));
    if (woke == os::DirWatch::Woke::Changed && clock.now() < earliest && stop.waitUntil(clock, earliest)) return;
  }
}

}  // namespace dudave::hooks
