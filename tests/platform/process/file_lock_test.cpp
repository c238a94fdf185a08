/*
 * Checks that a file lock excludes a second holder within one process and across two, how lock
 * names become files in a per-user runtime folder, how shared libraries load, and how closing a
 * job ends its child. The lock tests get a path from the runtime folder and then build locks on
 * it, so they depend on the environment their fixture sets up. The library and job tests need no
 * fixture.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <system_error>

#include "platform/dynamic_library.h"
#include "platform/process.h"
#include "platform/process_job.h"
#include "platform/user_runtime_dir.h"
#include "support/temp_env.h"

namespace pv {
namespace {

class FileLockTest : public testing::TempEnvTest {};

TEST_F(FileLockTest, TwoHoldersConflictEvenInOneProcessAndClosingReleases) {
  const QString path = user_runtime_dir::lock_file_path("Local\\Parlovance_Model_Load_Semaphore");
  EXPECT_EQ(QFileInfo(path).fileName(), "Local_Parlovance_Model_Load_Semaphore.lock");
  auto first = std::make_unique<FileLock>(path);
  // Both objects name the same file in one process. A lock owned by the process as a whole, like
  // classic POSIX record locks, would let the second one in.
  FileLock second(path);
  ASSERT_TRUE(first->try_lock());
  EXPECT_TRUE(first->try_lock());  // already held: no second slot
  EXPECT_FALSE(second.try_lock());
  // One unlock frees the lock although try_lock succeeded twice: holds are not counted.
  first->unlock();
  EXPECT_TRUE(second.try_lock());
  second.unlock();
  ASSERT_TRUE(first->try_lock());
  first.reset();  // the kernel drops the lock with the descriptor
  EXPECT_TRUE(second.try_lock());
}

TEST_F(FileLockTest, ALockNameKeepsOnlyPlainCharactersAndNeverStartsWithADot) {
  const struct {
    QString name;
    QString file;
  } cases[] = {
      {"Mutex_1.a-b", "Mutex_1.a-b.lock"},
      {"Local\\A B/c", "Local_A_B_c.lock"},
      {QString::fromUtf8("caf\u00e9"), "caf_.lock"},
      {QString::fromUtf8("a\U0001F600b"), "a_b.lock"},  // one character in two code units
      {".hidden", "_.hidden.lock"},
      {"", "_.lock"},
  };
  for (const auto& c : cases) {
    // Each backslash, space or slash becomes one underscore, so "Local\A B/c" gives "Local_A_B_c".
    // A leading dot is kept behind an added underscore, and an empty name becomes a lone one.
    const QString path = user_runtime_dir::lock_file_path(c.name);
    EXPECT_EQ(QFileInfo(path).fileName(), c.file) << c.name.toStdString();
    EXPECT_EQ(QFileInfo(path).absolutePath(), user_runtime_dir::path());
  }
}

TEST_F(FileLockTest, ALockHeldByAnotherProcessIsFreedWhenThatProcessDies) {
  const QString path = user_runtime_dir::lock_file_path("holder");
  ChildProcess holder;
  ChildProcess::Options options;
  options.stdin_pipe = true;  // held until this closes
  holder.start({QString(PV_FAKES_DIR) + "/lease_holder", path}, options);
  // A started process does not hold the lock yet, so wait for its own word. In the failure message
  // 999 means that poll gave no exit status.
  ASSERT_TRUE(testing::wait_until([&] { return holder.stdout_data().contains("held"); }))
      << holder.stderr_data().toStdString() << holder.poll().value_or(999);
  FileLock mine(path);
  EXPECT_FALSE(mine.try_lock());
  holder.kill();
  // The lock goes when the kernel closes the dying process's descriptors, so it is tried only
  // after the end is confirmed.
  holder.wait_for(10);
  EXPECT_TRUE(mine.try_lock());
}

TEST_F(FileLockTest, RuntimeFolderIsXdgOrAPrivateFolderInTemp) {
  EXPECT_EQ(user_runtime_dir::path(), QDir::cleanPath(path("xdg-runtime")));
  env.unset("XDG_RUNTIME_DIR");
  const QString fallback = user_runtime_dir::path();
  EXPECT_EQ(fallback, QDir(path("tmp")).filePath(QString("parlovance-%1").arg(::getuid())));
  struct stat st {};
  // lstat looks at the entry itself, where stat would follow a link.
  ASSERT_EQ(::lstat(QFile::encodeName(fallback).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted at the fallback name is refused.
  QDir(fallback).removeRecursively();
  // The link's target is a real folder, so a check that follows links would accept it.
  QDir().mkpath(path("elsewhere"));
  ASSERT_TRUE(QFile::link(path("elsewhere"), fallback));
  EXPECT_THROW(user_runtime_dir::path(), std::system_error);
}

TEST(DynamicLibraryTest, LoadsEntryPointsAndReportsAMissingLibrary) {
  auto libc = load_dynamic_library("libc.so.6");
  EXPECT_NE(libc->symbol("getpid"), nullptr);
  EXPECT_EQ(libc->symbol("no_such_entry_point"), nullptr);
  EXPECT_THROW(load_dynamic_library("libparlovance-missing.so.7"), LibraryLoadError);
}

TEST(ProcessJobTest, ClosingTheJobEndsTheChildAndNoChildGivesNoJob) {
  EXPECT_EQ(process_job::create_kill_on_close_job(nullptr), nullptr);
  // A child that was never started has no process to tie a job to, which is an error, while a null
  // child simply gives a null job.
  EXPECT_THROW(process_job::create_kill_on_close_job(std::make_shared<ChildProcess>()), std::system_error);
  auto child = std::make_shared<ChildProcess>();
  child->start({"sleep", "30"});
  auto job = process_job::create_kill_on_close_job(child);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->pid(), child->pid());
  EXPECT_FALSE(child->wait_for(0.1).has_value());
  process_job::close_job_handle(job);
  EXPECT_EQ(job, nullptr);
  // A death by signal is reported as the negated signal number. The sleep of 30 s outlasts this
  // wait, so a natural end cannot pass for the kill.
  EXPECT_EQ(child->wait_for(10), -SIGKILL);
  process_job::close_job_handle(job);  // nothing left: no effect
}

}  // namespace
}  // namespace pv
