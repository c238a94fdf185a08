/*
 * Lays out application icons in a row and puts those that do not fit behind a "+N" button with a
 * popup grid. A new list, or a resize that changes the number that fits, leads to _refresh_icons,
 * which takes the count from _visible_limit and builds each icon with _logo. The stored
 * _visible_count splits the list: the row shows the records before it, and the popup starts at
 * that index.
 */
#include "ui/app_picker/application_icon_strip.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "core/common/json.h"
#include "core/config/interface_texts.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/foundations/screen_changes.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

constexpr const char* POPUP_TEMPLATE =
    "QFrame#ApplicationOverflow {background: @surface_page_alt@;\n"
    "border: 1px solid @border_outline@;border-radius: @window_radius@;}\n"
    "QLabel { background: transparent; color: @text_primary@; border: none; }\n"
    "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }";

}  // namespace

ApplicationIconStrip::ApplicationIconStrip(const Json& apps, ApplicationCatalog* catalog,
                                           std::function<QString(const QString&)> translate, QWidget* parent,
                                           std::optional<int> max_visible,
                                           std::function<void(const QString& app_id)> remove_app)
    : QWidget(parent),
      _catalog(catalog),
      _t(std::move(translate)),
      _remove_app(std::move(remove_app)),
      _max_visible(max_visible) {
  _layout = new QHBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(SPACING);
  // Made once and reused by every rebuild, unlike the icon labels.
  _more = new QPushButton(this);
  _more->setObjectName(QStringLiteral("SoftActionButton"));
  _more->setStyleSheet(QStringLiteral("padding: 0px;"));
  _more->setCursor(Qt::PointingHandCursor);
  _more->hide();
  connect(_more, &QPushButton::clicked, this, [this] { _show_more(); });
  // In responsive mode the width decides the number of icons. The Ignored policy keeps the row's
  // own size hint from holding the strip wide.
  if (!_max_visible) {
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  }
  setFixedHeight(STRIP_HEIGHT);
  // Comes last because the rebuild uses the layout, the button and the size settings made above.
  set_applications(apps);
}

// Without a translator the key itself is the text. With field count and value 3, "{count} more"
// becomes "3 more".
QString ApplicationIconStrip::_text(const QString& key, const QString& field, const QString& value) const {
  QString text = _t ? _t(key) : key;
  return text.replace(u'{' + field + u'}', value);
}

void ApplicationIconStrip::set_applications(const Json& apps) {
  _apps = apps.is_array() ? apps : Json::array();
  _refresh_icons();
}

// At least as wide as it is high: a 10 px text gives 34 px, a 30 px text gives 44 px.
int ApplicationIconStrip::_more_width(int hidden) const {
  return std::max(STRIP_HEIGHT, _more->fontMetrics().horizontalAdvance(u'+' + QString::number(hidden)) + 14);
}

int ApplicationIconStrip::_visible_limit() const {
  const int n = static_cast<int>(_apps.size());
  // Fixed mode ignores the width; a negative maximum counts as 0.
  if (_max_visible) return std::min(n, std::max(0, *_max_visible));
  const int width = contentsRect().width();
  // The last icon needs no gap after it, so one SPACING is added before dividing. At 150 px this
  // gives 156 / 34 = 4 icons.
  int visible = std::min(n, std::max(0, (width + SPACING) / SLOT_PITCH));
  // Runs only when some icons are left over, to make room for the button. With 8 records, 150 px
  // and a 34 px button, 4 icons need 170 px but 3 need 136 px, so 3 stay. The button is measured
  // anew each time, as its number may gain a digit. At 0 the button is shown whatever its width.
  while (visible > 0 && visible < n) {
    if (visible * SLOT_PITCH + _more_width(n - visible) <= width) break;
    --visible;
  }
  return visible;
}

void ApplicationIconStrip::_refresh_icons() {
  // Taking an item out of the layout leaves its widget a child of the strip, so the widget is
  // hidden at once. Its deletion is deferred because the rebuild may have been started by a click
  // on a remove button inside that very label.
  while (QLayoutItem* item = _layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      if (widget != _more) widget->deleteLater();
    }
    delete item;
  }
  _visible_count = _visible_limit();
  for (int i = 0; i < _visible_count; ++i) _layout->addWidget(_logo(_apps[i], nullptr));
  const int hidden = static_cast<int>(_apps.size()) - _visible_count;
  _more->setVisible(hidden > 0);
  if (hidden > 0) {
    _more->setText(u'+' + QString::number(hidden));
    _more->setFixedSize(_more_width(hidden), STRIP_HEIGHT);
    _more->setAccessibleName(_text(interface_texts::count_key(QStringLiteral("association_more_apps"), hidden),
                                   QStringLiteral("count"), QString::number(hidden)));
    _layout->addWidget(_more);
  }
  if (!_max_visible) {
    _layout->addStretch(1);
  } else {
    // The strip takes its width from the finished row, so this must follow the last addWidget. Two
    // icons without a button give 28 + 6 + 28 = 62 px.
    _layout->activate();
    setFixedWidth(_layout->sizeHint().width());
  }
}

