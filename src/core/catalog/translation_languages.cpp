#include "core/catalog/translation_languages.h"

#include <map>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv::translation_languages {
namespace {

const std::map<QString, QString>& aliases() {
  static const std::map<QString, QString> table = [] {
    std::map<QString, QString> map;
    for (const TranslationTarget& target : TRANSLATION_TARGETS()) {
      map.emplace(target.code, target.code);
      for (const QString& alias : target.aliases) map.emplace(alias, target.code);
    }
    for (const char* regional : {"zh-cn", "zh-hans", "zh-hant", "zh-tw"})
      map.emplace(QString::fromLatin1(regional), "zh");
    for (const char* regional : {"pt-br", "pt-pt"}) map.emplace(QString::fromLatin1(regional), "pt");
    return map;
  }();
  return table;
}

}  // namespace

const std::vector<TranslationTarget>& TRANSLATION_TARGETS() {
  static const std::vector<TranslationTarget> rows = {
      {"en", "translation_language_english", "gb.svg", {"english", "anglais"}},
      {"fr", "translation_language_french", "fr.svg", {"french", "francais", "français"}},
      {"es", "translation_language_spanish", "es.svg", {"spanish", "espagnol"}},
      {"de", "translation_language_german", "de.svg", {"german", "allemand"}},
      {"it", "translation_language_italian", "it.svg", {"italian", "italien"}},
      {"tr", "translation_language_turkish", "tr.svg", {"turkish", "turc"}},
      {"ja", "translation_language_japanese", "jp.svg", {"japanese", "japonais"}},
      {"zh", "translation_language_chinese", "cn.svg", {"chinese", "chinois", "cmn"}},
      {"ar", "translation_language_arabic", "sa.svg", {"arabic", "arabe"}},
      {"ru", "translation_language_russian", "ru.svg", {"russian", "russe", "ruso", "russo", "russisch"}},
      {"pt",
       "translation_language_portuguese",
       "pt.svg",
       {"portuguese", "portugais", "português", "portugiesisch", "portoghese"}},
      {"ko", "translation_language_korean", "kr.svg", {"korean", "coréen", "coreen", "koreanisch", "coreano"}},
      {"id",
       "translation_language_indonesian",
       "id.svg",
       {"indonesian", "indonésien", "indonesien", "indonesisch", "indonesio", "indonesiano"}},
      {"hi", "translation_language_hindi", "in.svg", {"hindi"}},
  };
  return rows;
}

const std::set<QString>& TRANSLATION_TARGET_CODES() {
  static const std::set<QString> codes = [] {
    std::set<QString> set;
    for (const TranslationTarget& target : TRANSLATION_TARGETS()) set.insert(target.code);
    return set;
  }();
  return codes;
}

const QStringList& TRANSLATION_TARGET_LABEL_KEYS() {
  static const QStringList keys = [] {
    QStringList list;
    for (const TranslationTarget& target : TRANSLATION_TARGETS()) list.append(target.label_key);
    return list;
  }();
  return keys;
}

QString normalize_translation_target(const Json& value, const QString& default_code) {
  QString raw = text_utils::lower(text_utils::trimmed(loose_value::text_form(value)));
  raw.replace(u'_', u'-');
  const auto& map = aliases();
  if (const auto it = map.find(raw); it != map.end()) return it->second;
  if (const qsizetype dash = raw.indexOf(u'-'); dash >= 0) {
    if (const auto it = map.find(raw.left(dash)); it != map.end()) return it->second;
  }
  return TRANSLATION_TARGET_CODES().contains(default_code) ? default_code : QStringLiteral("en");
}

std::vector<LocalizedTarget> localized_translation_targets(const std::function<QString(const QString&)>& translate) {
  std::vector<LocalizedTarget> rows;
  rows.reserve(TRANSLATION_TARGETS().size());
  for (const TranslationTarget& target : TRANSLATION_TARGETS()) {
    rows.push_back({target.code, translate(target.label_key), target.flag_asset});
  }
  return rows;
}

}  // namespace pv::translation_languages
