#include "painted_text.h"

namespace pv::painted_text {
namespace {

Listener& listener() {
  static Listener current;
  return current;
}

}  // namespace

void set_listener(Listener next) { listener() = std::move(next); }

bool has_listener() { return static_cast<bool>(listener()); }

void report(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room,
            bool elided_on_purpose) {
  if (!listener() || text.isEmpty()) return;
  listener()(Report{widget, text, room.toAlignedRect(), metrics.horizontalAdvance(text), elided_on_purpose});
}

}  // namespace pv::painted_text
