// The tree's lock: a std::mutex that clang's thread-safety analysis knows as
// a lock, so GUARDED_BY and REQUIRES (base/thread_annotations.h) are checked
// against it. It is taken as any mutex is, with std::lock_guard and
// std::unique_lock, which are specialised below to tell the analysis what
// they hold, and waited on with a CondVar.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace dudave {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The standard's lock names, so that std::lock_guard and std::unique_lock
  // take it.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For a function the analysis cannot see is called with the lock held (a
  // callback run under it): tells the analysis so; checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

}  // namespace dudave

// Adding a specialisation of a standard class template for a type of the
// program is allowed; these keep the interface of the originals (but for the
// timed forms, which a Mutex does not have, and try_to_lock), so every lock
// statement of the tree reads as it would for a std::mutex. std::scoped_lock
// is not specialised: the analysis would not see what it holds.
namespace std {

template <>
class SCOPED_CAPABILITY lock_guard<dudave::Mutex> {
 public:
  using mutex_type = dudave::Mutex;
  explicit lock_guard(mutex_type& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  lock_guard(mutex_type& m, adopt_lock_t) REQUIRES(m) : m_(m) {}
  ~lock_guard() RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  mutex_type& m_;
};

// The analysis follows lock() and unlock() on it, and its release at the end
// of the scope only when it still holds the lock. It cannot follow a lock
// moved from one object to another, nor a try_to_lock construction, which
// the tree therefore does not use.
template <>
class SCOPED_CAPABILITY unique_lock<dudave::Mutex> {
 public:
  using mutex_type = dudave::Mutex;
  unique_lock() noexcept = default;
  explicit unique_lock(mutex_type& m) ACQUIRE(m) : m_(&m) {
    m_->lock();
    owns_ = true;
  }
  unique_lock(mutex_type& m, defer_lock_t) noexcept EXCLUDES(m) : m_(&m) {}
  unique_lock(mutex_type& m, adopt_lock_t) REQUIRES(m) : m_(&m), owns_(true) {}
  ~unique_lock() RELEASE() {
    if (owns_) m_->unlock();
  }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;
  unique_lock(unique_lock&& o) noexcept : m_(std::exchange(o.m_, nullptr)), owns_(std::exchange(o.owns_, false)) {}
  // The analysis cannot follow a lock from one object to another.
  unique_lock& operator=(unique_lock&& o) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (owns_) m_->unlock();
    m_ = std::exchange(o.m_, nullptr);
    owns_ = std::exchange(o.owns_, false);
    return *this;
  }

  void lock() ACQUIRE() {
    m_->lock();
    owns_ = true;
  }
  void unlock() RELEASE() {
    owns_ = false;
    m_->unlock();
  }
  void swap(unique_lock& o) noexcept {
    std::swap(m_, o.m_);
    std::swap(owns_, o.owns_);
  }
  mutex_type* release() noexcept {
    owns_ = false;
    return std::exchange(m_, nullptr);
  }
  bool owns_lock() const noexcept { return owns_; }
  explicit operator bool() const noexcept { return owns_; }
  mutex_type* mutex() const noexcept { return m_; }

 private:
  mutex_type* m_ = nullptr;
  bool owns_ = false;
};

}  // namespace std

namespace dudave {

// The condition variable for a Mutex held through std::unique_lock. The
// standard's own for any lock: std::condition_variable takes only a
// std::unique_lock<std::mutex>, and lending it the std::mutex inside a Mutex
// hides the unlock and relock of every wait from ThreadSanitizer, which then
// reports the waiter's own unlock as one of a mutex it does not hold.
//
// A predicate runs with the lock held, which the analysis cannot see from
// inside the lambda: one that reads guarded fields says so with REQUIRES,
// `cv.wait(lk, [&]() REQUIRES(mu) { return done; })`.
using CondVar = std::condition_variable_any;

}  // namespace dudave
