#pragma once
// Error kinds of the history store and its media. The code is the short
// text the callers compare ("empty_transcription", "history_item_not_found").
#include "core/common/error.h"

namespace pv {
// Refused values: empty texts, unusable recordings, bad export formats.
PV_DECLARE_ERROR(HistoryValueError);
// A history item that does not exist.
PV_DECLARE_ERROR(HistoryLookupError);
// A file-system failure (copying, moving, a missing file).
PV_DECLARE_ERROR(HistoryFileError);
}  // namespace pv
