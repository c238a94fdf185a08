// Gallery entries of the setup window: the home tab with an empty and a
// filled history, every state of the update button, the window locked for a
// mandatory update, the model list under the window's stylesheet, and a
// sheet of the painted settings controls.
#include <QDateTime>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "core/config/settings.h"
#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "gallery.h"
#include "gallery_settings.h"
#include "ui/foundations/theme.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/setup/setup_controls.h"
#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::screenshots {
namespace {

// A window with what it was built from; the gallery owns the top widget.
class GalleryWindow : public SetupWindowWidget {
 public:
  // The base class gets a reference to the settings and a bare pointer to the history, both taken
  // before the arguments are moved from. Moving a unique_ptr leaves the object it owns where it
  // is, so these still point at the right objects once the members have taken ownership.
  GalleryWindow(std::unique_ptr<GallerySettings> settings, std::unique_ptr<HistoryService> history,
                std::unique_ptr<QTemporaryDir> folder, std::optional<SetupPageFactories> factories)
      : GalleryWindow(*settings, history.get(), std::move(factories)) {
    // Ownership can be taken only in the body: a constructor that delegates may not initialize
    // members itself. While the base constructor runs, the parameters still hold the objects.
    _settings = std::move(settings);
    _history = std::move(history);
    _folder = std::move(folder);
  }

 private:
  GalleryWindow(GallerySettings& settings, HistoryService* history, std::optional<SetupPageFactories> factories)
      : SetupWindowWidget(settings, host(history), std::move(factories)) {}
  // Static because it runs while the arguments of the base constructor are put together, when
  // there is no window yet to call a member on.
  static SetupWindowHost host(HistoryService* history) {
    SetupWindowHost host;
    host.has_controller = true;
    // The closure keeps the bare pointer and owns nothing, so the service has to outlive each call
    // of it.
    host.history_service = [history] { return history; };
    return host;
  }
  std::unique_ptr<GallerySettings> _settings;
  std::unique_ptr<HistoryService> _history;
  std::unique_ptr<QTemporaryDir> _folder;
};

// The day the gallery takes as today, whatever the clock says: pictures
// depend only on the commit.
const QDateTime GALLERY_NOW(QDate(2026, 3, 18), QTime(14, 30));

// A year of dictation, busier on weekdays, plus a few transcribed files.
void fill_history(HistoryService& history) {
  const QDate today = GALLERY_NOW.date();
  // Back 0 is 18 March 2026 and back 329 is 23 April 2025, the oldest day with a chance of events.
  for (int back = 0; back < 330; ++back) {
    const QDate day = today.addDays(-back);
    // The remainder varies the count from 0 to 10 without random numbers; weekdays then lose 2 and
    // weekends 6. A result of zero or less leaves the day empty. Wednesday 18 March gives (0 + 9)
    // % 11 - 2 = 7 events, Saturday 14 March, four days back, gives (28 + 18) % 11 - 6 = -4, so
    // none.
    const int count = (back * 7 + day.dayOfWeek() * 3) % 11 - (day.dayOfWeek() > 5 ? 6 : 2);
    for (int i = 0; i < count; ++i) {
      // Events lie an hour apart from 09:15 local time. A day has at most 8, so the last falls at
      // 16:15 and none spills into the next day. The time is converted to UTC first, which is what
      // makes the fixed +00:00 suffix true.
      const QString stamp =
          QDateTime(day, QTime(9 + i % 9, 15)).toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
          QStringLiteral("+00:00");
      // The fifth event of a day counts as a file, the others as dictation. All amounts grow with
      // i: event 4 has 92 words, lasts 30 seconds and saves 135.
      history.repository().add_usage_saving(Json{{"created_at", stamp.toStdString()},
                                                 {"source_type", i % 5 == 4 ? "file" : "ptt"},
                                                 {"word_count", 40 + 13 * i},
                                                 {"standardized_words", 40.0 + 13 * i},
                                                 {"duration_seconds", 14.0 + 4 * i},
                                                 {"saved_seconds", 55.0 + 20 * i}});
    }
  }
}

// Each call builds its window on a database in a folder of its own, so nothing one entry writes to
// its history reaches another.
std::unique_ptr<QWidget> window(const GalleryContext& context, bool filled,
                                std::optional<SetupPageFactories> factories = std::nullopt) {
  auto folder = std::make_unique<QTemporaryDir>();
  const QString file = folder->filePath(QStringLiteral("history.db"));
  if (filled) {
    // Filled once per run, then copied: a year of events takes a while.
    static QTemporaryDir sample_folder;
    // A static local is initialized once, on the first call that asks for a filled history. Its
    // folder is static too, so the sample file stays on disk for the copies made by later calls.
    static const QString sample = [] {
      const QString path = sample_folder.filePath(QStringLiteral("history.db"));
      HistoryService history(std::make_unique<HistoryRepository>(path));
      fill_history(history);
      // The service is closed before the path is handed out, so the copies are taken from a
      // database that is no longer being written.
      history.close(5);
      return path;
    }();
    // This has to come before the repository below is given the path. QFile::copy does not
    // overwrite, which is no obstacle here because the folder is new. With no copy, the repository
    // starts from a path that holds no file.
    QFile::copy(sample, file);
  }
  auto history = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(file));
  // The window is handed a set of factories in either case, an empty one when the caller gave
  // none.
  if (!factories) factories = SetupPageFactories{};
  auto top = std::make_unique<GalleryWindow>(std::make_unique<GallerySettings>(context.language), std::move(history),
                                             std::move(folder), std::move(factories));
  if (SetupSettingsPageWidget* page = top->settings_page_widget()) {
    // The clock can be replaced only once the page exists, so the panel is refreshed afterwards to
    // count from the same day as the sample events. A window without a settings page skips both
    // steps.
    page->set_clock([] { return GALLERY_NOW; });
    page->_refresh_time_saved_panel();
  }
  return top;
}

