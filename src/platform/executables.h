#pragma once
#include <QString>

namespace pv::executables {
// Platform file name of a child program: "whisper-server.exe" and
// "whisper-server" both become "whisper-server" here.
QString executable_name(const QString& base);
}  // namespace pv::executables
