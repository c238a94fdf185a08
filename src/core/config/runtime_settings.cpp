/*
 * Works out where the program and its user data live, and which configuration values and service
 * addresses it runs with. The folder functions rest on the executable's path, the process's first
 * argument and a few environment variables. load_runtime_env layers the values: the embedded
 * record first, then environment files, then process variables, each over the one before, unless
 * the record locks the outside sources out. The service settings at the end are derived from that
 * map at each call. Both loaded results are cached in State, which also holds the test overrides
 * that the lower functions consult first.
 */
#include "core/config/runtime_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <mutex>

#include "core/catalog/assistant_catalog.h"
#include "core/common/cache_registry.h"
#include "core/common/json_writer.h"
#include "core/config/embedded_runtime_config.h"

namespace pv::runtime_settings {
namespace {

// Both lists are in lower case, so a word must be lowered before it is looked up. A word in
// neither list leaves _coerce_bool at its default.
const QStringList TRUE_WORDS = {"1", "true", "yes", "on"};
const QStringList FALSE_WORDS = {"0", "false", "off", "no"};

// Each of these names serves three times: as the process variable, as the key in an environment
// file and as the key in RuntimeValues.
const char* const KEY_APP_ENV = "PARLOVANCE_APP_ENV";
const char* const KEY_SUPABASE_URL = "PARLOVANCE_SUPABASE_URL";
const char* const KEY_SUPABASE_PUBLISHABLE_KEY = "PARLOVANCE_SUPABASE_PUBLISHABLE_KEY";
const char* const KEY_SUPABASE_ANON_KEY = "PARLOVANCE_SUPABASE_ANON_KEY";
const char* const KEY_POLICY_BACKEND_URL = "PARLOVANCE_POLICY_BACKEND_URL";
const char* const KEY_POLICY_BACKEND_PUBLIC_KEY = "PARLOVANCE_POLICY_BACKEND_PUBLIC_KEY";
const char* const KEY_SIGNED_POLICY_URL = "PARLOVANCE_SIGNED_POLICY_URL";
const char* const KEY_TRANSCRIPTION_BROKER_URL = "PARLOVANCE_TRANSCRIPTION_BROKER_URL";
const char* const KEY_SENTRY_DSN = "PARLOVANCE_SENTRY_DSN";
const char* const KEY_BUILD_GIT_COMMIT = "PARLOVANCE_BUILD_GIT_COMMIT";

// Configuration key -> field of the embedded runtime values, in table order.
const std::vector<std::pair<QString, const char*>>& key_fields() {
  // Every field named here must also be written by _load_embedded_runtime_config: load_runtime_env
  // reads it from a const Json with operator[], which requires the key to exist.
  static const std::vector<std::pair<QString, const char*>> table = {
      {KEY_APP_ENV, "app_env"},
      {KEY_SUPABASE_URL, "supabase_url"},
      {KEY_SUPABASE_PUBLISHABLE_KEY, "supabase_publishable_key"},
      {KEY_SUPABASE_ANON_KEY, "supabase_anon_key"},
      {KEY_POLICY_BACKEND_URL, "policy_backend_url"},
      {KEY_POLICY_BACKEND_PUBLIC_KEY, "policy_backend_public_key"},
      {KEY_SIGNED_POLICY_URL, "signed_policy_url"},
      {KEY_TRANSCRIPTION_BROKER_URL, "transcription_broker_url"},
      {KEY_SENTRY_DSN, "sentry_dsn"},
      {KEY_BUILD_GIT_COMMIT, "build_git_commit"},
  };
  return table;
}

// The write-once caches and the test seams share one lock; the values are
// computed outside it and stored whole.
struct State {
  std::mutex lock;
  std::optional<Json> embedded_cache;
  std::optional<RuntimeValues> env_cache;
  RuntimeOverrides overrides;
};

State& state() {
  // Allocated once and never freed, so the pointer captured by the reset callback stays valid
  // until the process ends.
  static State* s = [] {
    auto* created = new State;
    cache_registry::register_reset([created] {
      std::lock_guard guard(created->lock);
      created->embedded_cache.reset();
      created->env_cache.reset();
      created->overrides = {};
    });
    return created;
  }();
  return *s;
}

// Hands out a copy, so callers use it without the lock. The mutex is not recursive: calling this
// while holding it would deadlock.
RuntimeOverrides overrides() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.overrides;
}

bool packaged_marker() {
  // Tests whether an override is present, not its value, so an override of false turns the marker
  // off even in a packaged build.
  if (auto o = overrides().packaged_marker) return *o;
#ifdef PARLOVANCE_PACKAGED_BUILD
  return true;
#else
  return false;
#endif
}

QString executable_path() {
  if (auto o = overrides().executable_path) return *o;
  return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

// Makes the path absolute against the current folder and removes "." and ".." by text alone;
// symbolic links are not resolved. _candidate_env_paths relies on this form to compare two
// folders.
QString absolute_path(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// An unset variable and a blank one both come back empty, so callers need one test for the two.
QString env_text(const char* name) { return qEnvironmentVariable(name).trimmed(); }

bool is_true_word(const QString& raw) { return TRUE_WORDS.contains(raw.trimmed().toLower()); }

QString value_text(const RuntimeValues& values, const char* key) {
  auto it = values.find(QString::fromLatin1(key));
  return it == values.end() ? QString() : it->second.trimmed();
}

// Lets callers append a path that begins with a slash without doubling it.
QString strip_trailing_slashes(QString text) {
  while (text.endsWith('/')) text.chop(1);
  return text;
}

// The later source wins, with an empty value too: "KEY=" in a file blanks what an earlier source
// gave for KEY.
void merge(RuntimeValues& into, const RuntimeValues& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

}  // namespace

// ---- folder layout ----

QString process_entry_path() {
  // Asked at each call, before the static below, so an override still works after the real value
  // has been read.
  if (auto o = overrides().entry_path) return *o;
  // The process's argument list does not change while it runs.
  static const QString entry = [] {
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly)) return QString();
    const QByteArray data = cmdline.readAll();
    // The kernel separates the arguments with zero bytes, so the text up to the first one is the
    // program as it was started. Without such a byte the whole content is taken.
    const qsizetype end = data.indexOf('\0');
    return QFile::decodeName(end < 0 ? data : data.left(end));
  }();
  return entry;
}

bool is_packaged_runtime(const std::optional<QString>& entry_path) {
  // The marker settles it alone, and entry_path is then ignored. Without the marker, an entry
  // ending in ".exe" in any case still counts as packaged.
  if (packaged_marker()) return true;
  const QString entry = entry_path ? *entry_path : process_entry_path();
  return entry.trimmed().toLower().endsWith(QStringLiteral(".exe"));
}

QString _project_root() {
  // An override outranks even the packaged marker, unlike in _runtime_base_dir, which looks at the
  // marker first.
  if (auto o = overrides().project_root) return absolute_path(*o);
  if (packaged_marker()) return QFileInfo(executable_path()).absolutePath();
#ifdef PARLOVANCE_PACKAGED_BUILD
  // A packaged build knows no checkout: its bytes must not depend on where it was built.
  return QFileInfo(executable_path()).absolutePath();
#else
  return absolute_path(QStringLiteral(PARLOVANCE_SOURCE_ROOT));
#endif
}

// Three cases in order: the executable's folder when the marker is set, the folder of an ".exe"
// entry, else the project root. The second uses the path the process was started by, not the
// running binary's.
QString _runtime_base_dir() {
  if (packaged_marker()) return QFileInfo(executable_path()).absolutePath();
  const QString entry = process_entry_path().trimmed();
  // A relative entry is resolved against the current folder: "build/App.exe" started in /work
  // gives /work/build. Since this is done at each call, changing the working folder changes the
  // answer.
  if (entry.toLower().endsWith(QStringLiteral(".exe"))) return QFileInfo(absolute_path(entry)).path();
  return _project_root();
}

QString get_runtime_base_dir() { return _runtime_base_dir(); }

QString get_runtime_package_base_dir() {
  const QString base = _runtime_base_dir();
  if (packaged_marker()) return base;
  const auto has_package = [](const QString& folder) {
    return QFileInfo(QDir(folder).filePath(QStringLiteral("runtime/runtime-manifest.json"))).isFile();
  };
  // One made by hand in the project root is the user's choice over the build's.
  if (has_package(base)) return base;
  // With no manifest in either place the base folder is returned, so a caller cannot take the
  // result as proof that a package exists.
  const QString program_dir = QFileInfo(executable_path()).absolutePath();
  return has_package(program_dir) ? program_dir : base;
}

QString get_program_dir() { return QFileInfo(executable_path()).absolutePath(); }

bool is_development_instance() {
  // Comes before the variable and the entry name, so neither can turn a packaged runtime into a
  // development instance.
  if (is_packaged_runtime()) return false;
  if (is_true_word(qEnvironmentVariable("PARLOVANCE_DEV_INSTANCE"))) return true;
  const QString entry = process_entry_path();
  // Without a slash lastIndexOf gives -1, and mid(0) keeps the whole entry. For "/work/app" it
  // gives 5, and mid(6) leaves "app".
  const QString last = entry.mid(entry.lastIndexOf('/') + 1);
  return last.toLower() == QLatin1String(DEVELOPMENT_ENTRY_NAME);
}

QString _user_data_root(bool prefer_local) {
  const char* order[2] = {"APPDATA", "LOCALAPPDATA"};
  // Only the order changes: the other variable still serves when the preferred one is unset or
  // blank.
  if (prefer_local) std::swap(order[0], order[1]);
  for (const char* name : order) {
    const QString value = env_text(name);
    if (!value.isEmpty()) return value;
  }
  // No Windows-style variables: the XDG folder of the same kind.
  const QString xdg = env_text(prefer_local ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME");
  // The XDG base directory specification has relative paths ignored, so such a value falls through
  // to the home folder.
  if (!xdg.isEmpty() && QFileInfo(xdg).isAbsolute()) return xdg;
  const QString home = env_text("HOME");
  if (!home.isEmpty())
    return QDir(home).filePath(prefer_local ? QStringLiteral(".local/share") : QStringLiteral(".config"));
  // Reached only with none of the variables usable; the data then goes beside the program or into
  // the project root.
  return _runtime_base_dir();
}

QString get_user_data_dir(bool prefer_local) {
  const QString name = QLatin1String(is_development_instance() ? _DEV_APPDATA_DIR_NAME : _APPDATA_DIR_NAME);
  // This only composes the path. Nothing here creates the folder or checks that it exists.
  return QDir(_user_data_root(prefer_local)).filePath(name);
}

// ---- runtime configuration values ----

const std::vector<QString>& configuration_keys() {
  // Built from key_fields, so a key added to that table is also picked up from the process
  // environment.
  static const std::vector<QString> keys = [] {
    std::vector<QString> out;
    for (const auto& [key, field] : key_fields()) out.push_back(key);
    return out;
  }();
  return keys;
}

// Gives any JSON value as text: null becomes empty, strings are trimmed, booleans become "True" or
// "False", and integers, arrays and objects are written out as JSON.
QString _text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return QString::fromStdString(value.get<std::string>()).trimmed();
  if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
  if (value.is_number_float()) return QString::fromStdString(json_writer::python_float_repr(value.get<double>()));
  return QString::fromStdString(json_writer::dump(value)).trimmed();
}

// Lowers the name and keeps only a-z, 0-9, "_" and "-": " My Env!! 2 " becomes "my-env-2".
QString _sanitize_env_name(const Json& raw_value, const QString& default_value) {
  // Each run of other characters becomes one dash. A loop, not a pattern:
  // compiling one costs the start a tenth of a millisecond before its bubble.
  const QString lowered = _text(raw_value).toLower();
  QString name;
  name.reserve(lowered.size());
  bool in_run = false;
  for (const QChar c : lowered) {
    const char16_t u = c.unicode();
    const bool allowed = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
    // Only the first character of a disallowed run adds a dash. A dash in the input is an allowed
    // character and is not merged with it, so "a!-b" gives "a--b".
    if (allowed || !in_run) name += allowed ? c : QChar(u'-');
    in_run = !allowed;
  }
  // Trims dashes from both ends. A name of nothing else, such as "!!!", shrinks to nothing here
  // and yields the default.
  qsizetype start = 0;
  qsizetype end = name.size();
  while (start < end && name[start] == '-') ++start;
  while (end > start && name[end - 1] == '-') --end;
  name = name.mid(start, end - start);
  return name.isEmpty() ? default_value : name;
}

bool _coerce_bool(const Json& value, bool default_value) {
  if (value.is_boolean()) return value.get<bool>();
  // An empty string counts as not set. Other text is trimmed and lowered first, so " Yes " is
  // true, while "maybe" falls through to the default.
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return default_value;
  const QString word = _text(value).toLower();
  if (TRUE_WORDS.contains(word)) return true;
  if (FALSE_WORDS.contains(word)) return false;
  return default_value;
}

Json _load_embedded_runtime_config() {
  auto& s = state();
  {
    // The block releases the lock before the work below, which calls overrides() and so takes the
    // same lock. Two threads may both compute the result; the later store simply replaces the
    // earlier.
    std::lock_guard guard(s.lock);
    if (s.embedded_cache) return *s.embedded_cache;
  }
  Json config = Json::object();
  // Outside a packaged runtime the record is not consulted, and the empty object is cached as a
  // result like any other.
  if (is_packaged_runtime()) {
    const auto o = overrides().build_record;
    const std::optional<Json> record = o ? *o : embedded_runtime_config::EMBEDDED_RUNTIME_CONFIG();
    if (record && record->is_object()) config = *record;
  }
  // contains() is asked first because operator[] on a Json that is not const would insert a null
  // under a missing key.
  auto field = [&config](const char* key) { return config.contains(key) ? config[key] : Json(); };

  Json result = Json::object();
  const QString supabase_url = _text(field("supabase_url"));
  const QString publishable = _text(field("supabase_publishable_key"));
  const QString anon = _text(field("supabase_anon_key"));
  const QString backend_url = _text(field("policy_backend_url"));
  const QString backend_key = _text(field("policy_backend_public_key"));
  // A record naming no backend address or key leaves the result empty, whatever else it holds.
  // load_runtime_env and has_product_services both read an empty object as a build without the
  // product's services.
  if (!(supabase_url.isEmpty() && publishable.isEmpty() && anon.isEmpty() && backend_url.isEmpty() &&
        backend_key.isEmpty())) {
    result["app_env"] = _sanitize_env_name(config.contains("app_env") ? config["app_env"] : Json("prod"));
    result["supabase_url"] = supabase_url;
    result["supabase_publishable_key"] = publishable;
    result["supabase_anon_key"] = anon;
    result["policy_backend_url"] = backend_url;
    result["policy_backend_public_key"] = backend_key;
    result["signed_policy_url"] = _text(field("signed_policy_url"));
    result["transcription_broker_url"] = _text(field("transcription_broker_url"));
    result["sentry_dsn"] = _text(field("sentry_dsn"));
    result["build_git_commit"] = _text(field("build_git_commit")).toLower();
    // A flag missing from the record takes the strict side: no environment file, no process
    // variables, external configuration locked.
    result["allow_env_file"] = _coerce_bool(field("allow_env_file"), false);
    result["allow_process_env"] = _coerce_bool(field("allow_process_env"), false);
    result["lock_external_config"] = _coerce_bool(field("lock_external_config"), true);
  }
  std::lock_guard guard(s.lock);
  s.embedded_cache = result;
  return result;
}

bool _allow_implicit_env_file() {
  return _coerce_bool(Json(qEnvironmentVariable("PARLOVANCE_ALLOW_ENV_FILE").toStdString()), false);
}

// The order is the order of merging, so a later path wins: a key set in all of them ends with the
// project root's value, and the explicitly named file has the lowest rank.
std::vector<QString> _candidate_env_paths(bool allow_implicit_env_file) {
  std::vector<QString> paths;
  const QString explicit_file = env_text("PARLOVANCE_ENV_FILE");
  if (!explicit_file.isEmpty()) paths.push_back(absolute_path(explicit_file));
  if (!allow_implicit_env_file) return paths;
  const QString base = absolute_path(_runtime_base_dir());
  const QString root = absolute_path(_project_root());
  paths.push_back(QDir(base).filePath(QLatin1String(_ENV_FILENAME)));
  // When both folders are the same, the file is listed once and not parsed twice.
  if (base != root) paths.push_back(QDir(root).filePath(QLatin1String(_ENV_FILENAME)));
  return paths;
}

RuntimeValues _parse_env_file(const QString& path) {
  if (QFileInfo(path).isDir())
    throw EnvFileError("env_file_unreadable", "Environment file is a folder: " + path.toStdString());
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw EnvFileError("env_file_unreadable", "Environment file cannot be read: " + path.toStdString());
  const QByteArray bytes = file.readAll();
  // readAll returns whatever it got before a failure, so only error() tells a partial read from a
  // complete one.
  if (file.error() != QFileDevice::NoError)
    throw EnvFileError("env_file_unreadable", "Environment file cannot be read: " + path.toStdString());
  // A byte-order mark stays part of the first key.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  const QString text = decoder(bytes);
  // The decoder replaces bad bytes and goes on, so the error has to be asked for after decoding.
  if (decoder.hasError())
    throw EnvFileError("env_file_not_utf8", "Environment file is not UTF-8: " + path.toStdString());

  static const QRegularExpression line_break(QStringLiteral("\r\n|\r|\n"));
  RuntimeValues values;
  for (const QString& raw : text.split(line_break)) {
    const QString line = raw.trimmed();
    // "#" opens a comment only at the start of a line: "A=1 # x" gives A the value "1 # x".
    if (line.isEmpty() || line.startsWith('#')) continue;
    // The first "=" splits the line, so "A=b=c" gives A the value "b=c". A line without one is
    // skipped silently.
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) continue;
    const QString key = line.left(eq).trimmed();
    QString value = line.mid(eq + 1).trimmed();
    if (key.isEmpty()) continue;
    // One matching pair of quotes is removed, after the trimming, so spaces inside the quotes
    // survive. The size test keeps a lone quote character from counting as both ends.
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
      value = value.mid(1, value.size() - 2);
    // A key repeated in the file keeps its last value.
    values[key] = value;
  }
  return values;
}

