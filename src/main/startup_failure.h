#pragma once
// What a failed start leaves behind: one crash event, crash.log, and a
// message box in the user's interface language (standard error without a
// display).
#include <QString>
#include <exception>
#include <functional>
#include <map>

namespace pv::entry {

struct StartupDialogTexts {
  QString title;
  QString startup_failed;
  QString startup_help;
};
// The five languages' texts ("en", "fr", "de", "it", "es").
const std::map<QString, StartupDialogTexts>& STARTUP_DIALOG_I18N();

// Shows one blocking error message; tests replace it.
using ErrorDialog = std::function<void(const QString& message, const QString& title)>;
// The message box with a display, standard error without one.
void show_native_error_dialog(const QString& message, const QString& title);
void set_error_dialog_for_testing(ErrorDialog dialog);  // empty: the real one

// The failure's type, message and, for our own errors, where it was thrown.
QString traceback_text(const std::exception& e);
void _report_startup_failure(const std::exception& exc, const QString& traceback_text = {},
                             const QString& component = QStringLiteral("startup"),
                             const QString& event = QStringLiteral("desktop_startup_crash"),
                             const QString& code = QStringLiteral("desktop_startup_crash"));
void _show_startup_failure_dialog(const std::exception& exc);
// The first supported ui_lang of the preference files, else the desktop
// locale's interface language.
QString _startup_dialog_lang();
// Never fails; an empty title gives "Parlovance".
void _show_windows_error_dialog(const QString& message, const QString& title = QStringLiteral("Parlovance"));

}  // namespace pv::entry
