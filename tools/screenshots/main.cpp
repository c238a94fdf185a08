// Shows every gallery entry in the given themes and languages and saves a
// screenshot of each as <out>/<entry>/<theme>-<lang>-<scale>.png; with
// --index writes <out>/index.html over the images found. Runs on an X server
// (run.sh starts a private one) so that popups are real windows.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/catalog/assistant_catalog.h"
#include "core/config/interface_texts.h"
#include "core/config/runtime_settings.h"
#include "core/crash/desktop_observability.h"
#include "fit_check.h"
#include "gallery.h"
#include "ui/foundations/color_scheme_probe.h"
#include "ui/foundations/setup_i18n.h"
#include "ui/foundations/theme.h"

namespace pv::screenshots {
namespace {

// Screenshots do not follow the desktop: "system" is light.
class UnknownScheme : public ColorSchemeProbe {
 public:
  ColorScheme color_scheme() override { return ColorScheme::Unknown; }
};

// Every key an entry asks of the tables. One that a table lacks would show
// as the key itself where the program shows a sentence.
struct AskedKeys {
  std::mutex lock;
  QStringList keys;
};

AskedKeys& asked_keys() {
  static AskedKeys asked;
  return asked;
}

void note_asked_key(const QString& key) {
  std::lock_guard guard(asked_keys().lock);
  asked_keys().keys << key;
}

// The keys asked since the last call that a language's table does not hold.
QStringList keys_without_text() {
  QStringList asked;
  {
    std::lock_guard guard(asked_keys().lock);
    asked.swap(asked_keys().keys);
  }
  asked.removeDuplicates();
  QStringList cuts;
  for (const QString& key : asked) {
    const QStringList missing = interface_texts::languages_without_text(key);
    if (!missing.isEmpty())
      cuts << QStringLiteral("asks for \"%1\", which has no text in %2").arg(key, missing.join(QStringLiteral(", ")));
  }
  return cuts;
}

// Runs the entry's events and timers for ms, asleep while none is due: a
// gallery run mostly waits, and beside other work it must not spin.
void settle(int ms) {
  QTimer wake;
  wake.setSingleShot(true);
  wake.setTimerType(Qt::PreciseTimer);
  wake.start(ms);
  while (wake.isActive()) QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// The union of every visible top-level window: the entry and its popups.
QRect visible_area() {
  QRect area;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->isVisible()) area = area.united(widget->frameGeometry());
  return area;
}

// Shows the entry, then saves a screenshot to file or, when fit_label is not
// empty, prints every text that does not fit as "<fit_label>: <cut>".
bool shoot(const GalleryEntry& entry, const GalleryContext& context, const QString& file, const QString& fit_label) {
  if (!fit_label.isEmpty()) {
    keys_without_text();
    begin_fit_check();
  }
  std::unique_ptr<QWidget> widget = entry.build(context);
  widget->setWindowFlag(Qt::FramelessWindowHint);
  widget->move(24, 24);
  widget->show();
  settle(120);
  if (entry.after_show) entry.after_show(widget.get());
  settle(fit_label.isEmpty() ? 200 : 60);
  if (!fit_label.isEmpty()) {
    const QStringList cuts = finish_fit_check() + keys_without_text();
    for (const QString& cut : cuts) std::fprintf(stderr, "%s: %s\n", qPrintable(fit_label), qPrintable(cut));
    for (QWidget* other : QApplication::topLevelWidgets())
      if (other->isVisible() && other != widget.get()) other->close();
    widget->close();
    widget.reset();
    settle(10);
    return cuts.isEmpty();
  }
  QScreen* screen = widget->screen();
  const QRect area = visible_area().intersected(screen->geometry());
  const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  for (QWidget* other : QApplication::topLevelWidgets())
    if (other->isVisible() && other != widget.get()) other->close();
  widget->close();
  widget.reset();
  settle(20);
  QDir().mkpath(QFileInfo(file).path());
  return !shot.isNull() && shot.save(file);
}

QString html_escape(const QString& text) { return text.toHtmlEscaped(); }

int write_index(const QString& out) {
  QString html = QStringLiteral(
      "<!doctype html><meta charset=\"utf-8\"><title>Parlovance screenshots</title>"
      "<style>body{font-family:sans-serif;margin:24px}img{max-width:480px;border:1px solid #ccc;margin:4px}"
      "figure{display:inline-block;margin:6px;vertical-align:top}figcaption{font-size:12px}</style>"
      "<h1>Parlovance screenshots</h1>");
  for (const GalleryEntry& entry : entries()) {
    const QDir dir(QDir(out).filePath(entry.name));
    const QStringList images = dir.entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    html += QStringLiteral("<h2 id=\"%1\">%2</h2>").arg(entry.name, html_escape(entry.title));
    for (const QString& image : images)
      html += QStringLiteral(
                  "<figure><a href=\"%1/%2\"><img src=\"%1/%2\" loading=\"lazy\"></a><figcaption>%2"
                  "</figcaption></figure>")
                  .arg(entry.name, image);
  }
  QFile file(QDir(out).filePath(QStringLiteral("index.html")));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
  file.write(html.toUtf8());
  return 0;
}

}  // namespace
}  // namespace pv::screenshots

