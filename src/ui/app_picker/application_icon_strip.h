#pragma once
// A row of application icons. Fixed mode shows at most max_visible icons and
// hugs them; responsive mode fits as many as its width allows. The others
// sit behind a "+N" button that opens a grid popup of them. With a remove
// callback every icon carries a small remove button.
#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/common/json.h"

class QHBoxLayout;
class QLabel;
class QScrollArea;

namespace pv {

class ApplicationCatalog;

class ApplicationIconStrip : public QWidget {
  Q_OBJECT

 public:
  static constexpr int STRIP_HEIGHT = 34;
  static constexpr int LOGO_WIDTH = 28;
  static constexpr int LOGO_PIXMAP_SIZE = 26;
  static constexpr int SPACING = 6;
  static constexpr int SLOT_PITCH = LOGO_WIDTH + SPACING;
  static constexpr int POPUP_COLUMNS = 5;
  static constexpr int POPUP_SCROLL_WIDTH = 222;
  static constexpr int POPUP_SCROLL_MAX_HEIGHT = 190;
  static constexpr int POPUP_SCREEN_INSET = 8;

  // max_visible empty: responsive mode.
  ApplicationIconStrip(const Json& apps, ApplicationCatalog* catalog, std::function<QString(const QString&)> translate,
                       QWidget* parent = nullptr, std::optional<int> max_visible = 2,
                       std::function<void(const QString& app_id)> remove_app = {});

  // Replaces the list and rebuilds, also when it is unchanged.
  void set_applications(const Json& apps);

  int _visible_limit() const;
  void _refresh_icons();
  void _show_more();

  const Json& applications() const { return _apps; }
  int visible_count() const { return _visible_count; }
  QPushButton* more() const { return _more; }
  // The open overflow popup, or null.
  QFrame* popup() const { return _popup; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* _logo(const Json& app, QFrame* popup);
  int _more_width(int hidden) const;
  QString _text(const QString& key, const QString& field, const QString& value) const;

  ApplicationCatalog* _catalog;
  std::function<QString(const QString&)> _t;
  Json _apps = Json::array();
  std::function<void(const QString&)> _remove_app;
  std::optional<int> _max_visible;
  int _visible_count = -1;
  QHBoxLayout* _layout;
  QPushButton* _more;
  QPointer<QFrame> _popup;
};

// Fits an overflow popup into its screen's available area less the inset:
// shrinks its scroll area, never below 1 px, then moves it inside.
void fit_application_popup(QFrame* popup, QScrollArea* scroll, int grid_height);

}  // namespace pv
