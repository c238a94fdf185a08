// The history page: selecting a row, its recording, playback and its speed.
#include <QMetaEnum>

#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_media.h"
#include "ui/foundations/theme.h"
#include "ui/history/history_list_model.h"
#include "ui/history/history_page_records.h"
#include "ui/history/history_transcript.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

using namespace history_list;
using namespace history_page;
using settings::HISTORY_PLAYBACK_RATES;
using settings::normalize_history_playback_rate;

namespace {

// Static, so _selected_history_record can return a reference to it that stays valid.
const Json& no_record() {
  static const Json none = Json::object();
  return none;
}

}  // namespace

// ---- selection and playback ----

void SetupHistoryPageWidget::_select_history_item(const QString& item_id) {
  const QModelIndex index = _history_model->index_for_id(item_id);
  // An unknown id leaves the selection where it was, so callers compare the selected or loaded id
  // afterwards instead of assuming the move happened.
  if (index.isValid()) history_list->setCurrentIndex(index);
}

// With a worker available the id is stored at once and the record follows later through
// _on_history_record_read. Without one, the record is read and its transcript laid out before this
// returns.
void SetupHistoryPageWidget::_on_history_selection_changed(const QModelIndex& current, const QModelIndex&) {
  // Raised on every change, including to no row, so that reads still under way are recognised as
  // stale. A read started under ticket 4 is ignored once another selection has made it 5.
  ++_history_record_ticket;
  if (!current.isValid()) {
    _history_selected_id.clear();
    _history_selected_record.reset();
    history_list->set_transcript(std::nullopt);
    _release_history_audio_source();
    return;
  }
  const QString item_id = current.data(Qt::UserRole).toString();
  // Only another item's recording is released; selecting the loaded item again, as after a
  // refresh, lets it play on.
  if (!_history_player_item_id.isEmpty() && _history_player_item_id != item_id) _release_history_audio_source();
  if (_options.run_worker) {
    // Reading and laying out a long record takes far longer than a frame:
    // a worker does both, the card shows the list row until it arrives, and
    // the line is then re-timed on speech by a second worker.
    _history_selected_id = item_id;
    // Until the worker delivers, a null record tells _selected_history_record to read it on
    // demand. A transcript already shown for this item stays, which avoids a flicker back to the
    // list row.
    _history_selected_record.reset();
    if (history_list->transcript_item_id() != item_id) history_list->set_transcript(std::nullopt);
    _start_history_record_read(item_id);
    return;
  }
  Json record;
  if (_options.history_service) {
    try {
      record = _options.history_service->get(item_id);
    } catch (const std::exception&) {
      record = Json();
    }
  }
  if (empty_record(record)) {
    _show_history_empty_state(QStringLiteral("history_error_title"), QStringLiteral("history_error_subtitle"));
    return;
  }
  _history_selected_id = item_id;
  _history_selected_record = std::make_shared<const Json>(std::move(record));
  // The loader goes through _history_speech_timeline, so this path shares the timeline cache with
  // the worker path.
  history_list->set_transcript(std::optional<Json>(*_history_selected_record),
                               [this](const QString& id) { return _history_speech_timeline(id); });
}

// The result of one record read, filled on the worker and read on the UI
// thread after the hand-over.
struct SetupHistoryPageWidget::RecordRead {
  std::shared_ptr<const Json> record;  // null when it could not be read
  // Null when the item's line was already shown, the record could not be read, or the layout
  // threw.
  std::unique_ptr<HistoryTranscriptLine> line;
};

