#include "session/ring.h"

#include <algorithm>
#include <cstring>

namespace dudave::session {

Ring::Ring(int64_t size) : size_(std::max<int64_t>(size, 1)) {}

int64_t Ring::start() const { return std::max<int64_t>(0, total_ - size_); }

void Ring::append(const char* p, size_t n) {
  size_t need = buf_.size() + n;
  if (need > buf_.capacity()) {
    // Doubling as usual, but never past the ring's size: a full ring is one
    // array of exactly `size` bytes.
    size_t cap = std::max(need, buf_.capacity() * 2);
    buf_.reserve(std::min(cap, static_cast<size_t>(size_)));
  }
  buf_.insert(buf_.end(), p, p + n);
}

void Ring::write(std::string_view p) {
  const char* src = p.data();
  size_t left = p.size();
  while (left > 0) {
    size_t n;
    if (static_cast<int64_t>(buf_.size()) < size_) {
      n = std::min(static_cast<size_t>(size_) - buf_.size(), left);
      append(src, n);
    } else {
      size_t off = static_cast<size_t>(total_ % size_);
      n = std::min(static_cast<size_t>(size_) - off, left);
      std::memcpy(buf_.data() + off, src, n);
    }
    total_ += static_cast<int64_t>(n);
    src += n;
    left -= n;
  }
}

std::string Ring::read(int64_t from) const {
  from = std::clamp(from, start(), total_);
  std::string out;
  out.reserve(static_cast<size_t>(total_ - from));
  for (int64_t c = from; c < total_;) {
    size_t off = static_cast<size_t>(c % size_);
    size_t n = std::min(static_cast<size_t>(total_ - c), buf_.size() - off);
    out.append(buf_.data() + off, n);
    c += static_cast<int64_t>(n);
  }
  return out;
}

Replayed Ring::replay(int64_t since) const {
  int64_t first = start();
  if (since >= 1 && since >= first && since <= total_) return {read(since), since, false};
  Replayed r{read(first), first, since > 0};
  if (first > 0) {
    size_t lf = r.data.find('\n');
    if (lf != std::string::npos) {
      r.data.erase(0, lf + 1);
      r.from += static_cast<int64_t>(lf + 1);
    }
  }
  return r;
}

void Ring::restore(std::string_view data, int64_t total) {
  total_ = std::max<int64_t>(total, 0);
  // Keep only the bytes that can hold positions at or after Start().
  size_t keep = static_cast<size_t>(std::min<int64_t>(total_ - start(), static_cast<int64_t>(data.size())));
  data = data.substr(data.size() - keep);
  buf_.assign(static_cast<size_t>(std::min(total_, size_)), 0);
  int64_t pos = total_ - static_cast<int64_t>(keep);
  for (size_t i = 0; i < keep;) {
    size_t off = static_cast<size_t>((pos + static_cast<int64_t>(i)) % size_);
    size_t n = std::min(keep - i, buf_.size() - off);
    std::memcpy(buf_.data() + off, data.data() + i, n);
    i += n;
  }
}

}  // namespace dudave::session
