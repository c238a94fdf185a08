/*
 * Exercises the data reset as a two-step protocol: a request leaves a marker file and a matching
 * token in the protected state, and a later start acts on the marker only if the two agree. One
 * fake store stands in for both the settings and the protected state, so a test can read the
 * token, count saves and make either kind of write fail. Tests put files in the reset folders, run
 * a start, then check the files, the live settings, the marker and the recorded traces. Several
 * tests hook the steps of atomic file writes, either to make the marker unwritable or to observe
 * the moment at which it is replaced.
 */
#include "core/shell/data_reset.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <stdexcept>

#include "core/common/atomic_file.h"
#include "core/common/json.h"
#include "core/common/posix_file.h"
#include "core/settings/settings_access.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

// Plays both roles that the reset needs, which is why the tests pass the same object twice.
// Everything lives in memory, so the state survives repeated calls to apply() within one test, as
// it would from one start to the next.
class FakeSettings : public SettingsAccess, public ProtectedState {
 public:
  AppSettings settings() const override { return live; }
  void update_settings(const std::function<void(AppSettings&)>& change) override { change(live); }
  bool save_settings() override {
    ++saves;
    // Recorded even when save_succeeds is false, so this shows what was last handed over for
    // saving, not that the save worked.
    saved = live;
    return save_succeeds;
  }
  // A missing key comes back as a null Json, which is what the tests check for to see that a token
  // is gone.
  Json protected_value(const std::string& key) const override { return state.value(key, Json()); }
  void keep_protected_value(const std::string& key, Json value) override {
    // Thrown before the state is touched, so a failed write leaves the earlier values as they
    // were.
    if (!state_writable) throw std::runtime_error("the protected state cannot be written");
    // Storing null removes the key, so a cleared token and one that was never set look the same to
    // protected_value().
    if (value.is_null())
      state.erase(key);
    else
      state[key] = std::move(value);
  }
  QString token() const { return QString::fromStdString(state.value("data_reset_token", std::string())); }
  AppSettings live = AppSettings::defaults(16);
  // Initialised from live, so it has to stay declared after it. The changes made in SetUp reach
  // only live; saved keeps the defaults until the first save.
  AppSettings saved = live;
  bool save_succeeds = true;
  int saves = 0;
  Json state = Json::object();
  bool state_writable = true;
};

class DataResetTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The language is the value that a reset has to carry over, while the other two have to return
    // to their defaults. Without such changes a reset that did nothing to the settings could go
    // unnoticed.
    store.live.ui_lang = "de";
    store.live.ui_theme = "dark";
    store.live.history_enabled = false;
  }
  // The helpers depend on the order of reset_folders(): local data first, the temporary folder
  // second.
  QString local_data() const { return data_reset::reset_folders().at(0); }
  QString temp_parlovance() const { return data_reset::reset_folders().at(1); }
  bool marker_exists() const { return QFileInfo::exists(data_reset::_marker_path()); }
  // Reduces the outcome to whether a reset ran. False therefore covers nothing pending, a refused
  // marker, a marker that cannot be rewritten and a reset that had already started; tests that
  // must tell these apart look at the traces or at the whole Outcome.
  bool apply() { return data_reset::apply_pending_data_reset(store, store).applied; }
  void request() { data_reset::request_data_reset(store); }
  FakeSettings store;
  testing::TraceCapture traces;
};

TEST_F(DataResetTest, NothingPendingChangesNothing) {
  write_file("local/ParlovanceDev/history.db", "x");
  EXPECT_FALSE(apply());
  EXPECT_EQ(store.saves, 0);
  EXPECT_TRUE(traces.events().empty());
}

