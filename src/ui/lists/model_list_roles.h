#pragma once
// Item-data roles of the model lists, shared by the list, its rows and the
// model tab, and the fixed row height the list computes its size from.
#include <QVariant>
#include <Qt>

namespace pv {

inline constexpr int MODEL_ID_ROLE = Qt::UserRole + 101;
inline constexpr int MODEL_INSTALLED_ROLE = Qt::UserRole + 102;
inline constexpr int MODEL_ACTIVE_ROLE = Qt::UserRole + 103;
inline constexpr int MODEL_DOWNLOADING_ROLE = Qt::UserRole + 104;
inline constexpr int MODEL_PROGRESS_ROLE = Qt::UserRole + 105;
inline constexpr int MODEL_ACTIVATING_ROLE = Qt::UserRole + 106;
inline constexpr int MODEL_DELETABLE_ROLE = Qt::UserRole + 107;
inline constexpr int MODEL_DELETING_ROLE = Qt::UserRole + 108;
inline constexpr int MODEL_DELETE_PROGRESS_ROLE = Qt::UserRole + 109;
inline constexpr int MODEL_DOWNLOAD_ERROR_ROLE = Qt::UserRole + 110;
inline constexpr int MODEL_SPEED_RATING_ROLE = Qt::UserRole + 111;
inline constexpr int MODEL_ACCURACY_RATING_ROLE = Qt::UserRole + 112;
inline constexpr int MODEL_SIZE_MIB_ROLE = Qt::UserRole + 113;
// True on the list's own section-header entries.
inline constexpr int MODEL_SECTION_ROLE = Qt::UserRole + 114;
inline constexpr int MODEL_SIZE_TEXT_ROLE = Qt::UserRole + 115;
// False where the build cannot fetch and verify the file: no Download then.
// Unset counts as true.
inline constexpr int MODEL_DOWNLOADABLE_ROLE = Qt::UserRole + 116;
// Why an installed model does not run (its server failed to start).
inline constexpr int MODEL_START_ERROR_ROLE = Qt::UserRole + 117;
// A running download's bytes, and that it stalled, shown under its title.
inline constexpr int MODEL_DOWNLOAD_TEXT_ROLE = Qt::UserRole + 118;
// An installed model's speed measured on this machine, in words, under its title.
inline constexpr int MODEL_MEASURED_SPEED_ROLE = Qt::UserRole + 119;

inline constexpr int MODEL_ROW_HEIGHT = 66;

// The truth of a role value: unset, null, false, 0 and "" are false.
inline bool role_flag(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return false;
  if (value.typeId() == QMetaType::QString) return !value.toString().isEmpty();
  return value.toBool();
}

}  // namespace pv
