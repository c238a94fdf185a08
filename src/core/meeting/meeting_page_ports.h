#pragma once
// What the meetings page reaches of the meeting road: the controller's list
// and commands behind a small interface, and the chart and report functions
// as callables, so the page can be driven by doubles.
#include <QByteArray>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "core/common/json.h"
#include "core/meeting/chart_render.h"
#include "core/meeting/export.h"

class QObject;

namespace pv {

// The meeting controller's calls that the page makes, on the UI thread.
class MeetingListPort {
 public:
  virtual ~MeetingListPort() = default;
  // Meeting records, newest first. Store failures throw.
  virtual Json list() = 0;
  // The id of a new imported meeting, queued for processing.
  virtual QString add_file(const QString& file_path) = 0;
  virtual void retry(const QString& meeting_id) = 0;
  // Deletes the meeting's row and folder.
  virtual void remove(const QString& meeting_id) = 0;
  // Calls slot on context's thread, always queued, after every change; the
  // change may happen on the meeting worker thread.
  virtual QMetaObject::Connection connect_changed(QObject* context, std::function<void()> slot) = 0;
};

// The chart module's drawing and the report builders.
struct MeetingReportFunctions {
  std::function<void(const Json& chart, const QString& meeting_title, const QString& path,
                     const chart_render::Badges& badges, bool english, bool for_export, bool dark)>
      render;
  std::function<std::vector<meeting_export::Section>(const Json& summary, const meeting_export::Labels& labels)>
      summary_lists;
  std::function<QByteArray(const Json& summary, const QStringList& chart_images, const meeting_export::Labels& labels)>
      build_meeting_pdf;
  std::function<QByteArray(const Json& summary, const std::vector<meeting_export::ChartImage>& charts,
                           const meeting_export::Labels& labels)>
      build_meeting_docx;
};

// The real chart module.
MeetingReportFunctions meeting_report_functions();

}  // namespace pv
