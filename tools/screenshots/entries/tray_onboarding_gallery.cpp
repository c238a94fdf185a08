// Gallery entries of the tray menu (idle, recording, each submenu open) and
// of every page of the first-run wizard, also mid-capture and with a refused
// combination. Animations are run to their end before the shot.
#include <QAbstractAnimation>
#include <QLabel>
#include <QVBoxLayout>
#include <utility>

#include "core/input/hotkey_capture_control.h"
#include "gallery.h"
#include "ui/foundations/theme.h"
#include "ui/onboarding/model_page.h"
#include "ui/onboarding/qt_onboarding_window.h"
#include "ui/onboarding/shortcut_page.h"
#include "ui/tray/qt_tray_icon.h"

namespace pv::screenshots {
namespace {

// --- tray ---------------------------------------------------------------------

struct TraySample {
  // An empty origin is the idle tray; the recording entry passes ptt here.
  QString origin;
  bool translation = true;
};

// The page is a small anchor that owns the tray object; the menus open beside it as windows of
// their own. The callbacks for user actions do nothing, and the providers return fixed values, so
// the menu shows the same state on each run.
std::unique_ptr<QWidget> tray_page(const GalleryContext& context, TraySample sample) {
  auto page = std::make_unique<QWidget>();
  page->setObjectName(QStringLiteral("GalleryPage"));
  page->setAttribute(Qt::WA_StyledBackground);
  page->setStyleSheet(theme::themed_stylesheet(QStringLiteral("QWidget#GalleryPage {background:@surface_app@;}")));
  page->setFixedSize(24, 24);
  TrayIconCallbacks callbacks;
  callbacks.quit = [] {};
  callbacks.setup = [] {};
  callbacks.lang = context.language;
  // The provider returns the list of modes together with one id, which has to match an entry of
  // that list; here it is the second one.
  callbacks.dictation_modes_provider = [] {
    // The built-in modes under their own ids, so their names read in the
    // gallery's language, beside one of the user's own.
    return std::make_pair(json::parse(std::string_view(R"([{"id": "builtin_mail", "name": "Mail", "prompt": "p"},
      {"id": "builtin_message", "name": "Message", "prompt": "p"}, {"id": "builtin_code", "name": "Code", "prompt": "p"},
      {"id": "mode-notes", "name": "Meeting notes", "prompt": "p"}])")),
                          QStringLiteral("builtin_message"));
  };
  callbacks.dictation_mode_selected = [](const QString&) {};
  // The sample is captured by value because the tray calls its providers after this function has
  // returned.
  callbacks.translation_settings_provider = [sample] {
    return std::make_pair(sample.translation, QStringLiteral("fr"));
  };
  callbacks.translation_selected = [](const QString&) {};
  callbacks.recording_state_provider = [sample] { return std::make_pair(sample.origin, true); };
  callbacks.recording_selected = [](const QString&) {};
  callbacks.open_page = [](const QString&) {};
  callbacks.restart = [] {};
  callbacks.bubble_hidden_provider = [] { return false; };
  callbacks.bubble_toggle = [](bool) {};
  auto* tray = new QtTrayIcon(callbacks);
  // The parent link gives the page ownership of the tray, so the two are deleted together.
  tray->setParent(page.get());
  // tray_of() finds the tray by this name, so both places have to use the same string.
  tray->setObjectName(QStringLiteral("GalleryTray"));
  return page;
}

// The result is null for a page that tray_page() did not build. The functions below use it
// unchecked, so they may be registered only with such pages.
QtTrayIcon* tray_of(QWidget* page) { return page->findChild<QtTrayIcon*>(QStringLiteral("GalleryTray")); }

void open_tray_menu(QWidget* page) {
  QtTrayIcon* tray = tray_of(page);
  // popup() returns at once, where exec() would block until the menu closed. The menu starts 8
  // pixels right of the page: with a width of 24 that is x = 32, level with the top edge. The page
  // must already be in its place on the screen for the mapping to be right.
  tray->menu->popup(page->mapToGlobal(QPoint(page->width() + 8, 0)));
}

void open_submenu(QWidget* page, QMenu* submenu) {
  // The main menu has to be open first, because the row geometry, the menu width and the global
  // position used below are settled once it is shown.
  open_tray_menu(page);
  QtTrayIcon* tray = tray_of(page);
  const QRect row = tray->menu->actionGeometry(submenu->menuAction());
  // Marks the row that the submenu belongs to, as it would be with the pointer on it.
  tray->menu->setActiveAction(submenu->menuAction());
  // The submenu sits 4 pixels right of the menu, level with its row. In a menu 220 wide with the
  // row at y = 60, it opens at (224, 60) in menu coordinates.
  submenu->popup(tray->menu->mapToGlobal(QPoint(tray->menu->width() + 4, row.top())));
}

// --- wizard -------------------------------------------------------------------

class GalleryCapture : public HotkeyCaptureControl {
 public:
  // Reports success with an empty combination and listens to no keyboard. The keys seen in the
  // pictures are emitted later by show_capturing() and show_conflict().
  bool begin_hotkey_capture() override {
    emit hotkey_capture_updated(Json::array());
    return true;
  }
  // Nothing was suspended when capture began, so there is nothing to restore.
  void restore_hotkeys_after_capture() override {}
};

// One combination serves both as the stored dictation hotkey and as the one show_conflict()
// enters, so the two stay equal if it changes.
Json sample_hotkey() {
  return Json::array({{{"kind", "keyboard"}, {"modifier", "ctrl"}}, {{"kind", "keyboard"}, {"code", 57}}});
}

std::unique_ptr<QWidget> wizard(const GalleryContext& context, int step) {
  AppSettings settings;
  settings.press_to_talk_hotkey = sample_hotkey();
  settings.spoken_language = QStringLiteral("fr");
  auto* capture = new GalleryCapture();
  auto window = std::make_unique<QtOnboardingWindow>(settings, capture,
                                                     [context](const QString& key) { return context.text(key); });
  // The window needs the capture object in its constructor, so the parent can be set only
  // afterwards. From here on the window deletes it.
  capture->setParent(window.get());
  // The gallery owns and closes the window itself.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  // The callback that prepares the shot receives just the widget, so the step travels with it as a
  // property that show_step() reads back.
  window->setProperty("galleryStep", step);
  // A build without a model offers its smallest one on every first run:
  // every page counts that step.
  OnboardingModelStep model;
  model.model_id = QStringLiteral("base-q8");
  model.title = QStringLiteral("Base q8");
  // The progress functions below pass this same number as their total; change them together.
  model.size_bytes = 81768585;
  // Starting a download does nothing by itself. The pictures are made by calling on_progress() and
  // on_finished() by hand, so no network is involved.
  model.download = [](auto, auto) {};
  window->add_model_step(std::move(model));
  return window;
}

void settle_animations(QWidget* window) {
  for (auto* animation : window->findChildren<QAbstractAnimation*>()) {
    // An animation inside a group is driven by its group, which the search also finds, so only the
    // outermost one is moved. Its total duration counts all loops: 200 ms run three times ends at
    // 600. Animations that are stopped or paused stay as they are.
    if (animation->state() == QAbstractAnimation::Running && !animation->group()) {
      animation->setCurrentTime(animation->totalDuration());
    }
  }
}

void show_step(QWidget* widget) {
  auto* window = static_cast<QtOnboardingWindow*>(widget);
  // Going to a step may start a transition, so the animations are settled after it. The functions
  // for special states call this first and then change the page it leads to.
  window->go(window->property("galleryStep").toInt(), 1);
  settle_animations(window);
}

// The wizard on its model step.
std::unique_ptr<QWidget> model_wizard(const GalleryContext& context) { return wizard(context, 3); }

// The page's clock, for a speed that is the same on every run.
double gallery_seconds = 0;

ModelPage* model_page_on_gallery_clock(QWidget* widget) {
  ModelPage* page = static_cast<QtOnboardingWindow*>(widget)->model_page();
  // The clock is shared by the entries, so each one starts it again at 100. The closure reads the
  // variable at every call, so adding to it later moves the page's time. Call this before
  // start_download(), or the page may take its first reading from another clock.
  gallery_seconds = 100;
  page->now = [] { return gallery_seconds; };
  return page;
}

// Ten seconds in, at 3.3 MB a second.
void show_model_progress(QWidget* widget) {
  show_step(widget);
  ModelPage* page = model_page_on_gallery_clock(widget);
  page->start_download();
  // The report of zero bytes at second 100 is the starting point. The next comes at second 110
  // with 33,000,000 bytes, which makes 3.3 million a second and leaves 48,768,585 bytes, about 15
  // seconds more.
  page->on_progress(0, 81'768'585);
  gallery_seconds += 10;
  page->on_progress(33'000'000, 81'768'585);
}

// A download that goes on from the bytes an earlier one kept.
void show_model_resuming(QWidget* widget) {
  show_step(widget);
  ModelPage* page = model_page_on_gallery_clock(widget);
  page->start_download();
  // The first report is already above zero, and the clock does not move after it. There is no
  // second reading, so nothing has been measured yet to give a speed.
  page->on_progress(33'000'000, 81'768'585);
}

void show_model_failed(QWidget* widget) {
  show_step(widget);
  ModelPage* page = static_cast<QtOnboardingWindow*>(widget)->model_page();
  page->start_download();
  // The failure arrives before any progress report, so no bytes have been counted.
  page->on_finished(QStringLiteral("model_download_connection_refused"));
}

// The connection lost part way: the kept bytes are where the retry goes on.
void show_model_cut(QWidget* widget) {
  show_step(widget);
  ModelPage* page = static_cast<QtOnboardingWindow*>(widget)->model_page();
  page->start_download();
  page->on_progress(0, 81'768'585);
  page->on_progress(32'505'856, 81'768'585);
  // Unlike in show_model_failed(), about 40 percent has been reported by the time the error comes.
  page->on_finished(QStringLiteral("model_download_failed"));
}

// Bytes that stopped moving for the bound Models uses too.
void show_model_stalled(QWidget* widget) {
  show_model_progress(widget);
  ModelPage* page = static_cast<QtOnboardingWindow*>(widget)->model_page();
  // With the timer stopped, the explicit call below is what draws the final numbers, and no later
  // tick redraws them.
  page->numbers_timer->stop();
  // The last bytes came at second 110. Moving the clock with no new report makes them exactly as
  // old as the bound. The page is not told of the change, so show_numbers() has to be called by
  // hand.
  gallery_seconds += download_numbers::STALL_AFTER_SECONDS;
  page->show_numbers();
}

// Refused as the download went on from the bytes an earlier one kept.
void show_model_resume_refused(QWidget* widget) {
  show_model_resuming(widget);
  // The error is the one show_model_failed() uses, but here it meets a download that has already
  // reported 33,000,000 bytes.
  static_cast<QtOnboardingWindow*>(widget)->model_page()->on_finished(
      QStringLiteral("model_download_connection_refused"));
}

void show_capturing(QWidget* widget) {
  show_step(widget);
  auto* window = static_cast<QtOnboardingWindow*>(widget);
  // Capture must be active before the signal is sent, so that the page takes the keys as input for
  // this field.
  window->shortcut_page()->_activate_capture(ShortcutPage::CAPTURE);
  // A lone modifier leaves the combination unfinished, which holds the page in the middle of
  // capturing.
  emit window->hotkey_controller->hotkey_capture_updated(Json::array({{{"kind", "keyboard"}, {"modifier", "alt"}}}));
}

void show_conflict(QWidget* widget) {
  show_step(widget);
  auto* window = static_cast<QtOnboardingWindow*>(widget);
  window->shortcut_page()->_activate_capture(ShortcutPage::CAPTURE);
  // Sends the combination that wizard() stored as the dictation hotkey, so the page has to refuse
  // it.
  emit window->hotkey_controller->hotkey_capture_updated(sample_hotkey());
}

// Runs before main, so it registers callbacks and creates no widgets.
const bool registered = [] {
  register_entry({QStringLiteral("tray-menu-idle"), QStringLiteral("Tray menu, idle"),
                  [](const GalleryContext& c) { return tray_page(c, {}); }, open_tray_menu});
  register_entry({QStringLiteral("tray-menu-recording"), QStringLiteral("Tray menu while dictating"),
                  [](const GalleryContext& c) {
                    // Translation is switched off here, while the other tray entries keep the
                    // default of on.
                    return tray_page(c, {QStringLiteral("ptt"), false});
                  },
                  open_tray_menu});
  // The submenu is looked up inside the callback, because the tray does not exist until the
  // entry's page is built.
  register_entry({QStringLiteral("tray-menu-modes"), QStringLiteral("Tray menu, dictation modes"),
                  [](const GalleryContext& c) { return tray_page(c, {}); },
                  [](QWidget* page) { open_submenu(page, tray_of(page)->mode_menu); }});
  register_entry({QStringLiteral("tray-menu-translation"), QStringLiteral("Tray menu, translation targets"),
                  [](const GalleryContext& c) { return tray_page(c, {}); },
                  [](QWidget* page) { open_submenu(page, tray_of(page)->translation_menu); }});
  // Step 3 is left out because it is the model step, which has its own entries further down.
  // Language therefore comes as 4.
  const std::pair<const char*, int> steps[] = {{"welcome", 0}, {"trigger", 1}, {"shortcuts", 2}, {"language", 4}};
  for (const auto& [page, step] : steps) {
    // The page name goes into both the id and the title, as in onboarding-welcome. The step is
    // captured by value, since the table is gone by the time the entry is built.
    register_entry({QStringLiteral("onboarding-%1").arg(page), QStringLiteral("First-run wizard, %1 page").arg(page),
                    [step](const GalleryContext& c) { return wizard(c, step); }, show_step});
  }
  register_entry({QStringLiteral("onboarding-shortcuts-capturing"),
                  QStringLiteral("First-run wizard, capturing the system-audio hotkey"),
                  [](const GalleryContext& c) { return wizard(c, 2); }, show_capturing});
  register_entry({QStringLiteral("onboarding-shortcuts-conflict"),
                  QStringLiteral("First-run wizard, a combination equal to the dictation hotkey"),
                  [](const GalleryContext& c) { return wizard(c, 2); }, show_conflict});
  // The model entries share one builder and differ only in the function that prepares the shot;
  // this one stops at the offer, before a download starts.
  register_entry({QStringLiteral("onboarding-model"), QStringLiteral("First-run wizard, the model to download"),
                  model_wizard, show_step});
  register_entry({QStringLiteral("onboarding-model-progress"),
                  QStringLiteral("First-run wizard, the model downloading"), model_wizard, show_model_progress});
  register_entry({QStringLiteral("onboarding-model-resuming"),
                  QStringLiteral("First-run wizard, the model download going on after a cut"), model_wizard,
                  show_model_resuming});
  register_entry({QStringLiteral("onboarding-model-failed"),
                  QStringLiteral("First-run wizard, the model host refused the connection"), model_wizard,
                  show_model_failed});
  register_entry({QStringLiteral("onboarding-model-stalled"),
                  QStringLiteral("First-run wizard, the model download with no progress for a minute"), model_wizard,
                  show_model_stalled});
  register_entry({QStringLiteral("onboarding-model-resume-refused"),
                  QStringLiteral("First-run wizard, the model host refused the download going on after a cut"),
                  model_wizard, show_model_resume_refused});
  register_entry({QStringLiteral("onboarding-model-cut"),
                  QStringLiteral("First-run wizard, the model download cut part way"), model_wizard, show_model_cut});
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
