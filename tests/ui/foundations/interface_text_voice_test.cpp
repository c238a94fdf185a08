// The five language files speak in one voice: one form of address per
// language, counts that agree, French typography, and none of the words the
// glossary (src/ui/i18n/GLOSSARY.md) rules out.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include "core/config/interface_texts.h"
#include "ui/foundations/user_words.h"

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

// French and Italian write the typographic apostrophe, never the straight
// one; English writes the straight one throughout.
TEST(InterfaceTextVoiceTest, EachLanguageWritesOneApostrophe) {
  const struct {
    const char* locale;
    QChar avoided;
  } cases[] = {{"fr", u'\''}, {"it", u'\''}, {"en", u'\u2019'}};
  for (const auto& c : cases) {
    const auto table = interface_texts::_load_locale_file(QString::fromLatin1(c.locale), I18N_FOLDER);
    for (const QString& key : table.keys()) {
      const QString text = table.value(key, {});
      EXPECT_FALSE(text.contains(c.avoided)) << c.locale << " " << key.toStdString() << ": " << text.toStdString();
    }
  }
}

// A notice speaks of what the user sees and does: no README (an installed
// program has none), no checksum, no "build" or "road" of ours, no desktop
// protocol or kind of file-system entry, no runtime, no command-line option,
// and no file by its name or by one of the suffixes our own files carry.
TEST(InterfaceTextVoiceTest, NoTextSpeaksOfReadmeSectionsBuildsOrProtocols) {
  const QRegularExpression::PatternOptions options =
      QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;
  struct Rule {
    const char* language;  // nullptr: every language
    const char* pattern;
  };
  const Rule rules[] = {
      {nullptr, R"(\([a-e]\)|section|abschnitt|sezione|secci[oó]n|["«„“]\s*the local assistant|local recognition with)"},
      {nullptr, R"(portal|data-control|virtual.keyboard|remotedesktop|globalshortcuts|xtest|d-bus|bindsym|bindr\b)"},
      {nullptr, R"((?<![\w])[-\x{2011}]{2}[a-z])"},
      {nullptr, R"(\w\.(?:json|part|db|wav)\b|(?<![\w*])\.[a-z]{2,})"},
      {nullptr, R"(\bpipes?\b|\btubes?\b|tuber[ií]as?\b|\bruntime\b|laufzeit)"},
      {"en", R"(\bbuilds?\b|\broads?\b|\bdigests?\b)"},
      {"fr", R"(cette version|\bvoie\b)"},
      {"es", R"(esta versi[oó]n|compilaci[oó]n|\bv[ií]a\b)"},
      {"it", R"(questa versione|\bbuild\b|\bvia \()"},
      {"de", R"(\bbuild\b|\bweg \()"},
  };
  for (const char* language : {"en", "fr", "es", "it", "de"}) {
    const auto table = interface_texts::_load_locale_file(QString::fromLatin1(language), I18N_FOLDER);
    for (const Rule& rule : rules) {
      if (rule.language && QLatin1String(rule.language) != QLatin1String(language)) continue;
      const QRegularExpression pattern(QString::fromUtf8(rule.pattern), options);
      for (const QString& key : table.keys()) {
        if (!speaks_to_the_user(key)) continue;
        const QString text = table.value(key, {});
        const QRegularExpressionMatch found = pattern.match(text);
        EXPECT_FALSE(found.hasMatch()) << language << " " << key.toStdString() << " says \""
                                       << found.captured().toStdString() << "\": " << text.toStdString();
      }
    }
    for (const QString& key : table.keys()) {
      const QString text = table.value(key, {});
      QString word = user_words::developer_word(text);
      if (word.isEmpty()) word = user_words::raw_code(text);
      EXPECT_TRUE(word.isEmpty()) << language << " " << key.toStdString() << " says \"" << word.toStdString()
                                  << "\": " << text.toStdString();
    }
  }
}