TEST_F(DataResetTest, AResetKeepsTheLanguageAndEmptiesEveryFolder) {
  request();
  request();  // two requests, one reset
  QFile marker(data_reset::_marker_path());
  ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
  const QString token = store.token();
  // 32 bytes are 256 bits at 6 bits a character: 42 characters carry 252 bits and a 43rd carries
  // the last 4. Padding would make it 44.
  EXPECT_EQ(token.size(), 43) << "32 random bytes, base64url without padding";
  // Compared byte for byte, including the spaces and the key order. After two requests, the marker
  // must hold the token that the store keeps now.
  EXPECT_EQ(marker.readAll(), R"({"requested": true, "token": ")" + token.toUtf8() + R"("})");
  marker.close();
  // Lies outside the reset folders but is reachable through the link made below, so it survives
  // only if the wipe removes the link without following it.
  write_file("outside/target.txt", "kept");
  QDir().mkpath(local_data() + "/models/sub");
  // write_file() takes names relative to the test root, so the absolute folder paths are converted
  // first.
  write_file(QDir(root()).relativeFilePath(local_data() + "/models/sub/m.bin"), "m");
  write_file(QDir(root()).relativeFilePath(local_data() + "/history.db"), "h");
  ASSERT_TRUE(QFile::link(path("outside"), local_data() + "/link"));
  write_file(QDir(root()).relativeFilePath(temp_parlovance() + "/update.bin"), "u");

  EXPECT_TRUE(apply());
  EXPECT_EQ(store.live.ui_lang, "de");
  EXPECT_EQ(store.live.ui_theme, AppSettings::defaults(16).ui_theme);
  EXPECT_TRUE(store.live.history_enabled);
  EXPECT_EQ(store.live.onboarding_pending, "local");
  // Holds only if the save came after the last change to the live settings.
  EXPECT_EQ(store.saved, store.live);
  // The folders themselves must still exist afterwards; only their contents go.
  for (const QString& folder : {local_data(), temp_parlovance()}) {
    EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    // Hidden and System are needed for a full check: without them QDir leaves out dot files, and
    // special files or dangling links, so leftovers of those kinds would pass unseen.
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty())
        << folder.toStdString() << ": "
        << QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(',').toStdString();
  }
  EXPECT_TRUE(QFile::exists(path("outside/target.txt")));
  EXPECT_FALSE(marker_exists());
  EXPECT_TRUE(store.protected_value("data_reset_token").is_null()) << "the request's token outlived it";
  ASSERT_EQ(traces.named("applied").size(), 1u);
  // The fallback of -1 makes a missing field fail instead of passing for zero skipped files.
  EXPECT_EQ(traces.named("applied")[0].payload.value("skipped_files", -1), 0);
  EXPECT_FALSE(apply());
}

TEST_F(DataResetTest, AnOnlineModelSourceAsksForTheOnlineOnboarding) {
  // Both "cloud" and "byok_openai" must lead to "online", and only "local" to "local". Each round
  // needs its own request, because the reset before it used up the marker.
  for (const char* source : {"cloud", "byok_openai", "local"}) {
    store.live.model_source = source;
    request();
    EXPECT_TRUE(apply());
    EXPECT_EQ(store.live.onboarding_pending, QString(source) == "local" ? "local" : "online") << source;
  }
}

