#include "main/startup_failure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSet>
#include <cstdio>

#include "core/common/disk_space.h"
#include "core/common/error.h"
#include "core/common/json.h"
#include "core/common/posix_file.h"
#include "core/config/interface_texts.h"
#include "core/config/runtime_settings.h"
#include "core/crash/startup_reporting.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/desktop_language.h"

namespace pv::entry {
namespace {

constexpr qsizetype STARTUP_CAUSE_MAX_CHARS = 300;
// What puts back a file of the installed package.
constexpr const char* REINSTALL_COMMAND = "sudo apt install --reinstall parlovance";

ErrorDialog& dialog_override() {
  static ErrorDialog dialog;
  return dialog;
}

// ui_lang of one preference file; nullopt when the file does not decide.
std::optional<QString> preference_lang(const QString& path) {
  const std::optional<QByteArray> stored = posix_file::read_own(path, 64 * 1024).data;
  if (!stored) return std::nullopt;
  std::optional<Json> parsed = json::try_parse(stored->toStdString());
  if (!parsed) return std::nullopt;
  Json value = std::move(*parsed);
  const bool empty = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                     (value.is_number() && value.get<double>() == 0) ||
                     (value.is_string() && value.get<std::string>().empty()) || (value.is_array() && value.empty()) ||
                     (value.is_object() && value.empty());
  if (empty) value = Json::object();
  if (!value.is_object()) return std::nullopt;
  return runtime_settings::_text(value.value("ui_lang", Json(""))).toLower();
}

}  // namespace

const std::map<QString, StartupDialogTexts>& STARTUP_DIALOG_I18N() {
  static const std::map<QString, StartupDialogTexts> texts = [] {
    // The box must show even when the embedded tables cannot be read.
    std::map<QString, StartupDialogTexts> out = {
        {"en",
         {"Parlovance - Fatal error", "Parlovance couldn't start.",
          "Please restart Parlovance. If the problem persists, please reinstall the latest version or contact "
          "support."}}};
    try {
      const interface_texts::TranslationMap map = interface_texts::build_setup_i18n_map();
      for (const char* locale : interface_texts::SUPPORTED_LOCALES) {
        const QString lang = QLatin1String(locale);
        out[lang] = {map.text(lang, QStringLiteral("startup_failure_title")),
                     map.text(lang, QStringLiteral("startup_failure_message")),
                     map.text(lang, QStringLiteral("startup_failure_help"))};
      }
    } catch (...) {
    }
    return out;
  }();
  return texts;
}

void set_error_dialog_for_testing(ErrorDialog dialog) { dialog_override() = std::move(dialog); }

void show_native_error_dialog(const QString& message, const QString& title) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
      QGuiApplication::platformName() != QLatin1String("offscreen") &&
      QGuiApplication::platformName() != QLatin1String("minimal")) {
    // Qt appends " — <display name>" to a title that does not end with it;
    // the box keeps its exact caption.
    const QString display_name = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QString());
    const auto restore = qScopeGuard([&] { QGuiApplication::setApplicationDisplayName(display_name); });
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return;
  }
  std::fprintf(stderr, "%s\n%s\n", title.toUtf8().constData(), message.toUtf8().constData());
  std::fflush(stderr);
}

void _show_windows_error_dialog(const QString& message, const QString& title) {
  const QString caption = title.isEmpty() ? QStringLiteral("Parlovance") : title;
  try {
    if (dialog_override())
      dialog_override()(message, caption);
    else
      show_native_error_dialog(message, caption);
  } catch (...) {
  }
}

QString _startup_dialog_lang() {
  QStringList candidates;
  try {
    candidates << QDir(runtime_settings::get_user_data_dir(false)).filePath(QStringLiteral("ui-preferences.json"))
               << QDir(runtime_settings::get_runtime_base_dir()).filePath(QStringLiteral("install-preferences.json"));
  } catch (...) {
    candidates.clear();
  }
  // The program's own folder: the executable's in a packaged build, the
  // project root in development.
  candidates << QDir(runtime_settings::_project_root()).filePath(QStringLiteral("install-preferences.json"));
  QSet<QString> taken;
  for (const QString& candidate : candidates) {
    const QString path = QDir::cleanPath(candidate);
    if (taken.contains(path) || !QFileInfo::exists(path)) continue;
    taken.insert(path);
    const auto lang = preference_lang(path);
    if (lang && STARTUP_DIALOG_I18N().count(*lang)) return *lang;
  }
  return desktop_language::interface_language_from_locale();
}

