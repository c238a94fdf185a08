#pragma once
// An exclusive flock on a lock file: the stand-in for named mutexes and
// semaphores. The kernel releases it when the holder closes the file or
// dies, so a crashed holder never leaves it taken. Each FileLock is its own
// open file description, so two of them conflict even inside one process.
#include <QString>
#include <memory>

namespace pv {

class FileLock {
 public:
  // Opens (creating, mode 0600) the lock file; throws std::system_error.
  explicit FileLock(const QString& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // One attempt that does not block: true when taken (or already held by
  // this object), false while another holder has it. Other failures throw
  // std::system_error.
  bool try_lock();
  // Gives the lock back; throws std::system_error when the kernel refuses.
  void unlock();
  bool held() const { return _held; }
  const QString& path() const { return _path; }

 private:
  QString _path;
  int _fd = -1;
  bool _held = false;
};

}  // namespace pv
