#include "core/lzw_switch.h"

namespace {
bool g_lzwEnabled = true;
}

namespace tiv {
bool LzwEnabled() { return g_lzwEnabled; }
void SetLzwEnabled(bool on) { g_lzwEnabled = on; }
}  // namespace tiv
