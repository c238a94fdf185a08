#pragma once
// The product's web site, shared by the windows and the application
// controller (download and repair pages).
#include <QString>

namespace pv::product_site {

// HTTPS address of scheme and host, no trailing slash: "website_url" of the
// build configuration record, else the product's own site.
const QString& WEBSITE_URL();

}  // namespace pv::product_site
