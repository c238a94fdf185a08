#pragma once
// RuntimeAccessManager: finds the recognition server. From a plain server
// folder beside the program in a run from source, otherwise from the runtime
// package in the program folder, installed once per user and environment into
// a versioned bundle folder whose files are checked by SHA-256 before every
// launch. An installed program whose package lays its files out as a bundle
// runs them where they lie, checked the same way, and copies nothing.
//
// The manager holds no lock and no mutable state after construction; calls
// on several threads share only the file system. "app_env" arguments are
// the settings store's application environment ("" without a store).
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {

// A failure to provide the runtime; reason() is what callers decide on.
// The "Installed runtime component is unavailable." error carries
// attributes()["parlovance_diagnostics"] = {"runtime_component": key}.
class RuntimeAccessError : public Error {
 public:
  explicit RuntimeAccessError(const std::string& message, const std::string& reason = "runtime_unavailable",
                              std::exception_ptr cause = nullptr, Json parlovance_diagnostics = nullptr,
                              std::source_location where = std::source_location::current());
  std::string class_name() const override { return "RuntimeAccessError"; }
  const std::string& reason() const noexcept { return code(); }
  // The diagnostics record, or null.
  Json parlovance_diagnostics() const;
};

// The server's place: "raw" (server folder beside the program) or
// "packaged" (a verified per-user bundle).
struct RuntimeLayout {
  QString mode;
  QString server_dir;
  QString server_exe;
  std::optional<QString> turbo_model_path;
  // What the packaged server can compute on: "cpu" for a build without any
  // graphics back end, "" when the manifest does not say.
  QString server_compute;

  Json to_dict() const;
  bool operator==(const RuntimeLayout&) const = default;
};

// One runtime file as the manifest lists it.
struct RuntimeFileSpec {
  QString bundle_relpath;
  std::int64_t size = 0;
  QString plaintext_sha256;
};

// Seams for tests; production uses the defaults.
struct RuntimeAccessOptions {
  // Renames a folder; throws std::system_error. Default: rename(2).
  std::function<void(const QString& from, const QString& to)> rename_dir;
  // Pause between two denied renames, and before the files of an installation
  // that runs in place are checked again. Default: sleeps.
  std::function<void(std::chrono::milliseconds)> pause;
  // Where the bundles are installed instead of the user's data folder: a
  // self-test's private folder, so that a running program keeps its own.
  QString install_root;
};

namespace runtime_access {

inline constexpr const char* RUNTIME_MANIFEST_FILENAME = "runtime-manifest.json";
inline constexpr int PACK_SCHEMA_VERSION = 2;
inline constexpr int READY_MARKER_SCHEMA_VERSION = 2;
inline constexpr const char* READY_MARKER_FILENAME = ".ready.json";
inline constexpr const char* BOOT_TRACE_FILENAME = "boot-trace.log";
inline constexpr int BUNDLE_RENAME_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds BUNDLE_RENAME_PAUSE{200};
// A package manager replaces an installation's files one by one: files that
// differ from their manifest are checked once more after this pause.
inline constexpr std::chrono::milliseconds IN_PLACE_SETTLE_PAUSE{1000};

// "runtime_bundle_invalid", "runtime_integrity_violation", "runtime_manifest_invalid".
const std::vector<std::string>& RUNTIME_INTEGRITY_FAILURE_REASONS();

// True for a RuntimeAccessError whose reason is an integrity failure.
bool is_runtime_integrity_failure(const std::exception& error);
// PARLOVANCE_BOOT_TRACE is "1", "true", "yes" or "on" (read on every call).
bool _runtime_trace_enabled();
// Appends "<local time to the millisecond> <message>" to boot-trace.log in
// the local data folder when switched on; never fails.
void _runtime_trace(const QString& message) noexcept;

}  // namespace runtime_access

class RuntimeAccessManager {
 public:
  explicit RuntimeAccessManager(const QString& base_dir = {}, RuntimeAccessOptions options = {});

  const QString& base_dir() const { return _base_dir; }
  const QString& package_dir() const { return _package_dir; }
  const QString& manifest_path() const { return _manifest_path; }

  // Raw or packaged layout (installing the package when needed), with the
  // raw folder as fallback in a run from source; throws RuntimeAccessError.
  RuntimeLayout resolve_layout(const QString& app_env = {}) const;
  // Pre-launch check of the installed layout; never installs, no trace.
  RuntimeLayout verify_installed_layout(const QString& app_env = {}) const;
  std::optional<RuntimeLayout> _resolve_raw_layout() const;

  // ---- folders and manifest ----

  static QString _scope_name(const QString& app_env);
  QString _scope_root(const QString& app_env) const;
  QString _bundles_root(const QString& app_env) const;
  QString _bundle_root(const QString& app_env, const Json& manifest) const;
  QString _payloads_dir(const Json& manifest) const;
  static Json _descriptor_from_manifest(const Json& manifest);
  // The validated manifest; unreadable files throw std::system_error.
  Json _load_manifest() const;

  // ---- bundle verification and ready marker ----

  RuntimeLayout _current_layout(const QString& bundle_root, const Json& manifest) const;
  static QString _safe_bundle_target_path(const QString& root, const Json& relative_path);
  static QString _hash_file(const QString& path);
  static std::vector<RuntimeFileSpec> _runtime_file_specs(const Json& manifest);
  static Json _build_ready_file_state(const QString& root, const RuntimeFileSpec& spec);
  static void _write_ready_marker(const QString& root, const Json& manifest, const Json& file_states);
  // The ready file states, or nullopt when a file differs (its path then in
  // *differing). A missing file throws "runtime_missing" with its "path".
  std::optional<Json> _verify_extracted_files_by_hash(const QString& bundle_root,
                                                      const std::vector<RuntimeFileSpec>& specs,
                                                      QString* differing = nullptr) const;
  bool _is_extracted_layout_valid(const QString& bundle_root, const Json& manifest) const;

  // ---- the installed package run in place ----

  // The payload folder when this packaged program runs the package there:
  // every listed file lies in it at its bundle path. nullopt: it installs.
  std::optional<QString> _in_place_root(const Json& manifest) const;
  // The layout of the package's files where they lie, each checked by size
  // and SHA-256; a check that fails is made once more after a pause, with
  // the manifest read again. Throws as verify_installed_layout.
  RuntimeLayout _verified_in_place_layout(const QString& root, const Json& manifest) const;
  // Removes the bundles an earlier version installed into the user's folder.
  void _remove_installed_bundles(const QString& app_env) const;

  // ---- installation ----

  RuntimeLayout _ensure_packaged_layout(const QString& app_env, const Json& manifest) const;
  static void _copy_payload_file(const QString& payload_path, const QString& target_path, std::int64_t expected_size,
                                 const QString& expected_sha256);
  static bool _remove_bundle_dir(const QString& path);
  static void _cleanup_old_bundles(const QString& bundles_root, const QString& name_to_keep);

 private:
  void _rename_staging_into_place(const QString& staging_root, const QString& bundle_root) const;
  void _pause(std::chrono::milliseconds duration) const;
  // Both components of the layout reachable; throws "Installed runtime
  // component is unavailable." naming the one that is not.
  static void _require_reachable(const RuntimeLayout& layout);
  RuntimeLayout _checked_in_place_layout(const QString& root, const Json& manifest) const;

  QString _base_dir;
  QString _package_dir;
  QString _manifest_path;
  RuntimeAccessOptions _options;
};

}  // namespace pv
