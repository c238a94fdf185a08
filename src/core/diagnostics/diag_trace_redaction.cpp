// Redaction of trace payloads and free log text.
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <string>

#include "core/common/json_writer.h"
#include "core/diagnostics/diag_text.h"
#include "core/diagnostics/diag_trace.h"

namespace pv::diag_trace {
namespace {

const std::array<const char*, 13> _SENSITIVE_KEY_PARTS = {"access_token",
                                                          "api_key",
                                                          "apikey",
                                                          "authorization",
                                                          "password",
                                                          "private_key",
                                                          "refresh_token",
                                                          "secret",
                                                          "service_role",
                                                          "supabase_anon_key",
                                                          "supabase_publishable_key",
                                                          "token",
                                                          "x_api_key"};

const std::array<const char*, 15> _USER_CONTENT_KEYS = {
    "content",  "pending_text",    "pending_text_result", "prompt",          "prompt_text",
    "raw_text", "recognized_text", "result_text",         "segments",        "source_text",
    "text",     "transcript",      "transcription",       "translated_text", "translation"};
const std::array<const char*, 6> _USER_CONTENT_SUFFIXES = {"_content", "_prompt",     "_segments",
                                                           "_text",    "_transcript", "_translation"};
const std::array<const char*, 14> _PATH_KEYS = {
    "cleanup_dir", "config_file",   "config_path", "file_path",  "lock_path",  "model_path",  "output_path",
    "path",        "prepared_path", "save_path",   "server_dir", "server_exe", "source_path", "target_path"};
const std::array<const char*, 3> _PATH_SUFFIXES = {"_dir", "_file", "_path"};
const std::array<const char*, 3> _FILENAME_KEYS = {"file_name", "filename", "source_name"};
const std::array<const char*, 6> CORRELATION_KEYS = {"action_id",        "cause_event_id", "job_id",
                                                     "related_event_id", "request_id",     "run_id"};

// Folders of the user named in free text by their variable, in replacement
// order: the profile first, so folders inside it read relative to it.
struct FolderVariable {
  const char* name;
  const char* placeholder;
};
const std::array<FolderVariable, 12> FOLDER_VARIABLES = {{
    {"USERPROFILE", "%USERPROFILE%"},
    {"HOME", "$HOME"},
    {"LOCALAPPDATA", "%LOCALAPPDATA%"},
    {"APPDATA", "%APPDATA%"},
    {"XDG_CONFIG_HOME", "$XDG_CONFIG_HOME"},
    {"XDG_DATA_HOME", "$XDG_DATA_HOME"},
    {"XDG_CACHE_HOME", "$XDG_CACHE_HOME"},
    {"XDG_STATE_HOME", "$XDG_STATE_HOME"},
    {"XDG_RUNTIME_DIR", "$XDG_RUNTIME_DIR"},
    {"TEMP", "%TEMP%"},
    {"TMP", "%TMP%"},
    {"TMPDIR", "$TMPDIR"},
}};

constexpr auto UNICODE_CI = QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;

const QRegularExpression& key_token_pattern() {
  static const QRegularExpression re(QStringLiteral(R"(\b[A-Z0-9]{4,}(?:-[A-Z0-9]{4,}){1,}\b)"), UNICODE_CI);
  return re;
}
const QRegularExpression& long_secret_pattern() {
  static const QRegularExpression re(QStringLiteral(R"(\b(?=[A-Z0-9]{24,}\b)(?=.*[A-Z])(?=.*\d)[A-Z0-9]{24,}\b)"),
                                     UNICODE_CI);
  return re;
}
const QRegularExpression& windows_path_pattern() {
  static const QRegularExpression re(QStringLiteral(R"((?i)\b[A-Z]:[\\/][^\r\n"'<>|]*)"),
                                     QRegularExpression::UseUnicodePropertiesOption);
  return re;
}
// An absolute POSIX path of two or more components, or a "~/" path, that
// starts a word: at the text start or after a blank, quote, "=", "(", "[",
// ",", ";" or ":" (so URL paths after a host name stay, while "failed
// at:/home/..." does not). Like a drive path it runs to the end of the line
// or a quote, "<", ">" or "|".
const QRegularExpression& posix_path_pattern() {
  static const QRegularExpression re(QStringLiteral(R"((?<![^\s"'=(\[,;:])(?:~/|/[^\s/"'<>|]+/)[^\r\n"'<>|]*)"),
                                     QRegularExpression::UseUnicodePropertiesOption);
  return re;
}
// A file URL names a local path whatever its host part: it becomes one path
// marker as a whole.
const QRegularExpression& file_url_pattern() {
  static const QRegularExpression re(QStringLiteral(R"((?i)\bfile:(?://[^/\s"'<>|]*)?/[^\r\n"'<>|]*)"),
                                     QRegularExpression::UseUnicodePropertiesOption);
  return re;
}
// API keys that begin with a provider's tag ("sk-proj-...", "sk_live_...",
// "sb_secret_...") and mix "_" and "-" into the rest, which the dash-group
// and long-run patterns do not take as one token.
const QRegularExpression& tagged_key_pattern() {
  static const QRegularExpression re(QStringLiteral(R"((?<![A-Za-z0-9])(?:sk|rk|sb)[-_][A-Za-z0-9_-]{12,})"));
  return re;
}
const QRegularExpression& provider_request_pattern() {
  static const QRegularExpression re(QStringLiteral(R"(\Areq_[A-Za-z0-9_-]{1,116}\z)"));
  return re;
}
const QRegularExpression& correlation_id_pattern() {
  static const QRegularExpression re(
      QStringLiteral(R"(\A(?:[0-9a-f]{32}|[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12})\z)"));
  return re;
}
const QRegularExpression& extension_pattern() {
  static const QRegularExpression re(QStringLiteral(R"(\A\.[a-z0-9._-]+\z)"));
  return re;
}
const QRegularExpression& drive_prefix_pattern() {
  static const QRegularExpression re(QStringLiteral(R"(\A(?:[A-Za-z]:|\\\\[^\\]+\\[^\\]+))"));
  return re;
}

template <std::size_t N>
bool in(const std::array<const char*, N>& table, const std::string& key) {
  return std::any_of(table.begin(), table.end(), [&](const char* k) { return key == k; });
}
template <std::size_t N>
bool ends_with_any(const std::array<const char*, N>& table, const std::string& key) {
  return std::any_of(table.begin(), table.end(), [&](const char* s) { return key.ends_with(s); });
}

// Python's str() of a scalar: the text a free-text rule sees.
QString value_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
  if (value.is_number_float()) return QString::fromStdString(json_writer::python_float_repr(value.get<double>()));
  return QString::fromStdString(json_writer::dump(value));
}

}  // namespace

}  // namespace pv::diag_trace

