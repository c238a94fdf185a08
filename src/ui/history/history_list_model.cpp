/*
 * Keeps a flat list of JSON records in step with a refreshed list while each surviving row holds
 * on to its interface state. set_records matches old and new rows by id, announces each structural
 * step to the attached views, then rebuilds the id-to-row index that the per-id getters and
 * setters rely on. Those setters find the row through _row_for, compare with the stored value and
 * emit dataChanged just for the roles that changed. The free functions at the top turn loosely
 * typed record values into display text, which data() combines for accessibility.
 */
#include "ui/history/history_list_model.h"

#include <QDateTime>
#include <QTimeZone>
#include <cmath>
#include <unordered_set>

#include "core/common/loose_value.h"
#include "core/config/settings.h"

using pv::settings::normalize_history_playback_rate;

namespace pv::history_list {

// Just an explicit boolean false counts. A missing key, null, 0 or the string "false" returns
// false here, so records that don't carry the flag are not marked.
bool was_not_typed(const Json& record) {
  if (!record.is_object()) return false;
  const auto typed = record.find("typed");
  return typed != record.end() && typed->is_boolean() && !typed->get<bool>();
}

QString not_typed_tip_kind(const QString& reason) {
  if (reason == QLatin1String("no_field")) return QStringLiteral("not_typed_no_field");
  if (reason == QLatin1String("window_closed")) return QStringLiteral("not_typed_window_closed");
  // Both missing-road codes share one tip. An empty or unknown code falls through to the
  // paste-failed tip, so the result is never empty.
  if (reason == QLatin1String("no_keyboard_road") || reason == QLatin1String("no_clipboard_road"))
    return QStringLiteral("not_typed_no_road");
  return QStringLiteral("not_typed_paste_failed");
}

QString record_text(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  return loose_value::member_text(record, key);
}

QString _format_history_date(const Json& value) {
  const QString text = loose_value::text_form(value);
  if (text.isEmpty()) return {};
  QString iso = text;
  // Rewrites the UTC suffix as a numeric offset, so the parsed time carries its zone and
  // toLocalTime can shift it: with a local zone of UTC+1, "2024-03-05T14:07:00Z" shows 05/03/2024
  // and 15:07.
  iso.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
  QDateTime moment;
  // Ten characters is the length of a bare date such as 2024-03-05. It is taken as local midnight,
  // so the later conversion to local time can't push it to the neighbouring day.
  if (iso.size() == 10) {
    const QDate day = QDate::fromString(iso, Qt::ISODate);
    if (day.isValid()) moment = QDateTime(day, QTime(0, 0));
  } else {
    moment = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!moment.isValid()) moment = QDateTime::fromString(iso, Qt::ISODate);
  }
  if (!moment.isValid()) return text;
  const QDateTime local = moment.toLocalTime();
  if (!local.isValid()) return text;
  return local.toString(QStringLiteral("dd/MM/yyyy")) + QStringLiteral(" \u00B7 ") +
         local.toString(QStringLiteral("HH:mm"));
}

QString _format_history_duration(const Json& value) {
  double seconds = 0.0;
  if (!loose_value::tests_empty(value)) seconds = loose_value::float_reading(value).value_or(0.0);
  // Infinity and NaN must go before the cast to an integer below, which is undefined for them.
  if (!std::isfinite(seconds)) seconds = 0.0;
  // The default rounding mode takes halves to the even neighbour.
  double rounded = std::nearbyint(seconds);
  if (rounded < 0.0) rounded = 0.0;
  // Splitting happens after rounding, so a carry reaches the minutes: 59.5 rounds to 60 and gives
  // "1:00", not "0:60". 3661.5 rounds to 3662 and gives "1:01:02", while 2.5 rounds down to 2 and
  // gives "0:02".
  const long long total = static_cast<long long>(rounded);
  const long long hours = total / 3600;
  const long long minutes = (total % 3600) / 60;
  const long long secs = total % 60;
  if (hours > 0)
    return QStringLiteral("%1:%2:%3")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(secs, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1:%2").arg(minutes).arg(secs, 2, 10, QLatin1Char('0'));
}

}  // namespace pv::history_list

