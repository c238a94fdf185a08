#pragma once
// Statement helpers of the job repository: status sets always travel as
// bound parameters, one "?" each, in sorted order.
#include <QString>
#include <set>
#include <string>
#include <vector>

#include "core/history/sqlite_storage.h"

namespace pv::audio_file_job_sql {

// "?, ?, ?" for count placeholders.
inline std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Appends the statuses in ascending text order.
inline void bind_statuses(std::vector<SqlValue>& params, const std::set<QString>& statuses) {
  for (const QString& status : statuses) params.emplace_back(status);
}

}  // namespace pv::audio_file_job_sql