RuntimeValues _load_external_runtime_values(bool allow_env_file, bool allow_process_env) {
  RuntimeValues values;
  if (allow_env_file) {
    for (const QString& path : _candidate_env_paths(_allow_implicit_env_file())) {
      // A file that does not exist is passed over, but one that exists and cannot be read or
      // decoded throws out of the whole load.
      if (!path.isEmpty() && QFileInfo::exists(path)) merge(values, _parse_env_file(path));
    }
  } else {
    // The flag governs only the files found by folder: one named in PARLOVANCE_ENV_FILE is read
    // here as well.
    const QString explicit_file = env_text("PARLOVANCE_ENV_FILE");
    if (!explicit_file.isEmpty()) {
      const QString path = absolute_path(explicit_file);
      if (QFileInfo::exists(path)) merge(values, _parse_env_file(path));
    }
  }
  // Merged last, so a process variable outranks the same key in a file.
  if (allow_process_env) {
    for (const QString& key : configuration_keys()) {
      const QByteArray name = key.toLatin1();
      if (!qEnvironmentVariableIsSet(name.constData())) continue;
      const QString raw = qEnvironmentVariable(name.constData());
      // An empty variable leaves the file's value standing, whereas an empty entry in a later file
      // would replace it.
      if (raw.isEmpty()) continue;
      values[key] = raw.trimmed();
    }
  }
  return values;
}

