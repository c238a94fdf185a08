#include "core/shell/data_reset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/json.h"
#include "core/common/json_writer.h"
#include "core/common/posix_file.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/settings_access.h"
#include "platform/file_system.h"
#include "platform/user_temp_dir.h"

namespace pv::data_reset {
namespace {

namespace fs = std::filesystem;

// Set in the marker before anything is wiped: a marker that carries it is
// left over from a start that could not finish, and is never acted on again.
const char* const STARTED_KEY = "started";
const char* const TOKEN_KEY = "token";
const char* const EARLIER_VERSION_REASON = "earlier_version";
constexpr int TOKEN_BYTES = 32;

void write_marker(const QString& token, bool started) {
  Json marker = {{"requested", true}, {TOKEN_KEY, token}};
  if (started) marker[STARTED_KEY] = true;
  atomic_file::write_atomic(_marker_path(), json_writer::dump_bytes(marker), true);
}

enum class Found { NOTHING, REQUEST, STARTED, NOT_OURS };

// What lies at the marker's name, read never through a link, never waiting
// on a FIFO and within the bound; reason says why it is not ours.
Found inspect_marker(const QString& path, const QString& token, const char*& reason) {
  const posix_file::OwnRead read = posix_file::read_own(path, MARKER_MAX_BYTES, /*set_aside=*/false);
  if (read.missing) return Found::NOTHING;
  if (!read.data) {
    reason = "not_a_file";
    return Found::NOT_OURS;
  }
  const std::optional<Json> marker = json::try_parse(read.data->toStdString());
  const Json stored = marker && marker->is_object() ? marker->value(TOKEN_KEY, Json()) : Json();
  // What an earlier version wrote, with no token to prove where it was made.
  if (marker && *marker == Json{{"requested", true}}) {
    reason = EARLIER_VERSION_REASON;
    return Found::NOT_OURS;
  }
  if (token.isEmpty()) {
    reason = "no_request_here";
    return Found::NOT_OURS;
  }
  if (!stored.is_string() || QString::fromStdString(stored.get<std::string>()) != token ||
      marker->value("requested", Json(false)) != Json(true)) {
    reason = "not_this_request";
    return Found::NOT_OURS;
  }
  return marker->value(STARTED_KEY, Json(false)) == Json(true) ? Found::STARTED : Found::REQUEST;
}

const char* kind_at(const QString& path) {
  std::error_code error;
  const std::optional<posix_file::Status> status = posix_file::stat(path, error, /*follow_links=*/false);
  if (!status) return "gone";
  if (S_ISLNK(status->mode)) return "link";
  if (S_ISFIFO(status->mode)) return "fifo";
  if (status->directory()) return "folder";
  return status->regular() ? "file" : "other";
}

// A marker this installation did not write erases nothing: it goes aside,
// unchanged, so the name is free for a request of its own.
Outcome refuse(const QString& path, const char* reason) {
  Outcome outcome;
  outcome.refused = true;
  outcome.earlier_version = std::string_view(reason) == EARLIER_VERSION_REASON;
  Json payload = {{"reason", reason}, {"kind", kind_at(path)}};
  try {
    outcome.set_aside_to = file_system::set_aside(path, QStringLiteral("planted"));
    payload["set_aside_to"] = outcome.set_aside_to;
  } catch (const std::exception& e) {
    diag_trace::trace_event("data_reset", "refused", payload, &e);
    return outcome;
  }
  diag_trace::trace_event("data_reset", "refused", payload);
  return outcome;
}

QString kept_token(const ProtectedState& state) {
  const Json kept = state.protected_value(TOKEN_STATE_KEY);
  return kept.is_string() ? QString::fromStdString(kept.get<std::string>()) : QString();
}

// A request is carried out once: its token goes with its marker.
void forget_token(ProtectedState& state) {
  try {
    state.keep_protected_value(TOKEN_STATE_KEY, Json());
  } catch (const std::exception& e) {
    diag_trace::trace_event("data_reset", "incomplete", {{"step", "token"}}, &e);
  }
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

void request_data_reset(ProtectedState& state) {
  const QString token = QString::fromLatin1(digest::random_bytes(TOKEN_BYTES).toBase64(
      QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  // Kept first: a marker without its token would only be refused.
  state.keep_protected_value(TOKEN_STATE_KEY, token);
  write_marker(token, false);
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

Outcome apply_pending_data_reset(SettingsAccess& settings, ProtectedState& state) {
  const QString marker = _marker_path();
  const QString token = kept_token(state);
  // A token whose marker is gone (an earlier version carried the request
  // out, or its marker was never written) would make a copy of that marker,
  // restored later, erase what was made since.
  const auto forget_orphan = [&] {
    if (token.isEmpty()) return;
    diag_trace::trace_event("data_reset", "token_cleared");
    forget_token(state);
  };
  if (!posix_file::lexists(marker)) {
    forget_orphan();
    return {};
  }
  const char* reason = "";
  switch (inspect_marker(marker, token, reason)) {
    case Found::NOTHING:
      forget_orphan();
      return {};
    case Found::NOT_OURS:
      forget_orphan();
      return refuse(marker, reason);
    case Found::STARTED:
      // A start that already wiped for this request ended before removing
      // the marker: wiping again would erase what the user made since.
      diag_trace::trace_event("data_reset", "already_applied");
      remove_marker();
      forget_token(state);
      return {};
    case Found::REQUEST:
      break;
  }
  // Replacing the marker proves it can be removed afterwards and records the
  // attempt; when it cannot be replaced, nothing is touched.
  try {
    write_marker(token, true);
  } catch (const std::exception& e) {
    diag_trace::trace_event("data_reset", "marker_locked", Json::object(), &e);
    return {};
  }
  reset_settings(settings);
  if (!settings.save_settings()) diag_trace::trace_event("data_reset", "incomplete", {{"step", "settings"}});
  int skipped = 0;
  for (const QString& folder : reset_folders()) {
    try {
      skipped += _empty_directory(folder);
    } catch (const std::exception& e) {
      diag_trace::trace_event("data_reset", "incomplete", {{"step", "folder"}}, &e);
    }
  }
  remove_marker();
  forget_token(state);
  diag_trace::trace_event("data_reset", "applied", {{"skipped_files", skipped}});
  Outcome outcome;
  outcome.applied = true;
  return outcome;
}

}  // namespace pv::data_reset
