#pragma once
// Modes of the files and folders under the trace folder. They hold paths,
// error texts and stack traces of the user's sessions: readable by the user
// only.
#include <sys/stat.h>
#include <sys/types.h>

#include <QString>

namespace pv::diag_files {

inline constexpr mode_t FILE_MODE = 0600;
inline constexpr mode_t FOLDER_MODE = 0700;

// open(2) of a diagnostics file: created with FILE_MODE, and an existing
// file with a wider mode narrowed to it. Only a regular file is opened:
// whatever else is planted at the name (a link, FIFO, folder) is set aside
// first. -1 with errno set on failure. With opened, the open file's
// status (its size) is stored there.
int open_file(const QString& path, int flags, struct stat* opened = nullptr) noexcept;

// Appends bytes to the diagnostics file at path (opened as open_file does);
// false when it cannot be opened or written.
bool append(const QString& path, const QByteArray& bytes) noexcept;

// Appends bytes to name in folder, making the folder first when it is
// missing. The folder last made is remembered, so that a line of a trace
// written many times during the start costs an open, a write and a close.
bool append_in_folder(const QString& folder, const QString& name, const QByteArray& bytes) noexcept;

// The local time now as "yyyy-MM-dd HH:mm:ss.zzz", made without Qt's time
// zone and locale machinery (its first use costs the start a tenth of a
// millisecond).
QByteArray local_stamp();

// Narrows a folder of our own to FOLDER_MODE; false when it cannot.
bool narrow_folder(const QString& path) noexcept;

}  // namespace pv::diag_files
