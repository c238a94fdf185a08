/*
 * Checks how paths, ids and names given as JSON become keys by which applications can be compared.
 * Unix and Windows paths have separate functions, both answering an empty string for input that
 * names no program. List cleaning then uses such identities to drop repeats.
 */
#include "core/shell/desktop_apps.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using namespace desktop_apps;

TEST(DesktopApps, ExecutableIdentityIsALexicallyNormalisedAbsolutePath) {
  struct Case {
    Json path;
    const char* expected;
  };
  // In the second case the blanks, doubled slashes and "." go and "lib/.." cancels out. A ".." at
  // the root stays there, while a path ending in a folder names no program.
  const Case cases[] = {
      {"/usr/bin/xterm", "/usr/bin/xterm"},
      {"  //usr/./lib/../bin//xterm ", "/usr/bin/xterm"},
      {"/../bin/sh", "/bin/sh"},
      {"usr/bin/xterm", ""},
      {"/usr/bin/", ""},
      {"/usr/bin/..", ""},
      {"/", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(executable_identity(c.path), c.expected) << c.path.dump();
}

TEST(DesktopApps, WindowsPathRulesForRecordsWrittenOnWindows) {
  struct Case {
    Json path;
    const char* expected;
  };
  // Server and share act as a root that ".." cannot leave. "C:tool.exe" depends on the drive's
  // current folder and "\Windows" lacks a drive, so neither is absolute.
  const Case cases[] = {
      {R"(C:\Program Files\App\App.EXE)", R"(c:\program files\app\app.exe)"},
      {R"(  c:/Tools//./bin/../x.exe )", R"(c:\tools\x.exe)"},
      {R"(C:\..\..\x.exe)", R"(c:\x.exe)"},
      {R"(\\Server\Share\..\Apps\Tool.exe)", R"(\\server\share\apps\tool.exe)"},
      {R"(//server/share/tool.exe)", R"(\\server\share\tool.exe)"},
      {R"(C:tool.exe)", ""},
      {R"(\Windows\notepad.exe)", ""},
      {R"(tools\x.exe)", ""},
      {R"(C:\Users\me\report.pdf)", ""},
      {R"(C:\Apps\)", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_executable_identity(c.path), c.expected) << c.path.dump();
}

TEST(DesktopApps, KeysAndCleaning) {
  EXPECT_EQ(application_keys({{"id", "  Org.Example.Straße "}, {"executable", "/opt/x"}}),
            (std::set<QString>{"app:org.example.strasse", "exe:/opt/x"}));
  EXPECT_TRUE(application_keys({{"name", "x"}}).empty());

  // The blank id is filled from the executable, and the next record repeats that program.
  // "ORG.Editor" falls for its blank name without claiming the id, so "Editor" stays and "Editor
  // again" is the repeat.
  const Json got = normalize_applications(Json::array({
      "junk",
      {{"id", ""}, {"name", "  Terminal\tEmulator "}, {"executable", "/usr/bin/xterm"}},
      {{"id", "other"}, {"name", "Same program"}, {"executable", "/usr/bin//xterm"}},
      {{"id", "ORG.Editor"}, {"name", "   "}},
      {{"id", "org.editor"}, {"name", "Editor"}},
      {{"id", "ORG.EDITOR"}, {"name", "Editor again"}},
      {{"id", std::string(300, 'i')}, {"name", std::string(200, 'n')}},
  }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Json{{"id", "/usr/bin/xterm"}, {"name", "Terminal Emulator"}, {"executable", "/usr/bin/xterm"}}));
  EXPECT_EQ(got[1]["id"], "org.editor");
  EXPECT_EQ(got[2]["id"].get<std::string>().size(), 256u);
  EXPECT_EQ(got[2]["name"].get<std::string>().size(), 128u);
  EXPECT_EQ(normalize_applications(Json::object()), Json::array());
}

}  // namespace
}  // namespace pv
