#include "core/mcp/relay_access.h"

#include <QDir>
#include <QFileInfo>
#include <mutex>

#include "core/config/runtime_settings.h"

namespace pv::relay_access {
namespace {

struct Registry {
  std::mutex lock;
  RelayFactory relay_factory;
  McpServer mcp_server;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void set_relay_factory(RelayFactory factory) {
  std::lock_guard guard(registry().lock);
  registry().relay_factory = std::move(factory);
}

RelayFactory relay_factory() {
  std::lock_guard guard(registry().lock);
  return registry().relay_factory;
}

void set_mcp_server(McpServer server) {
  std::lock_guard guard(registry().lock);
  registry().mcp_server = std::move(server);
}

McpServer mcp_server() {
  std::lock_guard guard(registry().lock);
  return registry().mcp_server;
}

QStringList app_command() {
  // On Linux the program runs itself in development too: no host program.
  // A bare name was found on PATH: the running executable is that file.
  const QString entry = runtime_settings::process_entry_path();
  if (!entry.contains('/')) return {QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()};
  return {QDir::cleanPath(QFileInfo(entry).absoluteFilePath())};
}

}  // namespace pv::relay_access
