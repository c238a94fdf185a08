// RuntimeAccessManager: the installed package's runtime run where it lies.
// Its folder belongs to the system and every user runs the same files; they
// are checked by size and SHA-256 at start and before every launch, as a
// copy would be, but no executable reaches the user's home (which may be
// mounted noexec, and outlives the package).
#include <QDir>
#include <QFileInfo>

#include "core/common/text_utils.h"
#include "core/config/runtime_settings.h"
#include "core/runtime/runtime_access.h"
#include "core/runtime/runtime_access_detail.h"

namespace pv {

using namespace runtime_access;
using namespace runtime_access::detail;
using json::member;

std::optional<QString> RuntimeAccessManager::_in_place_root(const Json& manifest) const {
  // A run from source keeps its copy: a rebuild replaces the files it runs.
  if (!runtime_settings::is_packaged_runtime()) return std::nullopt;
  const Json files = member(manifest, "files");
  if (!files.is_array() || files.empty()) return std::nullopt;
  for (const Json& entry : files) {
    if (!entry.is_object()) return std::nullopt;
    const QString payload = normalized_relpath(member(entry, "payload_filename"));
    if (payload.isEmpty() || payload != normalized_relpath(member(entry, "bundle_relpath"))) return std::nullopt;
  }
  return _payloads_dir(manifest);
}

RuntimeLayout RuntimeAccessManager::_checked_in_place_layout(const QString& root, const Json& manifest) const {
  RuntimeLayout layout = _current_layout(root, manifest);
  _require_reachable(layout);
  // The system's files: checked, never rewritten (no ready marker). Their
  // failure names the file, which only a reinstall of the package mends.
  QString differing;
  std::optional<Json> states;
  try {
    states = _verify_extracted_files_by_hash(root, _runtime_file_specs(manifest), &differing);
  } catch (const RuntimeAccessError& e) {
    const std::string missing = e.attributes().value("path", std::string());
    if (e.reason() != "runtime_missing" || missing.empty()) throw;
    RuntimeAccessError told("The installed file " + missing + " is missing.", "runtime_missing");
    told.attributes()["path"] = missing;
    throw told;
  }
  if (!states) {
    RuntimeAccessError told("The installed file " + differing.toStdString() + " has been changed.",
                            "runtime_integrity_violation");
    told.attributes()["path"] = differing;
    throw told;
  }
  return layout;
}

RuntimeLayout RuntimeAccessManager::_verified_in_place_layout(const QString& root, const Json& manifest) const {
  try {
    return _checked_in_place_layout(root, manifest);
  } catch (const RuntimeAccessError& first) {
    const std::string& reason = first.reason();
    if (reason != "runtime_missing" && reason != "runtime_integrity_violation") throw;
    // An upgrade in progress shows files of two versions for a moment: the
    // installation is looked at again once it has settled, with the
    // manifest it then has. What still differs is damage.
    _pause(IN_PLACE_SETTLE_PAUSE);
    const Json settled = _load_manifest();
    const std::optional<QString> settled_root = _in_place_root(settled);
    if (!settled_root) throw;
    return _checked_in_place_layout(*settled_root, settled);
  }
}

void RuntimeAccessManager::_remove_installed_bundles(const QString& app_env) const {
  const QString bundles_root = _bundles_root(app_env);
  _cleanup_old_bundles(bundles_root, {});
  // Folders left empty go too; anything else in them stays, and so does the
  // runtime folder, where the recognition server's lock lives.
  for (const QString& folder : {bundles_root, QFileInfo(bundles_root).path()}) QDir().rmdir(folder);
}

}  // namespace pv
