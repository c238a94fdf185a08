#pragma once
// Export of one history recording: a WAV copy, or a conversion by the media
// converter into a compressed format. Runs on the caller's thread, can be
// cancelled from another thread, never leaves a partial target, and replaces
// the target in one step at the end.
#include <QString>
#include <QStringList>
#include <atomic>

#include "core/common/error.h"
#include "core/crash/monitored_operation.h"

namespace pv {

// The user cancelled; reported as "cancelled", not as a failure.
class HistoryAudioExportCancelled : public Error, public monitored_operation::CancelledMarker {
 public:
  HistoryAudioExportCancelled() : Error("history_audio_export_cancelled") {}
  std::string class_name() const override { return "HistoryAudioExportCancelled"; }
};
// The converter failed: its standard-error text (or "history_audio_export_failed")
// with attributes {"parlovance_diagnostics": {"returncode", "phase"}}.
PV_DECLARE_ERROR(HistoryAudioExportError);
// The converter ran past its time limit.
PV_DECLARE_ERROR(HistoryAudioExportTimeout);

namespace history_export {

// Accepted formats, in menu order.
const QStringList& HISTORY_AUDIO_EXPORT_FORMATS();
inline constexpr qint64 HISTORY_EXPORT_COPY_CHUNK_BYTES = 1048576;
inline constexpr double HISTORY_EXPORT_PROCESS_TIMEOUT_SECONDS = 300.0;

struct ExportOptions {
  QString converter_path;  // empty: the media converter of the runtime
  double timeout_seconds = HISTORY_EXPORT_PROCESS_TIMEOUT_SECONDS;
};

// Throws HistoryValueError("history_audio_export_format_invalid"),
// HistoryFileError("file_not_found") for a missing source or converter,
// HistoryAudioExportCancelled, HistoryAudioExportTimeout,
// HistoryAudioExportError, and file-system errors of the copy.
void export_history_audio(const QString& source_path, const QString& target_path, const QString& export_format,
                          const std::atomic<bool>* cancel_event = nullptr, const ExportOptions& options = {});

}  // namespace history_export
}  // namespace pv