// Without metadata the update is still announced with its version, but carries neither an
// installer address nor a checksum.
Json update(bool metadata = true) {
  Json info{{"has_update", true}, {"version", "2.4.0"}};
  if (metadata) {
    info["url"] = "https://example.invalid/setup.exe";
    info["installer_sha256"] = "ab12";
  }
  return info;
}

// Registers one state of the update button. The closure keeps its own copy of apply, since it runs
// long after this call has returned. The casts from QWidget hold because window() builds nothing
// but a GalleryWindow.
void register_update_state(const char* name, const char* title, std::function<void(SetupWindowWidget&)> apply) {
  register_entry({QString::fromLatin1(name), QString::fromLatin1(title),
                  [apply](const GalleryContext& context) {
                    auto top = window(context, true);
                    apply(static_cast<SetupWindowWidget&>(*top));
                    return top;
                  },
                  [](QWidget* top) {
                    // The tool tip of the update button, as on hover.
                    auto* window = static_cast<SetupWindowWidget*>(top);
                    // No pointer is over the button during a shot, so the flag behind underMouse()
                    // is set by hand. Setting it does not repaint, hence the update() that
                    // follows.
                    window->update_button()->setAttribute(Qt::WA_UnderMouse, true);
                    window->update_button()->update();
                  }});
}

std::unique_ptr<QWidget> controls_sheet(const GalleryContext& context) {
  auto sheet = std::make_unique<QWidget>();
  sheet->setObjectName(QStringLiteral("ContentFloor"));
  sheet->setAttribute(Qt::WA_StyledBackground, true);
  // The toggle rules come last, so they win over window rules of equal weight. The indicator keeps
  // its 20 pixel square but has no border, fill or image, so the style sheet leaves that square
  // blank.
  sheet->setStyleSheet(SetupWindowWidget::_build_stylesheet() +
                       theme::themed_stylesheet(QStringLiteral(
                           "QCheckBox#SettingsToggle {spacing:12px;color:@text_secondary@;font-size:13px;"
                           "font-weight:600;background:transparent;}"
                           "QCheckBox#SettingsToggle::indicator {width:20px;height:20px;border:none;"
                           "background:transparent;image:none;}"
                           "QCheckBox#SettingsToggle:disabled {color:@text_disabled@;}")));
  sheet->setFixedWidth(640);
  // The layout belongs to the sheet, and widgets put into it or its nested layouts become children
  // of the sheet, which deletes them. That is why the bare new calls below need no delete.
  auto* layout = new QVBoxLayout(sheet.get());
  layout->setContentsMargins(20, 16, 20, 16);
  layout->setSpacing(12);
  const auto t = [&context](const QString& key) { return context.text(key); };
  auto* checks = new QHBoxLayout;
  for (int state = 0; state < 4; ++state) {
    auto* box = new CircularIndicatorCheckBox(QStringLiteral("%1").arg(QStringList{"on", "off", "on", "off"}[state]));
    box->setObjectName(QStringLiteral("SettingsToggle"));
    // States 0 to 3 are on, off, disabled on and disabled off. The label list above follows the
    // same order and must change along with these two conditions.
    box->setChecked(state % 2 == 0);
    box->setEnabled(state < 2);
    checks->addWidget(box);
  }
  checks->addStretch(1);
  layout->addLayout(checks);
  // Each row holds a mode id and the key of the text used as the card's title.
  const char* modes[][2] = {{"local", "nav_model"}, {"cloud", "model_source_cloud_title"}, {"byok_openai", "nav_assistant"}};
  auto* cards = new QHBoxLayout;
  for (int i = 0; i < 3; ++i) {
    auto* card = new TranscriptionModeCard(
        QString::fromLatin1(modes[i][0]), t(QString::fromLatin1(modes[i][1])),
        SetupWindowWidget::_asset_path({QStringLiteral("navigation"), QStringLiteral("menu.png")}), QString());
    // The three cards show three looks: the first selected, the second marked as viewed, the third
    // plain.
    card->set_selected(i == 0);
    if (i == 1) card->setProperty("viewed", true);
    cards->addWidget(card);
  }
  layout->addLayout(cards);
  auto* selector = new LocalComputeSelector(t, QString(), {}, {}, {});
  selector->cpu_check->setChecked(true);
  selector->cpu_panel->setProperty("selected", true);
  // The range is set before the value, because a slider clamps a value to the range in force. The
  // label is written separately, so its 6 / 16 must be kept equal to these numbers.
  selector->cpu_threads_slider->setRange(1, 16);
  selector->cpu_threads_slider->setValue(6);
  selector->cpu_threads_label->setText(QStringLiteral("6 / 16"));
  selector->gpu_status_label->setText(format_gpu_display_name(QStringLiteral("NVIDIA GeForce RTX 4070")));
  selector->gpu_status_label->setProperty("available", true);
  layout->addWidget(selector);
  auto* buttons = new QHBoxLayout;
  auto* clear = new ConfirmActionButton(t(QStringLiteral("nav_history")), t(QStringLiteral("settings_confirm_action")),
                                        QStringLiteral("SettingsDangerButton"));
  auto* reset = new ConfirmActionButton(t(QStringLiteral("nav_settings")), t(QStringLiteral("settings_confirm_action")),
                                        QStringLiteral("SettingsDangerOutlineButton"));
  auto* armed = new ConfirmActionButton(t(QStringLiteral("nav_settings")), t(QStringLiteral("settings_confirm_action")),
                                        QStringLiteral("SettingsDangerOutlineButton"));
  // This button is built with the same arguments as reset. The single click is the only
  // difference, so the pair shows the control before and after a first press.
  armed->click();
  for (QPushButton* button :
       {static_cast<QPushButton*>(clear), static_cast<QPushButton*>(reset), static_cast<QPushButton*>(armed)})
    buttons->addWidget(button);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  layout->addStretch(1);
  return sheet;
}

