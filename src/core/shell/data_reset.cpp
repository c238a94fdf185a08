#include "core/shell/data_reset.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/common/atomic_file.h"
#include "core/common/json.h"
#include "core/common/json_writer.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/settings_access.h"
#include "platform/user_temp_dir.h"

namespace pv::data_reset {
namespace {

namespace fs = std::filesystem;

// Set in the marker before anything is wiped: a marker that carries it is
// left over from a start that could not finish, and is never acted on again.
const char* const STARTED_KEY = "started";

void write_marker(bool started) {
  Json marker = {{"requested", true}};
  if (started) marker[STARTED_KEY] = true;
  atomic_file::write_atomic(_marker_path(), json_writer::dump_bytes(marker), true);
}

bool reset_already_started() {
  QFile file(_marker_path());
  if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly)) return false;
  const std::optional<Json> marker = json::try_parse(file.readAll().toStdString());
  return marker && marker->is_object() && marker->value(STARTED_KEY, Json(false)) == Json(true);
}

// Removes the marker; traced "marker_locked" when it stays.
void remove_marker() {
  if (::unlink(QFile::encodeName(_marker_path()).constData()) == 0 || errno == ENOENT) return;
  const std::system_error error(errno, std::generic_category(), "cannot remove the reset marker");
  diag_trace::trace_event("data_reset", "marker_locked", Json::object(), &error);
}

void reset_settings(SettingsAccess& store) {
  store.update_settings([](AppSettings& live) {
    const QString previous_source = live.model_source;
    AppSettings defaults = AppSettings::defaults(live.config_schema_version);
    for (std::string_view field : AppSettings::field_names()) {
      if (PRESERVED_SETTINGS.contains(QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size())))) continue;
      live.set(field, defaults.at(field));
    }
    const bool online = previous_source == "cloud" || previous_source == "byok_openai";
    live.onboarding_pending = online ? QStringLiteral("online") : QStringLiteral("local");
  });
}

}  // namespace

QString _marker_path() {
  return QDir(runtime_settings::get_user_data_dir(false)).filePath(QLatin1String(RESET_MARKER_FILENAME));
}

QStringList reset_folders() {
  // The scratch audio folder lies inside the local user data folder.
  QStringList folders = {runtime_settings::get_user_data_dir(true)};
  try {
    folders << QDir(user_temp_dir::path()).filePath(QStringLiteral("Parlovance"));
  } catch (const std::exception&) {
    // No private temporary folder of this user exists: nothing of ours is there.
  }
  return folders;
}

void request_data_reset() {
  write_marker(false);
  diag_trace::trace_event("data_reset", "requested");
}

int _empty_directory(const QString& path) {
  const fs::path folder = QFile::encodeName(path).toStdString();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return 0;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) throw std::system_error(ec, "cannot list " + folder.string());
  int failures = 0;
  for (const fs::path& entry : entries) {
    std::error_code remove_error;
    const bool real_folder = fs::is_directory(fs::symlink_status(entry, remove_error));
    if (real_folder)
      fs::remove_all(entry, remove_error);
    else
      fs::remove(entry, remove_error);
    if (remove_error) ++failures;
  }
  return failures;
}

bool apply_pending_data_reset(SettingsAccess& auth_manager) {
  const QString marker = _marker_path();
  if (!QFileInfo::exists(marker) && !QFileInfo(marker).isSymLink()) return false;
  if (reset_already_started()) {
    // A start that already wiped for this request ended before removing the
    // marker: wiping again would erase what the user made since.
    diag_trace::trace_event("data_reset", "already_applied");
    remove_marker();
    return false;
  }
  // Replacing the marker proves it can be removed afterwards and records the
  // attempt; when it cannot be replaced, nothing is touched.
  try {
    write_marker(true);
  } catch (const std::exception& e) {
    diag_trace::trace_event("data_reset", "marker_locked", Json::object(), &e);
    return false;
  }
  reset_settings(auth_manager);
  if (!auth_manager.save_settings()) diag_trace::trace_event("data_reset", "incomplete", {{"step", "settings"}});
  int skipped = 0;
  for (const QString& folder : reset_folders()) {
    try {
      skipped += _empty_directory(folder);
    } catch (const std::exception& e) {
      diag_trace::trace_event("data_reset", "incomplete", {{"step", "folder"}}, &e);
    }
  }
  remove_marker();
  diag_trace::trace_event("data_reset", "applied", {{"skipped_files", skipped}});
  return true;
}

}  // namespace pv::data_reset
