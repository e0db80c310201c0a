#include "session/ring.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace dudave::session {

// At offset 0 of the memory file; the key follows it, the ring's bytes start
// at `dataOffset` (a page boundary).
struct Ring::Header {
  uint64_t magic;
  int64_t size;
  int64_t dataOffset;
  // The oldest position whose byte is held. Normally max(0, total - size);
  // ahead of that only after a writer died in the middle of a write that
  // had already begun to overwrite.
  std::atomic<int64_t> start;
  std::atomic<int64_t> total;
  Record record;
};

namespace {

constexpr uint64_t Magic = 0x3152'6576'6164'7564;  // "dudaveR1"
constexpr int64_t Page = 4096;

static_assert(std::atomic<int64_t>::is_always_lock_free, "the ring's positions are shared between processes");
static_assert(std::atomic<int32_t>::is_always_lock_free, "the record is shared between processes");

}  // namespace

Result<Ring> Ring::make(int64_t size, std::string_view key) {
  size = std::max<int64_t>(size, 1);
  const int64_t keyAt = static_cast<int64_t>(sizeof(Header));
  const int64_t dataOffset = (keyAt + static_cast<int64_t>(key.size()) + Page - 1) / Page * Page;
  const auto bytes = static_cast<size_t>(dataOffset + size);
  auto mem = os::SharedMem::create("dudave-ring", bytes);
  if (!mem) mem = os::SharedMem::anonymous(bytes);
  if (!mem) return fail(mem.error().wrap("ring"));
  Ring r{Unmapped{}};
  r.mem_ = std::move(*mem);
  auto* h = new (r.mem_.data()) Header{Magic, size, dataOffset, {0}, {0}, {}};
  h->record.keyLen = static_cast<int32_t>(key.size());
  if (!key.empty()) std::memcpy(r.mem_.data() + keyAt, key.data(), key.size());
  r.buf_ = r.mem_.data() + dataOffset;
  r.size_ = size;
  return r;
}

Ring::Ring(int64_t size, std::string_view key) {
  auto r = make(size, key);
  // As a vector that cannot grow: the one failure a ring has.
  if (!r) throw std::bad_alloc();
  *this = std::move(*r);
}

Result<Ring> Ring::adopt(UniqueFd fd) {
  auto mem = os::SharedMem::adopt(std::move(fd));
  if (!mem) return fail(mem.error().wrap("ring"));
  const auto bytes = static_cast<int64_t>(mem->size());
  if (bytes < static_cast<int64_t>(sizeof(Header))) return fail("ring: too small");
  auto* h = reinterpret_cast<Header*>(mem->data());
  const int64_t keyEnd = static_cast<int64_t>(sizeof(Header)) + h->record.keyLen;
  if (h->magic != Magic || h->size <= 0 || h->dataOffset < keyEnd || h->record.keyLen < 0 ||
      h->dataOffset % Page != 0 || h->dataOffset > bytes || h->size > bytes - h->dataOffset)
    return fail("ring: not a ring");
  Ring r{Unmapped{}};
  r.mem_ = std::move(*mem);
  r.buf_ = r.mem_.data() + h->dataOffset;
  r.size_ = h->size;
  // Only our own writes ever moved these; a bad pair still must not send a
  // read out of the array.
  int64_t total = std::max<int64_t>(h->total.load(std::memory_order_acquire), 0);
  h->total.store(total, std::memory_order_relaxed);
  h->start.store(std::clamp<int64_t>(h->start.load(std::memory_order_relaxed), 0, total), std::memory_order_relaxed);
  return r;
}

void Ring::skipTo(int64_t total) {
  Header* h = header();
  total = std::max<int64_t>(total, 0);
  h->total.store(total, std::memory_order_release);
  h->start.store(total, std::memory_order_release);
}

Ring::Header* Ring::header() const { return reinterpret_cast<Header*>(mem_.data()); }

Record& Ring::record() const { return header()->record; }

std::string Ring::key() const {
  const Header* h = header();
  return std::string(mem_.data() + sizeof(Header), static_cast<size_t>(h->record.keyLen));
}

int64_t Ring::total() const { return header()->total.load(std::memory_order_acquire); }

