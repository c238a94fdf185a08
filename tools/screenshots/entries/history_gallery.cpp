// Gallery entries of the history page: search highlights, a playing card
// with its lit word, the speed and format menus, each empty state, a busy
// export with the error bar, and dictations that were not typed. The history and the player are stand-ins
// with sample records.
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLineEdit>
#include <QTemporaryFile>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "gallery.h"
#include "gallery_settings.h"
#include "ui/foundations/theme.h"
#include "ui/history/history_list_model.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/kit/setup_widgets.h"
#include "ui/setup/setup_page_factories.h"
#include "ui/setup/setup_window_host.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::screenshots {
namespace {

// Builds 72 waveform levels from the seed alone, so a record looks the same on each run while
// different seeds shift the curve. The product of sine and cosine stays within -1 and 1, which
// keeps the wave between 0.05 and 0.95. Rounding leaves four decimals: seed 1 starts at about
// 0.734395, which is stored as 0.7344.
Json levels(int seed) {
  Json out = Json::array();
  for (int i = 0; i < 72; ++i) {
    const double wave = 0.5 + 0.45 * std::sin((i + seed * 7) * 0.37) * std::cos((i + seed) * 0.11);
    out.push_back(std::round(std::clamp(wave, 0.05, 1.0) * 10000.0) / 10000.0);
  }
  return out;
}

Json sample_records() {
  const auto record = [](const char* id, const char* title, const char* when, double seconds, const char* text,
                         int seed, bool audio) {
    // The single segment spans the whole recording; timed() replaces it for "a1". The excerpt is
    // cut on the QString, not on the UTF-8 bytes, so an accented letter is not split. Of the four
    // sample texts only that of "a1", with 136 characters, is longer than the cut.
    return Json{{"id", id},
                {"title", title},
                {"created_at", when},
                {"duration_seconds", seconds},
                {"has_audio", audio},
                {"waveform", audio ? levels(seed) : Json::array()},
                {"text", text},
                // Without a search the store gives a text's first 120 characters.
                {"excerpt", QString::fromUtf8(text).left(120)},
                {"segments", Json::array({{{"text", text}, {"start", 0.0}, {"end", seconds}}})}};
  };
  // Newest first. The menu entries below address rows by number, 1 for "b2" and 3 for "d4", so a
  // change of order here has to be carried over there. Only "d4" has no audio and therefore an
  // empty waveform.
  return Json::array(
      {record("a1", "Budget review with the finance team, second quarter forecast and hiring plan",
              "2025-03-01T09:12:00+00:00", 1834.0,
              "We agreed to move the budget review to Thursday and to keep the hiring plan as it is until the "
              "forecast for the second quarter is final.",
              1, true),
       record("b2", "Grocery list", "2025-02-28T17:40:00+00:00", 42.0,
              "Milk, eggs, two lemons, coffee beans and something for the weekend dinner.", 2, true),
       record("c3", "Dictated email to Léa about the budget", "2025-02-27T08:03:00+00:00", 95.0,
              "Hi Léa, thanks for the draft. The budget numbers look right to me; let's confirm on Monday.", 3, true),
       record("d4", "Imported lecture", "2025-02-20T14:00:00+00:00", 7260.0, "Today we look at how sound becomes text.",
              4, false)});
}

class SampleHistory : public HistoryPageService {
 public:
  // An empty mode gives the plain list. list() reacts to "error", "empty" and "not_typed", while
  // "repairing" changes only the answer of repairing().
  explicit SampleHistory(QString mode = {}) : _mode(std::move(mode)) {}
  Json list(const QString& query) override {
    // The exception stands for a failed read and leaves it to the page to show its error state.
    if (_mode == QLatin1String("error")) throw std::runtime_error("database is locked");
    if (_mode == QLatin1String("empty")) return Json::array();
    Json out = Json::array();
    for (Json record : sample_records()) {
      const QString text = QString::fromStdString(record["text"].get<std::string>());
      const QString title = QString::fromStdString(record["title"].get<std::string>());
      // A record stays when its title or its text contains the query, whatever the case. "budget"
      // keeps "a1" and "c3"; "zebra" keeps none, and the result is an empty array.
      if (!query.isEmpty() && !text.contains(query, Qt::CaseInsensitive) && !title.contains(query, Qt::CaseInsensitive))
        continue;
      // During a search the excerpt becomes the full text, so a match behind the first 120
      // characters is still part of it.
      if (!query.isEmpty()) record["excerpt"] = record["text"];
      if (_mode == QLatin1String("not_typed")) {
        const bool untyped = record["id"] == "b2" || record["id"] == "c3";
        // Three outcomes are covered: "a1" is typed, "b2" and "c3" are not, and "d4" gets null
        // because it is an import. The two untyped records carry different reasons, the others an
        // empty one.
        record["typed"] = record["id"] == "d4" ? Json() : Json(!untyped);
        record["not_typed_reason"] =
            record["id"] == "b2" ? "no_keyboard_road" : (record["id"] == "c3" ? "no_field" : "");
      }
      out.push_back(record);
    }
    return out;
  }
  // Unlike list(), this ignores the mode and passes the record through timed(), so word timings
  // are only found here. An unknown id gives a null value.
  Json get(const QString& item_id) override {
    for (Json record : sample_records())
      if (record["id"] == item_id.toStdString()) return timed(record);
    return Json();
  }
  bool delete_item(const QString&) override { return true; }
  // In this mode list() still returns the four records, so the page shows items and the repair
  // state together.
  bool repairing() override { return _mode == QLatin1String("repairing"); }
  // One small file stands for every recording; the still player never reads it.
  QString audio_path(const QString& item_id) override {
    // Created on the first call and then shared by all instances of this class. The application
    // object is its parent and has to exist by then; the file is deleted from disk together with
    // it.
    static QTemporaryFile* recording = [] {
      auto* file = new QTemporaryFile(QCoreApplication::instance());
      if (!file->open()) qFatal("cannot make the gallery's recording");
      file->write(QByteArray(64, '\0'));
      // Writes the buffered bytes to disk, so that a reader opening the file by its name finds
      // them.
      file->flush();
      return file;
    }();
    // "d4" gets an empty path, in line with its has_audio value of false.
    return item_id == QLatin1String("d4") ? QString() : recording->fileName();
  }