// A user's file made between starts; the reset must not erase it later.
TEST_F(DataResetTest, AMarkerThatCannotBeReplacedLeavesEverythingUntouchedAtEveryStart) {
  // Has to come before the hook is installed, since the request writes the marker through the same
  // steps.
  request();
  // Every write of the marker fails, as on a folder gone read-only.
  const QString marker = QFileInfo(data_reset::_marker_path()).absoluteFilePath();
  atomic_file::set_step_hook_for_testing([&](const char* step, const QString& p) {
    // The write goes to a temporary file beside the marker, so the path is matched by prefix.
    // Throwing at "close" stops it before the rename, which leaves the request in place unchanged.
    // The string_view makes this a comparison of text; two char pointers would be compared by
    // address.
    if (std::string_view(step) == "close" && p.startsWith(marker)) throw std::runtime_error("read-only folder");
  });
  const QString dictation = write_file(QDir(root()).relativeFilePath(local_data() + "/history.db"), "h");
  const AppSettings before = store.live;
  for (int start = 1; start <= 2; ++start) {
    EXPECT_FALSE(apply()) << start;
    EXPECT_TRUE(QFile::exists(dictation)) << start;
    EXPECT_EQ(store.live, before) << start;
    EXPECT_EQ(store.saves, 0) << start;
    // The traces are not cleared between rounds, so the count grows with each start: 1, then 2.
    // The marker stays, and each start tries again and gives up before touching anything.
    EXPECT_EQ(traces.named("marker_locked").size(), size_t(start));
    EXPECT_TRUE(traces.named("applied").empty());
    EXPECT_TRUE(marker_exists()) << start;
  }
  // The hook outlives this function if it is left installed, and it refers to a local variable.
  // The checks above are EXPECTs, so a failing one still reaches this line.
  atomic_file::set_step_hook_for_testing(nullptr);
}

TEST_F(DataResetTest, AFailingSaveStillResetsOnceAndNeverAgain) {
  store.save_succeeds = false;
  request();
  write_file(QDir(root()).relativeFilePath(local_data() + "/history.db"), "h");
  EXPECT_TRUE(apply());
  EXPECT_FALSE(QFile::exists(local_data() + "/history.db"));
  // A failed save is reported beside "applied", not in place of it: the files are gone and the
  // request counts as used up.
  EXPECT_EQ(traces.named("incomplete").size(), 1u);
  EXPECT_EQ(traces.named("applied").size(), 1u);
  EXPECT_FALSE(marker_exists());
  // The save keeps failing; what the user made since survives the next start.
  const QString since = write_file(QDir(root()).relativeFilePath(local_data() + "/models/m.bin"), "m");
  EXPECT_FALSE(apply());
  EXPECT_TRUE(QFile::exists(since));
  // Still 1, so the second start did not even try to save.
  EXPECT_EQ(store.saves, 1);
  // A new request resets again.
  request();
  EXPECT_TRUE(apply());
  EXPECT_FALSE(QFile::exists(since));
}

TEST_F(DataResetTest, AResetCutShortAfterItStartedIsNotRepeated) {
  // A start that was killed mid-wipe leaves the marker it rewrote before wiping.
  request();
  // The token has to be the one in the store. With "started" but no matching token the marker
  // would be refused and set aside, not recognised as this installation's own interrupted reset.
  write_file(QDir(root()).relativeFilePath(data_reset::_marker_path()),
             R"({"requested": true, "token": ")" + store.token().toUtf8() + R"(", "started": true})");
  const QString since = write_file(QDir(root()).relativeFilePath(local_data() + "/history.db"), "h");
  const AppSettings before = store.live;
  EXPECT_FALSE(apply());
  EXPECT_TRUE(QFile::exists(since));
  EXPECT_EQ(store.live, before);
  EXPECT_EQ(store.saves, 0);
  EXPECT_FALSE(marker_exists());
  EXPECT_EQ(traces.named("already_applied").size(), 1u);
  // The interrupted request is closed completely: both the marker and its token go, although
  // nothing is wiped.
  EXPECT_TRUE(store.protected_value("data_reset_token").is_null());
  EXPECT_FALSE(apply());
}

