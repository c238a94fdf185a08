// The stand-in application as a program, for relays that start it:
//   mcp_app_stand_in <socket path> <record file> <requests> [data...]
// Appends "launched" to the record file, answers <requests> request lines
// with {"ok": true, "data": {"answered": n}}, or with the given data objects
// in order (the last repeating), then ends (after 30 s at most).
#include <QFile>
#include <QThread>
#include <chrono>

#include "fakes/mcp_app_stand_in.h"

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  QFile record(QFile::decodeName(argv[2]));
  if (!record.open(QIODevice::WriteOnly | QIODevice::Append)) return 65;
  record.write("launched\n");
  record.close();
  const int wanted = std::atoi(argv[3]);
  std::vector<pv::fakes::StandInAnswer> script;
  for (int n = 1; n <= wanted; ++n) {
    const int given = std::min(n, argc - 4);
    script.push_back(
        pv::fakes::StandInAnswer::data(given > 0 ? pv::Json::parse(argv[3 + given]) : pv::Json{{"answered", n}}));
  }
  pv::fakes::McpAppStandIn app(QFile::decodeName(argv[1]), script);
  app.listen();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (static_cast<int>(app.requests().size()) < wanted && std::chrono::steady_clock::now() < give_up)
    QThread::msleep(10);
  return 0;
}
