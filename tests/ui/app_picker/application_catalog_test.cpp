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

// Exercises the catalogue from both ends: a fake source drives loading on a worker, and the real
// desktop source reads entries written under a temporary data directory. In the loading tests,
// load() reports once at the start and once when the worker's result has arrived, so each load
// adds two to the signal count. The blocking fake holds the worker inside the source until
// release(), which lets a test look at the catalogue, or delete it, in mid-load. A test that holds
// the worker has to release it before join_all(), or the join would wait on a worker that cannot
// finish.
class ApplicationCatalogTest : public WidgetTest {
 protected:
  static Json app(const char* id, const char* name) { return {{"id", id}, {"name", name}, {"executable", ""}}; }
};

TEST_F(ApplicationCatalogTest, LoadEmitsTwiceAndReplacesAppsAndIconsOnlyAtTheEnd) {
  // The installed record and the saved one below share the id "writer" but differ in name, so the
  // final list shows which of them won.
  auto source = std::make_shared<BlockingApplicationSource>(Json::array({app("writer", "Writer")}));
  source->colours["writer"] = Qt::red;
  source->colours["old"] = Qt::blue;
  PageWorkers workers;
  ApplicationCatalog catalog(source, &workers);
  QSignalSpy changed(&catalog, &ApplicationCatalog::changed);

  catalog.load(Json::array({app("old", "Old"), app("writer", "Saved writer")}));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(catalog.loading);
  // Waits until the worker is inside the source; from here to release() the load is certainly
  // still running.
  ASSERT_TRUE(source->wait_entered());
  catalog.load(Json::array({app("ignored", "Ignored")}));  // dropped: one runs
  EXPECT_EQ(changed.count(), 1);
  // The saved records are not shown early: the list stays as it was until the worker's result is
  // taken over.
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
  // One icon has to be present here, or the check for no icons after the failure would prove
  // nothing.
  ASSERT_EQ(catalog.icons.size(), 1u);

  source->fail = true;
  catalog.load();
  // Two signals from the good load and two from the failing one make 4.
  ASSERT_TRUE(wait_until([&] { return changed.count() == 4; }));
  EXPECT_FALSE(catalog.loading);  // a failed worker still reports
  EXPECT_EQ(catalog.error, "association_apps_error");
  EXPECT_TRUE(catalog.apps.empty());
  EXPECT_TRUE(catalog.icons.empty());
  workers.join_all();
}

TEST_F(ApplicationCatalogTest, FallbackIconIsTheComputerIconOfTheFirstWidgetAndStays) {
  // No worker pool is needed, as this test never calls load().
  ApplicationCatalog catalog(std::make_shared<FixedApplicationSource>(), nullptr);
  QWidget widget;
  const QIcon first = catalog.icon(app("x", "X"), &widget);
  EXPECT_FALSE(first.isNull());
  // QIcon has no equality operator, so the rendered pixels are compared instead.
  EXPECT_EQ(first.pixmap(16).toImage(), widget.style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(16).toImage());
  // Copies of a QIcon share a cache key. The same key for another application and no widget shows
  // that the first icon was kept, not made again.
  EXPECT_EQ(catalog.icon(app("y", "Y"), nullptr).cacheKey(), first.cacheKey());
}

TEST_F(ApplicationCatalogTest, CatalogueDeletedWhileItsWorkerIsHeldReceivesNothing) {
  auto source = std::make_shared<BlockingApplicationSource>(Json::array({app("a", "A")}));
  PageWorkers workers;
  // Held by plain pointer so that it can be deleted while the worker is still inside the source.
  auto* catalog = new ApplicationCatalog(source, &workers);
  int changes = 0;
  QObject::connect(catalog, &ApplicationCatalog::changed, [&] { ++changes; });
  catalog->load();
  ASSERT_TRUE(source->wait_entered());
  delete catalog;
  // The worker now finishes with no catalogue left to report to.
  source->release();
  workers.join_all();
  // Runs the event loop so that a result posted by the worker would be delivered before the count
  // is checked; the second round takes in what the first may have posted.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(changes, 1);  // only the start
  EXPECT_EQ(workers.running(), 0);
}

