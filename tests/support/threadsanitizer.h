#pragma once

// 1 in a build under ThreadSanitizer (clang's and g++'s spelling), else 0:
// its runtime replaces operator new and ends a child of a threaded process
// that starts a thread, which some tests must step around.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TVX_UNDER_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(TVX_UNDER_THREAD_SANITIZER)
#define TVX_UNDER_THREAD_SANITIZER 1
#endif
#if !defined(TVX_UNDER_THREAD_SANITIZER)
#define TVX_UNDER_THREAD_SANITIZER 0
#endif
