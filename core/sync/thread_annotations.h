// Clang's thread-safety attributes as macros: clang checks them
// (-Wthread-safety in the tsan preset), other compilers ignore them. The
// capability is normally an ostrel::sync::Mutex (mutex.h); annotate what a
// lock guards where the member is declared, and what a function needs held
// where it is declared.
#pragma once

#if defined(__clang__)
#define OSTREL_THREAD_ATTR(x) __attribute__((x))
#else
#define OSTREL_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) OSTREL_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY OSTREL_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) OSTREL_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) OSTREL_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) OSTREL_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OSTREL_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OSTREL_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OSTREL_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OSTREL_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OSTREL_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OSTREL_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OSTREL_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) OSTREL_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OSTREL_THREAD_ATTR(no_thread_safety_analysis)
