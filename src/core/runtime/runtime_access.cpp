// RuntimeAccessManager: error type, folders, manifest, boot trace and the two
// entry points (layout resolution and the pre-launch check).
#include "core/runtime/runtime_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>

#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_files.h"
#include "core/runtime/runtime_access_detail.h"
#include "platform/executables.h"

namespace pv {

using namespace runtime_access;
using namespace runtime_access::detail;
using json::member;

// An empty reason becomes "runtime_unavailable", so each error carries a code that callers can
// test. Null diagnostics leave the attributes an empty object instead of storing a null under the
// key.
RuntimeAccessError::RuntimeAccessError(const std::string& message, const std::string& reason, std::exception_ptr cause,
                                       Json parlovance_diagnostics, std::source_location where)
    : Error(reason.empty() ? "runtime_unavailable" : reason, message,
            parlovance_diagnostics.is_null() ? Json::object()
                                             : Json{{"parlovance_diagnostics", std::move(parlovance_diagnostics)}},
            std::move(cause), where) {}

Json RuntimeAccessError::parlovance_diagnostics() const { return json::member(attributes(), "parlovance_diagnostics"); }

// A raw layout returns early with just its three path entries. For other modes the turbo model
// path and the compute name appear only when set, so a reader must expect those keys to be absent.
Json RuntimeLayout::to_dict() const {
  if (mode == QLatin1String("raw")) return Json{{"mode", mode}, {"server_dir", server_dir}, {"server_exe", server_exe}};
  Json out{{"server_dir", server_dir}, {"server_exe", server_exe}, {"mode", mode}};
  if (turbo_model_path) out["turbo_model_path"] = *turbo_model_path;
  if (!server_compute.isEmpty()) out["server_compute"] = server_compute;
  return out;
}

namespace runtime_access {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. A missing or unreadable runtime is not in it: "runtime_missing" and
// "runtime_access_denied" do not count as integrity failures.
const std::vector<std::string>& RUNTIME_INTEGRITY_FAILURE_REASONS() {
  static const std::vector<std::string> reasons{"runtime_bundle_invalid", "runtime_integrity_violation",
                                                "runtime_manifest_invalid"};
  return reasons;
}

// The cast finds the error by its real type, so it may be passed as a plain std::exception. Errors
// of other types give false, whatever their message says.
bool is_runtime_integrity_failure(const std::exception& error) {
  const auto* runtime_error = dynamic_cast<const RuntimeAccessError*>(&error);
  if (runtime_error == nullptr) return false;
  const auto& reasons = RUNTIME_INTEGRITY_FAILURE_REASONS();
  return std::find(reasons.begin(), reasons.end(), runtime_error->reason()) != reasons.end();
}

// Read from the environment at each call, not cached. " TRUE " switches the trace on after
// trimming and lowering; "2" or an unset variable leaves it off.
bool _runtime_trace_enabled() {
  const QString value = text_utils::lower(text_utils::trimmed(qEnvironmentVariable("PARLOVANCE_BOOT_TRACE")));
  return value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("yes") ||
         value == QLatin1String("on");
}

// Tracing must not disturb the resolution it reports on: whatever fails in here is swallowed,
// since an exception leaving a noexcept function would end the program. Callers still build the
// message text before the call, even with the trace off.
void _runtime_trace(const QString& message) noexcept {
  try {
    if (!_runtime_trace_enabled()) return;
    diag_files::append_in_folder(runtime_settings::get_user_data_dir(true), QLatin1String(BOOT_TRACE_FILENAME),
                                 diag_files::local_stamp() + ' ' + message.toUtf8() + '\n');
  } catch (...) {
  }
}

namespace detail {

// The check avoids a doubled slash when dir already ends in one, as the file system root does: "/"
// and "runtime" give "/runtime".
QString join(const QString& dir, const QString& name) {
  if (dir.endsWith(u'/')) return dir + name;
  return dir + u'/' + name;
}

// A value that tests empty reads as 0 before its type is looked at. Otherwise a list, a record or
// text that is no integer throws a plain Error, which the caller must turn into its own failure.
std::int64_t integer_of(const Json& value) {
  if (loose_value::tests_empty(value)) return 0;
  if (value.is_array() || value.is_object())
    throw Error("invalid_integer", "A list or record cannot be read as an integer.");
  const auto reading = loose_value::integer_reading(value);
  if (!reading)
    throw Error("invalid_integer", "invalid literal for int(): " + loose_value::display_text(value).toStdString());
  return *reading;
}

// Turns a path written with either kind of separator into one relative to the bundle:
// "\bin\server\" becomes "bin/server". Segments such as ".." are left as they are.
QString forward_relpath(QString path) {
  path.replace(u'\\', u'/');
  while (path.startsWith(u'/')) path.remove(0, 1);
  while (path.endsWith(u'/')) path.chop(1);
  return path;
}

// Gives one spelling per path so that entries can be compared as text: "bin\.\server.exe" and
// "/bin/server.exe" both become "bin/server.exe". The disk is not consulted, and a leading ".."
// remains.
QString normalized_relpath(const Json& value) {
  return QDir::cleanPath(forward_relpath(loose_value::text_form(value)));
}

// Expects a t0 taken from wall_seconds(). The result is text with three decimals, meant for trace
// lines: 1.5 seconds give "1.500".
QString elapsed_since(double t0) { return QString::number(wall_seconds() - t0, 'f', 3); }

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace detail
}  // namespace runtime_access

namespace {

// Gives all manifest failures the same reason, which is_runtime_integrity_failure() recognises.
// Being noreturn, it lets the code after a failed check rely on the checked value.
[[noreturn]] void invalid_manifest(const std::string& message, std::exception_ptr cause = nullptr) {
  throw RuntimeAccessError(message, "runtime_manifest_invalid", std::move(cause));
}

// A name that must stay one plain folder name below its parent.
bool is_plain_folder_name(const QString& name) {
  // Both separators are refused on every platform. An empty name passes, so callers test for that
  // first.
  return !name.contains(u'/') && !name.contains(u'\\') && name != QLatin1String(".") && name != QLatin1String("..");
}

// Text made only of spaces counts as missing too, since it could not name a path.
bool layout_entry_missing(const Json& entry) {
  if (loose_value::tests_empty(entry)) return true;
  return entry.is_string() && text_utils::trimmed(QString::fromStdString(entry.get<std::string>())).isEmpty();
}

}  // namespace

// Members are initialised in the order the class declares them, so _base_dir must stay declared
// before _package_dir, and that before _manifest_path. The base is made absolute here, so a later
// change of working directory does not move it.
RuntimeAccessManager::RuntimeAccessManager(const QString& base_dir, RuntimeAccessOptions options)
    : _base_dir(QDir::cleanPath(
          QDir().absoluteFilePath(base_dir.isEmpty() ? runtime_settings::get_runtime_package_base_dir() : base_dir))),
      _package_dir(join(_base_dir, QStringLiteral("runtime"))),
      _manifest_path(join(_package_dir, QString::fromLatin1(RUNTIME_MANIFEST_FILENAME))),
      _options(std::move(options)) {}

// Makes one folder name out of free text: " Prod/EU " becomes "prod-eu". If nothing but dashes is
// left, as with "***", the result is "prod". Different inputs can share a folder: "a.b" and "a/b"
// both give "a-b".
QString RuntimeAccessManager::_scope_name(const QString& app_env) {
  QString env = text_utils::lower(text_utils::trimmed(app_env.isEmpty() ? QStringLiteral("prod") : app_env));
  QString scope;
  // Walking whole code points keeps letters outside the basic plane intact, which are two QChars
  // each and would fail the letter test half by half.
  for (const char32_t cp : env.toUcs4()) {
    const bool keep = QChar::isLetterOrNumber(cp) || cp == U'_' || cp == U'-';
    if (keep)
      scope += QString::fromUcs4(&cp, 1);
    else
      scope += u'-';
  }
  while (scope.startsWith(u'-')) scope.remove(0, 1);
  while (scope.endsWith(u'-')) scope.chop(1);
  return scope.isEmpty() ? QStringLiteral("prod") : scope;
}

// The environment's folder is added below a configured install root as well, so environments stay
// apart in either case.
QString RuntimeAccessManager::_scope_root(const QString& app_env) const {
  const QString root = _options.install_root.isEmpty()
                           ? join(runtime_settings::get_user_data_dir(true), QStringLiteral("runtime"))
                           : _options.install_root;
  return join(root, _scope_name(app_env));
}

QString RuntimeAccessManager::_bundles_root(const QString& app_env) const {
  return join(_scope_root(app_env), QStringLiteral("bundles"));
}

QString RuntimeAccessManager::_bundle_root(const QString& app_env, const Json& manifest) const {
  const QString version = text_utils::trimmed(loose_value::text_form(member(manifest, "bundle_version")));
  // An empty version would make the join below name the bundles folder itself rather than one
  // bundle in it.
  if (version.isEmpty()) invalid_manifest("Runtime manifest is missing a bundle version.");
  // The version names the one folder that installation replaces and that
  // every other folder is cleaned up around: it must stay inside the root.
  if (!is_plain_folder_name(version)) invalid_manifest("Runtime manifest bundle version is invalid.");
  return join(_bundles_root(app_env), version);
}

// Payloads lie beside the manifest in the package folder, not below the install root. As with the
// version, the name is held to one folder so that it cannot lead out of its parent.
QString RuntimeAccessManager::_payloads_dir(const Json& manifest) const {
  const QString dir = text_utils::trimmed(loose_value::text_form(member(manifest, "payloads_dir")));
  if (dir.isEmpty()) invalid_manifest("Runtime manifest payload directory is missing.");
  if (!is_plain_folder_name(dir)) invalid_manifest("Runtime manifest payload directory is invalid.");
  return join(_package_dir, dir);
}

// The part of the manifest that bundle_sha256 covers; the digest itself cannot be included.
// Changing a key, a default or the trimming here changes the hashed bytes, so manifests already
// written would no longer match.
Json RuntimeAccessManager::_descriptor_from_manifest(const Json& manifest) {
  const Json layout = member(manifest, "layout");
  const Json files = member(manifest, "files");
  return Json{{"schema_version", integer_of(member(manifest, "schema_version"))},
              {"payloads_dir", text_utils::trimmed(loose_value::text_form(member(manifest, "payloads_dir")))},
              {"layout", loose_value::tests_empty(layout) ? Json::object() : layout},
              {"files", loose_value::tests_empty(files) ? Json::array() : files}};
}

// Failures to read the file leave as system errors, bad content as RuntimeAccessError with
// "runtime_manifest_invalid". A manifest that is returned has a supported schema, both layout
// entries, a non-empty file list and a matching checksum.
Json RuntimeAccessManager::_load_manifest() const {
  QFile file(_manifest_path);
  if (!file.open(QIODevice::ReadOnly)) {
    // QFile does not hand out the errno, so a stat asks for it. When the stat succeeds the file is
    // there but would not open, and that is reported as EACCES.
    std::error_code error;
    posix_file::stat(_manifest_path, error);
    throw posix_file::os_error(error ? error.value() : EACCES, _manifest_path);
  }
  const QByteArray bytes = file.readAll();
  // readAll() returns what it got even when reading broke off, so the error state is checked
  // before the bytes are parsed; otherwise a disk failure would look like an invalid manifest.
  if (file.error() != QFileDevice::NoError) throw posix_file::os_error(EIO, _manifest_path);

  Json manifest;
  try {
    // Thrown inside the try on purpose: it ends up as the cause of the same manifest failure as a
    // parse error.
    if (bytes.startsWith("\xEF\xBB\xBF")) throw Error("invalid_json", "Unexpected UTF-8 byte-order mark.");
    manifest = json::parse(bytes);
  } catch (const std::exception&) {
    invalid_manifest("Runtime manifest is invalid.", std::current_exception());
  }
  if (!manifest.is_object()) invalid_manifest("Runtime manifest is invalid.");

  std::int64_t schema = 0;
  try {
    // integer_of() throws a plain Error for a list or for text such as "abc"; the catch turns that
    // into a manifest failure with the first error kept as its cause.
    schema = integer_of(member(manifest, "schema_version"));
  } catch (const std::exception&) {
    invalid_manifest("Runtime manifest is invalid.", std::current_exception());
  }
  if (schema != PACK_SCHEMA_VERSION) invalid_manifest("Unsupported runtime manifest schema.");

  const Json layout = member(manifest, "layout");
  if (!layout.is_object()) invalid_manifest("Runtime manifest layout is missing.");
  for (const char* key : {"server_dir", "server_exe"}) {
    if (layout_entry_missing(member(layout, key)))
      invalid_manifest(std::string("Runtime manifest is missing layout entry: ") + key + ".");
  }
  const Json files = member(manifest, "files");
  if (!files.is_array() || files.empty()) invalid_manifest("Runtime manifest files are missing.");

  // The digest is taken over a canonical rewriting of the descriptor, not over the file's bytes,
  // so the manifest's own layout and spacing do not matter.
  const QByteArray canonical = json_writer::dump_bytes(_descriptor_from_manifest(manifest), json_writer::canonical());
  const QString expected =
      text_utils::lower(text_utils::trimmed(loose_value::text_form(member(manifest, "bundle_sha256"))));
  if (digest::sha256_hex(canonical) != expected) invalid_manifest("Runtime manifest checksum is invalid.");

  // The launched executable must be one of the files whose digest is
  // checked before every launch.
  const QString server_exe = normalized_relpath(member(layout, "server_exe"));
  // Both sides are normalised, so a difference in separators does not hide a match; a difference
  // in letter case does. Entries that are not records are passed over.
  const bool listed = std::any_of(files.begin(), files.end(), [&](const Json& entry) {
    return entry.is_object() && normalized_relpath(member(entry, "bundle_relpath")) == server_exe;
  });
  if (!listed) invalid_manifest("Runtime manifest server executable is not a listed file.");
  return manifest;
}

// Looks only for the executable's directory entry, without following a link, and checks no digest.
// The layout carries no turbo model and no compute name.
std::optional<RuntimeLayout> RuntimeAccessManager::_resolve_raw_layout() const {
  const QString server_dir = join(_base_dir, QStringLiteral("server"));
  const QString server_exe = join(server_dir, executables::executable_name(QStringLiteral("whisper-server.exe")));
  if (!posix_file::lexists(server_exe)) return std::nullopt;
  return RuntimeLayout{QStringLiteral("raw"), server_dir, server_exe, std::nullopt, QString()};
}

namespace {

QString true_false(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace

// Settles which runtime to use: the package where its manifest holds, otherwise the raw server
// folder if there is one. Unlike verify_installed_layout(), it may go on to
// _ensure_packaged_layout() and falls back to raw when the package fails.
RuntimeLayout RuntimeAccessManager::resolve_layout(const QString& app_env) const {
  const double t0 = wall_seconds();
  const bool packaged = runtime_settings::is_packaged_runtime();
  // A packaged program never gets a raw layout, so none of the fallbacks below apply there and its
  // errors reach the caller.
  const std::optional<RuntimeLayout> raw = packaged ? std::nullopt : _resolve_raw_layout();
  const bool manifest_exists = QFileInfo::exists(_manifest_path);
  _runtime_trace(QStringLiteral("runtime.resolve.begin manifest=") + true_false(manifest_exists) +
                 QStringLiteral(" raw=") + true_false(raw.has_value()) + QStringLiteral(" packaged=") +
                 true_false(packaged));
  if (!manifest_exists) {
    if (raw) {
      _runtime_trace(QStringLiteral("runtime.resolve.raw seconds=") + elapsed_since(t0));
      return *raw;
    }
    throw RuntimeAccessError("Runtime package is missing.", "runtime_missing");
  }
  try {
    const Json manifest = _load_manifest();
    _runtime_trace(QStringLiteral("runtime.manifest.loaded bundle=") +
                   text_utils::trimmed(loose_value::text_form(member(manifest, "bundle_version"))) +
                   QStringLiteral(" sha=") +
                   text_utils::trimmed(loose_value::text_form(member(manifest, "bundle_sha256"))));
    RuntimeLayout layout;
    if (const std::optional<QString> root = _in_place_root(manifest)) {
      layout = _verified_in_place_layout(*root, manifest);
      _runtime_trace(QStringLiteral("runtime.bundle.in_place_verified bundle=") +
                     text_utils::trimmed(loose_value::text_form(member(manifest, "bundle_version"))) +
                     QStringLiteral(" seconds=") + elapsed_since(t0));
      // Comes after the in-place check has returned: if that throws, the installed bundles are
      // left alone.
      _remove_installed_bundles(app_env);
    } else {
      layout = _ensure_packaged_layout(app_env, manifest);
    }
    _runtime_trace(QStringLiteral("runtime.resolve.packaged seconds=") + elapsed_since(t0));
    return layout;
  } catch (const RuntimeAccessError&) {
    // Rethrowing keeps the error's own reason and diagnostics. This handler must stay before the
    // general one, which would replace the reason with "runtime_unavailable".
    if (!raw) throw;
    _runtime_trace(QStringLiteral("runtime.resolve.raw_fallback seconds=") + elapsed_since(t0));
    return *raw;
  } catch (const std::exception& e) {
    // Reached by errors such as the system error of an unreadable manifest; the wrapping gives
    // callers one error type and keeps the first error as the cause.
    if (!raw) throw RuntimeAccessError(e.what(), "runtime_unavailable", std::current_exception());
    _runtime_trace(QStringLiteral("runtime.resolve.raw_exception_fallback seconds=") + elapsed_since(t0));
    return *raw;
  }
}

// The check before a launch. Raw is accepted only when there is no manifest at all; once one
// exists, its failures go to the caller instead of falling back. System errors from
// _load_manifest() leave unwrapped here.
RuntimeLayout RuntimeAccessManager::verify_installed_layout(const QString& app_env) const {
  if (!QFileInfo::exists(_manifest_path)) {
    const std::optional<RuntimeLayout> raw =
        runtime_settings::is_packaged_runtime() ? std::nullopt : _resolve_raw_layout();
    if (raw) return *raw;
    throw RuntimeAccessError("Runtime package is missing.", "runtime_missing");
  }
  const Json manifest = _load_manifest();
  if (const std::optional<QString> root = _in_place_root(manifest)) return _verified_in_place_layout(*root, manifest);
  const QString bundle_root = _bundle_root(app_env, manifest);
  RuntimeLayout layout = _current_layout(bundle_root, manifest);
  // Runs before the integrity check so that a deleted or locked component is reported under its
  // own reason rather than as an integrity violation.
  _require_reachable(layout);
  if (!_is_extracted_layout_valid(bundle_root, manifest))
    throw RuntimeAccessError("Installed runtime bundle integrity verification failed.", "runtime_integrity_violation");
  return layout;
}

// The folder is tested before the executable, so a missing folder is reported as "server_dir" and
// not as a missing "server_exe".
void RuntimeAccessManager::_require_reachable(const RuntimeLayout& layout) {
  for (const auto& [key, path] :
       {std::pair{"server_dir", layout.server_dir}, std::pair{"server_exe", layout.server_exe}}) {
    std::error_code error;
    if (posix_file::stat(path, error)) continue;
    const int err = error.value();
    // ENOTDIR counts as missing as well: it means that a parent in the path is not a folder, so
    // the component cannot be there. Anything unlisted, such as EIO, becomes
    // "runtime_unavailable".
    const char* reason = (err == ENOENT || err == ENOTDIR) ? "runtime_missing"
                         : (err == EACCES || err == EPERM) ? "runtime_access_denied"
                                                           : "runtime_unavailable";
    // The message is the same for both components; the diagnostics name the one that failed, and
    // the cause holds the system error with its path.
    throw RuntimeAccessError("Installed runtime component is unavailable.", reason,
                             std::make_exception_ptr(posix_file::os_error(err, path)),
                             Json{{"runtime_component", key}});
  }
}

}  // namespace pv
