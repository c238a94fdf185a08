// The application catalogue: load signals and state, merging of saved and
// installed records, the fallback icon, a failed listing, deletion while the
// worker runs, and the desktop source over real entries in a temporary
// XDG_DATA_HOME.
#include "ui/app_picker/application_catalog.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStyle>
#include <QWidget>

#include "core/shell/desktop_apps.h"
#include "fakes/fake_application_source.h"
#include "support/widget_test.h"
#include "ui/foundations/page_workers.h"

namespace pv {
namespace {

using namespace pv::testing;

class ApplicationCatalogTest : public WidgetTest {
 protected:
  static Json app(const char* id, const char* name) { return {{"id", id}, {"name", name}, {"executable", ""}}; }
};

TEST_F(ApplicationCatalogTest, LoadEmitsTwiceAndReplacesAppsAndIconsOnlyAtTheEnd) {
  auto source = std::make_shared<BlockingApplicationSource>(Json::array({app("writer", "Writer")}));
  source->colours["writer"] = Qt::red;
  source->colours["old"] = Qt::blue;
  PageWorkers workers;
  ApplicationCatalog catalog(source, &workers);
  QSignalSpy changed(&catalog, &ApplicationCatalog::changed);

  catalog.load(Json::array({app("old", "Old"), app("writer", "Saved writer")}));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(catalog.loading);
  ASSERT_TRUE(source->wait_entered());
  catalog.load(Json::array({app("ignored", "Ignored")}));  // dropped: one runs
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(catalog.apps.empty());

  source->release();
  ASSERT_TRUE(wait_until([&] { return changed.count() == 2; }));
  EXPECT_FALSE(catalog.loading);
  EXPECT_EQ(catalog.error, "");
  EXPECT_EQ(catalog.apps, Json::array({app("writer", "Writer")}));
  // Saved first, each id once, the installed record replacing the saved one.
  EXPECT_EQ(source->image_requests, (std::vector<QString>{"old", "writer"}));
  EXPECT_EQ(catalog.icons.size(), 2u);  // the saved, uninstalled one too
  workers.join_all();
}

TEST_F(ApplicationCatalogTest, FailedListingEmptiesTheCatalogueAndSetsTheErrorKey) {
  auto source = std::make_shared<FixedApplicationSource>(Json::array({app("a", "A")}));
  source->colours["a"] = Qt::red;
  PageWorkers workers;
  ApplicationCatalog catalog(source, &workers);
  QSignalSpy changed(&catalog, &ApplicationCatalog::changed);
  catalog.load();
  ASSERT_TRUE(wait_until([&] { return changed.count() == 2; }));
  ASSERT_EQ(catalog.icons.size(), 1u);

  source->fail = true;
  catalog.load();
  ASSERT_TRUE(wait_until([&] { return changed.count() == 4; }));
  EXPECT_FALSE(catalog.loading);  // a failed worker still reports
  EXPECT_EQ(catalog.error, "association_apps_error");
  EXPECT_TRUE(catalog.apps.empty());
  EXPECT_TRUE(catalog.icons.empty());
  workers.join_all();
}

TEST_F(ApplicationCatalogTest, FallbackIconIsTheComputerIconOfTheFirstWidgetAndStays) {
  ApplicationCatalog catalog(std::make_shared<FixedApplicationSource>(), nullptr);
  QWidget widget;
  const QIcon first = catalog.icon(app("x", "X"), &widget);
  EXPECT_FALSE(first.isNull());
  EXPECT_EQ(first.pixmap(16).toImage(), widget.style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(16).toImage());
  EXPECT_EQ(catalog.icon(app("y", "Y"), nullptr).cacheKey(), first.cacheKey());
}

TEST_F(ApplicationCatalogTest, CatalogueDeletedWhileItsWorkerIsHeldReceivesNothing) {
  auto source = std::make_shared<BlockingApplicationSource>(Json::array({app("a", "A")}));
  PageWorkers workers;
  auto* catalog = new ApplicationCatalog(source, &workers);
  int changes = 0;
  QObject::connect(catalog, &ApplicationCatalog::changed, [&] { ++changes; });
  catalog->load();
  ASSERT_TRUE(source->wait_entered());
  delete catalog;
  source->release();
  workers.join_all();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(changes, 1);  // only the start
  EXPECT_EQ(workers.running(), 0);
}

TEST_F(ApplicationCatalogTest, DesktopSourceListsEntriesWithTheirHicolorIconsAndNothingForUnknownNames) {
  const QString data = path("xdg-data");
  env.set("XDG_DATA_HOME", data);
  env.set("XDG_DATA_DIRS", path("none"));
  write_file("xdg-data/applications/writer.desktop",
             "[Desktop Entry]\nType=Application\nName=Writer\nExec=/bin/sh\nIcon=pv-writer\n");
  write_file("xdg-data/applications/lost.desktop",
             "[Desktop Entry]\nType=Application\nName=Lost\nExec=/bin/true\nIcon=pv-not-installed\n");
  QImage small(16, 16, QImage::Format_ARGB32);
  small.fill(Qt::red);
  QImage large(48, 48, QImage::Format_ARGB32);
  large.fill(Qt::green);
  write_file("xdg-data/icons/hicolor/16x16/apps/pv-writer.png", {});
  write_file("xdg-data/icons/hicolor/48x48/apps/pv-writer.png", {});
  ASSERT_TRUE(small.save(data + "/icons/hicolor/16x16/apps/pv-writer.png"));
  ASSERT_TRUE(large.save(data + "/icons/hicolor/48x48/apps/pv-writer.png"));

  EXPECT_EQ(desktop_apps::find_icon_file("pv-writer"), data + "/icons/hicolor/48x48/apps/pv-writer.png");
  EXPECT_EQ(desktop_apps::find_icon_file(data + "/icons/hicolor/16x16/apps/pv-writer.png"),
            data + "/icons/hicolor/16x16/apps/pv-writer.png");
  EXPECT_EQ(desktop_apps::find_icon_file("pv-not-installed"), "");

  auto source = make_desktop_application_source();
  const Json apps = source->installed_applications();
  ASSERT_EQ(apps.size(), 2u);
  Json writer, lost;
  for (const Json& a : apps) (json::string_or(a, "name") == "Writer" ? writer : lost) = a;
  const QImage image = source->application_image(writer);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(48, 48));
  EXPECT_EQ(image.pixelColor(4, 4), QColor(Qt::green));
  EXPECT_TRUE(source->application_image(lost).isNull());
}

}  // namespace
}  // namespace pv
