/*
 * Reads the installed applications and their pictures, joins them with the saved records and
 * publishes both through one changed() signal. A load goes one of three ways: no source, a worker,
 * or the calling thread. Whichever is taken, a result reaches _finish later from the event loop.
 * Pictures travel as QImage and become QPixmap only in _finish, because pixmaps belong to the UI
 * thread.
 */
#include "ui/app_picker/application_catalog.h"

#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <mutex>

#include "core/common/json.h"
#include "core/diagnostics/diag_trace.h"
#include "core/shell/desktop_apps.h"
#include "ui/app_picker/icon_read_child.h"
#include "ui/foundations/page_workers.h"

namespace pv {
namespace {

class DesktopApplicationSource : public ApplicationSource {
 public:
  explicit DesktopApplicationSource(QString program) : _program(std::move(program)) {}

  Json installed_applications() override {
    // One pass over the desktop files gives the list and its icon names.
    desktop_apps::InstalledApplications installed = desktop_apps::read_installed_applications();
    // Taken after the slow read, so that a name lookup on another thread does not wait for the
    // whole pass over the files.
    std::lock_guard guard(_lock);
    _icon_names = std::move(installed.icon_names);
    return std::move(installed.apps);
  }

  // A batch of one; front() has an element because the batch returns one image per record.
  QImage application_image(const Json& app) override { return application_images({app}).front(); }

  std::vector<QImage> application_images(const std::vector<Json>& apps) override {
    // One child reads every picture found; records without one stay null.
    QStringList files;
    // Maps each record to its place in files, or -1. If only the second of three records has no
    // file, this holds 0, -1, 1 while files has two entries.
    std::vector<int> at;
    for (const Json& app : apps) {
      const QString file = desktop_apps::find_icon_file(icon_name(json::string_or(app, "id")));
      at.push_back(file.isEmpty() ? -1 : static_cast<int>(files.size()));
      if (!file.isEmpty()) files << file;
    }
    // The indexing below relies on one image per file, in the order of files.
    const std::vector<QImage> read =
        _program.isEmpty() ? icon_read_child::read(files) : icon_read_child::read_in_child(files, _program);
    std::vector<QImage> images;
    for (const int i : at) images.push_back(i < 0 ? QImage() : read[static_cast<size_t>(i)]);
    return images;
  }

 private:
  // Knows only the names of the last listing, so an id that was not in it gives an empty name.
  QString icon_name(const QString& id) {
    std::lock_guard guard(_lock);
    const auto it = _icon_names.find(id);
    return it == _icon_names.end() ? QString() : it->second;
  }

  const QString _program;
  std::mutex _lock;  // guards _icon_names
  std::map<QString, QString> _icon_names;
};

struct CatalogResult {
  Json apps = Json::array();
  std::map<QString, QImage> images;
  QString error;
};

// Never throws: a failure ends the work where it happened and becomes the
// error key, so the catalogue always gets a result.
CatalogResult read_catalog(ApplicationSource& source, const Json& saved) {
  CatalogResult result;
  try {
    // Must come before the pictures, whose lookup uses the icon names stored by this call. If it
    // throws, the saved records get no pictures either; if only the picture step throws, the list
    // read here is still delivered beside the error.
    result.apps = source.installed_applications();
    // Saved records first, an installed record replacing a saved one of the
    // same id in the saved one's place.
    std::vector<QString> order;
    // The map sorts by id, so order keeps the sequence apart from it. Saved b, a and installed a,
    // c give b, a, c, with the installed record for a.
    std::map<QString, Json> merged;
    for (const Json* list : std::initializer_list<const Json*>{&saved, &result.apps}) {
      if (!list->is_array()) continue;
      for (const Json& app : *list) {
        const QString id = json::string_or(app, "id");
        if (!merged.count(id)) order.push_back(id);
        merged[id] = app;
      }
    }
    std::vector<Json> records;
    for (const QString& id : order) records.push_back(merged[id]);
    std::vector<QImage> images = source.application_images(records);
    // Pads with null images or cuts the surplus, so the loop below can index by order whatever
    // number the source returned.
    images.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) result.images[order[i]] = std::move(images[i]);
  } catch (const std::exception& error) {
    diag_trace::trace_exception("application_catalog", "load_failed", ApplicationCatalog::LOAD_ERROR_KEY, &error);
    result.error = QString::fromLatin1(ApplicationCatalog::LOAD_ERROR_KEY);
  } catch (...) {
    result.error = QString::fromLatin1(ApplicationCatalog::LOAD_ERROR_KEY);
  }
  return result;
}

}  // namespace

