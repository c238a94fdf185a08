/*
 * Checks where read_version takes the version from: product-release.json under the root when the
 * first member of Sources is false, the embedded JSON record when it is true. Both routes trim the
 * text, and a blank or absent version raises Error instead of falling back to a default.
 */
#include "main/app_version.h"

#include "support/temp_env.h"

namespace pv {
namespace {

class AppVersionTest : public testing::TempEnvTest {
 protected:
  // Each call writes the same path, so a case must be read before the next one is written.
  app_version::Sources source_tree(const QByteArray& release) {
    write_file("root/product-release.json", release);
    return {false, std::nullopt, path("root")};
  }
};

TEST_F(AppVersionTest, TheSourceTreeVersionIsReadFromProductRelease) {
  struct Case {
    QByteArray file;
    QString version;
  };
  // A bare JSON number is accepted beside a string, and keeps its short form: 3 gives "3", not
  // "3.0".
  const Case cases[] = {{R"({"version": " 1.21 "})", "1.21"},
                        {R"({"version": 2.5, "channel": "beta"})", "2.5"},
                        {R"({"version": 3})", "3"}};
  for (const Case& c : cases)
    EXPECT_EQ(app_version::read_version(source_tree(c.file)), c.version) << c.file.constData();
}

TEST_F(AppVersionTest, NothingIsDefaulted) {
  for (const QByteArray& file : {QByteArray(R"({"version": "  "})"), QByteArray(R"({"version": ""})")}) {
    try {
      app_version::read_version(source_tree(file));
      // Reached when nothing was thrown; it records the failure and lets the loop go on to the
      // next file.
      ADD_FAILURE() << "no failure for " << file.constData();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), app_version::EMPTY_VERSION_MESSAGE);
    }
  }
  for (const QByteArray& file : {QByteArray(R"({"name": "x"})"), QByteArray("not json"), QByteArray("[]")})
    EXPECT_THROW(app_version::read_version(source_tree(file)), Error) << file.constData();
  EXPECT_THROW(app_version::read_version({false, std::nullopt, path("missing")}), Error);
}

TEST_F(AppVersionTest, ThePackagedBuildReadsItsEmbeddedRecord) {
  // The root names a missing directory, so "1.21" can come from nowhere but the record.
  EXPECT_EQ(app_version::read_version({true, Json{{"app_version", " 1.21 "}}, path("missing")}), "1.21");
  EXPECT_THROW(app_version::read_version({true, Json{{"app_version", " "}}, {}}), Error);
  EXPECT_THROW(app_version::read_version({true, Json::object(), {}}), Error);
  EXPECT_THROW(app_version::read_version({true, std::nullopt, {}}), Error);
}

TEST_F(AppVersionTest, TheProjectsOwnReleaseFileIsTheBuildsVersion) {
  EXPECT_EQ(app_version::APP_VERSION(), QStringLiteral(PARLOVANCE_VERSION));
}

}  // namespace
}  // namespace pv
