#pragma once
// What the audio-file job list shares: the job status sets, the role under
// which a row carries its job, the panel's timing and spacing, the time-left
// text, the reader of dragged local files, the header's add button and title
// label, and the plain format chip that the history rows paint too.
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>

#include "core/common/json.h"

class QDropEvent;
class QPainter;

namespace pv {

// A job record as a list row holds it under JOB_DATA_ROLE.
struct AudioFileJobRecord {
  Json value = Json::object();
};

}  // namespace pv

Q_DECLARE_METATYPE(pv::AudioFileJobRecord)

namespace pv::audio_file_jobs_widget {

// The job is being worked on: its row shows progress.
inline const QSet<QString> ACTIVE_JOB_STATUSES = {QStringLiteral("preparing"), QStringLiteral("transcribing")};
// The job ended without a result and can be started again.
inline const QSet<QString> RETRYABLE_JOB_STATUSES = {QStringLiteral("interrupted"), QStringLiteral("failed"),
                                                     QStringLiteral("canceled")};
// The job's export format can still change: ready and queued plus every
// retryable status.
inline const QSet<QString> EDITABLE_JOB_OPTION_STATUSES =
    QSet<QString>{QStringLiteral("ready"), QStringLiteral("queued")}.unite(RETRYABLE_JOB_STATUSES);

// The display record of a row; its job id lies one role below.
inline constexpr int JOB_DATA_ROLE = Qt::UserRole + 1;

inline constexpr int AUDIO_FILE_ERROR_DISPLAY_MS = 8000;
inline constexpr int JOBS_SCROLLBAR_SHIFT = 3;
inline constexpr int MEDIA_LIST_HEADER_GAP = 16;

// Text form of a loose value: null, "", 0, false and empty containers give "".
QString text_value(const Json& value);
// A whole number, the fraction cut toward zero; null, "", 0, false and
// unreadable values give 0.
long long integer_value(const Json& value);
// record[key]; a shared null when absent or record is no object.
const Json& member(const Json& record, const char* key);

// Accepts the proposed action of an acceptable drag or drop, ignores any
// other.
void answer_drag(QDropEvent* event, bool acceptable);

// The time left of a running job ("1 h 02 min", "2 min 05 s", "59 s"), or
// "" when there is nothing to show.
QString format_eta(const Json& seconds);

// The local file paths of a drag or drop, in order, duplicates kept, each
// exactly as given (a name may begin or end with a space). An empty allowed
// list accepts every extension; check_exists keeps existing regular files
// only.
QStringList _local_files_from_drop_event(const QDropEvent* event, const QStringList& allowed_extensions = {},
                                         bool check_exists = true);

// The short label of an export format, one for every chip and menu that
// names it: its interface text ("audio_file_export_<format>") when the tables
// have one, else the format upper-cased ("opus" reads OPUS).
QString export_format_label(const QString& format, const std::function<QString(const QString& key)>& translate);

// A copy of font at the row controls' size, bold.
QFont media_row_control_font(const QFont& font);
// The plain export format chip (one look, plus a pressed fill); leaves the
// painter's state as it found it.
void paint_audio_file_format_control(QPainter& painter, const QRectF& rect, const QFont& font, const QString& text,
                                     bool pressed = false);

}  // namespace pv::audio_file_jobs_widget

namespace pv {

// The list header's "+" button; the window style sheet draws its frame.
class AudioFileAddButton : public QPushButton {
  Q_OBJECT

 public:
  static constexpr double PLUS_HALF_LENGTH = 8.5;
  explicit AudioFileAddButton(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The list header's title. It swallows clicks, so a click on the title
// neither moves the window nor takes the focus.
class AudioFileStaticTitleLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace pv