// Whatever lies at the marker's name but this installation's own pending
// request: synced from another machine, restored from a backup, planted.
TEST_F(DataResetTest, AnythingButThisInstallationsRequestErasesNothingAndIsSetAside) {
  const QString marker = data_reset::_marker_path();
  const auto text = [&](const QByteArray& bytes) {
    // bytes is copied because the parameter is gone by the time the returned function runs; the
    // rest is captured by reference and lives as long as the test.
    return [&, bytes] { write_file(QDir(root()).relativeFilePath(marker), bytes); };
  };
  // A well-formed request whose only flaw is that its token is not the one kept here.
  const auto other_token = R"({"requested": true, "token": "c29tZW9uZSBlbHNlJ3MgcmVxdWVzdCB0b2tlbiBoZXJl"})";
  struct Case {
    const char* label;
    bool requested_here;  // this installation keeps a pending token of its own
    // Returns void so that the plants can use ASSERT macros. A failing one ends only the plant,
    // and the test goes on.
    std::function<void()> plant;
    const char* kind;
    // Only a bare {"requested": true} sets this. Adding "started", or any token, makes the marker
    // an ordinary refusal.
    bool earlier_version = false;  // told as an earlier version's request
  };
  // The cases go from unusable text, through wrong or missing tokens, to things that are not
  // regular files. The last group also guards against hanging: a plain open of a FIFO waits for a
  // writer, and reading /dev/zero to its end never finishes. The plants run later, inside the
  // loop, so those that call store.token() see the token of their own case.
  const std::vector<Case> cases = {
      {"an empty file", true, text(""), "file"},
      {"hello", true, text("hello"), "file"},
      {"requested false", true, text(R"({"requested": false})"), "file"},
      {"the bare request of old", true, text(R"({"requested": true})"), "file", true},
      {"the bare request of old where none is kept", false, text(R"({"requested": true})"), "file", true},
      {"the request of old once started", false, text(R"({"requested": true, "started": true})"), "file"},
      {"another installation's request", true, text(other_token), "file"},
      {"a request where none is kept", false, text(other_token), "file"},
      {"an empty token where none is kept", false, text(R"({"requested": true, "token": ""})"), "file"},
      {"this token, not requested", true,
       [&] { write_file(QDir(root()).relativeFilePath(marker), R"({"requested": false, "token": ")" + store.token().toUtf8() + R"("})"); },
       "file"},
      {"this request past the bound", true,
       [&] {
         // Token and request are both right here. The padding takes the text past 5000 bytes, so
         // size is the only ground for refusal.
         write_file(QDir(root()).relativeFilePath(marker), R"({"requested": true, "token": ")" + store.token().toUtf8() +
                                                               R"(", "pad": ")" + QByteArray(5000, 'x') + R"("})");
       },
       "file"},
      {"a FIFO", true, [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(marker).constData(), 0600), 0); }, "fifo"},
      {"a link to /dev/null", true, [&] { ASSERT_TRUE(QFile::link("/dev/null", marker)); }, "link"},
      {"a link to /dev/zero", true, [&] { ASSERT_TRUE(QFile::link("/dev/zero", marker)); }, "link"},
      {"a folder", true, [&] { ASSERT_TRUE(QDir().mkpath(marker + "/inside")); }, "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    traces.clear();
    store.state = Json::object();
    // Must be set before the plant runs, since some plants copy it into the marker. It has 43
    // characters, like a real token.
    if (c.requested_here) store.state["data_reset_token"] = "this-installations-own-pending-token-000000";
    // Clears what an earlier case left, including a set-aside file, so that each case finds both
    // names free.
    QDir(QFileInfo(marker).absolutePath()).removeRecursively();
    QDir().mkpath(QFileInfo(marker).absolutePath());
    c.plant();
    const QString history = write_file(QDir(root()).relativeFilePath(local_data() + "/history.db"), "h");
    const AppSettings before = store.live;

    const data_reset::Outcome outcome = data_reset::apply_pending_data_reset(store, store);
    EXPECT_FALSE(outcome.applied);
    EXPECT_TRUE(outcome.refused);
    EXPECT_EQ(outcome.earlier_version, c.earlier_version);
    EXPECT_EQ(outcome.set_aside_to, marker + ".planted");
    EXPECT_TRUE(QFile::exists(history));
    EXPECT_EQ(store.live, before);
    // The counter is not reset between cases, so this also shows that no earlier case saved.
    EXPECT_EQ(store.saves, 0);
    struct stat st {};
    // lstat looks at the entry itself. For the link cases, stat would answer for the device behind
    // the link and could not show that the link was moved.
    EXPECT_EQ(::lstat(QFile::encodeName(marker + ".planted").constData(), &st), 0) << "what was there is gone";
    EXPECT_FALSE(posix_file::lexists(marker));
    ASSERT_EQ(traces.named("refused").size(), 1u);
    EXPECT_EQ(traces.named("refused")[0].payload.value("kind", ""), c.kind);
    EXPECT_TRUE(traces.named("applied").empty());
    // The name is free again: the next start finds nothing pending.
    EXPECT_FALSE(data_reset::apply_pending_data_reset(store, store).refused);
    QDir(QFileInfo(marker).absolutePath()).removeRecursively();
  }
}

