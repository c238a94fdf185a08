#include "ui/kit/scroll_area_accessibility.h"

#include <QAccessibleWidget>
#include <QScrollArea>

namespace pv::scroll_area_accessibility {
namespace {

QAccessibleInterface* scroll_area_interface(const QString&, QObject* object) {
  // Its children are the viewport and both bars' containers, hidden or not;
  // child() checks the index. Asked before Qt's own factory.
  auto* area = qobject_cast<QScrollArea*>(object);
  return area ? new QAccessibleWidget(area, QAccessible::Client) : nullptr;
}

}  // namespace

void install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(scroll_area_interface);
}

}  // namespace pv::scroll_area_accessibility
