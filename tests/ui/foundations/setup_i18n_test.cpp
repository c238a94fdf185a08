/*
 * Checks how the interface texts are loaded, shared, stored and looked up. Tables come either from
 * the embedded files, which are read on first use and shared by every map, or from a folder given
 * to build_setup_i18n_map, which is read afresh at each call. The tests write such folders for
 * order, fallback and error cases, and compare the embedded tables with the files as Qt's own JSON
 * parser reads them. One test needs a new process, since the embedded tables stay loaded once any
 * test has used them.
 */
#include "ui/foundations/setup_i18n.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <cstdlib>
#include <span>

#include "core/common/error.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using setup_i18n::build_setup_i18n_map;
using setup_i18n::localized_values;

class SetupI18nTest : public testing::TempEnvTest {
 protected:
  QString folder() const { return path("i18n"); }
  // Writes all five files, because loading a folder fails when one is missing. The defaults are
  // empty objects, so a test names just the texts it is about.
  void write_tables(const QByteArray& en, const QByteArray& fr = "{}", const QByteArray& others = "{}") {
    write_file("i18n/en.json", en);
    write_file("i18n/fr.json", fr);
    for (const char* locale : {"es", "it", "de"}) write_file(QStringLiteral("i18n/%1.json").arg(locale), others);
  }
};

TEST_F(SetupI18nTest, EmbeddedTablesLoadCompleteAndNonEmpty) {
  const auto map = build_setup_i18n_map();
  EXPECT_EQ(map.locales(), QStringList({"en", "fr", "es", "it", "de"}));
  const auto* english = map.table("en");
  ASSERT_NE(english, nullptr);
  EXPECT_GT(english->size(), 0);
  for (const QString& locale : map.locales()) {
    // Reads the language's file alone. The map's table has English laid under it, so an empty
    // translation or a key English lacks could not be told apart there.
    const auto own = setup_i18n::_load_locale_file(locale);
    for (const QString& key : own.keys()) {
      EXPECT_TRUE(english->contains(key)) << locale.toStdString() << " has a key English lacks: " << key.toStdString();
      EXPECT_FALSE(own.value(key, {}).trimmed().isEmpty()) << locale.toStdString() << " " << key.toStdString();
    }
  }
}

// The overlay, the tray, the controller and the setup window each hold the
// map: the embedded tables are read once and the copies share their texts.
TEST_F(SetupI18nTest, EmbeddedTablesAreReadOnceAndShared) {
  const auto first = build_setup_i18n_map();
  const auto second = build_setup_i18n_map();
  // Compares the addresses of the tables, not their contents: two separate reads would give equal
  // tables at different places.
  for (const QString& locale : first.locales())
    EXPECT_EQ(first.table(locale), second.table(locale)) << locale.toStdString();
  // A folder of its own is read afresh each time: its files may change.
  write_tables(R"({"a": "Ay"})");
  EXPECT_EQ(build_setup_i18n_map(folder()).text("en", "a"), "Ay");
  write_tables(R"({"a": "Changed"})");
  EXPECT_EQ(build_setup_i18n_map(folder()).text("en", "a"), "Changed");
}

