// The program's request child, trusting also the certificate authority in
// the file PV_TRUSTED_CA_FILE names, as the in-process clients of the tests
// trust it: tests send requests through the child to loopback HTTPS stand-ins.
#include <QFile>
#include <cstdlib>
#include <cstring>

#include "core/net/child_http.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], pv::child_http::CHILD_SWITCH) != 0) return 64;
  if (const char* path = std::getenv("PV_TRUSTED_CA_FILE")) {
    QFile authority(QString::fromLocal8Bit(path));
    if (!authority.open(QIODevice::ReadOnly)) return 66;
    pv::http_sessions::set_extra_trusted_ca_for_tests(authority.readAll());
  }
  return pv::child_http::run_child();
}
