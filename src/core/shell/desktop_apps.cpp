/*
 * Lists applications from XDG desktop entries, finds icon files and turns the focused window's
 * process or class into application keys. For a listing, scan_entries walks the applications
 * folders, read_desktop_entry parses a file, entry_program resolves its command to a real program,
 * and read_installed_applications normalizes and sorts the records. The user's data folder comes
 * before the system ones, and the first match wins for desktop-file ids and for theme icons of
 * equal size. No result is cached here, so a new listing or icon lookup goes back to the
 * environment and the disk.
 */
#include "core/shell/desktop_apps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <limits>
#include <optional>

#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "platform/desktop_windows.h"

// ---------------------------------------------------------------------------
// Installed applications and the focused window

namespace pv::desktop_apps {
namespace {

struct DesktopEntry {
  QMap<QString, QString> values;  // keys of [Desktop Entry]
};

// Reads the [Desktop Entry] group: untranslated keys only, escapes undone.
// Anything but a regular file of a sane size is skipped unread.
std::optional<DesktopEntry> read_desktop_entry(const QString& path) {
  const std::optional<QByteArray> content = posix_file::read_regular(path, MAX_DESKTOP_FILE_BYTES);
  if (!content) return std::nullopt;
  DesktopEntry entry;
  // Lines before the first header or in another group, such as an action's own Name and Exec, are
  // ignored.
  bool in_group = false;
  for (const QByteArray& raw : content->split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[')) {
      in_group = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!in_group) continue;
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    // A key such as Name[de] is a translation and is skipped. When a key is repeated, its first
    // value stays.
    if (key.contains(u'[') || entry.values.contains(key)) continue;
    QString value;
    const QString rawValue = line.mid(eq + 1).trimmed();
    for (qsizetype i = 0; i < rawValue.size(); ++i) {
      const QChar c = rawValue[i];
      // A backslash that ends the value has nothing to escape and is kept. An escape not listed
      // below gives its second character alone. Exec goes through two such passes: four
      // backslashes inside a quoted argument become two here and one in exec_arguments.
      if (c != u'\\' || i + 1 == rawValue.size()) {
        value += c;
        continue;
      }
      const QChar n = rawValue[++i];
      value += n == u's'   ? QChar(u' ')
               : n == u'n' ? QChar(u'\n')
               : n == u't' ? QChar(u'\t')
               : n == u'r' ? QChar(u'\r')
                           : n;
    }
    entry.values.insert(key, value);
  }
  return entry;
}

// The Exec line split into arguments (double quotes, backslash escapes).
QStringList exec_arguments(const QString& exec) {
  QStringList args;
  QString current;
  bool quoted = false;
  // Tells an empty argument from none: a pair of quotes with nothing between them appends an empty
  // string, while a run of spaces appends nothing.
  bool has_token = false;
  // "/opt/My App/run" %U, with the path quoted, gives /opt/My App/run and %U. Outside quotes a
  // backslash is an ordinary character, and an unclosed quote takes in the rest of the line.
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (quoted) {
      if (c == u'\\' && i + 1 < exec.size())
        current += exec[++i];
      else if (c == u'"')
        quoted = false;
      else
        current += c;
    } else if (c == u'"') {
      quoted = true;
      has_token = true;
    } else if (c.isSpace()) {
      if (has_token) args.append(current);
      current.clear();
      has_token = false;
    } else {
      current += c;
      has_token = true;
    }
  }
  if (has_token) args.append(current);
  return args;
}

// The program an entry starts, resolved to its real file; "" when none.
QString entry_program(const DesktopEntry& entry) {
  // TryExec is taken whole, as one name or path; Exec is split into arguments only when TryExec is
  // absent or empty.
  QString program = entry.values.value(QStringLiteral("TryExec"));
  if (program.isEmpty()) {
    // From "env LANG=C foo %U" the steps below drop env and LANG=C and leave foo. An argument that
    // starts with "/" ends the stripping even when its path contains "=".
    QStringList args = exec_arguments(entry.values.value(QStringLiteral("Exec")));
    // "env NAME=value program ..." starts the program.
    if (!args.isEmpty() && QFileInfo(args.first()).fileName() == QLatin1String("env")) args.removeFirst();
    while (!args.isEmpty() && args.first().contains(u'=') && !args.first().startsWith(u'/')) args.removeFirst();
    if (args.isEmpty()) return {};
    program = args.first();
  }
  if (!program.contains(u'/')) program = QStandardPaths::findExecutable(program);
  // A bare name not found on PATH and a relative path such as bin/foo both end here without a
  // program.
  if (program.isEmpty() || !QFileInfo(program).isAbsolute()) return {};
  const QFileInfo info(program);
  if (!info.isFile() || !info.isExecutable()) return {};
  // Links are resolved, so entries that reach one program through different links yield the same
  // path.
  return info.canonicalFilePath();
}

bool is_true(const DesktopEntry& entry, const char* key) {
  return entry.values.value(QString::fromLatin1(key)).trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) ==
         0;
}

