#include "core/updates/silent_updater.h"

#include "core/common/loose_value.h"

namespace pv::silent_updater {

QString normalize_sha256(const Json& value) {
  const QString text = loose_value::text_form(value).trimmed().toLower();
  if (text.size() != 64) return {};
  for (const QChar c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return {};
  return text;
}

}  // namespace pv::silent_updater
