/*
 * Settles the web site address once, at the first call: the build record's value if site_origin
 * accepts it, otherwise the built-in default. Later calls return the same string.
 */
#include "core/config/product_site.h"

#include <QUrl>

#include "core/config/embedded_runtime_config.h"

namespace pv::product_site {
namespace {

constexpr const char* DEFAULT_WEBSITE_URL = "https://parlovance.app";

// Scheme and host of an HTTPS address, else empty.
QString site_origin(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  // An address with a user name or password is refused, not shortened. A port survives, since only
  // path, query and fragment are removed below.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty())
    return {};
  return url.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
}

}  // namespace

const QString& WEBSITE_URL() {
  static const QString url = [] {
    const auto& record = embedded_runtime_config::EMBEDDED_RUNTIME_CONFIG();
    if (record && record->is_object() && record->contains("website_url") && (*record)["website_url"].is_string()) {
      const QString configured = site_origin(QString::fromStdString((*record)["website_url"].get<std::string>()));
      if (!configured.isEmpty()) return configured;
    }
    return QString::fromLatin1(DEFAULT_WEBSITE_URL);
  }();
  return url;
}

}  // namespace pv::product_site
