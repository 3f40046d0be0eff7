// Annotations for clang's thread-safety analysis.
//
// A class member or global that a mutex guards is declared with
// GUARDED_BY(mutex); a function that expects the caller to hold a mutex with
// REQUIRES(mutex), one that takes it itself with EXCLUDES(mutex). The clang
// build compiles with -Wthread-safety (an error there), so an access without
// the lock, or a lock taken twice, fails that build. The mutexes and scoped
// locks the analysis understands are in runtime/mutex.h.
//
// Other compilers see nothing: every macro expands to nothing.
#pragma once

#if defined(__clang__)
#define QORO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QORO_THREAD_ANNOTATION(x)
#endif

// A type whose objects are capabilities ("mutex").
#define CAPABILITY(x) QORO_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a capability for their lifetime (a scoped lock).
#define SCOPED_CAPABILITY QORO_THREAD_ANNOTATION(scoped_lockable)

// The data member or global is read and written only with `x` held.
#define GUARDED_BY(x) QORO_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with `x` held.
#define PT_GUARDED_BY(x) QORO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QORO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QORO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the capabilities (exclusively, or at least shared).
#define REQUIRES(...) QORO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QORO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes or gives back the capabilities.
#define ACQUIRE(...) QORO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QORO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QORO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QORO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QORO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QORO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QORO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the capabilities (the function takes them).
#define EXCLUDES(...) QORO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QORO_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) QORO_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) QORO_THREAD_ANNOTATION(lock_returned(x))
// The function is not checked; say in a comment why.
#define NO_THREAD_SAFETY_ANALYSIS QORO_THREAD_ANNOTATION(no_thread_safety_analysis)
