#include "core/meeting/meeting_page_ports.h"

namespace pv {

MeetingReportFunctions meeting_report_functions() {
  MeetingReportFunctions functions;
  functions.render = [](const Json& chart, const QString& meeting_title, const QString& path,
                        const chart_render::Badges& badges, bool english, bool for_export, bool dark) {
    chart_render::render(chart, meeting_title, path, badges, english, for_export, dark);
  };
  functions.summary_lists = [](const Json& summary, const meeting_export::Labels& labels) {
    return meeting_export::summary_lists(summary, labels);
  };
  functions.build_meeting_pdf = [](const Json& summary, const QStringList& chart_images,
                                   const meeting_export::Labels& labels) {
    return meeting_export::build_meeting_pdf(summary, chart_images, labels);
  };
  functions.build_meeting_docx = [](const Json& summary, const std::vector<meeting_export::ChartImage>& charts,
                                    const meeting_export::Labels& labels) {
    return meeting_export::build_meeting_docx(summary, charts, labels);
  };
  return functions;
}

}  // namespace pv
