#pragma once
// libcurl, opened at run time for the transfers that need it and let go with
// the last handle: an idle program holds neither it nor the dozen libraries
// it pulls in (TLS, HTTP/2, SSH, Kerberos, LDAP).
#include <curl/curl.h>

#include <memory>

namespace pv::curl_library {

// The entry points the program uses, with libcurl's own signatures.
struct Api {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
};

// The library, loaded and initialised when nobody holds it yet; it stays
// while any returned pointer lives. Throws LibraryLoadError when it cannot
// be loaded or lacks an entry point.
std::shared_ptr<const Api> acquire();

// Whether the library is loaded now.
bool loaded();

}  // namespace pv::curl_library
