/*
 * Asks for an export file's path and completes the user's choice with the wanted extension.
 * ask_export_path runs the steps in order: propose a legal, length-limited name, show the save
 * dialog, complete the extension, and ask again if completion led to a different existing file.
 * The dialogs it shows go through a replaceable provider held in one static slot, while the naming
 * rules are plain string functions that can be used without a dialog.
 */
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include "core/history/history_export.h"
#include "ui/foundations/setup_i18n.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

QStringList FileDialogProvider::get_open_file_names(QWidget* parent, const QString& caption, const QString& directory,
                                                    const QString& name_filter) {
  return QFileDialog::getOpenFileNames(parent, caption, directory, name_filter);
}

QString FileDialogProvider::get_open_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                               const QString& name_filter) {
  return QFileDialog::getOpenFileName(parent, caption, directory, name_filter);
}

namespace {

class QtFileDialogProvider : public FileDialogProvider {
 public:
  QString get_save_file_name(QWidget* parent, const QString& caption, const QString& initial_path,
                             const QString& name_filter) override {
    return QFileDialog::getSaveFileName(parent, caption, initial_path, name_filter);
  }
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
    // The last argument makes No the default button, so pressing Enter does not confirm.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  }
};

// Created on first use and returned by reference, so the setter can replace what the slot holds.
std::shared_ptr<FileDialogProvider>& provider_slot() {
  static std::shared_ptr<FileDialogProvider> provider = std::make_shared<QtFileDialogProvider>();
  return provider;
}

// Strips both ends only: " ..a.b. " gives "a.b", and a text of nothing but dots gives an empty
// one.
QString strip_spaces_and_dots(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  const auto strippable = [](QChar c) { return c == u' ' || c == u'.'; };
  while (begin < end && strippable(text[begin])) ++begin;
  while (end > begin && strippable(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// The longest prefix of text whose UTF-8 form fits max_bytes, never
// splitting a character.
QString cut_to_utf8_bytes(const QString& text, int max_bytes) {
  int bytes = 0;
  qsizetype end = 0;
  while (end < text.size()) {
    // A surrogate pair is measured and taken as a whole, because half of it has no UTF-8 form.
    // With max_bytes 4, "aéé" is cut to "aé": 1 + 2 bytes fit, another 2 would make 5.
    const bool pair = text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate();
    const qsizetype units = pair ? 2 : 1;
    const int size = static_cast<int>(text.mid(end, units).toUtf8().size());
    if (bytes + size > max_bytes) break;
    bytes += size;
    end += units;
  }
  return text.left(end);
}

QString overwrite_question(const QString& given) {
  if (!given.isEmpty()) return given;
  // Callers pass the translated text; English stands in when one forgot.
  try {
    return setup_i18n::_load_locale_file(QStringLiteral("en"))
        .value(QStringLiteral("export_overwrite_confirm"), QStringLiteral("{name}"));
  } catch (const std::exception&) {
    return QStringLiteral("{name}");
  }
}

}  // namespace

namespace setup_widgets {

// The trailing + matches a whole run of forbidden characters at once, so "a<>b" becomes "a_b" with
// a single underscore.
const QRegularExpression& _FORBIDDEN_IN_NAME() {
  static const QRegularExpression pattern(QStringLiteral("[<>:\"/\\\\|?*\\x{0}-\\x{1f}]+"));
  return pattern;
}

const QSet<QString>& EXPORT_EXTENSIONS() {
  static const QSet<QString> extensions = [] {
    QSet<QString> set{".txt", ".srt", ".vtt", ".json", ".docx", ".pdf"};
    for (const QString& format : history_export::HISTORY_AUDIO_EXPORT_FORMATS()) set.insert(QLatin1Char('.') + format);
    return set;
  }();
  return extensions;
}

// The extension keeps its dot: "x.tar.gz" gives "x.tar" and ".gz". "a.b/c" has none, as its dot
// lies in a folder name, and neither has "..name", whose dots open the name.
std::pair<QString, QString> _split_extension(const QString& path) {
  const qsizetype separator = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
  const qsizetype dot = path.lastIndexOf(u'.');
  if (dot <= separator) return {path, {}};
  // Dots that open the final component start no extension.
  qsizetype first_other = separator + 1;
  while (first_other < path.size() && path[first_other] == u'.') ++first_other;
  if (dot < first_other) return {path, {}};
  return {path.left(dot), path.mid(dot)};
}

// The fallback is returned as given, without cleaning, so callers have to pass a legal name.
QString clean_file_stem(const QString& title, const QString& fallback) {
  QString cleaned = title;
  cleaned.replace(_FORBIDDEN_IN_NAME(), QStringLiteral("_"));
  cleaned = strip_spaces_and_dots(cleaned);
  return cleaned.isEmpty() ? fallback : cleaned;
}

QString _proposed_export_name(const QString& stem, const QString& extension, const QString& fallback_stem) {
  const QString clean = clean_file_stem(stem, fallback_stem);
  // The extension's bytes are set aside first, so that shortening falls on the stem and the
  // extension stays whole.
  const int room = std::max(0, MAX_FILE_NAME_BYTES - static_cast<int>(extension.toUtf8().size()));
  QString cut = cut_to_utf8_bytes(clean, room);
  // A cut may leave a trailing space or dot, which Windows drops silently.
  if (cut.size() != clean.size()) cut = strip_spaces_and_dots(cut);
  if (cut.isEmpty()) cut = cut_to_utf8_bytes(fallback_stem, room);
  return cut + extension;
}

// The choice is lowered before comparing, so the extension must be given in lower case with its
// dot. For ".srt", "a.SRT" stays, "a.txt" becomes "a.srt", and "v1.2" becomes "v1.2.srt", as ".2"
// is no known export extension.
QString _complete_export_path(const QString& chosen, const QString& extension) {
  if (chosen.toLower().endsWith(extension)) return chosen;
  const auto [root, typed] = _split_extension(chosen);
  if (EXPORT_EXTENSIONS().contains(typed.toLower())) return root + extension;
  return chosen + extension;
}

// An empty result means the user cancelled the save dialog or declined to overwrite.
QString ask_export_path(QWidget* parent, const ExportPathRequest& request) {
  FileDialogProvider& dialogs = file_dialog_provider();
  const QString proposed = _proposed_export_name(request.stem, request.extension, request.fallback_stem);
  const QString chosen = dialogs.get_save_file_name(parent, request.title, proposed, request.name_filter);
  if (chosen.isEmpty()) return {};
  const QString completed = _complete_export_path(chosen, request.extension);
  // The dialog only confirmed the name it returned: a completed name that
  // is another existing file would be overwritten unasked.
  if (completed != chosen && QFileInfo::exists(completed)) {
    QString question = overwrite_question(request.overwrite_question);
    question.replace(QStringLiteral("{name}"), QFileInfo(completed).fileName());
    if (!dialogs.ask_yes_no(parent, request.title, question)) return {};
  }
  return completed;
}

FileDialogProvider& file_dialog_provider() { return *provider_slot(); }

// Null brings back the Qt dialogs. A reference taken earlier from file_dialog_provider must not be
// kept across this call, since the slot may have been the last owner.
void set_file_dialog_provider(std::shared_ptr<FileDialogProvider> provider) {
  provider_slot() = provider ? std::move(provider) : std::make_shared<QtFileDialogProvider>();
}

}  // namespace setup_widgets

}  // namespace pv
