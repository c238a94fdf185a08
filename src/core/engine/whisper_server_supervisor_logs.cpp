/*
 * Turns single lines of server output into a startup stage, a failure kind, a backend and a
 * progress percentage. Stage, failure and backend are matched independently on the lower-cased
 * line, so one line can set several fields, and a field left unset means the line says nothing
 * about it. Both methods work from their arguments alone; what is already known about the backend
 * comes in as a flag.
 */
#include <QRegularExpression>

#include "core/engine/whisper_server_supervisor.h"

namespace pv {
namespace {

struct Prefix {
  const char* text;
  const char* stage;
};

// Entries must be lower case and are compared with the untrimmed line, so an indented line matches
// none. None is a prefix of another, so their order does not matter now.
constexpr Prefix STAGE_PREFIXES[] = {
    {"whisper_init_from_file_with_params_no_state:", "model_open"},
    {"whisper_model_load:", "model_load"},
    {"whisper_backend_init_gpu:", "backend_init"},
    {"whisper_init_state:", "state_init"},
};
constexpr const char* LISTENING_PREFIX = "whisper server listening at ";
constexpr const char* NO_GPU_LINE = "whisper_backend_init_gpu: no gpu found";
constexpr const char* BACKEND_FAILED_PREFIX = "whisper_backend_init_gpu: failed to initialize";

bool contains_any(const QString& text, std::initializer_list<const char*> words) {
  for (const char* word : words)
    if (text.contains(QLatin1String(word))) return true;
  return false;
}

}  // namespace

ServerLogLineClass WhisperServerSupervisor::_classify_log_line(const QString& line, bool vulkan_known) {
  static const QRegularExpression vulkan_line(
      QRegularExpression::anchoredPattern(QStringLiteral("whisper_backend_init_gpu: using vulkan(\\d+) backend")));
  ServerLogLineClass result;
  const QString lower = line.toLower();
  const QString stripped = lower.trimmed();

  for (const Prefix& prefix : STAGE_PREFIXES) {
    if (lower.startsWith(QLatin1String(prefix.text))) {
      result.startup_stage = QString::fromLatin1(prefix.stage);
      break;
    }
  }
  if (!result.startup_stage && stripped.startsWith(QLatin1String(LISTENING_PREFIX)))
    result.startup_stage = QStringLiteral("listening");

  // Quoted names and paths say nothing of the failure: every model file is
  // named "ggml-…".
  static const QRegularExpression names_and_paths(QStringLiteral("'[^']*'|\"[^\"]*\"|\\S*/\\S*"));
  // For "failed to open '/m/ggml-base.bin'" only "failed to open" remains, which sets no failure.
  const QString words = QString(lower).replace(names_and_paths, QStringLiteral(" "));
  // The order decides: "ggml_vulkan: failed to allocate" also fits the backend test but must be
  // reported as out_of_memory. A line with "ggml_assert" and "failed" ends as
  // compute_backend_failed, not native_fatal.
  if (contains_any(words, {"error while loading shared libraries"})) {
    result.failure = QStringLiteral("library_missing");
  } else if (contains_any(words, {"out of memory", "failed to allocate"})) {
    result.failure = QStringLiteral("out_of_memory");
  } else if (contains_any(words, {"cuda", "vulkan", "ggml"}) && contains_any(words, {"error", "failed", "fatal"})) {
    result.failure = QStringLiteral("compute_backend_failed");
  } else if (contains_any(words, {"assert", "fatal"})) {
    result.failure = QStringLiteral("native_fatal");
  }

  if (const auto match = vulkan_line.match(stripped); match.hasMatch()) {
    bool ok = false;
    const int index = match.captured(1).toInt(&ok);
    result.backend = QStringLiteral("vulkan");
    // An index too large for int leaves the device unset but still reports vulkan.
    if (ok) result.gpu_device_index = index;
  } else if (stripped == QLatin1String(NO_GPU_LINE)) {
    // Once Vulkan is known, this line must not turn the result into cpu, so the backend stays
    // unset.
    if (!vulkan_known) result.backend = QStringLiteral("cpu");
  } else if (lower.startsWith(QLatin1String(BACKEND_FAILED_PREFIX))) {
    result.backend = QStringLiteral("unknown");
  }
  return result;
}

// Returns -1 when the line holds no progress. "progress = 45%" gives 45 and "progress = 250%"
// gives 100, while four digits do not match at all.
int WhisperServerSupervisor::_progress_from_log_line(const QString& line) {
  static const QRegularExpression progress(QStringLiteral("progress\\s*=\\s*(\\d{1,3})%"));
  const auto match = progress.match(line);
  if (!match.hasMatch()) return -1;
  bool ok = false;
  const int percent = match.captured(1).toInt(&ok);
  if (!ok) return -1;
  return std::clamp(percent, 0, 100);
}

}  // namespace pv
