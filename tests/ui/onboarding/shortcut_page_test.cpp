/*
 * Checks how the shortcut page takes a capture from its first click to a stored, refused or
 * canceled hotkey. The tests play the controller: they emit its update, finish and cancel signals
 * on the fixture's fake and read the page's target, drafts and marks after each. A draft is what
 * the page shows, while the window's answers follow it only when no capture runs and the hotkeys
 * are valid. The last test puts a real controller and a keyboard double in place of the fake.
 */
#include "ui/onboarding/shortcut_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "core/input/hotkey_controller.h"
#include "core/input/hotkey_rig.h"
#include "core/input/hotkey_utils.h"
#include "onboarding_test_support.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

using testing::CTRL;
using testing::key_entry;
using testing::mod_entry;
using testing::SPACE;
using testing::W;

const QString D = ShortcutPage::DICTATION;
const QString S = ShortcutPage::CAPTURE;

Json ctrl_space() { return Json::array({mod_entry("ctrl"), key_entry(SPACE)}); }
Json ctrl_w() { return Json::array({mod_entry("ctrl"), key_entry(W)}); }
Json f_key() { return Json::array({key_entry(testing::F9)}); }

class ShortcutPageTest : public testing::OnboardingTest {
 protected:
  // The wizard is never led to this step here, so refresh() is called by hand to load the answers
  // into the page and validate them.
  ShortcutPage* open(const Json& dictation, const Json& capture_hotkey) {
    AppSettings settings;
    settings.press_to_talk_hotkey = dictation;
    settings.system_audio_hotkey = capture_hotkey;
    window = make_window(settings);
    page = window->shortcut_page();
    page->refresh();
    return page;
  }
  // The window goes before the base teardown, while the fake capture it points to still exists. A
  // null window, as the first test leaves it, is fine to delete.
  void TearDown() override {
    delete window;
    OnboardingTest::TearDown();
  }
  HotkeyCaptureField* field(const QString& target) const {
    for (const auto& [key, f] : page->fields) {
      if (key == target) return f;
    }
    return nullptr;
  }
  ShortcutCard* card(const QString& target) const {
    for (const auto& [key, c] : page->cards) {
      if (key == target) return c;
    }
    return nullptr;
  }
  // An unknown target gives a JSON null. That differs from an empty array when compared, but
  // empty() is true for both.
  Json draft(const QString& target) const {
    for (const auto& [key, d] : page->drafts) {
      if (key == target) return d;
    }
    return nullptr;
  }
  // Sorted, so the order in which the page holds its marks does not matter. An expected list with
  // two targets must be in sorted order too.
  QStringList invalid() const {
    QStringList out(page->invalid.begin(), page->invalid.end());
    out.sort();
    return out;
  }
  bool continue_enabled() const { return page->continue_button->isEnabled(); }
  // The words under the cards, empty while none are shown.
  QString note() const {
    auto* label = window->findChild<QLabel*>("ShortcutProblemNote");
    // A missing label gives a text of its own, so it cannot pass for a label that is merely
    // hidden.
    if (!label) return QStringLiteral("<no note>");
    // The window is never shown in these tests, so isVisible() would be false throughout.
    // isVisibleTo() tells whether the label would show together with its page.
    return label->isVisibleTo(page) ? label->text() : QString();
  }
  QString words(const char* key) const { return page->t(QLatin1String(key)); }

  QtOnboardingWindow* window = nullptr;
  ShortcutPage* page = nullptr;
};

