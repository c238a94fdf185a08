// The recogniser's languages against the table of the whisper.cpp release the
// build fetches: the server replies with those names, so a name missing here
// stays a full name, and a wrong code files a dictation under another language.
#include "core/transcript/recognition_languages.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

namespace pv {
namespace {

struct Entry {
  QString code;
  QString name;
};

// The entries of the engine's own language table, in its order.
std::vector<Entry> engine_languages(const QString& source) {
  QFile file(source);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QString text = QString::fromUtf8(file.readAll());
  const qsizetype begin = text.indexOf(QStringLiteral("g_lang = {"));
  if (begin < 0) return {};
  const qsizetype end = text.indexOf(QStringLiteral("\n};"), begin);
  const QString table = text.mid(begin, end - begin);
  std::vector<Entry> out;
  static const QRegularExpression entry(QStringLiteral(R"re(\{\s*"([a-z]+)",\s*\{\s*\d+,\s*"([^"]+)")re"));
  for (auto it = entry.globalMatch(table); it.hasNext();) {
    const auto match = it.next();
    out.push_back({match.captured(1), match.captured(2)});
  }
  return out;
}

TEST(RecognitionLanguages, EveryNameTheEngineRepliesWithGivesItsOwnCode) {
  const QString source = QStringLiteral(PV_WHISPER_SOURCE_DIR "/src/whisper.cpp");
  const std::vector<Entry> languages = engine_languages(source);
  ASSERT_EQ(languages.size(), 100u) << source.toStdString();
  for (const Entry& language : languages) {
    SCOPED_TRACE(language.name.toStdString());
    EXPECT_EQ(recognition_languages::code_for_name(language.name), language.code);
    EXPECT_EQ(recognition_languages::as_code(language.name), language.code);
  }
}

TEST(RecognitionLanguages, NamesAreReadLooselyAndAnythingElseIsKept) {
  const struct {
    const char* input;
    const char* code;     // code_for_name
    const char* as_code;  // as_code
  } cases[] = {
      {"  Swedish ", "sv", "sv"},
      {"HAITIAN CREOLE", "ht", "ht"},
      {"sv", "", "sv"},
      {" Klingon", "", "klingon"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(recognition_languages::code_for_name(c.input), c.code);
    EXPECT_EQ(recognition_languages::as_code(c.input), c.as_code);
  }
}

}  // namespace
}  // namespace pv
