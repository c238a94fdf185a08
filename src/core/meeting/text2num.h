#pragma once
// Our own reader of numbers written in words, for French, English, German,
// Italian, Spanish and Portuguese. find_numbers walks a token sequence and
// reports every run of tokens that spells one number.
//
// Choices on ambiguous words:
// - Case and accents do not matter ("tré" and "tre", "dreißig" and
//   "dreissig" alike).
// - A token is read whole or not at all: "vingt-cinq", "ventitré" and
//   "zweihundertdreiundvierzig" are one token each; "forty-something" is no
//   number.
// - A bare "million" (or any scale above a thousand) needs a count before
//   it; "mille", "mil", "mila", "tausend" and "thousand" alone are 1000.
//   "a" before "hundred", "thousand", "million"... counts as one ("a
//   thousand"); "a" elsewhere is no number.
// - A joining word ("and", "et", "und", "e", "y") belongs to a number only
//   where the language joins parts of one number: "and" after hundred or a
//   scale ("one hundred and five"), "et" between a ten and "un" or "onze"
//   ("vingt et un", "soixante et onze"), "y" between a ten and a unit
//   ("treinta y dos"), "e" between a ten and a unit, after hundreds and after a
//   scale in Portuguese ("vinte e três", "cento e oito", "mil e quinhentos"),
//   "e" after a scale in Italian ("un milione e duecentomila"). German "und"
//   joins only inside one written word ("dreiundvierzig"); "drei und zwanzig"
//   is 3 and 20. So "ten and twelve", "dix et douze", "diez y doce" are two
//   numbers, and a range read in words keeps its two ends.
// - A larger scale after a smaller one multiplies everything before it:
//   "mil millones" is 10^9, "dos mil treinta y dos millones" 2,032,000,000
//   and, in Portuguese, "dois mil e quinhentos milhões" 2,500,000,000. In the
//   other languages a joining word or comma right after a scale opens a group
//   that a larger scale does not multiply: "one thousand and five million"
//   is 1000 and 5,000,000.
// - Between two ends said with the same scale ("mil e dois mil", "one
//   thousand and two thousand") the number ends before the joining word.
// - English and Italian commas between groups ("two million, five hundred
//   thousand") continue a number when the group after the comma reaches a
//   hundred or a scale; "one million, twenty" is 1,000,000 and 20.
// - Decimals follow a decimal word ("virgule", "point", "Komma", "virgola",
//   "coma"/"punto", "vírgula"/"ponto"), digit by digit ("two point two
//   five") or as one number after any zeros ("deux virgule vingt-cinq"); a
//   scale after them multiplies the whole ("deux virgule cinq millions"). A
//   scale after the decimals of a number that has a scale of its own ("deux
//   mille virgule cinq millions") gives no number at all.
// - Years: German "neunzehnhundertneunundneunzig" (a teen or any count below
//   a hundred before "hundert", as English "nineteen hundred"); English
//   "nineteen ninety-nine", "twenty ten", "nineteen oh-five" after
//   "nineteen" or "twenty", unless a count goes on ("nineteen ninety
//   thousand" is 19 and 90,000). "ten thirty" stays 10 and 30.
// - Scale words: "billion" is 10^9 in English and 10^12 in French and German
//   ("Billion"); "milliard", "Milliarde", "miliardo", "millardo" and the
//   Brazilian "bilhão" are 10^9; "bilione", "billón", the European
//   Portuguese "bilião" and "trillion"/"trilhão" are 10^12; "quadrillion",
//   "billiard", "Billiarde", "biliardo" and the Brazilian "quatrilhão" are
//   10^15.
// - Regional forms: "septante", "octante", "huitante", "nonante"; "zwo";
//   "dezasseis"/"dezesseis" and the other Portuguese teens both ways;
//   "catorze" and "quatorze"; Italian "ventuno" and "ventiuno" alike, and
//   "centodicotto" for "centodiciotto"; the Spanish and Portuguese ordinal
//   hundreds also as "cuadrigentésimo", "septigentésimo", "octigentésimo".
// - Ordinals are flagged: "premier", "vingt et unième", "twenty-first",
//   "dreiundzwanzigste", "ventitreesimo", "vigésimo primero", "décimo
//   primeiro". "second"/"seconde"/"segundo"/"secondo" are ordinals only on
//   their own or inside one hyphenated word, so "twenty second" is 20 then
//   the ordinal 2, and "treinta segundos" keeps its 30.
// - A number word that is also an ordinary word ("neuf" new, "sei" I know,
//   "acht", "null", "un"/"una" articles) is read as a number; callers drop
//   lone articles.
// - "zero", "zéro", "null", "cero" stand alone: nothing joins them.
#include <string>
#include <string_view>
#include <vector>

namespace pv::text2num {

// One word token as the number reader sees it: its text and where it was cut.
struct Token {
  std::u32string_view match;
  std::size_t start = 0;
  std::size_t end = 0;

  std::u32string text() const { return std::u32string(match); }
  // Whether a separator stands between this token and the previous one that
  // forbids reading them as one number; never, for our tokens.
  bool nt_separated(const Token& /*previous*/) const { return false; }
  bool not_a_number_part() const { return false; }
};

struct Occurrence {
  std::size_t start = 0;  // index of the first token
  std::size_t end = 0;    // index just past the last token
  double value = 0;
  bool is_ordinal = false;
};

// Every number spelled by the tokens in `lang` ("fr", "en", "de", "it", "es",
// "pt"), in token order, never overlapping. A number of one token whose value
// is below `threshold` is left out. Throws pv::Error for another language.
std::vector<Occurrence> find_numbers(const std::vector<Token>& tokens, std::string_view lang, double threshold);

}  // namespace pv::text2num
