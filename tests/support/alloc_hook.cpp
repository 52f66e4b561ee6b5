// The test build's process-wide allocation hook: malloc, calloc, realloc and
// operator new of the whole process (the C library's and the C++ runtime's
// own calls included, libjpeg's and libpng's too) pass through here on their
// way to the allocator that would have served them, and the handle layer's
// own mappings ask through tiv_test::SetAllocationFailureHook. A thread that
// arms the hook sees its n-th allocation from then fail; other threads are
// never affected.
//
// Not built into the thread-sanitizer test binary, whose run time keeps its
// own hold on these functions.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/memory.h"
#include "support/testing.h"

// The hook runs before a sanitizer's run time has set itself up (it asks
// for memory while it looks up the functions it wraps), so the hook's own
// code is not instrumented.
#define TT_HOOK __attribute__((no_sanitize("address", "undefined")))

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);

MallocFn g_malloc;
CallocFn g_calloc;
ReallocFn g_realloc;
FreeFn g_free;

// dlsym may allocate while the real functions are being looked up; those few
// requests are served from here and never freed.
alignas(16) unsigned char g_boot[8192];
size_t g_bootUsed;
bool g_resolving;

thread_local long t_countdown;
thread_local bool t_triggered;

TT_HOOK bool FromBoot(const void *p) { return p >= g_boot && p < g_boot + sizeof g_boot; }

TT_HOOK void *BootAlloc(size_t n) {
  n = (n + 15) / 16 * 16;
  if (n > sizeof g_boot - g_bootUsed) return nullptr;
  void *p = g_boot + g_bootUsed;
  g_bootUsed += n;
  return p;  // static storage: already zero
}

TT_HOOK void Resolve() {
  if (g_free || g_resolving) return;
  g_resolving = true;
  g_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  g_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  g_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  g_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  g_resolving = false;
}

TT_HOOK bool FailHere() {
  if (t_countdown > 0 && --t_countdown == 0) {
    t_triggered = true;
    return true;
  }
  return false;
}

bool HandleHook(size_t) { return FailHere(); }

const bool g_handleHookSet = [] {
  tiv_test::SetAllocationFailureHook(HandleHook);
  return true;
}();

}  // namespace

extern "C" {

TT_HOOK void *malloc(size_t n) {
  Resolve();
  if (!g_malloc) return BootAlloc(n);
  if (FailHere()) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_malloc(n);
}

TT_HOOK void *calloc(size_t count, size_t size) {
  Resolve();
  if (!g_calloc) return size && count > SIZE_MAX / size ? nullptr : BootAlloc(count * size);
  if (FailHere()) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_calloc(count, size);
}

TT_HOOK void *realloc(void *p, size_t n) {
  Resolve();
  if (FromBoot(p)) return nullptr;  // never asked for in practice
  if (!g_realloc) return p ? nullptr : BootAlloc(n);
  if (n != 0 && FailHere()) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_realloc(p, n);
}

TT_HOOK void free(void *p) {
  if (!p || FromBoot(p)) return;
  Resolve();
  if (g_free) g_free(p);
}

}  // extern "C"

// operator new on top of the hooked malloc, so a sanitizer's own operator
// new (which does not go through malloc) is counted as well.
void *operator new(size_t n) {
  if (void *p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](size_t n) {
  if (void *p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void *operator new(size_t n, const std::nothrow_t &) noexcept { return malloc(n ? n : 1); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return malloc(n ? n : 1); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace tt {

void FailEveryAllocationAfter(long n) {
  t_countdown = n;
  t_triggered = false;
}

bool EveryAllocationFailureTriggered() { return t_triggered; }

void WalkEveryAllocationFailure(const std::function<long()> &op, const std::function<void(long, bool)> &check,
                                const std::function<void(long)> &release, int limit) {
  long before = tiv_test::LiveHandles();
  for (int n = 1; n <= limit; ++n) {
    FailEveryAllocationAfter(n);
    long r = op();
    bool injected = EveryAllocationFailureTriggered();
    FailEveryAllocationAfter(0);
    check(r, injected);
    release(r);
    EXPECT_EQ(tiv_test::LiveHandles(), before) << "leak with allocation " << n << " failing";
    if (!injected) return;
  }
  ADD_FAILURE() << "operation still allocating after " << limit << " allocations";
}

}  // namespace tt