// What a user of the installed program cannot act on is told apart from
// what they can: their own files may be named.
TEST(InterfaceTextVoiceTest, DeveloperWordsAreToldApartFromTheUsersOwn) {
  struct Case {
    const char* text;
    const char* word;
  };
  const Case cases[] = {
      {"The README says how to add it.", "README"},
      {"Parlovance has no checksum for it.", "checksum"},
      {"Parlovance hat keine Prüfsumme.", "Prüfsumme"},
      {"pas de somme de contrôle", "somme de contrôle"},
      {"the voice activity model ggml-silero-v6.2.0.bin", "ggml-"},
      {"moved aside with “.planted” added", ".planted"},
      {"/home/me/.local/share/Parlovance/base.bin.ready.json was not its file", ".bin"},
      {"Transcribing call.mp3 (2 of 3)", ""},
      {"Your own assistant model record /home/me/assistant-models.json could not be read.", ""},
      {"JSON files (*.json)", ""},
      {"Ready when you are, e.g. a binary choice.", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(user_words::developer_word(QString::fromUtf8(c.text)), QString::fromUtf8(c.word)) << c.text;
}

// A text left with a placeholder of any form is caught, whatever filled the
// rest: the tables' own {name} and {model_name}, a numbered or empty one,
// and Qt's %1 of an arg() never called.
TEST(InterfaceTextVoiceTest, EveryFormOfUnfilledPlaceholderIsFound) {
  const struct {
    const char* text;
    const char* placeholder;
  } cases[] = {
      {"Downloading {name}", "{name}"},
      {"Install {model_name} now?", "{model_name}"},
      {"{done} of 78 MB", "{done}"},
      {"Step {0} of 3", "{0}"},
      {"Saved to {}", "{}"},
      {"Removed %1 items", "%1"},
      {"Saved 50 % faster", ""},
      {"Record {\"a\": 1}", ""},
      {"Ready.", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(user_words::unfilled_placeholder(QString::fromUtf8(c.text)), QString::fromUtf8(c.placeholder))
        << c.text;
}

// A code of the program's own is found where words were meant; the user's
// file names, paths and addresses, and the tables' placeholders, are not.
TEST(InterfaceTextVoiceTest, RawCodesAreToldApartFromTheUsersNames) {
  const struct {
    const char* text;
    const char* code;
  } cases[] = {
      {"Supplier call – quota_exceeded", "quota_exceeded"},
      {"Processing failed (unsupported_media)", "unsupported_media"},
      {"Échec : disk_full.", "disk_full"},
      {"Transcribing call_notes.mp3", ""},
      {"Kept in /home/me/.local/share/Parlovance/audio_jobs", ""},
      {"Write to first_last@example.com", ""},
      {"Install {model_name} now?", ""},
      {"Ready.", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(user_words::raw_code(QString::fromUtf8(c.text)), QString::fromUtf8(c.code)) << c.text;
}

// A dictation style has one name wherever it is shown: History titles an
// item with the name the wizard and the shortcut settings give its style.
TEST(InterfaceTextVoiceTest, EachDictationStyleHasOneName) {
  const struct {
    const char* shown;
    const char* named;
  } pairs[] = {{"history_live_ptt_title", "shortcut_ptt_title"}, {"history_live_record_title", "shortcut_toggle_title"}};
  for (const char* locale : interface_texts::SUPPORTED_LOCALES) {
    const auto table = interface_texts::_load_locale_file(QString::fromLatin1(locale), I18N_FOLDER);
    for (const auto& pair : pairs)
      EXPECT_EQ(table.value(QString::fromLatin1(pair.shown), {}), table.value(QString::fromLatin1(pair.named), {}))
          << locale << " " << pair.shown;
    // The shortcut settings' hint names the styles by those names.
    const QString hint = table.value(QStringLiteral("dictation_trigger_hint"), {});
    for (const char* style : {"shortcut_ptt_title", "shortcut_toggle_title"})
      EXPECT_TRUE(hint.contains(table.value(QString::fromLatin1(style), {}))) << locale << " " << hint.toStdString();
  }
  const auto english = interface_texts::_load_locale_file(QStringLiteral("en"), I18N_FOLDER);
  EXPECT_EQ(english.value(QStringLiteral("history_live_ptt_title"), {}), "Hold to talk");
  EXPECT_EQ(english.value(QStringLiteral("history_live_record_title"), {}), "Press to start and stop");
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

// The words of a text, lower-cased: runs of letters.
QStringList words_of(const QString& text) {
  static const QRegularExpression letters(QStringLiteral("\\p{L}+"), QRegularExpression::UseUnicodePropertiesOption);
  QStringList out;
  for (auto it = letters.globalMatch(text); it.hasNext();) out << it.next().captured().toLower();
  return out;
}

// Tells a literal written in one of the other four languages: one of their
// tables' texts (where it differs from the English one), or a phrase at
// least half of whose longer words only those tables use. Accents alone
// miss "Bitte warten".
class ForeignText {
 public:
  ForeignText() {
    const auto english = interface_texts::_load_locale_file(QStringLiteral("en"), I18N_FOLDER);
    QSet<QString> english_words;
    for (const QString& key : english.keys())
      for (const QString& word : words_of(english.value(key, {}))) english_words.insert(word);
    for (const char* locale : interface_texts::SUPPORTED_LOCALES) {
      const QString language = QString::fromLatin1(locale);
      if (language == QLatin1String("en")) continue;
      const auto table = interface_texts::_load_locale_file(language, I18N_FOLDER);
      for (const QString& key : table.keys()) {
        const QString text = table.value(key, {});
        const QStringList words = words_of(text);
        if (text != english.value(key, {}) &&
            std::any_of(words.begin(), words.end(), [&](const QString& w) { return !english_words.contains(w); }))
          _texts.insert(text, language);
        for (const QString& word : words)
          if (word.size() >= 3 && !english_words.contains(word)) _words[language].insert(word);
      }
    }
  }

  // The language a literal is written in, or empty.
  QString language_of(const QString& literal) const {
    if (const auto found = _texts.constFind(literal); found != _texts.constEnd()) return found.value();
    QSet<QString> words;
    for (const QString& word : words_of(literal))
      if (word.size() >= 3) words.insert(word);
    for (auto it = _words.constBegin(); it != _words.constEnd(); ++it) {
      const auto foreign = std::count_if(words.begin(), words.end(), [&](const QString& w) { return it->contains(w); });
      if (foreign >= 2 && 2 * foreign >= words.size()) return it.key();
    }
    return {};
  }

 private:
  QHash<QString, QString> _texts;
  QMap<QString, QSet<QString>> _words;
};

// Every text the interface shows in a language comes from the five tables,
// so that the tests above read it: a literal of another language in the
// interface's, the program entry's or the core's code is a text that
// escaped them. The status words the meeting model writes are data, and so
// are the names a sound server gives its default output, the files of the
// core that read the words of a transcript or of a typed language name, and
// the meeting chart check, whose reasons never leave the meeting pipeline.
// The rewrite list's own button texts are defaults its page replaces with
// the tables' texts.
TEST(InterfaceTextVoiceTest, NoInterfaceTextLivesOutsideTheTables) {
  static const QRegularExpression accented(QStringLiteral("[À-ÖØ-öø-ÿŒœ]"));
  const QStringList data_words = {QStringLiteral("constaté"), QStringLiteral("décidé"),
                                  QStringLiteral("sortie systeme par defaut"), QStringLiteral("Modifier"),
                                  QStringLiteral("Supprimer")};
  const QStringList data_files = {
      QStringLiteral("/src/core/meeting/chart_check_select.cpp"), QStringLiteral("/src/core/meeting/chart_check_verify.cpp"),
      QStringLiteral("/src/core/meeting/lexicon.cpp"),            QStringLiteral("/src/core/meeting/numbers.cpp"),
      QStringLiteral("/src/core/meeting/text2num.cpp"),           QStringLiteral("/src/core/catalog/translation_languages.cpp"),
  };
  EXPECT_EQ(string_literals(QStringLiteral("a(\"Arrêter\"); // \"é\"\n/* \"à\" */ R\"x(\"Zürich\")x\" '\"'")),
            QStringList({"Arrêter", "\"Zürich\""}));
  const ForeignText foreign;
  struct Case {
    QString literal;
    QString language;
  };
  const Case cases[] = {
      {QStringLiteral("Bitte warten Sie einen Moment"), QStringLiteral("de")},
      {QStringLiteral("Impossible de charger le fichier"), QStringLiteral("fr")},
      {QStringLiteral("Sound system not responding"), QString()},
      {QStringLiteral("press_to_talk"), QString()},
      {QStringLiteral("runtime.resolve.begin manifest="), QString()},
  };
  for (const Case& c : cases) EXPECT_EQ(foreign.language_of(c.literal), c.language) << c.literal.toStdString();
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
        if (data_words.contains(text)) continue;
        if (!accented.match(text).hasMatch() && foreign.language_of(text).isEmpty()) continue;
        ADD_FAILURE() << path.toStdString() << ": \"" << text.toStdString() << "\" belongs in the tables";
      }
    }
  }
}

}  // namespace
}  // namespace pv
