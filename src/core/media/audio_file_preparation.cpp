// Source checks, the probe and converter runs and the prepared-WAV checks of
// audio_file_support.h.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/common/disk_space.h"
#include "core/common/own_names.h"
#include "core/common/text_utils.h"
#include "core/config/runtime_settings.h"
#include "core/media/audio_file_support.h"
#include "core/media/wav_reader.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace pv::audio_file_support {
namespace {

constexpr int FIRST_ERROR_LINE_LIMIT = 220;
constexpr double CANCEL_POLL_SECONDS = 0.1;

const char* const NO_AUDIO_MARKERS[] = {"does not contain any stream", "output file does not contain",
                                        "stream specifier", "matches no streams"};
const char* const INVALID_MEDIA_MARKERS[] = {"invalid data found", "could not find codec parameters",
                                             "moov atom not found", "error while decoding"};

[[noreturn]] void fail(const std::string& message) { throw AudioFileSupportError(message); }

// Line breaks as str.splitlines knows them.
QStringList split_lines(const QString& text) {
  static const QRegularExpression breaks(QStringLiteral("\r\n|[\n\r\v\f\x1c\x1d\x1e\u0085\u2028\u2029]"));
  return text.split(breaks);
}

QString decode_output(const QByteArray& bytes) {
  QString text = QString::fromUtf8(bytes);  // bad sequences become U+FFFD
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QChar('\r'), QChar('\n'));
  return text;
}

// The path handed to a child program: absolute, so that a name starting with
// "-" or looking like "proto:..." is never read as an option or a protocol.
QString child_path_argument(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

}  // namespace

namespace {

// This process's claims on its scratch folders, by cleaned path.
std::mutex claims_lock;
std::map<QString, std::unique_ptr<FileLock>> claims;

}  // namespace

void _claim_scratch_folder(const QString& dir) {
  try {
    auto claim = std::make_unique<FileLock>(QDir(dir).filePath(QLatin1String(SCRATCH_CLAIM_NAME)));
    if (!claim->try_lock()) return;
    std::lock_guard guard(claims_lock);
    claims[QDir::cleanPath(dir)] = std::move(claim);
  } catch (const std::exception&) {
    // Left to the age rule.
  }
}

bool scratch_folder_abandoned(const QString& dir, std::int64_t unclaimed_seconds) {
  {
    std::lock_guard guard(claims_lock);
    if (claims.count(QDir::cleanPath(dir))) return false;
  }
  const QString claim_path = QDir(dir).filePath(QLatin1String(SCRATCH_CLAIM_NAME));
  const QFileInfo claim_file(claim_path);
  if (!claim_file.isFile() || claim_file.isSymLink()) {
    const QDateTime modified = QFileInfo(dir).lastModified();
    return modified.isValid() && modified.secsTo(QDateTime::currentDateTime()) >= unclaimed_seconds;
  }
  try {
    FileLock probe(claim_path);
    return probe.try_lock();
  } catch (const std::exception&) {
    return false;
  }
}

void _remove_folder_quietly(const QString& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(QFile::encodeName(path).toStdString());
  // A link is never followed into what it points at.
  if (fs::is_directory(fs::symlink_status(p, ec))) fs::remove_all(p, ec);
  std::lock_guard guard(claims_lock);
  claims.erase(QDir::cleanPath(path));
}

QString _temp_audio_root() {
  const QString root =
      QDir::cleanPath(QDir(runtime_settings::get_user_data_dir(/*prefer_local=*/true)).absoluteFilePath("temp_audio"));
  // Made again wherever it went, at each use; what took its place is moved
  // aside. The user's voice lies there: the folder is theirs alone.
  own_names::free_folder_name(root);
  try {
    file_system::make_private_folder(root);
  } catch (const std::system_error& e) {
    throw Error("temp_audio_unavailable", std::string("cannot create the scratch folder: ") + e.what(),
                Json{{"errno", e.code().value()}});
  }
  return root;
}

