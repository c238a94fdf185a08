/*
 * Opens libcurl on first need, fills a table of its entry points and hands out shared pointers to
 * it; releasing the last one cleans libcurl up and closes it. g_current remembers the table
 * without owning it, so a later acquire reuses a living one or loads afresh. One mutex covers both
 * loading and release.
 */
#include "core/net/curl_library.h"

#include <mutex>

#include "platform/dynamic_library.h"

namespace pv::curl_library {
namespace {

constexpr const char* LIBRARY_FILE = "libcurl.so.4";

struct Loaded : Api {
  std::unique_ptr<DynamicLibrary> library;
  // Resolved last, and set back to null when global_init fails, so a half-loaded table is
  // destroyed without a cleanup call.
  void (*global_cleanup)() = nullptr;
  ~Loaded() {
    // Before the library goes; OpenSSL, which the program links itself,
    // stays initialised.
    if (global_cleanup) global_cleanup();
  }
};

// Guards the weak reference: loading and the last release never overlap.
std::mutex g_lock;
std::weak_ptr<const Api> g_current;

// A missing symbol throws out of load(), and the destruction of api then lets the library go
// again.
template <class F>
void resolve(const DynamicLibrary& library, const char* name, F& slot) {
  void* found = library.symbol(name);
  if (!found) throw LibraryLoadError(std::string(LIBRARY_FILE) + " has no " + name);
  slot = reinterpret_cast<F>(found);
}

std::shared_ptr<const Api> load() {
  auto api = std::make_shared<Loaded>();
  api->library = load_dynamic_library(QString::fromLatin1(LIBRARY_FILE));
  const DynamicLibrary& lib = *api->library;
  resolve(lib, "curl_easy_init", api->easy_init);
  resolve(lib, "curl_easy_cleanup", api->easy_cleanup);
  resolve(lib, "curl_easy_reset", api->easy_reset);
  resolve(lib, "curl_easy_setopt", api->easy_setopt);
  resolve(lib, "curl_easy_getinfo", api->easy_getinfo);
  resolve(lib, "curl_easy_perform", api->easy_perform);
  resolve(lib, "curl_easy_strerror", api->easy_strerror);
  resolve(lib, "curl_slist_append", api->slist_append);
  resolve(lib, "curl_slist_free_all", api->slist_free_all);
  resolve(lib, "curl_mime_init", api->mime_init);
  resolve(lib, "curl_mime_free", api->mime_free);
  resolve(lib, "curl_mime_addpart", api->mime_addpart);
  resolve(lib, "curl_mime_name", api->mime_name);
  resolve(lib, "curl_mime_data", api->mime_data);
  resolve(lib, "curl_mime_filename", api->mime_filename);
  resolve(lib, "curl_mime_type", api->mime_type);
  CURLcode (*global_init)(long) = nullptr;
  resolve(lib, "curl_global_init", global_init);
  resolve(lib, "curl_global_cleanup", api->global_cleanup);
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    api->global_cleanup = nullptr;
    throw LibraryLoadError("curl_global_init failed");
  }
  return api;
}

}  // namespace

std::shared_ptr<const Api> acquire() {
  std::lock_guard guard(g_lock);
  if (auto current = g_current.lock()) return current;
  // A last release still under way on another thread does no harm: libcurl
  // counts its initialisations and the loader its opens.
  auto made = load();
  // The returned pointer owns made through its deleter, so that the last release runs under
  // g_lock. It points at the same table, which made keeps alive until that reset.
  std::shared_ptr<const Api> shared(made.get(), [made](const Api*) mutable {
    std::lock_guard guard(g_lock);
    made.reset();
  });
  // Set only after a full load: when load() throws, g_current stays expired and the next call
  // tries again.
  g_current = shared;
  return shared;
}

bool loaded() {
  std::lock_guard guard(g_lock);
  return !g_current.expired();
}

}  // namespace pv::curl_library
