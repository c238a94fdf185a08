// GoogleTest main with one offscreen QApplication for the whole binary.
// Before anything else runs, HOME, the XDG folders, the data-folder
// variables and TMPDIR point into a private folder of this run, so a test
// that forgets its fixture still cannot reach the real ones. Every lookup of
// an interface text is checked for a text in all five languages.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "core/crash/desktop_observability.h"
#include "core/engine/vulkan_probe_child.h"
#include "support/text_lookup_check.h"
#include "ui/app_picker/icon_read_child.h"

namespace {

std::string make_private_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
  std::string pattern = base + "/pvt-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    pattern = "/tmp/pvt-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
  }
  return pattern;
}

void point_user_folders_at(const std::string& root) {
  const struct {
    const char* name;
    const char* sub;
  } folders[] = {{"HOME", "home"},
                 {"XDG_CONFIG_HOME", "home/.config"},
                 {"XDG_DATA_HOME", "home/.local/share"},
                 {"XDG_CACHE_HOME", "home/.cache"},
                 {"XDG_STATE_HOME", "home/.local/state"},
                 {"XDG_RUNTIME_DIR", "runtime"},
                 {"APPDATA", "roaming"},
                 {"LOCALAPPDATA", "local"},
                 {"TMPDIR", "tmp"}};
  for (const auto& folder : folders) {
    const std::filesystem::path path = std::filesystem::path(root) / folder.sub;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    ::chmod(path.c_str(), 0700);
    ::setenv(folder.name, path.c_str(), 1);
  }
  ::unsetenv("PARLOVANCE_DIAGNOSTICS_DIR");
}

}  // namespace

int main(int argc, char** argv) {
  // An engine under test probes Vulkan, and the app picker reads pictures,
  // through /proc/self/exe, as the program does: this binary answers as the
  // program would.
  if (argc == 2 && std::string(argv[1]) == pv::vulkan_probe_child::CHILD_SWITCH)
    return pv::vulkan_probe_child::run_child();
  if (argc == 2 && std::string(argv[1]) == pv::icon_read_child::CHILD_SWITCH)
    return pv::icon_read_child::run_child(argc, argv);
  pv::icon_read_child::read_in_children_of(QStringLiteral("/proc/self/exe"));
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::string root = make_private_root();
  point_user_folders_at(root);
  pv::desktop_observability::install_trace_hooks();
  int result = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    pv::testing::install_text_lookup_check();
    result = RUN_ALL_TESTS();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return result;
}
