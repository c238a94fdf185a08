/*
 * Reads one JSON file of texts per language, lays each language over English and answers lookups
 * by locale and key. A LocaleTable packs one language's keys and texts into two byte arrays. A
 * TranslationMap either owns its tables or shares an Embedded object, which reads a language when
 * it is first asked for. build_setup_i18n_map decides which: a named folder is read whole at once,
 * while an empty one gives a copy of a single shared map. Locks guard only that shared map and its
 * tables.
 */
#include "core/config/interface_texts.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/common/error.h"
#include "core/common/failure_report.h"
#include "core/common/json.h"
#include "core/config/runtime_settings.h"

namespace pv::interface_texts {

// Only exactly 1 takes the "_one" key; 0 and negative counts use the plain key.
QString count_key(const QString& key, long long count) { return count == 1 ? key + QStringLiteral("_one") : key; }

namespace {

// Atomic, as lookups on any thread may read it while it is being replaced.
std::atomic<LookupObserver> lookup_observer{nullptr};

}  // namespace

void set_lookup_observer(LookupObserver observer) { lookup_observer.store(observer); }

void TranslationMap::note_lookup(const QString& key) const {
  if (!_embedded) return;
  // Loaded once into a local, so that clearing the observer between the test and the call cannot
  // lead to a null call.
  if (const LookupObserver observer = lookup_observer.load()) observer(key);
}

// An entry is an index into _entries, which gives the key's place in _keys. The view points into
// _keys, so it must not be kept across a set() that adds a key.
std::string_view LocaleTable::_key_of(qint32 entry) const {
  const Entry& e = _entries[static_cast<size_t>(entry)];
  return std::string_view(_keys.constData() + e.key_offset, static_cast<size_t>(e.key_length));
}

// Binary search over _by_key, which holds entry indexes sorted by the bytes of their UTF-8 keys.
// Returns -1 when the key is absent.
qint32 LocaleTable::_find(const QByteArray& key) const {
  const std::string_view wanted(key.constData(), static_cast<size_t>(key.size()));
  const auto at = std::lower_bound(_by_key.begin(), _by_key.end(), wanted,
                                   [this](qint32 entry, std::string_view k) { return _key_of(entry) < k; });
  // The search stops at the first key not less than the wanted one, which may be a different key.
  return at != _by_key.end() && _key_of(*at) == wanted ? *at : -1;
}

// Keys and texts are only ever appended. Setting a key again keeps its place and points it at the
// new text: "OK" at offset 0, then "Yes", leaves the entry at offset 2 with length 3 and the old
// bytes unused.
void LocaleTable::set(const QString& key, const QString& text) {
  const QByteArray key_utf8 = key.toUtf8();
  const QByteArray text_utf8 = text.toUtf8();
  qint32 entry = _find(key_utf8);
  if (entry < 0) {
    entry = static_cast<qint32>(_entries.size());
    // The key's offset is the size of _keys before the append on the next line; the other order
    // would point past the key.
    _entries.push_back({static_cast<qint32>(_keys.size()), static_cast<qint32>(key_utf8.size()), 0, 0});
    _keys += key_utf8;
    // The entry and its bytes must be in place by now, since _key_of reads them. Inserting at this
    // position keeps _by_key sorted, which _find depends on.
    const auto at = std::lower_bound(_by_key.begin(), _by_key.end(), _key_of(entry),
                                     [this](qint32 other, std::string_view k) { return _key_of(other) < k; });
    _by_key.insert(at, entry);
  }
  Entry& e = _entries[static_cast<size_t>(entry)];
  e.text_offset = static_cast<qint32>(_utf8.size());
  e.text_length = static_cast<qint32>(text_utf8.size());
  _utf8 += text_utf8;
}

// A key with an empty text counts as present and gives that empty text, not the fallback. The
// result is a copy that outlives the table.
QString LocaleTable::value(const QString& key, const QString& fallback) const {
  const qint32 entry = _find(key.toUtf8());
  if (entry < 0) return fallback;
  const Entry& e = _entries[static_cast<size_t>(entry)];
  return QString::fromUtf8(_utf8.constData() + e.text_offset, e.text_length);
}

// Follows _entries, so the keys come in the order they were first set, not sorted.
QStringList LocaleTable::keys() const {
  QStringList keys;
  keys.reserve(size());
  for (qint32 entry = 0; entry < size(); ++entry) {
    const std::string_view key = _key_of(entry);
    keys << QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
  }
  return keys;
}

void LocaleTable::squeeze() {
  _keys.squeeze();
  _utf8.squeeze();
  _entries.shrink_to_fit();
  _by_key.shrink_to_fit();
}

namespace {

// With English a, b and own b, c the result is a in English, then b and c in the language. Lookups
// then need no second table for a missing text.
LocaleTable over_english(const LocaleTable& english, const LocaleTable& own) {
  // English's keys in its order, then the language's own; each text written
  // once, the language's where it has one.
  LocaleTable table;
  for (const QString& key : english.keys())
    table.set(key, own.contains(key) ? own.value(key, {}) : english.value(key, {}));
  for (const QString& key : own.keys())
    if (!english.contains(key)) table.set(key, own.value(key, {}));
  table.squeeze();
  return table;
}

}  // namespace

// The embedded tables, each read at its first use (English first, as the
// others are laid over it). Tables handed out by table() stay valid until
// release_except() on the interface thread; text() holds its table while it
// reads, so any thread may ask. The start reads none before the bubble.
class TranslationMap::Embedded {
 public:
  std::shared_ptr<const LocaleTable> hold(const QString& locale) {
    const int at = index_of(locale);
    if (at < 0) return nullptr;
    // Held through the file read, so two threads asking for one language read it once, and others
    // wait meanwhile.
    std::lock_guard guard(_lock);
    auto& english = _tables[0];
    // English must be filled first because read_over_english copies from _tables[0]. When English
    // itself is asked for, slot is this same element and the second read is skipped.
    if (!english) english = std::make_shared<const LocaleTable>(read_english());
    auto& slot = _tables[static_cast<size_t>(at)];
    if (!slot) slot = std::make_shared<const LocaleTable>(read_over_english(locale));
    return slot;
  }

