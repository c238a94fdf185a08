#pragma once
// The 14 languages recognised text can be translated into (also the spoken
// language hints besides "auto"), and the reading of a free-form language
// name or code as one of them. Read-only tables; any thread.
#include <QString>
#include <QStringList>
#include <functional>
#include <set>
#include <vector>

#include "core/common/json.h"

namespace pv {

struct TranslationTarget {
  QString code;
  QString label_key;
  QString flag_asset;
  QStringList aliases;
  bool operator==(const TranslationTarget&) const = default;
};

}  // namespace pv

namespace pv::translation_languages {

// The rows in display order.
const std::vector<TranslationTarget>& TRANSLATION_TARGETS();
const std::set<QString>& TRANSLATION_TARGET_CODES();
const QStringList& TRANSLATION_TARGET_LABEL_KEYS();

// One of the 14 codes for a code, alias or regional form; otherwise
// default_code when that is exactly a target code, else "en".
QString normalize_translation_target(const Json& value, const QString& default_code = QStringLiteral("en"));

struct LocalizedTarget {
  QString code;
  QString label;
  QString flag_asset;
};
// The rows with their labels looked up through translate, in table order.
std::vector<LocalizedTarget> localized_translation_targets(const std::function<QString(const QString&)>& translate);

}  // namespace pv::translation_languages
