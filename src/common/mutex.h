// Mutexes whose use clang checks at compile time (-Wthread-safety). A field declared
// GUARDED_BY(mu_) may only be touched with mu_ held; a function declared REQUIRES(mu_)
// may only be called with it held, EXCLUDES(mu_) only without. The macros expand to
// nothing for other compilers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KORVAXIS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVAXIS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KORVAXIS_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KORVAXIS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KORVAXIS_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KORVAXIS_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KORVAXIS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KORVAXIS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KORVAXIS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVAXIS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVAXIS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KORVAXIS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVAXIS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KORVAXIS_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KORVAXIS_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KORVAXIS_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace common {

class CondVar;

// A std::mutex the analysis knows. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds the lock where it cannot see it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A mutex whose acquisition can give up at a deadline.
class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // True when the lock was taken before deadline.
  bool TryLockUntil(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) {
    return mu_.try_lock_until(deadline);
  }

 private:
  std::timed_mutex mu_;
};

// Holds a lock for the lifetime of the object.
template <typename M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~BasicLock() RELEASE() { mu_->Unlock(); }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

 private:
  M* const mu_;
};

using MutexLock = BasicLock<Mutex>;
using TimedMutexLock = BasicLock<TimedMutex>;

// A condition variable waited on with a Mutex held. Waits may wake spuriously:
// callers loop on their condition, which the analysis then checks under the lock.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mu while waiting and holds it again on return.
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, giving up at deadline; false when the deadline passed.
  bool WaitUntil(Mutex* mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace common
