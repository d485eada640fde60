// Mutexes and scoped locks that the thread-safety analysis understands (see
// thread_annotations.h); libstdc++'s own types carry no annotations. A MutexLock can be
// waited on with std::condition_variable_any, which releases and retakes it around the wait.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "common/thread_annotations.h"

namespace valdry {

class VALDRY_CAPABILITY("mutex") Mutex {
 public:
  void lock() VALDRY_ACQUIRE() { mu_.lock(); }
  void unlock() VALDRY_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A reader-writer lock: many readers or one writer. In the Windows build readers take it one
// at a time: there std::shared_mutex is winpthreads' read-write lock, which let two writers in
// at once under contention (entries lost in the log ring's contention test under wine,
// docs/notes/wine.md), while its plain mutex holds. What these locks guard is copied out
// quickly, so readers lose little.
class VALDRY_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() VALDRY_ACQUIRE() { mu_.lock(); }
  void unlock() VALDRY_RELEASE() { mu_.unlock(); }
#ifdef _WIN32
  void lock_shared() VALDRY_ACQUIRE_SHARED() { mu_.lock(); }
  void unlock_shared() VALDRY_RELEASE_SHARED() { mu_.unlock(); }

 private:
  std::mutex mu_;
#else
  void lock_shared() VALDRY_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() VALDRY_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
#endif
};

// Holds a Mutex (or a SharedMutex for writing) for its scope.
template <typename M>
class VALDRY_SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mu) VALDRY_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicLock() VALDRY_RELEASE() { mu_.unlock(); }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  // For std::condition_variable_any, which releases the lock while it waits.
  void lock() VALDRY_ACQUIRE() { mu_.lock(); }
  void unlock() VALDRY_RELEASE() { mu_.unlock(); }

 private:
  M& mu_;
};

using MutexLock = BasicLock<Mutex>;
using WriterLock = BasicLock<SharedMutex>;

// Holds a SharedMutex for reading for its scope.
class VALDRY_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VALDRY_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() VALDRY_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace valdry
