// The protected state across changes of the environment: a key that is away
// for one start fails that start and changes nothing; a state that another
// key wrote is set aside, and comes back when its own key is present again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <map>

#include "core/common/atomic_file.h"
#include "core/settings/secure_store.h"
#include "store_fixture.h"
#include "support/full_disk.h"
#include "support/planted_kinds.h"

namespace pv {
namespace {

using testing::FullDisk;
using testing::StoreTest;

class SecureStateTest : public StoreTest {
 protected:
  // Every file under the data folder with its bytes and modification time.
  std::map<QString, std::pair<QByteArray, qint64>> snapshot() const {
    std::map<QString, std::pair<QByteArray, qint64>> files;
    QDirIterator it(data_dir(), QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString p = it.next();
      files[p] = {read(p), QFileInfo(p).lastModified().toMSecsSinceEpoch()};
    }
    return files;
  }

  // A start that stores a setting the user would miss.
  void start_and_store(const QString& lang, const QString& api_key) {
    auto store = open_store();
    store->update_settings([&](AppSettings& s) {
      s.ui_lang = lang;
      s.openai_api_key = api_key;
    });
    ASSERT_TRUE(store->save_settings());
  }

  void expect_settings(const QString& lang, const QString& api_key) {
    auto store = open_store();
    EXPECT_EQ(store->settings().ui_lang, lang);
    EXPECT_EQ(store->settings().openai_api_key, api_key);
    EXPECT_EQ(store->settings_reset_reason(), "");
  }

