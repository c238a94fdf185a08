#pragma once
// What the history page's source files share about a record they read.
#include "core/common/json.h"

namespace pv::history_page {

// A read that found nothing: not an object, or an empty one.
inline bool empty_record(const Json& record) { return !record.is_object() || record.empty(); }

}  // namespace pv::history_page
