#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/common/atomic_file.h"
#include "core/common/error.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "support/planted_link.h"
#include "support/temp_env.h"

namespace pv {
namespace {

class AtomicFileTest : public testing::TempEnvTest {};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFile) {
  const QString target = path("out/data.bin");
  atomic_file::write_atomic(target, "first", /*create_parent=*/true);
  atomic_file::write_atomic(target, "second");
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "second");
  EXPECT_EQ(QDir(path("out")).entryList(QDir::Files), QStringList{"data.bin"});
}

TEST_F(AtomicFileTest, FailureKeepsPreviousFileAndReportsCode) {
  const QString target = path("data.bin");
  atomic_file::write_atomic(target, "keep");
  try {
    atomic_file::write_atomic(path("missing/x.bin"), "x");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "atomic_write_failed");
    EXPECT_TRUE(e.attributes().contains("errno"));
  }
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "keep");
}

// The writer replaces a link planted at the target, never what it leads
// to, with either kind of temporary name; a folder there is refused whole.
TEST_F(AtomicFileTest, ALinkAtTheTargetIsReplacedAndItsTargetKept) {
  atomic_file::WriteOptions named;
  named.temp_prefix = ".named-";
  for (const atomic_file::WriteOptions& options : {atomic_file::WriteOptions{}, named}) {
    const QString target = path("store/settings.json");
    QFile::remove(target);
    const testing::PlantedLink link(target, path("documents/mine.txt"));
    atomic_file::write_atomic(target, "ours", options);
    EXPECT_TRUE(link.victim_intact());
    EXPECT_TRUE(link.replaced());
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "ours");
  }
  const QString folder = path("store/folder.json");
  ASSERT_TRUE(QDir().mkpath(folder + "/inside"));
  EXPECT_THROW(atomic_file::write_atomic(folder, "ours"), Error);
  EXPECT_TRUE(QFileInfo(folder + "/inside").isDir());
  EXPECT_EQ(QDir(path("store")).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});
}

// Asked to, the writer writes through a link the user keeps at the target:
// the file it leads to is replaced in its own folder and the link stays.
// Any other link is replaced as ever.
TEST_F(AtomicFileTest, WritesThroughTheUsersOwnLinkWhenAsked) {
  atomic_file::WriteOptions options;
  options.through_own_link = true;
  options.mode = 0600;
  const QString target = path("store/settings.json");
  const QString dotfile = path("dotfiles/settings.json");
  const testing::PlantedLink link(target, dotfile);
  atomic_file::write_atomic(target, "ours", options);
  EXPECT_TRUE(QFileInfo(target).isSymLink());
  EXPECT_EQ(QFileInfo(target).symLinkTarget(), dotfile);
  QFile written(dotfile);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), "ours");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(dotfile).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(QDir(path("dotfiles")).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});
  EXPECT_EQ(QDir(path("store")).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"settings.json"});

  QFile::remove(target);
  ASSERT_TRUE(QFile::link("/dev/null", target));
  atomic_file::write_atomic(target, "again", options);
  EXPECT_FALSE(QFileInfo(target).isSymLink());
  QFile replaced(target);
  ASSERT_TRUE(replaced.open(QIODevice::ReadOnly));
  EXPECT_EQ(replaced.readAll(), "again");
}