namespace pv::diag_text {
QString replace_each_match(const QString& text, const QRegularExpression& re,
                           const std::function<QString(const QRegularExpressionMatch&)>& replacement) {
  QString out;
  qsizetype last = 0;
  auto it = re.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    out += QStringView(text).mid(last, m.capturedStart() - last);
    out += replacement(m);
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}
}  // namespace pv::diag_text

namespace pv::diag_trace {

std::string _normalized_key(std::string_view key) {
  QString k = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())).trimmed().toLower();
  k.replace('-', '_');
  return k.toStdString();
}

bool _is_user_content_key(const std::string& k) {
  return in(_USER_CONTENT_KEYS, k) || ends_with_any(_USER_CONTENT_SUFFIXES, k);
}
bool _is_path_key(const std::string& k) { return in(_PATH_KEYS, k) || ends_with_any(_PATH_SUFFIXES, k); }
bool _is_filename_key(const std::string& k) { return in(_FILENAME_KEYS, k); }
bool _is_secret_key(const std::string& k) {
  return std::any_of(_SENSITIVE_KEY_PARTS.begin(), _SENSITIVE_KEY_PARTS.end(),
                     [&](const char* part) { return k.find(part) != std::string::npos; });
}

QString _redacted_with_extension(const QString& prefix, const Json& value) {
  QString text = value_text(value).trimmed();
  if (text.isEmpty()) return {};
  text.replace('/', '\\');
  const auto drive = drive_prefix_pattern().match(text);
  const QString rest = drive.hasMatch() ? text.mid(drive.capturedEnd()) : text;
  const QString component = rest.mid(rest.lastIndexOf('\\') + 1);
  const qsizetype dot = component.lastIndexOf('.');
  QString extension;
  if (dot >= 0) {
    const bool only_dots_before =
        std::all_of(component.begin(), component.begin() + dot, [](QChar c) { return c == '.'; });
    if (!only_dots_before) extension = component.mid(dot).toLower();
  }
  if (!extension.isEmpty() && extension.size() <= 16 && extension_pattern().match(extension).hasMatch())
    return prefix + ":" + extension + ">";
  return prefix + ">";
}

