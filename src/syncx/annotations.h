/*
 * Locking contracts written beside the declarations they bind, all routed through BRANNOX_TSA so
 * one compiler test switches them together. They inform the analysis and add no run-time locking
 * or checks.
 */
#pragma once
// Clang's thread-safety attributes; empty under other compilers (g++ builds, clang checks).

#if defined(__clang__)
#define BRANNOX_TSA(x) __attribute__((x))
#else
#define BRANNOX_TSA(x)
#endif

#define CAPABILITY(x) BRANNOX_TSA(capability(x))
#define SCOPED_CAPABILITY BRANNOX_TSA(scoped_lockable)
#define GUARDED_BY(x) BRANNOX_TSA(guarded_by(x))
// Guards the data pointed to, not the pointer itself.
#define PT_GUARDED_BY(x) BRANNOX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BRANNOX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRANNOX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BRANNOX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BRANNOX_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BRANNOX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRANNOX_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) BRANNOX_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRANNOX_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) BRANNOX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRANNOX_TSA(no_thread_safety_analysis)
