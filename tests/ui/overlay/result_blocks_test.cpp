#include "ui/overlay/result_blocks.h"

#include <gtest/gtest.h>

namespace pv::result_blocks {
namespace {

// A filler of n characters made of words, without sentence or clause marks.
QString words(int n) {
  QString s;
  while (s.size() < n) s += QStringLiteral("abcd ");
  s.truncate(n);
  if (s.endsWith(QLatin1Char(' '))) s[n - 1] = QLatin1Char('x');
  return s;
}

// A 400-character paragraph with full stops (each followed by a space) at the
// given indexes.
QString with_stops(std::initializer_list<int> stops) {
  QString s = words(400);
  for (int i : stops) {
    s[i] = QLatin1Char('.');
    s[i + 1] = QLatin1Char(' ');
  }
  return s;
}

TEST(ResultBlocks, ParagraphBreaksAndWhitespace) {
  struct Case {
    QString input;
    QString expected;
  };
  const Case cases[] = {
      {QStringLiteral("  hello \t world  "), QStringLiteral("hello world")},
      {QStringLiteral("one\ntwo"), QStringLiteral("one two")},
      {QStringLiteral("one\n\ntwo"), QStringLiteral("one\n\ntwo")},
      {QStringLiteral("one\r\n\r\ntwo"), QStringLiteral("one\n\ntwo")},
      {QStringLiteral("one\n   \n\n two"), QStringLiteral("one\n\ntwo")},
      {QStringLiteral(" \n\t "), QString()},
      {QString(), QString()},
  };
  for (const auto& c : cases) EXPECT_EQ(format_result_blocks(c.input), c.expected) << c.input.toStdString();
}

TEST(ResultBlocks, LengthLimits) {
  EXPECT_EQ(split_result_paragraph(words(250)).size(), 1);
  EXPECT_EQ(split_result_paragraph(words(251)).size(), 2);
  const QString run(600, QLatin1Char('x'));
  const QStringList blocks = split_result_paragraph(run);
  ASSERT_EQ(blocks.size(), 3);
  EXPECT_EQ(blocks[0].size(), 250);
  EXPECT_EQ(blocks[1].size(), 250);
  EXPECT_EQ(blocks[2].size(), 100);
}

TEST(ResultBlocks, SentenceBoundaries) {
  struct Case {
    QString paragraph;
    int boundary;
  };
  const Case cases[] = {
      {with_stops({219}), 220},       // earlier sentence end close to the target wins
      {with_stops({179, 299}), 300},  // earlier one too far back: the later one wins
      {with_stops({179}), 180},       // no later one: the earlier one
  };
  for (const auto& c : cases) EXPECT_EQ(next_result_block_boundary(c.paragraph, 0), c.boundary);

  const QStringList blocks = split_result_paragraph(with_stops({219}));
  ASSERT_EQ(blocks.size(), 2);
  EXPECT_EQ(blocks[0].size(), 220);
  EXPECT_TRUE(blocks[0].endsWith(QLatin1Char('.')));
}

TEST(ResultBlocks, ClosingMarksJoinTheSentenceEnd) {
  QString s = words(400);
  s.replace(230, 4, QStringLiteral("?!\u201d "));
  EXPECT_EQ(next_result_block_boundary(s, 0), 233);
}

TEST(ResultBlocks, NumberAcrossTheWindowEdgeIsNotSplit) {
  // "3.5" with its full stop as the last character of the earlier window.
  QString s = words(400);
  s.replace(247, 3, QStringLiteral("3.5"));
  const int cut = next_result_block_boundary(s, 0);
  EXPECT_NE(cut, 249);
  const QStringList blocks = split_result_paragraph(s);
  EXPECT_EQ(blocks.join(QLatin1Char(' ')).remove(QLatin1Char(' ')), QString(s).remove(QLatin1Char(' ')));
  for (const QString& b : blocks) EXPECT_FALSE(b.endsWith(QStringLiteral("3.")));
}

TEST(ResultBlocks, ClauseAndSpaceFallbacks) {
  QString comma_before = words(400);
  comma_before[200] = QLatin1Char(',');
  comma_before[201] = QLatin1Char(' ');
  QString comma_after = words(400);
  comma_after.replace(270, 3, QStringLiteral(",; "));
  const int space_after = next_result_block_boundary(words(400), 0);
  EXPECT_EQ(comma_after.mid(0, next_result_block_boundary(comma_after, 0)).right(2), QStringLiteral(",;"));
  EXPECT_NE(next_result_block_boundary(comma_before, 0), 201);  // a comma before the target is no boundary
  EXPECT_GE(space_after, 250);
  EXPECT_EQ(words(400)[space_after], QLatin1Char(' '));

  // Only spaces before the target: the last one from 180 on.
  QString late = QString(400, QLatin1Char('x'));
  late[190] = QLatin1Char(' ');
  EXPECT_EQ(next_result_block_boundary(late, 0), 190);
}

TEST(ResultBlocks, CountsCodePoints) {
  // 300 emoji (two UTF-16 units each) split at 250 code points.
  QString s;
  for (int i = 0; i < 300; ++i) s += QString::fromUcs4(U"\U0001F600", 1);
  const QStringList blocks = split_result_paragraph(s);
  ASSERT_EQ(blocks.size(), 2);
  EXPECT_EQ(blocks[0].toUcs4().size(), 250);
}

}  // namespace
}  // namespace pv::result_blocks
