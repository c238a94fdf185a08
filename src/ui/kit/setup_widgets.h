#pragma once
// Shared controls of the setup interface: the rounded popup menu and the
// combo boxes whose popups are such menus, scroll edge fades, the export
// save dialog, the audio-file drop zone and the theme choice cards.
#include <QComboBox>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <utility>

#include "ui/foundations/setup_card_metrics.h"

class QAbstractScrollArea;
class QApplication;
class QDropEvent;
class QLabel;
class QPainter;
class QStyleOptionComboBox;

namespace pv {

class RoundedWindowMask;
class ScreenChangeMonitor;
namespace theme {
class ColorTable;
}

// A frameless, translucent QMenu that paints a rounded panel under its items,
// scrolls when taller than the screen and keeps itself inside the screen's
// available area (8 px in from each edge).
class RoundedMenu : public QMenu {
  Q_OBJECT

 public:
  static constexpr double CORNER_RADIUS = setup_card_metrics::WINDOW_CORNER_RADIUS;
  explicit RoundedMenu(QWidget* parent = nullptr);
  explicit RoundedMenu(const QString& title, QWidget* parent = nullptr);

  // Pulls the menu back inside its screen; run by the screen monitor one
  // event-loop turn after each show or screen change.
  void _fit_popup();

  // Replaces the question, asked at each show, whether the translucent
  // corners show what lies beneath; when not, the menu is cut to its outline.
  void set_translucency_probe(std::function<bool()> probe);

  // With the property "tickBesideIcons" set, a checked entry that has an
  // icon shows the tick left of it: the style alone would show the icon only.
  // A menu that sets it moves its icons right by TICK_ROOM.
  static constexpr int TICK_SLOT_INSET = 6;
  static constexpr int TICK_SLOT_WIDTH = 14;
  static constexpr int TICK_ROOM = TICK_SLOT_INSET + TICK_SLOT_WIDTH + 2;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _init();
  void _paint_ticks_beside_icons();

  ScreenChangeMonitor* _screen_monitor = nullptr;
  RoundedWindowMask* _rounded_mask = nullptr;
};

// The combo box of the setup pages: its drop-down is a fresh RoundedMenu
// ("ComboDropdownMenu") built from the model at each opening, 4 px below the
// box. Subclasses replace the popup steps.
class RoundedComboBox : public QComboBox {
  Q_OBJECT

 public:
  // With wheel_selection false a wheel turn scrolls the page instead of
  // changing the choice.
  explicit RoundedComboBox(QWidget* parent = nullptr, bool wheel_selection = true);

  void showPopup() override;
  void hidePopup() override;
  // With flatValue set, never narrower than its widest item's chip: a
  // layout keeps every choice whole.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The open popup menu, or nullptr.
  RoundedMenu* popup_menu() const { return _popup_menu; }
  // The style option exactly as QComboBox fills it for painting.
  void init_style_option(QStyleOptionComboBox* option) const { initStyleOption(option); }

  // Popup steps, in the order showPopup runs them.
  virtual void _prepare_popup() {}
  virtual void _configure_popup_menu(RoundedMenu*) {}
  virtual void _show_popup_menu(RoundedMenu* menu);
  // Makes the row matching value and text current and emits activated and
  // textActivated; nothing when no single row matches.
  virtual void _select_popup_item(const QVariant& value, const QString& text);
  virtual void _on_popup_menu_hidden(RoundedMenu* menu);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

  void _sync_dropdown_cursor();
  void _set_settings_hovered(bool hovered);

  QPointer<RoundedMenu> _popup_menu;
  bool _wheel_selection;
};

// Always paints its value centred.
class CenteredComboBox : public RoundedComboBox {
  Q_OBJECT

 public:
  using RoundedComboBox::RoundedComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Languages with their flag icons; the popup shows every language at once.
class LanguageIconComboBox : public RoundedComboBox {
  Q_OBJECT

