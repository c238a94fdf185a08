/*
 * Checks what the program leaves behind or shows when a start is traced or fails: the boot trace,
 * the instance names, the crash log and the error box. The functions under test take little as
 * arguments; they read the environment, the runtime overrides and files in a temporary folder, so
 * each test plants that state first and calls them afterwards. Both fixtures set the overrides for
 * the whole process. Trace results are read back from disk, while boxes are caught by a recorder
 * in place of a real dialog, which lets the wording be compared exactly.
 */
#include "main/startup_diagnostics.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>

#include "core/common/error.h"
#include "core/config/runtime_settings.h"
#include "core/runtime/runtime_access.h"
#include "core/settings/auth_manager.h"
#include "main/startup_failure.h"
#include "support/temp_env.h"

namespace pv {
namespace {

class BootTraceTest : public testing::TempEnvTest {
 protected:
  QString trace_path() const { return path("local/Parlovance/boot-trace.log"); }
  // A file that is missing or cannot be opened gives an empty list, the same as an empty trace.
  // The line break that ends the last line would leave an empty part after it; skipping empty
  // parts keeps the count equal to the lines written.
  QStringList trace_lines() const {
    QFile file(trace_path());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  }
  // Replaces the overrides as a whole, so nothing from an earlier call in the same test stays. The
  // packaged marker is set to false here; a test that needs it true builds its own overrides.
  void set_entry(const QString& entry) {
    runtime_settings::RuntimeOverrides overrides;
    overrides.entry_path = entry;
    overrides.packaged_marker = false;
    runtime_settings::set_overrides_for_testing(overrides);
  }
};

TEST_F(BootTraceTest, TheSwitchAcceptsFourWordsOrADevProgramName) {
  set_entry("/opt/parlovance/parlovance-app");
  struct Case {
    std::optional<QString> value;
    bool on;
  };
  // " Yes " and "ON" show that surrounding spaces and letter case do not count. "2" shows that a
  // number other than 1 is not taken as on, and an empty value counts like an unset one.
  const Case cases[] = {{" Yes ", true}, {"1", true}, {"ON", true},         {"true", true},
                        {"2", false},    {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    if (c.value)
      env.set(entry::BOOT_TRACE_ENV, *c.value);
    else
      env.unset(entry::BOOT_TRACE_ENV);
    EXPECT_EQ(entry::_boot_trace_enabled(), c.on) << (c.value ? c.value->toStdString() : "<unset>");
  }
  // The last case left the variable unset, so only the program name can turn tracing on now. Its
  // ending is in capitals to show that case does not matter here either.
  set_entry("/opt/parlovance/Parlovance-DEV");
  EXPECT_TRUE(entry::_boot_trace_enabled());
}

TEST_F(BootTraceTest, LinesCarryAMillisecondStampAndTheRedactedMessage) {
  set_entry("/opt/parlovance/parlovance-app");
  entry::_boot_trace("app.qt.ready");  // tracing off: nothing written
  EXPECT_FALSE(QFile::exists(trace_path()));
  env.set(entry::BOOT_TRACE_ENV, "1");
  entry::_boot_trace("main.before_controller");
  // The same message twice must give two lines: repeats are not merged, which the count of three
  // below relies on.
  entry::_boot_trace("main.before_controller");
  entry::_boot_trace("instance.path " + path("home/secret-folder/file.txt"));
  const QStringList lines = trace_lines();
  ASSERT_EQ(lines.size(), 3);
  const QRegularExpression stamp(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )"));
  for (const QString& line : lines) EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
  EXPECT_TRUE(lines[0].endsWith(" main.before_controller"));
  EXPECT_FALSE(lines[2].contains("secret-folder")) << lines[2].toStdString();
  // The stamp is 10 characters of date, a space, 8 of time, a dot, 3 of milliseconds and a space,
  // 24 in all. Since the line's own first 24 characters are put in front, this checks only that
  // the message begins right after them: redaction takes the path and leaves the label.
  EXPECT_TRUE(lines[2].startsWith(lines[2].left(24) + "instance.path "));
}

TEST_F(BootTraceTest, TheInstanceNamesFollowTheDevelopmentRule) {
  const auto dev = entry::instance_names_for(true);
  // The server name differs between the two kinds of instance while the application id stays the
  // same for both.
  EXPECT_EQ(dev.server, "Parlovance_Unique_Instance_Server_Dev");
  EXPECT_EQ(dev.mutex, "Local\\Parlovance_Unique_Instance_Mutex_Dev");
  EXPECT_EQ(dev.app_id, "org.parlovance.Parlovance");
  const auto installed = entry::instance_names_for(false);
  EXPECT_EQ(installed.server, "Parlovance_Unique_Instance_Server");
  EXPECT_EQ(installed.app_id, "org.parlovance.Parlovance");

  set_entry("/src/build/parlovance");
  EXPECT_TRUE(entry::_dev_instance_requested());
  // The path is the one that just counted as a development build, and the variable asks for one as
  // well. The packaged marker must win over both.
  runtime_settings::RuntimeOverrides packaged;
  packaged.entry_path = QStringLiteral("/src/build/parlovance");
  packaged.packaged_marker = true;
  runtime_settings::set_overrides_for_testing(packaged);
  env.set("PARLOVANCE_DEV_INSTANCE", "1");
  EXPECT_FALSE(entry::_dev_instance_requested());
}

TEST_F(BootTraceTest, ANotStartedCrashReportingIsTracedWithWhetherItWasConfigured) {
  EXPECT_FALSE(entry::_initialize_remote_diagnostics());
  QFile trace(path("diagnostics/system-audio-trace.log"));
  ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
  const QByteArray text = trace.readAll();
  EXPECT_TRUE(text.contains("\"initialization_failed\"")) << text.constData();
  EXPECT_TRUE(text.contains("\"configured\": false")) << text.constData();
}

class StartupFailureTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    runtime_settings::RuntimeOverrides overrides;
    overrides.project_root = path("install");
    overrides.packaged_marker = false;
    runtime_settings::set_overrides_for_testing(overrides);
    // The recorder keeps a pointer to this fixture, so it may not outlive the test; TearDown puts
    // an empty function in its place.
    entry::set_error_dialog_for_testing([this](const QString& message, const QString& title) {
      shown.push_back({message, title});
    });
  }
  void TearDown() override {
    entry::set_error_dialog_for_testing({});
    TempEnvTest::TearDown();
  }
  // Message first, title second, in the order the boxes were shown.
  std::vector<std::pair<QString, QString>> shown;
};

TEST_F(StartupFailureTest, TheLanguageComesFromTheFirstFileThatNamesASupportedOne) {
  struct Case {
    std::optional<QByteArray> ui_preferences;
    std::optional<QByteArray> install_preferences;
    QString lang;
  };
  // The user's file is asked before the one in the install folder. With "pt" in the first and "it"
  // in the second, the unsupported "pt" is passed over and "it" is used. Broken JSON, an object
  // without the key, an array and a bare number are passed over likewise, and English is left when
  // neither file helps.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "en"},
      {R"({"ui_lang": "de"})", R"({"ui_lang": "fr"})", "de"},
      {R"({"ui_lang": "pt"})", R"({"ui_lang": "it"})", "it"},
      {R"({"ui_lang": " IT "})", std::nullopt, "it"},
      {"not json", R"({"ui_lang": "es"})", "es"},
      {"{}", R"({"ui_lang": "fr"})", "fr"},
      {R"(["de"])", R"({"ui_lang": "fr"})", "fr"},
      {"0", R"({"ui_lang": "xx"})", "en"},
  };
  for (const Case& c : cases) {
    // Files of the case before would otherwise answer for a case that has none. Removing a file
    // that is not there just returns false.
    QFile::remove(path("roaming/ParlovanceDev/ui-preferences.json"));
    QFile::remove(path("roaming/Parlovance/ui-preferences.json"));
    QFile::remove(path("install/install-preferences.json"));
    // Both folder names get the same content, so the result does not depend on which of them is
    // read.
    if (c.ui_preferences) {
      write_file("roaming/Parlovance/ui-preferences.json", *c.ui_preferences);
      write_file("roaming/ParlovanceDev/ui-preferences.json", *c.ui_preferences);
    }
    if (c.install_preferences) write_file("install/install-preferences.json", *c.install_preferences);
    EXPECT_EQ(entry::_startup_dialog_lang(), c.lang) << (c.ui_preferences ? c.ui_preferences->constData() : "-");
  }
}

