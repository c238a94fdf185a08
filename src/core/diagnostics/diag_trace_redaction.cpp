// Redaction of trace payloads and free log text.
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/common/json_writer.h"
#include "core/diagnostics/diag_text.h"
#include "core/diagnostics/diag_trace.h"

namespace pv::diag_trace {
namespace {

const std::array<std::string_view, 13> _SENSITIVE_KEY_PARTS = {"access_token",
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

const std::array<std::string_view, 15> _USER_CONTENT_KEYS = {
    "content",  "pending_text",    "pending_text_result", "prompt",          "prompt_text",
    "raw_text", "recognized_text", "result_text",         "segments",        "source_text",
    "text",     "transcript",      "transcription",       "translated_text", "translation"};
const std::array<std::string_view, 6> _USER_CONTENT_SUFFIXES = {"_content", "_prompt",     "_segments",
                                                                "_text",    "_transcript", "_translation"};
const std::array<std::string_view, 14> _PATH_KEYS = {
    "cleanup_dir", "config_file",   "config_path", "file_path",  "lock_path",  "model_path",  "output_path",
    "path",        "prepared_path", "save_path",   "server_dir", "server_exe", "source_path", "target_path"};
const std::array<std::string_view, 3> _PATH_SUFFIXES = {"_dir", "_file", "_path"};
const std::array<std::string_view, 3> _FILENAME_KEYS = {"file_name", "filename", "source_name"};
const std::array<std::string_view, 6> CORRELATION_KEYS = {"action_id",        "cause_event_id", "job_id",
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
// The rest of a path: it runs on through a token already replaced in it,
// so no folder after a key-shaped name stays in clear.
constexpr QLatin1String PATH_REST(R"([^\r\n"'<>|]*(?:<redacted>[^\r\n"'<>|]*)*)");
const QRegularExpression& windows_path_pattern() {
  static const QRegularExpression re(QStringLiteral(R"((?i)\b[A-Z]:[\\/])") + PATH_REST,
                                     QRegularExpression::UseUnicodePropertiesOption);
  return re;
}
// An absolute POSIX path of two or more components, or a "~/" path, that
// starts a word: at the text start or after a blank, quote, "=", "(", "[",
// ",", ";" or ":" (so URL paths after a host name stay, while "failed
// at:/home/..." does not). Like a drive path it runs to the end of the line
// or a quote, "<", ">" or "|", and on through a replaced token.
const QRegularExpression& posix_path_pattern() {
  static const QRegularExpression re(
      QStringLiteral(R"((?<![^\s"'=(\[,;:])(?:~/|/(?=[^\s/"'<>|]|<redacted>)[^\s/"'<>|]*(?:<redacted>[^\s/"'<>|]*)*/))") +
          PATH_REST,
      QRegularExpression::UseUnicodePropertiesOption);
  return re;
}
// A file URL names a local path whatever its host part: it becomes one path
// marker as a whole.
const QRegularExpression& file_url_pattern() {
  static const QRegularExpression re(QStringLiteral(R"((?i)\bfile:(?://[^/\s"'<>|]*)?/)") + PATH_REST,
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
const QRegularExpression& drive_prefix_pattern() {
  static const QRegularExpression re(QStringLiteral(R"(\A(?:[A-Za-z]:|\\\\[^\\]+\\[^\\]+))"));
  return re;
}

// Cheap tests that a text cannot hold a match of a pattern, so that most
// texts skip the pattern: each asks for something every match contains.

// "sk", "rk" or "sb", then "-" or "_", then at least 12 more characters.
bool may_hold_tagged_key(const QString& text) {
  for (qsizetype i = 0; i + 14 < text.size(); ++i) {
    const QChar a = text[i], b = text[i + 1], c = text[i + 2];
    if ((c == '-' || c == '_') && ((a == 's' && (b == 'k' || b == 'b')) || (a == 'r' && b == 'k'))) return true;
  }
  return false;
}

// A run of 24 characters that may be letters or digits under Unicode case
// folding: any character beyond ASCII counts.
bool may_hold_long_secret(const QString& text) {
  int run = 0;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool alnum = u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    run = alnum ? run + 1 : 0;
    if (run >= 24) return true;
  }
  return false;
}

// A drive ("C:") or a share ("\\server\share") at the start.
bool may_start_with_drive(const QString& text) {
  return (text.size() >= 2 && text[1] == ':') || text.startsWith(QLatin1String("\\\\"));
}

// ".", then one or more of a-z, 0-9, ".", "_", "-".
bool is_extension_shape(const QString& text) {
  if (text.size() < 2 || text[0] != '.') return false;
  return std::all_of(text.begin() + 1, text.end(), [](QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-';
  });
}

// The user's folders as free text may name them, read from the environment
// once for all the texts of one payload.
class UserFolders {
 public:
  struct Replacement {
    QString text;
    QString placeholder;
  };
  const std::vector<Replacement>& replacements() {
    if (_read) return _replacements;
    _read = true;
    for (const auto& folder : FOLDER_VARIABLES) {
      const QString dir = qEnvironmentVariable(folder.name).trimmed();
      // A bare root would turn every separator into the placeholder.
      if (dir.size() < 2 || dir == QLatin1String("//")) continue;
      const QString placeholder = QLatin1String(folder.placeholder);
      QString slashed = dir;
      slashed.replace('\\', '/');
      _replacements.push_back({dir, placeholder});
      _replacements.push_back({slashed, placeholder});
    }
    return _replacements;
  }

 private:
  bool _read = false;
  std::vector<Replacement> _replacements;
};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, const std::string& key) {
  return std::any_of(table.begin(), table.end(), [&](std::string_view k) { return key == k; });
}
template <std::size_t N>
bool ends_with_any(const std::array<std::string_view, N>& table, const std::string& key) {
  return std::any_of(table.begin(), table.end(), [&](std::string_view s) { return key.ends_with(s); });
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
  const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // What trimmed() and toLower() do to ASCII text.
    const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
    while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
    std::string k(key);
    for (char& c : k) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == '-') c = '_';
    }
    return k;
  }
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
                     [&](std::string_view part) { return k.find(part) != std::string::npos; });
}

