#pragma once
#include <QString>
#include <QStringList>

namespace pv::executables {
// Platform file name of a child program: "whisper-server.exe" and
// "whisper-server" both become "whisper-server" here.
QString executable_name(const QString& base);
// Where a file that ships with the program (the playback module, the
// clipboard keeper) may be, most likely first: the program's own folder (a
// build tree, a copied program), then the installed layout's library folder.
QStringList companion_candidates(const QString& name);
}  // namespace pv::executables