TEST_F(StartupFailureTest, AReportLeavesACrashLogAndShowsTheTranslatedBox) {
  write_file("roaming/Parlovance/ui-preferences.json", R"({"ui_lang": "de"})");
  write_file("roaming/ParlovanceDev/ui-preferences.json", R"({"ui_lang": "de"})");
  // The second argument is for the log alone: the exact comparison of the box text below would
  // fail if it appeared there.
  entry::_report_startup_failure(std::runtime_error("the store is broken"), "Traceback: here");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second, "Parlovance - Schwerwiegender Fehler");
  EXPECT_EQ(shown[0].first,
            "Parlovance konnte nicht gestartet werden.\n\nthe store is broken\n\nStarten Sie Parlovance neu. Wenn das "
            "Problem weiterhin "
            "besteht, installieren Sie die neueste Version erneut oder kontaktieren Sie den Support.");
  QFile log(path("diagnostics/crash.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(log.readAll().startsWith("FATAL ERROR:\r\nthe store is broken\r\n\r\nTraceback: here"));
}

TEST_F(StartupFailureTest, AFullDiskIsToldAsSuchNotAsAReinstall) {
  write_file("roaming/Parlovance/ui-preferences.json", R"({"ui_lang": "fr"})");
  write_file("roaming/ParlovanceDev/ui-preferences.json", R"({"ui_lang": "fr"})");
  // The full disk is known only from the errno inside the nested error; the outer one speaks just
  // of a failed save. The report has to look into the cause to choose this text.
  const auto write_failed = std::make_exception_ptr(Error("atomic_write_failed", "write", Json{{"errno", ENOSPC}}));
  entry::_report_startup_failure(SettingsStoreError("secure_state_save_failed", "save", {}, write_failed));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, QString::fromUtf8("Parlovance n’a pas pu démarrer.\n\nLe disque est plein. Libérez de "
                                              "l’espace, puis relancez Parlovance."));
}

