// Errors of recognition requests and the stateless pieces of the local
// request: read time-out, resource-error reader and the suspend test.
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/common/loose_value.h"
#include "core/engine/audio_engine_inference.h"
#include "core/media/wav_reader.h"

namespace pv {
namespace {

std::string code_or_default(const std::string& code) { return code.empty() ? "local_transcription_failed" : code; }

}  // namespace

LocalWhisperInferenceError::LocalWhisperInferenceError(const std::string& code, const std::string& phase,
                                                       const std::string& message, bool user_notified,
                                                       std::exception_ptr cause, std::source_location where)
    : Error(code_or_default(code), message.empty() ? code : message, Json::object(), std::move(cause), where),
      _phase(phase.empty() ? "request" : phase),
      _user_notified(user_notified) {}

namespace audio_engine_inference {

QString local_model_error_translation_key(const QString& code) {
  for (const auto& entry : LOCAL_MODEL_ERROR_TRANSLATION_KEYS) {
    if (code == QLatin1String(entry.code)) return QString::fromLatin1(entry.text_key);
  }
  return {};
}

QString local_choice_text_ending(const QString& kind, const QString& code) {
  if (kind == QLatin1String("model")) {
    if (code == QLatin1String("local_transcription_timeout")) return QStringLiteral("model_timeout");
    // The request lost its server: it ended, or stopped answering.
    if (code == QLatin1String("local_transcription_connection_failed") ||
        code == QLatin1String("local_transcription_connect_timeout"))
      return QStringLiteral("model_stopped");
  }
  return kind;
}

QString error_code_of(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    if (error.class_name() != "Error") return QString::fromStdString(error.code());
  } catch (...) {
  }
  return {};
}

QString error_text_of(const std::exception& failure) { return QString::fromUtf8(failure.what()).left(240); }

Json failure_diagnostics(const std::exception_ptr& failure) {
  if (!failure) return Json::object();
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    const auto found = error.attributes().find("parlovance_diagnostics");
    if (found != error.attributes().end() && found->is_object()) return *found;
  } catch (...) {
  }
  return Json::object();
}

void attach_failure_diagnostics(const std::exception_ptr& failure, const Json& diagnostics) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (Error& error) {
    // The exception object is shared with every holder of the pointer.
    error.attributes()["parlovance_diagnostics"] = diagnostics;
  } catch (...) {
  }
}

Json recovery_diagnostics(const LocalWhisperInferenceError& error) {
  const auto own = error.attributes().find("parlovance_diagnostics");
  if (own != error.attributes().end() && own->is_object()) return *own;
  return failure_diagnostics(error.cause());
}

int local_transcription_read_timeout(const QString& wav_path, bool dictation) {
  const WavReader reader(wav_path);
  const double duration =
      reader.frame_rate() > 0 ? static_cast<double>(reader.frame_count()) / reader.frame_rate() : 0.0;
  if (dictation) return std::max(30, static_cast<int>(std::ceil(duration * 3.0)));
  return std::max(60, static_cast<int>(std::ceil(duration * 5.0)));
}

std::optional<int> given_read_timeout(std::optional<double> seconds, int floor) {
  if (!seconds || std::isnan(*seconds)) return std::nullopt;
  const double held =
      std::clamp(*seconds, static_cast<double>(floor), static_cast<double>(std::numeric_limits<int>::max()));
  return static_cast<int>(held);
}

QString _local_resource_error_code(int status_code, const QByteArray& body) {
  // The server answers 500 when the model could not work the audio through
  // and 400 when it could not read the audio; it stays up for the next one.
  if (status_code == 500) return QStringLiteral("local_audio_processing_failed");
  if (status_code == 400) return QStringLiteral("local_audio_unreadable");
  if (status_code != 503) return {};
  const auto parsed = json::try_parse(body.toStdString());
  if (!parsed || !parsed->is_object()) return {};
  const auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_string()) return {};
  const QString code = QString::fromStdString(error->get<std::string>());
  return local_model_error_translation_key(code).isEmpty() ? QString() : code;
}

bool local_timeout_after_suspend(const QString& code, const Json& diagnostics) {
  if (code != QLatin1String("local_transcription_timeout") || !diagnostics.is_object()) return false;
  const auto awake = diagnostics.find("awake_duration_ms");
  if (awake == diagnostics.end()) return false;
  const auto awake_ms = loose_value::float_reading(*awake);
  if (!awake_ms) return false;
  std::int64_t read_timeout = 0;
  if (const auto found = diagnostics.find("read_timeout_seconds"); found != diagnostics.end()) {
    read_timeout = loose_value::integer_reading(*found).value_or(0);
  }
  return *awake_ms < static_cast<double>(read_timeout) * 1000.0;
}

}  // namespace audio_engine_inference
}  // namespace pv
