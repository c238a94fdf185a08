// The elided line edit: the whole text as tooltip exactly while it is cut,
// whatever changes the room or the text, and the text itself kept whole.
#include "ui/kit/elided_line_edit.h"

#include <gtest/gtest.h>

#include "support/widget_test.h"

namespace pv {
namespace {

class ElidedLineEditTest : public testing::WidgetTest {};

TEST_F(ElidedLineEditTest, TheWholeTextIsTheTooltipExactlyWhileItIsCut) {
  const QString long_text = QStringLiteral("{\"mcpServers\": {\"parlovance\": {\"command\": \"parlovance\"}}}");
  ElidedLineEdit edit(long_text);
  edit.setReadOnly(true);
  edit.show();
  const int needed = edit.fontMetrics().horizontalAdvance(long_text);
  struct Step {
    const char* name;
    std::function<void()> change;
    bool cut;
  };
  const Step steps[] = {
      {"narrow", [&] { edit.resize(needed / 2, 30); }, true},
      {"wide", [&] { edit.resize(needed + 40, 30); }, false},
      {"longer text", [&] { edit.setText(long_text + long_text); }, true},
      {"short text", [&] { edit.setText(QStringLiteral("{}")); }, false},
      {"padding", [&] {
         edit.setText(long_text);
         edit.setStyleSheet(QStringLiteral("QLineEdit { padding: 0px 40px; }"));
       }, true},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(edit.text_is_cut(), step.cut) << step.name;
    EXPECT_EQ(edit.toolTip(), step.cut ? edit.text() : QString()) << step.name;
  }
  EXPECT_EQ(edit.text(), long_text);
}

}  // namespace
}  // namespace pv
