#pragma once
// Helpers shared by the source files of AssistantModelManager.
#include <QString>
#include <cstdint>
#include <semaphore>

namespace pv::assistant_model_detail {

// Releases the operation lock (taken by the caller) when it goes out of scope.
class OperationLockGuard {
 public:
  explicit OperationLockGuard(std::binary_semaphore& lock) : _lock(lock) {}
  ~OperationLockGuard() { _lock.release(); }
  OperationLockGuard(const OperationLockGuard&) = delete;
  OperationLockGuard& operator=(const OperationLockGuard&) = delete;

 private:
  std::binary_semaphore& _lock;
};

// Absolute and cleaned, without resolving links.
QString absolute_path(const QString& path);
// Links resolved as far as the path exists; the rest kept lexically.
QString canonical_path(const QString& path);
// True when the canonical path lies inside (or is) the canonical folder,
// compared component by component.
bool lies_inside(const QString& canonical, const QString& canonical_folder);
// Creates the folder with its parents; std::system_error on failure.
void make_folders(const QString& folder);
// True when something (a dangling link included) is at path.
bool exists(const QString& path);
// Removes a file or link at path when there is one; std::system_error on failure.
void remove_file(const QString& path);
// rename(2): atomic replace; std::system_error on failure.
void replace_file(const QString& from, const QString& to);
// Free bytes for an unprivileged user on the volume holding folder.
std::int64_t free_space(const QString& folder);
// Copies source to a fresh file at target (what was there is replaced, a
// link never followed), then forces it to the disk.
void copy_file_synced(const QString& source, const QString& target);

}  // namespace pv::assistant_model_detail
