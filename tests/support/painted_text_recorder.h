#pragma once
// Collects what painters report through the painted-text seam while it
// lives; the seam is left without a listener afterwards.
#include <QStringList>
#include <vector>

#include "ui/foundations/painted_text.h"

namespace pv::testing {

class PaintedTextRecorder {
 public:
  PaintedTextRecorder() {
    painted_text::set_listener([this](const painted_text::Report& report) { reports.push_back(report); });
  }
  ~PaintedTextRecorder() { painted_text::set_listener({}); }
  PaintedTextRecorder(const PaintedTextRecorder&) = delete;
  PaintedTextRecorder& operator=(const PaintedTextRecorder&) = delete;

  QStringList texts() const {
    QStringList out;
    for (const painted_text::Report& report : reports) out << report.text;
    return out;
  }
  // The reports whose text does not fit the room they were given and that
  // are not elided on purpose.
  QStringList cut() const {
    QStringList out;
    for (const painted_text::Report& report : reports) {
      const bool fits =
          report.needed_width <= report.room.width() + 1 && report.needed_height <= report.room.height() + 1;
      if (!fits && !report.elided_on_purpose) out << report.text;
    }
    return out;
  }

  std::vector<painted_text::Report> reports;
};

}  // namespace pv::testing
