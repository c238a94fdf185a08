#include "ui/foundations/user_words.h"

#include <QRegularExpression>

namespace pv::user_words {

QString developer_word(const QString& text) {
  // A user's own file ("call.mp3", their own model record) may be named;
  // ours, by their names or suffixes, never.
  static const QRegularExpression pattern(
      QStringLiteral(R"(\breadme\b|checksum|pr(?:\x{fc}|u)fsumme|somme de contr[o\x{f4}]le)"
                     R"(|suma de (?:comprobaci|verificaci))"
                     R"(|\bggml-|\bsilero\b|(?<!\*)\.(?:bin|gguf|onnx|planted|ready)\b)"),
      QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption);
  return pattern.match(text).captured();
}

QString unfilled_placeholder(const QString& text) {
  // The tables' own {name}, any other braced name or number, and Qt's %1.
  static const QRegularExpression pattern(QStringLiteral(R"(\{[A-Za-z0-9_]*\}|%[1-9]\d?)"));
  return pattern.match(text).captured();
}

QString raw_code(const QString& text) {
  // Lower-case words joined by underscores, not inside a path, a braced
  // placeholder, an address or a file name with its suffix.
  static const QRegularExpression pattern(
      QStringLiteral(R"((?<![\w./\\{@-])[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?![\w/\\}@-]|\.\w))"),
      QRegularExpression::UseUnicodePropertiesOption);
  return pattern.match(text).captured();
}

}  // namespace pv::user_words
