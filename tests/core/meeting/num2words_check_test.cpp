// Reads back what an outside speaker writes: python3-num2words spells sampled
// numbers and ordinals in the six languages, and our reader must give one
// span of the same value for each.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <set>

#include "core/meeting/numbers.h"
#include "core/meeting/pattern.h"
#include "core/meeting/text2num.h"

namespace pv {
namespace {

// Forms the speaker writes that we do not read, with the reason: none at present.
const std::set<std::pair<std::string, std::string>> REFUSED = {};

const char* SCRIPT = R"py(
import sys
from num2words import num2words
seed = 12345
def rnd(limit):
    global seed
    seed = (seed * 1103515245 + 12345) % 2147483648
    return seed % limit
samples = list(range(0, 130)) + [rnd(1000) for _ in range(120)] + [rnd(1000000) for _ in range(120)] \
    + [rnd(1000000000) for _ in range(120)] + [1000, 1001, 1100, 2000, 1000000, 1000001, 2000000, 21000, 100000, 999999999]
ordinals = list(range(1, 130)) + [rnd(1000) + 1 for _ in range(60)] + [1000]
for lang in ["fr", "en", "de", "it", "es", "pt"]:
    for n in samples:
        print("c\t%s\t%d\t%s" % (lang, n, num2words(n, lang=lang).replace(",", "")))
    for n in ordinals:
        print("o\t%s\t%d\t%s" % (lang, n, num2words(n, lang=lang, to="ordinal").replace(",", "")))
)py";

struct Line {
  std::string kind, lang;
  double value;
  QString words;
};

std::vector<Line> speak() {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(SCRIPT)});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  std::vector<Line> out;
  for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
    const QStringList f = line.split('\t');
    if (f.size() == 4) out.push_back({f[0].toStdString(), f[1].toStdString(), f[2].toDouble(), f[3]});
  }
  return out;
}

TEST(OutsideSpeaker, EveryNumberItWritesReadsBackAsOneSpan) {
  const auto lines = speak();
  if (lines.empty()) GTEST_SKIP() << "python3-num2words is not installed";
  int failures = 0;
  for (const auto& l : lines) {
    if (REFUSED.count({l.lang, l.words.toStdString()})) continue;
    numbers::set_language(l.lang);
    const std::u32string text = numbers::norm(meeting::to_u32(l.words));
    bool ok = false;
    if (l.kind == "c") {
      const auto spans = numbers::word_numbers(text);
      // One is spoken as an article ("un", "one"): the reader finds it, word_numbers drops it.
      ok =
          (spans.size() == 1 && spans[0].start == 0 && spans[0].end == text.size() && spans[0].values.at(0) == l.value);
    }
    if (l.kind == "o" || (!ok && l.value == 1)) {
      // Ordinals never become spans: ask the reader itself for one ordinal over every token.
      std::vector<text2num::Token> tokens;
      std::size_t at = 0;
      for (const QString& w : meeting::to_qstring(text).split(' ')) {
        const std::size_t len = meeting::to_u32(w).size();
        tokens.push_back({std::u32string_view(text).substr(at, len), at, at + len});
        at += len + 1;
      }
      const auto occ = text2num::find_numbers(tokens, l.lang, 0);
      ok = occ.size() == 1 && occ[0].start == 0 && occ[0].end == tokens.size() && occ[0].value == l.value &&
           occ[0].is_ordinal == (l.kind == "o");
    }
    if (!ok && ++failures <= 40)
      ADD_FAILURE() << l.kind << " " << l.lang << " " << l.value << ": " << l.words.toStdString();
  }
  numbers::set_language();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace pv
