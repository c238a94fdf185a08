#pragma once
// The rows of the history list: one history summary per row with the row's
// own interface state (export format, playback progress and flags, speed,
// export busy), kept by id across refreshes. Every change is announced per
// row and role; the model is never reset. UI thread only.
#include <QAbstractListModel>
#include <QString>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/json.h"

namespace pv::history_list {

inline constexpr int HISTORY_RECORD_ROLE = Qt::UserRole + 1;
inline constexpr int HISTORY_EXPORT_FORMAT_ROLE = Qt::UserRole + 2;
inline constexpr int HISTORY_PLAYBACK_PROGRESS_ROLE = Qt::UserRole + 3;
inline constexpr int HISTORY_PLAYING_ROLE = Qt::UserRole + 4;
inline constexpr int HISTORY_AUDIO_ENABLED_ROLE = Qt::UserRole + 5;
inline constexpr int HISTORY_PLAYBACK_ERROR_ROLE = Qt::UserRole + 6;
inline constexpr int HISTORY_EXPORT_BUSY_ROLE = Qt::UserRole + 7;
inline constexpr int HISTORY_PLAYBACK_RATE_ROLE = Qt::UserRole + 8;

// "dd/mm/YYYY · HH:MM" in local time of an ISO 8601 time; the value's text
// unchanged when it cannot be read.
QString _format_history_date(const Json& value);
// "M:SS" or "H:MM:SS" of seconds, halves to even; "0:00" for anything unusable.
QString _format_history_duration(const Json& value);

// The record's value under key as text; "" for a missing or empty value.
QString record_text(const Json& record, const char* key);

// A dictation that is known not to have been typed where the user worked.
bool was_not_typed(const Json& record);
// The tool tip that says why ("not_typed_no_field", "not_typed_no_road",
// "not_typed_window_closed", "not_typed_paste_failed"), by the stored
// reason code.
QString not_typed_tip_kind(const QString& reason);

}  // namespace pv::history_list

namespace pv {

struct HistoryRowState {
  QString id;
  Json record;
  QString export_format = QStringLiteral("txt");
  double progress = 0.0;
  bool playing = false;
  bool audio_enabled = false;
  QString playback_error;
  bool export_busy = false;
  double playback_rate = 1.0;
};

class HistoryListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  // Named changes of set_playback_state, applied in this order: "progress",
  // "playing", "audio_enabled", "playback_error"; other names are ignored.
  using PlaybackChanges = std::vector<std::pair<QString, Json>>;

  explicit HistoryListModel(QObject* parent = nullptr, double default_playback_rate = 1.0);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Replaces the rows with the records (a list, or null for none) by the
  // smallest set of removals, upward moves and inserts.
  void set_records(const Json& records);
  QModelIndex index_for_id(const QString& item_id) const;
  QString export_format_for_id(const QString& item_id) const;
  bool set_export_format(const QString& item_id, const QString& value);
  bool set_export_busy(const QString& item_id, bool busy);
  double playback_rate_for_id(const QString& item_id) const;
  void set_default_playback_rate(double rate);
  double default_playback_rate() const { return _default_playback_rate; }
  bool set_playback_rate(const QString& item_id, double rate);
  bool set_playback_state(const QString& item_id, const PlaybackChanges& changes);

  const std::vector<HistoryRowState>& rows() const { return _rows; }

 private:
  void _reindex();
  const HistoryRowState* _row_for(const QString& item_id, int* row = nullptr) const;

  std::vector<HistoryRowState> _rows;
  std::unordered_map<QString, int> _row_by_id;
  double _default_playback_rate = 1.0;
};

}  // namespace pv