// Stores the result only after everything has loaded. If a file throws, nothing is cached and the
// next call reads the sources again.
RuntimeValues load_runtime_env() {
  auto& s = state();
  {
    std::lock_guard guard(s.lock);
    if (s.env_cache) return *s.env_cache;
  }
  const Json embedded = _load_embedded_runtime_config();
  RuntimeValues values;
  if (!embedded.empty()) {
    // With a record every configuration key is present, if only as empty text. Without one, a key
    // appears only if some outside source gave it, hence the lookups by find() and value_text.
    for (const auto& [key, field] : key_fields()) values[key] = _text(embedded[field]);
    // A locked record ends the matter here: environment files and process variables are not even
    // read.
    if (!embedded["lock_external_config"].get<bool>()) {
      merge(values, _load_external_runtime_values(embedded["allow_env_file"].get<bool>(),
                                                  embedded["allow_process_env"].get<bool>()));
    }
  } else {
    // Both flags are open here, yet the files in the base and project folders still need
    // PARLOVANCE_ALLOW_ENV_FILE.
    merge(values, _load_external_runtime_values(true, true));
  }
  std::lock_guard guard(s.lock);
  s.env_cache = values;
  return values;
}

QString get_app_env(const QString& default_value) {
  const RuntimeValues values = load_runtime_env();
  auto it = values.find(QString::fromLatin1(KEY_APP_ENV));
  if (it == values.end() || it->second.isEmpty()) return default_value;
  // The default is passed on because a value of only spaces or punctuation passes the test above
  // and is emptied by the cleaning.
  return _sanitize_env_name(Json(it->second.trimmed().toLower().toStdString()), default_value);
}