int main(int argc, char** argv) {
  using namespace pv;
  desktop_observability::install_trace_hooks();
  // The picker lists a fixed set of applications, not this machine's; what
  // the pages write to their data folder goes to a folder of the run's own.
  QTemporaryDir data_home;
  if (!data_home.isValid()) return 1;
  qputenv("XDG_DATA_HOME", QFile::encodeName(data_home.path()));
  qputenv("XDG_DATA_DIRS", PV_GALLERY_XDG_DIR);
  // Their programs come first on the path, so the picker keeps every entry.
  qputenv("PATH", QByteArray(PV_GALLERY_XDG_DIR "/bin:") + qgetenv("PATH"));
  // Texts that name the user's own assistant record name it as on a user's
  // machine, not in the run's folder, so that every run draws the same.
  assistant_catalog::set_user_record_folder([] {
    return QDir(QStringLiteral("/home/user/.config")).filePath(QLatin1String(runtime_settings::_APPDATA_DIR_NAME));
  });
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOptions({
      {"out", "Output folder.", "folder", "screenshots"},
      {"scale", "Scale label of the file names (QT_SCALE_FACTOR sets the scale).", "label", "1.0"},
      {"themes", "Comma-separated theme preferences.", "list", "light,dark"},
      {"languages", "Comma-separated interface languages.", "list", "en,fr,es,it,de"},
      {"entries", "Comma-separated entry names (all when absent).", "list"},
      {"list", "Lists the entries."},
      {"index", "Writes index.html over the images in the output folder."},
      {"fit", "Saves no images: reports every text that does not fit and fails if there is one."},
  });
  parser.process(app);
  const QString out = parser.value("out");
  if (parser.isSet("list")) {
    for (const auto& entry : screenshots::entries())
      std::printf("%s\t%s\n", qPrintable(entry.name), qPrintable(entry.title));
    return 0;
  }
  if (parser.isSet("index")) return screenshots::write_index(out);

  QFont font(QStringLiteral("DejaVu Sans"));
  // In points: a pixel-size application font makes SVG text draw blank.
  font.setPointSizeF(9.75);
  QApplication::setFont(font);
  set_color_scheme_probe(std::make_shared<screenshots::UnknownScheme>());
  const setup_i18n::TranslationMap texts = setup_i18n::build_setup_i18n_map();
  const bool fit = parser.isSet("fit");
  if (fit) interface_texts::set_lookup_observer(&screenshots::note_asked_key);
  const QStringList wanted = parser.value("entries").split(',', Qt::SkipEmptyParts);
  int failures = 0;
  for (const QString& theme_name : parser.value("themes").split(',', Qt::SkipEmptyParts)) {
    theme::apply_ui_theme(theme_name);
    for (const QString& language : parser.value("languages").split(',', Qt::SkipEmptyParts)) {
      const screenshots::GalleryContext context{language, texts};
      for (const auto& entry : screenshots::entries()) {
        if (!wanted.isEmpty() && !wanted.contains(entry.name)) continue;
        const QString file = QDir(out).filePath(
            QStringLiteral("%1/%2-%3-%4.png").arg(entry.name, theme_name, language, parser.value("scale")));
        const QString fit_label =
            fit ? QStringLiteral("%1 %2-%3-%4").arg(entry.name, theme_name, language, parser.value("scale"))
                : QString();
        if (!screenshots::shoot(entry, context, file, fit_label)) {
          if (!fit) std::fprintf(stderr, "screenshots: could not save %s\n", qPrintable(file));
          ++failures;
        }
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
