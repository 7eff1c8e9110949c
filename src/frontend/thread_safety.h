#pragma once
// Lock annotations clang checks with -Wthread-safety (scripts/test runs that check
// over the threaded subsystems); other compilers see nothing. Name with each
// guarded member the lock it needs, and with each lock its place in the order.
#if defined(__clang__)
#define VK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VK_THREAD_ANNOTATION(no_thread_safety_analysis)