QString _redacted_with_extension(const QString& prefix, const Json& value) {
  QString text = value_text(value).trimmed();
  if (text.isEmpty()) return {};
  text.replace('/', '\\');
  QString rest = text;
  if (may_start_with_drive(text)) {
    const auto drive = drive_prefix_pattern().match(text);
    if (drive.hasMatch()) rest = text.mid(drive.capturedEnd());
  }
  const QString component = rest.mid(rest.lastIndexOf('\\') + 1);
  const qsizetype dot = component.lastIndexOf('.');
  QString extension;
  if (dot >= 0) {
    const bool only_dots_before =
        std::all_of(component.begin(), component.begin() + dot, [](QChar c) { return c == '.'; });
    if (!only_dots_before) extension = component.mid(dot).toLower();
  }
  if (!extension.isEmpty() && extension.size() <= 16 && is_extension_shape(extension))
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
  if (may_hold_tagged_key(out)) out.replace(tagged_key_pattern(), QLatin1String(_REDACTED));
  if (out.contains('-')) out.replace(key_token_pattern(), QLatin1String(_REDACTED));
  if (may_hold_long_secret(out)) out.replace(long_secret_pattern(), QLatin1String(_REDACTED));
  return out;
}

namespace {

QString clean_free_text(const QString& value, UserFolders& folders) {
  QString text = _sanitize_string(value);
  const QString path_prefix = QLatin1String(_REDACTED_PATH_PREFIX);
  auto to_marker = [&](const QRegularExpressionMatch& m) {
    return _redacted_with_extension(path_prefix, Json(m.captured().toStdString()));
  };
  // A file URL and a drive path hold ":/" or ":\", a POSIX path a "/".
  const auto drive_separator = [&] {
    return text.contains(QLatin1String(":/")) || text.contains(QLatin1String(":\\"));
  };
  if (text.contains(QLatin1String(":/"))) text = diag_text::replace_each_match(text, file_url_pattern(), to_marker);
  if (drive_separator()) text = diag_text::replace_each_match(text, windows_path_pattern(), to_marker);
  if (text.contains('/')) text = diag_text::replace_each_match(text, posix_path_pattern(), to_marker);
  // No folder of two or more characters fits in a shorter text.
  if (text.size() < 2) return text;
  for (const auto& r : folders.replacements()) text.replace(r.text, r.placeholder);
  return text;
}

}  // namespace

QString sanitize_log_text(const QString& value) {
  UserFolders folders;
  return clean_free_text(value, folders);
}

QString sanitize_log_text(const Json& value) { return sanitize_log_text(value_text(value)); }

QString sanitize_log_text_or_placeholder(const QString& text) noexcept {
  try {
    return sanitize_log_text(text);
  } catch (...) {
    return QLatin1String(REDACTION_FAILED_PLACEHOLDER);
  }
}

namespace {

Json clean_value(const Json& value, std::string_view key_name, UserFolders& folders) {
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
      out[it.key()] = _is_secret_key(nk) ? Json(_REDACTED) : clean_value(it.value(), nk, folders);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(clean_value(item, {}, folders));
    return out;
  }
  if (value.is_string())
    return clean_free_text(QString::fromStdString(value.get_ref<const std::string&>()), folders).toStdString();
  return value;
}

}  // namespace

Json sanitize_trace_payload(const Json& value, std::string_view key_name) {
  UserFolders folders;
  return clean_value(value, key_name, folders);
}

}  // namespace pv::diag_trace