// The lambda runs during static initialization, before main, and the bool exists only to trigger
// it. No widget may be created that early, so it just stores callbacks. Nothing else refers to
// this object, so a linker would not pick it out of a static library by itself.
[[maybe_unused]] const bool registered = [] {
  register_entry({QStringLiteral("setup-home-empty"), QStringLiteral("Setup window: home tab, empty history"),
                  [](const GalleryContext& context) { return window(context, false); }});
  register_entry({QStringLiteral("setup-home-filled"), QStringLiteral("Setup window: home tab, a year of use"),
                  [](const GalleryContext& context) { return window(context, true); }});
  register_update_state("setup-update-available", "Update button: update available",
                        [](SetupWindowWidget& w) { w.set_update_state(update()); });
  register_update_state("setup-update-no-installer", "Update button: no installer address",
                        [](SetupWindowWidget& w) { w.set_update_state(update(false)); });
  register_update_state("setup-update-downloading", "Update button: downloading", [](SetupWindowWidget& w) {
    w.set_update_state(update());
    w.set_update_prefetching(true);
    w.set_update_progress(42);
  });
  register_update_state("setup-update-ready", "Update button: ready to install", [](SetupWindowWidget& w) {
    w.set_update_state(update());
    w.set_update_ready(true);
  });
  // Installing is set on top of the ready state, and the progress goes from unset to 70.
  register_update_state("setup-update-installing", "Update button: installing", [](SetupWindowWidget& w) {
    w.set_update_state(update());
    w.set_update_ready(true);
    w.set_update_installing(true);
    w.set_update_progress(70);
  });
  register_update_state("setup-update-site", "Update button: download site", [](SetupWindowWidget& w) {
    w.set_update_state(update());
    w.set_update_site_fallback(true);
  });
  // The same update as for the available state; the mandatory flag alone makes the difference.
  register_update_state("setup-locked", "Setup window locked for a mandatory update", [](SetupWindowWidget& w) {
    Json info = update();
    info["is_mandatory"] = true;
    w.set_update_state(info);
  });
  register_entry({QStringLiteral("setup-model-list"), QStringLiteral("Setup window: the model list on the model tab"),
                  [](const GalleryContext& context) {
                    SetupPageFactories factories;
                    // The context is captured by value, so the factory does not depend on how long
                    // the caller's reference stays valid.
                    factories.model_tab.build = [context](SetupSettingsPageWidget& page) {
                      auto* layout = new QVBoxLayout(page.tab_model);
                      layout->setContentsMargins(24, 16, 24, 16);
                      TranscriptionModelList* list = sample_model_list(context);
                      list->setFixedWidth(600);
                      layout->addWidget(list, 0, Qt::AlignLeft | Qt::AlignTop);
                      layout->addStretch(1);
                    };
                    auto top = window(context, false, std::move(factories));
                    // The page is switched after construction, so the shot shows the model tab and
                    // not the one the window opens on.
                    static_cast<SetupWindowWidget&>(*top).show_page(QStringLiteral("model"));
                    return top;
                  }});
  register_entry({QStringLiteral("setup-controls"),
                  QStringLiteral("Settings controls: round check boxes, mode cards, compute selector, confirm buttons"),
                  controls_sheet});
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