// ---- service endpoint settings ----

ObservabilitySettings get_desktop_observability_settings() {
  const RuntimeValues values = load_runtime_env();
  // The commit is lowered again because it may come from a file or a process variable, not only
  // from the record, where it is lowered already.
  return {value_text(values, KEY_SENTRY_DSN), get_app_env(), value_text(values, KEY_BUILD_GIT_COMMIT).toLower()};
}

// Only a packaged build reads its record, and only one that names a backend.
bool has_product_services() { return !_load_embedded_runtime_config().empty(); }

BrokerSettings get_transcription_broker_settings() {
  const RuntimeValues values = load_runtime_env();
  // A configured address is enough by itself. The built-in ones are used only when it is empty and
  // the build has the product's services.
  const QString configured = value_text(values, KEY_TRANSCRIPTION_BROKER_URL);
  // Only a build with the product's services knows its broker.
  if (configured.isEmpty() && !has_product_services()) return {};
  const QString fallback = QLatin1String(get_app_env() == QLatin1String("dev") ? _DEV_TRANSCRIPTION_BROKER_URL
                                                                               : _DEFAULT_TRANSCRIPTION_BROKER_URL);
  // The slashes go before the paths are added, so an address given with a trailing slash yields
  // the same endpoints as one without.
  const QString base = strip_trailing_slashes(configured.isEmpty() ? fallback : configured);
  return {base, base + "/transcribe", base + "/assistant", base + "/meeting", base + "/quota"};
}

