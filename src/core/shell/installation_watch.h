#pragma once
// Notices that the program's own installation changed under it while it
// runs: its executable replaced by another file (an upgrade) or gone (a
// removal). The executable and its folder are watched through inotify;
// check() reads them again at any other moment.
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <sys/types.h>

namespace pv {

class InstallationWatch : public QObject {
  Q_OBJECT
 public:
  enum class Change { none, replaced, removed };

  // A package manager writes a file in several steps (a new name, then a
  // rename over the old): the file is read once events have stopped.
  static constexpr int SETTLE_MS = 1000;

  // exe: the path the running image was started from.
  explicit InstallationWatch(const QString& exe, QObject* parent = nullptr);

  Change change() const { return _change; }
  const QString& executable() const { return _exe; }
  // Reads the path again; emits changed when what it holds is new.
  void check();

 signals:
  void changed(pv::InstallationWatch::Change change);

 private:
  void _watch();

  QString _exe;
  dev_t _device = 0;
  ino_t _inode = 0;
  bool _known = false;
  Change _change = Change::none;
  QFileSystemWatcher _watcher;
  QTimer _settle;
};

// How a change is told: its text and, for an upgrade, the answers of the
// restart question; a removal has none, it passes by before the quit. The
// key names the text in the trace.
struct InstallationNotice {
  QString key;
  QString text;
  QString restart;
  QString keep;
};
InstallationNotice installation_notice(InstallationWatch::Change change,
                                       const std::function<QString(const QString& key)>& translate);

}  // namespace pv
