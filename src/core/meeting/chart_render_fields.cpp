// Chart record fields for drawing.
#include "core/meeting/chart_render_fields.h"

#include "core/common/json_writer.h"
#include "core/meeting/chart_render.h"

namespace pv::chart_render::fields {
namespace {

// Gives typed access to chart record fields and throws ChartRenderError when one is absent or of
// the wrong type. A key present with null counts as found here, and the callers decide what null
// means. The references returned point into the record, which must outlive them.
const Json& field(const Json& record, std::string_view key) {
  if (record.is_object()) {
    if (const auto it = record.find(key); it != record.end()) return *it;
  }
  throw ChartRenderError("missing_chart_field", "chart field missing: " + std::string(key));
}

}  // namespace

QString text(const Json& record, std::string_view key) {
  const Json& v = field(record, key);
  if (v.is_null()) return {};
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_number_integer()) return QString::fromStdString(v.dump());
  if (v.is_number_float()) return QString::fromStdString(json_writer::python_float_repr(v.get<double>()));
  // Booleans, lists and objects end up here.
  throw ChartRenderError("invalid_chart_field", "chart field is not text: " + std::string(key));
}

QString unit(const Json& chart) { return text(chart, "unit"); }

const Json& items(const Json& chart) {
  const Json& v = field(chart, "items");
  if (!v.is_array()) throw ChartRenderError("invalid_chart_field", "chart field is not a list: items");
  return v;
}

double value(const Json& item) {
  const Json& v = field(item, "value");
  // Null and numeric text such as "12" are refused too, so neither is drawn as a zero or silently
  // converted.
  if (!v.is_number()) throw ChartRenderError("invalid_chart_value", "chart value is not a number");
  return v.get<double>();
}

}  // namespace pv::chart_render::fields
