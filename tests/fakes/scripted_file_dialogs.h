#pragma once
// The save, open and question dialogs with scripted answers: each call is
// counted and what the page showed (caption, proposed name, filter,
// question) is kept for the test to check.
#include <QString>
#include <QStringList>

#include "ui/kit/setup_widgets.h"

namespace pv::testing {

class ScriptedFileDialogs : public FileDialogProvider {
 public:
  QString get_save_file_name(QWidget*, const QString& caption, const QString& initial_path,
                             const QString& name_filter) override {
    ++save_calls;
    save_caption = caption;
    proposed = initial_path;
    save_filter = name_filter;
    return save_answer;
  }
  bool ask_yes_no(QWidget*, const QString&, const QString& text) override {
    questions << text;
    return yes;
  }
  QStringList get_open_file_names(QWidget*, const QString& caption, const QString&,
                                  const QString& name_filter) override {
    ++open_calls;
    open_caption = caption;
    open_filter = name_filter;
    return open_answers;
  }
  QString get_open_file_name(QWidget*, const QString& caption, const QString&, const QString& name_filter) override {
    ++open_calls;
    open_caption = caption;
    open_filter = name_filter;
    return open_answer;
  }

  QString save_answer;
  QString open_answer;
  QStringList open_answers;
  bool yes = true;

  int save_calls = 0;
  int open_calls = 0;
  QString save_caption, proposed, save_filter;
  QString open_caption, open_filter;
  QStringList questions;
};

}  // namespace pv::testing
