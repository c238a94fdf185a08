#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

TEST_F(AtomicFileTest, AppliesRequestedMode) {
  const QString target = path("secret.bin");
  atomic_file::write_atomic(target, "s", false, 0600);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

class PosixFileTest : public testing::TempEnvTest {};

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