TEST_F(ApplicationCatalogTest, DesktopSourceListsEntriesWithTheirHicolorIconsAndNothingForUnknownNames) {
  const QString data = path("xdg-data");
  env.set("XDG_DATA_HOME", data);
  // Points the system-wide directories at a folder the test does not fill, so applications
  // installed on the machine cannot upset the exact counts below.
  env.set("XDG_DATA_DIRS", path("none"));
  write_file("xdg-data/applications/writer.desktop",
             "[Desktop Entry]\nType=Application\nName=Writer\nExec=/bin/sh\nIcon=pv-writer\n");
  write_file("xdg-data/applications/lost.desktop",
             "[Desktop Entry]\nType=Application\nName=Lost\nExec=/bin/true\nIcon=pv-not-installed\n");
  QImage small(16, 16, QImage::Format_ARGB32);
  small.fill(Qt::red);
  QImage large(48, 48, QImage::Format_ARGB32);
  large.fill(Qt::green);
  // QImage::save() does not create missing directories, so these empty files are written first to
  // put the folders in place; the pictures then overwrite them.
  write_file("xdg-data/icons/hicolor/16x16/apps/pv-writer.png", {});
  write_file("xdg-data/icons/hicolor/48x48/apps/pv-writer.png", {});
  ASSERT_TRUE(small.save(data + "/icons/hicolor/16x16/apps/pv-writer.png"));
  ASSERT_TRUE(large.save(data + "/icons/hicolor/48x48/apps/pv-writer.png"));

  // Both sizes exist, and the 48x48 file is chosen over the 16x16 one. An absolute path is
  // returned as given, even though a larger picture exists, and a name without a file gives an
  // empty string.
  EXPECT_EQ(desktop_apps::find_icon_file("pv-writer"), data + "/icons/hicolor/48x48/apps/pv-writer.png");
  EXPECT_EQ(desktop_apps::find_icon_file(data + "/icons/hicolor/16x16/apps/pv-writer.png"),
            data + "/icons/hicolor/16x16/apps/pv-writer.png");
  EXPECT_EQ(desktop_apps::find_icon_file("pv-not-installed"), "");

  auto source = make_desktop_application_source(QStringLiteral(PV_PARLOVANCE_EXE));
  const Json apps = source->installed_applications();
  ASSERT_EQ(apps.size(), 2u);
  Json writer, lost;
  // Sorts the two records by name, so the test does not depend on the order of the listing.
  for (const Json& a : apps) (json::string_or(a, "name") == "Writer" ? writer : lost) = a;
  const QImage image = source->application_image(writer);
  ASSERT_FALSE(image.isNull());
  // Size and colour both identify the file that was read: 48 and green for the large one, 16 and
  // red for the small one.
  EXPECT_EQ(image.size(), QSize(48, 48));
  EXPECT_EQ(image.pixelColor(4, 4), QColor(Qt::green));
  EXPECT_TRUE(source->application_image(lost).isNull());
}

// Pictures are drawn in a child of the program, so that the gradients of
// the SVGs drawn leave nothing in the program's own tables: an SVG with a
// gradient comes back drawn, records keep their order around one without a
// picture, and a child that fails gives no pictures rather than reading
// them here.
TEST_F(ApplicationCatalogTest, DesktopSourceDrawsThePicturesInAChildOfTheProgram) {
  const QString data = path("xdg-data");
  env.set("XDG_DATA_HOME", data);
  env.set("XDG_DATA_DIRS", path("none"));
  // The middle entry names an icon that is never written. A result that skipped it would move the
  // PNG from index 2 to index 1, which the checks by index below would notice.
  for (const auto& [name, exec] : {std::pair{"a-svg", "/bin/sh"}, {"b-none", "/bin/true"}, {"c-png", "/bin/ls"}})
    write_file(QStringLiteral("xdg-data/applications/%1.desktop").arg(name),
               QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nIcon=pv-%1\n")
                   .arg(name, exec)
                   .toUtf8());
  // Both gradient stops are the same blue, so the pixel checked later has one exact value wherever
  // it lies in the gradient.
  write_file("xdg-data/icons/hicolor/scalable/apps/pv-a-svg.svg",
             "<svg xmlns='http://www.w3.org/2000/svg' width='32' height='32'><defs><linearGradient id='g'>"
             "<stop offset='0' stop-color='#0000ff'/><stop offset='1' stop-color='#0000ff'/></linearGradient>"
             "</defs><rect width='32' height='32' fill='url(#g)'/></svg>");
  QImage red(16, 16, QImage::Format_ARGB32);
  red.fill(Qt::red);
  write_file("xdg-data/icons/hicolor/16x16/apps/pv-c-png.png", {});
  ASSERT_TRUE(red.save(data + "/icons/hicolor/16x16/apps/pv-c-png.png"));

  struct Case {
    const char* name;
    QString program;
    bool drawn;
  };
  // /bin/false exits with a failure and prints nothing. The same entries then have to give three
  // null images, although their files could be read directly.
  for (const Case& c : {Case{"the program", QStringLiteral(PV_PARLOVANCE_EXE), true},
                        Case{"a child that fails", QStringLiteral("/bin/false"), false}}) {
    auto source = make_desktop_application_source(c.program);
    std::vector<Json> apps;
    for (const Json& app : source->installed_applications()) apps.push_back(app);
    ASSERT_EQ(apps.size(), 3u) << c.name;
    const std::vector<QImage> images = source->application_images(apps);
    // There is one image per record even when none could be drawn, so index i in the result
    // belongs to apps[i].
    ASSERT_EQ(images.size(), 3u) << c.name;
    EXPECT_TRUE(images[1].isNull()) << c.name;
    if (!c.drawn) {
      EXPECT_TRUE(images[0].isNull() && images[2].isNull()) << c.name;
      continue;
    }
    ASSERT_FALSE(images[0].isNull());
    // The SVG declares 32x32 but comes back at 64x64, so (32, 32) is near the middle of the drawn
    // picture.
    EXPECT_EQ(images[0].size(), QSize(64, 64));
    EXPECT_EQ(images[0].pixelColor(32, 32), QColor(Qt::blue));
    ASSERT_FALSE(images[2].isNull());
    EXPECT_EQ(images[2].pixelColor(4, 4), QColor(Qt::red));
  }
}

}  // namespace
}  // namespace pv
