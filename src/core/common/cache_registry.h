#pragma once
// Write-once caches register a reset here so tests can start clean.
#include <functional>

namespace pv::cache_registry {
void register_reset(std::function<void()> reset);
// Runs every registered reset (tests only).
void reset_all();
}  // namespace pv::cache_registry