std::pair<QString, QString> _validate_source_path(const std::optional<QString>& file_path) {
  const QString source = text_utils::trimmed(file_path.value_or(QString()));
  if (source.isEmpty()) fail("No audio file selected.");
  if (!QFileInfo(source).isFile()) fail("Audio file not found.");
  const qsizetype cut = std::max(source.lastIndexOf('/'), source.lastIndexOf('\\'));
  const QString name = source.mid(cut + 1);
  const qsizetype dot = name.lastIndexOf('.');
  const QString extension = (dot <= 0 || dot == name.size() - 1) ? QString() : name.mid(dot).toLower();
  if (extension.isEmpty() || !SUPPORTED_MEDIA_EXTENSIONS.contains(extension)) fail("Unsupported media format.");
  return {source, extension};
}

bool _is_clean_whisper_wav(const QString& source_path) {
  try {
    const WavReader reader(source_path);
    // A header whose data size disagrees with the file goes through the
    // converter, which reads what is really there.
    return reader.channels() == 1 && reader.sample_width() == 2 && reader.frame_rate() == 16000 &&
           !reader.declared_size_mismatch();
  } catch (const WavFormatError& e) {
    throw AudioFileSupportError("Invalid WAV file: " + e.message(), std::current_exception());
  }
}

void _validate_prepared_wav(const QString& path) {
  int channels = 0, width = 0, rate = 0;
  std::int64_t frames = 0;
  try {
    const WavReader reader(path);
    channels = reader.channels();
    width = reader.sample_width();
    rate = reader.frame_rate();
    frames = reader.frame_count();
  } catch (const WavFormatError& e) {
    throw AudioFileSupportError("Invalid converted WAV file: " + e.message(), std::current_exception());
  }
  if (channels != 1) fail("Converted WAV is not mono.");
  if (width != 2) fail("Converted WAV is not 16-bit PCM.");
  if (rate != 16000) fail("Converted WAV is not 16 kHz.");
  if (frames <= 0) fail("Media file has no audio track.");
}

CompletedProcess _run_hidden_subprocess(const QStringList& command, double timeout_seconds,
                                        const CancelTest& cancelled) {
  int limit = 120;
  if (timeout_seconds != 0 && !std::isnan(timeout_seconds))
    limit = static_cast<int>(std::clamp(std::trunc(timeout_seconds), 1.0, 1.0e9));

  ChildProcess child;
  child.start(command);  // std::system_error when it cannot start
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  auto kill_and_reap = [&] {
    child.kill();
    child.wait_for(5.0);
  };
  std::optional<int> status;
  while (!status) {
    const double remaining = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining <= 0) {
      kill_and_reap();
      throw SubprocessTimeoutError("subprocess_timeout",
                                   "Command timed out after " + std::to_string(limit) + " seconds",
                                   Json{{"timeout_seconds", limit}});
    }
    if (cancelled && cancelled()) {
      kill_and_reap();
      throw MediaConversionCancelled("media_conversion_cancelled", "The media conversion was cancelled.");
    }
    status = child.wait_for(cancelled ? std::min(remaining, CANCEL_POLL_SECONDS) : remaining);
  }
  return CompletedProcess{*status, decode_output(child.stdout_data()), decode_output(child.stderr_data())};
}

std::optional<int> _probe_audio_stream_count(const QString& source_path, const CancelTest& cancelled) {
  const QString probe = get_media_probe_path();
  if (!QFileInfo(probe).isFile()) return std::nullopt;
  const CompletedProcess done =
      _run_hidden_subprocess({probe, "-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of",
                              "csv=p=0", child_path_argument(source_path)},
                             PROBE_TIMEOUT_SECONDS, cancelled);
  if (done.returncode != 0) return std::nullopt;
  int count = 0;
  for (const QString& line : split_lines(done.stdout_text))
    if (!text_utils::trimmed(line).isEmpty()) ++count;
  return count;
}

