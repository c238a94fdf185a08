// The stores of the user's words and voice are readable by the user alone,
// whatever the umask; a copy the user saves elsewhere follows the umask.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <functional>

#include "core/history/history_export.h"
#include "core/history/history_media_store.h"
#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/meeting/meeting_store.h"
#include "core/history/wav_fixture.h"
#include "platform/file_system.h"
#include "support/temp_env.h"

namespace pv {
namespace {

// lstat judges a symlink itself, not its target. The 07777 mask drops the file type bits but keeps
// setuid, setgid and sticky, so a stray special bit fails the comparison too. A path that can't be
// read yields 07777, which equals none of the modes expected below, so a missing file can't pass.
mode_t mode_of(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

class PrivateStoreModesTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Under 022 a plain creation gives 0644 files and 0755 folders, so 0600 and 0700 can't come
    // from the umask. The umask belongs to the whole process, hence the restore in TearDown.
    _old_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(_old_umask);
    TempEnvTest::TearDown();
  }
  QString data(const QString& name) const { return QDir(path("data")).filePath(name); }
  // Loose modes as an earlier version left them.
  void loosen(const QString& p, mode_t mode) const { ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), mode), 0); }

  // The store objects live only inside open, so they are destroyed before a test looks at the
  // modes or loosens them.
  struct Store {
    const char* name;
    // Opens the store in folder and returns the files and folders it made
    // that hold the user's data.
    std::function<std::pair<QStringList, QStringList>(const QString& folder)> open;
  };
  std::vector<Store> stores() const {
    return {
        {"history",
         [this](const QString& folder) {
           const QString db = QDir(folder).filePath("history.db");
           auto media = std::make_unique<HistoryMediaStore>(HistoryMediaStore::default_root(db));
           // Read before the move below, which leaves media null.
           const QString media_root = media->root_dir();
           HistoryService service(std::make_unique<HistoryRepository>(db), std::move(media));
           Json payload{{"ok", true}, {"text", "private words"}, {"source_type", "dictation"}};
           // 1600 frames at the default 16000 Hz make a recording of 0.1 s.
           const QString wav = testing::write_wav(path("voice.wav"), testing::tone(1600, 0.3));
           EXPECT_TRUE(service.stage_audio_attachment(payload, wav));
           const Json item = service.record_transcription(payload);
           // The item holds only the file's name, so it is resolved against the media root.
           const QString recording = QDir(media_root).filePath(QString::fromStdString(item.value("audio_filename", "")));
           // The export test takes the recording by its index, 1.
           return std::pair{QStringList{db, recording}, QStringList{folder, media_root}};
         }},
        {"audio-file jobs",
         [](const QString& folder) {
           const QString db = QDir(folder).filePath("audio-file-jobs.db");
           AudioFileJobRepository jobs(db);
           return std::pair{QStringList{db}, QStringList{folder}};
         }},
        {"meetings",
         [](const QString& folder) {
           MeetingStore store(folder);
           const Json meeting = store.create("import", "a.wav", "/nowhere/a.wav");
           const QString meeting_folder = store.folder(QString::fromStdString(meeting.value("id", "")));
           return std::pair{QStringList{store.path()}, QStringList{folder, meeting_folder}};
         }},
    };
  }

 private:
  mode_t _old_umask = 022;
};

TEST_F(PrivateStoreModesTest, NewStoresAreMadeForTheUserAlone) {
  for (const Store& store : stores()) {
    const auto [files, folders] = store.open(data(store.name));
    for (const QString& file : files) {
      // A file that was never made is reported as missing here, not as a wrong mode.
      ASSERT_TRUE(QFile::exists(file)) << store.name << ": " << file.toStdString();
      EXPECT_EQ(mode_of(file), 0600u) << store.name << ": " << file.toStdString();
    }
    for (const QString& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << store.name << ": " << folder.toStdString();
  }
}

TEST_F(PrivateStoreModesTest, ExistingStoresAreTightenedWhenOpened) {
  for (const Store& store : stores()) {
    const auto [files, folders] = store.open(data(store.name));
    for (const QString& file : files) loosen(file, 0644);
    for (const QString& folder : folders) loosen(folder, 0755);
    // The result is dropped on purpose. This open may add a new recording or meeting with paths of
    // its own; the checks below stay on the files and folders of the first open, which were
    // loosened.
    store.open(data(store.name));
    for (const QString& file : files)
      EXPECT_EQ(mode_of(file), 0600u) << store.name << ": " << file.toStdString();
    for (const QString& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << store.name << ": " << folder.toStdString();
  }
}

TEST_F(PrivateStoreModesTest, AnExportedRecordingFollowsTheUmask) {
  // The history store stands first in stores().
  const auto [files, folders] = stores().front().open(data("history"));
  const QString exported = path("Music/new folder/meeting.wav");
  history_export::export_history_audio(files[1], exported, "wav");
  // With the umask at 022 this is 0644. The recording itself is 0600, so an export that carried
  // the source's mode along would fail.
  EXPECT_EQ(mode_of(exported), 0666u & ~file_system::process_umask());
  // The test doesn't make this folder, so the export has to: 0777 less 022 is 0755.
  EXPECT_EQ(mode_of(path("Music/new folder")), 0755u);
}

}  // namespace
}  // namespace pv
