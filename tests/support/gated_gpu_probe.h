#pragma once
// A stand-in for the GPU probe's child that answers only when the test
// releases it, or after a hold that shows a caller waited for it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/engine/gpu_detector.h"

namespace pv::testing {

class GatedGpuProbe {
 public:
  static constexpr std::chrono::seconds HOLD{3};

  explicit GatedGpuProbe(VulkanProbeResult answer) : _answer(std::move(answer)) {}

  // The probe to give a GpuDetector; it keeps this gate alive.
  static GpuDetector::RuntimeProbe probe(const std::shared_ptr<GatedGpuProbe>& gate) {
    return [gate] {
      std::unique_lock guard(gate->_lock);
      ++gate->_calls;
      gate->_changed.wait_for(guard, HOLD, [&] { return gate->_open; });
      return gate->_answer;
    };
  }
  void release() {
    {
      std::lock_guard guard(_lock);
      _open = true;
    }
    _changed.notify_all();
  }
  int calls() {
    std::lock_guard guard(_lock);
    return _calls;
  }

 private:
  std::mutex _lock;  // the three fields below
  std::condition_variable _changed;
  bool _open = false;
  int _calls = 0;
  const VulkanProbeResult _answer;
};

}  // namespace pv::testing
