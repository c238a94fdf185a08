// Every JSON text the program reads goes through json::parse/try_parse, which
// refuse nesting deep enough to overflow the stack when the value is later
// copied or written. A direct call of the library's own reader would slip
// past that limit, so none may appear outside the helper.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

namespace pv {
namespace {

// The library's readers, however the type is spelled: Json::parse,
// ordered_json::parse, nlohmann::json::sax_parse, basic_json<...>::accept,
// the binary formats, and the _json literal.
const QRegularExpression LIBRARY_READER(
    R"((\b(Json|ordered_json|basic_json\s*<[^>]*>|nlohmann::json)\s*::\s*)"
    R"((parse|sax_parse|accept|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)\s*\()"
    R"(|"\s*_json\b))");

QStringList direct_reader_calls(const QString& root) {
  QStringList found;
  for (const char* folder : {"src", "tools"}) {
    QDirIterator files(QDir(root).filePath(folder), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      const QString file = files.next();
      if (file.endsWith("/src/core/common/json.cpp")) continue;  // the helper itself
      QFile source(file);
      if (!source.open(QIODevice::ReadOnly)) {
        found << file + ": unreadable";
        continue;
      }
      int line_number = 0;
      while (!source.atEnd()) {
        const QString line = QString::fromUtf8(source.readLine());
        ++line_number;
        if (LIBRARY_READER.match(line).hasMatch())
          found << QDir(root).relativeFilePath(file) + ":" + QString::number(line_number) + ": " + line.trimmed();
      }
    }
  }
  return found;
}

TEST(JsonParseCallers, OnlyTheHelperCallsTheLibraryReader) {
  const QString root = QDir::cleanPath(PV_TEST_DATA_DIR "/../..");
  ASSERT_TRUE(QFileInfo::exists(root + "/src/core/common/json.cpp")) << root.toStdString();
  const QStringList calls = direct_reader_calls(root);
  EXPECT_TRUE(calls.isEmpty()) << calls.join('\n').toStdString();
}

// The pattern itself: each spelling is caught, the helper's calls are not.
TEST(JsonParseCallers, ThePatternTellsTheLibraryReaderFromTheHelper) {
  ASSERT_TRUE(LIBRARY_READER.isValid()) << LIBRARY_READER.errorString().toStdString();
  struct Case {
    const char* line;
    bool caught;
  };
  const Case cases[] = {
      {"Json::parse(text, nullptr, false)", true},
      {"nlohmann::ordered_json::parse(text)", true},
      {"nlohmann::json::parse(text)", true},
      {"Json::sax_parse(a, b, &builder)", true},
      {"Json :: accept(text)", true},
      {"Json::from_cbor(bytes)", true},
      {"auto v = R\"({})\"_json;", true},
      {"Json _json_cache;", false},
      {"json::parse(bytes)", false},
      {"json::try_parse(text)", false},
      {"pv::json::try_parse_exact(text)", false},
      {"parse_json_line(line)", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LIBRARY_READER.match(QString::fromLatin1(c.line)).hasMatch(), c.caught) << c.line;
}

}  // namespace
}  // namespace pv
