/*
 * Carries a Vulkan probe across a process boundary as one line of JSON in each direction. The
 * parent side, probe, sends the request to a helper process and accepts only a clean exit followed
 * by an answer that _decode finds complete and consistent. The helper side, run_child, performs
 * the probe and writes the _encode form to the original standard output. A probe that finds no
 * device is an ordinary result with a reason, whereas a helper that gives no usable answer ends in
 * an Error.
 */
#include "core/engine/vulkan_probe_child.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common/error.h"
#include "core/common/json.h"
#include "core/common/json_writer.h"
#include "core/net/child_http.h"

namespace pv::vulkan_probe_child {
namespace {

[[noreturn]] void unreadable(const std::string& why) { throw Error("gpu_probe_failed", "the Vulkan probe " + why); }

// The key must be present already; _decode checks all field names before it calls this.
QString text_field(const Json& reply, const char* key) {
  const Json& value = reply[key];
  if (!value.is_string()) unreadable(std::string("answered no text for ") + key);
  return QString::fromStdString(value.get<std::string>());
}

}  // namespace

bool accept_cpu_device_from_environment() {
  // Only the exact text "1" counts; an unset variable, an empty one or "true" all mean no.
  const char* value = std::getenv(ACCEPT_CPU_DEVICE_VARIABLE);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

QStringList environment_for_device(QStringList environment, int device_index) {
  if (device_index < 0 || !accept_cpu_device_from_environment()) return environment;
  static const QString VISIBLE = QStringLiteral("GGML_VK_VISIBLE_DEVICES=");
  // Inherited entries are removed first, so the appended one is the only setting of this variable.
  // Index 1 leaves a single "GGML_VK_VISIBLE_DEVICES=1".
  environment.removeIf([](const QString& entry) { return entry.startsWith(VISIBLE); });
  environment.append(VISIBLE + QString::number(device_index));
  return environment;
}

QByteArray _encode(const VulkanProbeResult& result) {
  return json_writer::dump_bytes(Json{{"available", result.available},
                                      {"reason", result.reason},
                                      {"device_name", result.device_name},
                                      {"software_device_name", result.software_device_name},
                                      {"device_index", result.device_index}}) +
         '\n';
}

VulkanProbeResult _decode(const QByteArray& output) {
  // The final newline marks a complete answer, so output cut short is refused. JSON escapes line
  // breaks inside strings, so a device name cannot add a second line.
  if (!output.endsWith('\n') || output.count('\n') != 1) unreadable("answered no single line");
  const std::optional<Json> reply = json::try_parse(output.chopped(1).toStdString());
  if (!reply || !reply->is_object()) unreadable("answered no object");
  static const char* const FIELDS[] = {"available", "reason", "device_name", "software_device_name", "device_index"};
  // The matching count together with the presence of each name proves that there are no extra
  // fields.
  if (reply->size() != std::size(FIELDS)) unreadable("answered other fields");
  for (const char* field : FIELDS)
    if (!reply->contains(field)) unreadable(std::string("answered no ") + field);
  if (!(*reply)["available"].is_boolean()) unreadable("answered no flag");
  const Json& index = (*reply)["device_index"];
  // The range is tested at 64 bits, before the value is narrowed to int for the result.
  if (!index.is_number_integer() || index.get<std::int64_t>() < -1 || index.get<std::int64_t>() > 1024)
    unreadable("answered no device index");
  VulkanProbeResult result{(*reply)["available"].get<bool>(), text_field(*reply, "reason"),
                           text_field(*reply, "device_name"), text_field(*reply, "software_device_name"),
                           static_cast<int>(index.get<std::int64_t>())};
  // A found device has a name, a place and the one reason; nothing found
  // names no chosen device.
  const bool consistent = result.available
                              ? result.reason == QLatin1String("available") && !result.device_name.isEmpty() &&
                                    result.software_device_name.isEmpty() && result.device_index >= 0
                              : !result.reason.isEmpty() && result.reason != QLatin1String("available") &&
                                    result.device_name.isEmpty() && result.device_index == -1;
  if (!consistent) unreadable("answered a result that contradicts itself");
  return result;
}

VulkanProbeResult probe(const QString& program, bool accept_cpu_device, const std::function<bool()>& should_stop,
                        std::chrono::steady_clock::duration limit) {
  const QByteArray request = json_writer::dump_bytes(Json{{"accept_cpu_device", accept_cpu_device}}) + '\n';
  const child_http::HelperRun run = child_http::run_helper(program, CHILD_SWITCH, request, limit, should_stop);
  if (run.end == child_http::HelperRun::End::TimedOut) unreadable("took too long");
  if (run.end != child_http::HelperRun::End::Exited) unreadable("was stopped");
  // The output is ignored on a nonzero status, even if it would parse.
  if (run.status != 0) unreadable("ended with status " + std::to_string(run.status));
  return _decode(run.output);
}

// An unreadable request is not an error: accept stays false and the probe runs under the stricter
// rule.
int run_child() {
  VulkanProbeResult result;
  bool accept = false;
  if (const std::optional<Json> request = json::try_parse(child_http::read_all_stdin().toStdString());
      request && request->is_object()) {
    const Json& flag = request->value("accept_cpu_device", Json(false));
    accept = flag.is_boolean() && flag.get<bool>();
  }
  // What a driver prints goes to standard error, not into the answer.
  std::fflush(stdout);
  // Keeps a second descriptor for the real output while descriptor 1 points at standard error.
  const int answer = ::dup(STDOUT_FILENO);
  if (answer < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  try {
    result = vulkan_runtime::probe_vulkan_runtime(nullptr, accept);
  } catch (...) {
    // Still a well-formed negative answer with index -1, so it passes _decode and reaches the
    // parent as a reason, not as an Error.
    result = {false, QStringLiteral("device_probe_failed"), {}, {}};
  }
  // Text still buffered by stdio must leave while descriptor 1 is standard error; flushed after
  // the switch back, it would mix with the answer and break the single-line rule.
  std::fflush(stdout);
  if (::dup2(answer, STDOUT_FILENO) < 0) return 1;
  ::close(answer);
  return child_http::write_all_stdout(_encode(result)) ? 0 : 1;
}

}  // namespace pv::vulkan_probe_child