// The order is the precedence that scan_entries and find_icon_file rely on. An unset variable and
// an empty one both get the default.
QStringList data_folders() {
  QString data_home = qEnvironmentVariable("XDG_DATA_HOME");
  if (data_home.isEmpty()) data_home = QDir::home().filePath(QStringLiteral(".local/share"));
  QString data_dirs = qEnvironmentVariable("XDG_DATA_DIRS");
  if (data_dirs.isEmpty()) data_dirs = QStringLiteral("/usr/local/share:/usr/share");
  QStringList folders{data_home};
  folders.append(data_dirs.split(u':', Qt::SkipEmptyParts));
  return folders;
}

QStringList applications_folders() {
  QStringList folders;
  for (const QString& dir : data_folders()) folders.append(QDir(dir).filePath(QStringLiteral("applications")));
  return folders;
}

// One listed entry before normalization. The executable is empty for a packaged entry, and the
// name is empty when the file has no Name.
struct ScannedEntry {
  QString id;
  QString name;
  QString executable;
  QString icon;
};

// The listed entries of every applications folder, in folder and file order.
std::vector<ScannedEntry> scan_entries() {
  std::vector<ScannedEntry> scanned;
  // Holds desktop-file ids, not the ids reported in the end: two files with different names but
  // the same StartupWMClass both pass.
  std::set<QString> seen_ids;
  bool any_folder = false;
  for (const QString& folder : applications_folders()) {
    if (!QFileInfo(folder).isDir()) continue;
    any_folder = true;
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files.append(it.next());
    // The iterator promises no order; sorting makes the outcome repeatable when entries compete
    // for one id.
    files.sort();
    for (const QString& path : files) {
      // Desktop-file id: the path below the folder with "/" as "-"; the
      // first folder that has an id decides it, even to hide it.
      const QString desktop_id = QDir(folder).relativeFilePath(path).replace(u'/', u'-');
      // The id is recorded before the file is read, so even an unreadable file blocks the same id
      // in later folders.
      if (!seen_ids.insert(desktop_id).second) continue;
      const std::optional<DesktopEntry> entry = read_desktop_entry(path);
      if (!entry || entry->values.value(QStringLiteral("Type")) != QLatin1String("Application")) continue;
      if (is_true(*entry, "NoDisplay") || is_true(*entry, "Hidden")) continue;
      // Such an entry's Exec leads to the shared package launcher, which would not tell one
      // application from another.
      const bool packaged = entry->values.contains(QStringLiteral("X-Flatpak")) ||
                            entry->values.contains(QStringLiteral("X-SnapInstanceName"));
      const QString executable = packaged ? QString() : entry_program(*entry);
      if (!packaged && executable_identity(Json(executable)).isEmpty()) continue;
      QString id = entry->values.value(QStringLiteral("StartupWMClass")).trimmed();
      // kde/foo.desktop has the desktop-file id kde-foo.desktop and becomes kde-foo. Cutting by
      // length works because the iterator's filter admits only names with that suffix.
      if (id.isEmpty()) id = desktop_id.chopped(QStringLiteral(".desktop").size());
      scanned.push_back({id, entry->values.value(QStringLiteral("Name")), executable,
                         entry->values.value(QStringLiteral("Icon")).trimmed()});
    }
  }
  // A folder that exists but lists nothing gives an empty result instead of this error.
  if (!any_folder) throw Error("apps_folder_unavailable", "apps_folder_unavailable");
  return scanned;
}

