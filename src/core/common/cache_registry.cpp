#include "core/common/cache_registry.h"

#include <mutex>
#include <vector>

namespace pv::cache_registry {
namespace {
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& resets() {
  static std::vector<std::function<void()>> v;
  return v;
}
}  // namespace

void register_reset(std::function<void()> reset) {
  std::lock_guard lock(registry_lock());
  resets().push_back(std::move(reset));
}

void reset_all() {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lock(registry_lock());
    copy = resets();
  }
  for (auto& r : copy) r();
}

}  // namespace pv::cache_registry
