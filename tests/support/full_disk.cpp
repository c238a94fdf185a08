#include "support/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pv::testing {
namespace {

constexpr const char* FILLER = ".filler";

}  // namespace

FullDisk::~FullDisk() {
  if (!_folder.isEmpty()) ::umount2(QFile::encodeName(_folder).constData(), MNT_DETACH);
}

QString FullDisk::mount(const QString& folder) {
  if (!QDir().mkpath(folder)) return QStringLiteral("cannot create ") + folder;
  // Room for the folders a program makes, and little more.
  if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0)
    return QStringLiteral("cannot mount a filesystem here: ") + QString::fromLocal8Bit(std::strerror(errno));
  _folder = folder;
  return {};
}

void FullDisk::fill() {
  const QByteArray path = QFile::encodeName(QDir(_folder).filePath(FILLER));
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'f');
  // Blocks first, then single bytes for what is left of the last page.
  for (std::size_t size : {block.size(), std::size_t{1}})
    while (::write(fd, block.data(), size) > 0) {
    }
  ::fsync(fd);
  ::close(fd);
}

void FullDisk::free_space() { QFile::remove(QDir(_folder).filePath(FILLER)); }

}  // namespace pv::testing
