// Installed applications from XDG desktop entries, and the keys of the
// focused window and of running processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <chrono>
#include <cstring>

#include "core/common/error.h"
#include "core/shell/desktop_apps.h"
#include "platform/desktop_windows.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace desktop_apps;

// Each test sees just the entries and programs it writes itself, since the data folders and the
// program search path all lead below its own temporary folder.
class InstalledApplicationsTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The order matters: home-data outranks XDG_DATA_DIRS, which is how the hidden.desktop written
    // there can overrule the one in sys-a.
    env.set("XDG_DATA_HOME", path("home-data"));
    env.set("XDG_DATA_DIRS", path("sys-a") + ":" + path("sys-b"));
    env.set("PATH", path("bin"));
  }
  QString program(const QString& name) {
    const QString p = write_file("bin/" + name, "#!/bin/sh\n");
    // A PATH lookup takes a file only with its execute bit set. The canonical path is returned
    // because expected executables are compared as resolved paths, even if the temporary folder is
    // reached through a link.
    QFile::setPermissions(p, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return QFileInfo(p).canonicalFilePath();
  }
  void entry(const QString& relative, const QString& body) {
    // The closing action group carries a Name of its own, so a reader that ran on past the main
    // group would report "Other". The body must therefore hold only keys of the main group.
    write_file(relative,
               ("[Desktop Entry]\nType=Application\n" + body + "\n[Desktop Action new]\nName=Other\n").toUtf8());
  }
};

TEST_F(InstalledApplicationsTest, EntriesBecomeCleanedRecordsSortedByName) {
  const QString zeta = program("zeta");
  const QString alpha = program("alpha tool");
  QFile::link(zeta, path("bin/zeta-link"));
  entry("sys-a/applications/zeta.desktop", "Name=zeta\nExec=" + zeta + " %U");
  // One entry covers several rules: the run of blanks shrinks to one, the French name is passed
  // over, env and LANG=C are skipped to reach the quoted program in bin, and StartupWMClass gives
  // the id instead of the file name.
  entry("sys-a/applications/alpha.desktop",
        "Name=Alpha   Editor\nName[fr]=Éditeur\nExec=env LANG=C \"alpha tool\" --new\nStartupWMClass=AlphaWin");
  entry("sys-a/applications/hidden.desktop", "Name=Hidden\nExec=" + zeta);
  // Same relative name as the entry in sys-a, so this one stands for both and its Hidden=true
  // removes the application although the other is valid.
  entry("home-data/applications/hidden.desktop", "Name=Hidden\nHidden=true");
  entry("sys-b/applications/nodisplay.desktop", "Name=Invisible\nNoDisplay=true\nExec=" + zeta);
  write_file("sys-b/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=https://example.org\n");
  entry("sys-b/applications/doc.desktop", "Name=Document\nExec=xdg-open /srv/doc.pdf");
  // The command names the flatpak launcher, not the application, so the record is kept with an
  // empty executable and is known by its id alone.
  entry("sys-b/applications/org.app.Foo.desktop",
        "Name=Foo\nExec=/usr/bin/flatpak run org.app.Foo\nX-Flatpak=org.app.Foo");
  entry("sys-b/applications/kde/zeta2.desktop", "Name=Zeta Again\nExec=" + path("bin/zeta-link"));
  entry("sys-b/applications/kde/beta.desktop", "Name=beta\nTryExec=zeta-missing\nExec=zeta");

  const Json apps = installed_applications();
  ASSERT_EQ(apps.size(), 3u) << apps.dump();
  EXPECT_EQ(apps[0], (Json{{"id", "AlphaWin"}, {"name", "Alpha Editor"}, {"executable", alpha}}));
  EXPECT_EQ(apps[1], (Json{{"id", "org.app.Foo"}, {"name", "Foo"}, {"executable", ""}}));
  // "Zeta Again" (kde-zeta2) runs the same program and is dropped.
  EXPECT_EQ(apps[2], (Json{{"id", "zeta"}, {"name", "zeta"}, {"executable", zeta}}));
}

// A hostile or broken entry is skipped unread and costs the other entries
// nothing: a link to an endless device, a FIFO without writer, a file far
// larger than any desktop file.
TEST_F(InstalledApplicationsTest, SkipsEntriesThatAreNoRegularFileOfASaneSize) {
  entry("sys-a/applications/alpha.desktop", "Name=Alpha\nExec=" + program("alpha"));
  entry("sys-a/applications/zeta.desktop", "Name=Zeta\nExec=" + program("zeta"));
  QFile::link("/dev/zero", path("sys-a/applications/zero.desktop"));
  // Opening a FIFO for reading normally blocks until a writer comes, so the reader has to look at
  // the file's type before it opens it.
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("sys-a/applications/pipe.desktop")).constData(), 0600), 0);
  // Valid entries padded with comments: one at the bound, one past it.
  auto padded = [&](const QString& relative, const QString& name, qint64 size) {
    // Each turn adds at most 200 bytes, newline included, so the text ends exactly at size: with
    // 450 bytes missing it adds 200, 200 and 50, the last being 49 signs and a newline. The size
    // must not be below that of the header.
    QByteArray text =
        ("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program(name.toLower()) + "\n").toUtf8();
    while (text.size() < size) text += QByteArray(std::min<qint64>(size - text.size(), 200) - 1, '#') + '\n';
    write_file(relative, text);
    // A failed ASSERT leaves only this lambda; the test itself goes on.
    ASSERT_EQ(QFileInfo(path(relative)).size(), size);
  };
  padded("sys-b/applications/bound.desktop", "Bound", MAX_DESKTOP_FILE_BYTES);
  padded("sys-b/applications/huge.desktop", "Huge", MAX_DESKTOP_FILE_BYTES + 1);
  // A link to a regular desktop file is read like one.
  entry("elsewhere/linked.desktop", "Name=Linked\nExec=" + program("linked"));
  QFile::link(path("elsewhere/linked.desktop"), path("sys-b/applications/linked.desktop"));

  const auto begun = std::chrono::steady_clock::now();
  const InstalledApplications installed = read_installed_applications();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  QStringList names;
  for (const Json& app : installed.apps) names << QString::fromStdString(app["name"].get<std::string>());
  // Sorting spans the folders: Bound and Linked from sys-b stand between the two names from sys-a.
  // Bound also shows that the size limit itself is still allowed.
  EXPECT_EQ(names, (QStringList{"Alpha", "Bound", "Linked", "Zeta"}));
}

