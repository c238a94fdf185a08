// Hotkeys through the GlobalShortcuts portal: the real xdg-desktop-portal
// frontend over the stand-in backend, on a private bus, with no desktop;
// each test with this machine's frontend and with those of the Debian roots
// where they are made.
#include "platform/portal_global_shortcuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <utility>

#include "platform/portal_request.h"
#include "platform/process.h"
#include "support/private_bus.h"
#include "support/shortcuts_portal.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::wait_until;

const QString PORTAL_FRONTEND = QStringLiteral("/usr/libexec/xdg-desktop-portal");
const QString APP_ID = QStringLiteral("org.parlovance.Parlovance");
const std::vector<PortalGlobalShortcuts::Shortcut> SHORTCUTS = {
    {"press_to_talk", "Hold to dictate", "CTRL+space"}};

// The frontend: this machine's (""), or a Debian root's.
class PortalShortcutsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!QFile::exists(PORTAL_FRONTEND)) GTEST_SKIP() << "no xdg-desktop-portal";
    const QString suite = QString::fromLatin1(GetParam());
    frontend_command = suite.isEmpty() ? QStringList{PORTAL_FRONTEND} : testing::ShortcutsPortal::root_frontend(suite);
    if (frontend_command.isEmpty()) GTEST_SKIP() << "the " << GetParam() << " root is not made (debian_root.sh)";
    ASSERT_TRUE(folder.isValid());
    // Our desktop file where the portal looks, and our app id.
    ASSERT_TRUE(QDir(folder.path()).mkpath("data/applications") && QDir(folder.path()).mkpath("gio-modules"));
    QFile desktop(folder.filePath("data/applications/" + APP_ID + ".desktop"));
    ASSERT_TRUE(desktop.open(QIODevice::WriteOnly));
    desktop.write(desktop_entry());
    desktop.close();
    portal_request::set_host_app_id(APP_ID);
    ASSERT_TRUE(bus.start()) << bus.log().toStdString();
    ASSERT_TRUE(QDir(folder.path()).mkpath("portals"));
    QFile file(folder.filePath("portals/pvtest.portal"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.pvtest\n"
        "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=pvtest\n");
  }
  void TearDown() override {
    portal_request::set_host_app_id({});
    shortcuts.reset();
    for (int start = 0; start <= starts; ++start) QDBusConnection::disconnectFromBus(connection_name(start));
    if (!bus.address().isEmpty()) {
      EXPECT_THAT(bus.strangers(), ::testing::IsEmpty());
    }
  }

  ChildProcess::Options options() const {
    return bus.child_options({"XDG_CURRENT_DESKTOP=pvtest", "XDG_DESKTOP_PORTAL_DIR=" + folder.filePath("portals"),
                              "XDG_DATA_HOME=" + folder.filePath("data"),
                              "GIO_MODULE_DIR=" + folder.filePath("gio-modules")});
  }
  void start_backend(const QStringList& flags) {
    backend.start(QStringList{QStringLiteral(PV_FAKES_DIR "/shortcuts_portal_backend")} + flags, options());
    ASSERT_TRUE(wait_until([&] { return said(backend, "ready"); }, 30000)) << backend.stderr_data().toStdString();
  }
  // One more backend (a process runs once); the last started is
  // more_backends.back().
  void start_another_backend(const QStringList& flags) {
    more_backends.push_back(std::make_unique<ChildProcess>());
    more_backends.back()->start(QStringList{QStringLiteral(PV_FAKES_DIR "/shortcuts_portal_backend")} + flags,
                                options());
    ASSERT_TRUE(wait_until([&] { return said(*more_backends.back(), "ready"); }, 30000))
        << more_backends.back()->stderr_data().toStdString();
  }
  void start_frontend() {
    frontend = std::make_unique<ChildProcess>();
    frontend->start(frontend_command + QStringList{"--replace"}, options());
    ASSERT_TRUE(wait_until(
        [&] {
          QDBusConnection c = connection();
          return c.interface() && c.interface()->isServiceRegistered("org.freedesktop.portal.Desktop").value();
        },
        30000))
        << frontend->stderr_data().toStdString();
  }
  // Both portal processes anew, and a start of the program bound there with
  // these hold bounds.
  void start_afresh(const QStringList& flags, int away_ms, int after_rebind_ms) {
    for (auto& old : more_backends) old->stop(5.0);
    if (frontend) frontend->stop(5.0);
    ASSERT_NO_FATAL_FAILURE(start_another_backend(flags));
    ASSERT_NO_FATAL_FAILURE(start_frontend());
    bind();
    shortcuts->set_hold_bounds(away_ms, after_rebind_ms);
  }
  // GLib takes a desktop file only with a program that is there.
  static QByteArray desktop_entry() {
    return "[Desktop Entry]\nType=Application\nName=Parlovance\nExec=" +
           QCoreApplication::applicationFilePath().toUtf8() + "\nNoDisplay=true\n";
  }
  static QString connection_name(int start) { return QStringLiteral("portal-shortcuts-test-%1").arg(start); }
  // The connection of the latest start.
  QDBusConnection connection() { return QDBusConnection::connectToBus(bus.address(), connection_name(starts)); }
  // A start of the program: its own connection and shortcuts object, bound once.
  void bind(const std::vector<PortalGlobalShortcuts::Shortcut>& wanted = SHORTCUTS) {
    shortcuts.reset();
    ++starts;
    shortcuts = std::make_unique<PortalGlobalShortcuts>(connection());
    bound = std::make_unique<QSignalSpy>(shortcuts.get(), &PortalGlobalShortcuts::bound);
    lost = std::make_unique<QSignalSpy>(shortcuts.get(), &PortalGlobalShortcuts::lost);
    shortcuts->bind(wanted);
  }
  bool granted(int answers) {
    return wait_until(
        [&] {
          QCoreApplication::processEvents();
          return bound->size() >= answers;
        },
        30000);
  }
  // Serves this thread's events until done, within 30 s.
  static bool events_until(const std::function<bool()>& done) {
    return wait_until(
        [&] {
          QCoreApplication::processEvents();
          return done();
        },
        30000);
  }
  // Serves this thread's events for ms.
  static void settle(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    events_until([&] { return std::chrono::steady_clock::now() >= until; });
  }
  static bool said(const ChildProcess& child, const QByteArray& line) {
    return child.stdout_data().split('\n').contains(line);
  }
  static qsizetype count(const ChildProcess& child, const QByteArray& line) {
    return child.stdout_data().split('\n').count(line);
  }
  static QStringList ids(const QSignalSpy& spy, int at) { return spy.at(at).at(0).toStringList(); }
  // The backend presses (Activate) or lets go of (Deactivate) a shortcut.
  void drive(const char* member, const QString& id) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.impl.portal.desktop.pvtest",
                                                       "/org/freedesktop/portal/desktop", "org.parlovance.test.Drive",
                                                       member);
    call << id;
    connection().call(call);
  }

  QTemporaryDir folder;
  testing::PrivateBus bus{folder.path()};
  ChildProcess backend;
  std::vector<std::unique_ptr<ChildProcess>> more_backends;
  std::unique_ptr<ChildProcess> frontend;
  std::unique_ptr<PortalGlobalShortcuts> shortcuts;
  std::unique_ptr<QSignalSpy> bound, lost;
  int starts = 0;
  QStringList frontend_command;
};

