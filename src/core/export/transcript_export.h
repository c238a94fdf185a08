#pragma once
// The structured JSON transcript ("parlovance.transcript" version 1) and the
// one call that stores any finished export on disk.
#include <QByteArray>
#include <QString>
#include <functional>

#include "core/export/export_common.h"

namespace pv::transcript_export {

inline constexpr char TRANSCRIPT_JSON_SCHEMA[] = "parlovance.transcript";
inline constexpr int TRANSCRIPT_JSON_SCHEMA_VERSION = 1;

// The transcript as a JSON document for other programs, ending with one line
// feed: generator, export time, source, the transcription with ordered and
// time-normalised segments and word timings, and for a translation the
// translation beside the spoken-language side.
QString build_structured_transcript_json(const ExportTranscript& transcript, const QString& generator_version = {},
                                         const QString& source_type = QStringLiteral("file"));

// Stores content at destination_path (relative to the working folder; the
// folder chain is created): a ".parlovance-export-" temporary file in the
// same folder, fsync, then one rename over the destination. before_replace
// runs right before the rename; whatever it throws aborts the export with
// the destination untouched. Failures throw pv::Error ("atomic_write_failed"
// with the OS error number, or "encoding_error" for text that is not valid
// Unicode); no temporary file is left behind.
void write_export_file(const QString& destination_path, const QByteArray& content,
                       const std::function<void()>& before_replace = {});
// Text is stored as UTF-8 without a byte-order mark, line ends unchanged.
void write_export_file(const QString& destination_path, const QString& content,
                       const std::function<void()>& before_replace = {});

}  // namespace pv::transcript_export
