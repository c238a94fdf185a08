#include "ui/audio_file/audio_file_jobs_widget.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <cmath>
#include <limits>

#include "core/export/export_common.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/painted_text.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"

namespace pv::audio_file_jobs_widget {
namespace {

std::optional<long long> truncated(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double cut = std::trunc(value);
  if (cut >= 9.2e18 || cut <= -9.2e18) return std::nullopt;
  return static_cast<long long>(cut);
}

// The whole seconds of a time-left value, or none when it cannot be read.
std::optional<long long> whole_seconds(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<unsigned long long>();
    if (unsigned_value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(unsigned_value);
  }
  if (value.is_number_float()) return truncated(value.get<double>());
  if (value.is_string()) {
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    if (text.isEmpty()) return 0;
    bool ok = false;
    const long long number = text.toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

}  // namespace

QString text_value(const Json& value) { return export_common::value_text(value); }

long long integer_value(const Json& value) {
  if (value.is_number_float()) return truncated(value.get<double>()).value_or(0);
  if (value.is_string()) {
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    bool ok = false;
    const long long number = text.toLongLong(&ok, 10);
    if (ok) return number;
    const double real = text.toDouble(&ok);
    return ok ? truncated(real).value_or(0) : 0;
  }
  if (value.is_number() || value.is_boolean()) return whole_seconds(value).value_or(0);
  return 0;
}

const Json& member(const Json& record, const char* key) { return json::member(record, key); }

QString format_eta(const Json& seconds) {
  const std::optional<long long> read = whole_seconds(seconds);
  if (!read) return {};
  const long long total = std::max<long long>(0, *read);
  if (total == 0) return {};
  const long long hours = total / 3600;
  const long long minutes = (total % 3600) / 60;
  const long long rest = total % 60;
  if (hours > 0) return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes, 2, 10, QLatin1Char('0'));
  if (minutes > 0) return QStringLiteral("%1 min %2 s").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1 s").arg(rest);
}

void answer_drag(QDropEvent* event, bool acceptable) {
  if (acceptable) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

QStringList _local_files_from_drop_event(const QDropEvent* event, const QStringList& allowed_extensions,
                                         bool check_exists) {
  QStringList paths;
  const QMimeData* data = event ? event->mimeData() : nullptr;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    // Used as given: on Linux a file name may begin or end with a space.
    const QString path = url.toLocalFile();
    if (path.isEmpty()) continue;
    const QString extension = setup_widgets::_split_extension(path).second.toLower();
    if (!allowed_extensions.isEmpty() && !allowed_extensions.contains(extension)) continue;
    if (check_exists && !QFileInfo(path).isFile()) continue;
    paths << path;
  }
  return paths;
}

QString export_format_label(const QString& format, const std::function<QString(const QString& key)>& translate) {
  const QString key = QStringLiteral("audio_file_export_") + format;
  const QString text = translate ? translate(key) : QString();
  return text.isEmpty() || text == key ? format.toUpper() : text;
}

QFont media_row_control_font(const QFont& font) {
  QFont copy(font);
  copy.setPixelSize(setup_card_metrics::MEDIA_ROW_CONTROL_FONT_SIZE);
  copy.setWeight(QFont::Bold);
  return copy;
}

void paint_audio_file_format_control(QPainter& painter, const QRectF& rect, const QFont& font, const QString& text,
                                     bool pressed) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF chip = rect.adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(theme::theme_qcolor(QStringLiteral("border_page_alt")), 1.0));
  painter.setBrush(
      theme::theme_qcolor(pressed ? QStringLiteral("surface_muted_pressed") : QStringLiteral("surface_page_alt")));
  painter.drawRoundedRect(chip, setup_card_metrics::CONTROL_CORNER_RADIUS, setup_card_metrics::CONTROL_CORNER_RADIUS);

  const QColor ink = theme::theme_qcolor(QStringLiteral("text_secondary"));
  painter.setFont(media_row_control_font(font));
  painter.setPen(ink);
  const QString label = (text.isEmpty() ? QStringLiteral("TXT") : text).toUpper();
  const QRectF text_room = chip.adjusted(7, 0, -14, 0);
  painter.drawText(text_room, Qt::AlignCenter, label);
  painted_text::report(painted_text::painted_widget(painter), label, painter.fontMetrics(), text_room);

  const QPointF anchor(chip.right() - 8.0, chip.center().y() + 0.5);
  QPen chevron(ink, 1.2, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(chevron);
  painter.drawLine(QPointF(anchor.x() - 2.5, anchor.y() - 1.5), QPointF(anchor.x(), anchor.y() + 1.5));
  painter.drawLine(QPointF(anchor.x(), anchor.y() + 1.5), QPointF(anchor.x() + 2.5, anchor.y() - 1.5));
  painter.restore();
}

}  // namespace pv::audio_file_jobs_widget

namespace pv {

AudioFileAddButton::AudioFileAddButton(QWidget* parent) : QPushButton(parent) {
  setText(QString());
  setAccessibleName(QStringLiteral("+"));
}

void AudioFileAddButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QColor color = theme::theme_qcolor(isDown() ? QStringLiteral("accent_pressed") : QStringLiteral("accent"));
  painter.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPointF c = QRectF(rect()).center();
  painter.drawLine(QPointF(c.x() - PLUS_HALF_LENGTH, c.y()), QPointF(c.x() + PLUS_HALF_LENGTH, c.y()));
  painter.drawLine(QPointF(c.x(), c.y() - PLUS_HALF_LENGTH), QPointF(c.x(), c.y() + PLUS_HALF_LENGTH));
}

void AudioFileStaticTitleLabel::mousePressEvent(QMouseEvent* event) { event->accept(); }

void AudioFileStaticTitleLabel::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

}  // namespace pv
