// Lock rules that clang checks at compile time (-Wthread-safety): a member marked
// VALDRY_GUARDED_BY(mu_) may only be touched while `mu_` is held, a function marked
// VALDRY_REQUIRES(mu_) only be called with it held, and a lock declared
// VALDRY_ACQUIRED_BEFORE(mu_) only be taken while `mu_` is not held (checked with
// -Wthread-safety-beta). Other compilers see empty macros.
#pragma once

#if defined(__clang__)
#define VALDRY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VALDRY_THREAD_ANNOTATION(x)
#endif

#define VALDRY_CAPABILITY(name) VALDRY_THREAD_ANNOTATION(capability(name))
#define VALDRY_SCOPED_CAPABILITY VALDRY_THREAD_ANNOTATION(scoped_lockable)
#define VALDRY_GUARDED_BY(mu) VALDRY_THREAD_ANNOTATION(guarded_by(mu))
#define VALDRY_PT_GUARDED_BY(mu) VALDRY_THREAD_ANNOTATION(pt_guarded_by(mu))
#define VALDRY_ACQUIRED_BEFORE(...) VALDRY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VALDRY_ACQUIRED_AFTER(...) VALDRY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VALDRY_REQUIRES(...) VALDRY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VALDRY_REQUIRES_SHARED(...) \
  VALDRY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VALDRY_EXCLUDES(...) VALDRY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VALDRY_ACQUIRE(...) VALDRY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VALDRY_ACQUIRE_SHARED(...) VALDRY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VALDRY_RELEASE(...) VALDRY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VALDRY_RELEASE_SHARED(...) VALDRY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VALDRY_NO_THREAD_SAFETY_ANALYSIS VALDRY_THREAD_ANNOTATION(no_thread_safety_analysis)