std::shared_ptr<ApplicationSource> make_desktop_application_source(const QString& program) {
  return std::make_shared<DesktopApplicationSource>(program);
}

// The default asks for one picture at a time; a source that can read many at once overrides it.
std::vector<QImage> ApplicationSource::application_images(const std::vector<Json>& apps) {
  std::vector<QImage> images;
  for (const Json& app : apps) images.push_back(application_image(app));
  return images;
}

// The flag remembers that workers were given. _workers turns null when they are destroyed, and
// without the flag a later load would then read on the calling thread.
ApplicationCatalog::ApplicationCatalog(std::shared_ptr<ApplicationSource> source, PageWorkers* workers, QObject* parent)
    : QObject(parent), _source(std::move(source)), _workers(workers), _uses_workers(workers != nullptr) {}

void ApplicationCatalog::load(const Json& saved_apps) {
  // A call during a running load is dropped together with its saved_apps.
  if (loading) return;
  loading = true;
  error.clear();
  const Json saved = saved_apps.is_array() ? saved_apps : Json::array();
  emit changed();
  // The worker's closure holds this copy, which keeps the source alive even if the catalogue is
  // deleted during the read.
  std::shared_ptr<ApplicationSource> source = _source;
  // Every path below reports through this object (a timer or the workers'
  // relay, both children of it), so a deleted catalogue gets nothing.
  auto deliver = [this](const CatalogResult& result) { _finish(result.apps, result.images, result.error); };
  if (!source) {
    QTimer::singleShot(0, this, [deliver] { deliver(CatalogResult{}); });
    return;
  }
  if (_uses_workers) {
    const bool started = _workers && _workers->start<CatalogResult>(
                                         this, QString::fromLatin1(THREAD_NAME),
                                         [source, saved] { return read_catalog(*source, saved); }, deliver);
    if (!started) {
      // Nothing will arrive; a later load may start again.
      loading = false;
      emit changed();
    }
    return;
  }
  // The read blocks the caller here; only the report waits for the event loop.
  const CatalogResult result = read_catalog(*source, saved);
  QTimer::singleShot(0, this, [deliver, result] { deliver(result); });
}

void ApplicationCatalog::_finish(const Json& new_apps, const std::map<QString, QImage>& images,
                                 const QString& new_error) {
  // Replaces the former state whole, so a failed listing also empties the former list. loading is
  // cleared before the signal, so a listener may start the next load from its slot.
  apps = new_apps.is_array() ? new_apps : Json::array();
  icons.clear();
  for (const auto& [id, image] : images)
    if (!image.isNull()) icons.emplace(id, QIcon(QPixmap::fromImage(image)));
  error = new_error;
  loading = false;
  emit changed();
}

QIcon ApplicationCatalog::icon(const Json& app, const QWidget* widget) {
  if (auto it = icons.find(json::string_or(app, "id")); it != icons.end()) return it->second;
  // Without a widget nothing is cached, so a later call that brings one can still settle the
  // fallback.
  if (!_fallback_icon) {
    if (!widget) return QIcon();
    _fallback_icon = widget->style()->standardIcon(QStyle::SP_ComputerIcon);
  }
  return *_fallback_icon;
}

}  // namespace pv