TEST_F(ShortcutPageTest, EnteringShowsValidationOfTheAnswers) {
  // Dictation needs a hotkey, the other one may stay empty. In the last case Space+Ctrl meets
  // Ctrl+Space: the order of the keys does not make them different, and both fields are marked.
  struct Case {
    Json dictation, capture;
    QStringList invalid;
    bool can_continue;
    const char* note;  // why, in words
  } cases[] = {
      {Json::array(), ctrl_w(), {D}, false, "onboarding_shortcuts_dictation_required"},
      {ctrl_space(), Json::array(), {}, true, nullptr},
      {ctrl_space(),
       Json::array({key_entry(SPACE), mod_entry("ctrl")}),
       {D, S},
       false,
       "onboarding_shortcuts_conflict"},
  };
  for (const Case& c : cases) {
    open(c.dictation, c.capture);
    EXPECT_EQ(invalid(), c.invalid);
    EXPECT_EQ(continue_enabled(), c.can_continue);
    EXPECT_EQ(note(), c.note ? words(c.note) : QString());
    EXPECT_EQ(field(D)->property("invalid").toBool(), !c.invalid.isEmpty());
    EXPECT_EQ(field(S)->tokens().isEmpty(), c.capture.empty());
    // Each case needs a fresh window, and the null keeps TearDown from deleting this one a second
    // time.
    delete window;
    window = nullptr;
  }
}

TEST_F(ShortcutPageTest, CaptureStartsOnceAndTheOtherCardMovesIt) {
  open(Json::array(), ctrl_w());
  const Json answers_before = window->answers;
  emit card(D)->clicked();
  EXPECT_EQ(page->capture_target, D);
  EXPECT_TRUE(draft(D).empty());
  EXPECT_TRUE(page->invalid.isEmpty());  // all marks go at the start
  EXPECT_TRUE(card(D)->property("capturing").toBool());
  EXPECT_EQ(field(D)->placeholder_text(), "...");
  EXPECT_FALSE(continue_enabled());
  emit field(D)->clicked();  // the same target: nothing
  EXPECT_EQ(capture.begins, 1);

  emit field(S)->clicked();  // moves the capture, restoring the first
  EXPECT_EQ(capture.restores, 1);
  EXPECT_EQ(page->capture_target, S);
  // Ctrl+W has left the draft as soon as the capture begins, before any key. The cancel below has
  // to bring it back.
  EXPECT_EQ(draft(S), Json::array());
  EXPECT_FALSE(card(D)->property("capturing").toBool());
  emit capture.hotkey_capture_canceled();
  EXPECT_EQ(draft(S), ctrl_w());

  capture.allow = false;  // e.g. while recording
  // A refused begin must leave the page idle, not waiting for signals that will not come.
  emit card(S)->clicked();
  EXPECT_FALSE(page->capturing());
  capture.allow = true;
  emit card(S)->clicked();
  capture.allow = false;
  emit card(D)->clicked();  // ends the first capture only
  EXPECT_FALSE(page->capturing());
  // The click on the other card ended this capture, so its old value is back although the new
  // capture was refused.
  EXPECT_EQ(draft(S), ctrl_w());
  EXPECT_EQ(window->answers, answers_before);  // never valid so far
}

TEST_F(ShortcutPageTest, ConflictsAreRefusedOnTheSpot) {
  open(ctrl_space(), ctrl_w());
  emit card(S)->clicked();
  emit capture.hotkey_capture_updated(Json::array({mod_entry("ctrl")}));
  EXPECT_EQ(draft(S), Json::array({mod_entry("ctrl")}));
  emit capture.hotkey_capture_updated(ctrl_space());  // equals the other hotkey
  EXPECT_TRUE(draft(S).empty());
  // The mark goes to the field whose hotkey is already taken, not to the one being captured.
  EXPECT_EQ(invalid(), QStringList{D});
  EXPECT_TRUE(field(D)->property("invalid").toBool());
  EXPECT_EQ(note(), words("onboarding_shortcuts_conflict"));
  emit capture.hotkey_capture_updated(Json::array());  // empty never conflicts
  EXPECT_EQ(invalid(), QStringList{D});
  // The first update that is neither empty nor a conflict clears the mark and the note.
  emit capture.hotkey_capture_updated(f_key());
  EXPECT_TRUE(page->invalid.isEmpty());
  EXPECT_EQ(note(), QString());

  // Releasing a conflicting combination starts a new capture at once ...
  emit capture.hotkey_capture_finished(ctrl_space());
  // One begin came from the click, the second from the refused finish.
  EXPECT_EQ(capture.begins, 2);
  EXPECT_EQ(page->capture_target, S);
  EXPECT_EQ(invalid(), QStringList{D});
  EXPECT_TRUE(draft(S).empty());
  // ... and Escape then brings back the value from before the first capture.
  emit capture.hotkey_capture_canceled();
  EXPECT_EQ(draft(S), ctrl_w());
  EXPECT_EQ(invalid(), QStringList{D});
  // Two begins but one restore: the restart after the refusal does not count as an end of the
  // capture.
  EXPECT_EQ(capture.restores, 1);

  // Refused at finish and no new capture: the same restore.
  emit card(S)->clicked();
  capture.allow = false;
  emit capture.hotkey_capture_finished(ctrl_space());
  EXPECT_FALSE(page->capturing());
  // The draft was emptied by the conflict, so without the restore the page would be left with no
  // hotkey here.
  EXPECT_EQ(draft(S), ctrl_w());
  EXPECT_EQ(invalid(), QStringList{D});
}

