#pragma once
// The frameless window in which one dictation mode is made or edited: name,
// rewrite prompt and the applications that choose it. It stores nothing; it
// keeps the limits and refuses to close as accepted while the mode is
// incomplete or claims another mode's application.
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <functional>
#include <map>
#include <set>

#include "core/common/json.h"

namespace pv {

class ApplicationCatalog;
class ApplicationIconStrip;
class ApplicationPicker;
class ThemedCloseButton;

// The header strip: a left press moves the frameless window through the
// window system.
class AssistantDialogHeader : public QFrame {
  Q_OBJECT

 public:
  explicit AssistantDialogHeader(QDialog* dialog, QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QDialog* _dialog;
};

// A plain-text editor that never holds more than limit code points; a cut
// keeps the cursor where it was (at most at the limit).
class LimitedPromptEdit : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit LimitedPromptEdit(int limit, QWidget* parent = nullptr);
  void _enforce_limit();

  const int limit;
};

struct DictationModeDialogArgs {
  std::function<QString(const QString&)> translate;
  QString name;
  QString prompt;
  Json applications = Json::array();
  std::set<QString> unavailable_keys;
  ApplicationCatalog* catalog = nullptr;
  bool allow_empty = false;
  // Empty: the text of association_add.
  QString title_text;
  QWidget* parent = nullptr;
};

class DictationModeDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int MAX_WIDTH = 540;
  static constexpr int SCREEN_INSET = 8;

  explicit DictationModeDialog(const DictationModeDialogArgs& args);
  ~DictationModeDialog() override;

  // Name with white space runs collapsed and trimmed.
  QString name_value() const;
  // Prompt trimmed at both ends, inner line breaks kept.
  QString prompt_value() const;

  void _refresh_counter();
  void _refresh_selected_applications();
  void _set_invalid(QWidget* field, bool invalid);
  void _clear_required_errors();
  void _accept_if_valid();

  QFrame* surface;
  AssistantDialogHeader* header;
  QLabel* title;
  ThemedCloseButton* close_button;
  QLineEdit* name_input;
  QLabel* name_error;
  LimitedPromptEdit* prompt_input;
  QLabel* prompt_error;
  QLabel* counter;
  ApplicationIconStrip* selected_applications;
  ApplicationPicker* app_picker;
  QScrollArea* form_scroll;
  QPushButton* cancel;
  QPushButton* save;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<QString(const QString&)> _t;
  bool _allow_empty;
  bool _initial_geometry_prepared = false;
  // The words under a field that is marked invalid.
  std::map<QWidget*, QLabel*> _field_errors;
  // Dims the window the dialog belongs to while the dialog is open.
  QPointer<QWidget> _scrim;
};

}  // namespace pv
