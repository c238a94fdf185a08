#include "ui/foundations/setup_i18n.h"

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "core/common/error.h"
#include "core/config/interface_texts.h"
#include "core/config/runtime_settings.h"

namespace pv::setup_i18n {
namespace {

constexpr int MIN_BUTTON_CONTENT_WIDTH = 52;
constexpr int BUTTON_TEXT_PADDING = 12;
constexpr const char* BASE_STYLE_PROPERTY = "uniformSizeBaseStyle";

QStringList candidate_texts(const TranslationMap& i18n, const QStringList& keys, const QString& current) {
  QStringList texts;
  if (!i18n.empty())
    for (const QString& key : keys) texts += localized_values(i18n, key);
  if (texts.isEmpty()) texts << current;
  return texts;
}

int widest_caption(const QPushButton* button, const QStringList& texts, int floor) {
  const QFontMetrics metrics(button->font());
  int width = floor;
  for (const QString& text : texts) width = std::max(width, metrics.horizontalAdvance(text) + BUTTON_TEXT_PADDING);
  return width;
}

void set_size_rule(QPushButton* button, const QString& base, int width) {
  button->setStyleSheet(base + QStringLiteral("\nQPushButton { min-width: %1px; max-width: %1px; }").arg(width));
}

}  // namespace

QString I18N_DIR() { return interface_texts::embedded_dir(); }

void LocaleTable::set(const QString& key, const QString& text) {
  if (!_texts.contains(key)) _keys << key;
  _texts.insert(key, text);
}

void TranslationMap::set(const QString& locale, LocaleTable table) {
  const auto at = _locales.indexOf(locale);
  if (at >= 0) {
    _tables[static_cast<size_t>(at)] = std::move(table);
    return;
  }
  _locales << locale;
  _tables.push_back(std::move(table));
}

const LocaleTable* TranslationMap::table(const QString& locale) const {
  const auto at = _locales.indexOf(locale);
  return at < 0 ? nullptr : &_tables[static_cast<size_t>(at)];
}

QString TranslationMap::text(const QString& locale, const QString& key) const {
  const LocaleTable* t = table(locale);
  if (!t) t = table(QStringLiteral("en"));
  return t ? t->value(key, key) : key;
}

LocaleTable _load_locale_file(const QString& locale, const QString& folder) {
  const QString path = QDir(folder.isEmpty() ? I18N_DIR() : folder).filePath(locale + QStringLiteral(".json"));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw Error("interface_texts_unreadable", "Cannot read " + QDir::toNativeSeparators(path).toStdString(),
                Json{{"path", path.toStdString()}, {"reason", file.errorString().toStdString()}});
  const QByteArray content = file.readAll();
  // The JSON reader would skip a byte-order mark; the file format has none.
  Json document = content.startsWith("\xEF\xBB\xBF") ? Json(Json::value_t::discarded)
                                                     : Json::parse(content.toStdString(), nullptr, false);
  if (document.is_discarded())
    throw Error("interface_texts_invalid_json", QDir::toNativeSeparators(path).toStdString() + " is not valid JSON",
                Json{{"path", path.toStdString()}});
  if (!document.is_object())
    throw Error("interface_texts_invalid", QDir::toNativeSeparators(path).toStdString() + " must contain a JSON object",
                Json{{"path", path.toStdString()}});
  LocaleTable table;
  for (const auto& [key, value] : document.items())
    table.set(QString::fromStdString(key), runtime_settings::_text(value));
  return table;
}

TranslationMap build_setup_i18n_map(const QString& folder) {
  const LocaleTable english = _load_locale_file(QStringLiteral("en"), folder);
  TranslationMap map;
  map.set(QStringLiteral("en"), english);
  for (const char* code : SUPPORTED_LOCALES) {
    const QString locale = QLatin1String(code);
    if (locale == QLatin1String("en")) continue;
    LocaleTable table = english;
    const LocaleTable own = _load_locale_file(locale, folder);
    for (const QString& key : own.keys()) table.set(key, own.value(key, {}));
    map.set(locale, std::move(table));
  }
  return map;
}

QStringList localized_values(const TranslationMap& i18n, const QString& translation_key) {
  const LocaleTable* english = i18n.table(QStringLiteral("en"));
  const QString fallback = english ? english->value(translation_key, translation_key) : translation_key;
  QStringList values;
  for (const QString& locale : i18n.locales()) {
    const QString text = i18n.table(locale)->value(translation_key, fallback);
    if (!values.contains(text)) values << text;
  }
  return values;
}

void set_uniform_localized_button_size(const TranslationMap& i18n, QPushButton* button, int height,
                                       const QStringList& translation_keys) {
  const QStringList texts = candidate_texts(i18n, translation_keys, button->text());
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  button->setFixedHeight(height);
  button->ensurePolished();
  const int content_width = widest_caption(button, texts, MIN_BUTTON_CONTENT_WIDTH);
  QVariant base = button->property(BASE_STYLE_PROPERTY);
  if (!base.isValid()) {
    base = button->styleSheet();
    button->setProperty(BASE_STYLE_PROPERTY, base);
  }
  set_size_rule(button, base.toString(), content_width);
  button->ensurePolished();
  const int effective_width = widest_caption(button, texts, content_width);
  if (effective_width != content_width) set_size_rule(button, base.toString(), effective_width);
  button->updateGeometry();
}

void set_uniform_localized_label_height(const TranslationMap& i18n, QLabel* label, int width,
                                        const QStringList& translation_keys) {
  const QString remembered = label->text();
  label->setWordWrap(true);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  label->setFixedWidth(width);
  label->ensurePolished();
  int height = 0;
  for (const QString& text : candidate_texts(i18n, translation_keys, remembered)) {
    label->setText(text);
    height = std::max({height, label->sizeHint().height(), label->heightForWidth(width)});
  }
  label->setText(remembered);
  label->setFixedHeight(height);
}

}  // namespace pv::setup_i18n