Json _redact_path_value(const Json& value, bool filename_only) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = _redact_path_value(it.value(), filename_only);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(_redact_path_value(item, filename_only));
    return out;
  }
  if (value.is_string()) {
    const QString prefix = QLatin1String(filename_only ? _REDACTED_FILENAME_PREFIX : _REDACTED_PATH_PREFIX);
    return _redacted_with_extension(prefix, value).toStdString();
  }
  return value;
}

QString _sanitize_string(const QString& text) {
  QString out = text;
  out.replace(tagged_key_pattern(), QLatin1String(_REDACTED));
  out.replace(key_token_pattern(), QLatin1String(_REDACTED));
  out.replace(long_secret_pattern(), QLatin1String(_REDACTED));
  return out;
}

QString sanitize_log_text(const QString& value) {
  QString text = _sanitize_string(value);
  const QString path_prefix = QLatin1String(_REDACTED_PATH_PREFIX);
  auto to_marker = [&](const QRegularExpressionMatch& m) {
    return _redacted_with_extension(path_prefix, Json(m.captured().toStdString()));
  };
  text = diag_text::replace_each_match(text, file_url_pattern(), to_marker);
  text = diag_text::replace_each_match(text, windows_path_pattern(), to_marker);
  text = diag_text::replace_each_match(text, posix_path_pattern(), to_marker);
  for (const auto& folder : FOLDER_VARIABLES) {
    const QString dir = qEnvironmentVariable(folder.name).trimmed();
    // A bare root would turn every separator into the placeholder.
    if (dir.size() < 2 || dir == QLatin1String("//")) continue;
    const QString placeholder = QLatin1String(folder.placeholder);
    text.replace(dir, placeholder);
    QString slashed = dir;
    slashed.replace('\\', '/');
    text.replace(slashed, placeholder);
  }
  return text;
}

QString sanitize_log_text(const Json& value) { return sanitize_log_text(value_text(value)); }

QString sanitize_log_text_or_placeholder(const QString& text) noexcept {
  try {
    return sanitize_log_text(text);
  } catch (...) {
    return QLatin1String(REDACTION_FAILED_PLACEHOLDER);
  }
}

Json sanitize_trace_payload(const Json& value, std::string_view key_name) {
  const std::string k = _normalized_key(key_name);
  if (k == "provider_request_id") {
    if (value.is_string() &&
        provider_request_pattern().match(QString::fromStdString(value.get<std::string>())).hasMatch())
      return value;
    return _REDACTED;
  }
  if (k == "has_text" && value.is_boolean()) return value;
  if (in(CORRELATION_KEYS, k) && value.is_string()) {
    if (correlation_id_pattern().match(QString::fromStdString(value.get<std::string>())).hasMatch()) return value;
    return _REDACTED;
  }
  if (!k.empty()) {
    if (_is_user_content_key(k)) return _REDACTED_USER_CONTENT;
    if (_is_filename_key(k)) return _redact_path_value(value, true);
    if (_is_path_key(k)) return _redact_path_value(value, false);
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string nk = _normalized_key(it.key());
      out[it.key()] = _is_secret_key(nk) ? Json(_REDACTED) : sanitize_trace_payload(it.value(), nk);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sanitize_trace_payload(item));
    return out;
  }
  if (value.is_string()) return sanitize_log_text(QString::fromStdString(value.get<std::string>())).toStdString();
  return value;
}

}  // namespace pv::diag_trace
