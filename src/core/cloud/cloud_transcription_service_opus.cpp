// Ogg Opus encoding for the broker and the error of the cloud path.
#include <QFile>
#include <QFileInfo>
#include <cmath>

#include "core/cloud/cloud_transcription_service.h"
#include "core/cloud/ogg_opus_encoder.h"
#include "core/cloud/wav_pcm_reader.h"
#include "core/common/atomic_file.h"
#include "core/common/text_utils.h"

namespace pv {
namespace {

// Counts whole code points, not UTF-16 units, so the cut never splits a surrogate pair. 240 emoji
// occupy 480 units and still pass uncut.
QString first_code_points(const QString& text, int limit) {
  const auto ucs4 = text.toUcs4();
  if (ucs4.size() <= limit) return text;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), limit);
}

}  // namespace

BrokerError::BrokerError(std::string_view default_code, std::string_view code, int status_code, const QString& detail,
                         std::exception_ptr cause, std::source_location where)
    : Error(
          [&] {
            // The base class takes the code at construction, so it is worked out inside the
            // initializer. " Audio_Too_Large " becomes "audio_too_large", while a blank code
            // yields default_code as given, without lower-casing.
            const QString c = text_utils::trimmed(QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())));
            return c.isEmpty() ? std::string(default_code) : c.toLower().toStdString();
          }(),
          {}, Json::object(), std::move(cause), where),
      _status_code(std::max(0, status_code)),
      _detail(first_code_points(detail, cloud_transcription_service::DETAIL_LIMIT)) {
  // The stored values are mirrored, not the arguments, so a status of -1 shows as 0 and the detail
  // is already cut.
  attributes()["status_code"] = _status_code;
  attributes()["detail"] = _detail.toStdString();
}

// Member and attribute change together, otherwise the typed accessor and attributes() would
// disagree. A second call replaces the first snapshot.
void BrokerError::set_quota_snapshot(const Json& snapshot) {
  _quota_snapshot = snapshot;
  attributes()["quota_snapshot"] = snapshot;
}

CloudTranscriptionError::CloudTranscriptionError(std::string_view code, int status_code, const QString& detail,
                                                 std::exception_ptr cause, std::source_location where)
    : BrokerError("cloud_transcription_failed", code, status_code, detail, std::move(cause), where) {}

std::optional<Json> CloudTranscriptionError::parlovance_diagnostics() const {
  // The record lives in attributes() alone, with no member behind it, so a missing key is what
  // tells "not set" from a stored JSON null.
  const auto it = attributes().find("parlovance_diagnostics");
  if (it == attributes().end()) return std::nullopt;
  return std::optional<Json>(*it);
}

void CloudTranscriptionError::set_parlovance_diagnostics(const Json& record) {
  attributes()["parlovance_diagnostics"] = record;
}

