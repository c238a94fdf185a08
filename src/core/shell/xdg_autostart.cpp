/*
 * Writes, removes and reads back the desktop entry that starts the program at log-in.
 * set_autostart and is_autostart_enabled both take their command from build_autostart_command;
 * when it is empty they return false and leave the entry alone. Writing quotes the argument first
 * and escapes the whole value second, while reading undoes only the value escaping, so the two
 * commands are compared in their quoted form.
 */
#include "core/shell/xdg_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

#include "core/common/atomic_file.h"
#include "core/common/posix_file.h"
#include "core/config/runtime_settings.h"
#include "core/shell/host_app.h"

namespace pv::xdg_autostart {
namespace {

// Our entry is a few lines.
constexpr std::int64_t AUTOSTART_ENTRY_MAX_BYTES = 64 * 1024;

// Goes from left to right and takes a backslash together with the character after it, so a doubled
// backslash followed by "s" gives one backslash and "s", not a space. An unknown escape gives its
// second character, and a lone backslash at the end stays.
QString unescaped_value(const QString& value) {
  QString out;
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const QChar next = value[++i];
      out += next == 's'   ? QChar(' ')
             : next == 'n' ? QChar('\n')
             : next == 't' ? QChar('\t')
             : next == 'r' ? QChar('\r')
                           : next;
    } else {
      out += value[i];
    }
  }
  out.replace(QStringLiteral("%%"), QStringLiteral("%"));
  return out;
}

// The Exec= value of the entry's main group, or nullopt.
std::optional<QString> stored_command() {
  const std::optional<QByteArray> stored = posix_file::read_own(autostart_path(), AUTOSTART_ENTRY_MAX_BYTES).data;
  if (!stored) return std::nullopt;
  bool in_main_group = false;
  for (const QByteArray& raw : stored->split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    // A key belongs to the last group header above it, so an Exec= in another group, such as a
    // desktop action's, is passed over. The first one in the main group wins.
    if (line.startsWith('['))
      in_main_group = line == QLatin1String("[Desktop Entry]");
    else if (in_main_group && line.startsWith(QLatin1String("Exec=")))
      return unescaped_value(line.mid(5));
  }
  return std::nullopt;
}

}  // namespace

QString quoted_argument(const QString& argument) {
  QString out = QStringLiteral("\"");
  for (QChar c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Applied on top of quoted_argument: a "$" in the path has one backslash after the quoting and two
// in the file. The reader of the entry takes off the value layer first, then the quoting.
QString escaped_value(const QString& value) {
  QString out = value;
  out.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  out.replace(QStringLiteral("%"), QStringLiteral("%%"));
  return out;
}

QString autostart_path() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME").trimmed();
  // The XDG base directory rules have a relative path ignored, so it falls back to ~/.config just
  // as an empty one does.
  if (config.isEmpty() || !QFileInfo(config).isAbsolute()) config = QDir::home().filePath(QStringLiteral(".config"));
  return QDir(config).filePath(QStringLiteral("autostart/") + QLatin1String(AUTOSTART_FILENAME));
}

QString _entrypoint_path(const std::optional<QString>& entrypoint) {
  const QString entry = (entrypoint ? *entrypoint : runtime_settings::process_entry_path()).trimmed();
  // A bare name (a menu entry's Exec=parlovance) was found through the PATH.
  if (!entry.isEmpty() && !entry.contains(u'/')) {
    const QString found = QStandardPaths::findExecutable(entry);
    if (!found.isEmpty()) return QDir::cleanPath(found);
  }
  // A bare name not found through the PATH ends here too and is taken relative to the current
  // folder.
  return QDir::cleanPath(QFileInfo(entry.isEmpty() ? QDir::currentPath() : entry).absoluteFilePath());
}

QString build_autostart_command(const std::optional<QString>& entrypoint) {
  // Only the packaged program is an installed executable worth registering.
  if (!runtime_settings::is_packaged_runtime(QString())) return {};
  return quoted_argument(_entrypoint_path(entrypoint)) + QStringLiteral(" --background");
}

bool is_autostart_available(const std::optional<QString>& entrypoint) {
  return !build_autostart_command(entrypoint).isEmpty();
}

QString _normalize_command(const QString& command) { return command.trimmed().toLower(); }

bool is_autostart_enabled(const std::optional<QString>& entrypoint) {
  const QString expected = build_autostart_command(entrypoint);
  if (expected.isEmpty()) return false;
  const auto stored = stored_command();
  return stored && _normalize_command(*stored) == _normalize_command(expected);
}

bool set_autostart(bool enable, const std::optional<QString>& entrypoint) {
  const QString command = build_autostart_command(entrypoint);
  if (command.isEmpty()) return false;
  const QString path = autostart_path();
  // A remove that fails because there is no entry still counts as done; only an entry left in
  // place gives false.
  if (!enable) return QFile::remove(path) || !QFileInfo::exists(path);
  // TryExec: once the program is removed, the session skips the entry
  // rather than failing to run it at every log-in.
  QString program = _entrypoint_path(entrypoint);
  // TryExec= holds a plain path, not a command line: it gets no quotes and no doubled "%", only
  // the backslash escape of a string value.
  program.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  // The four values go in through one arg() call, which fills the places in a single pass; with
  // chained calls a "%1" inside the path would be taken for a place.
  const QString entry =
      QStringLiteral(
          "[Desktop Entry]\n"
          "Type=Application\n"
          "Name=%1\n"
          "Icon=%2\n"
          "TryExec=%3\n"
          "Exec=%4\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n")
          .arg(QLatin1String(AUTOSTART_VALUE_NAME), QLatin1String(host_app::APP_ID), program, escaped_value(command));
  try {
    atomic_file::write_atomic(path, entry.toUtf8(), true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace pv::xdg_autostart