// Nothing is read before the first text is asked for (the bubble goes up
// without them); then English and the language asked for, and another
// language when first asked, for every copy of the map. Run in a fresh
// process: other tests here read every language.
TEST_F(SetupI18nTest, EmbeddedLanguagesAreReadAtTheirFirstUse) {
  // This style starts the test program again for the child instead of only forking, so no embedded
  // table is loaded when the statement begins.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation in the child would not reach the parent, so each check sets its own bit
  // of the exit code: 10, for example, means that checks 8 and 2 failed. The order of the lookups
  // matters: English is asked for first, then French, then Italian, and holds() is read between
  // them to see that nothing was loaded early.
  EXPECT_EXIT(
      {
        const auto map = build_setup_i18n_map();
        int failed = 0;
        if (map.holds("en") || map.locales().size() != 5) failed |= 32;
        if (map.text("en", "nav_settings").isEmpty() || !map.holds("en") || map.holds("fr") || map.holds("de"))
          failed |= 1;
        const QString french = map.text("fr", "nav_settings");
        if (!map.holds("fr") || map.holds("de")) failed |= 2;
        if (french != setup_i18n::_load_locale_file("fr").value("nav_settings", {}) ||
            french == map.text("en", "nav_settings"))
          failed |= 4;
        if (!build_setup_i18n_map().holds("fr") || build_setup_i18n_map().holds("it")) failed |= 8;
        if (map.table("it")->value("nav_settings", {}) != setup_i18n::_load_locale_file("it").value("nav_settings", {}))
          failed |= 16;
        std::exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SetupI18nTest, EachLanguageIsLaidOverEnglishInFileOrder) {
  write_tables(R"({"b": "Bee", "a": "Ay", "n": 3, "t": true})", R"({"a": "A-fr", "only_fr": "Seul"})");
  const auto map = build_setup_i18n_map(folder());
  // The keys are deliberately not in alphabetical order in the file, so a sorted container would
  // show here.
  EXPECT_EQ(map.table("en")->keys(), QStringList({"b", "a", "n", "t"}));
  // French takes over English's order, with "a" replaced in its place, and its own extra key goes
  // to the end.
  EXPECT_EQ(map.table("fr")->keys(), QStringList({"b", "a", "n", "t", "only_fr"}));
  EXPECT_EQ(map.text("fr", "a"), "A-fr");
  EXPECT_EQ(map.text("fr", "b"), "Bee");
  EXPECT_EQ(map.text("fr", "only_fr"), "Seul");
  // A key found only in French stays there. Looking it up in German finds it neither in that table
  // nor in English and gives back the key itself.
  EXPECT_FALSE(map.table("de")->contains("only_fr"));
  EXPECT_EQ(map.text("de", "only_fr"), "only_fr");
  EXPECT_EQ(map.text("pt", "a"), "Ay") << "a language the map lacks reads English";
  // Values that are not strings are kept as text: the number 3 reads "3".
  EXPECT_EQ(map.text("en", "n"), "3");
  EXPECT_EQ(map.text("en", "t"), "True");  // the settings reader's text form
}

// Every text reads back as its file holds it, read here by another parser:
// accents, quotes, line breaks and characters beyond the first plane too.
TEST_F(SetupI18nTest, EveryEmbeddedTextReadsBackAsItsFileHoldsIt) {
  const auto map = build_setup_i18n_map();
  for (const QString& locale : map.locales()) {
    QFile file(setup_i18n::I18N_DIR() + "/" + locale + ".json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject own = QJsonDocument::fromJson(file.readAll()).object();
    // Without this, a file that failed to parse would give an empty object, and the loop below
    // would pass without checking anything.
    ASSERT_FALSE(own.isEmpty()) << locale.toStdString();
    for (auto it = own.begin(); it != own.end(); ++it)
      EXPECT_EQ(map.text(locale, it.key()), it.value().toString())
          << locale.toStdString() << " " << it.key().toStdString();
  }
  setup_i18n::LocaleTable table;
  // The entries are picked to upset a lookup that works on packed bytes: an empty text, characters
  // of several bytes in keys and texts, "plai" as the beginning of "plain", and "plain" set a
  // second time at the end.
  struct Case {
    QString key, text;
  } cases[] = {{"plain", "Save"},
               {"accents", "Paramètres généraux"},
               {"quote", "Say \"hi\"\n\tthen go"},
               {"empty", ""},
               {"astral", "Voice 🎙️ on"},
               {"plai", "A key inside another"},
               {"clé", "A key's own accent"},
               {"plain", "Saved"}};
  for (const Case& c : cases) table.set(c.key, c.text);
  // Setting "plain" again keeps its first position, so eight calls leave seven keys.
  EXPECT_EQ(table.keys(), QStringList({"plain", "accents", "quote", "empty", "astral", "plai", "clé"}));
  EXPECT_EQ(table.size(), 7);
  EXPECT_EQ(table.value("plain", "-"), "Saved") << "a key set again gives its last text";
  // Takes entries 1 to 6. The first is left out because its text was replaced by the last, which
  // was checked just above.
  for (const Case& c : std::span(cases).first(7).subspan(1))
    EXPECT_EQ(table.value(c.key, "-"), c.text) << c.key.toStdString();
  // An empty text still counts as present, unlike a key that was never set.
  EXPECT_TRUE(table.contains("empty"));
  EXPECT_EQ(table.value("absent", "-"), "-");
  EXPECT_EQ(table.value("pla", "-"), "-") << "nor a key's beginning";
  EXPECT_FALSE(table.contains("cle"));
}

// An idle program holds the English table for good: it costs little more
// than its keys' and texts' own bytes, not a string and a hash node each.
TEST_F(SetupI18nTest, ATableHoldsLittleMoreThanItsKeysAndTexts) {
  QFile file(setup_i18n::I18N_DIR() + "/en.json");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject english = QJsonDocument::fromJson(file.readAll()).object();
  // The strings are collected before the table is built, so what the JSON parser allocates stays
  // out of the measurement.
  QList<std::pair<QString, QString>> entries;
  qsizetype own_bytes = 0;
  for (auto it = english.begin(); it != english.end(); ++it) {
    entries.append({it.key(), it.value().toString()});
    own_bytes += it.key().toUtf8().size() + it.value().toString().toUtf8().size();
  }
  // With few entries the table's fixed costs would outweigh the texts and the bound below would
  // mean little.
  ASSERT_GT(entries.size(), 100);
  // glibc's count of the heap bytes now in use, taken over the whole process; nothing else may
  // allocate between the two readings.
  const auto in_use = [] { return static_cast<qsizetype>(mallinfo2().uordblks); };
  // On the heap, so that reset() frees the table object together with its contents and both are
  // counted.
  auto table = std::make_unique<setup_i18n::LocaleTable>();
  for (const auto& [key, text] : entries) table->set(key, text);
  // Gives back the spare room left by growing; otherwise the cost would depend on how the buffers
  // happened to grow.
  table->squeeze();
  const qsizetype held = in_use();
  table.reset();
  // The cost is what releasing the table frees. With 20,000 bytes of keys and texts, it has to
  // stay under 30,000.
  const qsizetype cost = held - in_use();
  EXPECT_LT(cost, own_bytes * 3 / 2) << cost << " bytes for " << own_bytes << " of keys and texts";
}

TEST_F(SetupI18nTest, LocalizedValuesAreDistinctEnglishFirst) {
  write_tables(R"({"same": "OK", "five": "Save"})", R"({"five": "Enregistrer"})");
  // Replaces the empty object write_tables just wrote for this language.
  write_file("i18n/es.json", R"({"five": "Guardar"})");
  write_file("i18n/it.json", R"({"five": "Salva"})");
  write_file("i18n/de.json", R"({"five": "Speichern"})");
  const auto map = build_setup_i18n_map(folder());
  // The other four languages have no "same" of their own and read the English "OK", so five equal
  // values shrink to one.
  EXPECT_EQ(localized_values(map, "same"), QStringList{"OK"});
  EXPECT_EQ(localized_values(map, "five"), QStringList({"Save", "Enregistrer", "Guardar", "Salva", "Speichern"}));
  // Every language gives back the key itself, which again leaves one value. The empty map in the
  // next check has no language to ask and gives an empty list.
  EXPECT_EQ(localized_values(map, "absent"), QStringList{"absent"});
  EXPECT_EQ(localized_values(setup_i18n::TranslationMap(), "absent"), QStringList());
}

TEST_F(SetupI18nTest, BrokenTablesFailWithTheirPath) {
  struct Case {
    const char* name;
    QByteArray en;
    const char* code;
    const char* message_end;
  };
  // Two kinds of failure are told apart: text that parses but is no object at the top, and text
  // that does not parse at all. A byte-order mark before a valid object belongs to the second
  // kind.
  const Case cases[] = {
      {"array", "[1]", "interface_texts_invalid", "en.json must contain a JSON object"},
      {"string", "\"x\"", "interface_texts_invalid", "en.json must contain a JSON object"},
      {"null", "null", "interface_texts_invalid", "en.json must contain a JSON object"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "interface_texts_invalid_json", "en.json is not valid JSON"},
      {"broken", "{\"a\": ", "interface_texts_invalid_json", "en.json is not valid JSON"},
  };
  for (const Case& c : cases) {
    write_file("i18n/en.json", c.en);
    // A French file that would fail differently shows it is never read.
    write_file("i18n/fr.json", "[]");
    try {
      build_setup_i18n_map(folder());
      // Reached only when nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      // The message starts with the folder and ends with the file's name and the reason, so the
      // user can find the broken file.
      EXPECT_TRUE(QString::fromStdString(e.message()).endsWith(QString::fromLatin1(c.message_end))) << e.message();
      EXPECT_TRUE(QString::fromStdString(e.message()).startsWith(folder())) << e.message();
    }
  }
  // Makes the other four files valid again, since the loop left English and French broken.
  write_tables("{}");
  write_file("i18n/it.json", "[]");  // a later language fails just as English does
  try {
    build_setup_i18n_map(folder());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "interface_texts_invalid");
    EXPECT_TRUE(QString::fromStdString(e.message()).endsWith("it.json must contain a JSON object")) << e.message();
  }
  // A missing file has a code of its own, apart from the two for bad content.
  QFile::remove(path("i18n/it.json"));
  try {
    build_setup_i18n_map(folder());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "interface_texts_unreadable");
  }
}

}  // namespace
}  // namespace pv
