#pragma once
// The history page: search with a debounce, the retention choice, the card
// list, one player with a speed per row, text and audio exports on the
// window's page workers, copy and delete. It reaches the history through
// four calls and the controller through two commands, both handed in.
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/json.h"
#include "core/config/settings.h"
#include "ui/history/history_list_view.h"
#include "ui/history/history_player.h"
#include "ui/setup/setup_history_page.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace pv {

class CenteredComboBox;
class HistoryListModel;
class HistoryService;
class RoundedMenu;
class ScrollEdgeFadeController;

namespace history_page {
inline constexpr int HISTORY_COMBO_CHROME_WIDTH = 28;
inline constexpr int HISTORY_FALLBACK_GLYPH_WIDTH = 8;
inline constexpr int HISTORY_PLAYBACK_MENU_MIN_WIDTH = 72;
inline constexpr int HISTORY_PLAYBACK_MENU_TEXT_PADDING = 20;
inline constexpr int HISTORY_RETENTION_FIELD_MIN_WIDTH = 120;
inline constexpr int HISTORY_SCROLLBAR_SHIFT = 7;
inline constexpr int HISTORY_SEARCH_DEBOUNCE_MS = 150;
// How often the list is read again while a damaged history is repaired.
inline constexpr int HISTORY_REPAIR_REFRESH_MS = 1000;
inline constexpr double HISTORY_EXPORT_SHUTDOWN_SECONDS = 1.5;
// Speech timelines kept between refreshes (a two-hour one is about 3.6 MB);
// an item without one is remembered too.
inline constexpr std::size_t HISTORY_SPEECH_CACHE_SIZE = 4;
const QStringList& HISTORY_RETENTION_VALUE_KEYS();
}  // namespace history_page

// The four history calls the page makes; null for a page without history.
class HistoryPageService {
 public:
  virtual ~HistoryPageService() = default;
  // Newest first, at most 250 summaries; throws on a store failure.
  virtual Json list(const QString& query) = 0;
  virtual Json get(const QString& item_id) = 0;
  virtual bool delete_item(const QString& item_id) = 0;
  // The item's existing recording, or "".
  virtual QString audio_path(const QString& item_id) = 0;
  // While what still reads of a damaged history is being copied in.
  virtual bool repairing() { return false; }
};

// The calls over the application's history service; null for null.
std::shared_ptr<HistoryPageService> history_page_service(HistoryService* service);

struct SetupHistoryPageOptions {
  // The live settings, read when the page is built and for the speed texts.
  std::function<AppSettings()> settings;
  std::shared_ptr<HistoryPageService> history_service;
  std::function<void(bool enabled, int retention_days)> apply_history_settings;
  std::function<void(double rate)> apply_history_playback_rate;
  std::function<QString(const QString& key)> translate;
  std::function<QStringList(const QString& key)> localized_values;
  std::function<void(QLabel* label, int width, const QStringList& keys)> set_uniform_localized_label_height;
  // Runs work on a named thread the window owns and joins; deliver runs on
  // the UI thread only while page still exists. Without it exports fail and
  // the selected record and its speech timeline are read on the UI thread.
  std::function<void(QObject* page, const QString& name, std::function<QString()> work,
                     std::function<void(const QString&)> deliver)>
      run_worker;
  // Written into JSON exports.
  QString generator_version;
  // The page's player; QtHistoryPlayer when not given.
  std::function<HistoryPlayer*(QObject* parent)> make_player;
  Clock* clock = nullptr;
};

class SetupHistoryPageWidget : public QWidget, public SetupHistoryPage {
  Q_OBJECT

 public:
  explicit SetupHistoryPageWidget(SetupHistoryPageOptions options, QWidget* parent = nullptr);
  ~SetupHistoryPageWidget() override;

  void on_history_updated() override;
  void _schedule_history_refresh();
  void _refresh_history(const QString& preserve_id = {});
  // Hidden, before its first visit: the list's first page is read on a page
  // worker and shown in place, so that visit paints it at once.
  void read_history_ahead();
  // The list read (nullopt: the read failed) for query, selected kept.
  void _show_history_items(const std::optional<Json>& items, const QString& query, const QString& selected);
  void _release_history_audio_source();
  bool has_running_operation() const override;
  // Speech timeline reads still running on a page worker.
  int _pending_speech_reads() const { return static_cast<int>(_history_speech_reads.size()); }
  // Selected records still being read on a page worker.
  int _pending_record_reads() const { return _history_record_reads; }
  // Cancels every export and waits for them against one deadline.
  void prepare_shutdown() override { prepare_shutdown(history_page::HISTORY_EXPORT_SHUTDOWN_SECONDS); }
  void prepare_shutdown(double timeout);

  static int _localized_text_width(QWidget* widget, const QStringList& texts, const std::optional<QFont>& font = {});
  QString _history_playback_rate_text(double rate) const;

