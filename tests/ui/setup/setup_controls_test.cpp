/*
 * Drives the setup controls as a user would, with clicks, slider drags and mouse presses, and
 * checks what they report and how they look. Callbacks and signals are written to lists or spies,
 * so their order and the control's state at that moment can be compared, not only the end result.
 * Size checks compare widths with font metrics, and the check box is compared as rendered images.
 */
#include "ui/setup/setup_controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "support/widget_test.h"

namespace pv::testing {
namespace {

class SetupControlsTest : public WidgetTest {};

TEST_F(SetupControlsTest, GpuDisplayNames) {
  // Outer spaces go, inner runs shrink to one, and the maker's name is dropped in either case of
  // letters, but only if something is left after it: "AMD" stays whole. The cut to 48 characters
  // comes after the trimming, so the last case keeps its trailing space.
  const std::pair<QString, QString> cases[] = {
      {"  NVIDIA GeForce RTX 4070  ", "RTX 4070"},
      {"nvidia geforce gtx 1650", "gtx 1650"},
      {"NVIDIA GeForce   RTX 3080", "RTX 3080"},
      {"NVIDIA RTX A2000", "RTX A2000"},
      {"NVIDIA GeForce", "GeForce"},
      {"AMD Radeon RX 7800 XT", "RX 7800 XT"},
      {"AMD Radeon(TM) Graphics", "Radeon(TM) Graphics"},
      {"AMD", "AMD"},
      {"Intel(R) UHD Graphics 770", "Intel(R) UHD Graphics 770"},
      {"", ""},
      {"   ", ""},
      {QString(47, 'x') + " tail of a very long adapter name", QString(47, 'x') + " "},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(format_gpu_display_name(input), expected) << input.toStdString();
}

TEST_F(SetupControlsTest, ConfirmButtonFiresOnASecondClickBeforeItDisarms) {
  ConfirmActionButton button("Clear", "Sure?", "SettingsDangerButton");
  EXPECT_EQ(button.objectName(), "SettingsDangerButton");
  QStringList seen;
  // Notes the button's state while the signal is being sent. "Clear/normal" means it has already
  // disarmed and taken back its caption when the listener runs.
  QObject::connect(&button, &ConfirmActionButton::confirmed,
                   [&] { seen << button.text() + (button.armed() ? "/armed" : "/normal"); });
  button.click();
  EXPECT_TRUE(button.armed());
  EXPECT_EQ(button.text(), "Sure?");
  EXPECT_TRUE(button.disarm_timer()->isActive());
  EXPECT_EQ(button.disarm_timer()->interval(), 5000);
  button.click();  // inside the 5 s window
  EXPECT_EQ(seen, QStringList({"Clear/normal"}));
  EXPECT_FALSE(button.disarm_timer()->isActive());
  button.click();
  EXPECT_TRUE(button.armed());

  // The window runs out before the second click: that click arms again.
  button.disarm();
  // Shortened only now, so that the five second default could be checked above and the test need
  // not wait that long.
  button.set_disarm_interval_ms(1);
  button.click();
  button.setEnabled(false);  // disabling keeps it armed, the timer still disarms
  EXPECT_TRUE(button.armed());
  // The wait runs the event loop, without which the timer could not fire.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !button.armed(); }, 1000));
  EXPECT_EQ(button.text(), "Clear");
  // A disabled button ignores click(), so it must be enabled for the next click to arm it.
  button.setEnabled(true);
  button.click();
  EXPECT_TRUE(button.armed());
  // Still the one confirmation from the start: a click after the time has run out does not
  // confirm.
  EXPECT_EQ(seen.size(), 1);
}

TEST_F(SetupControlsTest, ThreadSliderPreviewsWhileDraggingAndCommitsAfterTheRelease) {
  QStringList calls;
  // The last callback reads the slider through this variable, which is filled in only after the
  // selector is built. Nothing may therefore trigger that callback during construction.
  CircularHandleSlider* slider = nullptr;
  LocalComputeSelector selector(
      [](const QString& key) { return key; }, QString(), [&](const QString& mode) { calls << "mode " + mode; },
      [&](int value) { calls << QString("preview %1").arg(value); },
      [&] { calls << QString("changed value=%1 position=%2").arg(slider->value()).arg(slider->sliderPosition()); });
  slider = selector.cpu_threads_slider;
  // Signals are held back so that setting the range and start value leaves no preview in the list.
  slider->blockSignals(true);
  slider->setRange(1, 16);
  slider->setValue(4);
  slider->blockSignals(false);
  slider->setSliderDown(true);
  slider->setSliderPosition(5);
  slider->setSliderPosition(6);
  slider->setSliderDown(false);
  // While dragging, only the position moves and the value stays at 4. On release Qt first
  // announces the release and then takes over the position as the value. The commit callback
  // therefore still sees value 4 and must use position 6; the last preview comes from the value
  // catching up.
  EXPECT_EQ(calls, QStringList({"preview 5", "preview 6", "changed value=4 position=6", "preview 6"}));
  calls.clear();
  slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  // A single step changes the value without a drag, so there is a preview but no commit.
  EXPECT_EQ(calls, QStringList({"preview 7"}));
  calls.clear();
  selector.gpu_check->click();
  selector.cpu_check->click();
  EXPECT_EQ(calls, QStringList({"mode gpu", "mode cpu"}));
  EXPECT_TRUE(selector.gpu_check->isChecked() && selector.cpu_check->isChecked());  // no exclusivity of its own
  EXPECT_EQ(selector.cpu_threads_label->minimumWidth(), LocalComputeSelector::LOCAL_CPU_THREADS_VALUE_WIDTH);
}

// A longer name or value widens its part of the box and the slider gives way:
// neither is cut.
TEST_F(SetupControlsTest, CpuBoxKeepsItsNameAndValueWhole) {
  LocalComputeSelector selector(
      [](const QString& key) { return key == "local_compute_cpu" ? QStringLiteral("Processeur") : key; }, {}, {},
      {}, {});
  selector.resize(520, 60);
  selector.show();
  selector.cpu_threads_label->setText(QStringLiteral("8 / 16 núcleos"));
  QApplication::processEvents();
  // The new text asks for more room, so the layout is brought up to date before widths are
  // measured.
  selector.cpu_panel->layout()->activate();
  const QFontMetrics metrics(selector.cpu_threads_label->font());
  EXPECT_GE(selector.cpu_threads_label->width(), metrics.horizontalAdvance(selector.cpu_threads_label->text()));
  EXPECT_GE(selector.cpu_check->width(), selector.cpu_check->sizeHint().width());
}

TEST_F(SetupControlsTest, ModeCardSelectsFromItsCheckBoxAndBrowsesFromItsBody) {
  TranscriptionModeCard card("", "Local model with a title far too long for the card", "", QString());
  card.resize(160, 52);
  card.show();
  QSignalSpy selected(&card, &TranscriptionModeCard::selected);
  QSignalSpy browsed(&card, &TranscriptionModeCard::browsed);
  EXPECT_EQ(card.mode, "local");
  EXPECT_EQ(card.title_label->text(), "LOCAL MODEL WITH A TITLE FAR TOO LONG FOR THE CARD");
  // Selecting from code, even twice, changes the look but sends no signal; only the user's clicks
  // do.
  card.set_selected(true);
  card.set_selected(true);
  EXPECT_TRUE(card.radio->isChecked());
  EXPECT_EQ(card.property("selected").toBool(), true);
  EXPECT_EQ(selected.count() + browsed.count(), 0);
  card.radio->click();  // unchecks it and still selects
  EXPECT_FALSE(card.radio->isChecked());
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(selected[0][0].toString(), "local");
  // The press lands on the title, a child of the card, and must still count as a press on the
  // card's body.
  press(card.title_label, QPoint(3, 3));
  EXPECT_EQ(browsed.count(), 1);
  press(&card, QPoint(card.width() - 3, 3), Qt::RightButton);
  EXPECT_EQ(browsed.count(), 1);
  // The source's name is read whole: a row never squeezes the card below it.
  EXPECT_GE(card.minimumSizeHint().width(),
            card.title_label->fontMetrics().horizontalAdvance(card.title_label->text()));
}

TEST_F(SetupControlsTest, DisabledCheckBoxLooksTheSameCheckedOrNot) {
  auto render_box = [&](bool checked) {
    CircularIndicatorCheckBox box;
    // The style sheet's own indicator is blanked, so the images show only what the widget paints
    // itself.
    box.setStyleSheet("QCheckBox::indicator{width:20px;height:20px;border:none;background:transparent;image:none;}");
    box.setChecked(checked);
    box.setEnabled(false);
    box.resize(24, 24);
    return render(&box);
  };
  EXPECT_EQ(render_box(true), render_box(false));
  CircularIndicatorCheckBox enabled;
  enabled.setStyleSheet("QCheckBox::indicator{width:20px;height:20px;border:none;background:transparent;image:none;}");
  enabled.resize(24, 24);
  enabled.setChecked(true);
  const QImage on = render(&enabled);
  enabled.setChecked(false);
  // The counterpart to the check above: enabled boxes must differ, which proves that the images do
  // show the checked state.
  EXPECT_NE(on, render(&enabled));
}

}  // namespace
}  // namespace pv::testing