namespace pv {

using namespace history_list;

namespace {

double clamp_progress(const Json& value) {
  double number = 0.0;
  if (!loose_value::tests_empty(value)) number = loose_value::float_reading(value).value_or(0.0);
  // NaN compares false both ways: it ends at 1.0, as min then max leaves it.
  number = std::isnan(number) ? 1.0 : std::min(1.0, number);
  return std::max(0.0, number);
}

bool truth(const Json& value) { return !loose_value::tests_empty(value); }

}  // namespace

HistoryListModel::HistoryListModel(QObject* parent, double default_playback_rate)
    : QAbstractListModel(parent), _default_playback_rate(normalize_history_playback_rate(default_playback_rate)) {}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
  // A valid parent means a view asks for children of a row; a flat list must answer 0 there.
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(_rows.size())) return {};
  const HistoryRowState& row = _rows[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return record_text(row.record, "title");
    case Qt::UserRole:
      return row.id;
    case Qt::AccessibleDescriptionRole: {
      QStringList parts;
      const Json empty;
      const QString title = record_text(row.record, "title");
      // set_records stores nothing but JSON objects, so lookup by key with a null fallback works
      // on each row. Missing values then reach the formatters as null.
      const QString date = _format_history_date(row.record.value("created_at", empty));
      const QString duration = _format_history_duration(row.record.value("duration_seconds", empty));
      for (const QString& part : {title, date, duration})
        if (!part.isEmpty()) parts << part;
      return parts.join(QStringLiteral(" \u00B7 "));
    }
    case HISTORY_RECORD_ROLE:
      return QVariant::fromValue(row.record);
    case HISTORY_EXPORT_FORMAT_ROLE:
      return row.export_format;
    case HISTORY_PLAYBACK_PROGRESS_ROLE:
      return row.progress;
    case HISTORY_PLAYING_ROLE:
      return row.playing;
    case HISTORY_AUDIO_ENABLED_ROLE:
      return row.audio_enabled;
    case HISTORY_PLAYBACK_ERROR_ROLE:
      return row.playback_error;
    case HISTORY_EXPORT_BUSY_ROLE:
      return row.export_busy;
    case HISTORY_PLAYBACK_RATE_ROLE:
      return row.playback_rate;
    default:
      return {};
  }
}

Qt::ItemFlags HistoryListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void HistoryListModel::set_records(const Json& records) {
  // Read everything first: the caller may pass a list built from our rows.
  std::vector<Json> kept;
  std::unordered_set<QString> kept_ids;
  if (records.is_array()) {
    for (const Json& item : records) {
      // A non-object item becomes an empty object, which has no id and is dropped by the next
      // check. Of several records with the same id the first one wins, which keeps ids unique
      // across the rows.
      Json copy = item.is_object() ? item : Json::object();
      const QString id = record_text(copy, "id");
      if (id.isEmpty() || kept_ids.contains(id)) continue;
      kept_ids.insert(id);
      kept.push_back(std::move(copy));
    }
  }

  // Runs from the end so that an erase doesn't shift the rows still to be visited. Afterwards each
  // remaining row has a counterpart in kept.
  for (int row = static_cast<int>(_rows.size()) - 1; row >= 0; --row) {
    if (kept_ids.contains(_rows[static_cast<std::size_t>(row)].id)) continue;
    beginRemoveRows(QModelIndex(), row, row);
    _rows.erase(_rows.begin() + row);
    endRemoveRows();
  }

  static const QList<int> record_roles = {Qt::DisplayRole, Qt::AccessibleTextRole, Qt::AccessibleDescriptionRole,
                                          HISTORY_RECORD_ROLE, HISTORY_AUDIO_ENABLED_ROLE};
  // Before each pass, rows 0 to target - 1 already match kept, so the search can start at target.
  // With rows A, B, C and new records C, A, D, B is already gone; C moves from 1 to 0, A is then
  // in place at 1, and D is inserted at 2.
  for (int target = 0; target < static_cast<int>(kept.size()); ++target) {
    const Json& record = kept[static_cast<std::size_t>(target)];
    const QString id = record_text(record, "id");
    int found = -1;
    for (int row = target; row < static_cast<int>(_rows.size()); ++row) {
      if (_rows[static_cast<std::size_t>(row)].id == id) {
        found = row;
        break;
      }
    }
    if (found < 0) {
      HistoryRowState state;
      state.id = id;
      state.record = record;
      state.audio_enabled = truth(record.value("has_audio", Json()));
      // The default speed is copied once, at insertion. Later changes of the default leave
      // existing rows alone.
      state.playback_rate = _default_playback_rate;
      beginInsertRows(QModelIndex(), target, target);
      _rows.insert(_rows.begin() + target, std::move(state));
      endInsertRows();
      continue;
    }
    if (found > target) {
      // The move is always upward, so target is the destination row Qt expects. A downward move
      // would need the position after the destination instead.
      beginMoveRows(QModelIndex(), found, found, QModelIndex(), target);
      HistoryRowState moved = std::move(_rows[static_cast<std::size_t>(found)]);
      _rows.erase(_rows.begin() + found);
      _rows.insert(_rows.begin() + target, std::move(moved));
      endMoveRows();
    }
    HistoryRowState& row = _rows[static_cast<std::size_t>(target)];
    // An unchanged record emits nothing and keeps an audio flag set through set_playback_state. A
    // changed record derives that flag anew from has_audio, while format, progress, speed and busy
    // state stay.
    if (row.record != record) {
      row.record = record;
      row.audio_enabled = truth(record.value("has_audio", Json()));
      const QModelIndex changed = index(target, 0);
      emit dataChanged(changed, changed, record_roles);
    }
  }
  _reindex();
}

