#pragma once
// The Vulkan probe run in a short-lived child process of the program: the
// Vulkan loader, its drivers and what they bring (Mesa's lavapipe maps all
// of LLVM) cannot be unloaded once opened, so a probe made in the program
// would keep them mapped for the whole run. The child runs the probe and
// writes its result as one JSON object; a child that does not start, ends
// without a readable answer or takes too long is a failed probe.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

#include "core/engine/vulkan_runtime.h"

namespace pv::vulkan_probe_child {

// The switch that makes the program run one probe and end.
inline constexpr const char* CHILD_SWITCH = "--vulkan-probe-child";
// Set to 1 by the tests only: a software Vulkan device (lavapipe) then
// stands in for a graphics processor.
inline constexpr const char* ACCEPT_CPU_DEVICE_VARIABLE = "PARLOVANCE_TEST_ACCEPT_CPU_VULKAN";
// Far beyond a probe's fraction of a second, driver and LLVM load included.
inline constexpr std::chrono::seconds PROBE_LIMIT{10};

// Whether this process's environment lets a software device stand in.
bool accept_cpu_device_from_environment();

// A server's environment for computing on the probe's device: ggml passes
// over a device of processor type unless it is named, and only the tests'
// switch lets the probe take such a device (lavapipe), so only then is the
// device named. Every server started for the graphics processor gets it.
QStringList environment_for_device(QStringList environment, int device_index);

// Runs the probe in `program CHILD_SWITCH`; should_stop is asked every few
// milliseconds and a yes ends the child. Throws pv::Error (code
// "gpu_probe_failed") when there is no answer.
VulkanProbeResult probe(const QString& program = QStringLiteral("/proc/self/exe"), bool accept_cpu_device = false,
                        const std::function<bool()>& should_stop = {},
                        std::chrono::steady_clock::duration limit = PROBE_LIMIT);

// The child's side: reads {"accept_cpu_device": flag} from standard input,
// runs the probe in this process and writes the result; the exit code.
int run_child();

// The wire form: exactly one line holding an object with exactly the five
// fields of a result, which must agree with each other. _decode throws
// pv::Error for anything else.
QByteArray _encode(const VulkanProbeResult& result);
VulkanProbeResult _decode(const QByteArray& output);

}  // namespace pv::vulkan_probe_child