  QStringList set_aside_files() const {
    return QDir(data_dir()).entryList({"*.unreadable-*"}, QDir::Files, QDir::Name);
  }
};

TEST_F(SecureStateTest, KeyAwayForOneStartFailsThatStartAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void()> change;  // the environment of the one odd start
    const char* code;
  } cases[] = {
      {"another XDG_STATE_HOME", [this] { env.set("XDG_STATE_HOME", path("elsewhere")); }, "secure_state_key_missing"},
      {"another HOME",
       [this] {
         env.unset("XDG_STATE_HOME");
         env.set("HOME", path("other-home"));
       },
       "secure_state_key_missing"},
      {"state file unreadable (I/O error)",
       [this] {
         QFile::rename(state_file(), state_file() + ".real");
         QDir().mkpath(state_file());
       },
       "secure_state_read_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(data_dir()).removeRecursively();
    QDir(path("state")).removeRecursively();
    env.set("XDG_STATE_HOME", path("state"));
    env.set("HOME", root());
    start_and_store("de", "sk-mine");
    const QByteArray key_bytes = read(secure_store::key_file());

    c.change();
    const auto before = snapshot();
    try {
      open_store();
      ADD_FAILURE() << "the start should fail";
    } catch (const SettingsStoreError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_TRUE(QString::fromStdString(e.what()).contains(state_file())) << e.what();
      if (e.code() != "secure_state_read_failed") {
        EXPECT_TRUE(QString::fromStdString(e.what()).contains(secure_store::key_file())) << e.what();
      }
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(set_aside_files().isEmpty());

    // Back in the usual environment, everything is as it was.
    env.set("XDG_STATE_HOME", path("state"));
    env.set("HOME", root());
    if (QFileInfo(state_file()).isDir()) {
      QDir(state_file()).removeRecursively();
      QFile::rename(state_file() + ".real", state_file());
    }
    QFile key(secure_store::key_file());
    ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
    key.write(key_bytes);
    key.close();
    expect_settings("de", "sk-mine");
  }
}

// Something planted at the protected state's name refuses the start in
// words that name the file and what lies there, not an OS error; at the
// key's name it goes aside as a damaged key does, and the start goes on.
TEST_F(SecureStateTest, APlantedStateOrKeyIsRefusedInPlainWords) {
  using testing::Planted;
  struct Case {
    bool at_key;
    Planted kind;
    const char* said;
  };
  const Case cases[] = {
      {false, Planted::FIFO, "Something other than the protected state file"},
      {false, Planted::ZERO_LINK, "Something other than the protected state file"},
      {false, Planted::FOLDER, "Something other than the protected state file"},
      {true, Planted::ZERO_LINK, nullptr},
      {true, Planted::FIFO, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at_key ? "user.key" : "the state file") + " as " + testing::planted_name(c.kind));
    QDir(data_dir()).removeRecursively();
    QDir(path("state")).removeRecursively();
    env.set("XDG_STATE_HOME", path("state"));
    env.set("HOME", root());
    start_and_store("de", "sk-mine");
    const QString name = c.at_key ? secure_store::key_file() : state_file();
    ASSERT_TRUE(testing::plant(name, c.kind));
    if (c.at_key) {
      auto store = open_store();
      EXPECT_TRUE(store->settings_key_damaged());
      EXPECT_EQ(store->settings().ui_lang, "en");
      continue;
    }
    try {
      open_store();
      ADD_FAILURE() << "the start should be refused";
    } catch (const SettingsStoreError& e) {
      const QString said = QString::fromStdString(e.what());
      EXPECT_TRUE(said.contains(c.said)) << e.what();
      EXPECT_TRUE(said.contains(name)) << e.what();
      EXPECT_FALSE(said.contains("Invalid argument")) << e.what();
      EXPECT_TRUE(said.endsWith("Nothing was changed.")) << e.what();
    }
    EXPECT_TRUE(set_aside_files().isEmpty());
  }
}

TEST_F(SecureStateTest, SwitchingToAnotherKeyAndBackKeepsEachKeysSettings) {
  start_and_store("de", "sk-first");
  const QString first_state = path("state");

  // Another key that does exist: the state it cannot open is set aside and
  // a fresh one begins, as before.
  env.set("XDG_STATE_HOME", path("second-state"));
  secure_store::protect_bytes("makes the second key");
  {
    auto store = open_store();
    EXPECT_EQ(store->settings_reset_reason(), "secure_state_unreadable");
    EXPECT_EQ(store->settings().ui_lang, "en");
    store->update_settings([](AppSettings& s) { s.ui_lang = "fr"; });
    ASSERT_TRUE(store->save_settings());
  }
  EXPECT_EQ(set_aside_files().size(), 3);

  // The first key again: its state and settings come back; the second
  // key's are set aside in turn.
  env.set("XDG_STATE_HOME", first_state);
  expect_settings("de", "sk-first");
  EXPECT_FALSE(events("secure_state.restored").empty());
  EXPECT_EQ(set_aside_files().size(), 3);

  // And the second key finds its own again.
  env.set("XDG_STATE_HOME", path("second-state"));
  expect_settings("fr", "");
  env.set("XDG_STATE_HOME", first_state);
  expect_settings("de", "sk-first");
  EXPECT_EQ(set_aside_files().size(), 3);
}

// What a service keeps in the protected state lasts across starts, is not
// readable in the settings folder, and does not come along with that folder
// to an installation with another key.
TEST_F(SecureStateTest, AKeptValueLastsAcrossStartsUnderItsOwnKeyOnly) {
  open_store()->keep_protected_value("data_reset_token", "only-here");
  EXPECT_FALSE(read(state_file()).contains("only-here")) << "kept in the clear";
  EXPECT_EQ(open_store()->protected_value("data_reset_token"), Json("only-here"));

  env.set("XDG_STATE_HOME", path("second-state"));
  secure_store::protect_bytes("makes the second key");
  EXPECT_TRUE(open_store()->protected_value("data_reset_token").is_null());

  env.set("XDG_STATE_HOME", path("state"));
  {
    auto store = open_store();
    EXPECT_EQ(store->protected_value("data_reset_token"), Json("only-here"));
    store->keep_protected_value("data_reset_token", Json());
  }
  EXPECT_TRUE(open_store()->protected_value("data_reset_token").is_null());
}

TEST_F(SecureStateTest, AStartThatChangesNothingWritesNothing) {
  start_and_store("de", "sk-mine");
  struct stat first {};
  ASSERT_EQ(::stat(QFile::encodeName(state_file()).constData(), &first), 0);
  const auto before = snapshot();
  expect_settings("de", "sk-mine");
  EXPECT_EQ(snapshot(), before);
  // Not even the same bytes again: the file is the one written before.
  struct stat again {};
  ASSERT_EQ(::stat(QFile::encodeName(state_file()).constData(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);
}

TEST_F(SecureStateTest, AFullDiskStartsWithWhatIsStoredAndASaveFailsWithoutHarm) {
  FullDisk disk;
  if (const QString why = disk.mount(data_dir()); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  start_and_store("de", "sk-mine");
  disk.fill();
  const auto before = snapshot();
  {
    auto store = open_store();
    EXPECT_EQ(store->settings().ui_lang, "de");
    EXPECT_EQ(store->settings().openai_api_key, "sk-mine");
    store->update_settings([](AppSettings& s) { s.ui_lang = "fr"; });
    EXPECT_FALSE(store->save_settings());
    EXPECT_TRUE(store->last_save_failed_for_space());
  }
  EXPECT_EQ(snapshot(), before);
  disk.free_space();
  expect_settings("de", "sk-mine");
}

TEST_F(SecureStateTest, SettingsTemporariesAreNamedAndStaleOnesRemovedOnOpen) {
  start_and_store("de", "");
  {
    // Each settings file is written through ".parlovance-config-" and a
    // random part, without extension, in the file's own folder.
    QStringList temporaries;
    atomic_file::set_step_hook_for_testing([&](const char* step, const QString& p) {
      if (std::string_view(step) == "fsync") temporaries << p;
    });
    auto store = open_store();
    EXPECT_TRUE(store->save_settings());
    atomic_file::set_step_hook_for_testing(nullptr);
    const QRegularExpression named("^\\.parlovance-config-[a-z0-9_]+$");
    int settings_writes = 0;
    for (const QString& t : temporaries) {
      settings_writes += named.match(QFileInfo(t).fileName()).hasMatch();
      EXPECT_EQ(QFileInfo(t).absolutePath(), data_dir());
    }
    EXPECT_EQ(settings_writes, 2);  // the primary and the backup
  }
  const QStringList leftovers = {".parlovance-config-abcd1234", "config.json.Ab12Cd.tmp",
                                 "config.backup.json.Qw12Er.tmp", "ui-preferences.json.Ab12Cd.tmp",
                                 "secure_state.bin.Xy34Zw.tmp"};
  const QStringList kept = {"config.json.Ab12Cd.tmp.bak", "notes.txt"};
  for (const QString& name : leftovers + kept) {
    QFile f(data_file(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(data_file(name)).constData(), old, 0), 0);
  }
  expect_settings("de", "");
  for (const QString& name : leftovers) EXPECT_FALSE(QFileInfo::exists(data_file(name))) << name.toStdString();
  for (const QString& name : kept) EXPECT_TRUE(QFileInfo::exists(data_file(name))) << name.toStdString();
}

// python3 with Debian's python3-cryptography reads the settings from the
// files alone, in the current protected format and in the first one; a
// state in the first format is read and written again in the current one.
TEST_F(SecureStateTest, IndependentReaderDecryptsTheSettingsInBothFormats) {
  // Debian's own interpreter, which python3-cryptography is installed for.
  const QString python = QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                             ? QStringLiteral("/usr/bin/python3")
                             : QStandardPaths::findExecutable(QStringLiteral("python3"));
  if (python.isEmpty()) GTEST_SKIP() << "python3 is not installed";
  const QString script = QDir::cleanPath(QStringLiteral(PV_TEST_DATA_DIR "/../core/settings/decrypt_config.py"));
  const auto run = [&](const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(python, QStringList{script} + args);
    p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
  };
  const auto decrypted = [&] {
    return json::parse(run({QStringLiteral("decrypt"), data_dir(), secure_store::key_file()}));
  };

  start_and_store("de", "sk-caf\u00e9");
  EXPECT_TRUE(secure_store::is_current_format(read(state_file())));
  EXPECT_EQ(decrypted()["ui_lang"], "de");

  // The same state in the first format.
  Json state;
  {
    auto store = open_store();
    state = store->secure_state();
  }
  run({QStringLiteral("seal-v1"), secure_store::key_file(), state_file()}, QByteArray::fromStdString(state.dump()));
  ASSERT_FALSE(secure_store::is_current_format(read(state_file())));
  EXPECT_EQ(decrypted()["openai_api_key"], "sk-caf\u00e9");

  expect_settings("de", QStringLiteral("sk-caf\u00e9"));
  EXPECT_TRUE(secure_store::is_current_format(read(state_file())));
  EXPECT_EQ(decrypted()["ui_lang"], "de");
}

}  // namespace
}  // namespace pv
