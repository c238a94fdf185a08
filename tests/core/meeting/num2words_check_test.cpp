// Reads back what an outside speaker writes: python3-num2words spells sampled
// cardinals up to 10^15, joins at every scale, decimals, negatives, ordinals
// and the years 1900-2099 in the six languages, and our reader must give one
// figure of the same value for each. The speaker is a test dependency
// (scripts/install-deps.sh): without it the test fails.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <cstdlib>
#include <map>
#include <set>

#include "core/meeting/numbers.h"
#include "core/meeting/pattern.h"
#include "core/meeting/text2num.h"

namespace pv {
namespace {

// Forms the speaker writes that we do not read as it means them, with the reason.
const char* const ONE_IS_AN_ARTICLE =
    "a one said alone reads as an article (\"un client\", \"one customer\"), so minus one gives no figure";
const std::map<std::pair<std::string, std::string>, std::string> REFUSED = {
    {{"fr", "moins un"}, ONE_IS_AN_ARTICLE}, {{"en", "minus one"}, ONE_IS_AN_ARTICLE},
    {{"it", "meno uno"}, ONE_IS_AN_ARTICLE}, {{"es", "menos uno"}, ONE_IS_AN_ARTICLE},
    {{"pt", "menos um"}, ONE_IS_AN_ARTICLE},
};

// Kinds: c cardinal, o ordinal, y year, d decimal, n negative.
const char* SCRIPT = R"py(
from num2words import num2words
seed = 12345
def rnd(limit):
    global seed
    seed = (seed * 1103515245 + 12345) % 2147483648
    return seed % limit
def big(limit):
    return (rnd(1000000) * 1000000 + rnd(1000000)) % limit
cardinals = list(range(0, 130)) + [rnd(1000) for _ in range(60)] + [rnd(1000000) for _ in range(60)] \
    + [rnd(1000000000) for _ in range(60)] + [big(10**12) for _ in range(40)] + [big(10**15) for _ in range(30)] \
    + [1000, 1001, 1100, 2000, 21000, 100000, 999999999, 10**15, 2 * 10**15 + 3, 2032000000, 2500000000,
       1050000000, 3456000000, 123456789012, 999999999999999]
# The joining words at every scale: a count of the scale, then a small remainder or a lower scale.
for scale in [10**3, 10**6, 10**9, 10**12]:
    for _ in range(6):
        cardinals += [(rnd(999) + 1) * scale + rnd(99) + 1, (rnd(999) + 1) * scale + (rnd(999) + 1) * scale // 1000]
decimals = ["0.5", "2.5", "2.25", "3.05", "3.14", "12.75", "99.99", "0.01", "1234.5", "250000.25"]
negatives = ["-1", "-5", "-17", "-250", "-1234", "-1000000", "-2500000000", "-2.5"]
ordinals = list(range(1, 130)) + [rnd(1000) + 1 for _ in range(60)] + [1000]
for lang in ["fr", "en", "de", "it", "es", "pt"]:
    for n in cardinals:
        print("c\t%s\t%d\t%s" % (lang, n, num2words(n, lang=lang)))
    for n in ordinals:
        print("o\t%s\t%d\t%s" % (lang, n, num2words(n, lang=lang, to="ordinal")))
    for n in range(1900, 2100):
        try:
            words = num2words(n, lang=lang, to="year")
        except (AttributeError, NotImplementedError):
            words = num2words(n, lang=lang)
        print("y\t%s\t%d\t%s" % (lang, n, words))
    for d in decimals:
        print("d\t%s\t%s\t%s" % (lang, d, num2words(float(d), lang=lang)))
    for d in negatives:
        value = float(d) if "." in d else int(d)
        print("n\t%s\t%s\t%s" % (lang, d[1:], num2words(value, lang=lang)))
)py";

struct Line {
  std::string kind, lang;
  double value;
  QString words;
};

// Every line the speaker wrote; fails the test when it cannot speak.
std::vector<Line> speak() {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(SCRIPT)});
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    ADD_FAILURE() << "python3-num2words did not run (install it with scripts/install-deps.sh): "
                  << p.readAllStandardError().toStdString();
    return {};
  }
  std::vector<Line> out;
  for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
    const QStringList f = line.split('\t');
    if (f.size() != 4) {
      ADD_FAILURE() << "unreadable line: " << line.toStdString();
      continue;
    }
    // strtod gives the same double as Python's float of the same text.
    out.push_back({f[0].toStdString(), f[1].toStdString(), std::strtod(f[2].toUtf8().constData(), nullptr), f[3]});
  }
  return out;
}

// The number reader's own view of a text: one ordinal, or one number, over every token.
bool one_occurrence(const std::u32string& text, const std::string& lang, double value, bool ordinal) {
  static const meeting::Pattern token(UR"rx([^\W\d_]+(?:[-'][^\W\d_]+)*|\d+|[^\w\s])rx");
  std::vector<text2num::Token> tokens;
  for (const auto& m : token.find_all(text))
    tokens.push_back({std::u32string_view(text).substr(m.start, m.end - m.start), m.start, m.end});
  const auto occ = text2num::find_numbers(tokens, lang, 0);
  return occ.size() == 1 && occ[0].start == 0 && occ[0].end == tokens.size() && occ[0].value == value &&
         occ[0].is_ordinal == ordinal;
}

bool reads_back(const Line& l) {
  numbers::set_language(l.lang);
  const std::u32string text = numbers::norm(meeting::to_u32(l.words));
  if (l.kind == "o") return one_occurrence(text, l.lang, l.value, true);
  if (l.kind == "n") {
    // The sign is a loss word before the figure: the value stays positive.
    const auto m = numbers::numbers(text);
    return m.size() == 1 && m[0].values == std::vector<double>{l.value} && m[0].negative &&
           m[0].end == text.size();
  }
  const auto spans = numbers::word_numbers(text);
  if (spans.size() == 1 && spans[0].start == 0 && spans[0].end == text.size() && spans[0].values.at(0) == l.value)
    return true;
  // One said alone is an article ("un", "one"): the reader finds it, word_numbers drops it.
  return l.value == 1 && one_occurrence(text, l.lang, 1, false);
}

TEST(OutsideSpeaker, EveryFormItWritesReadsBackAsOneFigure) {
  const auto lines = speak();
  ASSERT_GT(lines.size(), 5000u) << "python3-num2words wrote too little";
  std::set<std::pair<std::string, std::string>> refused_seen;
  int failures = 0;
  for (const auto& l : lines) {
    const std::pair<std::string, std::string> key{l.lang, l.words.toStdString()};
    const bool ok = reads_back(l);
    if (REFUSED.count(key)) {
      refused_seen.insert(key);
      EXPECT_FALSE(ok) << "now read right, take it off the list: " << l.lang << " " << key.second;
      continue;
    }
    if (!ok && ++failures <= 40)
      ADD_FAILURE() << l.kind << " " << l.lang << " " << l.value << ": " << l.words.toStdString();
  }
  numbers::set_language();
  EXPECT_EQ(failures, 0);
  for (const auto& [key, reason] : REFUSED)
    EXPECT_TRUE(refused_seen.count(key)) << "not written any more: " << key.first << " " << key.second;
}

}  // namespace
}  // namespace pv
