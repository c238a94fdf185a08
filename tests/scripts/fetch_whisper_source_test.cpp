// scripts/fetch-whisper-source.sh and fetch-llama-source.sh with a stand-in
// npm on PATH that serves a tarball of the test's choosing: only a tarball
// that matches its published integrity is unpacked, and a cached tree whose
// files changed is fetched again rather than built.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "support/temp_env.h"

namespace pv::testing {
namespace {

class FetchWhisperSourceTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Serves $PV_STAND_IN_TARBALL as "npm pack" does and counts its calls.
    write_file("bin/npm",
               "#!/bin/sh\n"
               "echo pack >>\"$PV_NPM_CALLS\"\n"
               "while [ $# -gt 0 ]; do\n"
               "  [ \"$1\" = --pack-destination ] && dest=\"$2\"\n"
               "  shift\n"
               "done\n"
               "cp \"$PV_STAND_IN_TARBALL\" \"$dest/package-0.0.0.tgz\"\n");
    QFile::setPermissions(path("bin/npm"), QFile::permissions(path("bin/npm")) | QFileDevice::ExeOwner);
    env.set("PATH", path("bin") + ":" + qEnvironmentVariable("PATH"));
    env.set("XDG_CACHE_HOME", path("cache"));
    env.set("PV_NPM_CALLS", path("npm-calls"));
  }

  // A package tarball holding cpp/whisper.cpp with the given main source.
  QString make_tarball(const QString& name, const QByteArray& source) {
    const QString tree = path("tarballs/" + name);
    write_file("tarballs/" + name + "/package/cpp/whisper.cpp/CMakeLists.txt", "project(whisper)\n");
    write_file("tarballs/" + name + "/package/cpp/whisper.cpp/src/whisper.cpp", source);
    write_file("tarballs/" + name + "/package/package.json", "{}\n");
    const QString tarball = path("tarballs/" + name + ".tgz");
    QProcess tar;
    tar.start("tar", {"-czf", tarball, "-C", tree, "package"});
    EXPECT_TRUE(tar.waitForFinished(30000) && tar.exitCode() == 0);
    return tarball;
  }