TEST_F(AtomicFileTest, AppliesRequestedMode) {
  const QString target = path("secret.bin");
  atomic_file::write_atomic(target, "s", false, 0600);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

class PosixFileTest : public testing::TempEnvTest {
 protected:
  // read() on a thread: a read that waits on a FIFO at name is let go by a
  // writer and reported (nullopt), instead of hanging the suite. One that
  // nothing lets go (a loop) cannot be stopped: the test process ends failed.
  template <class Read>
  auto without_blocking(const char* name, Read read) -> std::optional<decltype(read())> {
    auto future = std::async(std::launch::async, read);
    if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return future.get();
    ADD_FAILURE() << name << ": the read blocked";
    const int writer = ::open(QFile::encodeName(path(name)).constData(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "%s: the read never ends\n", name);
      std::fflush(nullptr);
      std::_Exit(1);
    }
    future.wait();
    return std::nullopt;
  }
  // A file of another user at relative (as root here: given to nobody);
  // without root, a file of the system's stands in. Returns where it is.
  QString others_file(const QString& relative, const QByteArray& content) const {
    const QString at = write_file(relative, content);
    return testing::give_to_another_user(at) ? at : QStringLiteral("/etc/passwd");
  }
};

TEST_F(PosixFileTest, FreshFilesReplaceLeftoversAndNeverWriteThroughALink) {
  const QString target = path("out/file.part");
  auto create = [&] {
    const int fd = posix_file::create_fresh(target);
    posix_file::write_all(fd, QByteArray("new"), target);
    ::close(fd);
  };
  QDir().mkpath(path("out"));
  create();  // nothing there yet
  write_file("out/file.part", "stale leftover, longer than new");
  create();
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  QFile::remove(target);
  const testing::PlantedLink link(target, path("elsewhere/mine.txt"));
  create();
  EXPECT_TRUE(link.victim_intact());
  EXPECT_TRUE(link.replaced());

  // A dangling link must not bring its target into being.
  QFile::remove(target);
  QFile::link(path("elsewhere/not-yet.txt"), target);
  create();
  EXPECT_FALSE(QFileInfo::exists(path("elsewhere/not-yet.txt")));
  EXPECT_FALSE(QFileInfo(target).isSymLink());

  QFile::remove(target);
  QDir().mkpath(target);
  try {
    create();
    ADD_FAILURE() << "a folder was replaced";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
}

TEST_F(PosixFileTest, ReadsOnlyRegularFilesUpToTheBound) {
  constexpr std::int64_t bound = 1000;
  const QByteArray at_bound(bound, 'a');
  write_file("small", "hello");
  write_file("empty", "");
  write_file("at-bound", at_bound);
  write_file("over-bound", at_bound + "b");
  QFile::link(path("small"), path("link-to-small"));
  QFile::link("/dev/zero", path("link-to-zero"));
  QFile::link("/dev/null", path("link-to-null"));
  QFile::link("/proc/self/maps", path("link-to-proc-maps"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
  QDir().mkpath(path("folder"));
  const struct {
    const char* name;
    std::optional<QByteArray> expected;
  } cases[] = {
      {"small", QByteArray("hello")},
      {"empty", QByteArray()},
      {"at-bound", at_bound},
      {"over-bound", std::nullopt},
      {"link-to-small", QByteArray("hello")},
      {"link-to-zero", std::nullopt},
      {"link-to-null", std::nullopt},  // a device that reads as empty, not a file
      {"link-to-proc-maps", std::nullopt},  // sized 0, yet reads past the bound
      {"fifo", std::nullopt},  // no writer: waiting on it would hang
      {"folder", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = without_blocking(c.name, [&] { return posix_file::read_regular(path(c.name), bound); });
    if (!read) continue;
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// At one of our own names only our own regular file is read: a link (even
// to a readable file), FIFO, folder, device or oversized file is moved aside
// under a name the user can find, never followed, never waited on, and the
// name is free for the next write.
TEST_F(PosixFileTest, ReadOwnReadsOnlyOurRegularFileAndSetsAnythingElseAside) {
  constexpr std::int64_t bound = 1000;
  write_file("ours", "hello");
  write_file("over-bound", QByteArray(bound + 1, 'a'));
  QFile::link(others_file("outside/target", "theirs"), path("link-to-file"));
  QFile::link("/dev/zero", path("link-to-zero"));
  QFile::link(path("nowhere"), path("dangling"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
  ASSERT_TRUE(QDir().mkpath(path("folder/inner")));
  write_file("folder/inner/kept", "x");
  const struct {
    const char* name;
    std::optional<QByteArray> data;
    bool missing;
    bool set_aside;
  } cases[] = {
      {"ours", QByteArray("hello"), false, false},
      {"missing", std::nullopt, true, false},
      {"over-bound", std::nullopt, false, true},
      {"link-to-file", std::nullopt, false, true},
      {"link-to-zero", std::nullopt, false, true},
      {"dangling", std::nullopt, false, true},
      {"fifo", std::nullopt, false, true},
      {"folder", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    const auto read = without_blocking(c.name, [&] { return posix_file::read_own(path(c.name), bound); });
    if (!read) continue;
    const posix_file::OwnRead& got = *read;
    EXPECT_EQ(got.data, c.data) << c.name;
    EXPECT_EQ(got.missing, c.missing) << c.name;
    EXPECT_EQ(got.error, 0) << c.name;
    if (c.set_aside) {
      EXPECT_EQ(got.set_aside_to, path(c.name) + ".planted") << c.name;
      EXPECT_TRUE(posix_file::lexists(got.set_aside_to)) << c.name;
      EXPECT_FALSE(posix_file::lexists(path(c.name))) << c.name << ": the name is not free";
    } else {
      EXPECT_TRUE(got.set_aside_to.isEmpty()) << c.name;
    }
  }
  const auto content = [&](const QString& p) {
    QFile file(p);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  EXPECT_EQ(content(path("outside/target")), "theirs");
  EXPECT_EQ(content(path("folder.planted/inner/kept")), "x") << "a folder is moved whole, never emptied";
  EXPECT_EQ(content(path("ours")), "hello");

  // A second plant at the same name does not replace the first one set aside.
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
  EXPECT_EQ(posix_file::read_own(path("fifo"), bound).set_aside_to, path("fifo") + ".planted-2");
}

// A link the user keeps at one of our names (a dotfile manager's) to a
// regular file of theirs is read through and stays; a link to anything
// else, or along a folder or link someone else could change, is set aside.
TEST_F(PosixFileTest, ReadOwnReadsThroughTheUsersOwnLinkOnly) {
  constexpr std::int64_t bound = 100;
  const QByteArray words = "the user's settings";
  write_file("home/dotfiles/app/settings.json", words);
  QFile::link(path("home/dotfiles/app/settings.json"), path("home/dotfiles/hop"));
  write_file("shared/settings.json", words);
  ASSERT_EQ(::chmod(QFile::encodeName(path("shared")).constData(), 01777), 0);
  write_file("open/settings.json", words);
  QFile::link(path("home/dotfiles/app/settings.json"), path("open/hop"));
  ASSERT_EQ(::chmod(QFile::encodeName(path("open")).constData(), 0777), 0);
  write_file("home/dotfiles/large.json", QByteArray(bound + 1, 'x'));
  QFile::link(path("home/dotfiles/loop-b"), path("home/dotfiles/loop-a"));
  QFile::link(path("home/dotfiles/loop-a"), path("home/dotfiles/loop-b"));
  ASSERT_TRUE(QDir().mkpath(path("home/dotfiles/folder")));
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("home/dotfiles/fifo")).constData(), 0600), 0);
  const QString theirs = others_file("home/theirs.json", words);
  // The user's file in another user's folder (as root here; elsewhere a
  // folder of the user's own stands in, so that row reads).
  write_file("elsewhere/settings.json", words);
  const bool folder_given = testing::give_to_another_user(path("elsewhere"));
  const struct {
    const char* what;
    QString target;
    bool read;
  } cases[] = {
      {"a file in another user's folder", path("elsewhere/settings.json"), !folder_given},
      {"a dotfile", path("home/dotfiles/app/settings.json"), true},
      {"a dotfile named from the link's folder", "../home/dotfiles/app/./settings.json", true},
      {"a link to a dotfile", path("home/dotfiles/hop"), true},
      {"the user's file in a sticky shared folder", path("shared/settings.json"), true},
      {"a file in a folder anyone may change", path("open/settings.json"), false},
      {"a link in a folder anyone may change", path("open/hop"), false},
      {"another user's file", theirs, false},
      {"a device", "/dev/zero", false},
      {"a FIFO", path("home/dotfiles/fifo"), false},
      {"a folder", path("home/dotfiles/folder"), false},
      {"nothing", path("home/dotfiles/gone.json"), false},
      {"a file past the bound", path("home/dotfiles/large.json"), false},
      {"a loop of links", path("home/dotfiles/loop-a"), false},
  };
  const QString at = path("own/settings.json");
  ASSERT_TRUE(QDir().mkpath(path("own")));
  for (const auto& c : cases) {
    QFile::remove(at);
    QFile::remove(at + ".planted");
    ASSERT_TRUE(QFile::link(c.target, at)) << c.what;
    const auto read = without_blocking("own/settings.json", [&] { return posix_file::read_own(at, bound); });
    if (!read) continue;
    EXPECT_EQ(read->error, 0) << c.what;
    if (c.read) {
      EXPECT_EQ(read->data, std::optional<QByteArray>(words)) << c.what;
      EXPECT_TRUE(read->set_aside_to.isEmpty()) << c.what;
      EXPECT_TRUE(QFileInfo(at).isSymLink()) << c.what << ": the link was not kept";
      EXPECT_EQ(posix_file::own_link_target(at), QFileInfo(at).canonicalFilePath()) << c.what;
    } else {
      EXPECT_EQ(read->data, std::nullopt) << c.what;
      EXPECT_EQ(read->set_aside_to, at + ".planted") << c.what;
      EXPECT_TRUE(QFileInfo(at + ".planted").isSymLink()) << c.what;
    }
  }
  // A regular file at the name is no link to follow.
  QFile::remove(at);
  write_file("own/settings.json", words);
  EXPECT_EQ(posix_file::own_link_target(at), std::nullopt);
  EXPECT_EQ(posix_file::read_own(at, bound).data, std::optional<QByteArray>(words));
  posix_file::take_set_aside();
}

// A folder, FIFO or link planted at one of our file names is moved aside at
// once, what a folder holds kept with it, and never takes what a link points
// at with it; each move is kept for the user's notice.
TEST_F(PosixFileTest, PlantedEntriesAtOurNamesAreSetAsideAndRegularFilesStay) {
  posix_file::take_set_aside();
  write_file("kept", "ours");
  write_file("outside/target", "theirs");
  QDir().mkpath(path("folder/inner"));
  write_file("folder/inner/file", "x");
  QFile::link(path("outside"), path("folder/link-to-outside"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
  QFile::link(path("outside/target"), path("link"));
  QFile::link(path("nowhere"), path("dangling"));
  const struct {
    const char* name;
    bool regular_left;
  } cases[] = {{"kept", true}, {"folder", false}, {"fifo", false}, {"link", false}, {"dangling", false},
               {"missing", false}};
  for (const auto& c : cases) {
    EXPECT_TRUE(posix_file::clear_planted(path(c.name))) << c.name;
    EXPECT_EQ(posix_file::lexists(path(c.name)), c.regular_left) << c.name;
  }
  const auto content = [&](const char* name) {
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  EXPECT_EQ(content("kept"), "ours");
  EXPECT_EQ(content("outside/target"), "theirs");
  EXPECT_EQ(content("folder.planted/inner/file"), "x");
  EXPECT_EQ(QFileInfo(path("link.planted")).symLinkTarget(), path("outside/target"));
  std::vector<QString> moved;
  for (const auto& m : posix_file::take_set_aside()) moved.push_back(m.set_aside_to);
  EXPECT_EQ(moved, (std::vector<QString>{path("folder.planted"), path("fifo.planted"), path("link.planted"),
                                         path("dangling.planted")}));
  EXPECT_TRUE(posix_file::take_set_aside().empty());
}

TEST_F(PosixFileTest, FileKindAndIdentityFollowLinks) {
  write_file("file", "x");
  write_file("other", "x");
  QDir().mkpath(path("folder"));
  QFile::link(path("file"), path("link"));
  QFile::link(path("nowhere"), path("dangling"));
  ASSERT_EQ(::link(QFile::encodeName(path("file")).constData(), QFile::encodeName(path("hard")).constData()), 0);
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
  const struct {
    const char* name;
    bool regular;
    bool same_as_file;
  } cases[] = {{"file", true, true},     {"link", true, true},   {"hard", true, true},       {"other", true, false},
               {"folder", false, false}, {"fifo", false, false}, {"dangling", false, false}, {"missing", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(posix_file::is_regular_file(path(c.name)), c.regular) << c.name;
    EXPECT_EQ(posix_file::same_file(path(c.name), path("file")), c.same_as_file) << c.name;
    EXPECT_EQ(posix_file::same_file(path("file"), path(c.name)), c.same_as_file) << c.name;
  }
  EXPECT_FALSE(posix_file::is_regular_file(QString()));
  EXPECT_FALSE(posix_file::same_file(QString(), QString()));
}

// Records the writer's steps while it lives.
struct StepRecorder {
  StepRecorder() {
    atomic_file::set_step_hook_for_testing([this](const char* step, const QString& p) {
      steps.push_back({std::string(step), p});
    });
  }
  ~StepRecorder() { atomic_file::set_step_hook_for_testing(nullptr); }
  std::vector<std::pair<std::string, QString>> steps;
};

TEST_F(AtomicFileTest, SyncsAndClosesTheTemporaryFileBeforeTheRenameAndTheFolderAfter) {
  const QString target = path("data.bin");
  StepRecorder recorder;
  atomic_file::write_atomic(target, "payload");
  ASSERT_EQ(recorder.steps.size(), 4u);
  EXPECT_EQ(recorder.steps[0].first, "fsync");
  EXPECT_EQ(recorder.steps[1].first, "close");
  EXPECT_EQ(recorder.steps[2].first, "rename");
  EXPECT_EQ(recorder.steps[3].first, "sync-folder");
  EXPECT_NE(recorder.steps[0].second, target) << "the temporary file is what must reach the disk";
  EXPECT_EQ(QFileInfo(recorder.steps[0].second).absolutePath(), QFileInfo(target).absolutePath());
  EXPECT_EQ(recorder.steps[2].second, target);
  EXPECT_EQ(recorder.steps[3].second, QFileInfo(target).absolutePath());
}

// A file streamed elsewhere and renamed into place lasts a crash only once
// its folder is synced after the rename.
TEST_F(AtomicFileTest, ARenameIntoPlaceSyncsTheFolderAfterwards) {
  QDir().mkpath(path("into"));
  const QString from = write_file("streamed.part", "payload");
  const QString to = path("into/streamed.bin");
  StepRecorder recorder;
  atomic_file::rename_into_place(from, to);
  const std::vector<std::pair<std::string, QString>> expected{{"rename", to},
                                                              {"sync-folder", QFileInfo(to).absolutePath()}};
  EXPECT_EQ(recorder.steps, expected);
}

TEST_F(AtomicFileTest, ThrowingPreReplaceStepLeavesTargetAndNoTemporaryFile) {
  const QString target = path("data.bin");
  atomic_file::write_atomic(target, "keep");
  for (const QString& prefix : {QString(), QStringLiteral(".parlovance-config-")}) {
    atomic_file::WriteOptions options;
    options.temp_prefix = prefix;
    options.before_replace = [] { throw std::runtime_error("refused"); };
    EXPECT_THROW(atomic_file::write_atomic(target, "new", options), std::runtime_error);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "keep");
    EXPECT_EQ(QDir(root()).entryList(QDir::Files | QDir::Hidden), QStringList{"data.bin"});
  }
}

TEST_F(AtomicFileTest, TemporaryNameUsesTheGivenPrefixWithoutExtension) {
  StepRecorder recorder;
  atomic_file::WriteOptions options;
  options.temp_prefix = QStringLiteral(".parlovance-config-");
  atomic_file::write_atomic(path("config.json"), "x", options);
  ASSERT_FALSE(recorder.steps.empty());
  const QString name = QFileInfo(recorder.steps[0].second).fileName();
  EXPECT_TRUE(QRegularExpression("^\\.parlovance-config-[a-z0-9_]{8}$").match(name).hasMatch()) << name.toStdString();
}

// Age a file past the point where a write could still be in progress.
void make_old(const QString& file) {
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), old, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(AtomicFileTest, RemovesOnlyItsOwnStaleTemporaries) {
  atomic_file::WriteOptions named;
  named.temp_prefix = QStringLiteral(".parlovance-config-");
  struct Case {
    const char* name;
    bool old;
    bool removed;
  } cases[] = {
      {"data.bin.Ab3xY9.tmp", true, true},           // left by the default naming
      {".parlovance-config-abc_1234", true, true},   // left by the named one
      {"data.bin.Ab3xY9.tmp.keep", true, false},     // not the pattern
      {"data.bin.Ab3xY.tmp", true, false},           // too short a random part
      {"other.bin.Ab3xY9.tmp", true, false},         // another file's
      {".parlovance-config-ABC_1234", true, false},  // outside the alphabet
      {"data.bin", true, false},                     // the target itself
      {"data.bin.Zz9zz9.tmp", false, false},         // possibly a write in progress
  };
  for (const auto& c : cases) {
    write_file(c.name, "x");
    if (c.old) make_old(path(c.name));
  }
  // A link with a matching name is not the writer's: it stays, and so does
  // what it points to.
  QDir().mkpath(path("elsewhere"));
  write_file("elsewhere/precious", "p");
  ASSERT_EQ(::symlink(QFile::encodeName(path("elsewhere/precious")).constData(),
                      QFile::encodeName(path("data.bin.Lnk000.tmp")).constData()),
            0);
  make_old(path("data.bin.Lnk000.tmp"));

  const int removed = atomic_file::remove_stale_temporaries(path("data.bin")) +
                      atomic_file::remove_stale_temporaries(path("config.json"), named);
  int expected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(QFileInfo::exists(path(c.name)), !c.removed) << c.name;
    expected += c.removed;
  }
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(QFileInfo(path("data.bin.Lnk000.tmp")).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(path("elsewhere/precious")));
}

// The umask can only be read by setting it; a writer that does so for a
// moment opens files that other threads create meanwhile to everyone.
TEST_F(AtomicFileTest, WritingNeverClearsTheProcessUmask) {
  const auto read_umask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
    return -1;
  };
  const int start = read_umask();
  if (start <= 0) GTEST_SKIP() << "no umask in /proc/self/status, or it is already 0";
  std::atomic<bool> done = false;
  std::atomic<int> zero_seen = 0;
  std::thread watcher([&] {
    while (!done)
      if (read_umask() == 0) ++zero_seen;
  });
  for (int i = 0; i < 300 && zero_seen == 0; ++i) atomic_file::write_atomic(path("data.bin"), "x");
  done = true;
  watcher.join();
  EXPECT_EQ(zero_seen, 0);
  EXPECT_EQ(read_umask(), start);
}

PV_DECLARE_ERROR(SampleError);

TEST(ErrorTest, CarriesCodeClassNameAndPlace) {
  try {
    throw SampleError("sample_code", "boom", Json{{"k", 1}});
  } catch (const std::exception& e) {
    EXPECT_EQ(error_class_name(e), "SampleError");
    const auto& pe = dynamic_cast<const Error&>(e);
    EXPECT_EQ(pe.code(), "sample_code");
    EXPECT_STREQ(pe.what(), "boom");
    EXPECT_EQ(pe.attributes()["k"], 1);
    EXPECT_NE(std::string(pe.where().file_name()).find("common_test.cpp"), std::string::npos);
  }
  EXPECT_EQ(error_class_name(std::runtime_error("x")), "runtime_error");
}

TEST(ErrorTest, CausesComeFromTheErrorOrTheNestedException) {
  const auto root = std::make_exception_ptr(std::runtime_error("root"));
  const Error caused("outer", "outer", Json::object(), root);
  EXPECT_STREQ(held_exception(error_cause(caused))->what(), "root");
  try {
    try {
      throw std::logic_error("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("wrapper"));
    }
  } catch (const std::exception& e) {
    EXPECT_STREQ(held_exception(error_cause(e))->what(), "inner");
  }
  EXPECT_EQ(error_cause(std::runtime_error("alone")), nullptr);
  EXPECT_EQ(held_exception(nullptr), nullptr);
  EXPECT_EQ(held_exception(std::make_exception_ptr(42)), nullptr);
}

TEST(TextUtils, FoldsNormalisesAndStripsAccents) {
  EXPECT_EQ(text_utils::casefold(QString::fromUtf8("Straße ÉCOLE")), QString::fromUtf8("strasse école"));
  EXPECT_EQ(text_utils::nfc(QString::fromUtf8("e\u0301")), QString::fromUtf8("é"));
  EXPECT_EQ(text_utils::nfd(QString::fromUtf8("é")).size(), 2);
  EXPECT_EQ(text_utils::nfkc(QString::fromUtf8("ﬁ")), "fi");
  EXPECT_EQ(text_utils::strip_accents(QString::fromUtf8("Élève naïve")), "Eleve naive");
}

}  // namespace
}  // namespace pv
