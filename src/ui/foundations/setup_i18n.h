#pragma once
// The interface texts in five languages, English the base of every other,
// and sizing of controls so that they fit their caption in every language.
#include <QHash>
#include <QString>
#include <QStringList>
#include <initializer_list>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;

namespace pv::setup_i18n {

inline constexpr const char* SUPPORTED_LOCALES[] = {"en", "fr", "es", "it", "de"};

// The embedded locale folder (":/i18n").
QString I18N_DIR();

// Text key to text, in file order.
class LocaleTable {
 public:
  void set(const QString& key, const QString& text);
  bool contains(const QString& key) const { return _texts.contains(key); }
  // The key's text, else the fallback.
  QString value(const QString& key, const QString& fallback) const { return _texts.value(key, fallback); }
  const QStringList& keys() const { return _keys; }
  int size() const { return static_cast<int>(_keys.size()); }

 private:
  QStringList _keys;
  QHash<QString, QString> _texts;
};

// Language code to locale table, in language order.
class TranslationMap {
 public:
  void set(const QString& locale, LocaleTable table);
  // The table of locale, or nullptr.
  const LocaleTable* table(const QString& locale) const;
  const QStringList& locales() const { return _locales; }
  bool empty() const { return _locales.isEmpty(); }
  // The key's text in locale's table (English when the map lacks locale),
  // else the key itself.
  QString text(const QString& locale, const QString& key) const;

 private:
  QStringList _locales;
  std::vector<LocaleTable> _tables;
};

// One language's file, read from folder (I18N_DIR by default). Throws
// pv::Error "interface_texts_unreadable" (missing or unreadable file),
// "interface_texts_invalid_json" (not JSON, a byte-order mark included) or
// "interface_texts_invalid" ("<path> must contain a JSON object").
LocaleTable _load_locale_file(const QString& locale, const QString& folder = {});
// A new map of all five languages, each laid over English. Throws what
// _load_locale_file throws; the first failure ends it.
TranslationMap build_setup_i18n_map(const QString& folder = {});
// The distinct texts of a key over the map's languages, English first.
QStringList localized_values(const TranslationMap& i18n, const QString& translation_key);
// Fixes the button's size to fit every language's caption of the keys (the
// current caption without keys); the size rule replaces an earlier one.
void set_uniform_localized_button_size(const TranslationMap& i18n, QPushButton* button, int height,
                                       const QStringList& translation_keys = {});
// Fixes the label's width and a height that fits every language's text.
void set_uniform_localized_label_height(const TranslationMap& i18n, QLabel* label, int width,
                                        const QStringList& translation_keys = {});

}  // namespace pv::setup_i18n
