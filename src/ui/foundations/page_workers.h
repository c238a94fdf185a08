#pragma once
// Background work of the setup pages. The window owns the threads and joins
// them; a page only asks for work and names what to do with the result. A
// result reaches the UI thread through a queued call and is delivered only
// while the relay, a child of the page, still exists: a page deleted by a
// theme rebuild simply drops it.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QThread;

namespace pv {

class PageWorkers : public QObject {
  Q_OBJECT

 public:
  explicit PageWorkers(QObject* parent = nullptr);
  // Joins every thread.
  ~PageWorkers() override;

  // Runs work on a new thread named name. Its result goes to deliver on the
  // UI thread unless page is gone by then. An exception out of work is
  // caught and traced (component "setup_window"); nothing is delivered.
  // False when the work was refused (after join_all): nothing will arrive.
  template <typename Result>
  bool start(QObject* page, const QString& name, std::function<Result()> work,
             std::function<void(const Result&)> deliver) {
    QPointer<QObject> relay = relay_for(page);
    return run(name, [this, relay, work = std::move(work), deliver = std::move(deliver)]() mutable {
      auto result = std::make_shared<Result>(work());
      post([relay, result, deliver]() {
        if (relay) deliver(*result);
      });
    });
  }

  // Waits for every thread; later starts are refused until reopen.
  void join_all();
  // Accepts work again after join_all (the window was shown again).
  void reopen();
  int running() const;

 private:
  QObject* relay_for(QObject* page);
  bool run(const QString& name, std::function<void()> body);
  void post(std::function<void()> call);
  void reap(int serial);

  mutable std::mutex _lock;  // guards _threads and _closed
  std::vector<std::pair<int, QThread*>> _threads;
  int _serial = 0;
  bool _closed = false;
};

}  // namespace pv
