// Clang's thread-safety analysis: a member names the lock that guards it
// (GUARDED_BY), a function the locks it needs (REQUIRES), and clang checks
// every access under -Wthread-safety; other compilers see nothing. libstdc++'s
// mutexes carry no annotations, so guarded members sit behind the thin
// wrappers below (the same locks, annotated).
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define MRT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MRT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MRT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MRT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MRT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MRT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MRT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MRT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) MRT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MRT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MRT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MRT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MRT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MRT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MRT_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS MRT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// std::mutex, annotated.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // One wait on `cv` with this mutex held, released while waiting as
  // std::condition_variable does; callers loop on their condition, which the
  // analysis then sees read under the lock.
  void Await(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    cv.wait(lk);
    lk.release();
  }
  // As Await, giving up at `due`.
  template <typename TimePoint>
  std::cv_status AwaitUntil(std::condition_variable& cv, const TimePoint& due) REQUIRES(this) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    const std::cv_status st = cv.wait_until(lk, due);
    lk.release();
    return st;
  }

 private:
  std::mutex mu_;
};

// std::shared_mutex, annotated.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// std::scoped_lock of one Mutex, or of one SharedMutex for writing.
template <typename M>
class SCOPED_CAPABILITY LockOf {
 public:
  explicit LockOf(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockOf() RELEASE() { mu_.unlock(); }
  LockOf(const LockOf&) = delete;
  LockOf& operator=(const LockOf&) = delete;

 private:
  M& mu_;
};
using MutexLock = LockOf<Mutex>;
using WriterLock = LockOf<SharedMutex>;

// std::unique_lock of one Mutex: held from construction to destruction,
// except between an unlock() and the next lock().
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueMutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::shared_lock of a SharedMutex.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace base
