#pragma once
// One history item written as a text export (plain, timed, SRT, WebVTT,
// JSON or DOCX) to a chosen path. Runs on an export worker: it reads only
// its arguments and checks the cancel flag before building, before writing
// and right before the finished file replaces the destination.
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

#include "core/common/json.h"

namespace pv::history_text_export {

// The six text formats, in menu order.
const QStringList& HISTORY_TEXT_EXPORT_FORMATS();

// cancelled answers whether the export was cancelled; asked at each of the
// three checks. Throws HistoryAudioExportCancelled when it says so,
// HistoryValueError "history_text_export_format_invalid" for a format that is
// none of the six, "history_subtitle_timestamps_missing" when a timed format
// comes out empty, and whatever the writers and the file system throw (the
// destination is then left as it was).
void _write_history_text_export(const Json& record, const QString& destination_path, const QString& export_format,
                                const QMap<QString, QString>& labels, const std::function<bool()>& cancelled,
                                const QString& generator_version);

}  // namespace pv::history_text_export
