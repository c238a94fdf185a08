#pragma once
// Holds the first statement of one kind that any connection of this process
// prepares on a file the test names (the history's check of history.db, the
// salvage's read of its damaged copy) until the test lets it go, so that a
// test can act while that work is under way however fast it would be.
// Statements of other files and kinds go on at once.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace pv::testing {

class HeldStatement {
 public:
  // action: an authorizer action code (SQLITE_SELECT, or SQLITE_PRAGMA with
  // the pragma's name).
  HeldStatement(std::function<bool(const std::string& file)> which_file, int action, std::string pragma = {}) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.which_file = std::move(which_file);
    s.action = action;
    s.pragma = std::move(pragma);
    s.armed = true;
    s.held = false;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~HeldStatement() {
    release();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  HeldStatement(const HeldStatement&) = delete;
  HeldStatement& operator=(const HeldStatement&) = delete;

  // True once a statement waits.
  bool wait_held(std::chrono::milliseconds bound) {
    State& s = state();
    std::unique_lock guard(s.lock);
    return s.changed.wait_for(guard, bound, [&] { return s.held; });
  }
  void release() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.armed = false;
    s.changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::function<bool(const std::string&)> which_file;
    int action = 0;
    std::string pragma;
    bool armed = false;
    bool held = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  static int authorize(void* db, int action, const char* name, const char*, const char*, const char*) {
    State& s = state();
    std::unique_lock guard(s.lock);
    if (!s.armed || s.held || action != s.action) return SQLITE_OK;
    if (!s.pragma.empty() && (!name || s.pragma != name)) return SQLITE_OK;
    const char* file = sqlite3_db_filename(static_cast<sqlite3*>(db), "main");
    if (!file || !s.which_file(file)) return SQLITE_OK;
    s.held = true;
    s.changed.notify_all();
    s.changed.wait(guard, [&] { return !s.armed; });
    return SQLITE_OK;
  }
  static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_set_authorizer(db, &authorize, db);
    return SQLITE_OK;
  }
};

}  // namespace pv::testing
