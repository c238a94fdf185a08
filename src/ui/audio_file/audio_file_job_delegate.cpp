/*
 * Holds the layout, hit-testing and text half of the job card delegate. The rectangles are derived
 * from the item's rectangle on demand, and painting and hit-testing use the same functions, so
 * what is drawn and what can be clicked stay in step. What a card offers follows from the status
 * in its job record, read afresh from the model index at each call. The controls are chained from
 * the right edge leftwards, and the text takes the room that remains.
 */
#include "ui/audio_file/audio_file_job_delegate.h"

#include <QDir>
#include <QFontMetrics>

#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/lists/list_painting.h"

namespace pv {

using audio_file_jobs_widget::integer_value;
using audio_file_jobs_widget::member;
using audio_file_jobs_widget::text_value;
using namespace setup_card_metrics;

namespace {

// Limits the value to 0..100, so that a stored 130 shows as 100% and cannot draw the ring past a
// full turn.
int progress_of(const Json& job) {
  return static_cast<int>(std::clamp<long long>(integer_value(member(job, "progress")), 0, 100));
}

QString status_of(const Json& job) { return text_value(member(job, "status")); }

// The last component of a path; slash, backslash and a drive letter split.
QString last_component(const QString& path) {
  QString rest = path;
  if (rest.size() >= 2 && rest[1] == u':' && rest[0].isLetter()) rest = rest.mid(2);
  // With no separator both searches give -1, and the cut at 0 keeps the whole name: "C:clip.wav"
  // loses its drive letter and gives "clip.wav". A path that ends in a separator gives an empty
  // string.
  const qsizetype cut = std::max(rest.lastIndexOf(u'/'), rest.lastIndexOf(u'\\'));
  return rest.mid(cut + 1);
}

}  // namespace

AudioFileJobDelegate::AudioFileJobDelegate(QObject* parent) : QStyledItemDelegate(parent) {
  // Loaded once for the delegate's life; if the file cannot be read the pixmap stays null and the
  // icon is left out when painting.
  _download_pixmap = QPixmap(QDir(list_painting::list_assets_dir()).absoluteFilePath(QStringLiteral("update.png")));
}

QSize AudioFileJobDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return QSize(0, ROW_HEIGHT);
}

QFont AudioFileJobDelegate::_font(const QFont& base_font, int pixel_size, QFont::Weight weight) {
  QFont font(base_font);
  font.setPixelSize(pixel_size);
  font.setWeight(weight);
  return font;
}

Json AudioFileJobDelegate::job(const QModelIndex& index) {
  const QVariant data = index.data(audio_file_jobs_widget::JOB_DATA_ROLE);
  // A row without a record, or with one that is not an object, gives an empty object, so callers
  // can look up members without checking first.
  if (!data.canConvert<AudioFileJobRecord>()) return Json::object();
  Json record = data.value<AudioFileJobRecord>().value;
  return record.is_object() ? record : Json::object();
}

QString AudioFileJobDelegate::title_text(const QModelIndex& index) const {
  // Kept in a named local because the reference taken next may point into it.
  const Json record = job(index);
  const Json& result = member(record, "result");
  QString title = text_value(member(record, "source_name"));
  if (title.isEmpty()) title = text_value(member(result, "source_name"));
  title = title.trimmed();
  if (title.isEmpty()) title = last_component(text_value(member(record, "source_value")).trimmed());
  return title.isEmpty() ? QStringLiteral("\u2014") : title;
}

QRectF AudioFileJobDelegate::row_rect(const QRectF& rect) const {
  // The half pixels put a one-pixel outline on pixel centres. Half the gap is cut off above and
  // below, so two neighbouring cards are one full gap apart. An item from x = 0 to 400 gives a
  // card from 0.5 to 393.5.
  return rect.adjusted(0.5, LIST_CARD_GAP / 2.0, -(ROW_RIGHT_MARGIN + 0.5), -LIST_CARD_GAP / 2.0);
}

namespace {
QRectF centred_on(double left, double cy, double width, double height) {
  return QRectF(left, cy - height / 2.0, width, height);
}
}  // namespace

QRectF AudioFileJobDelegate::action_rect(const QRectF& rect) const {
  const QRectF card = row_rect(rect);
  return centred_on(card.left() + 8.0, card.center().y(), ACTION_SIZE, ACTION_SIZE);
}

QRectF AudioFileJobDelegate::remove_rect(const QRectF& rect) const {
  const QRectF card = row_rect(rect);
  // This is the anchor of the right-hand chain: download is placed from it, the format chip from
  // download and the end of the text from the chip. Moving it moves them all.
  return centred_on(card.right() - MEDIA_ROW_ACTION_EDGE_PADDING - REMOVE_SIZE, card.center().y(), REMOVE_SIZE,
                    REMOVE_SIZE);
}

QRectF AudioFileJobDelegate::download_rect(const QRectF& rect) const {
  const QRectF remove = remove_rect(rect);
  return centred_on(remove.left() - MEDIA_ROW_ACTION_GAP - ACTION_SIZE, remove.center().y(), ACTION_SIZE, ACTION_SIZE);
}

