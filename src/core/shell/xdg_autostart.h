#pragma once
// Starting the program at log-on: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/parlovance.desktop, the name earlier versions
// wrote too) with the package's name and icon, whose TryExec= is the
// absolute executable and Exec= that quoted, followed by --background.
// Only the packaged program can register; nothing here throws or traces.
#include <QString>
#include <optional>

namespace pv::xdg_autostart {

inline constexpr const char* AUTOSTART_FILENAME = "parlovance.desktop";
inline constexpr const char* AUTOSTART_VALUE_NAME = "Parlovance";

// One argument quoted for an Exec= line: double quotes, with the characters
// ", `, $ and backslash escaped by a backslash.
QString quoted_argument(const QString& argument);
// A desktop-entry string value: backslashes doubled, "%" as "%%" in Exec=.
QString escaped_value(const QString& value);

// The autostart entry's path.
QString autostart_path();
// The absolute path of the executable (entrypoint, else the process's own).
QString _entrypoint_path(const std::optional<QString>& entrypoint = std::nullopt);
// The command, or "" when this is not the packaged program.
QString build_autostart_command(const std::optional<QString>& entrypoint = std::nullopt);
bool is_autostart_available(const std::optional<QString>& entrypoint = std::nullopt);
// The comparison form of a command: trimmed, lower-cased.
QString _normalize_command(const QString& command);
// True when the autostart entry starts this program with --background.
bool is_autostart_enabled(const std::optional<QString>& entrypoint = std::nullopt);
// True when the entry now reflects the request.
bool set_autostart(bool enable, const std::optional<QString>& entrypoint = std::nullopt);

}  // namespace pv::xdg_autostart
