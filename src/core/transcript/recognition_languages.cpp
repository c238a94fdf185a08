/*
 * Turns the full language names of the recogniser into codes. The rows of a constant table are
 * loaded once into a map keyed by name, and code_for_name searches it with the trimmed,
 * lower-cased input. as_code builds on that search and hands back its cleaned input when nothing
 * is found, which is how a value that is already a code passes through.
 */
#include "core/transcript/recognition_languages.h"

#include <string_view>
#include <map>

namespace pv::recognition_languages {
namespace {

// The name is the search key and must be in lower case, since the input is lower-cased before the
// search. A code can have three letters, as "haw" and "yue" do, so nothing may count on two.
struct Language {
  std::string_view code;
  std::string_view name;
};

// Every language the recogniser can report, with the name it replies with.
constexpr Language LANGUAGES[] = {
    {"en", "english"},    {"zh", "chinese"},     {"de", "german"},        {"es", "spanish"},
    {"ru", "russian"},    {"ko", "korean"},      {"fr", "french"},        {"ja", "japanese"},
    {"pt", "portuguese"}, {"tr", "turkish"},     {"pl", "polish"},        {"ca", "catalan"},
    {"nl", "dutch"},      {"ar", "arabic"},      {"sv", "swedish"},       {"it", "italian"},
    {"id", "indonesian"}, {"hi", "hindi"},       {"fi", "finnish"},       {"vi", "vietnamese"},
    {"he", "hebrew"},     {"uk", "ukrainian"},   {"el", "greek"},         {"ms", "malay"},
    {"cs", "czech"},      {"ro", "romanian"},    {"da", "danish"},        {"hu", "hungarian"},
    {"ta", "tamil"},      {"no", "norwegian"},   {"th", "thai"},          {"ur", "urdu"},
    {"hr", "croatian"},   {"bg", "bulgarian"},   {"lt", "lithuanian"},    {"la", "latin"},
    {"mi", "maori"},      {"ml", "malayalam"},   {"cy", "welsh"},         {"sk", "slovak"},
    {"te", "telugu"},     {"fa", "persian"},     {"lv", "latvian"},       {"bn", "bengali"},
    {"sr", "serbian"},    {"az", "azerbaijani"}, {"sl", "slovenian"},     {"kn", "kannada"},
    {"et", "estonian"},   {"mk", "macedonian"},  {"br", "breton"},        {"eu", "basque"},
    {"is", "icelandic"},  {"hy", "armenian"},    {"ne", "nepali"},        {"mn", "mongolian"},
    {"bs", "bosnian"},    {"kk", "kazakh"},      {"sq", "albanian"},      {"sw", "swahili"},
    {"gl", "galician"},   {"mr", "marathi"},     {"pa", "punjabi"},       {"si", "sinhala"},
    {"km", "khmer"},      {"sn", "shona"},       {"yo", "yoruba"},        {"so", "somali"},
    {"af", "afrikaans"},  {"oc", "occitan"},     {"ka", "georgian"},      {"be", "belarusian"},
    {"tg", "tajik"},      {"sd", "sindhi"},      {"gu", "gujarati"},      {"am", "amharic"},
    {"yi", "yiddish"},    {"lo", "lao"},         {"uz", "uzbek"},         {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},  {"tk", "turkmen"},       {"nn", "nynorsk"},
    {"mt", "maltese"},    {"sa", "sanskrit"},    {"lb", "luxembourgish"}, {"my", "myanmar"},
    {"bo", "tibetan"},    {"tl", "tagalog"},     {"mg", "malagasy"},      {"as", "assamese"},
    {"tt", "tatar"},      {"haw", "hawaiian"},   {"ln", "lingala"},       {"ha", "hausa"},
    {"ba", "bashkir"},    {"jw", "javanese"},    {"su", "sundanese"},     {"yue", "cantonese"},
};

// Built at the first call and not changed afterwards, so the returned reference and its iterators
// stay valid until the program ends. The language has one thread build it while others wait.
// Should two rows share a name, emplace keeps the first.
const std::map<QString, QString>& codes_by_name() {
  static const std::map<QString, QString> table = [] {
    std::map<QString, QString> out;
    for (const Language& language : LANGUAGES)
      out.emplace(QString::fromLatin1(language.name.data(), static_cast<qsizetype>(language.name.size())),
                  QString::fromLatin1(language.code.data(), static_cast<qsizetype>(language.code.size())));
    return out;
  }();
  return table;
}

}  // namespace

// Only the outer spaces are trimmed: "haitian creole" must come with exactly one space inside. A
// code is no key here, so "sv" gives "".
QString code_for_name(const QString& name) {
  const auto found = codes_by_name().find(name.trimmed().toLower());
  return found == codes_by_name().end() ? QString() : found->second;
}

// " Swedish " gives "sv" through the table; "SV" is not found and comes back as "sv"; "en-US"
// comes back as "en-us", with its region. No name in the table equals a code, so a code is not
// mistaken for a name.
QString as_code(const QString& language) {
  const QString clean = language.trimmed().toLower();
  const QString code = code_for_name(clean);
  return code.isEmpty() ? clean : code;
}

}  // namespace pv::recognition_languages
