#include "main/interface_text_map.h"

#include <QDir>
#include <QFile>

#include "core/common/error.h"
#include "core/common/json.h"
#include "core/config/interface_texts.h"
#include "core/config/runtime_settings.h"

namespace pv::entry {
namespace {

TextMap& process_map() {
  static TextMap map;
  return map;
}

std::map<QString, QString> read_table(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw Error("interface_texts_unreadable", "Cannot read " + path.toStdString());
  const Json table = Json::parse(file.readAll().toStdString(), nullptr, false);
  if (table.is_discarded() || !table.is_object())
    throw Error("interface_texts_invalid", path.toStdString() + " is not a JSON object");
  std::map<QString, QString> texts;
  for (const auto& [key, value] : table.items()) texts[QString::fromStdString(key)] = runtime_settings::_text(value);
  return texts;
}

}  // namespace

TextMap build_setup_i18n_map(const QString& folder) {
  const QDir dir(folder.isEmpty() ? interface_texts::embedded_dir() : folder);
  const auto english = read_table(dir.filePath(QStringLiteral("en.json")));
  TextMap map;
  for (const char* locale : INTERFACE_LOCALES) {
    auto table = english;
    if (QLatin1String(locale) != QLatin1String("en"))
      for (auto& [key, text] : read_table(dir.filePath(QLatin1String(locale) + QStringLiteral(".json"))))
        table[key] = text;
    map[QLatin1String(locale)] = std::move(table);
  }
  return map;
}

void settle_i18n() {
  if (process_map().empty()) process_map() = build_setup_i18n_map();
}

const TextMap& I18N() { return process_map(); }

QString interface_text(const QString& locale, const QString& key) {
  for (const QString& lang : {locale, QStringLiteral("en")}) {
    const auto table = I18N().find(lang);
    if (table == I18N().end()) continue;
    const auto text = table->second.find(key);
    if (text != table->second.end()) return text->second;
  }
  return key;
}

}  // namespace pv::entry