// The marker a finished reset removed, put back by a backup or a sync,
// whether this version ran the reset or an earlier one did (which knows no
// token: the next start forgets it) erases nothing.
TEST_F(DataResetTest, AMarkerBroughtBackAfterItsResetRanErasesNothing) {
  for (const bool earlier_version_ran_it : {false, true}) {
    SCOPED_TRACE(earlier_version_ran_it ? "an earlier version ran it" : "this version ran it");
    traces.clear();
    request();
    QFile marker(data_reset::_marker_path());
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    // Read before the start, because a reset that runs removes the marker.
    const QByteArray copy = marker.readAll();
    marker.close();
    if (earlier_version_ran_it) {
      // Removing only the marker leaves the token behind. The next start then finds a token with
      // no request to go with it and clears it.
      ASSERT_TRUE(QFile::remove(data_reset::_marker_path()));
      EXPECT_FALSE(apply());
      EXPECT_EQ(traces.named("token_cleared").size(), 1u);
    } else {
      EXPECT_TRUE(apply());
    }
    EXPECT_TRUE(store.protected_value("data_reset_token").is_null());
    // The copy is a genuine request, but its token is no longer kept, so it is refused like a
    // foreign one.
    write_file(QDir(root()).relativeFilePath(data_reset::_marker_path()), copy);
    const QString since = write_file(QDir(root()).relativeFilePath(local_data() + "/history.db"), "h");
    const data_reset::Outcome again = data_reset::apply_pending_data_reset(store, store);
    EXPECT_FALSE(again.applied);
    EXPECT_TRUE(again.refused);
    EXPECT_TRUE(QFile::exists(since));
    // The single "applied" belongs to the reset that ran earlier in the round; the returned marker
    // must not add another.
    EXPECT_EQ(traces.named("applied").size(), earlier_version_ran_it ? 0u : 1u);
    // Frees the set-aside name for the second round.
    QFile::remove(data_reset::_marker_path() + ".planted");
  }
}

// A marker must not exist without its token, so a request that cannot store the token has to throw
// and leave nothing for the next start to find.
TEST_F(DataResetTest, ARequestWhoseTokenCannotBeKeptLeavesNoMarker) {
  store.state_writable = false;
  EXPECT_ANY_THROW(request());
  EXPECT_FALSE(posix_file::lexists(data_reset::_marker_path()));
  EXPECT_TRUE(traces.named("requested").empty());
}