// A start refused so that the user's keys are kept names the file and the
// way on; a reinstall would not help.
TEST_F(StartupFailureTest, ARefusalThatKeepsTheKeysSaysWhatToDoNotReinstall) {
  entry::_report_startup_failure(SettingsStoreError(
      "secure_state_read_failed",
      "Something other than the protected state file (a link, folder, pipe or device) lies at /h/secure_state.bin. "
      "Nothing was changed."));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first,
            "Parlovance couldn't start.\n\nSomething other than the protected state file (a link, folder, pipe or "
            "device) lies at /h/secure_state.bin. Nothing was changed.\n\nParlovance changed nothing, so your "
            "settings and keys are kept as they were. Put the file named above back where it was, or move away what "
            "lies at its name, then start Parlovance again.");
}

// A changed file of the installed package is named, with the one command
// that puts it back.
TEST_F(StartupFailureTest, AChangedPackageFileIsNamedWithTheReinstallCommand) {
  // Both reasons must lead to the same advice. The list is emptied on each pass so that the count
  // of one holds for that pass alone.
  for (const char* reason : {"runtime_integrity_violation", "runtime_missing"}) {
    shown.clear();
    RuntimeAccessError changed("The installed file /usr/lib/parlovance/server/whisper-server has been changed.",
                               reason);
    changed.attributes()["path"] = "/usr/lib/parlovance/server/whisper-server";
    entry::_report_startup_failure(changed);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first,
              "Parlovance couldn't start.\n\nThe installed file /usr/lib/parlovance/server/whisper-server has been "
              "changed.\n\nOnly a reinstall of the package puts it back. Run this in a terminal, then start "
              "Parlovance again:\n\n    sudo apt install --reinstall parlovance")
        << reason;
  }
}

TEST_F(StartupFailureTest, AnUnwritableTraceFolderStillShowsTheBox) {
  // A plain file takes the folder's name, so the folder cannot be made and no log can be written
  // in it. The box must not depend on that.
  write_file("diagnostics", "a file where the folder should be");
  entry::_report_startup_failure(std::runtime_error("boom"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second, "Parlovance - Fatal error");
  EXPECT_EQ(shown[0].first,
            "Parlovance couldn't start.\n\nboom\n\nPlease restart Parlovance. If the problem persists, please "
            "reinstall the latest version or contact support.");
  // Only the first line of a long cause, cut to a readable length; none
  // at all without one.
  shown.clear();
  // Of the 400 letters 299 stay, and with the ellipsis the cause is 300 characters long.
  entry::_report_startup_failure(std::runtime_error(std::string(400, 'x') + "\nsecond line"));
  entry::_report_startup_failure(std::runtime_error(""));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].first.contains(QString(299, 'x') + QChar(0x2026) + "\n\n"));
  EXPECT_FALSE(shown[0].first.contains("second line"));
  // With an empty cause the advice follows the heading after a single blank line, with no empty
  // paragraph between them.
  EXPECT_TRUE(shown[1].first.startsWith("Parlovance couldn't start.\n\nPlease restart"));
}

TEST_F(StartupFailureTest, AnEmptyTitleGivesTheProductName) {
  entry::_show_windows_error_dialog("Restart failed", "");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second, "Parlovance");
}

}  // namespace
}  // namespace pv
