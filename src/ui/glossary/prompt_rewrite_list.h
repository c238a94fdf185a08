#pragma once
// The list of heard-to-written pairs on the glossary page: the model over
// the page's own pair list, the delegate that paints a row with its edit
// and delete buttons, and the view that tracks the pointer over them.
#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/glossary/glossary.h"
#include "ui/foundations/setup_card_metrics.h"

namespace pv {

using GlossaryEntries = std::vector<GlossaryEntry>;

inline constexpr int PROMPT_REWRITE_ROW_HEIGHT = 54;
inline constexpr int PROMPT_REWRITE_FIELD_WIDTH = 184;
inline constexpr int PROMPT_REWRITE_TABLE_HORIZONTAL_PADDING = 14;
inline constexpr int PROMPT_REWRITE_TABLE_INNER_SPACING = 10;
inline constexpr int PROMPT_REWRITE_DELETE_BUTTON_SIZE = setup_card_metrics::MEDIA_ROW_CONTROL_SIZE;
inline constexpr int PROMPT_REWRITE_ACTION_GAP = 6;
inline constexpr int PROMPT_SCROLLBAR_SHIFT = 5;

// Rows are the entries of a list shared with the page: the mutators change
// that list in place, so the page always sees what the view shows.
class PromptRewriteListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  static constexpr int SourceRole = Qt::UserRole + 1;
  static constexpr int TargetRole = Qt::UserRole + 2;

  // Null entries: a new empty list of the model's own.
  explicit PromptRewriteListModel(std::shared_ptr<GlossaryEntries> entries = nullptr, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  void reset_entries(std::shared_ptr<GlossaryEntries> entries);
  // row clamped to 0..count.
  void insert_entry(int row, const GlossaryEntry& entry);
  bool update_entry(int row, const GlossaryEntry& entry);
  bool remove_entry(int row);

  const std::shared_ptr<GlossaryEntries>& entries() const { return _entries; }

 private:
  std::shared_ptr<GlossaryEntries> _entries;
};

// (row, "edit" | "delete" | ""); (-1, "") is no button.
using RewriteAction = std::pair<int, QString>;

class PromptRewriteListDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit PromptRewriteListDelegate(QObject* parent = nullptr, const QString& edit_text = QStringLiteral("Modifier"),
                                     const QString& delete_text = QStringLiteral("Supprimer"));

  static QRect _row_rect(const QStyleOptionViewItem& option) { return option.rect; }
  static QRect delete_button_rect(const QStyleOptionViewItem& option);
  static QRect edit_button_rect(const QStyleOptionViewItem& option);
  static QString action_at(const QStyleOptionViewItem& option, const QPoint& point);
  // Source, equals and target columns.
  static std::array<QRect, 3> _text_rects(const QStyleOptionViewItem& option);
  static QFont _font(const QFont& base, int pixel_size, QFont::Weight weight);

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // Empty when nothing changed, else (previous row, new row).
  std::optional<std::pair<int, int>> set_hovered_action(int row, const QString& action_kind);
  // Rows that had a hovered or pressed button, each once.
  std::vector<int> clear_interaction();
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  const RewriteAction& hovered_action() const { return _hovered_action; }
  const RewriteAction& pressed_action() const { return _pressed_action; }

 signals:
  void editRequested(int row);
  void deleteRequested(int row);

 private:
  QString _edit_text;
  QString _delete_text;
  RewriteAction _hovered_action{-1, QString()};
  RewriteAction _pressed_action{-1, QString()};
};

class PromptRewriteListView : public QListView {
  Q_OBJECT

 public:
  explicit PromptRewriteListView(const QString& empty_text, QWidget* parent = nullptr);

  void set_empty_text(const QString& text);
  void _update_rows(const std::vector<int>& rows);
  QFont _empty_state_font() const;
  const QString& empty_text() const { return _empty_text; }

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _empty_text;
};

}  // namespace pv
