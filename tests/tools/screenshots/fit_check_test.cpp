#include "fit_check.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>
#include <memory>

#include "support/widget_test.h"
#include "ui/foundations/painted_text.h"

namespace pv {
namespace {

using screenshots::begin_fit_check;
using screenshots::finish_fit_check;

class FitCheckTest : public testing::WidgetTest {};

const QString TEXT = QStringLiteral("Transcribe the meeting now");

// One pixel is rounding; a few are a cut the gallery must report.
TEST_F(FitCheckTest, ALabelCutByAFewPixelsIsReportedAndOneThatFitsIsNot) {
  for (const int shortfall : {0, 1, 3}) {
    SCOPED_TRACE(shortfall);
    QLabel label(TEXT);
    const int needed = label.fontMetrics().horizontalAdvance(TEXT);
    label.setFixedSize(needed - shortfall, label.sizeHint().height());
    label.show();
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    if (shortfall <= 1) {
      EXPECT_TRUE(cuts.isEmpty()) << cuts.join('\n').toStdString();
    } else {
      ASSERT_EQ(cuts.size(), 1) << cuts.join('\n').toStdString();
      EXPECT_TRUE(cuts[0].contains(QStringLiteral("needs %1 px wide").arg(needed))) << cuts[0].toStdString();
    }
  }
}

TEST_F(FitCheckTest, AWrappedTextTooTallForItsLabelIsReported) {
  const QString long_text = QStringLiteral("Every word you say is kept here until you clear the history yourself");
  for (const int shortfall : {0, 4}) {
    SCOPED_TRACE(shortfall);
    QLabel label(long_text);
    label.setWordWrap(true);
    const int needed = label.heightForWidth(120);
    label.setFixedSize(120, needed - shortfall);
    label.show();
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    if (shortfall == 0) {
      EXPECT_TRUE(cuts.isEmpty()) << cuts.join('\n').toStdString();
    } else {
      ASSERT_EQ(cuts.size(), 1) << cuts.join('\n').toStdString();
      EXPECT_TRUE(cuts[0].contains(QStringLiteral("needs %1 px high").arg(needed))) << cuts[0].toStdString();
    }
  }
}

TEST_F(FitCheckTest, APaintedTextCutIsReportedUnlessElidedWhereItReadsWhole) {
  enum class Way { OneLine, Wrapped, Elided };
  struct Case {
    const char* name;
    Way way;
    int shortfall;  // pixels short of the width (one line) or height (wrapped)
    bool reported;
  };
  const Case cases[] = {
      {"one line that fits", Way::OneLine, 0, false},
      {"one line short by a pixel of rounding", Way::OneLine, 1, false},
      {"one line cut a few pixels", Way::OneLine, 3, true},
      {"wrapped text that fits", Way::Wrapped, 0, false},
      {"wrapped text a few pixels too tall", Way::Wrapped, 3, true},
      {"elided, read whole in the tool tip", Way::Elided, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget card;
    card.resize(400, 100);
    card.show();
    const QFontMetrics metrics(card.font());
    begin_fit_check();
    if (c.way == Way::Wrapped) {
      const int lines_high = metrics.boundingRect(QRect(0, 0, 120, 1000), Qt::TextWordWrap, TEXT).height();
      painted_text::report_wrapped(&card, TEXT, metrics, QRectF(0, 0, 120, lines_high - c.shortfall), 0);
    } else {
      const QRectF room(0, 0, metrics.horizontalAdvance(TEXT) - c.shortfall, metrics.height());
      if (c.way == Way::Elided)
        painted_text::report_elided(&card, TEXT, metrics, room, QStringLiteral("tool tip"));
      else
        painted_text::report(&card, TEXT, metrics, room);
    }
    const QStringList cuts = finish_fit_check();
    ASSERT_EQ(cuts.size(), c.reported ? 1 : 0) << cuts.join('\n').toStdString();
    if (c.reported) {
      EXPECT_TRUE(cuts[0].contains(QStringLiteral("painted \"") + TEXT)) << cuts[0].toStdString();
    }
  }
}

}  // namespace
}  // namespace pv
