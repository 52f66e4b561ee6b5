/*
 * Keeps the LZW switch in a relaxed atomic that starts on, so calls need no lock.
 */
#include "core/lzw_switch.h"

#include <atomic>

namespace {
std::atomic<bool> g_lzwEnabled{true};
}

namespace tiv {
bool LzwEnabled() { return g_lzwEnabled.load(std::memory_order_relaxed); }
void SetLzwEnabled(bool on) { g_lzwEnabled.store(on, std::memory_order_relaxed); }
}  // namespace tiv
