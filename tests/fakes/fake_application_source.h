/*
 * Serves a stored JSON list as the installed applications and paints a flat picture for each id
 * that has a colour. The blocking variant parks its caller on a condition variable, then delegates
 * to the fixed one, so a test can call wait_entered(), look at the state in between, and call
 * release(). The picture log and the gate have a mutex each.
 */
#pragma once
// Application sources for the catalogue: a fixed list with pictures by id,
// failing on demand, and one that holds the worker until released.
#include <QImage>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/common/error.h"
#include "ui/app_picker/application_catalog.h"

namespace pv::testing {

class FixedApplicationSource : public ApplicationSource {
 public:
  explicit FixedApplicationSource(Json apps = Json::array()) : apps(std::move(apps)) {}

  Json installed_applications() override {
    ++list_calls;
    if (fail) throw Error("apps_folder_unavailable", "apps_folder_unavailable");
    return apps;
  }
  QImage application_image(const Json& app) override {
    std::lock_guard guard(lock);
    const QString id = json::string_or(app, "id");
    image_requests.push_back(id);
    if (auto it = colours.find(id); it != colours.end()) {
      QImage image(8, 8, QImage::Format_ARGB32);
      image.fill(it->second);
      return image;
    }
    // An id without a colour gets a null QImage, but its request is already in image_requests.
    return {};
  }

  Json apps;
  std::map<QString, QColor> colours;
  std::atomic<bool> fail = false;
  std::atomic<int> list_calls = 0;
  std::mutex lock;  // guards image_requests
  std::vector<QString> image_requests;
};

// Blocks in installed_applications until release().
class BlockingApplicationSource : public FixedApplicationSource {
 public:
  using FixedApplicationSource::FixedApplicationSource;

  Json installed_applications() override {
    {
      std::unique_lock guard(_gate_lock);
      entered = true;
      _gate.notify_all();
      // The predicate lets a release() that came first count: the wait then returns at once.
      // Nothing resets _released, so later calls pass straight through.
      _gate.wait(guard, [this] { return _released; });
    }
    return FixedApplicationSource::installed_applications();
  }
  void release() {
    std::lock_guard guard(_gate_lock);
    _released = true;
    _gate.notify_all();
  }
  bool wait_entered() {
    std::unique_lock guard(_gate_lock);
    return _gate.wait_for(guard, std::chrono::seconds(30), [this] { return entered; });
  }

  bool entered = false;

 private:
  std::mutex _gate_lock;  // guards entered and _released
  std::condition_variable _gate;
  bool _released = false;
};

}  // namespace pv::testing