// The map holds row positions, which inserts, removals and moves shift, so it has to be rebuilt
// after any of them.
void HistoryListModel::_reindex() {
  _row_by_id.clear();
  for (std::size_t row = 0; row < _rows.size(); ++row) _row_by_id[_rows[row].id] = static_cast<int>(row);
}

// Returns null for an empty or unknown id and leaves *row untouched then. The pointer goes into
// the _rows vector, so it must not be kept across a change of the rows.
const HistoryRowState* HistoryListModel::_row_for(const QString& item_id, int* row) const {
  if (item_id.isEmpty()) return nullptr;
  const auto found = _row_by_id.find(item_id);
  if (found == _row_by_id.end()) return nullptr;
  if (row) *row = found->second;
  return &_rows[static_cast<std::size_t>(found->second)];
}

QModelIndex HistoryListModel::index_for_id(const QString& item_id) const {
  int row = -1;
  if (!_row_for(item_id, &row)) return {};
  return index(row, 0);
}

QString HistoryListModel::export_format_for_id(const QString& item_id) const {
  const HistoryRowState* row = _row_for(item_id);
  if (!row || row->export_format.isEmpty()) return QStringLiteral("txt");
  return row->export_format;
}

// Returns true just for a real change; an unknown id and an equal value both give false. The value
// is trimmed and lowercased before the comparison, so " TXT " on a row set to "txt" emits nothing.
bool HistoryListModel::set_export_format(const QString& item_id, const QString& value) {
  int row = -1;
  if (!_row_for(item_id, &row)) return false;
  QString format = value.trimmed().toLower();
  if (format.isEmpty()) format = QStringLiteral("txt");
  HistoryRowState& state = _rows[static_cast<std::size_t>(row)];
  if (state.export_format == format) return false;
  state.export_format = format;
  emit dataChanged(index(row, 0), index(row, 0), {HISTORY_EXPORT_FORMAT_ROLE});
  return true;
}

bool HistoryListModel::set_export_busy(const QString& item_id, bool busy) {
  int row = -1;
  if (!_row_for(item_id, &row)) return false;
  HistoryRowState& state = _rows[static_cast<std::size_t>(row)];
  if (state.export_busy == busy) return false;
  state.export_busy = busy;
  emit dataChanged(index(row, 0), index(row, 0), {HISTORY_EXPORT_BUSY_ROLE});
  return true;
}

double HistoryListModel::playback_rate_for_id(const QString& item_id) const {
  const HistoryRowState* row = _row_for(item_id);
  if (!row) return _default_playback_rate;
  return normalize_history_playback_rate(row->playback_rate);
}

void HistoryListModel::set_default_playback_rate(double rate) {
  _default_playback_rate = normalize_history_playback_rate(rate);
}

bool HistoryListModel::set_playback_rate(const QString& item_id, double rate) {
  int row = -1;
  if (!_row_for(item_id, &row)) return false;
  // Normalised before the comparison, so two inputs that normalise to the same speed count as no
  // change.
  const double normalized = normalize_history_playback_rate(rate);
  HistoryRowState& state = _rows[static_cast<std::size_t>(row)];
  if (state.playback_rate == normalized) return false;
  state.playback_rate = normalized;
  emit dataChanged(index(row, 0), index(row, 0), {HISTORY_PLAYBACK_RATE_ROLE});
  return true;
}

// Collects the roles that really changed and announces them in one dataChanged, so a view repaints
// once per call. Returns false without a signal when the id is unknown or no value differs.
bool HistoryListModel::set_playback_state(const QString& item_id, const PlaybackChanges& changes) {
  int row = -1;
  if (!_row_for(item_id, &row)) return false;
  HistoryRowState& state = _rows[static_cast<std::size_t>(row)];
  QList<int> roles;
  for (const auto& [name, value] : changes) {
    if (name == QLatin1String("progress")) {
      const double progress = clamp_progress(value);
      if (progress == state.progress) continue;
      state.progress = progress;
      roles << HISTORY_PLAYBACK_PROGRESS_ROLE;
    } else if (name == QLatin1String("playing")) {
      const bool playing = truth(value);
      if (playing == state.playing) continue;
      state.playing = playing;
      roles << HISTORY_PLAYING_ROLE;
    } else if (name == QLatin1String("audio_enabled")) {
      const bool enabled = truth(value);
      if (enabled == state.audio_enabled) continue;
      state.audio_enabled = enabled;
      roles << HISTORY_AUDIO_ENABLED_ROLE;
    } else if (name == QLatin1String("playback_error")) {
      const QString error = loose_value::text_form(value);
      if (error == state.playback_error) continue;
      state.playback_error = error;
      roles << HISTORY_PLAYBACK_ERROR_ROLE;
    }
  }
  if (roles.isEmpty()) return false;
  emit dataChanged(index(row, 0), index(row, 0), roles);
  return true;
}

}  // namespace pv
