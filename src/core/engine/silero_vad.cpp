// The Silero model check, the request form fields of voice activity
// detection, and the mapping of speech-only times back onto the capture.
#include "core/engine/silero_vad.h"

#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/common/build_records.h"
#include "core/common/digest.h"
#include "core/common/text_utils.h"
#include "core/transcript/transcript_values.h"

namespace pv::silero_vad {
namespace {

// Not found, or a path component that is not a folder.
bool is_missing_errno(int error) { return error == ENOENT || error == ENOTDIR; }

// A file as stat tells it: another file, or the same one written or
// changed in any way, has another stamp.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileStamp stamp_of(const struct stat& info) { return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim}; }

// The model file whose digest matched last.
std::mutex& verified_lock() {
  static std::mutex lock;
  return lock;
}
FileStamp& verified() {
  static FileStamp stamp;  // guarded by verified_lock()
  return stamp;
}

QString two_decimals(double value) { return QString::number(value, 'f', 2); }

const char* const RESTORED_LIST_KEYS[] = {"segments", "words", "original_segments", "original_words"};

Json restore_items(const Json& value, const SpeechSpans& spans) {
  if (!value.is_array()) return value;
  Json restored = Json::array();
  for (const Json& item : value) {
    if (!item.is_object()) {
      restored.push_back(item);
      continue;
    }
    Json copy = item;
    for (const char* key : {"start", "end"}) {
      const auto found = copy.find(key);
      if (found != copy.end() && found->is_number()) *found = _source_seconds(found->get<double>(), spans);
    }
    if (const auto words = copy.find("words"); words != copy.end()) *words = restore_items(*words, spans);
    restored.push_back(std::move(copy));
  }
  return restored;
}

}  // namespace

QString silero_vad_sha256() { return QString::fromLatin1(build_records::silero_vad_sha256()).trimmed().toLower(); }

std::optional<QString> silero_vad_model_invalid_reason(const QString& path) {
  const QString clean = text_utils::trimmed(path);
  if (clean.isEmpty()) return QStringLiteral("not_configured");
  const QByteArray encoded = QFile::encodeName(path);
  struct stat info {};
  if (::stat(encoded.constData(), &info) != 0) {
    return is_missing_errno(errno) ? QStringLiteral("missing") : QStringLiteral("unreadable");
  }
  if (!S_ISREG(info.st_mode)) return QStringLiteral("not_file");
  if (info.st_size != SILERO_VAD_SIZE) return QStringLiteral("size_mismatch");
  // Every dictation asks; the digest of the same unchanged file is read once.
  const FileStamp stamp = stamp_of(info);
  {
    std::lock_guard guard(verified_lock());
    if (verified() == stamp) return std::nullopt;
  }
  QString actual;
  try {
    actual = digest::sha256_file_hex(path);
  } catch (const std::system_error& error) {
    return is_missing_errno(error.code().value()) ? QStringLiteral("missing") : QStringLiteral("unreadable");
  } catch (const std::exception&) {
    return QStringLiteral("unreadable");
  }
  if (actual != silero_vad_sha256()) return QStringLiteral("hash_mismatch");
  std::lock_guard guard(verified_lock());
  verified() = stamp;
  return std::nullopt;
}

FormFields build_silero_vad_form_fields(bool enabled, bool dictation) {
  if (!enabled) return {};
  const int min_speech = dictation ? SILERO_DICTATION_MIN_SPEECH_MS : SILERO_VAD_MIN_SPEECH_MS;
  const int min_silence = dictation ? SILERO_DICTATION_MIN_SILENCE_MS : SILERO_VAD_MIN_SILENCE_MS;
  const int pad = dictation ? SILERO_DICTATION_SPEECH_PAD_MS : SILERO_VAD_SPEECH_PAD_MS;
  return {
      {QStringLiteral("vad"), QStringLiteral("true")},
      {QStringLiteral("vad_threshold"), two_decimals(SILERO_VAD_THRESHOLD)},
      {QStringLiteral("vad_min_speech_duration_ms"), QString::number(min_speech)},
      {QStringLiteral("vad_min_silence_duration_ms"), QString::number(min_silence)},
      {QStringLiteral("vad_speech_pad_ms"), QString::number(pad)},
      {QStringLiteral("vad_samples_overlap"), two_decimals(SILERO_VAD_SAMPLES_OVERLAP)},
  };
}

FormFields build_verbose_json_guard_fields(const QString& response_format) {
  if (text_utils::lower(text_utils::trimmed(response_format)) != QLatin1String("verbose_json")) return {};
  return {{QStringLiteral("no_language_probabilities"), QStringLiteral("true")}};
}

double _source_seconds(double seconds, const SpeechSpans& spans) {
  if (spans.empty()) return seconds;
  double elapsed = 0.0;
  for (const auto& [start, end] : spans) {
    const double length = end - start;
    if (seconds <= elapsed + length) {
      return transcript_values::round3(start + std::max(0.0, seconds - elapsed));
    }
    elapsed += length;
  }
  return transcript_values::round3(spans.back().second + seconds - elapsed);
}

Json restore_source_timestamps(const Json& payload, const SpeechSpans& spans) {
  Json restored = payload.is_object() ? payload : Json::object();
  for (const char* key : RESTORED_LIST_KEYS) {
    if (const auto found = restored.find(key); found != restored.end()) *found = restore_items(*found, spans);
  }
  if (const auto partial = restored.find("partial_until_seconds"); partial != restored.end() && partial->is_number()) {
    *partial = _source_seconds(partial->get<double>(), spans);
  }
  return restored;
}

}  // namespace pv::silero_vad
