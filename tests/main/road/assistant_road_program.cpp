// The program itself, made to trust the certificate authority of the
// assistant-road test's loopback model host, as the in-process download
// tests make their clients trust it. Everything else is the program as built.
#include <QFile>

#include "core/net/http_sessions.h"

#define main parlovance_program_main
#include "main/main.cpp"
#undef main

int main(int argc, char** argv) {
  QFile authority(QStringLiteral(PV_ASSISTANT_ROAD_TRUSTED_CA));
  if (authority.open(QIODevice::ReadOnly)) pv::http_sessions::set_extra_trusted_ca_for_tests(authority.readAll());
  return parlovance_program_main(argc, argv);
}
