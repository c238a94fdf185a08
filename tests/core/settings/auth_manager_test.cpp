/*
 * Checks how an AuthManager creates, reads, saves and recovers its files: the encrypted settings,
 * their backup, the protected state that holds install_secret, and the plain file with the
 * interface language. The settings can be read only with the secret they were written under, so
 * many tests open one store to create it, change files on disk, then open another and look at what
 * it loaded, rewrote or set aside. Stores are mostly destroyed before the next one opens, so that
 * the next works from the disk alone. Recorded events and the names of replaced files show steps
 * that the final files do not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QRegularExpression>
#include <memory>
#include <thread>

#include "core/common/atomic_file.h"
#include "core/common/cache_registry.h"
#include "core/config/model_speeds.h"
#include "core/settings/fernet.h"
#include "core/settings/secure_store.h"
#include "store_fixture.h"
#include "support/full_disk.h"
#include "support/planted_kinds.h"

namespace pv {
namespace {

using testing::StoreTest;

// A settings file the store can read: the document encrypted under the
// current installation secret.
void write_settings(AuthManager& store, const QString& path, const Json& document) {
  // The legacy folder may not exist yet, and QFile does not create folders.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  // A failed assertion returns from this helper only; the calling test runs on with the file
  // unwritten.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(store._encrypt_data(document));
}

// Looks in the given folder itself, not below it, and matches the mark that a recovery puts in the
// name of each file it moves away.
QStringList set_aside(const QString& dir) { return QDir(dir).entryList({"*.unreadable-*"}, QDir::Files, QDir::Name); }

TEST_F(StoreTest, FirstLaunchWritesDefaultsOnce) {
  auto store = open_store();
  EXPECT_TRUE(store->is_first_launch());
  EXPECT_FALSE(store->config_needs_rewrite());
  EXPECT_EQ(store->settings().config_schema_version, 16);
  EXPECT_EQ(store->config_file(), primary());
  ASSERT_TRUE(QFileInfo::exists(primary()));
  // Fernet puts a fresh random vector into each token, so equal bytes mean that the document was
  // encrypted once and written twice.
  EXPECT_EQ(read(primary()), read(backup()));
  // The user's keys are in there: no other user may read either copy.
  for (const QString& file : {primary(), backup()}) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0) << file.toStdString();
    // The mask takes in the setuid, setgid and sticky bits as well, so exactly owner read and
    // write passes.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file.toStdString();
  }
  EXPECT_EQ(read(data_file("ui-preferences.json")), QByteArray(R"({"ui_lang": "en"})"));

  // The protected state: a 43-character URL-safe secret, version 4, empty
  // update records.
  const Json state = store->secure_state();
  const QString secret = QString::fromStdString(state["install_secret"].get<std::string>());
  // 32 bytes take 43 characters in base64 without padding: 256 bits at 6 bits each make 42.7,
  // rounded up.
  EXPECT_EQ(secret.size(), 43);
  EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(secret).hasMatch());
  EXPECT_EQ(state["version"], 4);
  for (const char* key : {"signed_update_bundle", "update_policy", "mandatory_update_lock"})
    EXPECT_EQ(state[key], Json::object()) << key;

  // The next start reads what the first wrote and writes no settings file.
  store->update_settings([](AppSettings& s) { s.ui_lang = "de"; });
  ASSERT_TRUE(store->save_settings());
  const QByteArray saved = read(primary());
  store.reset();
  auto again = open_store();
  EXPECT_FALSE(again->is_first_launch());
  EXPECT_EQ(again->settings().ui_lang, "de");
  EXPECT_EQ(again->secure_state()["install_secret"], state["install_secret"]);
  // Had this start saved, even unchanged settings would have become a different token, so equal
  // bytes rule a rewrite out.
  EXPECT_EQ(read(primary()), saved);
}

// The files each atomic write replaced, in order.
class ReplacedFiles {
 public:
  // Each ReplacedFiles sets the hook for the whole process, so keep one alive at a time.
  ReplacedFiles() {
    atomic_file::set_step_hook_for_testing([this](const char* step, const QString& path) {
      // An atomic write reports its steps by name; taking one kind of step gives one entry for
      // each file replaced.
      if (std::string_view(step) != "rename") return;
      std::lock_guard lock(_lock);
      _names << QFileInfo(path).fileName();
    });
  }
  // The hook holds a pointer to this object, so it must be gone before the list and the lock are.
  ~ReplacedFiles() { atomic_file::set_step_hook_for_testing(nullptr); }
  // Space-separated, so that a failure reads plainly.
  std::string take() {
    std::lock_guard lock(_lock);
    // The exchange empties the list as it hands it over, so each call tells only of the files
    // replaced since the one before.
    return std::exchange(_names, {}).join(' ').toStdString();
  }

 private:
  std::mutex _lock;
  QStringList _names;
};

// A first start writes each of its files once; one whose first writes wait
// writes none of them, not even the key, until asked, and killed before
// that, leaves the next start a first one.
TEST_F(StoreTest, AFirstStartWritesEachFileOnceAndADeferredOneOnlyWhenAsked) {
  // Compared as an ordered list and not as a set: the protected state must come before the
  // settings encrypted under its secret.
  const QStringList first_writes = {"secure_state.bin", "config.json", "config.backup.json", "ui-preferences.json"};
  const QString key = secure_store::key_file();
  // Must exist before the store opens, because the writes it counts are made during construction.
  ReplacedFiles replaced;
  {
    auto store = open_store();
    EXPECT_EQ(replaced.take(), first_writes.join(' ').toStdString());
    store->write_deferred_settings();
    EXPECT_EQ(replaced.take(), "");
  }
  ASSERT_TRUE(QDir(data_dir()).removeRecursively());
  // The key is still there once the data folder is gone, so it is deleted by itself. Left in
  // place, it would spoil the checks below that a deferred start makes no key.
  ASSERT_TRUE(QFile::remove(key));

  AuthManagerOptions deferred;
  deferred.defer_first_writes = true;
  open_store(deferred).reset();  // killed before its first writes
  // Destroying the store must not flush the writes that were put off.
  EXPECT_EQ(replaced.take(), "");
  EXPECT_FALSE(QFileInfo::exists(key));
  for (const QString& file : first_writes) EXPECT_FALSE(QFileInfo::exists(data_file(file))) << file.toStdString();

  auto store = open_store(deferred);
  EXPECT_TRUE(store->is_first_launch());
  EXPECT_EQ(replaced.take(), "");
  EXPECT_FALSE(QFileInfo::exists(key));
  // Until its first save the start holds the defaults as they are made:
  // each already as the value rules leave it.
  const AppSettings held = store->settings();
  // A normalized copy is compared with the original field by field, so a default that the rules
  // would alter is named in the failure.
  AppSettings ruled = held;
  ruled.normalize();
  for (std::string_view name : AppSettings::field_names())
    EXPECT_EQ(held.at(name), ruled.at(name)) << name;
  store->write_deferred_settings();
  EXPECT_EQ(replaced.take(), first_writes.join(' ').toStdString());
  EXPECT_TRUE(QFileInfo::exists(key));
  for (const QString& file : first_writes) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(data_file(file)).constData(), &st), 0) << file.toStdString();
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file.toStdString();
  }
  EXPECT_EQ(read(data_file("ui-preferences.json")), QByteArray(R"({"ui_lang": "en"})"));
  store->write_deferred_settings();
  EXPECT_EQ(replaced.take(), "");
  // Kept to show that the next start reads the secret written late instead of making another.
  const Json secret = store->secure_state()["install_secret"];
  store.reset();

  auto again = open_store(deferred);
  EXPECT_FALSE(again->is_first_launch());
  EXPECT_EQ(again->secure_state()["install_secret"], secret);
  // The option stays set here, but with the files already on disk nothing is waiting to be
  // written.
  again->write_deferred_settings();
  EXPECT_EQ(replaced.take(), "");
}

// A save that comes before the deferred writes writes the secret first, so
// that no settings file is ever on disk without the key to it, and leaves
// the deferred writes nothing to do.
TEST_F(StoreTest, ASaveBeforeTheDeferredWritesPutsTheSecretFirst) {
  ReplacedFiles replaced;
  AuthManagerOptions deferred;
  deferred.defer_first_writes = true;
  auto store = open_store(deferred);
  store->update_settings([](AppSettings& s) { s.ui_lang = "de"; });
  ASSERT_TRUE(store->save_settings());
  // All four files are listed, so the save has done the whole first write, the language file
  // included. Anything the deferred call wrote again would show up in the next take().
  EXPECT_EQ(replaced.take(), "secure_state.bin config.json config.backup.json ui-preferences.json");
  store->write_deferred_settings();
  EXPECT_EQ(replaced.take(), "");
  store.reset();
  EXPECT_EQ(open_store(deferred)->settings().ui_lang, "de");
}

// A settings file kept in the user's dotfiles, linked at its name, is read
// and saved through the link, which stays a link to the dotfile.
TEST_F(StoreTest, AStowedSettingsFileIsReadAndSavedThroughItsLink) {
  {
    // This store is gone before its file is moved, so the start below must find the settings
    // through the link.
    auto store = open_store();
    store->update_settings([](AppSettings& s) { s.ui_lang = "de"; });
    ASSERT_TRUE(store->save_settings());
  }
  const QString dotfile = path("home/dotfiles/parlovance/config.json");
  QDir().mkpath(QFileInfo(dotfile).absolutePath());
  // The file is moved and not written anew, so it stays encrypted under the secret in the
  // protected state and the next start can read it.
  ASSERT_TRUE(QFile::rename(primary(), dotfile));
  ASSERT_TRUE(QFile::link(dotfile, primary()));

  auto store = open_store();
  EXPECT_EQ(store->settings().ui_lang, "de");
  store->update_settings([](AppSettings& s) { s.ui_lang = "fr"; });
  ASSERT_TRUE(store->save_settings());
  // The target would be empty if the save had put a regular file in place of the link.
  EXPECT_EQ(QFileInfo(primary()).symLinkTarget(), dotfile);
  EXPECT_EQ(store->_decrypt_data(read(dotfile))["ui_lang"], "fr");
  // No file may turn up under the name that the next test clears of things moved aside: a link to
  // a readable settings file is no intruder.
  EXPECT_FALSE(QFileInfo::exists(primary() + ".planted"));
}

// Something that takes the place of the settings file or its backup while
// the program runs is moved aside and told, and the next save (a mode or a
// speed measured) makes the file again, read back by the next start.
TEST_F(StoreTest, WhatTakesTheSettingsFilesPlaceDuringARunIsSetAsideAndTheNextSaveIsKept) {
  // Each planted kind is tried at both names, and each round opens a store of its own.
  for (const bool at_backup : {false, true})
    for (const testing::PlantedKind& planted : testing::PLANTED_KINDS) {
      const QString name = at_backup ? backup() : primary();
      SCOPED_TRACE((at_backup ? std::string("the backup") : std::string("the settings file")) + " as " + planted.label);
      auto store = open_store();
      ASSERT_TRUE(store->save_settings());
      // Called for its effect only: it takes the moves recorded so far, so that they do not mix
      // with this round's.
      posix_file::take_set_aside();
      // Planted while the store is open and after a good save, so the save below is the first to
      // meet it.
      ASSERT_TRUE(testing::plant(name, planted.kind));
      store->update_settings([](AppSettings& s) {
        s.local_model_speeds = model_speeds::with_measurement(Json::object(), "base", "", 30.0, 3.0);
      });
      ASSERT_TRUE(store->save_settings());
      // isFile() follows links, so a link to a regular file would pass without the second test.
      EXPECT_TRUE(QFileInfo(name).isFile() && !QFileInfo(name).isSymLink());
      EXPECT_EQ(store->_decrypt_data(read(name))["local_model_speeds"], store->settings().local_model_speeds);
      testing::expect_set_aside_as_planted(name, planted.kind);
      store.reset();
      // The next round may use the same names, so both settings files and the moved thing are
      // cleared. That thing may be a folder or a file, hence the two removals. The protected state
      // stays, and the secret with it.
      for (const QString& file : {primary(), backup()}) QFile::remove(file);
      QDir(name + ".planted").removeRecursively();
      QFile::remove(name + ".planted");
    }
}

TEST_F(StoreTest, SavedFileIsTheOrderedDocumentWithAsciiEscapes) {
  auto store = open_store();
  store->update_settings([](AppSettings& s) { s.openai_api_key = QStringLiteral("cl\u00e9"); });
  ASSERT_TRUE(store->save_settings());
  const Json stored = store->_decrypt_data(read(primary()));
  EXPECT_EQ(stored, store->settings().to_dict());
  EXPECT_EQ(stored["config_schema_version"], 16);
  // _decrypt_data gives parsed JSON, in which an escape and the letter itself are the same. Only
  // the decrypted text shows how the document was spelled.
  const QByteArray plain = fernet::decrypt(store->_get_encryption_key(), read(primary()));
  // In the raw string the escape is six plain characters, so a key stored with the letter as UTF-8
  // bytes would not match.
  EXPECT_TRUE(plain.contains(R"("cl\u00e9")")) << plain.toStdString();
  EXPECT_TRUE(plain.startsWith("{\"") && plain.contains("\", \"")) << "Python separators";
}

TEST_F(StoreTest, CandidatesAreReadInOrderAndUnreadableOnesSkipped) {
  // Each row prepares the disk with place() and tells which copy the next start must load, known
  // by its language, or that it must refuse to start.
  struct Case {
    const char* name;
    // Files to place after a first start has made the secret: path -> what.
    std::function<void(AuthManager&)> place;
    const char* expected_lang;  // nullptr: construction fails
    // Whether the start must save the primary again; not looked at where construction fails.
    bool rewritten;
    // The candidates expected to fail to load. The test compares how many there are and whether
    // the primary is among them.
    std::vector<QString> traced_paths;
  };
  const QString legacy = path("roaming/ParlovanceLegacy/sysconf.enc");
  const QString program_copy = path("program/config.json");
  // A complete default document that differs only in its language, so that ui_lang alone tells
  // which copy was read.
  auto doc = [](const char* lang) {
    Json d = AppSettings::defaults(16).to_dict();
    d["ui_lang"] = lang;
    return d;
  };
  // Writes text that is no token, so it cannot be decrypted under any secret.
  auto garbage = [](const QString& p) {
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("gAAAAAnot-a-token");
  };
  const std::vector<Case> cases = {
      {"damaged primary, good backup",
       [&](AuthManager& s) {
         write_settings(s, backup(), doc("fr"));
         // Flips one bit in the encrypted part and encodes the token again, so it remains
         // well-formed base64 and only the check of its signature can tell that it was changed.
         QByteArray token = QByteArray::fromBase64(read(primary()), QByteArray::Base64UrlEncoding);
         token[40] = static_cast<char>(token[40] ^ 1);
         QFile f(primary());
         EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
         f.write(token.toBase64(QByteArray::Base64UrlEncoding));
       },
       "fr",
       true,
       {primary()}},
      {"primary and backup unreadable",
       [&](AuthManager&) {
         garbage(primary());
         garbage(backup());
       },
       nullptr,
       false,
       {primary(), backup()}},
      {"zero-byte primary alone",
       [&](AuthManager&) {
         // An empty primary is not traced as a failed candidate, yet it still counts as existing
         // settings. The start must refuse, and not take the defaults as if this were a first
         // launch.
         QFile(backup()).remove();
         QFile f(primary());
         EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
       },
       nullptr,
       false,
       {}},
      {"readable legacy file only",
       [&](AuthManager& s) {
         // With nothing under the current names, the legacy file is taken up and its settings are
         // written to the primary.
         QFile(primary()).remove();
         QFile(backup()).remove();
         write_settings(s, legacy, doc("it"));
       },
       "it",
       true,
       {}},
      {"unreadable program-folder copy only",
       [&](AuthManager&) {
         // Unlike an unreadable primary or backup, a bad copy in the program folder does not stop
         // the start: it is traced and the defaults are used.
         QFile(primary()).remove();
         QFile(backup()).remove();
         garbage(program_copy);
       },
       "en",
       true,
       {program_copy}},
      {"primary holding a JSON array, good backup",
       [&](AuthManager& s) {
         // This file decrypts without error but holds no object, so it is passed over and set
         // aside just like a broken token.
         write_settings(s, primary(), Json::array({1}));
         write_settings(s, backup(), doc("es"));
       },
       "es",
       true,
       {primary()}},
      {"good primary of an earlier version, without a newer key",
       [&](AuthManager& s) {
         // Nothing fails to load here. The missing key alone makes the start fill in the default
         // and save.
         Json older = doc("de");
         older.erase("meeting_summary_detail");
         write_settings(s, primary(), older);
       },
       "de",
       true,
       {}},
      {"good primary wins over everything",
       [&](AuthManager& s) {
         // Three readable copies in three languages: German shows that the primary was taken, and
         // nothing is rewritten.
         write_settings(s, primary(), doc("de"));
         write_settings(s, backup(), doc("fr"));
         write_settings(s, legacy, doc("it"));
       },
       "de",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without settings files but keeps the protected state of the case before.
    // The first opening then makes a new primary and backup for place() to alter.
    for (const QString& p : {primary(), backup(), legacy, program_copy}) QFile(p).remove();
    {
      auto first = open_store();
      c.place(*first);
    }
    // Taken between the two openings, so any later difference was made by the start under test.
    const QByteArray primary_before = read(primary());
    const QByteArray backup_before = read(backup());
    // Events pile up over all the cases, so only those from this index on belong to the current
    // one.
    const size_t traces_before = events("config.load_candidate_failed").size();
    if (!c.expected_lang) {
      // Caught by hand because the wording of the error is checked, not just its type.
      try {
        open_store();
        ADD_FAILURE() << "construction should fail";
      } catch (const SettingsStoreError& e) {
        // The message names the files that could not be read.
        const QString said = QString::fromUtf8(e.what());
        EXPECT_TRUE(said.startsWith("Existing settings could not be loaded: the settings file " + primary()))
            << e.what();
        // The backup is named only if it is there: it is when both files are garbage, and is not
        // in the zero-byte case, which removed it.
        EXPECT_EQ(said.contains(backup()), QFile::exists(backup())) << e.what();
      }
      EXPECT_EQ(read(primary()), primary_before);
      EXPECT_EQ(read(backup()), backup_before);
    } else {
      auto store = open_store();
      EXPECT_EQ(store->settings().ui_lang, c.expected_lang);
      // A damaged primary read from another copy is kept aside, unchanged.
      const bool primary_unreadable = std::find(c.traced_paths.begin(), c.traced_paths.end(), primary()) !=
                                      c.traced_paths.end();
      const QStringList kept = QDir(QFileInfo(primary()).absolutePath())
                                   .entryList({QFileInfo(primary()).fileName() + ".unreadable-*"}, QDir::Files);
      EXPECT_EQ(kept.size(), primary_unreadable ? 1 : 0);
      if (primary_unreadable && kept.size() == 1) {
        EXPECT_EQ(read(QFileInfo(primary()).absolutePath() + "/" + kept[0]), primary_before);
        EXPECT_EQ(store->settings_set_aside().size(), 1u);
        // The copies are counted by folder, so one left here would be counted again in the next
        // case.
        QFile::remove(QFileInfo(primary()).absolutePath() + "/" + kept[0]);
      }
      if (c.rewritten) {
        EXPECT_NE(read(primary()), primary_before);
        EXPECT_EQ(store->_decrypt_data(read(primary()))["ui_lang"], c.expected_lang);
      } else {
        EXPECT_EQ(read(primary()), primary_before);
      }
    }
    const auto traces = events("config.load_candidate_failed");
    std::vector<QString> traced;
    for (size_t i = traces_before; i < traces.size(); ++i)
      traced.push_back(QString::fromStdString(traces[i].payload.value("path", "")));
    EXPECT_EQ(traced.size(), c.traced_paths.size());
  }
}

TEST_F(StoreTest, OldSchemaIsMigratedFilledAndWrittenBack) {
  {
    auto store = open_store();
    // Written under the secret of a store that then closes, so the next start meets an old
    // document it can decrypt.
    write_settings(
        *store, primary(),
        Json{{"config_schema_version", 1}, {"ui_lang", "FR"}, {"transcription_mode", "live"}, {"no_such_setting", 5}});
  }
  auto store = open_store();
  // In the old schema the live transcription mode stood for what is now the cloud source, so the
  // value moves to the new field and the old key goes. The language is put in lower case on the
  // way.
  EXPECT_EQ(store->settings().model_source, "cloud");
  EXPECT_EQ(store->settings().ui_lang, "fr");
  const Json written = store->_decrypt_data(read(primary()));
  EXPECT_EQ(written["config_schema_version"], 16);
  EXPECT_FALSE(written.contains("no_such_setting"));
  EXPECT_FALSE(written.contains("transcription_mode"));
  const Json defaults = AppSettings::defaults(16).to_dict();
  for (const auto& [key, value] : defaults.items()) EXPECT_TRUE(written.contains(key)) << key;
}

TEST_F(StoreTest, LostProtectedStateSetsUnreadableSettingsAsideInsteadOfLockingOut) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* reason;
    // With the state file gone, the settings and their backup make two. A state file that is
    // present but unreadable is kept as well and makes three.
    int set_aside_files;
  } cases[] = {
      {"state file deleted", [this] { QFile(state_file()).remove(); }, "secure_state_missing", 2},
      {"state file unreadable",
       [this] {
         QFile f(state_file());
         EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
         f.write("not protected");
       },
       "secure_state_unreadable", 3},
      {"state of another key",
       [this] {
         // Protecting some bytes under a new state folder creates a second key there. The state
         // file itself is intact, but the key now found cannot open it.
         env.set("XDG_STATE_HOME", path("another-key"));
         secure_store::protect_bytes("makes this key");
       },
       "secure_state_unreadable", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(data_dir()).removeRecursively();
    // Put back for each case, because the last kind of damage leaves the variable pointing at
    // another key.
    env.set("XDG_STATE_HOME", path("state"));
    QString old_secret;
    {
      auto store = open_store();
      store->update_settings([](AppSettings& s) { s.ui_lang = "de"; });
      ASSERT_TRUE(store->save_settings());
      old_secret = QString::fromStdString(store->secure_state()["install_secret"].get<std::string>());
    }
    c.damage();
    auto store = open_store();
    EXPECT_EQ(store->settings_reset_reason(), c.reason);
    EXPECT_EQ(store->settings().ui_lang, "en");
    // The old secret could not be recovered, so a new one must have been made. That is why the old
    // settings can no longer be read and are set aside.
    EXPECT_NE(QString::fromStdString(store->secure_state()["install_secret"].get<std::string>()), old_secret);
    EXPECT_EQ(set_aside(data_dir()).size(), c.set_aside_files) << set_aside(data_dir()).join(",").toStdString();
    EXPECT_FALSE(events("secure_state.reset").empty());
    store.reset();
    // The fresh start is stable: the next one reads it without recovery.
    auto next = open_store();
    EXPECT_EQ(next->settings_reset_reason(), "");
    // The same count as before: a start without trouble sets nothing more aside.
    EXPECT_EQ(set_aside(data_dir()).size(), c.set_aside_files);
  }
}

TEST_F(StoreTest, ProtectedStateCompletesOlderRecordsAndPrefersReadableCopies) {
  const QString legacy_state = path("roaming/ParlovanceLegacy/secure_state.bin");
  // A record of an older version with an entry the store does not define. The version must rise to
  // 4 and the missing update records must be added, while the secret and the custom entry stay.
  secure_store::save_protected_json(
      legacy_state, Json{{"version", 2}, {"install_secret", "kept-secret"}, {"custom", Json::array({1})}});
  {
    QFile f(state_file());  // an unreadable primary with a readable legacy copy
    QDir().mkpath(data_dir());
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("garbage");
  }
  auto store = open_store();
  const Json state = store->secure_state();
  EXPECT_EQ(state["install_secret"], "kept-secret");
  EXPECT_EQ(state["version"], 4);
  EXPECT_EQ(state["custom"], Json::array({1}));
  EXPECT_EQ(state["update_policy"], Json::object());
  EXPECT_EQ(store->settings_reset_reason(), "");
  // Read from the current name and not the legacy one, so the recovered record must have been
  // written over the garbage.
  auto reread = AuthManager::_load_dpapi_json(state_file(), Json::object());
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)["install_secret"], "kept-secret");

  // A blank secret is replaced, and the settings it can no longer read are
  // set aside rather than locking the store.
  store.reset();
  // Three spaces count as no secret at all, but the record can still be read, so its other entry
  // has to outlive the renewal.
  secure_store::save_protected_json(state_file(), Json{{"install_secret", "   "}, {"custom", 1}});
  auto renewed = open_store();
  EXPECT_EQ(renewed->settings_reset_reason(), "install_secret_missing");
  EXPECT_EQ(renewed->secure_state()["install_secret"].get<std::string>().size(), 43u);
  EXPECT_EQ(renewed->secure_state()["custom"], 1);
  // These are the settings file and its backup, which the first store encrypted under the secret
  // that is now lost.
  EXPECT_EQ(set_aside(data_dir()).size(), 2);
  // An empty path gives no value at all, and not the fallback object passed beside it.
  EXPECT_FALSE(AuthManager::_load_dpapi_json(QString(), Json::object()));
}

TEST_F(StoreTest, ModelSourceChoice) {
  auto store = open_store();
  // The rows share one store, so their order matters: a refused choice must leave the source
  // chosen by the row before. No argument and a null string both mean local, while text made only
  // of blanks is refused.
  struct Case {
    std::optional<QString> arg;
    bool accepted;
    const char* selected;
  } cases[] = {
      {std::nullopt, true, "local"},
      {QString(), true, "local"},
      {QStringLiteral("  Cloud "), true, "cloud"},
      {QStringLiteral("   "), false, "cloud"},
      {QStringLiteral("remote"), false, "cloud"},
      {QStringLiteral("byok_openai"), false, "cloud"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store->set_model_source(c.arg), c.accepted) << (c.arg ? c.arg->toStdString() : "<none>");
    EXPECT_EQ(store->selected_model_source(), c.selected);
  }
  store->update_settings([](AppSettings& s) { s.openai_api_key = "sk-test"; });
  EXPECT_FALSE(store->set_model_source(QStringLiteral("byok_openai"))) << "stored but unverified key";
  // A stored key is not enough for this source; the verified flag has to be set as well.
  store->update_settings([](AppSettings& s) { s.openai_api_key_verified = true; });
  EXPECT_TRUE(store->set_model_source(QStringLiteral("byok_openai")));

  // The current source again writes nothing.
  const QByteArray before = read(primary());
  EXPECT_TRUE(store->set_model_source(QStringLiteral("byok_openai")));
  EXPECT_EQ(read(primary()), before);

  // A source build given no broker has no cloud to choose.
  env.unset("PARLOVANCE_TRANSCRIPTION_BROKER_URL");
  // Drops cached values, so that the choice below cannot rest on one read while the variable was
  // still set.
  cache_registry::reset_all();
  EXPECT_FALSE(store->set_model_source(QStringLiteral("cloud")));
  EXPECT_EQ(store->selected_model_source(), "byok_openai");
}

TEST_F(StoreTest, ModelSourceRollsBackWhenThePrimaryCannotBeWritten) {
  auto store = open_store();
  // Gives a source other than the one tried below, so that a rollback can be told from a change.
  ASSERT_TRUE(store->set_model_source(QStringLiteral("cloud")));
  // A mount in place of the primary file can be neither moved aside nor
  // replaced: the save fails there.
  QFile(primary()).remove();
  auto primary_blocked = std::make_unique<testing::FullDisk>();
  // mount() returns the reason it failed, or an empty string. Mounting takes rights that a test
  // run may lack, so the test is skipped there.
  if (const QString why = primary_blocked->mount(primary()); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  EXPECT_FALSE(store->set_model_source(QStringLiteral("local")));
  // The choice in memory goes back with the failed save, so the store does not report a source
  // that the disk never took.
  EXPECT_EQ(store->selected_model_source(), "cloud");
  ASSERT_FALSE(events("config.save_failed").empty());
  EXPECT_EQ(events("config.save_failed").back().payload.value("phase", ""), "primary");
  // Hidden files are listed too, because a temporary name may begin with a dot.
  const QStringList leftovers = QDir(data_dir()).entryList({"*.tmp"}, QDir::Files | QDir::Hidden);
  EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(",").toStdString();

  // Only the backup failing still counts as saved.
  primary_blocked.reset();
  QDir(primary()).removeRecursively();
  QFile(backup()).remove();
  testing::FullDisk backup_blocked;
  // An assertion and not a skip: the first mount worked, so this one is expected to work too.
  ASSERT_EQ(backup_blocked.mount(backup()), QString());
  EXPECT_TRUE(store->set_model_source(QStringLiteral("local")));
  EXPECT_EQ(store->selected_model_source(), "local");
  EXPECT_EQ(events("config.save_failed").back().payload.value("phase", ""), "backup");
}

TEST_F(StoreTest, ConcurrentSavesDoNotInterleave) {
  auto store = open_store();
  std::vector<std::thread> threads;
  // Two threads set French and two German, ten times each, all on the one store and its files.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&store, i] {
      for (int k = 0; k < 10; ++k) {
        store->update_settings([&](AppSettings& s) { s.ui_lang = (i % 2) ? "fr" : "de"; });
        store->save_settings();
      }
    });
  for (auto& t : threads) t.join();
  // Saved once more with no other thread running, so that the files are compared with settings
  // that no longer change.
  ASSERT_TRUE(store->save_settings());
  EXPECT_EQ(read(primary()), read(backup()));
  // Which language wins depends on the threads, so the file is compared with the store and not
  // with a fixed value.
  EXPECT_EQ(store->_decrypt_data(read(primary()))["ui_lang"], store->settings().ui_lang.toStdString());
}

TEST_F(StoreTest, CloseEndsBothClientsButKeepsTheRecords) {
  auto store = open_store();
  store->close();
  // Closing again must be harmless, so an owner need not track whether it has closed the store.
  store->close();
  // Both calls go through clients that close() has ended, so they must throw, while the settings
  // and the protected state are still answered from memory.
  EXPECT_ANY_THROW(store->get_cloud_transcription_quota());
  EXPECT_ANY_THROW(store->_call_signed_policy(QStringLiteral("update"), Json::object()));
  EXPECT_EQ(store->settings().config_schema_version, 16);
  EXPECT_FALSE(store->secure_state()["install_secret"].get<std::string>().empty());
}

}  // namespace
}  // namespace pv