namespace cloud_transcription_service {
namespace {

constexpr int DEFAULT_FILE_TIMEOUT = 1800;
constexpr int DEFAULT_PIPE_TIMEOUT = 300;
constexpr int MIN_TIMEOUT = 30;

std::chrono::steady_clock::time_point deadline_after(double timeout, int default_seconds) {
  // Zero, NaN and infinity select the default, other values lose their fraction, and the minimum
  // applies last: 90.7 gives 90 seconds, while 12.9 and -5 both give 30.
  long long seconds =
      (timeout == 0.0 || !std::isfinite(timeout)) ? default_seconds : static_cast<long long>(std::trunc(timeout));
  seconds = std::max<long long>(MIN_TIMEOUT, seconds);
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// The error of an encoding that produced nothing usable.
CloudTranscriptionError _encoding_failure(int returncode, const QString& detail) {
  // Callers pass returncode 0 when the encoder reported no failure but its result was empty or
  // could not be written.
  CloudTranscriptionError e("audio_encoding_failed", 0, text_utils::trimmed(detail));
  e.set_parlovance_diagnostics(Json{{"returncode", returncode}, {"phase", "encode"}, {"backend", "libopus"}});
  return e;
}

// Runs the in-process encoder and turns its failures into the path's codes.
QByteArray run_encoder(const std::function<WavPcmReader()>& open, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& cancelled = {}) {
  // The source is opened inside the try as well, so a pv::Error from opening or reading the WAV is
  // translated just like one from the encoder.
  try {
    WavPcmReader reader = open();
    return ogg_opus_encoder::encode(reader, deadline, cancelled);
  } catch (const Error& e) {
    // These two codes must be matched before the general case below, which would otherwise report
    // a timeout or a cancellation as "audio_encoding_failed".
    if (e.code() == "opus_encoding_timeout") throw CloudTranscriptionError("audio_encoding_timeout");
    if (e.code() == "opus_encoding_cancelled") throw CloudTranscriptionError("audio_encoding_cancelled");
    // Errors without a returncode attribute count as 1, which keeps them apart from the 0 used for
    // an empty result.
    const int rc = e.attributes().value("returncode", 1);
    throw _encoding_failure(rc, QString::fromStdString(e.message()));
  }
}

}  // namespace

QStringList _ogg_opus_command(const QString& converter, const QString& source, const QString& output, bool raw_pcm) {
  QStringList args{converter, "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  // Raw samples have no header to describe them, so format, rate and channels are stated here.
  // They must come before "-i", because options apply to the file named after them.
  if (raw_pcm) {
    args << "-f"
         << "s16le"
         << "-ar"
         << "16000"
         << "-ac"
         << "1"
         << "-probesize"
         << "32"
         << "-analyzeduration"
         << "0";
  }
  args << "-i" << source;
  args << "-map_metadata"
       << "-1"
       << "-vn"
       << "-ac"
       << "1"
       << "-ar"
       << "16000"
       << "-c:a"
       << "libopus"
       << "-b:a"
       << "48k"
       << "-vbr"
       << "on"
       << "-application"
       << "voip"
       << "-f"
       << "ogg";
  args << output;
  return args;
}

void encode_wav_file_as_ogg_opus(const QString& wav_path, const QString& target_path, double timeout,
                                 const std::function<bool()>& cancelled) {
  // The whole encoding is held in memory before the target is touched, so a timeout, cancellation
  // or failure leaves an existing target as it was. The upload limit is not applied on this route.
  const QByteArray ogg = run_encoder([&] { return WavPcmReader::open_file(wav_path); },
                                     deadline_after(timeout, DEFAULT_FILE_TIMEOUT), cancelled);
  if (ogg.isEmpty()) throw _encoding_failure(0, {});
  try {
    atomic_file::write_atomic(target_path, ogg);
  } catch (const Error& e) {
    throw _encoding_failure(0, QString::fromStdString(e.message()));
  }
}

QByteArray encode_wav_as_ogg_opus(const QByteArray& wav_bytes, const QString& wav_path, double timeout) {
  const QString source_path = text_utils::trimmed(wav_path);
  // A path that is not blank wins over the bytes, and if it names no regular file the call fails
  // instead of falling back to them.
  if (!source_path.isEmpty() && !QFileInfo(source_path).isFile()) throw CloudTranscriptionError("audio_file_missing");
  if (source_path.isEmpty() && wav_bytes.isEmpty()) throw CloudTranscriptionError("empty_audio");
  const auto deadline = deadline_after(timeout, DEFAULT_PIPE_TIMEOUT);
  const QByteArray ogg = source_path.isEmpty()
                             ? run_encoder([&] { return WavPcmReader::from_bytes(wav_bytes); }, deadline)
                             : run_encoder([&] { return WavPcmReader::open_file(source_path); }, deadline);
  if (ogg.isEmpty()) throw _encoding_failure(0, {});
  // The limit applies to the encoded size, so it can be checked only after encoding. Exactly
  // 6,000,000 bytes still pass.
  if (ogg.size() > MAX_CLOUD_AUDIO_BYTES) throw CloudTranscriptionError("audio_too_large");
  return ogg;
}

QByteArray read_ogg_opus_payload(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw Error("file_unreadable", "Cannot open " + path.toStdString() + ": " + file.errorString().toStdString());
  // The extra byte reveals an oversized file without loading all of it: 6,000,001 bytes read means
  // too large, however long the file is.
  const QByteArray data = file.read(MAX_CLOUD_AUDIO_BYTES + 1);
  // A failed read can return partial data, so the error is checked before the size and content are
  // judged.
  if (file.error() != QFileDevice::NoError)
    throw Error("file_unreadable", "Cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
  if (data.size() > MAX_CLOUD_AUDIO_BYTES) throw CloudTranscriptionError("audio_too_large");
  // Ogg pages start with this marker, so an empty file or another container is turned away here.
  if (!data.startsWith("OggS")) throw CloudTranscriptionError("audio_encoding_failed");
  return data;
}

}  // namespace cloud_transcription_service
}  // namespace pv