// Pixel size a hicolor size folder stands for: "48x48" 48, "24x24@2" 48,
// "scalable" larger than any; 0 for anything else.
int icon_folder_size(const QString& name) {
  if (name == QLatin1String("scalable")) return std::numeric_limits<int>::max();
  const QString size = name.section(u'@', 0, 0);
  const QString scale = name.section(u'@', 1, 1);
  bool ok = false;
  const int side = size.section(u'x', 0, 0).toInt(&ok);
  // A name such as "symbolic" has no leading number; its 0 makes find_icon_file pass over the
  // folder.
  if (!ok || side <= 0) return 0;
  // A scale that is not a positive number counts as 1.
  const int factor = scale.isEmpty() ? 1 : std::max(1, scale.toInt());
  return side * factor;
}

}  // namespace

InstalledApplications read_installed_applications() {
  InstalledApplications result;
  Json raw = Json::array();
  for (const ScannedEntry& entry : scan_entries()) {
    raw.push_back({{"id", entry.id}, {"name", entry.name}, {"executable", entry.executable}});
    const QString id = text_utils::trimmed(entry.id);
    // emplace keeps the icon already stored for an id, so scan order decides between duplicates.
    if (!id.isEmpty() && !entry.icon.isEmpty()) result.icon_names.emplace(id, entry.icon);
  }
  Json cleaned = normalize_applications(raw);
  std::vector<Json> records(cleaned.begin(), cleaned.end());
  // Names that fold to the same text keep the order normalize_applications gave them.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return text_utils::casefold(json::string_or(a, "name")) < text_utils::casefold(json::string_or(b, "name"));
  });
  result.apps = Json(records);
  return result;
}

Json installed_applications() { return read_installed_applications().apps; }

QString find_icon_file(const QString& icon_name) {
  const QString name = text_utils::trimmed(icon_name);
  if (name.isEmpty()) return {};
  if (name.startsWith(u'/')) return QFileInfo(name).isFile() ? name : QString();
  // The name is joined to folder paths below, and a slash would make it point into another folder.
  if (name.contains(u'/')) return {};
  QString best;
  int best_size = 0;
  for (const QString& data_folder : data_folders()) {
    const QDir theme(QDir(data_folder).filePath(QStringLiteral("icons/hicolor")));
    if (!theme.exists()) continue;
    for (const QString& size_folder : theme.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
      const int size = icon_folder_size(size_folder);
      // Only a strictly larger size can replace the best so far, so a 48-pixel icon in the user's
      // folder is kept over a 48-pixel one in a system folder.
      if (size <= best_size) continue;
      const QDir sized(theme.filePath(size_folder));
      for (const QString& context : sized.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir folder(sized.filePath(context));
        for (const char* suffix : {".png", ".svg"}) {
          const QString candidate = folder.filePath(name + QLatin1String(suffix));
          // The size is tested again because a hit in this folder raises best_size: PNG then beats
          // SVG, and the first context folder by name beats later ones.
          if (size > best_size && QFileInfo(candidate).isFile()) {
            best = candidate;
            best_size = size;
          }
        }
      }
    }
  }
  if (!best.isEmpty()) return best;
  // The empty suffix comes last and accepts a name that already has its extension, such as
  // "foo.png".
  for (const char* suffix : {".png", ".svg", ".xpm", ""}) {
    const QString candidate = QStringLiteral("/usr/share/pixmaps/") + name + QLatin1String(suffix);
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  return {};
}

std::uint64_t foreground_window() { return desktop_windows()->active_window(); }

std::int64_t window_process_id(std::uint64_t hwnd) { return hwnd == 0 ? 0 : desktop_windows()->window_pid(hwnd); }

std::set<QString> process_application_keys(std::int64_t pid) {
  if (pid <= 0) return {};
  const QString program = desktop_windows()->process_executable(pid);
  if (program.isEmpty()) return {};
  // The id is left empty because a process is known only by its program file here.
  return application_keys({{"id", ""}, {"executable", program}});
}

QString class_application_key(const QString& window_class) {
  // "Firefox" becomes "app:firefox", so differences in letter case do not matter when keys are
  // compared.
  return window_class.isEmpty() ? QString() : QStringLiteral("app:") + text_utils::casefold(window_class);
}

}  // namespace pv::desktop_apps
