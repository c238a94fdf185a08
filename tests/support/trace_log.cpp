/*
 * Reads the whole trace file, parses it line by line and returns the JSON objects that pass both
 * filters; a file that cannot be opened gives an empty list.
 */
#include "support/trace_log.h"

#include <QDir>
#include <QFile>

#include "core/diagnostics/diag_trace.h"

namespace pv::testing {

std::vector<Json> trace_records(std::string_view component, std::string_view event) {
  std::vector<Json> out;
  QFile file(QDir(diag_trace::trace_dir()).filePath(diag_trace::_TRACE_FILENAME));
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // Pieces that are not JSON objects, such as the empty one after the last newline, are skipped.
    const auto record = json::try_parse(line.trimmed().toStdString());
    if (!record || !record->is_object()) continue;
    if (!component.empty() && record->value("component", "") != component) continue;
    if (!event.empty() && record->value("event", "") != event) continue;
    out.push_back(*record);
  }
  return out;
}

}  // namespace pv::testing
