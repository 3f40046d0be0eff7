// Mutexes and scoped locks that clang's thread-safety analysis understands
// (runtime/thread_annotations.h).
//
// libstdc++'s mutexes carry no annotations, so the analysis cannot see a
// std::lock_guard take a std::mutex. These thin wrappers add them and
// nothing else: TMutex is a std::mutex, TRecursiveMutex a
// std::recursive_mutex, TSharedMutex a std::shared_mutex.
//
//   mutable TMutex FLock;
//   int FCount GUARDED_BY(FLock) = 0;
//   ...
//   TLockGuard lock(FLock);         // exclusive until the end of the scope
//   TLockGuard read(FRW, cShared);  // shared hold of a TSharedMutex
//
// Waiting on a condition variable takes a TUniqueLock, which holds the
// TMutex like a TLockGuard and gives it up only while it waits. Write the
// wait as a loop over the guarded condition (a predicate lambda would be
// checked as a function of its own, without the lock):
//
//   TUniqueLock lock(FLock);
//   while (!FReady)
//     lock.Wait(FChanged);
//
// A TRecursiveMutex may be taken again by its holder at run time, but the
// analysis reports a second acquisition: functions that run with it held
// say so with REQUIRES rather than take it again.
//
// Thread safety: as the standard mutexes they wrap. None is copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "runtime/thread_annotations.h"

namespace qoro {

// One of the standard mutexes, annotated. The shared operations exist for
// TSharedMutex only (elsewhere they do not compile).
template <class Native>
class CAPABILITY("mutex") TAnnotatedMutex {
 public:
  TAnnotatedMutex() = default;
  TAnnotatedMutex(const TAnnotatedMutex&) = delete;
  TAnnotatedMutex& operator=(const TAnnotatedMutex&) = delete;

  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { FMutex.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { FMutex.unlock_shared(); }

 private:
  friend class TUniqueLock;
  Native FMutex;
};

using TMutex = TAnnotatedMutex<std::mutex>;
using TRecursiveMutex = TAnnotatedMutex<std::recursive_mutex>;
// A multi-reader lock: many shared holders or one exclusive holder.
using TSharedMutex = TAnnotatedMutex<std::shared_mutex>;

// Asks TLockGuard for a shared hold.
inline constexpr struct TSharedTag {
} cShared{};

// Holds a mutex from construction to destruction: exclusively, or shared
// when constructed with cShared (a TSharedMutex only).
template <class M>
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(M& mutex) ACQUIRE(mutex) : FMutex(mutex), FUnlock(&M::unlock) {
    mutex.lock();
  }
  TLockGuard(M& mutex, TSharedTag) ACQUIRE_SHARED(mutex)
      : FMutex(mutex), FUnlock(&M::unlock_shared) {
    mutex.lock_shared();
  }
  ~TLockGuard() RELEASE() { (FMutex.*FUnlock)(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  M& FMutex;
  void (M::*FUnlock)();
};

// Holds a TMutex exclusively from construction to destruction, and lets
// the holder wait on a condition variable (the mutex is given up during
// the wait and held again when it returns) or give it up for a while
// (Unlock, then Lock again).
class SCOPED_CAPABILITY TUniqueLock {
 public:
  explicit TUniqueLock(TMutex& mutex) ACQUIRE(mutex) : FLock(mutex.FMutex) {}
  ~TUniqueLock() RELEASE() {}
  TUniqueLock(const TUniqueLock&) = delete;
  TUniqueLock& operator=(const TUniqueLock&) = delete;

  void Unlock() RELEASE() { FLock.unlock(); }
  void Lock() ACQUIRE() { FLock.lock(); }

  // Waits until notified (or woken spuriously).
  void Wait(std::condition_variable& condition) { condition.wait(FLock); }
  // The same, up to `deadline`: false when the deadline passed.
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& condition,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(FLock, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> FLock;
};

}  // namespace qoro
