#pragma once
// A symbolic link planted at a path the code under test writes, leading to
// another file of the user's. Whatever the code does, that file must keep
// what it held; the path itself may end up a file of its own, or nothing.
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <utility>

namespace pv::testing {

// Gives a file to another user (nobody), as only root may; false when it
// could not. A link to it is then no longer the user's own way of keeping a
// file of theirs elsewhere.
inline bool give_to_another_user(const QString& path) {
  return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
}

class PlantedLink {
 public:
  // Creates victim with content (parents included) and a link to it at at.
  PlantedLink(const QString& at, const QString& victim, QByteArray content = "the user's own file\n")
      : _at(at), _victim(victim), _content(std::move(content)) {
    QDir().mkpath(QFileInfo(at).absolutePath());
    QDir().mkpath(QFileInfo(victim).absolutePath());
    QFile file(victim);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(_content);
    QFile::link(victim, at);
  }

  // The file the link led to holds exactly what it held.
  bool victim_intact() const {
    QFile file(_victim);
    return file.open(QIODevice::ReadOnly) && file.readAll() == _content;
  }
  // Something other than a link is at the path now, or nothing.
  bool replaced() const { return !QFileInfo(_at).isSymLink(); }
  const QString& path() const { return _at; }
  const QString& victim() const { return _victim; }

 private:
  QString _at;
  QString _victim;
  QByteArray _content;
};

}  // namespace pv::testing
