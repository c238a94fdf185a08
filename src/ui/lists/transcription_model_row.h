#pragma once
// One line of a model list: selection button, brand mark, title and size,
// speed and accuracy dots, download and delete buttons, and the error of a
// failed download. The row keeps
// the data roles its list writes and derives everything it shows from them
// in refresh(); user actions leave as three signals.
#include <QLabel>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <optional>
#include <utility>

#include "ui/lists/model_list_roles.h"

namespace pv {

class ElidedTextLabel;
class IconActionButton;
class _ModelRatingIndicator;
class _ModelSelectionButton;

// Label key ("speed", "accuracy", "use", "in_use", "download", "delete",
// "not_downloadable", and the size units "size_megabytes" and
// "size_gigabytes") to text; a missing key reads as empty.
using ModelRowLabels = QMap<QString, QString>;
// Item-data role to value.
using ModelRoleValues = QMap<int, QVariant>;

class _TranscriptionModelRow : public QWidget {
  Q_OBJECT

 public:
  _TranscriptionModelRow(const ModelRowLabels& labels, QWidget* parent, const QString& brand_icon, bool show_actions,
                         bool show_meta);

  // A caption and a rating dot side by side.
  static std::pair<QWidget*, _ModelRatingIndicator*> _create_spec_cell(const QString& label_text);

  // Stores one role; refreshes only when the value changed.
  void set_data(int role, const QVariant& value);
  // Stores several roles and refreshes at most once; true when any changed.
  bool set_data_batch(const ModelRoleValues& values);
  QVariant data(int role, const QVariant& fallback = {}) const { return _data.value(role, fallback); }
  void set_activation_angle(double angle);
  void refresh();

  // Whether the list lets the user pick a model; the list writes it.
  bool selection_allowed = true;

  _ModelSelectionButton* selection_button = nullptr;
  ElidedTextLabel* title_label = nullptr;
  QLabel* meta_label = nullptr;
  // The text of a failed download; hidden without one.
  ElidedTextLabel* error_label = nullptr;
  // Why an available model offers no download; hidden when it offers one.
  ElidedTextLabel* note_label = nullptr;
  _ModelRatingIndicator* speed_value = nullptr;
  _ModelRatingIndicator* accuracy_value = nullptr;
  IconActionButton* download_button = nullptr;
  IconActionButton* delete_button = nullptr;

 signals:
  void selectionRequested();
  void downloadRequested();
  void deleteRequested();
  // The row grew or shrank to hold its wrapped name and failure text.
  void heightChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The text column's width is known once the layout placed it: the row's
  // height follows it, after that layout pass.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static void _repolish(QWidget* widget);
  void _fit_height();
  QString label(const char* key) const { return _labels.value(QLatin1String(key)); }

  QWidget* _info = nullptr;
  ModelRowLabels _labels;
  ModelRoleValues _data;
  std::optional<bool> _selection_enabled_state;
  std::optional<bool> _download_enabled_state;
  std::optional<bool> _delete_enabled_state;
};

}  // namespace pv