  // Tells whether the table is in memory and never triggers a read.
  bool holds(const QString& locale) {
    const int at = index_of(locale);
    std::lock_guard guard(_lock);
    return at >= 0 && _tables[static_cast<size_t>(at)] != nullptr;
  }

  void release_except(const QString& shown) {
    std::lock_guard guard(_lock);
    // Starts at 1 to keep English, the base for every later read. A reader still holding a dropped
    // table keeps it alive, and the next hold() reads that language again.
    for (size_t i = 1; i < _tables.size(); ++i)
      if (shown != QLatin1String(SUPPORTED_LOCALES[i])) _tables[i].reset();
  }

 private:
  static int index_of(const QString& locale) {
    for (size_t i = 0; i < std::size(SUPPORTED_LOCALES); ++i)
      if (locale == QLatin1String(SUPPORTED_LOCALES[i])) return static_cast<int>(i);
    return -1;
  }

  // Under _lock. Embedded files only fail in a broken build: the language
  // then shows English, and English its keys, rather than failing whoever
  // asked.
  static LocaleTable read_english() {
    try {
      return _load_locale_file(QStringLiteral("en"));
    } catch (const std::exception& e) {
      failure_report::report("interface_texts", "interface_texts.unreadable", "INTERFACE_TEXTS_UNREADABLE", &e);
    }
    return {};
  }

  LocaleTable read_over_english(const QString& locale) const {
    try {
      return over_english(*_tables[0], _load_locale_file(locale));
    } catch (const std::exception& e) {
      failure_report::report("interface_texts", "interface_texts.unreadable", "INTERFACE_TEXTS_UNREADABLE", &e);
    }
    // Stored in the slot like a table that was read, so the failure is reported once and not at
    // every lookup; the file is tried again only after release_except has dropped the slot.
    return *_tables[0];
  }