QRectF AudioFileJobDelegate::format_option_rect(const QRectF& rect) const {
  const QRectF download = download_rect(rect);
  return centred_on(download.left() - FORMAT_DOWNLOAD_GAP - FORMAT_OPTION_WIDTH, download.center().y(),
                    FORMAT_OPTION_WIDTH, OPTION_HEIGHT);
}

QRectF AudioFileJobDelegate::action_icon_rect(const QRectF& rect) {
  const QPointF c = rect.center();
  const double half = MEDIA_ROW_CONTROL_SIZE / 2.0;
  return QRectF(c.x() - half, c.y() - half, MEDIA_ROW_CONTROL_SIZE, MEDIA_ROW_CONTROL_SIZE);
}

std::pair<QRectF, QRectF> AudioFileJobDelegate::text_rects(const QRectF& rect) const {
  const double left = action_rect(rect).right() + 12.0;
  // Keeps the text at least 30 px wide in a very narrow list, where it then runs under the chip
  // instead of getting a negative width.
  const double right = std::max(left + 30.0, format_option_rect(rect).left() - 8.0);
  // The two lines span 22 + 15 = 37 px, so starting 18.5 px above the centre centres them as a
  // block.
  const double top = row_rect(rect).center().y() - 18.5;
  return {QRectF(left, top, right - left, 18.0), QRectF(left, top + 22.0, right - left, 15.0)};
}

bool AudioFileJobDelegate::download_enabled_for_job(const Json& job) {
  const QString status = status_of(job);
  if (status == QLatin1String("completed")) return true;
  // A canceled job can be downloaded only if it has a checkpoint; for other unfinished statuses
  // the answer is no.
  return status == QLatin1String("canceled") && !text_value(member(job, "has_checkpoint")).isEmpty();
}

bool AudioFileJobDelegate::options_editable_for_job(const Json& job) {
  return audio_file_jobs_widget::EDITABLE_JOB_OPTION_STATUSES.contains(status_of(job));
}

QString AudioFileJobDelegate::action_kind_for_job(const Json& job) {
  const QString status = status_of(job);
  if (status == QLatin1String("ready") || audio_file_jobs_widget::RETRYABLE_JOB_STATUSES.contains(status))
    return QStringLiteral("play");
  // Tested before the active statuses, so a waiting job shows a pause button and not a ring,
  // whether or not that set lists it too.
  if (status == QLatin1String("queued")) return QStringLiteral("pause");
  if (audio_file_jobs_widget::ACTIVE_JOB_STATUSES.contains(status)) return QStringLiteral("progress");
  return {};
}

int AudioFileJobDelegate::progress_span_for_job(const Json& job) {
  if (status_of(job) == QLatin1String("queued")) return 0;
  // A full turn is 360 * 16 = 5760 units: 25% gives -1440, a quarter turn. The cast cuts towards
  // zero, so 1% gives -57.
  return static_cast<int>(-5760.0 * std::max(0.0, progress_of(job) / 100.0));
}

QString AudioFileJobDelegate::action_at(const QModelIndex& index, const QRectF& rect, const QPointF& point) const {
  const Json record = job(index);
  const QString kind = action_kind_for_job(record);
  if (!kind.isEmpty() && action_rect(rect).contains(point))
    return kind == QLatin1String("progress") ? QStringLiteral("pause") : kind;
  if (download_enabled_for_job(record) && download_rect(rect).contains(point)) return QStringLiteral("download");
  return {};
}

QString AudioFileJobDelegate::option_kind_at(const QModelIndex& index, const QRectF& rect, const QPointF& point) const {
  if (options_editable_for_job(job(index)) && format_option_rect(rect).contains(point)) return QStringLiteral("format");
  return {};
}

QString AudioFileJobDelegate::elided_title(const QModelIndex& index, const QFont& base_font, double width) const {
  // Must be the font that paint() sets for the title, or the text is cut for the wrong width.
  const QFontMetrics metrics(_font(base_font, 12, QFont::ExtraBold));
  // Cutting in the middle keeps both the start of the name and its extension readable.
  return metrics.elidedText(title_text(index), Qt::ElideMiddle, std::max(1, static_cast<int>(width)));
}

QString AudioFileJobDelegate::subtitle_text(const QModelIndex& index) const {
  const Json record = job(index);
  const QString status = status_of(record);
  const int progress = progress_of(record);
  static const QString separator = QStringLiteral(" \u00b7 ");
  // Outside the active statuses the line is the prepared status text, or the raw status if there
  // is none; a job canceled at 40% gets " · 40%" added. An active job shows its percentage,
  // followed by the remaining time when that is known.
  if (!audio_file_jobs_widget::ACTIVE_JOB_STATUSES.contains(status)) {
    const QString text = record.contains("_ui_status_text") ? text_value(record["_ui_status_text"]) : status;
    if (status == QLatin1String("canceled") && progress > 0) return text + separator + QString::number(progress) + '%';
    return text;
  }
  const QString percent = QString::number(progress) + '%';
  const QString eta = audio_file_jobs_widget::format_eta(member(record, "eta_seconds"));
  if (eta.isEmpty()) return percent;
  const QString prefix = text_value(member(record, "_ui_eta_prefix")).trimmed();
  return (percent + separator + prefix + ' ' + eta).trimmed();
}

}  // namespace pv
