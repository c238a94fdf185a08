#pragma once
// The product version: settled once, first thing at process start, and the
// only version source of the program.
#include <QString>
#include <optional>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv::app_version {

inline constexpr const char* PRODUCT_RELEASE_FILENAME = "product-release.json";
inline constexpr const char* EMPTY_VERSION_MESSAGE = "Parlovance product version is empty";

// Where the version comes from: the packaged build's embedded record, or the
// product-release.json file at the project root.
struct Sources {
  bool packaged = false;
  std::optional<Json> embedded_record;
  QString project_root;
};

// The sources of this process.
Sources process_sources();
// Reads the version from the sources; throws pv::Error on a missing key,
// an unreadable or invalid file, or a blank version. Nothing is defaulted.
QString read_version(const Sources& sources);

// Settles the process's version (once); throws what read_version throws.
void settle();
// The settled version; settles it first when that has not happened yet.
const QString& APP_VERSION();

}  // namespace pv::app_version