TEST_F(ShortcutPageTest, AFinishedCaptureIsStoredAndAnswersChangeOnlyWhenValidAndIdle) {
  open(ctrl_space(), ctrl_w());
  emit card(D)->clicked();
  emit capture.hotkey_capture_updated(f_key());
  // F9 would be valid, but an update may still change before the keys are released, so the answers
  // wait for the finish.
  EXPECT_EQ(window->answers["press_to_talk_hotkey"], ctrl_space());  // capturing: untouched
  emit capture.hotkey_capture_finished(f_key());
  EXPECT_FALSE(page->capturing());
  EXPECT_EQ(capture.restores, 1);
  EXPECT_EQ(window->answers["press_to_talk_hotkey"], f_key());
  EXPECT_EQ(window->answers["system_audio_hotkey"], ctrl_w());
  EXPECT_TRUE(continue_enabled());
  EXPECT_EQ(field(D)->tokens(), hotkey_utils::hotkey_display_tokens(f_key()));

  // Signals after the capture ended change nothing.
  emit capture.hotkey_capture_updated(ctrl_w());
  emit capture.hotkey_capture_finished(ctrl_w());
  emit capture.hotkey_capture_canceled();
  EXPECT_EQ(draft(D), f_key());
  EXPECT_EQ(capture.restores, 1);

  // Escape restores even an invalid earlier value; continue stays off.
  open(Json::array(), ctrl_w());
  emit card(D)->clicked();
  emit capture.hotkey_capture_updated(f_key());
  // Leaving the page acts like a cancel: F9 was only an update, so the draft goes back to empty.
  page->leave();
  EXPECT_TRUE(draft(D).empty());
  EXPECT_TRUE(page->invalid.isEmpty());
  EXPECT_FALSE(continue_enabled());
}

TEST_F(ShortcutPageTest, RealControllerCapturesThroughTheKeyboardDouble) {
  testing::HotkeyRig rig;
  AppSettings live;
  HotkeyController controller(&rig.im, [&live] { return live; }, {});
  AppSettings settings;
  settings.press_to_talk_hotkey = ctrl_space();
  settings.system_audio_hotkey = ctrl_w();
  // Built by hand because make_window() always passes the fixture's fake capture. Both hotkeys are
  // set and differ, so F9 alone decides whether the answers change.
  window = new QtOnboardingWindow(settings, &controller, [this](const QString& k) { return text(k); });
  page = window->shortcut_page();
  page->refresh();
  emit card(D)->clicked();
  ASSERT_EQ(page->capture_target, D);
  EXPECT_TRUE(rig.im.capture_active());
  rig.keys->press(testing::F9);
  rig.keys->release(testing::F9);
  // The release need not have reached the page when it returns, so the test runs the event loop
  // until the capture has ended.
  ASSERT_TRUE(testing::wait_until([&] { return !page->capturing(); }, 5000));
  EXPECT_EQ(window->answers["press_to_talk_hotkey"], f_key());
  EXPECT_FALSE(rig.im.capture_active());
}

}  // namespace
}  // namespace pv
