#pragma once
// The card-style model list of the model tab, used like a combo box: rows
// addressed by number (section headers take numbers too), values per
// item-data role, a fixed height from the counts, selection of installed
// models only, download and delete requests by model id, and one spinner
// clock for the rows whose model is being activated.
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>
#include <vector>

#include "ui/lists/model_list_roles.h"
#include "ui/lists/transcription_model_row.h"

namespace pv {

inline constexpr int MODEL_ROW_DIVIDER_HEIGHT = 1;
inline constexpr int MODEL_SECTION_HEADER_HEIGHT = 22;
inline constexpr int MODEL_SECTION_CONTENT_GAP = 8;
inline constexpr int MODEL_SECTION_SPACING = 14;

// The list's named options and their defaults.
struct ModelListOptions {
  // File name in the "models" folder of the assets.
  QString brand_icon = QStringLiteral("openai.png");
  bool show_actions = true;
  bool show_meta = true;
};

class TranscriptionModelList : public QWidget {
  Q_OBJECT

 public:
  struct Entry {
    bool section = false;
    ModelRoleValues data;
    // The row widget; null for a section header.
    _TranscriptionModelRow* card = nullptr;
  };

  TranscriptionModelList(const QString& speed_header, const QString& accuracy_header, const QString& empty_text,
                         const ModelRowLabels& action_labels = {}, QWidget* parent = nullptr,
                         const ModelListOptions& options = {});

  int count() const { return static_cast<int>(_entries.size()); }
  QVariant itemData(int row, int role = Qt::UserRole) const;
  void setItemData(int row, const QVariant& value, int role = Qt::UserRole);
  // Stores the roles that differ; the row refreshes once. False for a bad
  // row number or when nothing changed.
  bool setItemDataBatch(int row, const ModelRoleValues& values);
  int findData(const QVariant& value, int role = Qt::UserRole) const;
  int currentIndex() const { return _current_index; }
  QVariant currentData(int role = Qt::UserRole) const;
  // Ignores bad rows, section headers and the current row.
  void setCurrentIndex(int row);
  // Removes every section and row; the current index becomes -1 silently.
  void clear();
  void addSection(const QString& text);
  void addItem(const QString& text, const QVariant& user_data = {});
  void set_selection_enabled(bool enabled);
  QWidget* view() { return this; }
  QWidget* viewport() { return this; }

  // The entries in row order, for reading row widgets.
  const std::vector<Entry>& entries() const { return _entries; }
  const QString& brand_icon_path() const { return _brand_icon; }
  double activation_angle() const { return _activation_angle; }
  const QTimer& activation_timer() const { return _activation_timer; }

  // One spinner tick: the timer runs it, tests call it directly.
  void _advance_activation_spinner();
  void _sync_activation_animation();

 signals:
  void currentIndexChanged(int row);
  // The list took another height: a row grew or shrank, or rows came or went.
  void heightChanged();
  void downloadRequested(const QString& model_id);
  void deleteRequested(const QString& model_id);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Section {
    QWidget* widget = nullptr;
    QWidget* table = nullptr;
    QVBoxLayout* rows = nullptr;
    int count = 0;
  };

  // Position of the row widget's entry; -1 once clear() removed it.
  int _entry_index(const _TranscriptionModelRow* card) const;
  void _request_selection(const _TranscriptionModelRow* card);
  void _request_model_action(const _TranscriptionModelRow* card, bool download);
  void _release_descendant_focus();
  void _sync_height();
  bool _activating_row_on_screen() const;

  ModelRowLabels _labels;
  QString _brand_icon;
  bool _show_actions = true;
  bool _show_meta = true;
  std::vector<Entry> _entries;
  std::vector<Section> _sections;
  int _current_section = -1;
  int _current_index = -1;
  bool _selection_allowed = true;
  QVBoxLayout* _layout = nullptr;
  QLabel* _empty_label = nullptr;
  double _activation_angle = 0.0;
  QTimer _activation_timer;
};

}  // namespace pv
