#pragma once
// The installed applications that dictation modes link to, with one icon
// each. The list and the icon pictures are read on a page worker thread;
// the result is taken over on the UI thread, which then owns the icons.
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/json.h"

class QWidget;

namespace pv {

class PageWorkers;

// Where the catalogue reads applications and their pictures. Both calls run
// on the worker thread.
class ApplicationSource {
 public:
  virtual ~ApplicationSource() = default;
  // Cleaned application records sorted by folded name; throws when the
  // installed applications cannot be listed.
  virtual Json installed_applications() = 0;
  // The picture of one record, saved or installed; null when it has none.
  virtual QImage application_image(const Json& app) = 0;
  // The pictures of records, in their order (application_image of each).
  virtual std::vector<QImage> application_images(const std::vector<Json>& apps);
};

// The desktop entries of this machine: an entry's Icon= picture, looked up
// by the record's id and read in a child of program, or where
// icon_read_child::read reads without one; a program file carries no
// picture here.
std::shared_ptr<ApplicationSource> make_desktop_application_source(const QString& program = {});

class ApplicationCatalog : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* THREAD_NAME = "ParlovanceApplicationCatalog";
  static constexpr const char* LOAD_ERROR_KEY = "association_apps_error";

  // Without workers a load runs on the calling thread and still reports on
  // the next pass of the event loop. With workers, a load asked for after
  // they are gone or closed (the window is going) ends at once with nothing.
  ApplicationCatalog(std::shared_ptr<ApplicationSource> source, PageWorkers* workers, QObject* parent = nullptr);

  // Starts a load unless one runs; saved_apps get icons even when they are
  // no longer installed.
  void load(const Json& saved_apps = Json::array());
  // The icon of the record's id, else the generic icon of the first widget's
  // style that asked.
  QIcon icon(const Json& app, const QWidget* widget);

  // Takes over a worker result.
  void _finish(const Json& apps, const std::map<QString, QImage>& images, const QString& error);

  Json apps = Json::array();
  std::map<QString, QIcon> icons;
  bool loading = false;
  // "" or the text key LOAD_ERROR_KEY.
  QString error;

 signals:
  void changed();

 private:
  std::shared_ptr<ApplicationSource> _source;
  // The window owns the workers and may destroy them before this catalogue.
  QPointer<PageWorkers> _workers;
  bool _uses_workers = false;
  std::optional<QIcon> _fallback_icon;
};

}  // namespace pv
