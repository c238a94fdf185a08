// The model catalogue button: texts, signal on press and keys, selected look.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

// Drives a ModelCatalogButton through its public members, synthetic mouse and key events, and
// rendered pixels. Each test builds its own button, so neither selection nor signal counts carry
// over. Texts are read straight from the button's labels, presses are counted by a spy on the
// selected signal, and the selected look is read from the painted image.
class ModelCatalogButtonTest : public testing::WidgetTest {};

// The title is set in capitals; the model keeps its own name.
TEST_F(ModelCatalogButtonTest, ShowsACapitalTitleTheModelsNameAndADashWithoutModel) {
  ModelCatalogButton button(QStringLiteral("Transcription"), QStringLiteral("Speech models"));
  EXPECT_EQ(button.key, "Transcription");
  EXPECT_EQ(button.title_label->text(), "SPEECH MODELS");
  EXPECT_EQ(button.model_label->text(), QString(QChar(0x2014)));
  button.set_model_name(QStringLiteral("Large v3 Turbo q5"));
  EXPECT_EQ(button.model_label->text(), "Large v3 Turbo q5");
  // An empty name must bring the dash back, not leave the earlier model's name standing.
  button.set_model_name({});
  EXPECT_EQ(button.model_label->text(), QString(QChar(0x2014)));
  EXPECT_EQ(button.height(), 58);
  EXPECT_EQ(button.minimumWidth(), 0);
  EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
  EXPECT_EQ(button.focusPolicy(), Qt::StrongFocus);
}

TEST_F(ModelCatalogButtonTest, PressesAndKeysEmitTheKey) {
  ModelCatalogButton button(QStringLiteral("assistant"), QStringLiteral("Assistant"));
  button.resize(200, 58);
  button.show();
  QSignalSpy selected(&button, &ModelCatalogButton::selected);
  press(&button, std::nullopt, Qt::RightButton);
  press(&button, std::nullopt, Qt::MiddleButton);
  EXPECT_EQ(selected.count(), 0);
  press(&button);
  EXPECT_EQ(selected.count(), 1);  // on the press, before any release
  // A double click as the window system sends it: press, release, double
  // click, release.
  release(&button);
  press(&button);
  release(&button);
  const QPointF centre = QRectF(button.rect()).center();
  QMouseEvent double_click(QEvent::MouseButtonDblClick, centre, button.mapToGlobal(centre), Qt::LeftButton,
                           Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&button, &double_click);
  release(&button);
  // The press before the releases gave 1, the press after them 2, and the double click, which
  // replaces a second press, 3. The releases add nothing.
  EXPECT_EQ(selected.count(), 3);
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&button, key);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
  QCoreApplication::sendEvent(&button, &repeat);
  QTest::keyClick(&button, Qt::Key_A);
  // 3 from the mouse, 3 from Space, Return and Enter, and 1 from the auto-repeated Space make 7;
  // the letter A adds none.
  EXPECT_EQ(selected.count(), 7);
  EXPECT_EQ(selected.back().front().toString(), "assistant");
}

TEST_F(ModelCatalogButtonTest, SelectedLookShowsAtOnce) {
  QWidget host;
  // The look hangs on a dynamic property. Qt does not re-evaluate such a selector when the
  // property changes, so the button has to be polished again for the second rule to show.
  host.setStyleSheet(
      theme::themed_stylesheet(QStringLiteral("QFrame#ModelCatalogButton {background:@surface_page@;}"
                                              "QFrame#ModelCatalogButton[selected=\"true\"] {background:@accent@;}")));
  auto* button = new ModelCatalogButton(QStringLiteral("k"), QStringLiteral("T"), {}, &host);
  button->resize(200, 58);
  host.resize(220, 70);
  host.show();
  // Renders anew on each call, near the corner and away from the texts.
  const auto background = [&] { return QColor(render(button).pixel(2, 2)); };
  EXPECT_EQ(background(), theme::theme_qcolor(QStringLiteral("surface_page")));
  button->set_selected(true);
  button->set_selected(true);
  EXPECT_EQ(background(), theme::theme_qcolor(QStringLiteral("accent")));
  button->set_selected(false);
  EXPECT_EQ(background(), theme::theme_qcolor(QStringLiteral("surface_page")));
}

}  // namespace
}  // namespace pv