int64_t Ring::start() const {
  const Header* h = header();
  int64_t total = h->total.load(std::memory_order_acquire);
  return std::max({int64_t{0}, total - size_, h->start.load(std::memory_order_acquire)});
}

void Ring::write(std::string_view p) {
  if (p.empty()) return;
  Header* h = header();
  const int64_t total = h->total.load(std::memory_order_relaxed);
  const int64_t end = total + static_cast<int64_t>(p.size());
  // Of a write longer than the ring only its last `size` bytes stay.
  const int64_t first = std::max(total, end - size_);
  p.remove_prefix(static_cast<size_t>(first - total));
  // The bytes about to be overwritten leave the ring before they change.
  if (end - size_ > h->start.load(std::memory_order_relaxed)) h->start.store(end - size_, std::memory_order_release);
  for (int64_t c = first; c < end;) {
    auto off = static_cast<size_t>(c % size_);
    size_t n = std::min(static_cast<size_t>(size_) - off, static_cast<size_t>(end - c));
    std::memcpy(buf_ + off, p.data() + (c - first), n);
    c += static_cast<int64_t>(n);
  }
  h->total.store(end, std::memory_order_release);
}

std::string Ring::read(int64_t from) const {
  const int64_t total = this->total();
  from = std::clamp(from, start(), total);
  std::string out;
  out.reserve(static_cast<size_t>(total - from));
  for (int64_t c = from; c < total;) {
    auto off = static_cast<size_t>(c % size_);
    size_t n = std::min(static_cast<size_t>(total - c), static_cast<size_t>(size_) - off);
    out.append(buf_ + off, n);
    c += static_cast<int64_t>(n);
  }
  return out;
}

Replayed Ring::replay(int64_t since) const {
  int64_t first = start();
  int64_t total = this->total();
  if (since >= 1 && since >= first && since <= total) return {read(since), since, false};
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
  Header* h = header();
  total = std::max<int64_t>(total, 0);
  const int64_t start = std::max<int64_t>(0, total - size_);
  // Keep only the bytes that can hold positions at or after start.
  auto keep = static_cast<size_t>(std::min<int64_t>(total - start, static_cast<int64_t>(data.size())));
  data = data.substr(data.size() - keep);
  // Published as empty until every byte is in place.
  h->total.store(start, std::memory_order_release);
  h->start.store(start, std::memory_order_release);
  const int64_t covered = total - static_cast<int64_t>(keep);
  for (int64_t c = start; c < total;) {
    auto off = static_cast<size_t>(c % size_);
    int64_t stop = c < covered ? covered : total;
    size_t n = std::min(static_cast<size_t>(size_) - off, static_cast<size_t>(stop - c));
    if (c < covered) std::memset(buf_ + off, 0, n);
    else std::memcpy(buf_ + off, data.data() + (c - covered), n);
    c += static_cast<int64_t>(n);
  }
  h->total.store(total, std::memory_order_release);
}

Record* mapRecord(int fd) {
  static_assert(sizeof(Ring::Header) <= Page, "the record is within the file's first page");
  void* p = ::mmap(nullptr, Page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* h = static_cast<Ring::Header*>(p);
  if (h->magic != Magic) {
    ::munmap(p, Page);
    return nullptr;
  }
  return &h->record;
}

// The header, and so the record, lies in the mapping's one page.
void unmapRecord(Record* r) {
  if (r) ::munmap(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(r) & ~uintptr_t(Page - 1)), Page);
}

// A futex on a shared mapping (no FUTEX_PRIVATE_FLAG) is keyed by the file's
// page, so it wakes waiters in every process that maps it.
void publishExit(Record& r, int code) {
  r.code.store(code, std::memory_order_relaxed);
  r.ended.store(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&r.ended), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

int awaitExit(Record& r) {
  while (r.ended.load(std::memory_order_acquire) == 0) {
    // Returns at once when `ended` changed before the wait began.
    if (::syscall(SYS_futex, reinterpret_cast<int32_t*>(&r.ended), FUTEX_WAIT, 0, nullptr, nullptr, 0) != 0 &&
        errno != EAGAIN && errno != EINTR)
      break;
  }
  return r.code.load(std::memory_order_relaxed);
}

}  // namespace dudave::session
