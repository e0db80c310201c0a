#include "hooks/tailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "hooks/lines.h"
#include "sys/dirwatch.h"
#include "sys/fd.h"
#include "sys/path.h"

namespace dudave::hooks {

FileStat statFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size)};
}

std::unique_ptr<Tailer> Tailer::New(std::string dir, std::shared_ptr<Store> store,
                                    const std::map<std::string, int64_t>& offsets,
                                    const std::map<std::string, uint64_t>& gens) {
  std::unique_ptr<Tailer> t(new Tailer(std::move(dir), std::move(store)));
  for (const auto& s : sources) {
    const std::string name(s.name);
    const FileStat st = statFile(t->path(name));
    const uint64_t gen = t->store_->genOf(name, st.ino);
    int64_t start = st.size;
    if (auto o = offsets.find(name); o != offsets.end() && o->second >= 0) {
      auto g = gens.find(name);
      if (g == gens.end() || g->second == 0 || g->second == gen) start = o->second;
      else start = t->store_->rebase(name, g->second, gen, o->second, st.size);
    }
    cursor c;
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
  for (const auto& s : sources)
    if (s.name == src) return sys::joinPath({dir_, s.file});
  return {};
}

void Tailer::switchGen(cursor& c, std::string_view src, uint64_t gen, int64_t size) {
  c.skipping = false;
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

std::vector<Line> Tailer::poll(std::string_view src) {
  std::vector<Line> out;
  auto it = cur_.find(src);
  if (it == cur_.end()) return out;
  cursor& c = it->second;
  const std::string p = path(src);

  if (c.old && c.old->step(p)) c.old.reset();

  // Non-blocking, so that a named pipe put at the path cannot stall the feed.
  sys::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f) return out;
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return out;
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
    std::string buf(static_cast<size_t>(std::min(size - c.off, MaxRead)), '\0');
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
      out.reserve(split.lines.size());
      for (const auto& l : split.lines) {
        const int64_t end = base + static_cast<int64_t>(l.end);
        out.push_back({std::string(src), c.gen, end, std::string(l.text), c.gen == c.replayGen && c.replayEnd >= end});
      }
      c.off = base + static_cast<int64_t>(split.consumed);
      // A whole read without a line feed: this line can never be delivered,
      // and waiting for it would stop the source for good.
      if (split.consumed == 0 && fromLineStart && static_cast<int64_t>(view.size()) == MaxRead) {
        c.off += MaxRead;
        c.skipping = true;
      }
    }
  }

  // Everything is delivered and the file is long: cut it, unless late lines
  // of the last trim are still being carried over, or we stand inside a line
  // (a trim keeps whole lines only).
  if (size == c.off && size > store_->Limit && !c.old && !c.skipping) store_->trim(src, p, f.get(), c);
  return out;
}

std::vector<Line> Tailer::Poll() {
  std::vector<Line> all;
  for (const auto& s : sources) {
    auto lines = poll(s.name);
    if (all.empty()) all = std::move(lines);
    else std::move(lines.begin(), lines.end(), std::back_inserter(all));
  }
  return all;
}

void Tailer::Run(const sys::Event& stop, std::chrono::milliseconds interval,
                 const std::function<void(const Line&)>& fn) {
  using Clock = std::chrono::steady_clock;
  // Without a descriptor for the stop, nothing can wait on it beside a
  // watch: the plain timer then.
  const int stopFd = stop.fd();
  auto wanted = [](std::string_view name) {
    return std::ranges::any_of(sources, [&](const Source& s) { return s.file == name; });
  };
  std::optional<sys::DirWatch> watch;
  std::map<std::string_view, uint64_t> watchedIno;
  while (!stop.fired()) {
    // Made again while it cannot watch: the directory may appear later.
    if (stopFd >= 0 && (!watch || !watch->ok())) {
      watch.emplace(dir_);
      watchedIno.clear();
    }
    for (const auto& l : Poll()) fn(l);
    if (!watch) {
      if (stop.waitFor(interval)) return;
      continue;
    }
    for (const auto& s : sources) {
      const uint64_t ino = cursorOf(s.name).ino;
      if (ino != 0 && watchedIno[s.name] != ino && watch->addFile(path(s.name))) watchedIno[s.name] = ino;
    }
    const auto polled = Clock::now();
    // Told of every change, the timer only catches what a watch cannot see
    // (a write on another host to a shared home); without a watch it is the
    // only way.
    const auto deadline = polled + (watch->ok() ? 20 * interval : interval);
    const auto woke = watch->wait(stopFd, deadline, wanted);
    if (woke == sys::DirWatch::Woke::Stop) return;
    // Nothing to wait with: the plain timer until the system has memory again.
    if (woke == sys::DirWatch::Woke::Failed && stop.waitFor(interval)) return;
    // Agents write in bursts: one poll takes in a burst rather than one per
    // write.
    const auto earliest = polled + std::min<std::chrono::milliseconds>(interval / 10, std::chrono::milliseconds(50));
    if (woke == sys::DirWatch::Woke::Changed && Clock::now() < earliest && stop.waitFor(earliest - Clock::now()))
      return;
  }
}

}  // namespace dudave::hooks
