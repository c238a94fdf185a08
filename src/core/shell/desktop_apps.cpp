#include "core/shell/desktop_apps.h"

#include <QStringList>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv::desktop_apps {
namespace {

QString member_text(const Json& record, std::string_view key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  return it == record.end() ? QString() : loose_value::text_form(*it);
}

}  // namespace

QString executable_identity(const Json& path) {
  const QString text = text_utils::trimmed(loose_value::text_form(path));
  if (!text.startsWith(u'/') || text.endsWith(u'/')) return {};
  QStringList parts;
  for (const QString& part : text.split(u'/', Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (!parts.isEmpty()) parts.removeLast();
      continue;
    }
    parts.append(part);
  }
  // A path whose last component is "." or ".." names a folder.
  const QString last = text.section(u'/', -1);
  if (parts.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")) return {};
  return QStringLiteral("/") + parts.join(u'/');
}

std::set<QString> application_keys(const Json& app) {
  std::set<QString> keys;
  const QString id = text_utils::casefold(text_utils::trimmed(member_text(app, "id")));
  const auto exe_it = app.is_object() ? app.find("executable") : app.end();
  const QString executable = app.is_object() && exe_it != app.end() ? executable_identity(*exe_it) : QString();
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
    const auto exe_it = element.find("executable");
    const QString executable = exe_it == element.end() ? QString() : executable_identity(*exe_it);
    if (id.isEmpty()) id = executable;
    Json record = {{"id", id}, {"name", name}, {"executable", executable}};
    const std::set<QString> keys = application_keys(record);
    if (name.isEmpty() || keys.empty()) continue;
    bool shared = false;
    for (const QString& key : keys) shared = shared || seen.contains(key);
    if (shared) continue;
    seen.insert(keys.begin(), keys.end());
    result.push_back(std::move(record));
  }
  return result;
}

}  // namespace pv::desktop_apps
