#pragma once
// The recognition server's own output, kept in the user's log folder so that
// its failures can be read after the fact: one file per launch, bounded in
// size (its newest lines kept), and the previous launch's file kept beside it.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <mutex>

namespace pv {

class ServerOutputLog {
 public:
  // File name of the current launch's log and of the one before it.
  static constexpr const char* FILENAME = "whisper-server.log";
  static constexpr const char* PREVIOUS_FILENAME = "whisper-server.log.1";
  // The log never grows past this; when it would, its older half goes.
  static constexpr std::int64_t MAX_BYTES = 1024 * 1024;

  // Starts the log of a new launch in folder: the file of the launch before
  // becomes the previous one (replacing the one before that). A folder that
  // cannot be written leaves the log silent; the server runs all the same.
  explicit ServerOutputLog(const QString& folder, std::int64_t max_bytes = MAX_BYTES);

  // One output line, with its line ending added. Never throws.
  void append(const QByteArray& line) noexcept;

  QString path() const { return _path; }

 private:
  void _keep_newest_half();

  const QString _path;
  const std::int64_t _max_bytes;
  std::mutex _lock;  // guards _file and _size
  QFile _file;
  std::int64_t _size = 0;
};

}  // namespace pv