// What a start killed mid-wipe finds: the marker it wrote itself, before the
// first file went, saying that the reset started.
TEST_F(DataResetTest, TheStartOfAResetIsRecordedBeforeAnythingIsWiped) {
  request();
  const QString data = write_file(QDir(root()).relativeFilePath(local_data() + "/history.db"), "h");
  const QString marker = QFileInfo(data_reset::_marker_path()).absoluteFilePath();
  // A snapshot taken at the moment the marker is replaced. Comparing it with the end state proves
  // the order of the steps, which the end state alone cannot show.
  struct Seen {
    std::optional<Json> marker;
    bool data_there = false;
    int saves = 0;
  };
  std::vector<Seen> seen;
  atomic_file::set_step_hook_for_testing([&](const char* step, const QString& p) {
    // "rename" is reported with the final name, hence the exact comparison, and after the new file
    // is in place, so reading the marker here gives the rewritten text.
    if (std::string_view(step) != "rename" || p != marker) return;
    QFile f(marker);
    const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    seen.push_back({json::try_parse(text.toStdString()), QFile::exists(data), store.saves});
  });
  EXPECT_TRUE(apply());
  atomic_file::set_step_hook_for_testing(nullptr);
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(seen.size(), 1u) << "the start of the reset was not recorded";
  ASSERT_TRUE(seen[0].marker);
  EXPECT_EQ(seen[0].marker->value("started", false), true) << seen[0].marker->dump();
  EXPECT_TRUE(seen[0].data_there) << "the wipe began before its start was recorded";
  EXPECT_EQ(seen[0].saves, 0) << "the settings were reset before the start was recorded";
  EXPECT_FALSE(QFile::exists(data));
  EXPECT_FALSE(marker_exists());
}

TEST_F(DataResetTest, EveryMarkerWriteIsSyncedAndClosedBeforeItIsRenamedIntoPlace) {
  std::vector<std::pair<std::string, QString>> steps;
  atomic_file::set_step_hook_for_testing(
      [&](const char* step, const QString& p) { steps.push_back({std::string(step), p}); });
  request();
  // Copied before the clear, since the hook keeps appending to the same vector during apply().
  const auto request_steps = steps;
  steps.clear();
  EXPECT_TRUE(apply());
  const auto apply_steps = steps;
  atomic_file::set_step_hook_for_testing(nullptr);
  const QString marker = QFileInfo(data_reset::_marker_path()).absoluteFilePath();
  // The request, and the start that records its attempt, each write the marker once.
  for (const auto& recorded : {request_steps, apply_steps}) {
    std::vector<std::pair<std::string, QString>> marker_steps;
    for (size_t i = 0; i < recorded.size(); ++i) {
      if (recorded[i].first != "rename" || recorded[i].second != marker) continue;
      // Keeps i - 2 from wrapping around: with i at 1, the unsigned result would be a huge index.
      ASSERT_GE(i, 2u);
      marker_steps = {recorded[i - 2], recorded[i - 1], recorded[i]};
    }
    ASSERT_EQ(marker_steps.size(), 3u) << "the marker was not renamed into place";
    // Syncing before the rename matters because a crash could otherwise leave the marker's name on
    // a file whose contents never reached the disk.
    EXPECT_EQ(marker_steps[0].first, "fsync");
    EXPECT_EQ(marker_steps[1].first, "close");
    EXPECT_EQ(marker_steps[0].second, marker_steps[1].second);
    // A rename replaces its target in one step only within one file system, which a temporary file
    // in the same folder ensures.
    EXPECT_EQ(QFileInfo(marker_steps[0].second).absolutePath(), QFileInfo(marker).absolutePath());
  }
}

TEST_F(DataResetTest, MissingFoldersCountNothing) {
  EXPECT_EQ(data_reset::_empty_directory(path("nowhere")), 0);
  write_file("a-file", "x");
  EXPECT_EQ(data_reset::_empty_directory(path("a-file")), 0);
  // The link is made while its target does not exist yet; it resolves once the folder is created
  // on the next line.
  ASSERT_TRUE(QFile::link(path("outside-dir"), path("link-to-dir")));
  QDir().mkpath(path("outside-dir"));
  write_file("outside-dir/kept", "x");
  EXPECT_EQ(data_reset::_empty_directory(path("link-to-dir")), 0);  // a linked folder is not followed
  // The return value of 0 alone would not show that the link was left unfollowed; the surviving
  // file does.
  EXPECT_TRUE(QFile::exists(path("outside-dir/kept")));
}

}  // namespace
}  // namespace pv