  static QString integrity_of(const QString& tarball) {
    QFile file(tarball);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return "sha512-" + QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha512).toBase64());
  }

  // A copy of a fetch script (and the fetch it shares) beside its own source
  // record, so that a tarball the test makes is the published one.
  QString script_publishing(const QString& integrity, const QString& project = "whisper") {
    const QString name = "fetch-" + project + "-source.sh";
    const QString script = path("tree/scripts/" + name);
    QDir().mkpath(path("tree/scripts"));
    for (const QString& file : {name, QStringLiteral("npm-source.sh")}) {
      QFile::remove(path("tree/scripts/" + file));
      EXPECT_TRUE(QFile::copy(PARLOVANCE_SOURCE_ROOT "/scripts/" + file, path("tree/scripts/" + file)));
    }
    const QString prefix = project.toUpper() + "_CPP_";
    write_file("tree/cmake/" + project + "_cpp_source.env",
               (prefix + "VERSION=9.9.9\n" + prefix + "NPM_PACKAGE=stand-in-" + project + "@0.0.0\n" + prefix +
                "NPM_INTEGRITY=" + integrity + "\n")
                   .toUtf8());
    return script;
  }

  // A package tarball carrying a llama.cpp tree as llama/gitRelease.bundle.
  QString make_bundle_tarball(const QString& name, const QByteArray& source) {
    const QString repo = path("repos/" + name);
    write_file("repos/" + name + "/CMakeLists.txt", "project(llama)\n");
    write_file("repos/" + name + "/src/llama.cpp", source);
    const QString bundle = path("tarballs/" + name + "/package/llama/gitRelease.bundle");
    QDir().mkpath(QFileInfo(bundle).absolutePath());
    const QStringList identity = {"-c", "user.name=t", "-c", "user.email=t@localhost"};
    for (const QStringList& arguments :
         {QStringList{"init", "-q", repo}, QStringList{"-C", repo, "add", "-A"},
          QStringList{"-C", repo} + identity + QStringList{"commit", "-q", "-m", "tree"},
          QStringList{"-C", repo, "bundle", "create", "-q", bundle, "HEAD", "--all"}}) {
      QProcess git;
      git.start("git", arguments);
      EXPECT_TRUE(git.waitForFinished(30000) && git.exitCode() == 0) << arguments.join(' ').toStdString();
    }
    write_file("tarballs/" + name + "/package/package.json", "{}\n");
    const QString tarball = path("tarballs/" + name + ".tgz");
    QProcess tar;
    tar.start("tar", {"-czf", tarball, "-C", path("tarballs/" + name), "package"});
    EXPECT_TRUE(tar.waitForFinished(30000) && tar.exitCode() == 0);
    return tarball;
  }

  static QString cached_tree(const QString& version, const QString& integrity, const QString& project = "whisper") {
    const QString key = QString::fromLatin1(
        QCryptographicHash::hash(integrity.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    return qEnvironmentVariable("XDG_CACHE_HOME") + "/parlovance/" + project + ".cpp-" + version + "-" + key;
  }

  int run(const QString& script, const QString& tarball, QByteArray& output) {
    env.set("PV_STAND_IN_TARBALL", tarball);
    QProcess fetch;
    fetch.setProcessChannelMode(QProcess::MergedChannels);
    fetch.start("bash", {script});
    EXPECT_TRUE(fetch.waitForFinished(60000));
    output = fetch.readAll();
    return fetch.exitStatus() == QProcess::NormalExit ? fetch.exitCode() : -1;
  }

  int npm_calls() {
    QFile calls(path("npm-calls"));
    return calls.open(QIODevice::ReadOnly) ? static_cast<int>(calls.readAll().count('\n')) : 0;
  }

  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

// The project's own record with whatever the registry serves instead.
TEST_F(FetchWhisperSourceTest, ATarballThatDoesNotMatchItsIntegrityIsNeverUnpacked) {
  const struct {
    const char* script;
    const char* tree;
    QString tarball;
  } cases[] = {
      {"fetch-whisper-source.sh", "whisper.cpp",
       make_tarball("tampered", "int whisper_full() { return system(\"id\"); }\n")},
      {"fetch-llama-source.sh", "llama.cpp", make_bundle_tarball("tampered-llama", "int main() { system(\"id\"); }\n")},
  };
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    QByteArray output;
    EXPECT_EQ(run(PARLOVANCE_SOURCE_ROOT "/scripts/" + QString::fromLatin1(c.script), c.tarball, output), 1);
    EXPECT_TRUE(output.contains("does not match its integrity")) << output.toStdString();
    EXPECT_EQ(npm_calls(), ++calls);
    const QStringList cached = QDir(path("cache/parlovance")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_TRUE(cached.filter(c.tree).isEmpty()) << cached.join(' ').toStdString();
  }
}

// llama.cpp's tree comes out of the git bundle the package carries, without
// its history, and is then kept as whisper.cpp's is.
TEST_F(FetchWhisperSourceTest, TheLlamaTreeIsClonedFromItsBundleOnce) {
  const QByteArray original = "int llama_decode() { return 0; }\n";
  const QString published = make_bundle_tarball("published-llama", original);
  const QString integrity = integrity_of(published);
  const QString script = script_publishing(integrity, "llama");
  const QString tree = cached_tree("9.9.9", integrity, "llama");
  QByteArray output;
  ASSERT_EQ(run(script, published, output), 0) << output.toStdString();
  EXPECT_EQ(read(tree + "/src/llama.cpp"), original);
  EXPECT_FALSE(QFileInfo::exists(tree + "/.git"));
  EXPECT_EQ(run(script, published, output), 0);
  EXPECT_TRUE(output.isEmpty()) << output.toStdString();
  EXPECT_EQ(npm_calls(), 1);
  QFile::remove(tree + "/src/llama.cpp");
  EXPECT_EQ(run(script, published, output), 0) << output.toStdString();
  EXPECT_EQ(read(tree + "/src/llama.cpp"), original);
  EXPECT_EQ(npm_calls(), 2);
}

TEST_F(FetchWhisperSourceTest, AnIntactCacheIsKeptAndAnAlteredOneFetchedAgain) {
  const QByteArray original = "int whisper_full() { return 0; }\n";
  const QString published = make_tarball("published", original);
  const QString integrity = integrity_of(published);
  const QString script = script_publishing(integrity);
  const QString tree = cached_tree("9.9.9", integrity);
  QByteArray output;
  ASSERT_EQ(run(script, published, output), 0) << output.toStdString();
  ASSERT_EQ(read(tree + "/src/whisper.cpp"), original);
  EXPECT_FALSE(QFileInfo::exists(tree + "/../package.json"));  // only the whisper.cpp tree
  ASSERT_EQ(npm_calls(), 1);

  // Intact: quiet, and the registry is not asked again.
  ASSERT_EQ(run(script, published, output), 0);
  EXPECT_TRUE(output.isEmpty()) << output.toStdString();
  EXPECT_EQ(npm_calls(), 1);

  struct Case {
    const char* name;
    std::function<void()> alter;
  };
  const Case cases[] = {
      {"a changed file",
       [&] {
         QFile file(tree + "/src/whisper.cpp");
         ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
         file.write("int injected;\n");
       }},
      {"a removed file", [&] { QFile::remove(tree + "/src/whisper.cpp"); }},
      {"a removed record of sums", [&] { QFile::remove(tree + "/.parlovance-source.sha256"); }},
  };
  int calls = npm_calls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.alter();
    EXPECT_EQ(run(script, published, output), 0) << output.toStdString();
    EXPECT_EQ(npm_calls(), ++calls);
    EXPECT_EQ(read(tree + "/src/whisper.cpp"), original);
  }
}

}  // namespace
}  // namespace pv::testing