// Reads the record on a worker and, if the item's line is not yet shown, lays it out there too.
// The caller must have set the selected id and raised the ticket, since the delivery is checked
// against both.
void SetupHistoryPageWidget::_start_history_record_read(const QString& item_id) {
  if (_history_export_shutdown) return;
  // Shared by the work and the delivery closures. std::function needs copyable closures, and
  // RecordRead holds a unique_ptr, so it cannot be captured by value.
  auto result = std::make_shared<RecordRead>();
  // A refresh keeps the line already shown for the item; only its record is read again.
  const bool build_line = history_list->transcript_item_id() != item_id;
  auto work = [service = _options.history_service, item_id, build_line, result]() -> QString {
    // A job that throws delivers nothing, which would leave its read pending.
    try {
      if (!service) return {};
      Json record = service->get(item_id);
      if (!empty_record(record)) result->record = std::make_shared<const Json>(std::move(record));
    } catch (...) {
      result->record.reset();
    }
    // A separate try, so a failed layout loses only the line and the record that was read is still
    // delivered.
    try {
      if (result->record && build_line) result->line = std::make_unique<HistoryTranscriptLine>(*result->record);
    } catch (...) {
      result->line.reset();  // the card keeps the list row's text
    }
    return {};
  };
  const quint64 ticket = _history_record_ticket;
  // Counts reads in flight; _on_history_record_read lowers it as its first step, before any early
  // return, so stale deliveries are counted off too.
  ++_history_record_reads;
  _options.run_worker(
      this, QStringLiteral("ParlovanceHistoryRecord-") + item_id.left(8), std::move(work),
      [this, item_id, ticket, result](const QString&) { _on_history_record_read(item_id, ticket, *result); });
}

void SetupHistoryPageWidget::_on_history_record_read(const QString& item_id, quint64 ticket, RecordRead& result) {
  --_history_record_reads;
  // The id alone is not enough: selecting A, then B, then A again would let the first read of A
  // through, and the ticket tells it from the latest one.
  if (_history_export_shutdown || ticket != _history_record_ticket || item_id != _history_selected_id) return;
  if (!result.record) {
    _show_history_empty_state(QStringLiteral("history_error_title"), QStringLiteral("history_error_subtitle"));
    return;
  }
  _history_selected_record = std::move(result.record);
  // On a refresh the shown line, perhaps already timed on speech, is kept and only the record is
  // replaced.
  if (history_list->transcript_item_id() == item_id) return;
  // The line must be shown before the re-time starts, because replace_transcript accepts a line
  // only while the item's own line is on display.
  history_list->show_transcript(item_id, std::move(result.line));
  _start_history_speech_retime(item_id, _history_selected_record);
}

// Returns the selected record, reading it on the calling thread if the worker has not delivered
// yet, as when a download is clicked on a row just selected. A successful read is stored; a failed
// one is not, so the next call tries again. The reference lasts only until the selected record is
// replaced.
const Json& SetupHistoryPageWidget::_selected_history_record() {
  if (_history_selected_record || _history_selected_id.isEmpty() || !_options.history_service)
    return _history_selected_record ? *_history_selected_record : no_record();
  Json record;
  try {
    record = _options.history_service->get(_history_selected_id);
  } catch (const std::exception&) {
    record = Json();
  }
  if (empty_record(record)) return no_record();
  _history_selected_record = std::make_shared<const Json>(std::move(record));
  return *_history_selected_record;
}

// The result of one re-time job, filled on the worker and read on the UI
// thread after the hand-over.
struct SetupHistoryPageWidget::SpeechRetime {
  // Null means the item has no usable timeline, and the line then keeps the record's own times.
  std::shared_ptr<const SpeechTimeline> timeline;
  bool read = false;  // the job read the timeline (else it came from the cache)
  std::unique_ptr<HistoryTranscriptLine> line;
};

