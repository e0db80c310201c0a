// Which lock guards which field, said in the declarations so that clang's
// -Wthread-safety (`make thread-check`) can hold every access to it. Under
// g++, which has no such analysis, the macros are empty.
#pragma once

#if defined(__clang__)
#define DUDAVE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DUDAVE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (Mutex).
#define CAPABILITY(x) DUDAVE_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY DUDAVE_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(x) DUDAVE_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) DUDAVE_THREAD_ANNOTATION(pt_guarded_by(x))
// The lock is taken only after (before) the ones named.
#define ACQUIRED_AFTER(...) DUDAVE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) DUDAVE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds the lock (the `...Locked` functions).
#define REQUIRES(...) DUDAVE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it.
#define EXCLUDES(...) DUDAVE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (gives up) the lock and returns holding (not holding) it.
#define ACQUIRE(...) DUDAVE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DUDAVE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `x`.
#define TRY_ACQUIRE(...) DUDAVE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Tells the analysis, where it cannot see it, that the lock is held.
#define ASSERT_CAPABILITY(x) DUDAVE_THREAD_ANNOTATION(assert_capability(x))
// The function returns (a reference to) the lock named.
#define RETURN_CAPABILITY(x) DUDAVE_THREAD_ANNOTATION(lock_returned(x))
// The function is not checked; every use says why the analysis cannot see
// what makes it safe.
#define NO_THREAD_SAFETY_ANALYSIS DUDAVE_THREAD_ANNOTATION(no_thread_safety_analysis)