 public:
  using RoundedComboBox::RoundedComboBox;
  void showPopup() override;
  void _configure_popup_menu(RoundedMenu* menu) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Runs its refresh callable before every popup request (a failure is traced
// and otherwise ignored), so the popup shows what is current.
class RefreshOnOpenComboBox : public RoundedComboBox {
  Q_OBJECT

 public:
  explicit RefreshOnOpenComboBox(std::function<void()> refresh_callback = {}, QWidget* parent = nullptr,
                                 bool wheel_selection = true, int centered_inset = 4);
  void _prepare_popup() override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void()> _refresh_callback;
  int _centered_inset;
};

// A gradient over one edge of a scroll area's viewport; clicks, wheel and
// hover pass through to the list beneath.
class _ScrollEdgeFadeOverlay : public QWidget {
  Q_OBJECT

 public:
  // edge: exactly "bottom" for the bottom edge, anything else is the top.
  _ScrollEdgeFadeOverlay(QWidget* parent, const QString& edge, const QString& color_token, int extent);
  void set_active(bool active);
  const QString& edge() const { return _edge; }
  const QString& color_token() const { return _color_token; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _edge;
  QString _color_token;
};

// Fades the top or bottom edge of a scroll area while more content lies
// beyond it. A child of the scroll area; owners call refresh after they
// change the content.
class ScrollEdgeFadeController : public QObject {
  Q_OBJECT

 public:
  explicit ScrollEdgeFadeController(QAbstractScrollArea* scroll_area,
                                    const QString& color_token = QStringLiteral("surface_page"), int extent = 18);
  void refresh();
  bool eventFilter(QObject* watched, QEvent* event) override;

  _ScrollEdgeFadeOverlay* top_overlay() const { return _top_overlay; }
  _ScrollEdgeFadeOverlay* bottom_overlay() const { return _bottom_overlay; }

 private:
  void _on_scrollbar_changed() { refresh(); }
  void _update_geometry();
  void _schedule_refresh();

  QAbstractScrollArea* _scroll_area;
  QWidget* _viewport;
  _ScrollEdgeFadeOverlay* _top_overlay;
  _ScrollEdgeFadeOverlay* _bottom_overlay;
};

// Shows one child shifted vertically by a fixed offset (negative raises it).
class _VerticalOffsetContainer : public QWidget {
  Q_OBJECT

 public:
  _VerticalOffsetContainer(QWidget* child, int offset_y);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _child;
  int _offset_y;
};

// The framed target through which media files enter the audio-file page:
// lights up for drags carrying an allowed local file, hands every existing
// local file of a drop on, and reports left clicks.
class AudioFileDropZone : public QWidget {
  Q_OBJECT

 public:
  explicit AudioFileDropZone(const QString& title_text = {}, const QString& subtitle_text = {});

  void set_texts(const QString& title_text, const QString& subtitle_text);
  void set_selected_file_text(const QString& value);
  // Extensions as ".wav" in lower case; none allowed means every file.
  void set_allowed_extensions(const QStringList& extensions);
  void set_interaction_enabled(bool enabled);
  void _set_drag_over(bool active);

  const QStringList& allowed_extensions() const { return _allowed_extensions; }
  bool _is_supported_local_file(const QString& file_path) const;
  // The local file paths of a drag or drop, in order; with check_exists only
  // existing regular files.
  static QStringList _extract_local_files(const QDropEvent* event, bool check_exists = true);

  QLabel* title_label;
  QLabel* plus_label;
  _VerticalOffsetContainer* plus_slot;
  QLabel* subtitle_label;

 signals:
  void file_dropped(const QString& path);
  void files_dropped(const QStringList& paths);
  void clicked();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _apply_selected_file_text(const QString& subtitle);
  // A long file name is cut in the middle to the zone's width, whole in its
  // tool tip.
  void _fit_subtitle();
  QString _selected_file_text;
  void _refresh_visual_state();

  bool _interaction_enabled = true;
  QStringList _allowed_extensions;
};

// Rectangles of a miniature application window painted into rect.
struct WindowMiniature {
  QRectF content;
  QList<QRectF> sidebar_entries;
  QList<QRectF> text_lines;
  QRectF button;
};

// The painted miniature of a theme card: "dark", "system" (light with a
// slanted dark right-hand part) or light for anything else.
class _ThemePreview : public QWidget {
  Q_OBJECT

 public:
  explicit _ThemePreview(const QString& kind, QWidget* parent = nullptr);
  static WindowMiniature _window_miniature(const QRectF& rect);
  static void _draw_window(QPainter& painter, const QRectF& rect, const theme::ColorTable& colors);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _kind;
};

// A checkable card with a miniature of the application in one theme and the
// theme's title below it.
class ThemeChoiceCard : public QPushButton {
  Q_OBJECT

 public:
  ThemeChoiceCard(const QString& kind, const QString& title, QWidget* parent = nullptr);
};

// The save and open dialogs and the question box behind every export and
// file pick, replaceable so they run without a display in tests.
class FileDialogProvider {
 public:
  virtual ~FileDialogProvider() = default;
  // The chosen path, or "" when cancelled. The dialog asks before it
  // overwrites the file it returns.
  virtual QString get_save_file_name(QWidget* parent, const QString& caption, const QString& initial_path,
                                     const QString& name_filter) = 0;
  // True for yes.
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
  // The chosen files, none when cancelled; Qt's multi-file open dialog
  // unless replaced.
  virtual QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& directory,
                                          const QString& name_filter);
  // One file to open (the meeting import), "" when cancelled; Qt's
  // single-file open dialog unless replaced.
  virtual QString get_open_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                     const QString& name_filter);
};

namespace setup_widgets {

inline constexpr int FLAT_COMBO_PADDING = 8;
inline constexpr int FLAT_COMBO_RIGHT_PADDING = 4;
inline constexpr int FLAT_COMBO_CHEVRON_WIDTH = 8;
inline constexpr int FLAT_COMBO_CHEVRON_GAP = 6;

// Size limits and place of a popup menu fitted into a screen's available
// area, 8 px in from every edge.
struct PopupFit {
  int minimum_width = 0;
  int maximum_width = 0;
  int maximum_height = 0;
  QRect geometry;
};
PopupFit fit_popup(const QRect& available_geometry, const QRect& geometry, int minimum_width);

// Switches Qt's combo and menu slide and fade effects off for the run.
void disable_transient_popup_animations(QApplication* app);
// Drops a graphics effect from a popup before it shows.
void _remove_popup_graphics_effect(QWidget* widget);

// The flat value chip of a combo: hugs the current value at the right edge.
QRect _flat_combo_value_rect(const QComboBox& combo, const QFontMetrics& metrics);
// The width the flat chip needs to show the item at index whole.
int _flat_combo_content_width(const QComboBox& combo, const QFontMetrics& metrics, int index);
// The width the flat chip needs to show its widest item whole.
int _flat_combo_widest_content(const QComboBox& combo, const QFontMetrics& metrics);
// Paints the closed combo: the style's frame, then the value (icon and
// elided text), as a flat chip with a chevron when flatValue is set.
void _paint_combo_current_value(RoundedComboBox& combo, bool centered, int centered_inset = 4);

// Runs of the characters a Windows file name may not hold.
const QRegularExpression& _FORBIDDEN_IN_NAME();
// Every extension an export writes (".txt", ".wav", ...).
const QSet<QString>& EXPORT_EXTENSIONS();
// The longest file name the file system takes, in bytes.
inline constexpr int MAX_FILE_NAME_BYTES = 255;

// Splits a path into root and extension as Windows does: the extension runs
// from the last dot of the final component; leading dots start none.
std::pair<QString, QString> _split_extension(const QString& path);
// A title made safe as a file name stem, or the fallback when nothing is left.
QString clean_file_stem(const QString& title, const QString& fallback);
// The name the save dialog proposes: the clean stem and the extension, cut
// to MAX_FILE_NAME_BYTES of UTF-8 at a character boundary.
QString _proposed_export_name(const QString& stem, const QString& extension, const QString& fallback_stem);
// The chosen path with the export's extension: kept, replacing another
// export extension, or appended.
QString _complete_export_path(const QString& chosen, const QString& extension);

struct ExportPathRequest {
  QString title;        // the dialog's caption
  QString stem;         // the raw title to propose, cleaned here
  QString extension;    // ".txt", ".docx", ".mp3", ...
  QString name_filter;  // "PDF (*.pdf)"
  QString fallback_stem;
  // Asked when the completed name is another existing file; "{name}" stands
  // for its file name (the text of "export_overwrite_confirm").
  QString overwrite_question;
};
// The path an export writes to, or "" when the user cancelled.
QString ask_export_path(QWidget* parent, const ExportPathRequest& request);

// The provider in use: Qt's dialogs unless replaced.
FileDialogProvider& file_dialog_provider();
// Replaces the provider; nullptr restores Qt's dialogs.
void set_file_dialog_provider(std::shared_ptr<FileDialogProvider> provider);

}  // namespace setup_widgets

}  // namespace pv