 private:
  // The first record carries word timings, so its line lights word by word.
  static Json timed(Json record) {
    // The other records keep their single segment without words.
    if (record["id"] != "a1") return record;
    const QString text = QString::fromStdString(record["text"].get<std::string>());
    Json words = Json::array();
    double at = 0.0;
    for (const QString& word : text.split(QLatin1Char(' '))) {
      // A word lasts 0.3 seconds and the next starts 0.4 seconds after it, which leaves a short
      // gap. The eleventh word, "to", runs from about 4.0 to 4.3 seconds, where the player's fixed
      // position of 4300 ms lies. The 27 words of "a1" end the segment at about 10.8 seconds.
      words.push_back({{"text", word.toStdString()}, {"start", at}, {"end", at + 0.3}});
      at += 0.4;
    }
    record["segments"] = Json::array({{{"text", text.toStdString()}, {"start", 0.0}, {"end", at}, {"words", words}}});
    return record;
  }
  QString _mode;
};

// Reports a fixed playing position; no sound on the screenshot server.
class StillPlayer : public HistoryPlayer {
 public:
  using HistoryPlayer::HistoryPlayer;
  void set_source_device(QIODevice*, const QUrl&) override {}
  void clear_source() override {}
  // play(), pause() and stop() only store the state that playback_state() reports. They emit no
  // signal, so the gallery step has to set the visible playing state on the model and the list
  // itself.
  void play() override { _state = HistoryPlayer::PlayingState; }
  void pause() override { _state = HistoryPlayer::PausedState; }
  void stop() override { _state = HistoryPlayer::StoppedState; }
  // In milliseconds, and the same value that the playing entry gives to sync_playback_clock(). The
  // duration below is the 1834 seconds of record "a1".
  qint64 position() const override { return 4300; }
  void set_position(qint64) override {}
  qint64 duration() const override { return 1834000; }
  double playback_rate() const override { return _rate; }
  void set_playback_rate(double rate) override { _rate = rate; }
  HistoryPlayer::PlaybackState playback_state() const override { return _state; }
  HistoryPlayer::MediaStatus media_status() const override { return HistoryPlayer::BufferedMedia; }

