/*
 * Reduces application records to a comparable form. The two identity functions normalise paths
 * purely as text, so symbolic links are not resolved and the file need not exist.
 * normalize_applications() cleans each record, asks application_keys() for its keys and keeps the
 * record if none of them has been seen before.
 */
#include "core/catalog/application_records.h"

#include <QStringList>
#include <algorithm>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv::application_records {

using loose_value::member_text;

QString executable_identity(const Json& path) {
  const QString text = text_utils::trimmed(loose_value::text_form(path));
  if (!text.startsWith(u'/') || text.endsWith(u'/')) return {};
  QStringList parts;
  for (const QString& part : text.split(u'/', Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      // Nothing lies above the root: "/../bin/x" gives "/bin/x".
      if (!parts.isEmpty()) parts.removeLast();
      continue;
    }
    parts.append(part);
  }
  // A path whose last component is "." or ".." names a folder.
  const QString last = text.section(u'/', -1);
  // Without this test "/usr/bin/.." would pass as "/usr".
  if (parts.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")) return {};
  return QStringLiteral("/") + parts.join(u'/');
}

QString windows_executable_identity(const Json& path) {
  const QString text = text_utils::trimmed(loose_value::text_form(path));
  auto separator = [](QChar c) { return c == u'\\' || c == u'/'; };
  // The separator is required because "C:app.exe" is relative to the drive's current folder.
  const bool drive = text.size() >= 3 && text[1] == u':' && separator(text[2]);
  const bool unc = text.size() >= 2 && separator(text[0]) && separator(text[1]);
  if ((!drive && !unc) || !text.toLower().endsWith(QLatin1String(".exe"))) return {};
  QStringList parts = QString(text).replace(u'/', u'\\').split(u'\\', Qt::SkipEmptyParts);
  // The root: "c:" for a drive, "server" and "share" for a UNC path.
  const qsizetype root_parts = drive ? 1 : std::min<qsizetype>(2, parts.size());
  // The root is kept apart, so ".." cannot remove it: "C:\a\..\..\b.exe" gives "c:\b.exe".
  QStringList rest;
  for (qsizetype i = root_parts; i < parts.size(); ++i) {
    if (parts[i] == QLatin1String(".")) continue;
    if (parts[i] == QLatin1String("..")) {
      if (!rest.isEmpty()) rest.removeLast();
      continue;
    }
    rest.append(parts[i]);
  }
  const QString root =
      drive ? parts.first() + u'\\' : QStringLiteral("\\\\") + parts.mid(0, root_parts).join(u'\\') + u'\\';
  return (root + rest.join(u'\\')).toLower();
}

// The prefixes keep an id that looks like a path from matching an executable. Only the id is
// case-folded; the path keeps its case.
std::set<QString> application_keys(const Json& app) {
  std::set<QString> keys;
  const QString id = text_utils::casefold(text_utils::trimmed(member_text(app, "id")));
  const QString executable = executable_identity(json::member(app, "executable"));
  if (!id.isEmpty()) keys.insert(QStringLiteral("app:") + id);
  if (!executable.isEmpty()) keys.insert(QStringLiteral("exe:") + executable);
  return keys;
}

Json normalize_applications(const Json& raw) {
  Json result = Json::array();
  if (!raw.is_array()) return result;
  std::set<QString> seen;
  for (const Json& element : raw) {
    if (!element.is_object()) continue;
    QString id = member_text(element, "id");
    id.remove(QChar(u'\0'));
    id = text_utils::left_code_points(text_utils::trimmed(id), MAX_APPLICATION_ID_CHARS);
    const QString name = text_utils::left_code_points(
        text_utils::split_whitespace(member_text(element, "name")).join(u' '), MAX_APPLICATION_NAME_CHARS);
    const QString executable = executable_identity(json::member(element, "executable"));
    // Done before the keys are made, so a record with just an executable gets both an "app:" and
    // an "exe:" key.
    if (id.isEmpty()) id = executable;
    Json record = {{"id", id}, {"name", name}, {"executable", executable}};
    const std::set<QString> keys = application_keys(record);
    if (name.isEmpty() || keys.empty()) continue;
    bool shared = false;
    for (const QString& key : keys) shared = shared || seen.contains(key);
    // One shared key is enough: a new id with an executable already listed is dropped, and its own
    // keys are not added to seen.
    if (shared) continue;
    seen.insert(keys.begin(), keys.end());
    result.push_back(std::move(record));
  }
  return result;
}

}  // namespace pv::application_records
