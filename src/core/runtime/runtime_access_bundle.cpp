// RuntimeAccessManager: packaged layout, paths kept inside the bundle, file
// verification by size and SHA-256, and the ready marker.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/runtime/runtime_access.h"
#include "core/runtime/runtime_access_detail.h"

namespace pv {

using namespace runtime_access;
using namespace runtime_access::detail;
using json::member;

namespace {

// Turns a manifest and a bundle folder into checked absolute paths and a yes or no on the bundle's
// files. Manifest paths become file system paths through _safe_bundle_target_path, for the layout
// as well as for each listed file. Validation runs from _is_extracted_layout_valid: the file
// entries are parsed, each file is checked against its entry, and the states gathered on the way
// go into a fresh ready marker. The methods share no state beyond the files on disk. Problems with
// the marker are only traced, while a missing runtime file surfaces as an exception.
QString absolute_clean(const QString& path) { return QDir::cleanPath(QDir().absoluteFilePath(path)); }

// One state per runtime file: a few kilobytes; far more is not ours.
constexpr std::int64_t READY_MARKER_MAX_BYTES = 4 << 20;

}  // namespace

// Resolves a manifest path below root as text alone, so the target need not exist yet. Leading
// slashes are stripped first, so with root "/data/b1" the path "/bin/run" gives
// "/data/b1/bin/run". Throws "runtime_manifest_invalid" for an empty path or one that climbs out.
QString RuntimeAccessManager::_safe_bundle_target_path(const QString& root, const Json& relative_path) {
  const QString relative = forward_relpath(loose_value::text_form(relative_path));
  if (relative.isEmpty() || relative.startsWith(QLatin1String("../")) || relative.contains(QLatin1String("/../")))
    throw RuntimeAccessError("Runtime manifest path is invalid.", "runtime_manifest_invalid");
  const QString absolute_root = absolute_clean(root);
  const QString target = QDir::cleanPath(join(absolute_root, relative));
  // The closing slash keeps siblings apart: "/data/b10/x" starts with "/data/b1" but not with
  // "/data/b1/". A bare ".." passes the text test above and is caught here, once cleanPath has
  // folded it to the parent folder.
  const QString root_prefix = absolute_root.endsWith(u'/') ? absolute_root : absolute_root + u'/';
  if (target != absolute_root && !target.startsWith(root_prefix))
    throw RuntimeAccessError("Runtime manifest path escapes bundle root.", "runtime_manifest_invalid");
  return target;
}

// Only builds paths; whether anything lies there is for the callers to check. An empty server_dir
// or server_exe throws, while a blank turbo_model_path just leaves the optional unset.
RuntimeLayout RuntimeAccessManager::_current_layout(const QString& bundle_root, const Json& manifest) const {
  const Json layout = member(manifest, "layout");
  RuntimeLayout result;
  result.mode = QStringLiteral("packaged");
  // Every layout path stays inside the bundle, whatever the manifest says.
  result.server_dir = _safe_bundle_target_path(bundle_root, member(layout, "server_dir"));
  result.server_exe = _safe_bundle_target_path(bundle_root, member(layout, "server_exe"));
  const Json turbo = member(layout, "turbo_model_path");
  if (!text_utils::trimmed(loose_value::text_form(turbo)).isEmpty())
    result.turbo_model_path = _safe_bundle_target_path(bundle_root, turbo);
  // Older manifests do not say; anything but "cpu" may use a graphics processor.
  result.server_compute =
      text_utils::lower(text_utils::trimmed(loose_value::text_form(member(layout, "server_compute"))));
  return result;
}

QString RuntimeAccessManager::_hash_file(const QString& path) { return digest::sha256_file_hex(path); }

// One bad entry rejects the whole manifest, so callers get a complete, non-empty list or an
// exception. An empty "files" value falls through to the "missing" error at the end.
std::vector<RuntimeFileSpec> RuntimeAccessManager::_runtime_file_specs(const Json& manifest) {
  const Json files = member(manifest, "files");
  std::vector<RuntimeFileSpec> specs;
  if (!loose_value::tests_empty(files)) {
    if (!files.is_array())
      throw RuntimeAccessError("Runtime manifest file entry is invalid.", "runtime_manifest_invalid");
    for (const Json& entry : files) {
      if (!entry.is_object())
        throw RuntimeAccessError("Runtime manifest file entry is invalid.", "runtime_manifest_invalid");
      RuntimeFileSpec spec;
      spec.bundle_relpath = forward_relpath(loose_value::text_form(member(entry, "bundle_relpath")));
      spec.size = integer_of(member(entry, "size"));
      spec.plaintext_sha256 =
          text_utils::lower(text_utils::trimmed(loose_value::text_form(member(entry, "plaintext_sha256"))));
      // Size 0 is allowed, since a runtime file may be empty; a missing size also reads as 0
      // through integer_of.
      if (spec.bundle_relpath.isEmpty() || spec.size < 0 || spec.plaintext_sha256.isEmpty())
        throw RuntimeAccessError("Runtime manifest file entry is incomplete.", "runtime_manifest_invalid");
      specs.push_back(std::move(spec));
    }
  }
  if (specs.empty()) throw RuntimeAccessError("Runtime manifest files are missing.", "runtime_manifest_invalid");
  return specs;
}

Json RuntimeAccessManager::_build_ready_file_state(const QString& root, const RuntimeFileSpec& spec) {
  const QString target = _safe_bundle_target_path(root, spec.bundle_relpath);
  std::error_code error;
  // The status is taken without following links, as in the verification, so size and time describe
  // the entry itself.
  const auto status = posix_file::stat(target, error, /*follow_links=*/false);
  if (!status) throw posix_file::os_error(error.value(), target);
  return Json{{"bundle_relpath", spec.bundle_relpath},
              {"size", status->size},
              {"mtime_ns", status->mtime_ns},
              {"plaintext_sha256", text_utils::lower(spec.plaintext_sha256)}};
}

void RuntimeAccessManager::_write_ready_marker(const QString& root, const Json& manifest, const Json& file_states) {
  const Json marker{{"schema_version", READY_MARKER_SCHEMA_VERSION},
                    {"bundle_version", loose_value::text_form(member(manifest, "bundle_version"))},
                    {"bundle_sha256",
                     text_utils::lower(text_utils::trimmed(loose_value::text_form(member(manifest, "bundle_sha256"))))},
                    {"files", file_states}};
  const QString path = join(root, QString::fromLatin1(READY_MARKER_FILENAME));
  // Written in place: during an install the whole staging folder reaches its
  // final name in one rename, marker included. A link left at the marker's
  // name is replaced, never written through.
  const int fd = posix_file::create_fresh(path, 0644);
  // The descriptor is closed on both paths, but exactly once: the handler covers only the write,
  // and the close below lies outside the try. That close is checked because a write error may be
  // reported only then.
  try {
    posix_file::write_all(fd, json_writer::dump_bytes(marker, json_writer::canonical()), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw posix_file::os_error(errno, path);
}

// Three outcomes: all states in the order of specs, nullopt at the first file whose size or hash
// differs, or an exception when a file is missing or cannot be checked.
std::optional<Json> RuntimeAccessManager::_verify_extracted_files_by_hash(const QString& bundle_root,
                                                                          const std::vector<RuntimeFileSpec>& specs,
                                                                          QString* differing) const {
  Json states = Json::array();
  try {
    for (const RuntimeFileSpec& spec : specs) {
      const QString target = _safe_bundle_target_path(bundle_root, spec.bundle_relpath);
      std::error_code error;
      // A link at one of the bundle's names is not ours: the bundle is made
      // anew rather than checked through it.
      const auto status = posix_file::stat(target, error, /*follow_links=*/false);
      // A failed stat, a link and a folder all count as missing, so the reason is
      // "runtime_missing" and not a difference in content.
      if (!status || !status->regular()) {
        RuntimeAccessError missing("Installed runtime bundle is incomplete.", "runtime_missing");
        missing.attributes()["path"] = target;
        throw missing;
      }
      // Size goes first because it is cheap: a file of 999 bytes listed with 1000 is refused
      // without being hashed.
      if (status->size != spec.size ||
          text_utils::lower(_hash_file(target)) != text_utils::lower(spec.plaintext_sha256)) {
        if (differing) *differing = target;
        return std::nullopt;
      }
      states.push_back(_build_ready_file_state(bundle_root, spec));
    }
  } catch (const RuntimeAccessError&) {
    // Passed on unchanged so that the reason and the "path" attribute survive; the handler below
    // would turn them into "runtime_unavailable".
    throw;
  } catch (const std::exception& e) {
    diag_trace::trace_exception("runtime", "bundle.hash_verify_failed", "RUNTIME_BUNDLE_HASH_VERIFY_FAILED", &e,
                                Json{{"bundle_dir", bundle_root}});
    throw RuntimeAccessError("Installed runtime bundle could not be verified.", "runtime_unavailable",
                             std::current_exception());
  }
  return states;
}

// The answer rests on the file hashes, not on what an existing marker says. False means no folder,
// unusable file entries or a differing file; a missing file still throws out of
// _verify_extracted_files_by_hash.
bool RuntimeAccessManager::_is_extracted_layout_valid(const QString& bundle_root, const Json& manifest) const {
  if (!QFileInfo(bundle_root).isDir()) return false;
  const QString marker_path = join(bundle_root, QString::fromLatin1(READY_MARKER_FILENAME));
  if (posix_file::lexists(marker_path)) {
    try {
      // Never through a link, never waiting on a FIFO: what else lies at the
      // name is moved aside, and the marker is written anew below.
      const posix_file::OwnRead marker = posix_file::read_own(marker_path, READY_MARKER_MAX_BYTES);
      // Reached when the marker exists but was neither read nor moved aside. The handler just
      // below catches this throw, so it ends as a trace entry and verification goes on.
      if (!marker.data && !marker.missing && marker.set_aside_to.isEmpty())
        throw posix_file::os_error(marker.error ? marker.error : EACCES, marker_path);
      // Parsed only so that malformed JSON gets traced; the result is dropped.
      if (marker.data) json::parse(*marker.data);
    } catch (const std::exception& e) {
      diag_trace::trace_exception("runtime", "ready_marker.read_failed", "RUNTIME_READY_MARKER_READ_FAILED", &e,
                                  Json{{"path", marker_path}});
    }
  }
  std::vector<RuntimeFileSpec> specs;
  try {
    specs = _runtime_file_specs(manifest);
  } catch (const std::exception&) {
    return false;
  }
  const std::optional<Json> states = _verify_extracted_files_by_hash(bundle_root, specs);
  if (!states) return false;
  // The files are already proven here, so a marker that cannot be written, for instance in a
  // read-only folder, does not make the bundle invalid.
  try {
    _write_ready_marker(bundle_root, manifest, *states);
  } catch (const std::exception& e) {
    diag_trace::trace_exception("runtime", "ready_marker.rewrite_failed", "RUNTIME_READY_MARKER_REWRITE_FAILED", &e,
                                Json{{"path", marker_path}});
  }
  return true;
}

}  // namespace pv
