#pragma once
// The interface text tables ("<lang>.json" for en, fr, es, it, de) are
// embedded in the program; core services that need a few built-in texts and
// the interface itself read them from the same folder. Widget-free, so the
// command line and the controller read the same map as the windows.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <string_view>
#include <vector>

#include "core/catalog/interface_text_tables.h"

namespace pv::interface_texts {

inline constexpr const char* SUPPORTED_LOCALES[] = {"en", "fr", "es", "it", "de"};

// The resource folder holding the five tables (":/i18n").
using interface_text_tables::embedded_dir;

// The key of a counted text: "<key>_one" for a count of one, the key itself
// (the plural text) otherwise. One is the only singular count the five
// languages share; callers never show a count of zero.
QString count_key(const QString& key, long long count);

// Text key to text, in file order. Keys and texts sit one after another in
// two UTF-8 blocks, found through an index sorted by key, rather than a
// string and a hash node each: a table is a few blocks on the heap, not
// a thousand small ones among a window's.
class LocaleTable {
 public:
  void set(const QString& key, const QString& text);
  bool contains(const QString& key) const { return _find(key.toUtf8()) >= 0; }
  // The key's text, else the fallback.
  QString value(const QString& key, const QString& fallback) const;
  // Every key, in file order.
  QStringList keys() const;
  int size() const { return static_cast<int>(_entries.size()); }
  // Gives back the blocks' spare room once the table is filled.
  void squeeze();

 private:
  struct Entry {
    qint32 key_offset = 0, key_length = 0, text_offset = 0, text_length = 0;
  };
  std::string_view _key_of(qint32 entry) const;
  // The entry of the key's UTF-8, or -1.
  qint32 _find(const QByteArray& key) const;
  QByteArray _keys;
  QByteArray _utf8;
  std::vector<Entry> _entries;  // file order
  std::vector<qint32> _by_key;  // entries in the bytes' order of their keys
};

// Told of every key looked up in a map of the embedded tables, hit or miss;
// tests install one to catch a key that has no text. Null tells no one.
using LookupObserver = void (*)(const QString& key);
void set_lookup_observer(LookupObserver observer);

// Language code to locale table, in language order. A map of the embedded
// tables reads each language at its first use (locales() reads none): an
// idle program holds only English and the interface language.
class TranslationMap {
 public:
  void set(const QString& locale, LocaleTable table);
  // The table of locale, or nullptr. An embedded table's pointer holds
  // until release_embedded_languages_except lets the language go.
  const LocaleTable* table(const QString& locale) const;
  const QStringList& locales() const { return _locales; }
  // Whether locale's table has been read (always for a map built in full).
  bool holds(const QString& locale) const;
  bool empty() const { return _locales.isEmpty(); }
  // The key's text in locale's table (English when the map lacks locale),
  // else the key itself.
  QString text(const QString& locale, const QString& key) const;
  // Tells the lookup observer of a key read from the tables without text().
  void note_lookup(const QString& key) const;

 private:
  friend TranslationMap build_setup_i18n_map(const QString& folder);
  friend void release_embedded_languages_except(const QString& shown);
  class Embedded;
  QStringList _locales;
  std::vector<LocaleTable> _tables;
  // Shared by every copy of the embedded map; null for a map built in full.
  std::shared_ptr<Embedded> _lazy;
  bool _embedded = false;
};

// One language's file, read from folder (embedded_dir by default). Throws
// pv::Error "interface_texts_unreadable" (missing or unreadable file),
// "interface_texts_invalid_json" (not JSON, a byte-order mark included) or
// "interface_texts_invalid" ("<path> must contain a JSON object").
LocaleTable _load_locale_file(const QString& locale, const QString& folder = {});
// The languages whose own embedded file has no text for key, in language
// order: a key the interface would show raw, or in English. Each file is
// read once, at the first call.
QStringList languages_without_text(const QString& key);
// A map of all five languages, each laid over English. From a folder every
// table is read at once; throws what _load_locale_file throws, the first
// failure ending it. The embedded map reads nothing at once: English and
// each other language at its first use, once for every copy; an embedded
// language that cannot be read is traced and shows English (English its
// keys).
TranslationMap build_setup_i18n_map(const QString& folder = {});
// Lets go of the embedded tables of every language but English and shown
// (the setup window's pages size their buttons for all five, a closed
// window needs none); each is read again at its next use. Call it on the
// interface thread: pointers table() gave out to other languages go.
void release_embedded_languages_except(const QString& shown);

}  // namespace pv::interface_texts
