/*
 * Checks the two uses of a glossary of source and target pairs: listing them in a prompt within a
 * length budget, and replacing sources found in a text with their targets. The prompt tests work
 * at the exact edge of the budget. The correction tests run tables of short texts that fix word
 * boundaries, spacing, letter case and which of several matches wins, then try a very large
 * glossary and use from several threads at once.
 */
#include "core/glossary/glossary_corrections.h"

#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <thread>

namespace pv::glossary {
namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

const GlossaryPairs kTwoPairs{{"jason", "Jayson"}, {"new york", "New York"}};

TEST(GlossaryPrompt, StopsAtTheFirstPairBeyondTheBudget) {
  const QString header = "Preferred transcription spellings:\n";
  const QString both = header + "- jason = Jayson\n- new york = New York";
  const QString first = header + "- jason = Jayson";
  ASSERT_EQ(both.size(), 73);
  struct Case {
    int budget;
    QString expected;
  };
  // At 50 the first pair no longer fits, and the result is empty: the header is never returned
  // alone, not even at 35, where it would fit.
  const Case cases[] = {{1800, both}, {73, both}, {72, first}, {51, first}, {50, ""}, {35, ""}, {0, ""}, {-5, ""}};
  for (const auto& c : cases) EXPECT_EQ(compose_glossary_prompt(kTwoPairs, c.budget), c.expected) << c.budget;
  EXPECT_EQ(compose_glossary_prompt(kTwoPairs), both);
  EXPECT_EQ(compose_glossary_prompt({}), "");

  // A later, shorter pair is not tried once one did not fit.
  const GlossaryPairs long_then_short{{"jason", QString(40, 'x')}, {"a", "b"}};
  EXPECT_EQ(compose_glossary_prompt(long_then_short, 60), "");
}

TEST(GlossaryPrompt, LongListsStayWithinTheDefaultBudget) {
  GlossaryPairs many;
  for (int i = 0; i < 500; ++i)
    many.emplace_back(QString("word%1").arg(i), QString::fromUtf8("Wörd") + QString::number(i));
  const QString prompt = compose_glossary_prompt(many);
  EXPECT_LE(prompt.toUcs4().size(), 1800);
  // The lower bound shows that the list is filled close to the limit: a line here is about 18
  // characters, so the space left is small.
  EXPECT_GT(prompt.toUcs4().size(), 1750);
  EXPECT_TRUE(prompt.startsWith("Preferred transcription spellings:\n- word0 = Wörd0\n"));

  // Lengths count code points: 1765 astral characters fit exactly, 1766 do not.
  const QString astral = u("\U0001F600");
  // The line starts with 6 characters, "- a = ", so 1759 emoji make 1765, and the 35 of the header
  // make 1800. In UTF-16 units, where each emoji counts twice, this would be far over the budget.
  EXPECT_EQ(compose_glossary_prompt({{"a", astral.repeated(1765 - 6)}}).toUcs4().size(), 1800);
  EXPECT_EQ(compose_glossary_prompt({{"a", astral.repeated(1766 - 6)}}), "");
}

// One source is the start of another here, so the longer one must win when both match at the same
// place.
const GlossaryPairs kWorked{
    {"jason", "Jayson"}, {"new york", "New York"}, {"new york city", "New York City"}, {"dr.", "Dr."}};

TEST(GlossaryCorrections, WorkedExamples) {
  struct Case {
    QString text;
    QString expected;
  };
  // A match must not touch a letter, digit or underscore on either side, in any script, so jason2
  // stays but jason's changes. A space in a source matches any run of white space, line breaks and
  // no-break spaces included, but not its absence, so newyork stays.
  const Case cases[] = {
      {"we flew to new   york city.", "we flew to New York City."},
      {"JASON called dr. smith", "Jayson called Dr. smith"},
      {"jason's car", "Jayson's car"},
      {"jasons", "jasons"},
      {"jason_2, jason2", "jason_2, jason2"},
      {"new\nyork", "New York"},
      {u("new\u00a0\u2003york"), "New York"},
      {"dr.x", "dr.x"},
      {"addr. dr.", "addr. Dr."},
      {"the newyork", "the newyork"},
      {"NEW YORK CITY, New York", "New York City, New York"},
      {u("(jason) \u00ebjason jason\u00eb \u0663jason"), u("(Jayson) \u00ebjason jason\u00eb \u0663jason")},
      {u("\U0001F600 jason \U0001F600jason"), u("\U0001F600 Jayson \U0001F600Jayson")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_glossary_corrections(c.text, kWorked), c.expected) << c.text.toStdString();
}

TEST(GlossaryCorrections, EarlierMatchWinsOverALongerLaterOne) {
  const GlossaryPairs pairs{{"york city", "York City"}, {"new york", "New York"}};
  // The scan goes from left to right. New york matches at 0 and uses up york, so york city, which
  // starts at 4, can no longer match, though it is longer and listed first.
  EXPECT_EQ(apply_glossary_corrections("new york city", pairs), "New York city");
}

TEST(GlossaryCorrections, NothingToDo) {
  EXPECT_EQ(apply_glossary_corrections(QString(), kWorked), "");
  EXPECT_EQ(apply_glossary_corrections("", kWorked), "");
  EXPECT_EQ(apply_glossary_corrections("jason  here ", {}), "jason  here ");
  // A pair with a blank source or a blank target is skipped, so jason is not replaced by white
  // space.
  EXPECT_EQ(apply_glossary_corrections("jason", {{"   ", "x"}, {"jason", " \t"}}), "jason");
}

TEST(GlossaryCorrections, CaseAndCompatibilityMatching) {
  struct Case {
    GlossaryPairs pairs;
    QString text;
    QString expected;
  };
  // The source is brought to its compatibility form before matching, but the text is not, which is
  // why a full-width source finds plain letters and misses its own spelling.
  const Case cases[] = {
      // Sources differing only in case or spacing are one source; the later target wins.
      {{{"Jason", "A"}, {"JASON ", "B"}}, "jason", "B"},
      {{{"JASON ", "B"}, {"Jason", "A"}}, "jason", "A"},
      // Simple case matching: É matches é, ß does not match ss.
      {{{u("\u00c9cole"), u("\u00c9cole")}}, u("l'\u00e9cole"), u("l'\u00c9cole")},
      {{{u("stra\u00dfe"), "Strasse"}}, "STRASSE", "STRASSE"},
      {{{u("stra\u00dfe"), "Strasse"}}, u("STRA\u1e9eE"), "Strasse"},
      // A full-width source matches plain letters, not full-width ones.
      {{{u("\uff4a\uff41\uff53\uff4f\uff4e"), "Jayson"}}, "jason", "Jayson"},
      {{{u("\uff4a\uff41\uff53\uff4f\uff4e"), "Jayson"}},
       u("\uff4a\uff41\uff53\uff4f\uff4e"),
       u("\uff4a\uff41\uff53\uff4f\uff4e")},
      // Greek final sigma folds like sigma.
      {{{u("\u03bf\u03b4\u03bf\u03c2"), "X"}}, u("\u039f\u0394\u039f\u03a3"), "X"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_glossary_corrections(c.text, c.pairs), c.expected) << c.text.toStdString();
}

// The largest glossary allowed: 2000 sources of 80 characters, far beyond
// what one regular expression of alternatives can hold.
TEST(GlossaryCorrections, LargestGlossaryMatchesWithoutSizeLimit) {
  GlossaryPairs pairs;
  for (int i = 0; i < 2000; ++i) {
    // The number is padded to four digits, so no source is the start of another. Letters then fill
    // it up to 80 characters.
    QString source = QString("term%1 ").arg(i, 4, 10, QChar('0'));
    while (source.size() < 80) source += QChar(static_cast<char16_t>('a' + (i + source.size()) % 26));
    pairs.emplace_back(source, QString("T%1").arg(i));
  }
  // The upper-case copy shows that letter case is still ignored at this size.
  const QString text = "before " + pairs[1234].first.toUpper() + ", after " + pairs[7].first;
  EXPECT_EQ(apply_glossary_corrections(text, pairs), "before T1234, after T7");
}

TEST(GlossaryCorrections, SharedPlanCacheUnderConcurrentUse) {
  // More distinct glossaries than the cache holds, used from several threads.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop changes it while threads run. The counter can
    // be shared by reference since the threads are joined before it goes away.
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 40; ++round) {
        // Thread 0 takes glossaries 0 to 39 and thread 1 takes 17 to 56, so neighbours ask for the
        // same ones at about the same time. Together the six threads cover all 90.
        const int g = (t * 17 + round) % 90;
        const GlossaryPairs pairs{{QString("name%1").arg(g), QString("Name%1").arg(g)}, {"x y", "XY"}};
        const QString expected = QString("Name%1 and XY").arg(g);
        if (apply_glossary_corrections(QString("name%1 and x  y").arg(g), pairs) != expected) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace pv::glossary