  // Card actions, also reached from the list's signals.
  void _play_history_row(const QString& item_id);
  void _seek_history_row(const QString& item_id, double fraction);
  void _show_history_playback_rate_menu(const QString& item_id, const QPoint& anchor_global);
  void _set_history_row_playback_rate(const QString& item_id, double rate);
  void _show_history_export_format_menu(const QString& item_id, const QPoint& anchor_global);
  void _set_history_row_export_format(const QString& item_id, const QString& value);
  void _copy_history_row(const QString& item_id);
  void _download_history_row(const QString& item_id);
  void _delete_history_row(const QString& item_id);
  void _export_history_item(const QString& export_format);
  void _on_history_audio_export_finished(const QString& item_id, const QString& error);
  void _on_history_selection_changed(const QModelIndex& current, const QModelIndex& previous);
  void _cancel_history_editor();
  void _select_history_item(const QString& item_id);

  // Widgets and state the window, tests and the gallery look at.
  HistoryListModel* _history_model = nullptr;
  HistoryListView* history_list = nullptr;
  QLineEdit* history_search_input = nullptr;
  CenteredComboBox* history_retention_combo = nullptr;
  QWidget* history_empty_panel = nullptr;
  QLabel* history_empty_title = nullptr;
  QLabel* history_empty_subtitle = nullptr;
  QLabel* history_empty_plain = nullptr;
  QLabel* history_repair_notice = nullptr;
  QWidget* history_editor_panel = nullptr;
  QLabel* history_editor_label = nullptr;
  QPushButton* history_editor_cancel = nullptr;
  HistoryPlayer* history_media_player = nullptr;
  QTimer _history_search_timer;
  // One pending re-read while a repair runs, however often the list is read.
  QTimer _history_repair_timer;
  QString _history_selected_id;
  // Shared with the workers that re-time its line or export it; null until
  // the worker's read of the selected item arrives.
  std::shared_ptr<const Json> _history_selected_record;
  bool _history_dirty = true;
  bool _history_refresh_scheduled = false;
  // Counts the changes told to the list: a read ahead older than the last
  // is dropped.
  quint64 _history_changes = 0;
  QString _history_player_item_id;
  QString _history_player_audio_path;
  qint64 _history_player_duration_ms = 0;
  std::optional<double> _history_pending_seek_fraction;
  QPointer<RoundedMenu> _history_playback_rate_menu;
  QPointer<RoundedMenu> _history_export_format_menu;
  QFile _history_audio_file;

 protected:
  // The first showing with a recording listed readies the player once the
  // page is painted.
  void showEvent(QShowEvent* event) override;
  // Has the player ready itself once the shown page lists a recording.
  void _prepare_player_if_playable();

 private:
  bool _player_prepare_asked = false;
  struct ExportJob;
  struct SpeechRetime;
  struct RecordRead;

  QString t(const QString& key) const;
  // The chip and menu label of an export format, as the audio-file page names it.
  QString _export_format_label(const QString& format) const;
  void _build_page();
  void _build_history_search(QWidget* card);
  void _run_scheduled_history_refresh();
  void _show_history_empty_state(const QString& title_key, const QString& subtitle_key);
  void _save_history_settings_auto();
  std::optional<SpeechTimeline> _history_speech_timeline(const QString& item_id);
  const std::shared_ptr<const SpeechTimeline>* _cached_speech_timeline(const QString& item_id) const;
  void _cache_speech_timeline(const QString& item_id, std::shared_ptr<const SpeechTimeline> timeline);
  void _start_history_record_read(const QString& item_id);
  void _on_history_record_read(const QString& item_id, quint64 ticket, RecordRead& result);
  // The selected record, read here when its worker read has not arrived.
  const Json& _selected_history_record();
  void _start_history_speech_retime(const QString& item_id, std::shared_ptr<const Json> record);
  void _on_history_speech_retimed(const QString& item_id, quint64 generation, SpeechRetime& result);
  void _load_history_audio(const Json& record);
  void _set_history_row_player_enabled(const QString& item_id, bool enabled);
  void _on_history_player_duration_changed(qint64 duration_ms);
  void _sync_history_playback_clock(bool reset = true);
  void _on_history_player_position_changed(qint64 position_ms);
  void _on_history_playback_state_changed(HistoryPlayer::PlaybackState state);
  void _on_history_player_error(HistoryPlayer::Error error);
  void _set_history_editor_visible(bool visible);
  void _show_history_action_error();
  // The message bar under the list, with its button reading "close".
  void _show_history_editor_message(const QString& message);
  void _start_history_export_worker(const QString& item_id, std::function<void(const std::atomic<bool>&)> operation);
  bool _row_flag(const QString& item_id, int role) const;

  SetupHistoryPageOptions _options;
  ScrollEdgeFadeController* history_scroll_fade = nullptr;
  std::vector<std::pair<QString, std::shared_ptr<ExportJob>>> _history_export_threads;
  // Null: the item has no timeline.
  std::vector<std::pair<QString, std::shared_ptr<const SpeechTimeline>>> _history_speech_cache;
  // Items whose timeline a worker reads, with the refresh they were asked in.
  std::vector<std::pair<QString, quint64>> _history_speech_reads;
  quint64 _history_speech_generation = 0;
  // Each selection's record read has a ticket; only the newest one's result is used.
  quint64 _history_record_ticket = 0;
  int _history_record_reads = 0;
  bool _history_export_shutdown = false;
};

}  // namespace pv
