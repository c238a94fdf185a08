/*
 * Finds numbers written in words in a token list, for French, English, German, Italian, Spanish
 * and Portuguese. Each language has a table from folded words to atoms; decompose cuts a token
 * into such atoms, and accept adds them one at a time to a Reading, refusing an atom that cannot
 * continue the number. find_numbers drives this from left to right, keeps the last point at which
 * the reading was complete, and then tries to extend it to an English year or a spoken decimal.
 * The tables are built once and only read afterwards; the remaining state belongs to a single
 * call.
 */
#include "core/meeting/text2num.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/common/error.h"
#include "core/common/text_utils.h"
#include "core/meeting/pattern.h"

namespace pv::text2num {

namespace {

// Teen covers 10 to 19. Hundreds is a finished hundred such as "doscientos", which opens a group,
// while HundredMul multiplies what stands before it, as in "two hundred". Comma is in no word
// table: find_numbers makes that atom itself.
enum class Kind { Zero, Article, Unit, Teen, Ten, Hundreds, HundredMul, Scale, Join, Comma };

// One number word as the grammar in accept sees it. The aggregate initialisers below fill kind and
// value by position, so those two fields must stay first and in this order.
struct Atom {
  Kind kind = Kind::Unit;
  std::int64_t value = 0;
  bool ordinal = false;
  bool alone = false;       // an ordinal that never follows other number words
  bool weak = false;        // an ordinal that follows number words only inside one token
  bool elided = false;      // Italian "vent", "cent": only before a vowel-initial part
  bool tens_units = false;  // "veintitrés": ten and unit in one word
  std::size_t token = 0;    // index of the token it came from
  bool token_first = false;
};

using Table = std::unordered_map<std::string, Atom>;

// Scales are named by power of ten, not by word, because the same word differs between languages:
// "billion" is T in the French and German tables but G in the English one.
constexpr std::int64_t K = 1000, M = 1000000, G = 1000000000, T = 1000000000000, P = 1000000000000000;

Atom unit(std::int64_t v) { return {Kind::Unit, v}; }
Atom teen(std::int64_t v) { return {Kind::Teen, v}; }
Atom ten(std::int64_t v) { return {Kind::Ten, v}; }
Atom hundreds(std::int64_t v) { return {Kind::Hundreds, v}; }
Atom hmul() { return {Kind::HundredMul, 100}; }
Atom scale(std::int64_t v) { return {Kind::Scale, v}; }
Atom join() { return {Kind::Join, 0}; }
Atom zero() { return {Kind::Zero, 0}; }
Atom ord(Atom a) {
  a.ordinal = true;
  return a;
}
// The flags alone and weak imply ordinal, so code that tests ordinal sees these words too;
// ordinal_may_follow then tells the three sorts apart.
Atom alone(Atom a) {
  a.ordinal = a.alone = true;
  return a;
}
Atom weak(Atom a) {
  a.ordinal = a.weak = true;
  return a;
}
Atom elided(Atom a) {
  a.elided = true;
  return a;
}
// The kind is Ten although the value has a unit, for example 22. accept therefore marks both the
// ten and the unit as taken.
Atom tens_units(std::int64_t v) {
  Atom a{Kind::Ten, v};
  a.tens_units = true;
  return a;
}

// Keys must be spelled as fold_word writes them, in lower case and without accents, or no token
// will ever find them. A later entry replaces an earlier one for the same word.
void add(Table& t, std::initializer_list<std::string> words, Atom a) {
  for (const auto& w : words) t[w] = a;
}
// An ordinal stem with its four Romance endings: "vigesim" -> vigesimo, -a, -os, -as.
void add_romance_ordinal(Table& t, const std::string& stem, Atom a, bool italian) {
  static const char* const italian_ends[] = {"o", "a", "i", "e"};
  static const char* const iberian_ends[] = {"o", "a", "os", "as"};
  for (const char* end : italian ? italian_ends : iberian_ends) t[stem + end] = a;
}

// French has no entries for 17 to 19, nor for "quatre-vingt" and "soixante-dix": accept builds
// these from their parts. Ordinals other than "premier" and "second" come from suffixed_ordinal.
Table french() {
  Table t;
  add(t, {"zero"}, zero());
  add(t, {"un", "une"}, unit(1));
  const char* units[] = {"deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"};
  for (int i = 0; i < 8; ++i) add(t, {units[i]}, unit(i + 2));
  const char* teens[] = {"dix", "onze", "douze", "treize", "quatorze", "quinze", "seize"};
  for (int i = 0; i < 7; ++i) add(t, {teens[i]}, teen(10 + i));
  add(t, {"vingt", "vingts"}, ten(20));
  add(t, {"trente"}, ten(30));
  add(t, {"quarante"}, ten(40));
  add(t, {"cinquante"}, ten(50));
  add(t, {"soixante"}, ten(60));
  add(t, {"septante"}, ten(70));
  add(t, {"octante", "huitante"}, ten(80));
  add(t, {"nonante"}, ten(90));
  add(t, {"cent", "cents"}, hmul());
  add(t, {"mille"}, scale(K));
  add(t, {"million", "millions"}, scale(M));
  add(t, {"milliard", "milliards"}, scale(G));
  add(t, {"billion", "billions"}, scale(T));
  add(t, {"billiard", "billiards"}, scale(P));
  add(t, {"et"}, join());
  // Marked alone, so they never join a number before them: "vingt premiers" is not read as 21.
  add(t, {"premier", "premiere", "premiers", "premieres"}, alone(unit(1)));
  add(t, {"second", "seconde", "seconds", "secondes"}, alone(unit(2)));
  return t;
}

Table english() {
  Table t;
  add(t, {"zero"}, zero());
  // "a" counts as one only when a hundred or a scale follows; until then the reading is
  // incomplete, so a plain article yields no number.
  add(t, {"a"}, {Kind::Article, 1});
  const char* units[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  for (int i = 0; i < 9; ++i) add(t, {units[i]}, unit(i + 1));
  const char* teens[] = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                         "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  for (int i = 0; i < 10; ++i) add(t, {teens[i]}, teen(10 + i));
  const char* tens[] = {"twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
  for (int i = 0; i < 8; ++i) add(t, {tens[i]}, ten(20 + 10 * i));
  add(t, {"hundred"}, hmul());
  add(t, {"thousand"}, scale(K));
  add(t, {"million"}, scale(M));
  add(t, {"billion"}, scale(G));
  add(t, {"trillion"}, scale(T));
  add(t, {"quadrillion"}, scale(P));
  add(t, {"and"}, join());
  const char* ounits[] = {"first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth"};
  // Index 1 is "second", which is weak: "twenty-second" reads as 22 because both words share a
  // token, while in "twenty second" the second word does not continue the number.
  for (int i = 0; i < 9; ++i) add(t, {ounits[i]}, i == 1 ? weak(unit(2)) : ord(unit(i + 1)));
  const char* oteens[] = {"tenth",     "eleventh",  "twelfth",     "thirteenth", "fourteenth",
                          "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
  for (int i = 0; i < 10; ++i) add(t, {oteens[i]}, ord(teen(10 + i)));
  const char* otens[] = {"twentieth", "thirtieth",  "fortieth",  "fiftieth",
                         "sixtieth",  "seventieth", "eightieth", "ninetieth"};
  for (int i = 0; i < 8; ++i) add(t, {otens[i]}, ord(ten(20 + 10 * i)));
  add(t, {"hundredth"}, ord(hmul()));
  add(t, {"thousandth"}, ord(scale(K)));
  add(t, {"millionth"}, ord(scale(M)));
  add(t, {"billionth"}, ord(scale(G)));
  add(t, {"trillionth"}, ord(scale(T)));
  add(t, {"quadrillionth"}, ord(scale(P)));
  return t;
}

// Spellings follow fold_word, which drops the umlaut and writes "ß" as "ss", hence "funf" and
// "dreissig". The table has no ordinals; suffixed_ordinal derives them from these cardinals.
Table german() {
  Table t;
  add(t, {"null"}, zero());
  add(t, {"ein", "eins", "eine", "einen", "einem", "einer", "eines"}, unit(1));
  add(t, {"zwei", "zwo"}, unit(2));
  const char* units[] = {"drei", "vier", "funf", "sechs", "sieben", "acht", "neun"};
  for (int i = 0; i < 7; ++i) add(t, {units[i]}, unit(i + 3));
  const char* teens[] = {"zehn",     "elf",      "zwolf",    "dreizehn", "vierzehn",
                         "funfzehn", "sechzehn", "siebzehn", "achtzehn", "neunzehn"};
  for (int i = 0; i < 10; ++i) add(t, {teens[i]}, teen(10 + i));
  const char* tens[] = {"zwanzig", "dreissig", "vierzig", "funfzig", "sechzig", "siebzig", "achtzig", "neunzig"};
  for (int i = 0; i < 8; ++i) add(t, {tens[i]}, ten(20 + 10 * i));
  add(t, {"hundert"}, hmul());
  add(t, {"tausend"}, scale(K));
  add(t, {"million", "millionen"}, scale(M));
  add(t, {"milliarde", "milliarden"}, scale(G));
  add(t, {"billion", "billionen"}, scale(T));
  add(t, {"billiarde", "billiarden"}, scale(P));
  add(t, {"und"}, join());
  return t;
}

// Ordinals up to ten are listed here. Higher ones are formed from the cardinals by
// suffixed_ordinal, which puts back the vowel that the ending removed.
Table italian() {
  Table t;
  add(t, {"zero"}, zero());
  add(t, {"uno", "una", "un"}, unit(1));
  const char* units[] = {"due", "tre", "quattro", "cinque", "sei", "sette", "otto", "nove"};
  for (int i = 0; i < 8; ++i) add(t, {units[i]}, unit(i + 2));
  const char* teens[] = {"dieci",    "undici", "dodici",      "tredici",  "quattordici",
                         "quindici", "sedici", "diciassette", "diciotto", "diciannove"};
  for (int i = 0; i < 10; ++i) add(t, {teens[i]}, teen(10 + i));
  add(t, {"dicotto"}, teen(18));  // as some writers elide "centodiciotto"
  const char* tens[] = {"venti", "trenta", "quaranta", "cinquanta", "sessanta", "settanta", "ottanta", "novanta"};
  for (int i = 0; i < 8; ++i) {
    add(t, {tens[i]}, ten(20 + 10 * i));
    std::string cut(tens[i]);
    // Italian tens lose their last vowel before "uno" and "otto": "venti" also goes in as "vent",
    // so that "ventuno" and "ventotto" can be cut. The elided flag keeps the short form from
    // standing alone.
    cut.pop_back();
    add(t, {cut}, elided(ten(20 + 10 * i)));
  }
  add(t, {"cento"}, hmul());
  add(t, {"cent"}, elided(hmul()));
  add(t, {"mille", "mila"}, scale(K));
  add(t, {"milione", "milioni"}, scale(M));
  add(t, {"miliardo", "miliardi"}, scale(G));
  add(t, {"bilione", "bilioni"}, scale(T));
  add(t, {"biliardo", "biliardi"}, scale(P));
  add(t, {"e"}, join());
  const char* ounits[] = {"prim", "second", "terz", "quart", "quint", "sest", "settim", "ottav", "non"};
  for (int i = 0; i < 9; ++i) add_romance_ordinal(t, ounits[i], i == 1 ? weak(unit(2)) : ord(unit(i + 1)), true);
  add_romance_ordinal(t, "decim", ord(teen(10)), true);
  return t;
}

// Hundreds are finished values here, so "cien mil" is the group 100 followed by a scale. Ordinals
// are listed for tens and hundreds as well, because Spanish chains ordinal words and accept adds
// them up.
Table spanish() {
  Table t;
  add(t, {"cero"}, zero());
  add(t, {"uno", "una", "un"}, unit(1));
  const char* units[] = {"dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"};
  for (int i = 0; i < 8; ++i) add(t, {units[i]}, unit(i + 2));
  const char* teens[] = {"diez",   "once",      "doce",       "trece",     "catorce",
                         "quince", "dieciseis", "diecisiete", "dieciocho", "diecinueve"};
  for (int i = 0; i < 10; ++i) add(t, {teens[i]}, teen(10 + i));
  add(t, {"veinte"}, ten(20));
  // These words hold ten and unit together, so neither "y" nor another unit may follow them.
  add(t, {"veintiuno", "veintiuna", "veintiun"}, tens_units(21));
  const char* veinti[] = {"veintidos",  "veintitres",  "veinticuatro", "veinticinco",
                          "veintiseis", "veintisiete", "veintiocho",   "veintinueve"};
  for (int i = 0; i < 8; ++i) add(t, {veinti[i]}, tens_units(22 + i));
  const char* tens[] = {"treinta", "cuarenta", "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
  for (int i = 0; i < 7; ++i) add(t, {tens[i]}, ten(30 + 10 * i));
  add(t, {"cien", "ciento"}, hundreds(100));
  const char* hs[] = {"doscient",  "trescient", "cuatrocient", "quinient",
                      "seiscient", "setecient", "ochocient",   "novecient"};
  for (int i = 0; i < 8; ++i) add(t, {std::string(hs[i]) + "os", std::string(hs[i]) + "as"}, hundreds(200 + 100 * i));
  add(t, {"mil"}, scale(K));
  add(t, {"millon", "millones"}, scale(M));
  add(t, {"millardo", "millardos"}, scale(G));
  add(t, {"billon", "billones"}, scale(T));
  add(t, {"y"}, join());
  add_romance_ordinal(t, "primer", ord(unit(1)), false);
  // The short form used before a noun has no ending, so add_romance_ordinal does not produce it;
  // "tercer" below is the same case.
  add(t, {"primer"}, ord(unit(1)));
  add_romance_ordinal(t, "segund", weak(unit(2)), false);
  add_romance_ordinal(t, "tercer", ord(unit(3)), false);
  add(t, {"tercer"}, ord(unit(3)));
  const char* ounits[] = {"cuart", "quint", "sext", "septim", "setim", "octav", "noven", "non"};
  const int ovals[] = {4, 5, 6, 7, 7, 8, 9, 9};
  // The two arrays run in parallel: "septim" and "setim" both give 7, "noven" and "non" both give
  // 9. A new stem needs its value at the same index.
  for (int i = 0; i < 8; ++i) add_romance_ordinal(t, ounits[i], ord(unit(ovals[i])), false);
  add_romance_ordinal(t, "decim", ord(teen(10)), false);
  add_romance_ordinal(t, "undecim", ord(teen(11)), false);
  add_romance_ordinal(t, "duodecim", ord(teen(12)), false);
  const char* otens[] = {"vigesim",   "trigesim",    "cuadragesim", "quincuagesim",
                         "sexagesim", "septuagesim", "octogesim",   "nonagesim"};
  for (int i = 0; i < 8; ++i) add_romance_ordinal(t, otens[i], ord(ten(20 + 10 * i)), false);
  add_romance_ordinal(t, "quadragesim", ord(ten(40)), false);
  add_romance_ordinal(t, "cuadrigentesim", ord(hundreds(400)), false);
  add_romance_ordinal(t, "septigentesim", ord(hundreds(700)), false);
  add_romance_ordinal(t, "octigentesim", ord(hundreds(800)), false);
  const char* ohs[] = {"centesim",    "ducentesim",     "tricentesim",   "cuadringentesim", "quingentesim",
                       "sexcentesim", "septingentesim", "octingentesim", "noningentesim"};
  for (int i = 0; i < 9; ++i) add_romance_ordinal(t, ohs[i], ord(hundreds(100 + 100 * i)), false);
  add_romance_ordinal(t, "milesim", ord(scale(K)), false);
  add_romance_ordinal(t, "millonesim", ord(scale(M)), false);
  return t;
}

// Like the Spanish table, with finished hundreds and chained ordinals. Spelling variants share a
// value, as "dezasseis" and "dezesseis" do for 16.
Table portuguese() {
  Table t;
  add(t, {"zero"}, zero());
  add(t, {"um", "uma"}, unit(1));
  add(t, {"dois", "duas"}, unit(2));
  const char* units[] = {"tres", "quatro", "cinco", "seis", "sete", "oito", "nove"};
  for (int i = 0; i < 7; ++i) add(t, {units[i]}, unit(i + 3));
  add(t, {"dez"}, teen(10));
  add(t, {"onze"}, teen(11));
  add(t, {"doze"}, teen(12));
  add(t, {"treze"}, teen(13));
  add(t, {"catorze", "quatorze"}, teen(14));
  add(t, {"quinze"}, teen(15));
  add(t, {"dezasseis", "dezesseis"}, teen(16));
  add(t, {"dezassete", "dezessete"}, teen(17));
  add(t, {"dezoito"}, teen(18));
  add(t, {"dezanove", "dezenove"}, teen(19));
  const char* tens[] = {"vinte", "trinta", "quarenta", "cinquenta", "sessenta", "setenta", "oitenta", "noventa"};
  for (int i = 0; i < 8; ++i) add(t, {tens[i]}, ten(20 + 10 * i));
  add(t, {"cem", "cento"}, hundreds(100));
  const char* hs[] = {"duzent", "trezent", "quatrocent", "quinhent", "seiscent", "setecent", "oitocent", "novecent"};
  for (int i = 0; i < 8; ++i) add(t, {std::string(hs[i]) + "os", std::string(hs[i]) + "as"}, hundreds(200 + 100 * i));
  add(t, {"mil"}, scale(K));
  add(t, {"milhao", "milhoes"}, scale(M));
  // "bilhao" is 10^9 but "biliao" is 10^12, so the two spellings must not be merged; "trilhao"
  // shares the second value.
  add(t, {"bilhao", "bilhoes"}, scale(G));
  add(t, {"biliao", "bilioes", "trilhao", "trilhoes"}, scale(T));
  add(t, {"quatrilhao", "quatrilhoes"}, scale(P));
  add(t, {"e"}, join());
  add_romance_ordinal(t, "primeir", ord(unit(1)), false);
  add_romance_ordinal(t, "segund", weak(unit(2)), false);
  add_romance_ordinal(t, "terceir", ord(unit(3)), false);
  const char* ounits[] = {"quart", "quint", "sext", "setim", "septim", "oitav", "non"};
  const int ovals[] = {4, 5, 6, 7, 7, 8, 9};
  for (int i = 0; i < 7; ++i) add_romance_ordinal(t, ounits[i], ord(unit(ovals[i])), false);
  add_romance_ordinal(t, "decim", ord(teen(10)), false);
  const char* otens[] = {"vigesim",   "trigesim",    "quadragesim", "quinquagesim",
                         "sexagesim", "septuagesim", "octogesim",   "nonagesim"};
  for (int i = 0; i < 8; ++i) add_romance_ordinal(t, otens[i], ord(ten(20 + 10 * i)), false);
  add_romance_ordinal(t, "setuagesim", ord(ten(70)), false);
  const char* ohs[] = {"centesim",    "ducentesim",     "trecentesim",   "quadringentesim", "quingentesim",
                       "sexcentesim", "septingentesim", "octingentesim", "nongentesim"};
  for (int i = 0; i < 9; ++i) add_romance_ordinal(t, ohs[i], ord(hundreds(100 + 100 * i)), false);
  add_romance_ordinal(t, "tricentesim", ord(hundreds(300)), false);
  add_romance_ordinal(t, "seiscentesim", ord(hundreds(600)), false);
  add_romance_ordinal(t, "setingentesim", ord(hundreds(700)), false);
  add_romance_ordinal(t, "quadrigentesim", ord(hundreds(400)), false);
  add_romance_ordinal(t, "septigentesim", ord(hundreds(700)), false);
  add_romance_ordinal(t, "octigentesim", ord(hundreds(800)), false);
  add_romance_ordinal(t, "noningentesim", ord(hundreds(900)), false);
  add_romance_ordinal(t, "milesim", ord(scale(K)), false);
  add_romance_ordinal(t, "milionesim", ord(scale(M)), false);
  return t;
}

// A word table with the byte length of its longest key, which limits how far segment looks ahead.
struct Language {
  std::string code;
  Table table;
  std::size_t longest = 0;
};

// Built on the first call, once even when several threads arrive together. The pointer refers to a
// static vector that does not change afterwards, so it stays valid until static objects are
// destroyed. An unknown code gives null.
const Language* language(std::string_view code) {
  static const std::vector<Language> all = [] {
    std::vector<Language> v{{"fr", french()},  {"en", english()}, {"de", german()},
                            {"it", italian()}, {"es", spanish()}, {"pt", portuguese()}};
    for (auto& l : v)
      for (const auto& [w, a] : l.table) l.longest = std::max(l.longest, w.size());
    return v;
  }();
  for (const auto& l : all)
    if (l.code == code) return &l;
  return nullptr;
}

// Lower case, marks dropped, "ß" as "ss"; UTF-8.
std::string fold_word(std::u32string_view word) {
  // Decomposition splits "é" into "e" and a separate mark, which the loop then drops. Without it
  // accented words would miss their plain table keys.
  QString s = text_utils::nfd(text_utils::lower(meeting::to_qstring(word)));
  std::u32string out;
  for (char32_t c : meeting::to_u32(s)) {
    if (text_utils::is_combining_mark(c)) continue;
    if (c == U'ß') {
      out += U"ss";
      continue;
    }
    out += c;
  }
  return meeting::to_qstring(out).toStdString();
}

// Cuts one written part into number words, fewest pieces first.
std::optional<std::vector<Atom>> segment(const Language& lang, const std::string& part) {
  const std::size_t n = part.size();
  // An empty part is no number, so a token with a leading, trailing or doubled hyphen is refused
  // as a whole.
  if (n == 0) return std::nullopt;
  // best[i]: fewest pieces covering part[i..]; choice[i]: length of the first piece.
  std::vector<int> best(n + 1, -1);
  std::vector<std::size_t> choice(n + 1, 0);
  best[n] = 0;
  // Goes from right to left because best[i] needs the answers for the later positions. A value of
  // -1 means that the rest cannot be cut into table words.
  for (std::size_t i = n; i-- > 0;) {
    // Fewest pieces matters: German "dreizehn" is one teen, whereas "drei" and "zehn" would be a
    // unit and a teen, which accept refuses to combine. Lengths fall and the comparison below is
    // strict, so on a tie the longer first piece stays.
    for (std::size_t len = std::min(lang.longest, n - i); len >= 1; --len) {
      const auto it = lang.table.find(part.substr(i, len));
      if (it == lang.table.end() || best[i + len] < 0) continue;
      // In "ventotto", "vent" is followed by "o" and passes, giving 20 and 8. "vent" at the end of
      // a part is refused, so it is never 20 on its own.
      if (it->second.elided) {
        // An elided ten or hundred stands only before "uno", "otto", "ottanta".
        if (i + len == n || (part[i + len] != 'u' && part[i + len] != 'o')) continue;
      }
      if (best[i] < 0 || best[i + len] + 1 < best[i]) {
        best[i] = best[i + len] + 1;
        choice[i] = len;
      }
    }
  }
  if (best[0] < 0) return std::nullopt;
  std::vector<Atom> atoms;
  // best[0] is set, so following choice from 0 reaches n exactly, and each piece is known to be in
  // the table.
  for (std::size_t i = 0; i < n; i += choice[i]) atoms.push_back(lang.table.at(part.substr(i, choice[i])));
  return atoms;
}

// The text must be strictly longer than the tail, so a suffix standing alone never leaves an empty
// stem.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads the stem as a cardinal and marks its last atom as ordinal; the value does not change. A
// stem that already ends in an ordinal or a joining word is refused, so one word cannot be made
// ordinal twice.
std::optional<std::vector<Atom>> cardinal_as_ordinal(const Language& lang, const std::string& stem) {
  auto atoms = segment(lang, stem);
  if (!atoms || atoms->empty() || atoms->back().ordinal || atoms->back().kind == Kind::Join) return std::nullopt;
  atoms->back().ordinal = true;
  return atoms;
}

// Ordinals formed with a suffix on the cardinal: "vingtième", "dreiundzwanzigste", "ventitreesimo".
std::optional<std::vector<Atom>> suffixed_ordinal(const Language& lang, const std::string& part) {
  if (lang.code == "fr") {
    for (std::string_view suffix : {"iemes", "ieme"}) {
      if (!ends_with(part, suffix)) continue;
      const std::string r = part.substr(0, part.size() - suffix.size());
      std::vector<std::string> stems;
      // Candidate stems undo the spelling changes before the suffix: "cinquieme" leaves "cinqu"
      // and gives "cinq", "neuvieme" gives "neuf", "vingtieme" is used as it is, and "quatrieme"
      // needs its "e" back. The first stem that can be cut wins.
      if (r.ends_with("cinqu")) stems.push_back(r.substr(0, r.size() - 1));
      if (r.ends_with("neuv")) stems.push_back(r.substr(0, r.size() - 1) + "f");
      stems.push_back(r);
      stems.push_back(r + "e");
      for (const auto& s : stems)
        if (auto a = cardinal_as_ordinal(lang, s)) return a;
    }
  } else if (lang.code == "it") {
    for (std::string_view suffix : {"esimo", "esima", "esimi", "esime"}) {
      if (!ends_with(part, suffix)) continue;
      const std::string r = part.substr(0, part.size() - suffix.size());
      // The bare stem comes first, as in "ventitreesimo", which leaves "ventitre", 23. Otherwise
      // the lost vowel is tried: "trentesimo" leaves "trent", refused at the end of a part because
      // it is elided, and "trenta" then gives 30.
      for (const std::string& s : {r, r + "i", r + "e", r + "o", r + "a"})
        if (auto a = cardinal_as_ordinal(lang, s)) return a;
    }
  } else if (lang.code == "de") {
    for (std::string_view ending : {"e", "er", "en", "es", "em"}) {
      if (!ends_with(part, ending)) continue;
      const std::string b = part.substr(0, part.size() - ending.size());
      // These stems change or merge with the ending, so the tail is swapped for its cardinal
      // before cutting. "hundertdritte" loses "e", "dritt" becomes "drei", and "hundertdrei" reads
      // as 103.
      static const std::pair<std::string_view, std::string_view> irregular[] = {
          {"erst", "eins"}, {"dritt", "drei"}, {"siebent", "sieben"}, {"siebt", "sieben"}, {"acht", "acht"}};
      for (const auto& [tail, cardinal] : irregular) {
        if (b.size() < tail.size() || b.compare(b.size() - tail.size(), tail.size(), tail) != 0) continue;
        if (auto a = cardinal_as_ordinal(lang, b.substr(0, b.size() - tail.size()) + std::string(cardinal))) return a;
      }
      // Both tails are tried because the stem may itself end in "s": "sechste" leaves "sechst",
      // where "st" gives the unknown "sech" and "t" gives "sechs". "zwanzigste" succeeds with
      // "st".
      for (std::string_view tail : {"st", "t"}) {
        if (!ends_with(b, tail)) continue;
        auto a = cardinal_as_ordinal(lang, b.substr(0, b.size() - tail.size()));
        // One is only ever "erst-".
        if (a && !(a->back().kind == Kind::Unit && a->back().value == 1)) return a;
      }
    }
  }
  return std::nullopt;
}

// The number words of one token, or nothing when the token is not all number words.
std::optional<std::vector<Atom>> decompose(const Language& lang, std::u32string_view text) {
  // Characters other than letters, digits, hyphens and apostrophes rule the token out early.
  // Digits pass this test, but no table word contains one, so segment refuses them.
  for (char32_t c : text)
    if (!text_utils::is_alnum(c) && c != U'-' && c != U'\'') return std::nullopt;
  const std::string folded = fold_word(text);
  std::vector<std::string> parts;
  std::string cur;
  // Hyphens and apostrophes are cut here because no table key contains them. Splitting bytes works
  // on UTF-8, where these two never occur inside a longer character.
  for (char c : folded) {
    if (c == '-' || c == '\'') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto piece = segment(lang, parts[i]);
    // The suffix rules are tried on the last part alone, after the plain cut has failed:
    // "vingt-deuxieme" gives 20 from its first part and the ordinal 2 from its second.
    if (!piece && i + 1 == parts.size()) piece = suffixed_ordinal(lang, parts[i]);
    if (!piece) return std::nullopt;
    // Only the last written part may be an ordinal.
    if (i + 1 < parts.size())
      for (const Atom& a : *piece)
        if (a.ordinal) return std::nullopt;
    atoms.insert(atoms.end(), piece->begin(), piece->end());
  }
  return atoms;
}

// The reading of one number so far.
struct Reading {
  // total is the sum of the parts already closed by a scale, and group is the amount said since.
  // After "two million three hundred" total is 2000000 and group is 300, so value() is 2000300.
  std::int64_t total = 0;
  std::int64_t group = 0;
  // The places already taken in the group: hundred, ten, unit, and teen for 10 to 19. They stop
  // "twenty thirty" from adding up to 50. A scale clears them all, and "hundred" clears the three
  // lower ones.
  bool h = false, t = false, u = false, teen = false;
  std::int64_t max_scale = 0;
  // The parts said so far, each a scale and its amount, scales falling.
  std::vector<std::pair<std::int64_t, std::int64_t>> parts;
  // any is set by the first atom accepted. closed means that nothing more may follow, as after a
  // zero or, outside Spanish and Portuguese, an ordinal.
  bool any = false;
  bool closed = false;
  bool ordinal = false;
  bool pending_join = false;
  bool pending_article = false;
  // A comma after a scale ("two million, five hundred thousand") waits for
  // the next group, which must reach a hundred or a scale to belong here.
  bool pending_comma = false;
  bool comma_open = false;
  // The group under way follows a joining word or comma after a scale ("mil
  // e dois", "one thousand, two"): a larger scale then starts another number.
  bool after_join = false;
  Atom last;  // last atom other than a joining word
  bool last_set = false;
  // Where the group under way began: its first token, and whether it began there.
  std::size_t group_token = 0;
  bool group_at_token_start = false;
  bool conflict = false;  // the last refusal was a scale that does not fit

  // Tests the flags as well as the amount, since the places taken and the sum are kept separately.
  bool group_empty() const { return !h && !t && !u && !teen && group == 0; }
  std::int64_t value() const { return total + group; }
  // A number may end only here. "two million and" is valid so far but incomplete, so find_numbers
  // falls back to the reading it had at "million".
  bool complete() const { return any && !pending_join && !pending_article && !pending_comma && !comma_open; }
};

// Says whether a joining word between prev and next belongs to one number or merely links two.
// Where it returns false, "two and three" stays two figures. prev is the last atom before the
// joining word.
bool join_allowed(const std::string& lang, const Atom& prev, const Atom& next, bool same_token) {
  if (next.kind == Kind::Join || next.kind == Kind::Zero || next.kind == Kind::Article) return false;
  if (lang == "en")
    return (prev.kind == Kind::HundredMul || prev.kind == Kind::Scale) &&
           (next.kind == Kind::Unit || next.kind == Kind::Teen || next.kind == Kind::Ten);
  // Allows "vingt et un" and, as the one teen, "soixante et onze", 71.
  if (lang == "fr")
    return prev.kind == Kind::Ten && !prev.tens_units &&
           ((next.kind == Kind::Unit && next.value == 1) ||
            (next.kind == Kind::Teen && next.value == 11 && prev.value == 60));
  if (lang == "de") {
    // "dreiundvierzig" is one number, 43, but "zwei und vierzig" in separate tokens is read as
    // two.
    if (!same_token) return false;
    if (prev.kind == Kind::Unit) return next.kind == Kind::Ten;
    return (prev.kind == Kind::HundredMul || prev.kind == Kind::Scale) &&
           (next.kind == Kind::Unit || next.kind == Kind::Teen || next.kind == Kind::Ten);
  }
  if (lang == "it") return prev.kind == Kind::Scale && next.kind != Kind::Scale;
  if (lang == "es") return prev.kind == Kind::Ten && !prev.tens_units && next.kind == Kind::Unit;
  if (lang == "pt") {
    // Portuguese joins at several levels: in "cento e vinte e cinco" the first "e" links a hundred
    // to a ten and the second a ten to a unit, giving 125.
    if (prev.kind == Kind::Ten) return !prev.tens_units && next.kind == Kind::Unit;
    if (prev.kind == Kind::Hundreds || prev.kind == Kind::HundredMul)
      return next.kind == Kind::Unit || next.kind == Kind::Teen || next.kind == Kind::Ten;
    if (prev.kind == Kind::Scale)
      return next.kind == Kind::Unit || next.kind == Kind::Teen || next.kind == Kind::Ten ||
             next.kind == Kind::Hundreds;
  }
  return false;
}

// Asked when an ordinal comes after cardinal words. Within one token it may follow unless it is
// marked alone; across tokens an ordinary ordinal follows in English and French, as in "twenty
// third".
bool ordinal_may_follow(const std::string& lang, const Atom& a, bool same_token, bool joined) {
  if (a.alone) return false;
  if (same_token) return true;
  if (a.weak) return joined;  // "one hundred and second"
  return lang == "en" || lang == "fr";
}

// Adds one atom to the reading; false when it does not continue this number.
bool accept(Reading& r, const std::string& lang, Atom a, bool same_token) {
  // A refused atom may leave the reading partly changed, for example with pending_comma already
  // cleared. Callers must therefore pass a copy or drop the reading after false.
  r.conflict = false;
  if (r.closed) return false;
  if (a.kind == Kind::Join) {
    // A joining word needs a number before it and cannot follow another pending word or an
    // ordinal. It leaves last untouched, so join_allowed still sees the number word before it.
    if (!r.any || r.pending_join || r.pending_comma || r.pending_article || r.ordinal) return false;
    r.pending_join = true;
    return true;
  }
  // A comma continues a number only straight after a scale, so "two, three" gives two figures
  // while "two million, five hundred thousand" can go on.
  if (a.kind == Kind::Comma) {
    if (!r.any || r.pending_join || r.pending_comma || r.comma_open || r.ordinal || !r.last_set ||
        r.last.kind != Kind::Scale)
      return false;
    r.pending_comma = true;
    return true;
  }
  const bool after_comma = r.pending_comma;
  if (after_comma) {
    if (a.kind != Kind::Unit && a.kind != Kind::Teen && a.kind != Kind::Ten && a.kind != Kind::Hundreds &&
        a.kind != Kind::HundredMul)
      return false;
    r.pending_comma = false;
    // The comma is not yet confirmed. In "two million, five" the reading stays incomplete, so the
    // number ends at two million and "five" is read by itself.
    r.comma_open = true;
  }
  if (r.pending_article) {
    if (a.kind != Kind::HundredMul && a.kind != Kind::Scale) return false;
    r.pending_article = false;
    // The article becomes the count of what follows: "a hundred" sets the group to 1, and the
    // multiplier below makes it 100.
    r.group = 1;
    r.u = true;
  }
  if (r.pending_join && !join_allowed(lang, r.last, a, same_token)) return false;
  // Ordinals: in Spanish and Portuguese ordinal words chain ("vigésimo
  // primero"); elsewhere an ordinal is the last word.
  if (r.ordinal && !(a.ordinal && (lang == "es" || lang == "pt"))) return false;
  // Read before pending_join is cleared further down, because a weak ordinal depends on it.
  if (a.ordinal && r.any && !r.ordinal && !ordinal_may_follow(lang, a, same_token, r.pending_join)) return false;
  const bool joined = r.pending_join;
  // Portuguese says "dois mil e quinhentos milhões" for 2.5 × 10^9: there a
  // larger scale multiplies across the joining word too.
  const bool may_multiply = !r.after_join || lang == "pt";
  const bool scale_join = joined && r.last_set && r.last.kind == Kind::Scale;
  const Atom& last = r.last;
  switch (a.kind) {
    // Zero stands by itself; it neither follows number words nor takes any after it. Zeros among
    // decimals are handled in decimal_tail.
    case Kind::Zero:
      if (r.any) return false;
      r.closed = true;
      break;
    case Kind::Article:
      if (r.any) return false;
      r.pending_article = true;
      break;
    case Kind::Unit:
      // The teen 10 takes a unit from 7 up, as "dix-sept" is 17. With a ten before it,
      // "quatre-vingt-dix-sept" adds 80, 10 and 7.
      if (lang == "fr" && r.last_set && !joined && last.kind == Kind::Teen && last.value == 10 && !r.u &&
          a.value >= 7) {
        r.group += a.value;  // dix-sept
        r.u = true;
        break;
      }
      // The same for chained ordinals: "decimo" and "primero" give 11. The cardinals "diez" and
      // "uno" do not combine, because r.ordinal is required.
      if ((lang == "es" || lang == "pt") && r.ordinal && r.last_set && last.kind == Kind::Teen && last.value == 10 &&
          !r.u) {
        r.group += a.value;  // décimo primero
        r.u = true;
        break;
      }
      if (r.u || r.teen || (!r.t && !r.h && !r.group_empty())) return false;
      r.group += a.value;
      r.u = true;
      break;
    case Kind::Teen: {
      // French counts on from 60 and 80 with teens: "soixante-douze" is 72 and "quatre-vingt-onze"
      // is 91. In other cases a teen needs ten, unit and teen to be free.
      const bool french_tail = lang == "fr" && r.t && !r.u && !r.teen && r.last_set && last.kind == Kind::Ten &&
                               (last.value == 60 || last.value == 80);
      if (!french_tail && (r.t || r.u || r.teen)) return false;
      r.group += a.value;
      r.teen = true;
      break;
    }
    case Kind::Ten:
      if (lang == "fr" && a.value == 20 && !joined && r.last_set && last.kind == Kind::Unit && last.value == 4 && r.u &&
          !r.t && !r.teen) {
        // The group already has the 4, so adding 76 makes 80; with "cent" before it, 104 becomes
        // 180.
        r.group += 76;  // quatre-vingt(s)
        // The 4 is now part of the ten, so the unit is freed for "quatre-vingt-trois". Storing 80
        // in the atom lets the teen case recognise it through last.
        r.u = false;
        r.t = true;
        a.value = 80;
        break;
      }
      // German says the unit first: "drei" has put 3 in the group and "vierzig" makes it 43.
      if (lang == "de" && joined && last.kind == Kind::Unit && r.u && !r.t && !r.teen) {
        r.group += a.value;  // dreiundvierzig
        r.t = true;
        break;
      }
      if (r.t || r.u || r.teen) return false;
      r.group += a.value;
      r.t = true;
      if (a.tens_units) r.u = true;
      break;
    case Kind::Hundreds:
      // A finished hundred must open the group: "dos doscientos" is refused and read as 2 and 200.
      if (!r.group_empty()) return false;
      r.group = a.value;
      r.h = true;
      break;
    case Kind::HundredMul:
      if (r.group_empty()) {
        // With no count before it, the word means one hundred. English and German accept any count
        // below 100, so 19 becomes 1900; the other languages stop at 9.
        r.group = 100;
      } else if (!r.h && r.group > 0 && r.group < (lang == "en" || lang == "de" ? 100 : 10)) {
        r.group *= 100;  // "nineteen hundred", "neunzehnhundert"
      } else {
        return false;
      }
      r.h = true;
      // The count's places are freed, because "five hundred twenty-one" still needs its ten and
      // unit. h stays set, which blocks a second hundred.
      r.t = r.u = r.teen = false;
      break;
    case Kind::Scale: {
      const std::int64_t s = a.value;
      std::int64_t seg = r.group;
      if (!r.any) {
        // A bare "thousand" counts as 1 times 1000, but a bare "million" starts nothing.
        if (s != K) return false;  // a bare million needs a count
        seg = 1;
      }
      // The trailing parts said with smaller scales belong to this one: "dos
      // mil treinta y dos millones", "mil millones", "cinco billones
      // cuatrocientos mil millones".
      std::size_t keep = r.parts.size();
      while (keep > 0 && r.parts[keep - 1].first < s) --keep;
      // Parts from keep onwards have smaller scales and are multiplied. In "dos mil treinta y dos
      // millones" the group is 32 and the earlier part 2000, so seg is 2032 and the new part is
      // 2032 million.
      const bool multiplies = keep < r.parts.size();
      for (std::size_t k = keep; k < r.parts.size(); ++k) seg += r.parts[k].second;
      // Stacked scales ("mil millones billones") would leave 64 bits: the number ends before.
      const bool too_large = static_cast<double>(seg) * static_cast<double>(s) > 1e18;
      // Refused are a scale said twice, a multiplication across a joining word where the language
      // has none, a scale with no amount, as in "two million thousand", and a product above 10^18.
      // The product is tested in double because the 64-bit multiplication could overflow. conflict
      // tells find_numbers that a second number may have begun.
      if ((keep > 0 && r.parts[keep - 1].first == s) || (multiplies && (!may_multiply || joined)) || seg == 0 ||
          too_large) {
        r.conflict = true;
        return false;
      }
      r.parts.resize(keep);
      r.parts.emplace_back(s, seg * s);
      // Recomputed rather than increased, since parts already counted in total may just have been
      // merged into the new one.
      r.total = 0;
      for (const auto& part : r.parts) r.total += part.second;
      r.group = 0;
      r.h = r.t = r.u = r.teen = false;
      r.max_scale = std::max(r.max_scale, s);
      r.after_join = false;
      break;
    }
    case Kind::Join:
    case Kind::Comma:
      break;
  }
  // Done after the switch, because may_multiply above had to see the old value. In "one thousand,
  // two hundred million" this stops the million from multiplying the thousand, and the text reads
  // as 1000 and 200 million.
  if (scale_join || after_comma) r.after_join = true;
  // A hundred or a scale confirms that the group after a comma belongs to this number, so the
  // reading can be complete again.
  if (a.kind == Kind::HundredMul || a.kind == Kind::Hundreds || a.kind == Kind::Scale) r.comma_open = false;
  r.pending_join = false;
  r.any = true;
  if (a.ordinal) r.ordinal = true;
  // In Spanish and Portuguese the reading stays open for another ordinal word: "vigesimo primero"
  // is 21.
  if (a.ordinal && !(lang == "es" || lang == "pt")) r.closed = true;
  if (a.kind != Kind::Article) {
    r.last = a;
    r.last_set = true;
  }
  return true;
}

using Words = std::vector<const std::optional<std::vector<Atom>>*>;

// The atom of a token that is one number word, or null.
const Atom* single(const Words& words, std::size_t i) {
  const auto& atoms = *words[i];
  return atoms && atoms->size() == 1 ? &atoms->front() : nullptr;
}

// The words are compared in folded form, so "vírgula" must be passed as "virgula". An unknown
// language has no decimal word.
bool is_decimal_word(const std::string& lang, const std::string& word) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> decimal_words = {
      {"fr", {"virgule"}}, {"en", {"point"}},          {"de", {"komma"}},
      {"it", {"virgola"}}, {"es", {"coma", "punto"}}, {"pt", {"virgula", "ponto"}}};
  const auto it = decimal_words.find(lang);
  return it != decimal_words.end() && std::find(it->second.begin(), it->second.end(), word) != it->second.end();
}

struct Piece {
  std::size_t end = 0;  // token index just past it
  std::int64_t value = 0;
};

// The longest number below a hundred from token `from` (units, teens, tens and
// their joins), ending before token `limit`.
std::optional<Piece> small_number(const std::string& lang, const Words& words, std::size_t from, std::size_t limit) {
  // Reads as far as the atoms fit and returns the last complete point, so "twenty and" gives 20
  // and leaves the joining word unused. Hundreds, scales, zeros and ordinals end it, as does a
  // token that is not made of number words.
  Reading r;
  std::optional<Piece> best;
  for (std::size_t j = from; j < limit; ++j) {
    const auto& atoms = *words[j];
    if (!atoms) break;
    bool ok = true;
    for (std::size_t k = 0; k < atoms->size() && ok; ++k) {
      const Atom& a = (*atoms)[k];
      ok = !a.ordinal &&
           (a.kind == Kind::Unit || a.kind == Kind::Teen || a.kind == Kind::Ten || a.kind == Kind::Join) &&
           accept(r, lang, a, k > 0);
    }
    if (!ok) break;
    if (r.complete()) best = Piece{j + 1, r.value()};
  }
  return best;
}

// What follows a whole number and extends it: the decimals or the second
// half of a year. `refused` marks a run that fits no reading at all.
struct Tail {
  // end is one past the last token used. value is the whole figure, integer part included, and
  // replaces the reading it extends.
  std::size_t end = 0;
  double value = 0;
  bool refused = false;
};

// "deux virgule cinq millions", "three point one four": decimals said after a
// decimal word, digit by digit or as one number after any zeros, then
// optionally a scale that multiplies the whole.
std::optional<Tail> decimal_tail(const std::string& lang, const std::vector<Token>& tokens, const Words& words,
                                 std::size_t at, const Reading& whole) {
  const std::size_t n = tokens.size();
  // The decimal word must stand exactly where the whole number ended; an ordinal takes no
  // decimals.
  if (at >= n || whole.ordinal || !is_decimal_word(lang, fold_word(tokens[at].match))) return std::nullopt;
  std::string digits;
  std::size_t k = at + 1;
  while (k < n) {
    const Atom* a = single(words, k);
    if (a && a->kind == Kind::Zero) {
      digits += '0';
      ++k;
      continue;
    }
    // In "three point one four" the first call returns 1, because a second unit does not fit, and
    // the next returns 4, so digits becomes "14". A spoken zero adds "0", which keeps "zero five"
    // as "05".
    const auto piece = small_number(lang, words, k, n);
    if (!piece) break;
    const bool only_zeros = digits.find_first_not_of('0') == std::string::npos;
    // A number from 10 up counts as decimals only when nothing but zeros came before, as in "three
    // point twenty-five". After "five", a following "twenty" is left for the next number.
    if (piece->value >= 10 && !only_zeros) break;
    digits += std::to_string(piece->value);
    k = piece->end;
    if (piece->value >= 10) break;
  }
  // A decimal word with no digits after it is an ordinary word, and the whole number stands
  // unchanged.
  if (digits.empty()) return std::nullopt;
  // A scale, or a thousand and a larger one ("dos punto cinco mil millones").
  std::int64_t product = 1;
  // Takes one scale, or a thousand followed by a larger one: "mil millones" multiplies 1000 by
  // 1000000. Once product is that large, a third scale ends the loop.
  while (k < n) {
    const Atom* a = single(words, k);
    if (!a || a->kind != Kind::Scale || a->ordinal || (product != 1 && !(product == K && a->value > K))) break;
    product *= a->value;
    ++k;
  }
  // "deux mille virgule cinq millions": no figure anyone meant.
  if (product > 1 && whole.max_scale > 0) return Tail{k, 0, true};
  // The scales are powers of ten, so counting divisions by ten gives the exponent. Whole 2, digits
  // "5" and a million make the text "2.5e6", which is rounded once on conversion instead of again
  // when multiplied.
  int exponent = 0;
  for (std::int64_t p = product; p > 1; p /= 10) ++exponent;
  const std::string text = std::to_string(whole.value()) + "." + digits + "e" + std::to_string(exponent);
  return Tail{k, std::strtod(text.c_str(), nullptr), false};
}

// "nineteen ninety-nine", "twenty ten", "nineteen oh-five": an English year
// said in two halves after "nineteen" or "twenty".
std::optional<Tail> english_year(const Language& lang, const std::vector<Token>& tokens, const Words& words,
                                 std::size_t start, std::size_t at, const Reading& whole) {
  // The first half must be a single token worth 19 or 20. "twenty one" has already been read as 21
  // over two tokens, so it never gets here as a year.
  const std::size_t n = tokens.size();
  if (lang.code != "en" || at != start + 1 || at >= n || whole.ordinal || !single(words, start) ||
      (whole.value() != 19 && whole.value() != 20))
    return std::nullopt;
  std::int64_t half = 0;
  std::size_t end = at;
  const std::string w = fold_word(tokens[at].match);
  // "oh" is in no word table, so it is handled by hand, either as its own token before the unit or
  // hyphenated to it. "nineteen oh-five" gives 19 * 100 + 5 = 1905.
  if (w == "oh" || w.starts_with("oh-")) {
    std::optional<std::vector<Atom>> unit;
    if (w == "oh" && at + 1 < n && *words[at + 1]) {
      unit = *words[at + 1];
      end = at + 2;
    } else if (w != "oh") {
      unit = segment(lang, w.substr(3));
      end = at + 1;
    }
    if (!unit || unit->size() != 1 || unit->front().kind != Kind::Unit || unit->front().ordinal)
      return std::nullopt;
    half = unit->front().value;
  } else {
    // The second half has at most two tokens, such as "ninety nine", and must reach 10; "nineteen
    // five" is not a year.
    const auto piece = small_number(lang.code, words, at, std::min(n, at + 2));
    if (!piece || piece->value < 10) return std::nullopt;
    half = piece->value;
    end = piece->end;
  }
  // "nineteen ninety thousand" goes on as a count, not a year.
  if (end < n && *words[end])
    for (const Atom& a : **words[end])
      if (a.kind != Kind::Join && a.kind != Kind::Comma && a.kind != Kind::Article) return std::nullopt;
  return Tail{end, static_cast<double>(whole.value() * 100 + half), false};
}

}  // namespace

// Occurrences come out in token order without overlap, with end exclusive. The threshold drops
// small numbers of a single token; longer ones and those with a year or decimal tail are kept
// whatever their value.
std::vector<Occurrence> find_numbers(const std::vector<Token>& tokens, std::string_view lang_code, double threshold) {
  const Language* lang = language(lang_code);
  if (!lang) throw Error("unsupported_language", "no number words for language " + std::string(lang_code));
  const std::size_t n = tokens.size();
  // Repeated tokens are decomposed once. words keeps pointers to the cached values, which works
  // because unordered_map does not move its elements when it grows; nothing may be erased while
  // words is in use.
  std::unordered_map<std::u32string, std::optional<std::vector<Atom>>> cache;
  Words words(n);
  // English and Italian write a comma between the groups of a large number.
  const bool commas = lang->code == "en" || lang->code == "it";
  for (std::size_t i = 0; i < n; ++i) {
    std::u32string text = tokens[i].text();
    auto it = cache.find(text);
    if (it == cache.end()) {
      std::optional<std::vector<Atom>> atoms;
      if (commas && text == U",") {
        atoms = std::vector<Atom>{{Kind::Comma, 0}};
      } else if (!tokens[i].not_a_number_part()) {
        atoms = decompose(*lang, text);
      }
      it = cache.emplace(text, std::move(atoms)).first;
    }
    words[i] = &it->second;
  }

  std::vector<Occurrence> out;
  const auto report = [&](std::size_t start, std::size_t end, const Reading& r) {
    if (end <= start) return;
    // A one-word number below the threshold is left out, though its token still counts as read.
    // "twenty one" in two tokens is reported even when 21 is below it.
    if (end - start == 1 && static_cast<double>(r.value()) < threshold) return;
    out.push_back({start, end, static_cast<double>(r.value()), r.ordinal});
  };

  std::size_t i = 0;
  // Each round starts one number at i and always moves forward: past the tail, to the second
  // number's group, past the last complete token, or by one when nothing was found.
  while (i < n) {
    const std::size_t start = i;
    Reading r;
    // The last token boundary at which the number was complete, and its reading.
    std::size_t good_end = start;
    Reading good;
    std::optional<std::size_t> resume;
    for (std::size_t j = start; j < n; ++j) {
      const auto& atoms = *words[j];
      // A number ends before a token that is not made of number words, and where the token reports
      // itself as separated from the one before.
      if (!atoms || (j > start && tokens[j].nt_separated(tokens[j - 1]))) break;
      // Works on a copy so that a token counts as a whole: if its second atom is refused, r still
      // holds the state before the token.
      Reading next = r;
      bool ok = true;
      for (std::size_t k = 0; k < atoms->size() && ok; ++k) {
        // Notes the token at which a new group begins, and whether it begins with that token's
        // first atom, since a restart is possible only at a token boundary.
        const bool was_empty = next.group_empty() && !next.pending_article;
        ok = accept(next, lang->code, (*atoms)[k], k > 0);
        if (ok && was_empty && !next.group_empty()) {
          next.group_token = j;
          next.group_at_token_start = k == 0;
        }
      }
      if (!ok) {
        if (next.conflict && r.group_token > start && r.group_token < j && r.group_at_token_start) {
          // Two ends said with the same scale ("mil e dois mil"): the first
          // number ends at its last complete point before the second's group.
          good_end = start;
          // Rebuilds the first number from its own tokens, because good has moved on: in "mil e
          // dois mil" it already held 1002. The replay stops before "dois" and yields 1000, and
          // reading resumes there to give 2000.
          Reading replay;
          for (std::size_t t = start; t < r.group_token; ++t) {
            for (std::size_t k = 0; k < (*words[t])->size(); ++k) accept(replay, lang->code, (**words[t])[k], k > 0);
            if (replay.complete()) {
              good_end = t + 1;
              good = replay;
            }
          }
          resume = r.group_token;
        }
        break;
      }
      r = next;
      if (r.complete()) {
        good_end = j + 1;
        good = r;
      }
    }
    // Tails are tried only when the number ended normally. The year goes first, so "nineteen
    // ninety-nine" becomes 1999 instead of 19 and 99.
    if (!resume && good_end > start) {
      auto tail = english_year(*lang, tokens, words, start, good_end, good);
      if (!tail) tail = decimal_tail(lang->code, tokens, words, good_end, good);
      if (tail) {
        // A refused tail reports nothing, yet its tokens are skipped, so its parts do not turn up
        // as separate figures.
        if (!tail->refused) out.push_back({start, tail->end, tail->value, false});
        i = tail->end;
        continue;
      }
    }
    report(start, good_end, good);
    i = resume ? *resume : good_end > start ? good_end : start + 1;
  }
  return out;
}

}  // namespace pv::text2num
