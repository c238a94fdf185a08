#pragma once
// Helpers shared by the source files of ModelManager.
#include <QString>
#include <cstdint>
#include <optional>
#include <system_error>

#include "core/common/json.h"
#include "core/common/loose_value.h"
#include "core/models/model_manager.h"

namespace pv::model_manager::detail {

// dir + "/" + name.
QString join(const QString& dir, const QString& name);
// Absolute and cleaned ("." and ".." resolved, no double separators).
QString absolute(const QString& path);
// stat() following links; nullopt with error set on failure.
std::optional<FileStatus> stat_path(const QString& path, std::error_code& error, bool* regular_file = nullptr);
// A stored value as stripped text ("" for null, false, 0 and empties).
QString trimmed_text(const Json& value);
// A stored value as an integer; empties and unreadable values give fallback.
std::int64_t int_or(const Json& value, std::int64_t fallback);

// The values of a name-indexed object as a list, in index order.
Json entry_list(const Json& entries_by_name);

}  // namespace pv::model_manager::detail
