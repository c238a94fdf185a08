#pragma once
// The HTTPS address guard: download and service addresses pass only as
// absolute https addresses with a host, without credentials or control
// characters, in one canonical form.
#include <QString>

namespace pv::url_safety {

// The address in canonical form (scheme lower-cased, fragment, an empty "?"
// and a lone trailing ";" dropped), or the empty text when it is refused.
// Never throws.
QString normalize_https_url(const QString& raw_url);

}  // namespace pv::url_safety
