// The five language files speak in one voice: one form of address per
// language, counts that agree, French typography, and none of the words the
// glossary (src/ui/i18n/GLOSSARY.md) rules out.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include "core/config/interface_texts.h"

namespace pv {
namespace {

const QString I18N_FOLDER = QStringLiteral(PARLOVANCE_SOURCE_ROOT "/src/ui/i18n");

// The built-in modes' instructions speak to the language model, not the user.
bool speaks_to_the_user(const QString& key) {
  return !(key.startsWith(QLatin1String("assistant_mode_builtin_")) && key.endsWith(QLatin1String("_prompt")));
}

QRegularExpression whole_word(const QString& word) {
  return QRegularExpression(QStringLiteral("(?<![\\w’'-])%1(?![\\w’'-])").arg(QRegularExpression::escape(word)),
                            QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption);
}

struct Avoided {
  QString language;
  QString word;
  QString instead;
};

// The rows of the glossary's "Words not to use" table.
std::vector<Avoided> avoided_words() {
  QFile file(I18N_FOLDER + QStringLiteral("/GLOSSARY.md"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QString text = QString::fromUtf8(file.readAll());
  const qsizetype start = text.indexOf(QLatin1String("## Words not to use"));
  if (start < 0) return {};
  std::vector<Avoided> rows;
  for (const QString& line : text.mid(start).split(u'\n')) {
    const QStringList cells = line.split(u'|');
    if (cells.size() != 5) continue;
    const QString language = cells[1].trimmed();
    if (language.size() != 2) continue;  // the heading and its rule
    rows.push_back({language, cells[2].trimmed(), cells[3].trimmed()});
  }
  return rows;
}

TEST(InterfaceTextVoiceTest, GlossaryRulesOutWordsInEveryLanguageButEnglish) {
  const auto rows = avoided_words();
  QSet<QString> languages;
  for (const Avoided& row : rows) languages.insert(row.language);
  EXPECT_EQ(languages, QSet<QString>({"fr", "es", "it", "de"}));
}

TEST(InterfaceTextVoiceTest, NoTextUsesAWordTheGlossaryRulesOut) {
  for (const Avoided& row : avoided_words()) {
    const auto table = interface_texts::_load_locale_file(row.language, I18N_FOLDER);
    const QRegularExpression pattern = whole_word(row.word);
    for (const QString& key : table.keys()) {
      if (!speaks_to_the_user(key)) continue;
      const QString text = table.value(key, {});
      EXPECT_FALSE(pattern.match(text).hasMatch())
          << row.language.toStdString() << " " << key.toStdString() << " says \"" << row.word.toStdString()
          << "\" (use \"" << row.instead.toStdString() << "\"): " << text.toStdString();
    }
  }
}

TEST(InterfaceTextVoiceTest, CountsAgreeWithoutBracketedEndings) {
  // "gagné(s)", "ahorrado(s)", "Datei(en)": the count decides the form.
  static const QRegularExpression bracketed(QStringLiteral(R"(\w\((?:s|e|es|n|en|x|i|a)\))"),
                                            QRegularExpression::UseUnicodePropertiesOption);
  for (const char* locale : interface_texts::SUPPORTED_LOCALES) {
    const auto table = interface_texts::_load_locale_file(QString::fromLatin1(locale), I18N_FOLDER);
    for (const QString& key : table.keys()) {
      const QString text = table.value(key, {});
      EXPECT_FALSE(bracketed.match(text).hasMatch())
          << locale << " " << key.toStdString() << ": " << text.toStdString();
      // A singular text belongs to a plural one.
      if (key.endsWith(QLatin1String("_one"))) {
        EXPECT_TRUE(table.contains(key.chopped(4))) << locale << " " << key.toStdString();
      }
    }
  }
}

TEST(InterfaceTextVoiceTest, CountKeyPicksTheSingularForOneOnly) {
  struct Case {
    long long count;
    const char* expected;
  };
  for (const Case& c : {Case{1, "apps_one"}, Case{2, "apps"}, Case{0, "apps"}, Case{21, "apps"}, Case{-1, "apps"}})
    EXPECT_EQ(interface_texts::count_key(QStringLiteral("apps"), c.count), QLatin1String(c.expected)) << c.count;
  // Every counted text the program shows has its singular in every language.
  for (const char* locale : interface_texts::SUPPORTED_LOCALES) {
    const auto table = interface_texts::_load_locale_file(QString::fromLatin1(locale), I18N_FOLDER);
    for (const char* key : {"association_more_apps", "local_compute_cores_ratio"})
      EXPECT_TRUE(table.contains(interface_texts::count_key(QLatin1String(key), 1))) << locale << " " << key;
  }
}

// French writes the typographic apostrophe, Italian the straight one: one
// form in each table.
TEST(InterfaceTextVoiceTest, EachLanguageWritesOneApostrophe) {
  const struct {
    const char* locale;
    QChar avoided;
  } cases[] = {{"fr", u'\''}, {"it", QChar(0x2019)}};
  for (const auto& c : cases) {
    const auto table = interface_texts::_load_locale_file(QString::fromLatin1(c.locale), I18N_FOLDER);
    for (const QString& key : table.keys()) {
      const QString text = table.value(key, {});
      EXPECT_FALSE(text.contains(c.avoided)) << c.locale << " " << key.toStdString() << ": " << text.toStdString();
    }
  }
}

// The string literals of C++ source, comments skipped, raw strings read whole.
QStringList string_literals(const QString& code) {
  QStringList out;
  const qsizetype n = code.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = code[i];
    if (c == u'/' && i + 1 < n && code[i + 1] == u'/') {
      i = code.indexOf(u'\n', i);
      if (i < 0) break;
    } else if (c == u'/' && i + 1 < n && code[i + 1] == u'*') {
      i = code.indexOf(QLatin1String("*/"), i + 2);
      if (i < 0) break;
      ++i;
    } else if (c == u'\'') {
      for (++i; i < n && code[i] != u'\''; ++i)
        if (code[i] == u'\\') ++i;
    } else if (c == u'"' && i > 0 && code[i - 1] == u'R') {
      const qsizetype open = code.indexOf(u'(', i);
      const QString close = u')' + code.mid(i + 1, open - i - 1) + u'"';
      const qsizetype end = code.indexOf(close, open);
      if (open < 0 || end < 0) break;
      out << code.mid(open + 1, end - open - 1);
      i = end + close.size() - 1;
    } else if (c == u'"') {
      const qsizetype begin = i + 1;
      for (++i; i < n && code[i] != u'"'; ++i)
        if (code[i] == u'\\') ++i;
      out << code.mid(begin, i - begin);
    }
  }
  return out;
}

// Every text the interface shows in a language comes from the five tables,
// so that the tests above read it: a literal with letters of another
// language in the interface's, the program entry's or the core's code is a
// text that escaped them. The status words the meeting model writes are
// data, and so are the files of the core that read the words of a
// transcript or of a typed language name, and the meeting chart check,
// whose reasons never leave the meeting pipeline.
TEST(InterfaceTextVoiceTest, NoInterfaceTextLivesOutsideTheTables) {
  static const QRegularExpression foreign(QStringLiteral("[À-ÖØ-öø-ÿŒœ]"));
  const QStringList data_words = {QStringLiteral("constaté"), QStringLiteral("décidé")};
  const QStringList data_files = {
      QStringLiteral("/src/core/meeting/chart_check_select.cpp"), QStringLiteral("/src/core/meeting/chart_check_verify.cpp"),
      QStringLiteral("/src/core/meeting/lexicon.cpp"),            QStringLiteral("/src/core/meeting/numbers.cpp"),
      QStringLiteral("/src/core/meeting/text2num.cpp"),           QStringLiteral("/src/core/catalog/translation_languages.cpp"),
  };
  EXPECT_EQ(string_literals(QStringLiteral("a(\"Arrêter\"); // \"é\"\n/* \"à\" */ R\"x(\"Zürich\")x\" '\"'")),
            QStringList({"Arrêter", "\"Zürich\""}));
  for (const char* folder : {"/src/ui", "/src/main", "/src/core"}) {
    QDirIterator files(QStringLiteral(PARLOVANCE_SOURCE_ROOT) + QLatin1String(folder), {"*.cpp", "*.h"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
      const QString path = files.next();
      if (path.contains(QLatin1String("/src/ui/i18n/"))) continue;
      if (std::any_of(data_files.begin(), data_files.end(), [&path](const QString& data) { return path.endsWith(data); }))
        continue;
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
      for (const QString& text : string_literals(QString::fromUtf8(file.readAll()))) {
        if (!foreign.match(text).hasMatch() || data_words.contains(text)) continue;
        ADD_FAILURE() << path.toStdString() << ": \"" << text.toStdString() << "\" belongs in the tables";
      }
    }
  }
}

}  // namespace
}  // namespace pv
