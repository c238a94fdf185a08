#pragma once
// The cloud recognition path: Ogg Opus encoding of WAV audio for upload, the
// client of the transcription broker with its usage quota, and the error of
// the whole path.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/cloud/cloud_account.h"
#include "core/common/error.h"
#include "core/common/json.h"
#include "core/config/runtime_settings.h"
#include "core/net/http_sessions.h"

namespace pv {

// What the errors of both broker clients carry. The message is the code:
// trimmed, lower-cased, the class's default when blank. status_code: the
// broker reply's status, 0 without one (never negative). detail: its first
// 240 characters. quota_snapshot: set on errors built from a broker reply.
// All are mirrored into attributes().
class BrokerError : public Error {
 public:
  int status_code() const noexcept { return _status_code; }
  const QString& detail() const noexcept { return _detail; }
  const std::optional<Json>& quota_snapshot() const noexcept { return _quota_snapshot; }
  void set_quota_snapshot(const Json& snapshot);

 protected:
  BrokerError(std::string_view default_code, std::string_view code, int status_code, const QString& detail,
              std::exception_ptr cause, std::source_location where);

 private:
  int _status_code;
  QString _detail;
  std::optional<Json> _quota_snapshot;
};

// The error of the cloud path (broker transcription and Ogg Opus encoding);
// the default code is "cloud_transcription_failed".
class CloudTranscriptionError : public BrokerError {
 public:
  explicit CloudTranscriptionError(std::string_view code, int status_code = 0, const QString& detail = {},
                                   std::exception_ptr cause = nullptr,
                                   std::source_location where = std::source_location::current());
  std::string class_name() const override { return "CloudTranscriptionError"; }

  std::optional<Json> parlovance_diagnostics() const;
  void set_parlovance_diagnostics(const Json& record);
};

namespace cloud_transcription_service {

inline constexpr qint64 MAX_CLOUD_AUDIO_BYTES = 6'000'000;
inline constexpr int CLOUD_SEGMENT_SECONDS = 300;
inline constexpr int DEFAULT_REQUEST_TIMEOUT_SECONDS = 960;
inline constexpr const char* CLOUD_PROVIDER = "tolvex";
inline constexpr const char* CLOUD_LLM_MODEL = "gemma-4-26b-a4b";
inline constexpr int DETAIL_LIMIT = 240;
// Largest broker reply body read, far above any real reply; a longer one is
// "invalid_broker_response".
inline constexpr qsizetype MAX_BROKER_REPLY_BYTES = 8 * 1024 * 1024;

// The media converter's argument list for 16 kHz mono Ogg Opus (file form:
// 26 elements; raw_pcm adds the s16le input options before "-i": 36).
QStringList _ogg_opus_command(const QString& converter, const QString& source, const QString& output,
                              bool raw_pcm = false);

// Encodes a WAV file into target_path, written atomically (no partial file
// is ever left there). timeout: seconds, 0 means 1800, at least 30.
// cancelled, asked between blocks of input, ends it with
// "audio_encoding_cancelled" and nothing written.
void encode_wav_file_as_ogg_opus(const QString& wav_path, const QString& target_path, double timeout = 1800,
                                 const std::function<bool()>& cancelled = {});

// Ogg Opus bytes of a WAV file (wav_path, when not blank) or of WAV bytes,
// in memory. timeout: seconds, 0 means 300, at least 30. Fails with
// "audio_too_large" above MAX_CLOUD_AUDIO_BYTES.
QByteArray encode_wav_as_ogg_opus(const QByteArray& wav_bytes = {}, const QString& wav_path = {}, double timeout = 300);

// A pre-encoded segment file for upload; reads at most one byte beyond the
// limit. A file that cannot be read throws pv::Error("file_unreadable").
QByteArray read_ogg_opus_payload(const QString& path);

// ---- the broker exchange both broker clients share ----

// Raises the calling client's own error for a failure without a reply:
// "network_timeout", "network_unavailable" (detail: the HTTP client's text),
// "invalid_broker_response" (a reply body over MAX_BROKER_REPLY_BYTES) or
// "broker_url_insecure". For a transport failure it is called inside the
// handler, so std::current_exception() is that failure. It must throw.
using RaiseBrokerFailure = std::function<void(std::string_view code, const QString& detail)>;

// One authorised exchange on the given session: the account layer's token
// goes into the headers that headers_for builds, and after a 401 exactly one
// more attempt is made with a refreshed token. Returns the last reply,
// whatever its status. Refuses an address that is not https before anything
// is sent, so the token only ever travels encrypted. The account layer's
// errors pass unchanged; nothing else is retried.
HttpResponse _send_authorised(HttpSession& session, CloudAccount& account, const QString& account_key,
                              HttpRequest request,
                              const std::function<HttpHeaders(const std::string& token)>& headers_for,
                              const RaiseBrokerFailure& raise);

// Tells the account layer that the quota is spent when the error says so;
// always before the error is raised.
void _mark_quota_if_exceeded(CloudAccount& account, const BrokerError& error);

}  // namespace cloud_transcription_service

// What transcribe_wav sends: audio from ogg_opus_path (sent unchanged), else
// from wav_path, else from wav_bytes.
struct CloudTranscriptionRequest {
  QByteArray wav_bytes;
  QString wav_path;
  QString ogg_opus_path;
  QString language = QStringLiteral("auto");
  QString target_language;
  QString response_format = QStringLiteral("json");
  double timeout = cloud_transcription_service::DEFAULT_REQUEST_TIMEOUT_SECONDS;
  // Polled while the request is on the wire; true breaks it off
  // ("network_unavailable").
  std::function<bool()> is_cancelled;
};

// The transcription broker's client. Shared by every caller and lock-free:
// each thread uses its own HTTP session.
class CloudTranscriptionService {
 public:
  // Addresses are read once. A broker address that is not https is refused
  // at request time: the bearer token only ever travels encrypted.
  CloudTranscriptionService(
      CloudAccount& auth_manager,
      const runtime_settings::BrokerSettings& settings = runtime_settings::get_transcription_broker_settings(),
      RequestsProvider requests = http_sessions::default_requests_provider());
  ~CloudTranscriptionService();

  // The broker's reply object with "_quota" added. Throws CloudTranscriptionError.
  Json transcribe_wav(const CloudTranscriptionRequest& request);
  // A fresh quota snapshot from the quota endpoint.
  Json quota();
  // Closes every thread's session; later requests fail.
  void close();

  const QString& transcription_url() const { return _transcription_url; }
  const QString& quota_url() const { return _quota_url; }

  // One authorised exchange: a 401 is retried once with a refreshed token;
  // any status but 200 and any body but a JSON object is an error.
  std::pair<HttpResponse, Json> _request(const std::string& method, const QString& url, const QString& account_key,
                                         HttpHeaders headers, const QByteArray& body,
                                         std::chrono::seconds connect_timeout, std::chrono::seconds read_timeout,
                                         std::function<bool()> is_cancelled = {});
  // The error for a reply that is not a success, with its quota snapshot.
  static CloudTranscriptionError _response_error(const HttpResponse& response, const QString& account_key_hash = {});
  // The quota snapshot of a reply: integer fields from headers first, then
  // the body; period and resets_at from the body first.
  static Json _quota_from_response(const HttpResponse& response, const Json& payload = Json(),
                                   const QString& account_key_hash = {});

 private:
  CloudAccount& _auth_manager;
  const QString _transcription_url;
  const QString _quota_url;
  ThreadLocalRequestsSessionPool _http_sessions;
};

}  // namespace pv