namespace {

// Null when there is no service, no recording, or it cannot be read.
std::shared_ptr<const SpeechTimeline> read_speech_timeline(HistoryPageService* service, const QString& item_id) {
  try {
    if (!service) return nullptr;
    const QString path = service->audio_path(item_id);
    if (path.isEmpty()) return nullptr;
    return std::make_shared<const SpeechTimeline>(history_media::history_speech_frames(path));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Tells three cases apart: null means the item was never looked up, a pointer to a null timeline
// means it was looked up and has none, and otherwise the timeline is there. The pointer leads into
// the cache, so it must be used before the cache changes.
const std::shared_ptr<const SpeechTimeline>* SetupHistoryPageWidget::_cached_speech_timeline(
    const QString& item_id) const {
  for (const auto& [cached_id, timeline] : _history_speech_cache)
    if (cached_id == item_id) return &timeline;
  return nullptr;
}

void SetupHistoryPageWidget::_cache_speech_timeline(const QString& item_id,
                                                    std::shared_ptr<const SpeechTimeline> timeline) {
  // Going back to an item is quick while its timeline is kept; the next
  // refresh starts over.
  if (_cached_speech_timeline(item_id)) return;
  // The entry added first goes first, and looking one up does not renew it. If the limit were 3
  // with A, B and C stored, adding D would drop A even if A had just been used.
  if (_history_speech_cache.size() >= HISTORY_SPEECH_CACHE_SIZE)
    _history_speech_cache.erase(_history_speech_cache.begin());
  _history_speech_cache.emplace_back(item_id, std::move(timeline));
}

// The direct counterpart of the re-time worker: reads on the calling thread when nothing is
// cached. A failed read is cached as null, so it is not repeated at each selection.
std::optional<SpeechTimeline> SetupHistoryPageWidget::_history_speech_timeline(const QString& item_id) {
  if (!_cached_speech_timeline(item_id))
    _cache_speech_timeline(item_id, read_speech_timeline(_options.history_service.get(), item_id));
  // The lookup cannot be null here, because the lines above have stored an entry, possibly a null
  // timeline.
  const std::shared_ptr<const SpeechTimeline>& timeline = *_cached_speech_timeline(item_id);
  return timeline ? std::optional<SpeechTimeline>(*timeline) : std::nullopt;
}

// Lays the item's line out again on its speech timeline, on a worker. The record is passed as a
// share, so the job can finish after the selection has moved on. A cached timeline skips the
// reading but the layout still runs on the worker.
void SetupHistoryPageWidget::_start_history_speech_retime(const QString& item_id, std::shared_ptr<const Json> record) {
  if (_history_export_shutdown) return;
  auto result = std::make_shared<SpeechRetime>();
  if (const auto* cached = _cached_speech_timeline(item_id)) {
    if (!*cached) return;  // no timeline: the line keeps the record's times
    result->timeline = *cached;
  }
  const quint64 generation = _history_speech_generation;
  // Only a read from the current generation blocks a new one. If item A is still being read for
  // generation 2 and the generation is now 3, a second read starts, because the older result may
  // not enter the cache.
  for (const auto& [reading_id, asked_in] : _history_speech_reads)
    if (reading_id == item_id && asked_in == generation) return;  // its result re-times the line
  _history_speech_reads.emplace_back(item_id, generation);
  auto work = [service = _options.history_service, item_id, record, result]() -> QString {
    if (!result->timeline) {
      result->timeline = read_speech_timeline(service.get(), item_id);
      // Set even when no timeline was found, so that this answer is cached too.
      result->read = true;
    }
    // A job that throws delivers nothing, which would leave this read pending
    // for the rest of the refresh; keep the record's own times instead.
    try {
      if (result->timeline) result->line = std::make_unique<HistoryTranscriptLine>(*record, result->timeline.get());
    } catch (const std::exception&) {
      result->line.reset();
    }
    return {};
  };
  _options.run_worker(this, QStringLiteral("ParlovanceHistorySpeech-") + item_id.left(8), std::move(work),
                      [this, item_id, generation, result](const QString&) {
                        _on_history_speech_retimed(item_id, generation, *result);
                      });
}

void SetupHistoryPageWidget::_on_history_speech_retimed(const QString& item_id, quint64 generation,
                                                        SpeechRetime& result) {
  // Done before the shutdown test, so the pending read is removed however the job ended.
  std::erase(_history_speech_reads, std::pair{item_id, generation});
  if (_history_export_shutdown) return;
  // A timeline asked for in an earlier generation is not cached, though its line may still replace
  // the one shown.
  if (result.read && generation == _history_speech_generation) _cache_speech_timeline(item_id, result.timeline);
  // Dropped unless the item's line is still the one shown.
  if (result.line) history_list->replace_transcript(item_id, std::move(result.line));
}

// Loads the record's recording into the player without starting it. Failure shows only as an empty
// _history_player_item_id, which is why callers test it and the path afterwards.
void SetupHistoryPageWidget::_load_history_audio(const Json& record) {
  // Releasing the old source clears the pending seek, so the one _seek_history_row has just stored
  // is carried across.
  const std::optional<double> pending = _history_pending_seek_fraction;
  _release_history_audio_source();
  _history_pending_seek_fraction = pending;
  const QString item_id = record_text(record, "id");
  QString path;
  if (_options.history_service) {
    try {
      path = _options.history_service->audio_path(item_id);
    } catch (const std::exception&) {
      path.clear();
    }
  }
  if (path.isEmpty()) return _set_history_row_player_enabled(item_id, false);
  _history_audio_file.setFileName(path);
  if (!_history_audio_file.open(QIODevice::ReadOnly)) {
    _history_audio_file.setFileName(QString());
    return _set_history_row_player_enabled(item_id, false);
  }
  // Id and path are set before the source, because the player's handlers use them to decide which
  // row a report belongs to.
  _history_player_item_id = item_id;
  _history_player_audio_path = path;
  // A first length from the record until the player reports its own: 12.5 seconds gives 12500 ms.
  // Missing, negative and non-finite values give 0, meaning unknown.
  const double seconds = loose_value::float_reading(record.value("duration_seconds", Json())).value_or(0.0);
  _history_player_duration_ms = std::isfinite(seconds) ? std::max<qint64>(0, static_cast<qint64>(seconds * 1000.0)) : 0;
  history_media_player->set_source_device(&_history_audio_file, QUrl::fromLocalFile(path));
  history_media_player->set_playback_rate(_history_model->playback_rate_for_id(item_id));
  _set_history_row_player_enabled(item_id, true);
}

// Disabling also clears the playing state, so a row whose recording failed to open cannot stay
// marked as playing.
void SetupHistoryPageWidget::_set_history_row_player_enabled(const QString& item_id, bool enabled) {
  if (enabled) {
    _history_model->set_playback_state(item_id, {{QStringLiteral("audio_enabled"), true}});
    return;
  }
  _history_model->set_playback_state(item_id,
                                     {{QStringLiteral("audio_enabled"), false}, {QStringLiteral("playing"), false}});
}

void SetupHistoryPageWidget::_release_history_audio_source() {
  if (!history_media_player) return;
  // Kept because the member is cleared below, while the row's state is reset last.
  const QString loaded = _history_player_item_id;
  // The player reads from _history_audio_file, so it is stopped and its source cleared before the
  // file is closed.
  history_media_player->stop();
  history_media_player->clear_source();
  _history_audio_file.close();
  _history_audio_file.setFileName(QString());
  _history_player_audio_path.clear();
  _history_player_duration_ms = 0;
  _history_player_item_id.clear();
  _history_pending_seek_fraction.reset();
  // An empty id with zero times detaches the list's predicted clock from the row, so it does not
  // go on advancing.
  history_list->sync_playback_clock(QString(), 0, 0, 1.0);
  _history_model->set_playback_state(
      loaded,
      {{QStringLiteral("playing"), false}, {QStringLiteral("progress"), 0.0}, {QStringLiteral("playback_error"), ""}});
  history_list->set_waveform_animation_active(false);
}

// Serves as both play and pause. The row is loaded first if another one, or none, is loaded, and a
// failed load ends the call.
void SetupHistoryPageWidget::_play_history_row(const QString& item_id) {
  _select_history_item(item_id);
  if (_history_player_item_id != item_id || _history_player_audio_path.isEmpty())
    _load_history_audio(_selected_history_record());
  if (_history_player_item_id != item_id || _history_player_audio_path.isEmpty()) return;
  if (history_media_player->playback_state() == HistoryPlayer::PlayingState) {
    history_media_player->pause();
    return;
  }
  // Within 50 ms of the end, playback starts over. At 10000 ms, position 9950 restarts and 9949
  // resumes. With an unknown length the limit is 0, so it starts from the beginning.
  if (history_media_player->position() >= std::max<qint64>(0, _history_player_duration_ms - 50))
    history_media_player->set_position(0);
  history_media_player->play();
}

void SetupHistoryPageWidget::_seek_history_row(const QString& item_id, double fraction) {
  _select_history_item(item_id);
  // NaN is handled apart because std::clamp would pass it through; 1.4 becomes 1.0 and -0.2
  // becomes 0.0.
  fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  _history_model->set_playback_state(item_id, {{QStringLiteral("progress"), fraction}});
  if (_history_player_item_id != item_id || _history_player_audio_path.isEmpty()) {
    // The player may not know its length right after loading, so the fraction is kept for
    // _on_history_player_duration_changed to apply.
    _history_pending_seek_fraction = fraction;
    _load_history_audio(_selected_history_record());
  }
  if (_history_player_item_id != item_id || _history_player_audio_path.isEmpty()) return;
  // Uses the longer of the stored and the reported length, since either may still be 0. A fraction
  // of 0.25 of 10000 ms seeks to 2500.
  const qint64 length = std::max<qint64>(_history_player_duration_ms, history_media_player->duration());
  if (length <= 0) return;
  history_media_player->set_position(static_cast<qint64>(static_cast<double>(length) * fraction));
  _sync_history_playback_clock(true);
}

void SetupHistoryPageWidget::_on_history_player_duration_changed(qint64 duration_ms) {
  // A zero or negative report does not overwrite the length taken from the record.
  if (duration_ms <= 0) return;
  _history_player_duration_ms = duration_ms;
  // Applies a seek made before the length was known: 0.5 of 8000 ms goes to 4000. It is cleared
  // before the position is set, so it takes effect once.
  if (_history_pending_seek_fraction) {
    const double fraction = *_history_pending_seek_fraction;
    _history_pending_seek_fraction.reset();
    history_media_player->set_position(static_cast<qint64>(static_cast<double>(duration_ms) * fraction));
  }
  _sync_history_playback_clock(true);
}

// Passes the player's position, length and rate to the list's predicted clock, then decides
// whether the waveform should animate. In this file reset is true after a seek or a new length and
// false for routine reports.
void SetupHistoryPageWidget::_sync_history_playback_clock(bool reset) {
  history_list->sync_playback_clock(_history_player_item_id, history_media_player->position(),
                                    _history_player_duration_ms, history_media_player->playback_rate(), reset);
  const HistoryPlayer::MediaStatus status = history_media_player->media_status();
  // A player can be in its playing state while it is loading, stalled or at the end. Animating
  // then would move the predicted position ahead of the sound.
  const bool settled = status != HistoryPlayer::NoMedia && status != HistoryPlayer::LoadingMedia &&
                       status != HistoryPlayer::StalledMedia && status != HistoryPlayer::EndOfMedia &&
                       status != HistoryPlayer::InvalidMedia;
  history_list->set_waveform_animation_active(!_history_player_item_id.isEmpty() &&
                                              history_media_player->playback_state() == HistoryPlayer::PlayingState &&
                                              settled);
}

void SetupHistoryPageWidget::_on_history_player_position_changed(qint64 position_ms) {
  _sync_history_playback_clock(false);
  // While the animation runs the list draws progress from its own clock, so the row is not updated
  // at every report. The sync above comes first because it sets this flag.
  if (history_list->waveform_animation_active()) return;
  const double progress = _history_player_duration_ms > 0
                              ? static_cast<double>(position_ms) / static_cast<double>(_history_player_duration_ms)
                              : 0.0;
  _history_model->set_playback_state(_history_player_item_id, {{QStringLiteral("progress"), progress}});
}

void SetupHistoryPageWidget::_on_history_playback_state_changed(HistoryPlayer::PlaybackState state) {
  const bool playing = state == HistoryPlayer::PlayingState;
  _sync_history_playback_clock(false);
  // Stored even when position reports were being skipped for the animation, so a pause leaves the
  // row at the real position: 2500 of 10000 ms is 0.25.
  const double progress = _history_player_duration_ms > 0 ? static_cast<double>(history_media_player->position()) /
                                                                static_cast<double>(_history_player_duration_ms)
                                                          : 0.0;
  _history_model->set_playback_state(_history_player_item_id,
                                     {{QStringLiteral("playing"), playing}, {QStringLiteral("progress"), progress}});
}

void SetupHistoryPageWidget::_on_history_player_error(HistoryPlayer::Error error) {
  // An error with no recording loaded has no row to be shown on.
  if (_history_player_item_id.isEmpty() || _history_player_audio_path.isEmpty()) return;
  const char* name = QMetaEnum::fromType<HistoryPlayer::Error>().valueToKey(error);
  // valueToKey returns null for a value outside the enum, hence the fallback name.
  diag_trace::trace_event("history", "playback.failed", Json{{"code", name ? name : "playback_failed"}});
  const QString message = t(QStringLiteral("history_audio_playback_error"));
  _history_model->set_playback_state(
      _history_player_item_id,
      {{QStringLiteral("playing"), false}, {QStringLiteral("playback_error"), message.toStdString()}});
  history_list->set_waveform_animation_active(false);
  _show_history_editor_message(message);
}

void SetupHistoryPageWidget::_set_history_editor_visible(bool visible) { history_editor_panel->setVisible(visible); }

// Undoes what _show_history_editor_message changed: clears the tooltip, gives the button its
// cancel text back and hides the panel.
void SetupHistoryPageWidget::_cancel_history_editor() {
  history_editor_label->setToolTip(QString());
  history_editor_cancel->setText(t(QStringLiteral("history_cancel")));
  _set_history_editor_visible(false);
}

void SetupHistoryPageWidget::_show_history_action_error() {
  _show_history_editor_message(t(QStringLiteral("history_action_error")));
}

// Messages borrow the editor panel, and its button reads as close until _cancel_history_editor
// restores it.
void SetupHistoryPageWidget::_show_history_editor_message(const QString& message) {
  history_editor_label->setText(message);
  history_editor_label->setToolTip(message);
  history_editor_label->show();
  history_editor_cancel->setText(t(QStringLiteral("history_close")));
  _set_history_editor_visible(true);
}

// ---- playback speed ----

QString SetupHistoryPageWidget::_history_playback_rate_text(double rate) const {
  // Up to six significant digits without trailing zeros: 1.0 gives "1" and 1.25 gives "1.25".
  // QString::number always writes a point, so languages other than English get a comma below,
  // "1,25". A blank language counts as English.
  QString number = QString::number(normalize_history_playback_rate(rate), 'g', 6);
  QString lang = _options.settings ? _options.settings().ui_lang.trimmed().toLower() : QString();
  if (lang.isEmpty()) lang = QStringLiteral("en");
  if (lang != QLatin1String("en")) number.replace(QLatin1Char('.'), QLatin1Char(','));
  return t(QStringLiteral("history_playback_speed_value")).replace(QStringLiteral("{rate}"), number);
}

void SetupHistoryPageWidget::_show_history_playback_rate_menu(const QString& item_id, const QPoint& anchor_global) {
  if (_history_playback_rate_menu && _history_playback_rate_menu->isVisible()) {
    _history_playback_rate_menu->hide();
    return;
  }
  if (!_history_model->index_for_id(item_id).isValid()) return;
  auto* menu = new RoundedMenu(this);
  menu->setObjectName(QStringLiteral("HistoryPlaybackRateMenu"));
  QStringList texts;
  for (const double rate : HISTORY_PLAYBACK_RATES) texts << _history_playback_rate_text(rate);
  // As wide as the longest rate label plus padding, but never under the minimum.
  menu->setFixedWidth(std::max(HISTORY_PLAYBACK_MENU_MIN_WIDTH,
                               _localized_text_width(menu, texts) + HISTORY_PLAYBACK_MENU_TEXT_PADDING));
  // Appended after the menu's own style, so with equal specificity this rule wins and an item's
  // minimum width cannot exceed the fixed menu width.
  menu->setStyleSheet(menu->styleSheet() +
                      theme::themed_stylesheet(
                          QStringLiteral("QMenu#HistoryPlaybackRateMenu::item {min-width:0px;padding:4px 10px;}")));
  for (std::size_t i = 0; i < HISTORY_PLAYBACK_RATES.size(); ++i) {
    const double rate = normalize_history_playback_rate(HISTORY_PLAYBACK_RATES[i]);
    QAction* action = menu->addAction(texts[static_cast<int>(i)]);
    action->setData(rate);
    connect(action, &QAction::triggered, this,
            [this, item_id, rate] { _set_history_row_playback_rate(item_id, rate); });
  }
  _history_playback_rate_menu = menu;
  connect(menu, &QMenu::aboutToHide, this, [this, menu] {
    // Clears the pointer only while it still names this menu, and defers deletion because the menu
    // is still handling its own hide.
    if (_history_playback_rate_menu == menu) _history_playback_rate_menu = nullptr;
    menu->deleteLater();
  });
  menu->popup(anchor_global);
}

// The chosen speed goes to the row, becomes the default for the list and is handed on to be
// applied in the settings. The player changes only if this row is loaded; otherwise
// _load_history_audio picks the speed up from the model.
void SetupHistoryPageWidget::_set_history_row_playback_rate(const QString& item_id, double rate) {
  if (!_history_model->index_for_id(item_id).isValid()) return;
  const double normalized = normalize_history_playback_rate(rate);
  _history_model->set_playback_rate(item_id, normalized);
  _history_model->set_default_playback_rate(normalized);
  if (_options.apply_history_playback_rate) _options.apply_history_playback_rate(normalized);
  if (_history_player_item_id == item_id) history_media_player->set_playback_rate(normalized);
}

}  // namespace pv