// No test folder is given an applications subfolder here, and that is reported as an error rather
// than as an empty list.
TEST_F(InstalledApplicationsTest, NoApplicationsFolderIsAnError) {
  try {
    installed_applications();
    FAIL() << "expected apps_folder_unavailable";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "apps_folder_unavailable");
  }
}

// Knows one window, 42, and one process, 4242; any other number gets 0 or an empty string, the
// answers for something unknown.
class FakeDesktopWindows : public DesktopWindows {
 public:
  std::uint64_t active_window() override { return 42; }
  std::int64_t window_pid(std::uint64_t window) override { return window == 42 ? 4242 : 0; }
  QString window_class(std::uint64_t window) override { return window == 42 ? QString::fromUtf8("Straße-App") : ""; }
  QString process_executable(std::int64_t pid) override { return pid == 4242 ? "/opt/app/bin/app" : ""; }
};

// The key of a window's class, as the focus check makes it.
QString window_key(std::uint64_t window) {
  // Window 0 means no window, so the desktop is not asked. An empty class gives an empty key, as
  // window 43 shows.
  return window == 0 ? QString() : class_application_key(desktop_windows()->window_class(window));
}

TEST(FocusedApplicationTest, WindowAndProcessKeysComeFromTheDesktop) {
  set_desktop_windows(std::make_shared<FakeDesktopWindows>());
  EXPECT_EQ(foreground_window(), 42u);
  EXPECT_EQ(window_process_id(42), 4242);
  EXPECT_EQ(window_process_id(0), 0);
  EXPECT_EQ(process_application_keys(4242), std::set<QString>{"exe:/opt/app/bin/app"});
  EXPECT_TRUE(process_application_keys(7).empty());
  EXPECT_TRUE(process_application_keys(0).empty());
  EXPECT_EQ(window_key(42), "app:strasse-app");
  EXPECT_EQ(window_key(43), "");
  // The replacement is shared by the whole process, so it is taken out again; the tests below also
  // reset it first and so do not depend on their order.
  set_desktop_windows(nullptr);
}

TEST(FocusedApplicationTest, RealProcessKeysAndNoDisplay) {
  set_desktop_windows(nullptr);
  const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  EXPECT_EQ(process_application_keys(::getpid()), std::set<QString>{"exe:" + self});
  // Linux process ids stay far below this number, so no process can have it.
  EXPECT_TRUE(process_application_keys(999999999).empty());
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  EXPECT_EQ(foreground_window(), 0u);
  EXPECT_EQ(window_key(5), "");
}

// A window on a private X server (Xvfb), made active by hand as a window
// manager would.
TEST(FocusedApplicationTest, ActiveX11WindowGivesItsProcessAndClass) {
  const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
  if (xvfb.isEmpty()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
  ChildProcess server;
  // With -displayfd the server picks a free display itself and writes its number and a newline to
  // the given descriptor, here standard output. The newline shows that the number is whole.
  server.start({xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
  QElapsedTimer clock;
  clock.start();
  while (!server.stdout_data().contains('\n') && !server.poll() && clock.elapsed() < 15000) QThread::msleep(20);
  const QByteArray number = server.stdout_data().trimmed();
  if (number.isEmpty()) GTEST_SKIP() << "Xvfb did not start: " << server.stderr_data().toStdString();
  testing::ScopedEnv env;
  // Has to be set before both the connection below and the code under test, which find the server
  // through it.
  env.set("DISPLAY", ":" + QString::fromLatin1(number));

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto atom = [&](const char* name) {
    // The 0 lets the server create an atom that does not exist yet. The reply belongs to the
    // caller, who frees it.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  };
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  // WM_CLASS holds two strings, instance and class, each ended by a null. sizeof counts 33 bytes
  // with the literal's own final null, so 32 are sent.
  const char wm_class[] = "parlovance-test\0Parlovance-Test\0";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof(wm_class) - 1,
                      wm_class);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &window);
  // Requests are buffered and handled in order, so waiting for this reply ensures that the window
  // and its properties are in place before another connection asks for them.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  set_desktop_windows(nullptr);
  const std::uint64_t active = foreground_window();
  EXPECT_EQ(active, window);
  EXPECT_EQ(window_process_id(active), ::getpid());
  EXPECT_EQ(window_key(active), "app:parlovance-test");
  const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  EXPECT_EQ(process_application_keys(window_process_id(active)), std::set<QString>{"exe:" + self});
  // A window that does not exist gives nothing and does not end the program.
  EXPECT_EQ(window_process_id(window + 1000), 0);
  EXPECT_EQ(window_key(window + 1000), "");
  // The window lives only as long as this connection, so all checks on it come before.
  xcb_disconnect(c);
  server.stop(2.0);
}

}  // namespace
}  // namespace pv
