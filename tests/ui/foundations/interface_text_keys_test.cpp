// Every text key the program looks up has its own text in each of the five
// language files: a key missing there is shown to the user as the raw key.
// The keys are collected from the sources: the literal arguments of the
// lookup calls, the literals assigned in the same function to a variable that
// is then looked up, and the expansions of keys built from a prefix.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <algorithm>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include "core/history/history_export.h"
#include "ui/foundations/setup_i18n.h"
#include "ui/history/history_text_export.h"
#include "ui/tray/qt_tray_icon.h"

namespace pv {
namespace {

// Keys built at run time from a prefix, with every ending the code gives them.
const QMap<QString, QStringList>& PREFIX_EXPANSIONS() {
  static const QMap<QString, QStringList> table = {
      {"local_choice_", {"cpu", "model", "model_timeout", "model_stopped"}},
      {"local_choice_accept_", {"cpu", "model"}},
      {"audio_file_export_",
       history_text_export::HISTORY_TEXT_EXPORT_FORMATS() + history_export::HISTORY_AUDIO_EXPORT_FORMATS()},
      {"audio_file_export_filter_", {"txt", "srt", "vtt", "json", "docx"}},
      {"audio_file_job_status_",
       {"ready", "queued", "preparing", "transcribing", "completed", "failed", "interrupted", "canceled"}},
      {"meetings_status_", {"summary", "charts"}},
      {"model_catalog_", {"transcription", "assistant"}},
      {"nav_", {"history", "settings"}},
      {"theme_", {"system", "light", "dark"}},
  };
  return table;
}

const QRegularExpression& LOOKUP_CALL() {
  static const QRegularExpression re(QStringLiteral(R"((?:\b(_t|t|translate|_translate_key|_ui_text)|->(text))\s*\()"));
  return re;
}

// The text between the opening parenthesis at open_end and its partner.
QString call_argument(const QString& source, qsizetype open_end) {
  int depth = 1;
  qsizetype i = open_end;
  for (; i < source.size() && depth > 0; ++i) {
    const QChar c = source[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '"') {
      for (++i; i < source.size() && source[i] != '"'; ++i)
        if (source[i] == '\\') ++i;
    }
  }
  return source.mid(open_end, i - open_end - 1);
}

// The first argument of a list, up to a comma outside parentheses.
QString first_argument(const QString& argument) {
  int depth = 0;
  for (qsizetype i = 0; i < argument.size(); ++i) {
    if (argument[i] == '(') ++depth;
    if (argument[i] == ')') --depth;
    if (argument[i] == ',' && depth == 0) return argument.left(i);
  }
  return argument;
}

// Key-shaped literals of an expression, leaving out values it compares with.
QStringList key_literals(const QString& expression) {
  static const QRegularExpression literal(
      QStringLiteral(R"re((==|!=)?\s*(?:QStringLiteral\(|QLatin1String\(|QString::fromLatin1\()?\s*"([a-z][a-z0-9_]*)")re"));
  QStringList keys;
  for (auto it = literal.globalMatch(expression); it.hasNext();) {
    const auto m = it.next();
    if (m.captured(1).isEmpty()) keys << m.captured(2);
  }
  return keys;
}

// The keys one source text looks up, prefixes (ending in "_") unexpanded.
QSet<QString> looked_up_keys(const QString& source) {
  static const QRegularExpression declaration(QStringLiteral(R"(\bconst\b|&\s*\w+\s*$)"));
  static const QRegularExpression identifier(QStringLiteral(R"(^\s*([A-Za-z_]\w*)\s*$)"));
  QSet<QString> keys;
  for (auto it = LOOKUP_CALL().globalMatch(source); it.hasNext();) {
    const auto call = it.next();
    QString argument = call_argument(source, call.capturedEnd());
    if (declaration.match(argument).hasMatch()) continue;  // the lookup function's own definition
    if (call.captured(1) == QLatin1String("_ui_text")) argument = first_argument(argument);
    for (const QString& key : key_literals(argument)) keys.insert(key);
    const auto name = identifier.match(argument);
    if (!name.hasMatch()) continue;
    // A variable looked up: what the same function assigns to it. Functions
    // end with a "}" at the start of a line.
    const qsizetype function_start = std::max<qsizetype>(0, source.lastIndexOf(QStringLiteral("\n}"), call.capturedStart()));
    const QString body = source.mid(function_start, call.capturedStart() - function_start);
    const QRegularExpression assignment(QStringLiteral(R"(\b%1\s*=(?!=)([^;]*);)").arg(name.captured(1)));
    for (auto a = assignment.globalMatch(body); a.hasNext();)
      for (const QString& key : key_literals(a.next().captured(1))) keys.insert(key);
  }
  return keys;
}

// Key to the first source file that looks it up, over the program's sources.
QMap<QString, QString> program_keys() {
  QMap<QString, QString> keys;
  const QString root = QStringLiteral(PARLOVANCE_SOURCE_ROOT "/src");
  QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString source = QString::fromUtf8(file.readAll());
    const QString relative = file.fileName().mid(root.size() + 1);
    for (const QString& key : looked_up_keys(source)) {
      if (!key.endsWith('_')) {
        if (!keys.contains(key)) keys.insert(key, relative);
        continue;
      }
      if (!PREFIX_EXPANSIONS().contains(key)) {
        ADD_FAILURE() << relative.toStdString() << " builds keys from \"" << key.toStdString()
                      << "\": list the endings it adds in PREFIX_EXPANSIONS";
        continue;
      }
      for (const QString& ending : PREFIX_EXPANSIONS()[key])
        if (!keys.contains(key + ending)) keys.insert(key + ending, relative);
    }
  }
  return keys;
}

TEST(InterfaceTextKeysTest, FindsTheKeysOfEveryFormOfLookup) {
  struct Case {
    const char* name;
    const char* source;
    QStringList expected;
  };
  const Case cases[] = {
      {"direct", R"(void f() { label->setText(t(QStringLiteral("nav_menu"))); })", {"nav_menu"}},
      {"member of a controller", R"(void f() { show(ctrl->text(QStringLiteral("overlay_restart_failed"))); })",
       {"overlay_restart_failed"}},
      {"either side of a choice", R"(void f() { _t(ok ? QStringLiteral("a_one") : QStringLiteral("b_two")); })",
       {"a_one", "b_two"}},
      {"prefix", R"(void f() { _t(QStringLiteral("local_choice_") + kind); })", {"local_choice_"}},
      {"first argument only", R"(void f() { _ui_text(QStringLiteral("busy_key"), QStringLiteral("x_y")); })",
       {"busy_key"}},
      {"assigned in the same function",
       "void f() {\n  QString key = QStringLiteral(\"first_key\");\n  if (c) key = other ? "
       "QStringLiteral(\"second_key\") : QStringLiteral(\"third_key\");\n  show(_t(key));\n}\n",
       {"first_key", "second_key", "third_key"}},
      {"compared, not looked up",
       R"(void f() { const QString key = s == QStringLiteral("system_audio") ? QStringLiteral("a_b") : QStringLiteral("c_d"); _t(key); })",
       {"a_b", "c_d"}},
      {"assigned in another function",
       "void g() {\n  key = QStringLiteral(\"page_key\");\n}\nvoid f(const QString& key) {\n  show(t(key));\n}\n",
       {}},
      {"the lookup's own definition", R"(QString W::t(const QString& key) const { return map.value(key); })", {}},
  };
  for (const Case& c : cases) {
    const QSet<QString> found = looked_up_keys(QString::fromUtf8(c.source));
    EXPECT_EQ(found, QSet<QString>(c.expected.begin(), c.expected.end())) << c.name;
  }
}

TEST(InterfaceTextKeysTest, EveryKeyTheProgramLooksUpHasATextInEveryLanguageFile) {
  const QMap<QString, QString> keys = program_keys();
  // The scan reaches the controller's and the overlay's lookups.
  ASSERT_TRUE(keys.contains("local_choice_cpu"));
  ASSERT_TRUE(keys.contains("generic_error"));
  for (const char* locale : interface_texts::SUPPORTED_LOCALES) {
    const auto own = setup_i18n::_load_locale_file(QString::fromLatin1(locale),
                                                   QStringLiteral(PARLOVANCE_SOURCE_ROOT "/src/ui/i18n"));
    // The tray answers a few texts from its own table first.
    const auto tray = QtTrayIcon::I18N().value(QString::fromLatin1(locale));
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (own.contains(it.key()) || tray.contains(it.key())) continue;
      ADD_FAILURE() << locale << ".json has no text for \"" << it.key().toStdString() << "\", looked up in src/"
                    << it.value().toStdString();
    }
  }
}

}  // namespace
}  // namespace pv