bool has_transcription_broker() { return !get_transcription_broker_settings().base_url.isEmpty(); }

bool has_update_service() {
  // get_signed_policy_settings reports incomplete or missing configuration by throwing; for this
  // question that is simply a no.
  try {
    return !get_signed_policy_settings().policy_url.isEmpty();
  } catch (const RuntimeConfigError&) {
    return false;
  }
}

SignedPolicySettings get_signed_policy_settings() {
  const RuntimeValues values = load_runtime_env();
  const QString supabase_url = value_text(values, KEY_SUPABASE_URL);
  QString supabase_key = value_text(values, KEY_SUPABASE_PUBLISHABLE_KEY);
  // The publishable key is preferred; the older kind is used only when it is empty.
  if (supabase_key.isEmpty()) supabase_key = value_text(values, KEY_SUPABASE_ANON_KEY);
  const QString backend_url = value_text(values, KEY_POLICY_BACKEND_URL);
  const QString backend_key = value_text(values, KEY_POLICY_BACKEND_PUBLIC_KEY);
  const QString explicit_url = value_text(values, KEY_SIGNED_POLICY_URL);

  // Address and key fall back to the Supabase values separately, so a backend address may be
  // paired with the Supabase key.
  const QString base = backend_url.isEmpty() ? supabase_url : backend_url;
  const QString key = backend_key.isEmpty() ? supabase_key : backend_key;
  // True when nothing but the Supabase values is in play. Only then must address and key come
  // together: exactly one of them throws, while both or neither pass on.
  const bool direct = backend_url.isEmpty() && backend_key.isEmpty() && explicit_url.isEmpty();
  if (direct && (base.isEmpty() != key.isEmpty())) {
    throw RuntimeConfigError("runtime_config_incomplete",
                             "PARLOVANCE_SUPABASE_URL and either PARLOVANCE_SUPABASE_PUBLISHABLE_KEY or "
                             "PARLOVANCE_SUPABASE_ANON_KEY must be set when using the Supabase runtime configuration.");
  }
  // A build without the product's services given no address has no policy
  // service: nothing is asked of any host, and the update check says so.
  if (base.isEmpty() && explicit_url.isEmpty() && !has_product_services()) return {key, QString(), get_app_env()};
  // Reached, for instance, by a build whose record has a backend key but no address of either
  // kind.
  if (base.isEmpty()) {
    throw RuntimeConfigError("runtime_config_missing",
                             "Missing runtime backend configuration. Provide either PARLOVANCE_POLICY_BACKEND_URL, or "
                             "PARLOVANCE_SUPABASE_URL with PARLOVANCE_SUPABASE_PUBLISHABLE_KEY or the legacy "
                             "PARLOVANCE_SUPABASE_ANON_KEY value.");
  }
  // An explicit address is used as it stands; only the derived one is stripped and given the fixed
  // path.
  const QString policy_url =
      explicit_url.isEmpty() ? strip_trailing_slashes(base) + QLatin1String(SIGNED_POLICY_PATH) : explicit_url;
  return {key, policy_url, get_app_env()};
}

// Replaces the overrides and empties both caches under one lock, so no value computed from the old
// overrides is served from a cache afterwards.
void set_overrides_for_testing(const RuntimeOverrides& o) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.overrides = o;
  s.embedded_cache.reset();
  s.env_cache.reset();
}

namespace {

// The user's own assistant model record sits in the user's data folder.
[[maybe_unused]] const bool user_record_folder_named = [] {
  // The variable exists so that its initializer runs when the program loads. A function is handed
  // over, not a path, so the folder is worked out when it is called.
  assistant_catalog::set_user_record_folder([] { return get_user_data_dir(); });
  return true;
}();

}  // namespace

}  // namespace pv::runtime_settings
