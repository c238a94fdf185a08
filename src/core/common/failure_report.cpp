#include "core/common/failure_report.h"

#include <atomic>

namespace pv::failure_report {
namespace {

std::atomic<Hook>& hook_slot() {
  static std::atomic<Hook> slot{nullptr};
  return slot;
}

}  // namespace

void set_hook(Hook hook) noexcept { hook_slot().store(hook); }

void report(std::string_view component, std::string_view event, std::string_view code, const std::exception* exc,
            const Json& payload) noexcept {
  if (const Hook hook = hook_slot().load()) hook(component, event, code, exc, payload);
}

}  // namespace pv::failure_report