 private:
  HistoryPlayer::PlaybackState _state = HistoryPlayer::StoppedState;
  double _rate = 1.0;
};

// The entries fill this by position, as in {{}, {}, false}, so the order of the fields matters. A
// mode or query left empty means the plain list without a search.
struct PageSetup {
  QString mode;
  QString query;
  bool with_service = true;
};

// The parent may be null, as in the empty-states entry, where the grid layout gives the page its
// parent afterwards.
SetupHistoryPageWidget* make_page(const GalleryContext& context, const PageSetup& setup, QWidget* parent) {
  SetupHistoryPageOptions options;
  const QString language = context.language;
  // Builds fresh settings on each call from a language captured by value, so nothing the page does
  // to them is kept.
  options.settings = [language] {
    AppSettings settings;
    settings.ui_lang = language;
    settings.history_retention_days = 30;
    return settings;
  };
  // Without the service the page has no history to ask, which is the first of the four empty
  // states.
  if (setup.with_service) options.history_service = std::make_shared<SampleHistory>(setup.mode);
  options.translate = [context](const QString& key) { return context.text(key); };
  // The two lambdas below keep only this pointer, so the translation map has to outlive the page.
  // The translate lambda above holds its own copy of the context instead.
  const setup_i18n::TranslationMap* texts = &context.texts;
  options.localized_values = [texts](const QString& key) { return setup_i18n::localized_values(*texts, key); };
  options.set_uniform_localized_label_height = [texts](QLabel* label, int width, const QStringList& keys) {
    setup_i18n::set_uniform_localized_label_height(*texts, label, width, keys);
  };
  options.make_player = [](QObject* owner) { return new StillPlayer(owner); };
  auto* page = new SetupHistoryPageWidget(std::move(options), parent);
  // Fills the search field itself, as typing would. The entry's last step then calls
  // _refresh_history(), so the results do not depend on when the page reacts to the new text.
  if (!setup.query.isEmpty()) page->history_search_input->setText(setup.query);
  return page;
}

// The empty states side by side, in the window's style sheet.
std::unique_ptr<QWidget> framed(QWidget* content, QSize size) {
  auto frame = std::make_unique<QFrame>();
  // The name has to match the QFrame#SetupContent selector added below. The window's own style
  // sheet is set on the frame because these pages do not sit inside a SetupWindowWidget.
  frame->setObjectName(QStringLiteral("SetupContent"));
  frame->setStyleSheet(SetupWindowWidget::_build_stylesheet() +
                       theme::themed_stylesheet(QStringLiteral("QFrame#SetupContent {background: @surface_page@;}")));
  auto* layout = new QVBoxLayout(frame.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // Makes the frame the parent of the content, so the returned pointer owns the whole tree.
  layout->addWidget(content);
  frame->resize(size);
  return frame;
}

// The setup window with the history page over the sample history.
class HistoryWindow : public SetupWindowWidget {
 public:
  HistoryWindow(std::unique_ptr<GallerySettings> settings, const GalleryContext& context, PageSetup setup)
      : SetupWindowWidget(*settings, SetupWindowHost{}, factories(context, std::move(setup))),
        _settings(std::move(settings)) {}

 private:
  // Static for use before the window object exists. The lambda copies context and setup, because
  // it is stored in the table and may run after the constructor's arguments are gone.
  static SetupPageFactories factories(const GalleryContext& context, PageSetup setup) {
    SetupPageFactories table;
    table.pages[QStringLiteral("history")] = [context, setup](const SetupPageContext& page_context) {
      SetupPage page;
      auto* widget = make_page(context, setup, page_context.parent);
      // The same widget fills both fields. The two callbacks below hold it as a bare pointer, so
      // they may be called only while the page exists.
      page.widget = widget;
      page.history_page = widget;
      page.refresh = [widget] { widget->_schedule_history_refresh(); };
      page.release_audio_source = [widget] { widget->_release_history_audio_source(); };
      return page;
    };
    return table;
  }
  std::unique_ptr<GallerySettings> _settings;
};

std::unique_ptr<QWidget> single(const GalleryContext& context, const PageSetup& setup) {
  auto settings = std::make_unique<GallerySettings>(context.language);
  // Set before the move below, after which this local pointer is empty. make_page() gives its own
  // settings the same 30 days, so the window and the page agree.
  settings->record.history_retention_days = 30;
  auto window = std::make_unique<HistoryWindow>(std::move(settings), context, setup);
  window->show_page(QStringLiteral("history"));
  return window;
}

SetupHistoryPageWidget* page_of(QWidget* top) { return top->findChild<SetupHistoryPageWidget*>(); }

// Loads the records right away, without waiting for a refresh the page has scheduled. The steps
// below call it first, because they address rows that exist only once the model is filled.
void refresh(QWidget* top) {
  for (SetupHistoryPageWidget* page : top->findChildren<SetupHistoryPageWidget*>()) page->_refresh_history();
}

// register_entry() runs as the constant is initialised at program start. Nothing reads the
// constant, which the attribute tells the compiler to accept. The search for "budget" leaves two
// cards, "a1" and "c3".
[[maybe_unused]] const bool search_entry =
    register_entry({QStringLiteral("history-search"), QStringLiteral("History page: search with highlighted matches"),
                    [](const GalleryContext& context) {
                      return single(context, {{}, QStringLiteral("budget")});
                    },
                    refresh});

[[maybe_unused]] const bool playing_entry =
    register_entry({QStringLiteral("history-playing"), QStringLiteral("History page: a playing card with its lit word"),
                    [](const GalleryContext& context) { return single(context, {}); },
                    [](QWidget* top) {
                      refresh(top);
                      SetupHistoryPageWidget* page = page_of(top);
                      // Starts the row through the page's own method, which reaches the still
                      // player. The calls after it set the card's state, clock and animation
                      // directly, since that player reports no progress.
                      page->_play_history_row(QStringLiteral("a1"));
                      page->_history_model->set_playback_state(QStringLiteral("a1"), {{"playing", true}});
                      page->history_list->sync_playback_clock(QStringLiteral("a1"), 4300, 30000, 1.0, true);
                      page->history_list->set_waveform_animation_active(true);
                      // Gives "b2" a speed and a format of its own, so the same picture has a card
                      // with changed choices beside the playing one.
                      page->_history_model->set_playback_rate(QStringLiteral("b2"), 1.5);
                      page->_history_model->set_export_format(QStringLiteral("b2"), QStringLiteral("txt_timed"));
                    }});

[[maybe_unused]] const bool not_typed_entry = register_entry(
    {QStringLiteral("history-not-typed"), QStringLiteral("History page: dictations that were not typed, marked"),
     [](const GalleryContext& context) {
       // Mode first, then an empty query, so the four records are listed with their typed marks.
       return single(context, {QStringLiteral("not_typed"), {}});
     },
     refresh});

[[maybe_unused]] const bool speed_menu_entry = register_entry(
    {QStringLiteral("history-speed-menu"), QStringLiteral("History page: the playback speed menu"),
     [](const GalleryContext& context) { return single(context, {}); },
     [](QWidget* top) {
       refresh(top);
       SetupHistoryPageWidget* page = page_of(top);
       // Row 1 is "b2", the id handed to the menu below. The rectangle is in viewport coordinates,
       // so the viewport maps the point to the screen, 4 pixels under the speed control.
       const QRectF speed =
           HistoryItemDelegate::geometry(page->history_list->visualRect(page->_history_model->index(1, 0))).speed;
       page->_show_history_playback_rate_menu(
           QStringLiteral("b2"),
           page->history_list->viewport()->mapToGlobal(QPoint(qRound(speed.left()), qRound(speed.bottom() + 4.0))));
     }});

[[maybe_unused]] const bool format_menu_entry = register_entry(
    {QStringLiteral("history-format-menu"), QStringLiteral("History page: the export format menu"),
     [](const GalleryContext& context) { return single(context, {}); },
     [](QWidget* top) {
       refresh(top);
       SetupHistoryPageWidget* page = page_of(top);
       // Row 3 is "d4", the record without audio, so the menu is shown for a card that has only
       // text to export.
       const QRectF format =
           HistoryItemDelegate::geometry(page->history_list->visualRect(page->_history_model->index(3, 0))).format;
       page->_show_history_export_format_menu(
           QStringLiteral("d4"),
           page->history_list->viewport()->mapToGlobal(QPoint(qRound(format.left()), qRound(format.bottom() + 4.0))));
     }});

[[maybe_unused]] const bool busy_entry = register_entry(
    {QStringLiteral("history-busy-export"), QStringLiteral("History page: a busy export and the error bar"),
     [](const GalleryContext& context) { return single(context, {}); },
     [](QWidget* top) {
       refresh(top);
       SetupHistoryPageWidget* page = page_of(top);
       // The model marks the export as busy and the list runs its animation; both calls need the
       // same id.
       page->_history_model->set_export_busy(QStringLiteral("b2"), true);
       page->history_list->set_export_animation_active(QStringLiteral("b2"), true);
       // Reports the export of "c3" as finished with an error key while "b2" is still busy, so one
       // picture shows both states.
       page->_on_history_audio_export_finished(QStringLiteral("c3"), QStringLiteral("history_export_failed"));
     }});

[[maybe_unused]] const bool repairing_entry = register_entry(
    {QStringLiteral("history-repairing"),
     QStringLiteral("History page: a damaged history being repaired, its items coming in"),
     [](const GalleryContext& context) {
       // The list itself is complete here; only repairing() answers differently from the plain
       // mode.
       return single(context, {QStringLiteral("repairing"), {}});
     },
     refresh});

[[maybe_unused]] const bool empty_entry =
    register_entry({QStringLiteral("history-empty-states"),
                    QStringLiteral("History page: no history, a failed read, no match, nothing yet"),
                    [](const GalleryContext& context) {
                      auto* grid_host = new QWidget;
                      auto* grid = new QGridLayout(grid_host);
                      grid->setContentsMargins(0, 0, 0, 0);
                      grid->setSpacing(0);
                      // In order: no service, a read that throws, a query without a match, and an
                      // empty history.
                      const PageSetup setups[] = {{{}, {}, false},
                                                  {QStringLiteral("error"), {}},
                                                  {{}, QStringLiteral("zebra")},
                                                  {QStringLiteral("empty"), {}}};
                      // Fills the grid row by row: i = 2 goes to row 1, column 0. The frame of
                      // 1280 by 840 leaves 640 by 420 for a page.
                      for (int i = 0; i < 4; ++i) grid->addWidget(make_page(context, setups[i], nullptr), i / 2, i % 2);
                      return framed(grid_host, QSize(2 * 640, 2 * 420));
                    },
                    [](QWidget* top) {
                      // page_of() would find only the first page, so the step walks through the
                      // four of them and loads each one directly.
                      for (SetupHistoryPageWidget* page : top->findChildren<SetupHistoryPageWidget*>()) {
                        page->on_history_updated();
                        page->_refresh_history();
                      }
                    }});

}  // namespace
}  // namespace pv::screenshots
