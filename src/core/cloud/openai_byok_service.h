#pragma once
// Recognition, translation and dictation-mode rewriting on the OpenAI API
// with the user's own key: the key test (model list), one multipart WAV
// upload per transcription, and text generation through the Responses API.
#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json.h"
#include "core/config/settings.h"
#include "core/net/http_sessions.h"

namespace pv {

// Every failure of the service. Its message is its code; status_code is the
// HTTP status of a failed reply (0 otherwise) and provider_request_id the
// reply's "x-request-id". Both are mirrored into attributes().
class OpenAIByokError : public Error {
 public:
  // A blank code gives "openai_request_failed"; a negative status gives 0.
  explicit OpenAIByokError(std::string_view code, int status_code = 0, std::string provider_request_id = {},
                           std::exception_ptr cause = nullptr,
                           std::source_location where = std::source_location::current());
  std::string class_name() const override { return "OpenAIByokError"; }

  int status_code() const noexcept { return _status_code; }
  const std::string& provider_request_id() const noexcept { return _provider_request_id; }

 private:
  int _status_code;
  std::string _provider_request_id;
};

namespace openai_byok_service {

inline constexpr const char* OPENAI_API_BASE = "https://api.openai.com/v1";
// Largest audio upload in bytes, inclusive.
inline constexpr qint64 MAX_OPENAI_AUDIO_BYTES = 24'000'000;
inline constexpr int DEFAULT_TRANSCRIPTION_TIMEOUT_SECONDS = 330;
// Largest reply body read, far above any real reply; a longer one is
// "openai_response_invalid".
inline constexpr qsizetype MAX_OPENAI_REPLY_BYTES = 8 * 1024 * 1024;

// The error codes the interface words specially, with their text keys.
const std::map<std::string, std::string>& OPENAI_ERROR_TRANSLATION_KEYS();

}  // namespace openai_byok_service

struct OpenAITranscriptionRequest {
  QByteArray wav_bytes;  // used only when wav_path is blank
  QString wav_path;
  QString language = QStringLiteral("auto");  // sent unchanged unless blank or "auto"
  QString target_language;                    // blank: no translation
  QString response_format = QStringLiteral("json");
  double timeout = openai_byok_service::DEFAULT_TRANSCRIPTION_TIMEOUT_SECONDS;  // read time-out, at least 30
  // Polled while the request is on the wire; true breaks it off
  // ("openai_network_unavailable").
  std::function<bool()> is_cancelled;
};

// Shared by every caller and lock-free: each thread uses its own HTTP session,
// and the key and model ids are read from the settings at every call.
class OpenAIByokService {
 public:
  // Returns a copy of the live settings.
  using SettingsSource = std::function<AppSettings()>;

  // api_base is the OpenAI API's address; only tests give another one.
  explicit OpenAIByokService(SettingsSource settings,
                             RequestsProvider requests = http_sessions::default_requests_provider(),
                             QString api_base = QString::fromLatin1(openai_byok_service::OPENAI_API_BASE));
  ~OpenAIByokService();
  OpenAIByokService(const OpenAIByokService&) = delete;
  OpenAIByokService& operator=(const OpenAIByokService&) = delete;

  // Closes every thread's session; later requests fail with the pool's error.
  void close();

  // Returns when the candidate key (not the stored one) can list the models;
  // a key whose account has run out of credit counts as usable.
  void verify_key(const QString& key);
  // The recognition payload: "text", "language", "segments", and after a
  // translation the original text and segments, or "translation_error".
  Json transcribe_wav(const OpenAITranscriptionRequest& request);
  // Rewrites selected_text by the dictation-mode instruction. The input check
  // throws DictationModeError before anything is sent.
  QString transform(const Json& prompt, const Json& selected_text);
  // Blank text gives "" without a request.
  QString translate_text(const QString& text, const QString& target_language, const QString& source_language = {});

  // ---- steps, exposed for tests ----
  struct AudioPayload {
    QString file_name;
    QByteArray audio;
    QString content_type;
  };
  // {"Authorization": "Bearer <stored key>"}; "openai_key_missing" when blank.
  HttpHeaders _headers() const;
  // The body of a 200 reply as a JSON object; every other reply is an error.
  static Json _check_response(const HttpResponse& response);
  static AudioPayload _audio_payload(const QByteArray& wav_bytes, const QString& wav_path);
  // Seconds of audio in a WAV file; 0.0 when it cannot be read.
  static double _wav_duration(const QString& wav_path);
  // The completed output text of one Responses request.
  QString _response_text(const QString& instructions, const QString& input_text);

 private:
  void _verify_key(const QString& key);
  Json _transcribe_wav(const OpenAITranscriptionRequest& request);
  QString _transform(const Json& prompt, const Json& selected_text);
  // Sends on this thread's session; transport failures become
  // "openai_timeout" or "openai_network_unavailable".
  HttpResponse _send(HttpRequest request);

  SettingsSource _settings;
  const QString _api_base;
  ThreadLocalRequestsSessionPool _http_sessions;
};

}  // namespace pv
