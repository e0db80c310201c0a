// Not a test binary: `make thread-check` compiles this file and requires
// clang's analysis to refuse each of the marked lines, so that annotations
// which had silently become empty (or a lock the analysis no longer sees)
// cannot pass the check with nothing checked.
#include "base/mutex.h"

namespace {

struct Queue {
  dudave::Mutex mu;
  dudave::CondVar cv;
  int items GUARDED_BY(mu) = 0;

  void pushLocked() REQUIRES(mu) { ++items; }

  void unlocked() {
    ++items;  // FAULT: a guarded field without its lock
  }
  void callerDoesNotHold() {
    pushLocked();  // FAULT: a ...Locked function without its lock
  }
  void afterUnlock() {
    std::unique_lock lk(mu);
    lk.unlock();
    ++items;  // FAULT: the unique_lock gave the lock up
  }
  void predicate() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return items > 0; });  // FAULT: a predicate that does not say it runs under mu
  }
  void fine() {
    std::lock_guard lk(mu);
    pushLocked();
  }
};

}  // namespace

int main() {
  Queue q;
  q.unlocked();
  q.callerDoesNotHold();
  q.afterUnlock();
  q.predicate();
  q.fine();
}