// Builds one icon for the row, where popup is null, or for the popup grid. The label has no parent
// yet; the layout it is added to gives it one.
QLabel* ApplicationIconStrip::_logo(const Json& app, QFrame* popup) {
  auto* label = new QLabel;
  label->setFixedSize(LOGO_WIDTH, STRIP_HEIGHT);
  label->setAlignment(Qt::AlignCenter);
  const QIcon icon = _catalog ? _catalog->icon(app, this) : QIcon();
  label->setPixmap(icon.pixmap(LOGO_PIXMAP_SIZE, LOGO_PIXMAP_SIZE));
  const QString name = json::string_or(app, "name");
  label->setToolTip(name);
  label->setAccessibleName(name);
  if (_remove_app) {
    auto* remove = new ThemedCloseButton(QStringLiteral("RemoveSelectedApplication"), true, label);
    remove->setFixedSize(14, 14);
    remove->move(label->width() - remove->width(), 0);
    const QString text = _text(QStringLiteral("association_remove_app"), QStringLiteral("name"), name);
    remove->setToolTip(text);
    remove->setAccessibleName(text);
    // Connected before the removal so that the popup closes first, slots being called in the order
    // of connection. WA_DeleteOnClose defers the deletion, so the button still exists for the
    // second slot.
    if (popup) connect(remove, &QPushButton::clicked, popup, &QWidget::close);
    const QString id = json::string_or(app, "id");
    // The strip may be rebuilt by the removal; the callable is copied first.
    connect(remove, &QPushButton::clicked, this, [remove_app = _remove_app, id] { remove_app(id); });
  }
  return label;
}

void ApplicationIconStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (_max_visible) return;
  // Most resizes leave the number of icons as it is, and then the labels are kept.
  if (_visible_limit() != _visible_count) _refresh_icons();
}

void ApplicationIconStrip::_show_more() {
  const int hidden = static_cast<int>(_apps.size()) - _visible_count;
  // Deleted when it closes, upon which the QPointer _popup reads null again.
  auto* popup = new QFrame(this, Qt::Popup);
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setObjectName(QStringLiteral("ApplicationOverflow"));
  popup->setStyleSheet(theme::themed_stylesheet(QString::fromLatin1(POPUP_TEMPLATE)));
  auto* layout = new QVBoxLayout(popup);
  layout->setContentsMargins(14, 12, 14, 12);
  layout->addWidget(new QLabel(_text(interface_texts::count_key(QStringLiteral("association_more_apps"), hidden),
                                     QStringLiteral("count"), QString::number(hidden))));
  auto* content = new QWidget;
  auto* grid = new QGridLayout(content);
  grid->setSpacing(12);
  // Fills the grid row by row: with 5 columns, i = 7 lands in row 1, column 2.
  for (int i = 0; i < hidden; ++i)
    grid->addWidget(_logo(_apps[_visible_count + i], popup), i / POPUP_COLUMNS, i % POPUP_COLUMNS);
  auto* scroll = new QScrollArea;
  scroll->setProperty("listSurface", true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(content);
  // Measured once and handed on to later fits, since the scroll area's own height may have been
  // cut and no longer tells what the grid needs.
  const int grid_height = grid->sizeHint().height();
  scroll->setFixedSize(POPUP_SCROLL_WIDTH, std::min(POPUP_SCROLL_MAX_HEIGHT, grid_height + 4));
  layout->addWidget(scroll);
  popup->adjustSize();

  const QPoint anchor = _more->mapToGlobal(QPoint(0, _more->height() + 4));
  if (const QScreen* screen = _more->screen()) {
    const QRect area = screen->availableGeometry();
    // The upper bound is applied first and the lower one last, so a popup larger than the screen
    // keeps its left and top edges in view.
    popup->move(std::max(area.left(), std::min(anchor.x(), area.right() - popup->width())),
                std::max(area.top(), std::min(anchor.y(), area.bottom() - popup->height())));
  } else {
    popup->move(anchor);
  }
  auto* monitor = new ScreenChangeMonitor(
      popup, [popup, scroll, grid_height] { fit_application_popup(popup, scroll, grid_height); });
  popup->setProperty("_screen_monitor", QVariant::fromValue(static_cast<QObject*>(monitor)));
  _popup = popup;
  popup->show();
}

void fit_application_popup(QFrame* popup, QScrollArea* scroll, int grid_height) {
  const QScreen* screen = popup->screen();
  if (!screen) return;
  const int inset = ApplicationIconStrip::POPUP_SCREEN_INSET;
  const QRect available = screen->availableGeometry().adjusted(inset, inset, -inset, -inset);
  // The height of everything around the scroll area. With a hint of 240 and a scroll area of 190
  // it is 50, so 200 px of available height leave 150 for scrolling.
  const int chrome = popup->sizeHint().height() - scroll->height();
  // Worked out from grid_height and not from the current height, so the area can also grow again
  // on a larger screen.
  scroll->setFixedHeight(std::min(
      {ApplicationIconStrip::POPUP_SCROLL_MAX_HEIGHT, grid_height + 4, std::max(1, available.height() - chrome)}));
  popup->adjustSize();
  // QRect::right() is left + width - 1, hence the + 1. For an area from 8 with width 100, right()
  // is 107, and a 40 px popup may start at 68 at most.
  popup->move(std::max(available.left(), std::min(popup->x(), available.right() - popup->width() + 1)),
              std::max(available.top(), std::min(popup->y(), available.bottom() - popup->height() + 1)));
}

}  // namespace pv