void _show_startup_failure_dialog(const std::exception& exc) {
  const auto& table = STARTUP_DIALOG_I18N();
  const QString lang = _startup_dialog_lang();
  auto it = table.find(lang);
  const StartupDialogTexts& texts = it != table.end() ? it->second : table.at("en");
  // The box names the cause in the error's own words (its first line); the
  // crash log keeps the rest.
  QString cause = QString::fromUtf8(exc.what()).section(u'\n', 0, 0).trimmed();
  if (cause.size() > STARTUP_CAUSE_MAX_CHARS) cause = cause.left(STARTUP_CAUSE_MAX_CHARS - 1) + QChar(0x2026);
  QString help = texts.startup_help;
  // Restarting or reinstalling cannot help a full disk: say what can. That
  // sentence is the cause, so the error's own words stay in the crash log.
  // A refusal that keeps the user's keys names the file in its cause: the
  // way on is to put things back there, not a reinstall.
  const auto* refused = dynamic_cast<const Error*>(&exc);
  if (refused && refused->code().rfind("secure_state_", 0) == 0 && !disk_space::is_disk_full(exc)) {
    try {
      help = interface_texts::build_setup_i18n_map().text(it != table.end() ? lang : QStringLiteral("en"),
                                                          QStringLiteral("startup_keys_kept"));
    } catch (const std::exception&) {
    }
  }
  // Settings that cannot be read are left as they are: the way on is to
  // move them away or bring back this computer's copies.
  if (refused && refused->code() == "settings_unreadable" && !disk_space::is_disk_full(exc)) {
    try {
      const QString file = QString::fromStdString(refused->attributes().value("path", std::string()));
      help = interface_texts::build_setup_i18n_map()
                 .text(it != table.end() ? lang : QStringLiteral("en"), QStringLiteral("startup_settings_unreadable"))
                 .replace(QStringLiteral("{folder}"), QDir::toNativeSeparators(QFileInfo(file).absolutePath()));
    } catch (const std::exception&) {
    }
  }
  // A file of the installed package that changed or went: the cause names
  // it, and only a reinstall puts it back.
  if (refused && (refused->code() == "runtime_integrity_violation" || refused->code() == "runtime_missing") &&
      refused->attributes().contains("path")) {
    try {
      help = interface_texts::build_setup_i18n_map()
                 .text(it != table.end() ? lang : QStringLiteral("en"), QStringLiteral("startup_package_file_changed"))
                 // On a line of its own, so the box never breaks the command.
                 .replace(QStringLiteral("{command}"), QStringLiteral("\n\n    ") + QString::fromLatin1(REINSTALL_COMMAND));
    } catch (const std::exception&) {
    }
  }
  if (disk_space::is_disk_full(exc)) {
    cause.clear();
    try {
      help = interface_texts::build_setup_i18n_map().text(it != table.end() ? lang : QStringLiteral("en"),
                                                          QStringLiteral("startup_disk_full"));
    } catch (const std::exception&) {
    }
  }
  QString message = texts.startup_failed + QStringLiteral("\n\n");
  if (!cause.isEmpty()) message += cause + QStringLiteral("\n\n");
  _show_windows_error_dialog(message + help, texts.title);
}

void _report_startup_failure(const std::exception& exc, const QString& traceback_text, const QString& component,
                             const QString& event, const QString& code) {
  // The terminal and the box get the reason, the crash log its trace.
  std::fprintf(stderr, "Parlovance couldn't start: %s\n", exc.what());
  std::fflush(stderr);
  startup_reporting::capture_critical_exception(&exc, component.toStdString(), event.toStdString(), code.toStdString(),
                                                {{"error_type", error_class_name(exc)}});
  try {
    diag_trace::write_crash_log(exc, {}, traceback_text);
  } catch (...) {
  }
  _show_startup_failure_dialog(exc);
}

}  // namespace pv::entry