// Plasma 6 keeps the shortcuts and opens its shortcut settings at every
// bind: what it already keeps is asked for first and never bound again.
TEST_P(PortalShortcutsTest, ShortcutsTheDesktopKeepsAreListedNotBoundAgain) {
  ASSERT_NO_FATAL_FAILURE(start_backend({"--keeps"}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind();
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  EXPECT_EQ(ids(*bound, 0), QStringList{"press_to_talk"});
  // The backend's lines reach us through its output pipe, after its answer.
  EXPECT_TRUE(wait_until([&] { return count(backend, "settings opened") == 1; }, 10000));
  EXPECT_EQ(count(backend, "listed"), 1);  // nothing kept yet: then bound

  // The next start.
  shortcuts.reset();
  bind();
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  EXPECT_EQ(ids(*bound, 0), QStringList{"press_to_talk"});
  EXPECT_TRUE(wait_until([&] { return count(backend, "listed") == 2; }, 10000)) << backend.stdout_data().toStdString();
  EXPECT_EQ(count(backend, "settings opened"), 1) << backend.stdout_data().toStdString();
}

// A frontend that restarts forgets our session: the shortcuts are lost
// while it is away and bound again once it is back.
TEST_P(PortalShortcutsTest, ShortcutsAreBoundAgainWhenThePortalRestarts) {
  ASSERT_NO_FATAL_FAILURE(start_backend({}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind();
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return count(backend, "bound press_to_talk=CTRL+space") == 1; }, 10000))
      << bound->at(0).at(1).toString().toStdString() << frontend->stderr_data().toStdString();

  frontend->stop(5.0);
  ASSERT_TRUE(wait_until(
      [&] {
        QCoreApplication::processEvents();
        return lost->size() == 1;
      },
      30000));
  EXPECT_EQ(lost->at(0).at(0).toString(), PortalGlobalShortcuts::PORTAL_GONE);
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  ASSERT_TRUE(granted(2)) << backend.stdout_data().toStdString();
  EXPECT_EQ(ids(*bound, 1), QStringList{"press_to_talk"});
  EXPECT_TRUE(wait_until([&] { return count(backend, "bound press_to_talk=CTRL+space") == 2; }, 10000))
      << backend.stdout_data().toStdString();
  // The backend outlived its frontend: the session it still held, which
  // desktops go on firing the keys in, is closed, and the new one takes its
  // name.
  EXPECT_EQ(count(backend, "session closed"), 1) << backend.stdout_data().toStdString();
  EXPECT_EQ(count(backend, "session refused"), 0) << backend.stdout_data().toStdString();
}

// The user changes the key while the first bind's session is still being
// opened: both sessions carry the one token, so the second waits for the
// first and the keys the user chose last are bound and work.
TEST_P(PortalShortcutsTest, AKeyChangedWhileTheSessionOpensIsBoundAndWorks) {
  ASSERT_NO_FATAL_FAILURE(start_backend({}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind();
  const std::vector<PortalGlobalShortcuts::Shortcut> changed = {{"press_to_talk", "Hold to dictate", "ALT+F9"}};
  shortcuts->bind(changed);
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  ASSERT_TRUE(wait_until([&] { return said(backend, "bound press_to_talk=ALT+F9"); }, 10000))
      << backend.stdout_data().toStdString() << frontend->stderr_data().toStdString();
  // Whatever came of the first is over before the answer to the last.
  ASSERT_TRUE(wait_until(
      [&] {
        QCoreApplication::processEvents();
        return !bound->isEmpty() && bound->last().at(1).toString().isEmpty() &&
               ids(*bound, bound->size() - 1) == QStringList{"press_to_talk"};
      },
      10000))
      << backend.stdout_data().toStdString();
  QSignalSpy activated(shortcuts.get(), &PortalGlobalShortcuts::activated);
  QDBusMessage press = QDBusMessage::createMethodCall("org.freedesktop.impl.portal.desktop.pvtest",
                                                      "/org/freedesktop/portal/desktop", "org.parlovance.test.Drive",
                                                      "Activate");
  press << QStringLiteral("press_to_talk");
  connection().call(press);
  EXPECT_TRUE(wait_until(
      [&] {
        QCoreApplication::processEvents();
        return activated.size() == 1;
      },
      10000))
      << backend.stdout_data().toStdString();
}

// KDE Plasma 6.7 lists what it keeps for us at once but fires only what the
// session bound: every start binds, and only the first asks the user.
TEST_P(PortalShortcutsTest, ADesktopThatFiresOnlyBoundShortcutsIsBoundAtEveryStart) {
  ASSERT_NO_FATAL_FAILURE(start_backend({"--kde67"}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    bind();
    if (shortcuts->version() < 2) GTEST_SKIP() << "this frontend hides the desktop's version 2";
    ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
    EXPECT_EQ(ids(*bound, 0), QStringList{"press_to_talk"});
    QSignalSpy activated(shortcuts.get(), &PortalGlobalShortcuts::activated);
    drive("Activate", "press_to_talk");
    EXPECT_TRUE(wait_until(
        [&] {
          QCoreApplication::processEvents();
          return activated.size() == 1;
        },
        10000))
        << backend.stdout_data().toStdString();
    drive("Deactivate", "press_to_talk");
  }
  EXPECT_EQ(count(backend, "dialog shown"), 1) << backend.stdout_data().toStdString();
}

// The desktop keeps and names the shortcuts by our app id, which the portal
// takes only with our desktop file where it looks: without one no session
// is opened at all, and once the file is there (just written, which the
// portal notices only a moment later) the session is ours.
TEST_P(PortalShortcutsTest, SessionsAreOpenedOnlyUnderOurAppId) {
  ASSERT_NO_FATAL_FAILURE(start_backend({}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  const QString desktop_file = folder.filePath("data/applications/" + APP_ID + ".desktop");
  ASSERT_TRUE(QFile::remove(desktop_file));
  struct Case {
    bool desktop_file;
    const char* error_start;  // of bound's error; nullptr: none
    const char* session;      // the backend's line; nullptr: none
  };
  const Case cases[] = {
      {false, PortalGlobalShortcuts::APP_ID_UNREGISTERED, nullptr},
      {true, nullptr, "session org.parlovance.Parlovance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop_file ? "with the desktop file" : "without");
    if (c.desktop_file) {
      QFile file(desktop_file);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(desktop_entry());
    }
    bind();
    if (portal_request::ensure_registered(connection()).state == portal_request::Registration::NoRegistry)
      GTEST_SKIP() << "this frontend has no host Registry";
    ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
    const QString error = bound->at(0).at(1).toString();
    if (c.error_start)
      EXPECT_TRUE(error.startsWith(QLatin1String(c.error_start))) << error.toStdString();
    else
      EXPECT_EQ(error, QString());
    QList<QByteArray> sessions;
    for (const QByteArray& line : backend.stdout_data().split('\n'))
      if (line.startsWith("session ")) sessions.append(line);
    if (c.session)
      EXPECT_TRUE(wait_until([&] { return said(backend, c.session); }, 10000)) << backend.stdout_data().toStdString();
    else
      EXPECT_THAT(sessions, ::testing::IsEmpty());
  }
}

// A bind the portal refused (no desktop file yet) is tried again when the
// portal comes back, and then binds.
TEST_P(PortalShortcutsTest, ABindRefusedIsTriedAgainWhenThePortalIsBack) {
  ASSERT_NO_FATAL_FAILURE(start_backend({}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  const QString desktop_file = folder.filePath("data/applications/" + APP_ID + ".desktop");
  ASSERT_TRUE(QFile::rename(desktop_file, desktop_file + ".away"));
  bind();
  if (portal_request::ensure_registered(connection()).state == portal_request::Registration::NoRegistry)
    GTEST_SKIP() << "this frontend has no host Registry";
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  EXPECT_EQ(ids(*bound, 0), QStringList());

  ASSERT_TRUE(QFile::rename(desktop_file + ".away", desktop_file));
  frontend->stop(5.0);
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  ASSERT_TRUE(granted(2)) << backend.stdout_data().toStdString();
  EXPECT_EQ(ids(*bound, 1), QStringList{"press_to_talk"}) << bound->at(1).at(1).toString().toStdString();
}

// A portal whose description names a shortcut service that is not running
// (its package missing, or it failed) offers the interface but cannot bind:
// told as a missing service, not as the desktop's refusal, and bound as soon
// as the service starts, with the same frontend.
TEST_P(PortalShortcutsTest, AMissingShortcutServiceIsToldAndBoundOnceItStarts) {
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind();
  ASSERT_GE(shortcuts->version(), 1u) << "the frontend offers the interface";
  ASSERT_TRUE(granted(1)) << frontend->stderr_data().toStdString();
  EXPECT_EQ(ids(*bound, 0), QStringList());
  EXPECT_EQ(bound->at(0).at(1).toString().toStdString(), PortalGlobalShortcuts::BACKEND_MISSING);

  const qint64 frontend_pid = frontend->pid();
  ASSERT_NO_FATAL_FAILURE(start_backend({}));
  ASSERT_TRUE(granted(2)) << backend.stdout_data().toStdString() << frontend->stderr_data().toStdString();
  EXPECT_EQ(ids(*bound, 1), QStringList{"press_to_talk"}) << bound->at(1).at(1).toString().toStdString();
  EXPECT_EQ(bound->at(1).at(1).toString(), QString());
  EXPECT_TRUE(wait_until([&] { return count(backend, "bound press_to_talk=CTRL+space") == 1; }, 10000))
      << backend.stdout_data().toStdString();
  EXPECT_EQ(frontend->pid(), frontend_pid) << "the frontend was not started again";
  EXPECT_EQ(lost->size(), 0);
}

// An update of the portal restarts it while the user holds the key and
// speaks: the hold goes on through the restart and ends where the key is let
// go, or at a bounded moment where the desktop says nothing more.
TEST_P(PortalShortcutsTest, AHoldGoesOnThroughARestartOfThePortal) {
  enum class After { let_go_after_rebind, only_let_go_after_rebind, nothing_after_rebind, portal_never_back, idle };
  struct Case {
    const char* name;
    bool repeats;   // the desktop repeats a held key's Activated (GNOME)
    After after;
    int activated;  // activated signals over the whole case
    bool ends;      // the hold ended (one deactivated)
  };
  const Case cases[] = {
      {"the held key's Activated goes on, its Deactivated ends", true, After::let_go_after_rebind, 1, true},
      {"no repeats, no Activated after the rebind (Plasma): its Deactivated ends", false,
       After::only_let_go_after_rebind, 1, true},
      {"a repeating desktop silent after the rebind: ends at the bound", true, After::nothing_after_rebind, 1, true},
      {"the portal stays away: ends at the bound", false, After::portal_never_back, 1, true},
      {"no key held: nothing", false, After::idle, 0, false},
  };
  constexpr int AWAY_MS = 3000, AFTER_REBIND_MS = 400;
  // GNOME's backend, which outlives its frontend, ends at a session under
  // the name of one it still holds.
  ASSERT_NO_FATAL_FAILURE(start_backend({"--ends-at-reused-handle"}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (frontend->poll()) {
      ASSERT_NO_FATAL_FAILURE(start_frontend());
    }
    bind();
    shortcuts->set_hold_bounds(AWAY_MS, AFTER_REBIND_MS);
    QSignalSpy activated(shortcuts.get(), &PortalGlobalShortcuts::activated);
    QSignalSpy deactivated(shortcuts.get(), &PortalGlobalShortcuts::deactivated);
    ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
    if (c.after != After::idle) {
      drive("Activate", "press_to_talk");
      ASSERT_TRUE(wait_until([&] { QCoreApplication::processEvents(); return activated.size() == 1; }, 10000));
      if (c.repeats) {
        drive("Activate", "press_to_talk");
        settle(100);
      }
    }
    frontend->stop(5.0);
    ASSERT_TRUE(wait_until([&] { QCoreApplication::processEvents(); return lost->size() == 1; }, 30000));
    EXPECT_EQ(deactivated.size(), 0) << "the hold ended with the portal";
    const auto lost_at = std::chrono::steady_clock::now();
    if (c.after == After::portal_never_back) {
      ASSERT_TRUE(wait_until([&] { QCoreApplication::processEvents(); return deactivated.size() == 1; }, 10000));
      EXPECT_GE(std::chrono::steady_clock::now() - lost_at, std::chrono::milliseconds(AWAY_MS - 300));
    } else {
      ASSERT_NO_FATAL_FAILURE(start_frontend());
      ASSERT_TRUE(granted(2)) << backend.stdout_data().toStdString();
      if (c.after == After::let_go_after_rebind) {
        // GNOME sends the still-held key's Activated again after the bind.
        drive("Activate", "press_to_talk");
        settle(AFTER_REBIND_MS + 600);
        EXPECT_EQ(deactivated.size(), 0) << "the hold ended before the key was let go";
        drive("Deactivate", "press_to_talk");
        ASSERT_TRUE(wait_until([&] { QCoreApplication::processEvents(); return deactivated.size() == 1; }, 10000));
      } else if (c.after == After::only_let_go_after_rebind) {
        settle(AFTER_REBIND_MS + 600);
        EXPECT_EQ(deactivated.size(), 0) << "the hold ended before the key was let go";
        drive("Deactivate", "press_to_talk");
        ASSERT_TRUE(wait_until([&] { QCoreApplication::processEvents(); return deactivated.size() == 1; }, 10000));
      } else if (c.after == After::nothing_after_rebind) {
        ASSERT_TRUE(wait_until([&] { QCoreApplication::processEvents(); return deactivated.size() == 1; }, 10000));
        EXPECT_LT(std::chrono::steady_clock::now() - lost_at, std::chrono::milliseconds(AWAY_MS))
            << "ended at the rebind's bound, not the away one";
      } else {
        settle(AFTER_REBIND_MS + 600);
      }
    }
    settle(200);
    EXPECT_EQ(activated.size(), c.activated);
    EXPECT_EQ(deactivated.size(), c.ends ? 1 : 0);
  }
}

// An upgrade restarts the desktop's backend under a frontend that stays: the
// frontend goes on answering for our session, which the new backend never
// knew. The loss is seen, the shortcuts are bound on the new backend, a key
// held through it ends at a bounded moment or where the new backend says it
// was let go, and the next press works.
TEST_P(PortalShortcutsTest, TheShortcutsAreBoundAgainOnABackendThatRestarted) {
  enum class Hold { none, let_go_on_the_new_backend, never_let_go };
  struct Case {
    const char* name;
    const char* flags;  // of both backends
    Hold hold;
  };
  const Case cases[] = {
      {"at rest", "", Hold::none},
      {"during a hold let go on the new backend", "", Hold::let_go_on_the_new_backend},
      {"during a hold on a repeating desktop that says nothing more", "--gnome48", Hold::never_let_go},
  };
  constexpr int AWAY_MS = 3000, AFTER_REBIND_MS = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QStringList flags = QString::fromLatin1(c.flags).split(' ', Qt::SkipEmptyParts);
    ASSERT_NO_FATAL_FAILURE(start_afresh(flags, AWAY_MS, AFTER_REBIND_MS));
    QSignalSpy activated(shortcuts.get(), &PortalGlobalShortcuts::activated);
    QSignalSpy deactivated(shortcuts.get(), &PortalGlobalShortcuts::deactivated);
    ASSERT_TRUE(granted(1)) << more_backends.back()->stdout_data().toStdString();
    const int holds = c.hold == Hold::none ? 0 : 1;
    if (holds) {
      drive("Activate", "press_to_talk");
      ASSERT_TRUE(wait_until(
          [&] {
            QCoreApplication::processEvents();
            return activated.size() == 1;
          },
          10000));
    }
    more_backends.back()->stop(5.0);
    ASSERT_NO_FATAL_FAILURE(start_another_backend(flags));
    ChildProcess& again = *more_backends.back();
    const auto lost_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
          QCoreApplication::processEvents();
          return lost->size() == 1;
        },
        10000))
        << "the backend's restart went unseen";
    EXPECT_EQ(lost->at(0).at(0).toString(), PortalGlobalShortcuts::BACKEND_GONE);
    // Asked before the new backend took its name, the frontend may first
    // answer that none is there.
    ASSERT_TRUE(wait_until(
        [&] {
          QCoreApplication::processEvents();
          return bound->size() >= 2 && !ids(*bound, bound->size() - 1).isEmpty();
        },
        10000))
        << again.stdout_data().toStdString() << frontend->stderr_data().toStdString();
    EXPECT_EQ(ids(*bound, bound->size() - 1), QStringList{"press_to_talk"});
    EXPECT_TRUE(wait_until([&] { return said(again, "bound press_to_talk=CTRL+space"); }, 10000))
        << again.stdout_data().toStdString();
    if (c.hold == Hold::let_go_on_the_new_backend) {
      EXPECT_EQ(deactivated.size(), 0) << "the hold ended before the key was let go";
      drive("Deactivate", "press_to_talk");
    }
    if (holds) {
      ASSERT_TRUE(wait_until(
          [&] {
            QCoreApplication::processEvents();
            return deactivated.size() == 1;
          },
          10000))
          << "the hold never ended";
      EXPECT_LT(std::chrono::steady_clock::now() - lost_at, std::chrono::milliseconds(AWAY_MS + 1000));
    }
    // The next press works, on the new backend.
    drive("Activate", "press_to_talk");
    EXPECT_TRUE(wait_until(
        [&] {
          QCoreApplication::processEvents();
          return activated.size() == holds + 1;
        },
        10000))
        << again.stdout_data().toStdString();
    drive("Deactivate", "press_to_talk");
    EXPECT_TRUE(wait_until(
        [&] {
          QCoreApplication::processEvents();
          return deactivated.size() == holds + 1;
        },
        10000));
    EXPECT_EQ(lost->size(), 1);
  }
}

// Keys held when the backend restarted that the new one does not bind are
// let go, each once, also where the program binds again as it hears the
// first one let go (a hotkey changed meanwhile).
TEST_P(PortalShortcutsTest, HeldKeysTheNewBackendDropsAreLetGoOnceThoughASlotBindsAgain) {
  const std::vector<PortalGlobalShortcuts::Shortcut> two = {{"press_to_talk", "Hold to dictate", "CTRL+space"},
                                                            {"toggle_recording", "Start or stop", "CTRL+F8"}};
  ASSERT_NO_FATAL_FAILURE(start_another_backend({}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind(two);
  QSignalSpy activated(shortcuts.get(), &PortalGlobalShortcuts::activated);
  QSignalSpy deactivated(shortcuts.get(), &PortalGlobalShortcuts::deactivated);
  ASSERT_TRUE(granted(1)) << more_backends.back()->stdout_data().toStdString();
  ASSERT_EQ(ids(*bound, 0).size(), 2) << bound->at(0).at(1).toString().toStdString();
  for (const auto& shortcut : two) drive("Activate", shortcut.id);
  ASSERT_TRUE(wait_until(
      [&] {
        QCoreApplication::processEvents();
        return activated.size() == 2;
      },
      10000));
  bool bound_again = false;
  QObject::connect(shortcuts.get(), &PortalGlobalShortcuts::deactivated, shortcuts.get(), [&] {
    if (!std::exchange(bound_again, true)) shortcuts->bind(two);
  });

  more_backends.back()->stop(5.0);
  ASSERT_NO_FATAL_FAILURE(start_another_backend({"--grant-none"}));
  ASSERT_TRUE(wait_until(
      [&] {
        QCoreApplication::processEvents();
        return deactivated.size() >= 2;
      },
      10000))
      << more_backends.back()->stdout_data().toStdString();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  wait_until(
      [&] {
        QCoreApplication::processEvents();
        return std::chrono::steady_clock::now() >= until;
      },
      2000);
  QStringList let_go;
  for (const QList<QVariant>& signal : deactivated) let_go.append(signal.at(0).toString());
  let_go.sort();
  EXPECT_EQ(let_go, (QStringList{"press_to_talk", "toggle_recording"}));
  EXPECT_TRUE(bound_again);
}

// An upgrade restarts both portal processes, in either order, once or twice,
// while the user holds the key and speaks: the one hold goes on until the
// real release. A backend gone for good ends it at the away bound, not the
// shorter one of a rebind that never happened.
TEST_P(PortalShortcutsTest, AHoldOutlivesRestartsOfBothPortalProcesses) {
  enum class Restart { backend_then_frontend, frontend_then_backend, backend_for_good };
  struct Case {
    const char* name;
    Restart restart;
    int rounds;
  };
  const Case cases[] = {
      {"backend, then frontend", Restart::backend_then_frontend, 1},
      {"frontend, then backend", Restart::frontend_then_backend, 1},
      {"both, twice in one hold", Restart::backend_then_frontend, 2},
      {"the backend gone for good", Restart::backend_for_good, 1},
  };
  constexpr int AWAY_MS = 3000, AFTER_REBIND_MS = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_afresh({}, AWAY_MS, AFTER_REBIND_MS));
    QSignalSpy activated(shortcuts.get(), &PortalGlobalShortcuts::activated);
    QSignalSpy deactivated(shortcuts.get(), &PortalGlobalShortcuts::deactivated);
    ASSERT_TRUE(granted(1)) << more_backends.back()->stdout_data().toStdString();
    // A repeating desktop (GNOME): the key's Activated twice.
    drive("Activate", "press_to_talk");
    drive("Activate", "press_to_talk");
    ASSERT_TRUE(events_until([&] { return activated.size() == 1; }));
    settle(100);
    for (int round = 0; round < c.rounds; ++round) {
      // Both gone before this program hears of either.
      if (c.restart == Restart::frontend_then_backend) frontend->stop(5.0);
      more_backends.back()->stop(5.0);
      if (c.restart == Restart::backend_then_frontend) frontend->stop(5.0);
      const auto lost_at = std::chrono::steady_clock::now();
      if (c.restart == Restart::backend_for_good) {
        ASSERT_TRUE(events_until([&] { return deactivated.size() == 1; }));
        EXPECT_GE(std::chrono::steady_clock::now() - lost_at, std::chrono::milliseconds(AWAY_MS - 300))
            << "ended before the away bound";
        break;
      }
      settle(AFTER_REBIND_MS + 600);
      EXPECT_EQ(deactivated.size(), 0) << "the hold ended while the portal was away";
      const qsizetype answers = bound->size();
      ASSERT_NO_FATAL_FAILURE(start_another_backend({}));
      ASSERT_NO_FATAL_FAILURE(start_frontend());
      ASSERT_TRUE(events_until([&] { return bound->size() > answers && !ids(*bound, bound->size() - 1).isEmpty(); }))
          << more_backends.back()->stdout_data().toStdString() << frontend->stderr_data().toStdString();
      drive("Activate", "press_to_talk");  // still held, repeated on the new backend
      settle(AFTER_REBIND_MS + 600);
      EXPECT_EQ(deactivated.size(), 0) << "the hold ended before the key was let go";
    }
    if (c.restart != Restart::backend_for_good) {
      drive("Deactivate", "press_to_talk");
      ASSERT_TRUE(events_until([&] { return deactivated.size() == 1; }));
    }
    EXPECT_EQ(activated.size(), 1) << "the hold split in two";
    if (c.restart == Restart::backend_for_good) continue;
    // The next press works.
    drive("Activate", "press_to_talk");
    EXPECT_TRUE(events_until([&] { return activated.size() == 2; }));
    drive("Deactivate", "press_to_talk");
    EXPECT_TRUE(events_until([&] { return deactivated.size() == 2; }));
  }
}

// A slot that binds again as it hears a held key let go by a bind: the
// slot's bind is the one made and answered, once.
TEST_P(PortalShortcutsTest, ABindFromASlotOfAnotherBindIsTheOneAnswered) {
  ASSERT_NO_FATAL_FAILURE(start_backend({}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind();
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  QSignalSpy activated(shortcuts.get(), &PortalGlobalShortcuts::activated);
  drive("Activate", "press_to_talk");
  ASSERT_TRUE(events_until([&] { return activated.size() == 1; }));
  const std::vector<PortalGlobalShortcuts::Shortcut> changed = {{"press_to_talk", "Hold to dictate", "ALT+F9"}};
  bool bound_again = false;
  QObject::connect(shortcuts.get(), &PortalGlobalShortcuts::deactivated, shortcuts.get(), [&] {
    if (!std::exchange(bound_again, true)) shortcuts->bind(changed);
  });
  shortcuts->bind(SHORTCUTS);
  ASSERT_TRUE(bound_again);
  ASSERT_TRUE(granted(2)) << backend.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return said(backend, "bound press_to_talk=ALT+F9"); }, 10000))
      << backend.stdout_data().toStdString();
  settle(1000);
  EXPECT_EQ(bound->size(), 2) << "a stale answer was told";
  EXPECT_EQ(ids(*bound, 1), QStringList{"press_to_talk"});
  // The bind the slot's bind replaced was never made: the desktop holds
  // only the slot's keys.
  EXPECT_EQ(count(backend, "bound press_to_talk=CTRL+space"), 1) << backend.stdout_data().toStdString();
  EXPECT_EQ(count(backend, "session refused"), 0) << backend.stdout_data().toStdString();
  drive("Activate", "press_to_talk");
  EXPECT_TRUE(events_until([&] { return activated.size() == 2; })) << backend.stdout_data().toStdString();
  // What is bound again after a restart is what the slot asked for.
  frontend->stop(5.0);
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  ASSERT_TRUE(granted(3)) << backend.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return count(backend, "bound press_to_talk=ALT+F9") == 2; }, 10000))
      << backend.stdout_data().toStdString();
  EXPECT_EQ(count(backend, "bound press_to_talk=CTRL+space"), 1) << backend.stdout_data().toStdString();
}

// Another interface's backend that leaves before it said what it serves
// does not end our session.
TEST_P(PortalShortcutsTest, AnUnrelatedBackendLeavingKeepsTheSession) {
  ChildProcess unrelated;
  unrelated.start({QStringLiteral(PV_FAKES_DIR "/shortcuts_portal_backend"), "--unrelated"}, options());
  ASSERT_TRUE(wait_until([&] { return said(unrelated, "ready"); }, 30000)) << unrelated.stderr_data().toStdString();
  // Never answers what it serves.
  unrelated.signal_group(SIGSTOP);
  ASSERT_NO_FATAL_FAILURE(start_backend({}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind();
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  ASSERT_EQ(ids(*bound, 0), QStringList{"press_to_talk"});
  // Let the backend that serves us say so.
  settle(500);
  unrelated.kill();
  unrelated.wait_for(5.0);
  settle(1000);
  EXPECT_EQ(lost->size(), 0);
  EXPECT_EQ(bound->size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Frontends, PortalShortcutsTest, ::testing::Values("", "trixie", "sid"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(*info.param ? info.param : "this_machine");
                         });

}  // namespace
}  // namespace pv