  std::mutex _lock;  // guards _tables
  // English first, in SUPPORTED_LOCALES order.
  std::array<std::shared_ptr<const LocaleTable>, std::size(SUPPORTED_LOCALES)> _tables;
};

void TranslationMap::set(const QString& locale, LocaleTable table) {
  // _tables must match _locales index by index, so the tables are copied in that order, reading
  // any language not yet in memory. Other copies of the map go on sharing the Embedded object.
  if (_lazy) {
    // A changed map holds its own tables.
    for (const QString& held : _locales) _tables.push_back(*_lazy->hold(held));
    _lazy.reset();
  }
  const auto at = _locales.indexOf(locale);
  if (at >= 0) {
    _tables[static_cast<size_t>(at)] = std::move(table);
    return;
  }
  _locales << locale;
  _tables.push_back(std::move(table));
}

const LocaleTable* TranslationMap::table(const QString& locale) const {
  // The temporary pointer ends with this statement; the table lives on because its slot in
  // Embedded also owns it.
  if (_lazy) return _lazy->hold(locale).get();
  const auto at = _locales.indexOf(locale);
  return at < 0 ? nullptr : &_tables[static_cast<size_t>(at)];
}

// For a shared map this asks whether the language has been read; for a map with its own tables,
// whether it was set.
bool TranslationMap::holds(const QString& locale) const {
  if (_lazy) return _lazy->holds(locale);
  return _locales.contains(locale);
}

QString TranslationMap::text(const QString& locale, const QString& key) const {
  note_lookup(key);
  if (_lazy) {
    // Holding the pointer in a local keeps the table alive if another thread releases the language
    // during the lookup.
    std::shared_ptr<const LocaleTable> t = _lazy->hold(locale);
    // English stands in only for an unknown locale. A known one already contains the English
    // texts, so a key missing there comes back as itself.
    if (!t) t = _lazy->hold(QStringLiteral("en"));
    return t ? t->value(key, key) : key;
  }
  const LocaleTable* t = table(locale);
  if (!t) t = table(QStringLiteral("en"));
  return t ? t->value(key, key) : key;
}

// Throws Error with the path for a file that cannot be opened, is not valid JSON or is not an
// object. Returns the language's own texts only, without English beneath.
LocaleTable _load_locale_file(const QString& locale, const QString& folder) {
  const QString path = QDir(folder.isEmpty() ? embedded_dir() : folder).filePath(locale + QStringLiteral(".json"));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw Error("interface_texts_unreadable", "Cannot read " + QDir::toNativeSeparators(path).toStdString(),
                Json{{"path", path.toStdString()}, {"reason", file.errorString().toStdString()}});
  const QByteArray content = file.readAll();
  // The JSON reader would skip a byte-order mark; the file format has none.
  std::optional<Json> parsed;
  if (!content.startsWith("\xEF\xBB\xBF")) parsed = json::try_parse(content.toStdString());
  if (!parsed)
    throw Error("interface_texts_invalid_json", QDir::toNativeSeparators(path).toStdString() + " is not valid JSON",
                Json{{"path", path.toStdString()}});
  const Json& document = *parsed;
  if (!document.is_object())
    throw Error("interface_texts_invalid", QDir::toNativeSeparators(path).toStdString() + " must contain a JSON object",
                Json{{"path", path.toStdString()}});
  LocaleTable table;
  for (const auto& [key, value] : document.items())
    table.set(QString::fromStdString(key), runtime_settings::_text(value));
  table.squeeze();
  return table;
}

QStringList languages_without_text(const QString& key) {
  // A function-local static: lookups from any thread see it built.
  static const auto tables = [] {
    std::vector<std::pair<QString, LocaleTable>> read;
    for (const char* code : SUPPORTED_LOCALES)
      read.emplace_back(QLatin1String(code), _load_locale_file(QLatin1String(code)));
    return read;
  }();
  QStringList missing;
  for (const auto& [locale, table] : tables)
    if (!table.contains(key)) missing << locale;
  return missing;
}

namespace {

// Unlike the shared map, this reads every language at once, and one bad file fails the whole call.
TranslationMap read_translation_map(const QString& folder) {
  const LocaleTable english = _load_locale_file(QStringLiteral("en"), folder);
  TranslationMap map;
  map.set(QStringLiteral("en"), english);
  for (const char* code : SUPPORTED_LOCALES) {
    const QString locale = QLatin1String(code);
    if (locale == QLatin1String("en")) continue;
    map.set(locale, over_english(english, _load_locale_file(locale, folder)));
  }
  return map;
}

}  // namespace

namespace {

// The embedded tables never change: every window's copy shares one read.
std::mutex embedded_lock;  // guards embedded_map
std::optional<TranslationMap> embedded_map;

}  // namespace

TranslationMap build_setup_i18n_map(const QString& folder) {
  if (!folder.isEmpty()) return read_translation_map(folder);
  std::lock_guard guard(embedded_lock);
  if (!embedded_map) {
    // No file is read here: the map only lists the locales, and Embedded fills its slots on
    // demand.
    TranslationMap map;
    map._lazy = std::make_shared<TranslationMap::Embedded>();
    for (const char* code : SUPPORTED_LOCALES) map._locales << QLatin1String(code);
    // Turns on the observer calls in note_lookup, which a map read from a folder does not make.
    map._embedded = true;
    embedded_map = std::move(map);
  }
  // The copy shares the _lazy pointer, so a language read through one copy is there for all.
  return *embedded_map;
}

void release_embedded_languages_except(const QString& shown) {
  // The pointer is copied under embedded_lock and used after it is freed: release_except may have
  // to wait for a file read, and build_setup_i18n_map should not wait with it. Before any shared
  // map exists there is nothing to release.
  std::shared_ptr<TranslationMap::Embedded> lazy;
  {
    std::lock_guard guard(embedded_lock);
    if (embedded_map) lazy = embedded_map->_lazy;
  }
  if (lazy) lazy->release_except(shown);
}

}  // namespace pv::interface_texts
