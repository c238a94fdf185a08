#pragma once
// A small filesystem that is already full, mounted over a folder for one
// test: files can still be opened, but no byte more can be written. It needs
// the right to mount (tests run as root in CI); elsewhere mount() says why
// not and the test skips.
#include <QString>

namespace pv::testing {

class FullDisk {
 public:
  FullDisk() = default;
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk();
  // Mounts an empty filesystem over folder (created if missing); "" on
  // success, else why it could not. fill() then takes its last byte.
  QString mount(const QString& folder);
  void fill();
  // Frees what fill() took, for a test that goes on once space is back.
  void free_space();

 private:
  QString _folder;
};

}  // namespace pv::testing
