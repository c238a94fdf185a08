/*
 * Checks the two plain text exports, one made of paragraphs and one made of blocks under time
 * stamps. The tests follow the text through its stages: spacing is cleaned, sentences are split,
 * sentences are grouped into paragraphs, and each paragraph is wrapped under the document header.
 * The timed export groups segments into blocks and gives an empty string when the segments do not
 * match the text. Lengths are chosen right at the limits, mostly with sentence(), and are counted
 * in code points.
 */
#include "core/export/plain_text_export.h"

#include <gtest/gtest.h>

#include "support/export_test_support.h"

namespace pv {
namespace {

using namespace plain_text_export;

// A local time with seconds, so the header checks also show that the seconds are dropped.
const QDateTime WHEN(QDate(2024, 5, 1), QTime(9, 7, 30));
// A credit line that is not part of the speech; the cleaner is expected to remove it.
const QString CREDIT = QStringLiteral("Sous-titrage Soci\u00E9t\u00E9 Radio-Canada");

// QString::size() counts UTF-16 units, which is twice as much for characters beyond U+FFFF, so the
// length is taken after conversion to UTF-32.
qsizetype cp_length(const QString& s) { return s.toStdU32String().size(); }

// Words of four letters filling exactly n code points, then the mark.
QString sentence(int n, QChar mark = '.') {
  QString s;
  while (s.size() < n - 1) {
    if (!s.isEmpty()) s += ' ';
    s += QString("abcd").left(n - 1 - s.size());
  }
  // The cut can leave a space at the end, which would separate the mark from its word. For n = 61,
  // twelve words and their spaces take 59, a further space makes 60 and no letter fits; that space
  // becomes 'x'.
  if (s.endsWith(' ')) s[s.size() - 1] = 'x';
  return s + mark;
}

TEST(PlainTextExportTest, SpacingCleanupAroundPunctuation) {
  struct Case {
    QString in;
    QString out;
  };
  const Case cases[] = {
      {"Bonjour , ( le monde ) ! \u00AB Salut \u00BB don ' t", "Bonjour, (le monde)! \u00ABSalut\u00BB don't"},
      {"l \u2019 homme et l \u2019homme mais l\u2019 homme", "l\u2019homme et l\u2019homme mais l\u2019 homme"},
      {"a ' b ' c", "a'b ' c"},  // matches do not overlap
      {"50 % \u2026 [ x ] { y }", "50%\u2026 [x] {y}"},
      {"  one\r\ntwo\t\tthree\u00A0four\u2028five  ", "one two three four five"},
      {"Fine. " + CREDIT + " . Next", "Fine. Next"},
      {" \n\t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_export_spacing(c.in), c.out) << c.in.toStdString();
}

// The rule looks at the mark and the space behind it and nothing else. So "Dr." is split off as a
// sentence, "3.5" and "end.Next" are not split, and in "last.) Then" the bracket after the full
// stop prevents a split.
TEST(PlainTextExportTest, SentencesEndAtMarksFollowedBySpace) {
  struct Case {
    QString in;
    QStringList out;
  };
  const Case cases[] = {
      {"Dr. Smith arrived.", {"Dr.", "Smith arrived."}},
      {"Pi is 3.5 at the end.Next one", {"Pi is 3.5 at the end.Next one"}},
      {"It ended (at last.) Then it rained.", {"It ended (at last.) Then it rained."}},
      {"Why?\nYes!  \u2026 so\u2026 Fine", {"Why?", "Yes!", "\u2026", "so\u2026", "Fine"}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_export_sentences(c.in), c.out) << c.in.toStdString();
}

// Expected lengths include the joining spaces. A paragraph takes at most four sentences, so five
// of 61 give 4 * 61 + 3 = 247 and then 61. From 150 code points on, a question or exclamation mark
// closes the paragraph, and the length is that of the paragraph, not the sentence: 100 + 1 + 49 =
// 150 closes it. A single sentence of 400 stays whole.
TEST(PlainTextExportTest, ParagraphsCloseByCountLengthAndLongQuestions) {
  auto lengths = [](const QStringList& paragraphs) {
    std::vector<qsizetype> out;
    for (const auto& p : paragraphs) out.push_back(cp_length(p));
    return out;
  };
  const QString s60 = sentence(61);
  EXPECT_EQ(lengths(build_export_paragraphs({s60, s60, s60, s60, s60})), (std::vector<qsizetype>{247, 61}));
  // A long question closes its paragraph, a shorter one does not, nor does a full stop.
  EXPECT_EQ(lengths(build_export_paragraphs({sentence(150, '?'), "Ok."})), (std::vector<qsizetype>{150, 3}));
  EXPECT_EQ(lengths(build_export_paragraphs({sentence(149, '?'), "Ok."})), (std::vector<qsizetype>{153}));
  EXPECT_EQ(lengths(build_export_paragraphs({sentence(200), "Ok."})), (std::vector<qsizetype>{204}));
  EXPECT_EQ(lengths(build_export_paragraphs({sentence(100), sentence(49, '!'), "Ok."})),
            (std::vector<qsizetype>{150, 3}));
  // An overflowing question opens its paragraph without the early close.
  EXPECT_EQ(lengths(build_export_paragraphs({sentence(101), sentence(301, '?'), "Ok."})),
            (std::vector<qsizetype>{101, 305}));
  EXPECT_EQ(lengths(build_export_paragraphs({sentence(400)})), (std::vector<qsizetype>{400}));
  EXPECT_EQ(build_export_paragraphs({" ", "a ,b", ""}), QStringList{"a,b"});
}

// Words are not split, so one longer than the width gets a line to itself. The tests after that
// cover the width limits, the look-ahead that lets a line run on to finish a sentence, and the
// prefix.
TEST(PlainTextExportTest, WrapHonoursWidthPrefixAndSentenceLookAhead) {
  const QString long_word(130, 'w');
  EXPECT_EQ(wrap_export_block("aa " + long_word + " bb"), "aa\n" + long_word + "\nbb");
  EXPECT_EQ(wrap_export_block("  "), "");

  // Width 5 wraps at 20, width 0 at 110.
  const QString words =
      "abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc abc "
      "abc abc abc abc abc abc";
  for (const auto& [width, max_len] : {std::pair{5, 20}, std::pair{0, 110}, std::pair{-3, 20}}) {
    const QStringList lines = wrap_export_block(words, width).split('\n');
    // Shows that lines are filled as far as possible. Each further word needs 4 columns, so at
    // width 20 five words take 19, and at 110 twenty-seven take 107.
    EXPECT_GT(cp_length(lines[0]), max_len - 4) << width;
    for (const QString& l : lines) EXPECT_LE(cp_length(l), max_len) << width;
  }

  // A line of 108 code points followed by "done." runs on to 114.
  const QString line108 = sentence(108, 'x');
  EXPECT_EQ(wrap_export_block(line108 + " done. more"), line108 + " done.\nmore");
  // Closers after the mark still end the sentence; a right double quote does not.
  EXPECT_EQ(wrap_export_block(line108 + " (done.) more"), line108 + " (done.)\nmore");
  EXPECT_EQ(wrap_export_block(line108 + " \u201Cfine!\u201D more"), line108 + "\n\u201Cfine!\u201D more");
  // Spaces and closers are skipped backwards before the mark is looked for, so "end. ) " counts
  // and a lone ")" does not. The straight double quote is a closer.
  for (const auto& [text, ends] :
       {std::pair{"(done.)", true}, std::pair{"end. ) ", true}, std::pair{"wait\u2026\"", true},
        std::pair{"he said \u201Cfine!\u201D", false}, std::pair{"ok", false}, std::pair{")", false}}) {
    EXPECT_EQ(line_ends_sentence(QString::fromUtf8(text)), ends) << text;
  }
  // A line that already ends a sentence is not extended, nor is one whose
  // next sentence end lies more than 24 columns past the limit.
  const QString ended = sentence(108);
  EXPECT_EQ(wrap_export_block(ended + " done."), ended + "\ndone.");
  const QString far = sentence(108, 'x') + " aaaaaaaaaa bbbbbbbbbb cccc.";  // ends 135 > 134
  EXPECT_EQ(wrap_export_block(far).split('\n').first(), sentence(108, 'x'));

  // A prefix of 11 code points leaves 99 for the text and indents the rest.
  const QString prefixed = wrap_export_block(words + " " + words + " " + words, 110, "[01:02:03] ");
  const QStringList lines = prefixed.split('\n');
  ASSERT_GE(lines.size(), 3);
  EXPECT_TRUE(lines[0].startsWith("[01:02:03] abc"));
  // Starts at 1 because the first line carries the prefix itself, not the indent.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].startsWith(QString(11, ' ') + "abc"));
    EXPECT_LE(cp_length(lines[i]), 110);
  }
  EXPECT_GT(cp_length(lines[0]), 106);
}

// Two words of nine letters and a space make 19 code points and fit in 20, so eleven words take
// six lines. Counted in UTF-16 units a word would be 18 wide and each would need its own line.
TEST(PlainTextExportTest, CodePointsNotUtf16UnitsDecideWidths) {
  // Each of these letters takes two UTF-16 units but is one code point.
  QString word;
  for (int i = 0; i < 9; ++i) word += QString::fromUcs4(U"\U0001D400");
  QStringList many;
  for (int i = 0; i < 11; ++i) many << word;
  const QStringList lines = wrap_export_block(many.join(' '), 20).split('\n');
  ASSERT_EQ(lines.size(), 6);
  EXPECT_EQ(cp_length(lines[0]), 19);
}

// Fields are trimmed, a blank title becomes "Transcript", and an empty language keeps its line.
TEST(PlainTextExportTest, DocumentHeaderAndBody) {
  EXPECT_EQ(build_transcript_header(" talk.mp3 ", "", " ", WHEN),
            "Transcript\nFile: talk.mp3\nLanguage: \nExported: 2024-05-01 09:07");
  // Compares up to the hour, as the minute may change between the two clock readings.
  EXPECT_TRUE(build_transcript_header("", "", "Transcript")
                  .contains("\nExported: " + QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm").left(13)));

  const QString header = "Transcript\nFile: a.wav\nLanguage: English\nExported: 2024-05-01 09:07\n";
  // Each of these has no text left after cleaning, the last one because the credit and its full
  // stop go. The document is then the header with one line break.
  for (const QString& empty : {QString(), QString(" \n\t\u00A0"), CREDIT + "."}) {
    EXPECT_EQ(build_plain_transcript_export(empty, "a.wav", "English", WHEN), header);
  }
  // The sentences are joined by a line break, a tab and a no-break space, all of which must come
  // out as plain spaces. The question is the fifth sentence and so opens a second paragraph.
  const QString body =
      sentence(61) + "\n" + sentence(61) + "\t" + sentence(61) + "\u00A0" + sentence(61) + " Last one?";
  const QString doc = build_plain_transcript_export(body, "a.wav", "English", WHEN);
  const QString s = sentence(61);
  const QString para1 = s + " " + s + " " + s + " " + s;
  EXPECT_EQ(doc, header + "\n" + wrap_export_block(para1) + "\n\nLast one?\n");
  EXPECT_FALSE(doc.contains('\t'));
  EXPECT_FALSE(doc.contains(QChar(0xA0)));
}

// Time is cut, so 59.999 does not show as a minute that has not been reached. Hours appear from
// 3600 seconds on and may pass 99. Negative, NaN and infinite values give 00:00.
TEST(TimedTextExportTest, TimestampsDropTheFraction) {
  struct Case {
    double seconds;
    QString text;
  };
  const Case cases[] = {{59.999, "00:59"},     {61, "01:01"}, {3599.9, "59:59"},       {3600, "01:00:00"},
                        {360000, "100:00:00"}, {-3, "00:00"}, {std::nan(""), "00:00"}, {INFINITY, "00:00"}};
  for (const Case& c : cases) EXPECT_EQ(format_export_timestamp(c.seconds), c.text) << c.seconds;
}

// Start and end are Json so that a case can pass null or text in place of a number.
Json segs(std::initializer_list<std::tuple<Json, Json, const char*>> list) {
  Json out = Json::array();
  for (const auto& [start, end, text] : list) out.push_back(export_testing::seg(start, end, text));
  return out;
}

// Prints each block as the document shows it, so one comparison covers both its start and its
// text.
QStringList block_lines(const std::vector<TimedBlock>& blocks) {
  QStringList out;
  for (const auto& b : blocks) out << "[" + format_export_timestamp(b.start) + "] " + b.text;
  return out;
}

// A new block needs two things at once: the text so far ends a sentence, and the gap to the next
// start is over 1.4 s. From 1.0 to 2.4 is exactly 1.4 and goes on, 2.5 breaks; a gap of 29 s after
// "One" does not, as no sentence ended. The block takes the start of its first segment with text,
// so skipped entries do not move it, and a missing start counts as 0.
TEST(TimedTextExportTest, BlocksBreakAfterPausesFollowingSentenceEnds) {
  struct Case {
    const char* name;
    QString text;
    Json segments;
    QStringList blocks;
  };
  const Case cases[] = {
      {"pause after a full stop",
       "Hello there. How are you? Fine thanks.",
       segs({{0.0, 1.0, "Hello there."}, {3.0, 4.2, "How are you?"}, {4.3, 5.0, "Fine"}, {5.1, 6.0, "thanks."}}),
       {"[00:00] Hello there.", "[00:03] How are you? Fine thanks."}},
      {"pause of exactly 1.4 s", "One. Two.", segs({{0, 1.0, "One."}, {2.4, 3, "Two."}}), {"[00:00] One. Two."}},
      {"pause just over 1.4 s",
       "One. Two.",
       segs({{0, 1.0, "One."}, {2.5, 3, "Two."}}),
       {"[00:00] One.", "[00:02] Two."}},
      {"pause without a sentence end", "One two", segs({{0, 1.0, "One"}, {30, 31, "two"}}), {"[00:00] One two"}},
      {"segment starting with a comma",
       "Hello , world",
       segs({{0, 1, "Hello"}, {1, 2, ", world"}}),
       {"[00:00] Hello, world"}},
      {"missing starts and ends", "A. B.", segs({{Json(), Json(), "A."}, {"x", 0, "B."}}), {"[00:00] A. B."}},
      {"hour form", "A. B.", segs({{3599.9, 3600, "A."}, {3602, 3603, "B."}}), {"[59:59] A.", "[01:00:02] B."}},
      {"entries without text are skipped",
       "A.",
       Json::array({"junk", {{"start", 9}}, {{"text", " "}, {"start", 5}}, {{"text", "A."}, {"start", 7}}}),
       {"[00:07] A."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block_lines(build_timed_export_blocks(c.text, c.segments)), c.blocks);
  }
}

// In the first two checks the segments follow without a gap, so length alone decides. The last one
// has a gap of 4 s, but no sentence ends there, so the pause rule cannot be what breaks it.
TEST(TimedTextExportTest, BlocksBreakByLength) {
  // 159 code points at a sentence end go on, 160 end the block.
  const QString s159 = sentence(159);
  const QString s160 = sentence(160);
  EXPECT_EQ(
      build_timed_export_blocks(s159 + " Next.", segs({{0, 1, s159.toUtf8().constData()}, {1, 2, "Next."}})).size(),
      1u);
  EXPECT_EQ(
      build_timed_export_blocks(s160 + " Next.", segs({{0, 1, s160.toUtf8().constData()}, {1, 2, "Next."}})).size(),
      2u);
  // 280 code points end a block even inside a sentence.
  const QString s280 = sentence(281, 'x').left(280);
  const auto blocks =
      build_timed_export_blocks(s280 + " and on", segs({{0, 1, s280.toUtf8().constData()}, {5, 6, "and on"}}));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].text, "and on");
  EXPECT_EQ(blocks[1].start, 5.0);
}

// The joined segments have to spell the text; otherwise their times could sit beside the wrong
// words. The timed export then returns an empty string without even a header, unlike the plain
// export, which still prints its header for empty text.
TEST(TimedTextExportTest, SegmentsThatDoNotSpellTheTextGiveNothing) {
  struct Case {
    const char* name;
    QString text;
    Json segments;
  };
  const Case cases[] = {
      {"text edited after recognition", "Hello there world.", segs({{0, 1, "Hello"}, {1, 2, "world."}})},
      {"segments stop early", "Hello there.", segs({{0, 1, "Hello"}})},
      {"segments without text", "Hello.", segs({{0, 1, ""}, {1, 2, " "}})},
      {"no segments", "Hello.", Json::array()},
      {"absent segments", "Hello.", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(build_timed_export_blocks(c.text, c.segments).empty());
    EXPECT_EQ(build_timed_transcript_export(c.text, c.segments, "a", "b", WHEN), "");
  }
}

TEST(TimedTextExportTest, DocumentWrapsBlocksUnderTheirTime) {
  QStringList words;
  for (int i = 0; i < 30; ++i) words << "word";
  const QString first = words.join(' ') + ".";  // 150 code points
  const QString text = first + " Then a pause. After.";
  // The second segment joins the first, since there is no gap and 150 code points are below 160.
  // "After." starts a new block: the text has reached 164 at a sentence end, and the gap is 2 s.
  const Json segments = segs({{7.9, 9, first.toUtf8().constData()}, {9, 10, "Then a pause."}, {12, 13, "After."}});
  const QString doc = build_timed_transcript_export(text, segments, "talk.mp3", "English", WHEN);
  const QString expected_first = wrap_export_block(first + " Then a pause.", 110, "[00:07] ");
  EXPECT_EQ(doc, "Transcript\nFile: talk.mp3\nLanguage: English\nExported: 2024-05-01 09:07\n\n" + expected_first +
                     "\n\n[00:12] After.\n");
  const QStringList lines = expected_first.split('\n');
  // The prefix takes 8 of the 110 columns, so twenty words, 99 code points, fit on the first line
  // and the rest goes on the second, indented by 8.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].startsWith(QString(8, ' ') + "word"));
  EXPECT_LE(cp_length(lines[0]), 110);
}

}  // namespace
}  // namespace pv