QString _first_error_line(const QString& stderr_text) {
  for (const QString& line : split_lines(stderr_text)) {
    const QString trimmed = text_utils::trimmed(line);
    if (!trimmed.isEmpty()) return text_utils::left_code_points(trimmed, FIRST_ERROR_LINE_LIMIT);
  }
  return {};
}

QString _conversion_error_message(const QString& stderr_text) {
  // The converter may say it and still end with 0, leaving a cut file.
  if (disk_space::text_says_disk_full(stderr_text.toStdString()))
    return QStringLiteral("Media conversion failed: No space left on device.");
  const QString lowered = stderr_text.toLower();
  for (const char* marker : NO_AUDIO_MARKERS)
    if (lowered.contains(QLatin1String(marker))) return QStringLiteral("Media file has no audio track.");
  for (const char* marker : INVALID_MEDIA_MARKERS)
    if (lowered.contains(QLatin1String(marker))) return QStringLiteral("Invalid media file.");
  const QString line = _first_error_line(stderr_text);
  if (!line.isEmpty()) return QStringLiteral("Media conversion failed: ") + line;
  return QStringLiteral("Media conversion failed.");
}

QString _convert_with_local_ffmpeg(const QString& source_path, const QString& temp_dir, const CancelTest& cancelled) {
  const QString converter = get_media_converter_path();
  if (!QFileInfo(converter).isFile()) fail("Media converter is missing. Run scripts/setup_ffmpeg.");
  // The probe first: a file without audio is refused without a long conversion.
  if (_probe_audio_stream_count(source_path, cancelled) == 0) fail("Media file has no audio track.");
  const QString target = QDir(temp_dir).filePath(PREPARED_WAV_NAME);
  const CompletedProcess done = _run_hidden_subprocess(
      {converter, "-y", "-hide_banner", "-loglevel", "error", "-i", child_path_argument(source_path), "-vn", "-ac", "1",
       "-ar", "16000", "-c:a", "pcm_s16le", target},
      CONVERTER_TIMEOUT_SECONDS, cancelled);
  if (done.returncode != 0 || !QFileInfo(target).isFile() ||
      disk_space::text_says_disk_full(done.stderr_text.toStdString()))
    throw AudioFileSupportError(_conversion_error_message(done.stderr_text).toStdString());
  _validate_prepared_wav(target);
  return target;
}

PreparedAudio prepare_audio_file_for_whisper(const std::optional<QString>& file_path, const CancelTest& cancelled) {
  const auto [source, extension] = _validate_source_path(file_path);
  if (extension == QLatin1String(".wav") && _is_clean_whisper_wav(source)) {
    return PreparedAudio{source, source, QString(), extension, false, QFileInfo(get_media_converter_path()).isFile()};
  }
  QTemporaryDir folder(QDir(_temp_audio_root()).filePath(QString::fromLatin1(CONVERSION_DIR_PREFIX) + "XXXXXX"));
  if (!folder.isValid())
    throw Error("conversion_folder_unavailable",
                "cannot create a conversion folder: " + folder.errorString().toStdString());
  folder.setAutoRemove(false);
  const QString dir = QDir::cleanPath(folder.path());
  _claim_scratch_folder(dir);
  try {
    const QString prepared = _convert_with_local_ffmpeg(source, dir, cancelled);
    return PreparedAudio{source, prepared, dir, extension, true, true};
  } catch (...) {
    _remove_folder_quietly(dir);
    throw;
  }
}

void cleanup_prepared_audio(const std::optional<PreparedAudio>& prepared) {
  if (!prepared) return;
  const QString dir = text_utils::trimmed(prepared->cleanup_dir);
  if (!dir.isEmpty()) _remove_folder_quietly(dir);
}

}  // namespace pv::audio_file_support
