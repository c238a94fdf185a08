/*
 * Tells a changed installation by comparing two identities: the device and inode of the running
 * image, taken once in the constructor, and those the executable's path holds now. File events do
 * not read the path; they restart one single-shot timer, and check() runs when it ends or when
 * called directly. check() renews the watches before it reports, and emits changed only when the
 * outcome differs from the stored one.
 */
#include "core/shell/installation_watch.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "core/diagnostics/diag_trace.h"

namespace pv {

namespace {

constexpr const char* COMPONENT = "installation";

const char* change_name(InstallationWatch::Change change) {
  switch (change) {
    case InstallationWatch::Change::replaced: return "replaced";
    case InstallationWatch::Change::removed: return "removed";
    case InstallationWatch::Change::none: break;
  }
  return "none";
}

}  // namespace

InstallationWatch::InstallationWatch(const QString& exe, QObject* parent) : QObject(parent), _exe(exe) {
  // The running image itself, which the kernel keeps while the path moves on.
  struct stat running {};
  // stat follows this link to the image being run, even after its path was renamed over. If it
  // fails, _known stays false and check() does nothing.
  if (::stat("/proc/self/exe", &running) == 0) {
    _device = running.st_dev;
    _inode = running.st_ino;
    _known = true;
  }
  _settle.setSingleShot(true);
  _settle.setInterval(SETTLE_MS);
  connect(&_settle, &QTimer::timeout, this, &InstallationWatch::check);
  // start() on a running timer begins the interval again, so a burst of events ends in one
  // check().
  const auto later = [this](const QString&) { _settle.start(); };
  connect(&_watcher, &QFileSystemWatcher::fileChanged, this, later);
  connect(&_watcher, &QFileSystemWatcher::directoryChanged, this, later);
  _watch();
}

void InstallationWatch::_watch() {
  // A path whose file was renamed over or deleted drops out of the watcher.
  QStringList paths;
  // The folder is watched as well because a missing file cannot be: the folder's event tells when
  // a new executable appears.
  for (const QString& p : {_exe, QFileInfo(_exe).absolutePath()})
    if (QFileInfo::exists(p) && !_watcher.files().contains(p) && !_watcher.directories().contains(p)) paths << p;
  if (!paths.isEmpty()) _watcher.addPaths(paths);
}

void InstallationWatch::check() {
  if (!_known || _exe.isEmpty()) return;
  struct stat now {};
  Change seen = Change::none;
  // Other errors, such as a refused access, do not prove a removal, so the last outcome stands.
  if (::stat(QFile::encodeName(_exe).constData(), &now) != 0)
    seen = errno == ENOENT || errno == ENOTDIR ? Change::removed : _change;
  else if (now.st_dev != _device || now.st_ino != _inode)
    seen = Change::replaced;
  _watch();
  if (seen == _change) return;
  _change = seen;
  diag_trace::trace_event(COMPONENT, "installation.changed",
                          Json{{"change", change_name(seen)}, {"executable", _exe}});
  emit changed(seen);
}

InstallationNotice installation_notice(InstallationWatch::Change change,
                                       const std::function<QString(const QString& key)>& translate) {
  if (change == InstallationWatch::Change::removed) {
    const QString key = QStringLiteral("installation_removed_notice");
    return {key, translate(key), {}, {}};
  }
  const QString key = QStringLiteral("installation_replaced_notice");
  return {key, translate(key), translate(QStringLiteral("overlay_restart_app")),
          translate(QStringLiteral("meeting_ready_no"))};
}

}  // namespace pv
