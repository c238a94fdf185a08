// Construction, the drop zone's state and file intake.
#include "ui/audio_file/setup_audio_file_page_widget.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QVBoxLayout>

#include "core/diagnostics/diag_trace.h"
#include "core/media/audio_file_support.h"
#include "ui/audio_file/audio_file_job_commands.h"
#include "ui/audio_file/audio_file_jobs_list.h"
#include "ui/audio_file/audio_file_jobs_panel_widget.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

namespace {

const QStringList& format_ids() {
  static const QStringList ids = {"txt", "txt_timed", "srt", "vtt", "json", "docx"};
  return ids;
}

QStringList native_extensions() { return audio_file_support::WHISPER_NATIVE_EXTENSIONS; }

}  // namespace

// A missing translate function is replaced by one that returns the key itself, so t can be called
// without a check everywhere in the page. _build_page runs last because it already uses the
// controller and t.
SetupAudioFilePageWidget::SetupAudioFilePageWidget(std::shared_ptr<AudioFileJobCommands> commands, Translate translate,
                                                   QWidget* parent)
    : QWidget(parent),
      audio_file_controller(std::move(commands)),
      t(translate ? std::move(translate) : Translate([](const QString& key) { return key; })),
      tab_audio_file(this),
      generator_version(QStringLiteral(PARLOVANCE_VERSION)) {
  _build_page();
}

// The menu is held by a QPointer, which turns null when the menu is destroyed elsewhere, so the
// delete runs only for a menu that still exists.
SetupAudioFilePageWidget::~SetupAudioFilePageWidget() {
  // Nothing of the menu may outlive the page: no open popup, no guard.
  if (_audio_file_job_option_menu) delete _audio_file_job_option_menu.data();
  _audio_file_job_option_menu_swallow_release = false;
}

AudioFileJobsPanel* SetupAudioFilePageWidget::audio_file_jobs_panel() { return audio_file_jobs_panel_widget; }

// Slots run their work through here so that no exception travels back into Qt's event delivery.
// The body is called at once, before this returns, which is why callers may capture their
// arguments by reference. The event name goes to the trace only; the user sees the same generic
// text for each failure.
void SetupAudioFilePageWidget::_guarded(const char* event, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    diag_trace::trace_exception("setup_window", event, "audio_file_page_failed", &error);
    _show_audio_file_error(t(QStringLiteral("generic_error")));
  } catch (...) {
    diag_trace::trace_exception("setup_window", event, "audio_file_page_failed", nullptr);
    _show_audio_file_error(t(QStringLiteral("generic_error")));
  }
}

// The drop zone has to exist before the panel, which is built with it, and both must exist before
// the two calls at the end, which read and change them.
void SetupAudioFilePageWidget::_build_page() {
  setObjectName(QStringLiteral("AudioFilePage"));
  auto* page_layout = new QVBoxLayout(this);
  page_layout->setContentsMargins(0, 8, 0, 0);
  page_layout->setSpacing(0);

  auto* card = new QWidget();
  card->setObjectName(QStringLiteral("PageCard"));
  card->setAttribute(Qt::WA_StyledBackground, true);
  card->setMaximumHeight(setup_card_metrics::PAGE_CARD_HEIGHT);
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* card_layout = new QVBoxLayout(card);
  const auto& margins = setup_card_metrics::PAGE_CARD_MARGINS;
  card_layout->setContentsMargins(margins[0], margins[1], margins[2], margins[3]);
  card_layout->setSpacing(AUDIO_FILE_CARD_SPACING);

  auto* header = new PageHeader(t(QStringLiteral("audio_file_page_title")), QStringLiteral("audio_file.png"));

  audio_drop_zone = new AudioFileDropZone(t(QStringLiteral("audio_file_drop_title")), QString());
  audio_drop_zone->set_allowed_extensions(native_extensions());
  connect(audio_drop_zone, &AudioFileDropZone::files_dropped, this, [this](const QStringList& paths) {
    _guarded("audio_file.drop_failed", [&] { _set_audio_file_candidates(paths); });
  });
  connect(audio_drop_zone, &AudioFileDropZone::clicked, this,
          [this] { _guarded("audio_file.browse_failed", [&] { _browse_audio_file(); }); });
  audio_drop_zone->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* zone_layout = static_cast<QVBoxLayout*>(audio_drop_zone->layout());
  zone_layout->setContentsMargins(12, 8, 11, 8);
  zone_layout->setSpacing(6);
  // The loop runs backwards because takeAt shifts the later items down: with spacers at 0 and 2,
  // taking 2 first leaves 0 where it was. takeAt also hands the item over to the caller, hence the
  // delete.
  for (int index = zone_layout->count() - 1; index >= 0; --index) {
    if (zone_layout->itemAt(index)->spacerItem()) delete zone_layout->takeAt(index);
  }
  // eventFilter needs the zone's resize events to cut the file text anew and its property changes
  // to notice a drag.
  audio_drop_zone->installEventFilter(this);

  audio_file_jobs_panel_widget = new AudioFileJobsPanelWidget(t, audio_drop_zone);
  QMap<QString, QString> labels;
  for (const QString& format : format_ids())
    labels.insert(format, audio_file_jobs_widget::export_format_label(format, t));
  audio_file_jobs_panel_widget->set_option_labels(labels);
  audio_file_jobs_panel_widget->set_allowed_extensions(native_extensions());
  audio_file_jobs_panel_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  AudioFileJobsPanelWidget* panel = audio_file_jobs_panel_widget;
  connect(panel, &AudioFileJobsPanelWidget::jobSelected, this, [this](const QString& job_id) {
    _guarded("audio_file.select_failed", [&] { _on_audio_file_job_selected(job_id); });
  });
  connect(panel, &AudioFileJobsPanelWidget::addRequested, this,
          [this] { _guarded("audio_file.browse_failed", [&] { _add_audio_file_job_source(); }); });
  connect(panel, &AudioFileJobsPanelWidget::jobRemoveRequested, this, [this](const QString& job_id) {
    _guarded("audio_file.remove_failed", [&] { _remove_audio_file_job(job_id); });
  });
  connect(panel, &AudioFileJobsPanelWidget::filesDropped, this, [this](const QStringList& paths) {
    _guarded("audio_file.drop_failed", [&] { _set_audio_file_candidates(paths); });
  });
  connect(panel, &AudioFileJobsPanelWidget::jobActionRequested, this,
          [this](const QString& job_id, const QString& action) {
            _guarded("audio_file.action_failed", [&] { _handle_audio_file_job_action(job_id, action); });
          });
  connect(panel, &AudioFileJobsPanelWidget::jobOptionRequested, this,
          [this](const QString& job_id, const QString& kind, const QPoint& at) {
            _guarded("audio_file.option_menu_failed", [&] { _show_audio_file_job_option_menu(job_id, kind, at); });
          });
  // This goes straight to the zone and not through _guarded, so files dragged over the panel count
  // as a drag over the zone around it.
  connect(panel, &AudioFileJobsPanelWidget::externalDropActiveChanged, audio_drop_zone,
          &AudioFileDropZone::_set_drag_over);
  // Hidden only until _refresh_audio_file_drop_zone_state decides at the end of this method.
  panel->hide();
  zone_layout->insertWidget(0, panel, 1);

  card_layout->addWidget(header);
  // The layout puts its own spacing of 10 between header and formats row once, since spacer items
  // don't count for it. Taking 10 off here makes the whole distance exactly
  // PAGE_HEADER_CONTENT_GAP.
  card_layout->addSpacing(setup_card_metrics::PAGE_HEADER_CONTENT_GAP - AUDIO_FILE_CARD_SPACING);
  card_layout->addWidget(_build_supported_formats_row());
  // Adding the panel's header to this layout makes it a child of the card, above the drop zone, so
  // hiding the panel does not by itself hide its header.
  card_layout->addWidget(panel->header_widget);
  card_layout->addWidget(audio_drop_zone, 1);

  page_layout->addWidget(card, 1);
  // The card takes the free height first, up to its maximum; this stretch receives what is left
  // and so keeps the card at the top.
  page_layout->addStretch(0);

  // The jobs come first because the refresh chooses its layout by whether the snapshot is empty.
  _load_audio_file_jobs();
  _refresh_audio_file_drop_zone_state();
}

QWidget* SetupAudioFilePageWidget::_build_supported_formats_row() {
  auto* row = new QWidget();
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(12);
  supported_formats_label = new QLabel(t(QStringLiteral("audio_file_supported_formats")));
  supported_formats_label->setObjectName(QStringLiteral("SectionEyebrow"));
  supported_formats_label->setFixedHeight(14);
  // The rule's padding frames the label, and a framed label indents its text.
  supported_formats_label->setIndent(0);
  row_layout->addWidget(supported_formats_label, 0, Qt::AlignVCenter);

  auto* chips = new QHBoxLayout();
  chips->setContentsMargins(0, 0, 0, 0);
  chips->setSpacing(6);
  // The translated note doubles as the list of chips, separated by middle dots. A text like "A · B
  // ·" splits into "A", "B" and an empty piece, which is skipped, and gives two chips.
  for (const QString& piece : t(QStringLiteral("audio_file_support_note_ffmpeg")).split(QChar(0x00B7))) {
    const QString name = piece.trimmed();
    if (name.isEmpty()) continue;
    auto* chip = new QWidget();
    chip->setObjectName(QStringLiteral("AudioFileFormatCard"));
    chip->setAttribute(Qt::WA_StyledBackground, true);
    chip->setFixedHeight(36);
    auto* chip_layout = new QHBoxLayout(chip);
    chip_layout->setContentsMargins(14, 8, 14, 8);
    chip_layout->setSpacing(0);
    auto* label = new QLabel(name);
    label->setObjectName(QStringLiteral("AudioFileFormatLabel"));
    label->setAlignment(Qt::AlignCenter);
    chip_layout->addWidget(label, 0, Qt::AlignCenter);
    chips->addWidget(chip, 0, Qt::AlignLeft);
    format_chip_labels << label;
  }
  chips->addStretch(1);
  row_layout->addLayout(chips);
  return row;
}

// Tells three cases apart. Without a controller the panel is hidden and the zone stands alone;
// with a controller but no jobs the panel shows without its list and the zone takes clicks and
// drops; with jobs the panel fills the zone, whose own interaction is switched off. Call it again
// whenever the snapshot changes between empty and filled.
void SetupAudioFilePageWidget::_refresh_audio_file_drop_zone_state() {
  const bool jobs_shown = audio_file_controller != nullptr;
  const bool has_subtitle = !audio_drop_zone->subtitle_label->text().trimmed().isEmpty();
  // Without jobs the zone itself takes the drop, and files dragged over it
  // see what they are dropped into.
  const bool empty = !jobs_shown || _audio_file_jobs.empty();
  AudioFileJobsPanelWidget* panel = audio_file_jobs_panel_widget;
  panel->setVisible(jobs_shown);
  panel->list_widget->setVisible(!empty);
  // Size policy and stretch factor change together: an empty panel stays at its size hint with
  // stretch 0, a filled one may grow and gets the spare height.
  panel->setSizePolicy(QSizePolicy::Expanding, empty ? QSizePolicy::Maximum : QSizePolicy::Expanding);
  static_cast<QVBoxLayout*>(audio_drop_zone->layout())->setStretchFactor(panel, empty ? 0 : 1);
  audio_drop_zone->subtitle_label->setVisible(!jobs_shown && has_subtitle);
  audio_drop_zone->set_interaction_enabled(empty);
  audio_drop_zone->setCursor(empty ? Qt::PointingHandCursor : Qt::ArrowCursor);
  _refresh_drop_zone_invitation();
}

void SetupAudioFilePageWidget::_refresh_drop_zone_invitation() {
  const bool empty = audio_file_controller == nullptr || _audio_file_jobs.empty();
  // Before the property is first set it reads as an invalid variant, which toBool turns into
  // false, so the invitation starts out hidden.
  const bool invite = empty && audio_drop_zone->property("dragOver").toBool();
  audio_drop_zone->title_label->setVisible(invite);
  audio_drop_zone->plus_slot->setVisible(invite);
  audio_drop_zone->plus_label->setVisible(invite);
}

// The whole text is kept apart from the label, so that a zone that grows wider can show more of it
// again; cutting the label's own text would lose the middle for good.
void SetupAudioFilePageWidget::_set_drop_zone_file_text(const QString& text) {
  _drop_zone_file_text = text.trimmed();
  _elide_drop_zone_file_text();
}

void SetupAudioFilePageWidget::_elide_drop_zone_file_text() {
  QLabel* label = audio_drop_zone->subtitle_label;
  // The label's own padding and border come from the style sheet.
  const int chrome = label->sizeHint().width() - label->fontMetrics().horizontalAdvance(label->text());
  const QMargins margins = audio_drop_zone->layout()->contentsMargins();
  // With a zone 400 wide, margins of 12 and 11 and a label chrome of 20, the text gets 357. The
  // lower bounds keep a narrow zone or a size hint below the text's width from giving a negative
  // room.
  const int room = audio_drop_zone->width() - margins.left() - margins.right() - std::max(0, chrome);
  const QString shown = label->fontMetrics().elidedText(_drop_zone_file_text, Qt::ElideMiddle, std::max(1, room));
  audio_drop_zone->set_selected_file_text(_drop_zone_file_text.isEmpty() ? QString() : shown);
  // The tooltip is set only when the text was really cut, and is cleared again once it fits.
  label->setToolTip(shown == _drop_zone_file_text ? QString() : _drop_zone_file_text);
}

// Only watches: the base class's result is returned, so the zone still handles its events itself.
// Qt sends the property change after storing the new value, so the refresh reads the current one.
bool SetupAudioFilePageWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == audio_drop_zone && event->type() == QEvent::Resize && !_drop_zone_file_text.isEmpty())
    _elide_drop_zone_file_text();
  if (watched == audio_drop_zone && event->type() == QEvent::DynamicPropertyChange &&
      static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "dragOver")
    _refresh_drop_zone_invitation();
  return QWidget::eventFilter(watched, event);
}

bool SetupAudioFilePageWidget::_is_supported_audio_file_path(const QString& file_path) {
  if (file_path.isEmpty()) return false;
  // Lower-casing makes "TALK.MP3" and "talk.mp3" equal here; the lookup itself is case-sensitive,
  // so the list's entries must be in lower case.
  const QString extension = setup_widgets::_split_extension(file_path).second.toLower();
  return !extension.isEmpty() && audio_file_support::WHISPER_NATIVE_EXTENSIONS.contains(extension);
}

// Shared by drops on the zone, drops on the panel and the open dialog. Order is kept and a
// repeated path is taken once, compared as a plain string. Unsupported files in a mixed selection
// are left out without a message; the error appears only when nothing remains.
void SetupAudioFilePageWidget::_set_audio_file_candidates(const QStringList& file_paths) {
  QStringList candidates;
  for (const QString& path : file_paths) {
    // Paths are used as given: on Linux a name may begin or end with a space.
    if (path.isEmpty() || !_is_supported_audio_file_path(path) || candidates.contains(path)) continue;
    candidates << path;
  }
  if (candidates.isEmpty()) {
    _show_audio_file_error(t(QStringLiteral("generic_error")));
    return;
  }
  if (!audio_file_controller) return;
  // When staging returns false, the file text and the job snapshot stay as they were.
  if (!audio_file_controller->stage_audio_file_jobs(candidates, _selected_audio_file_export_format())) return;
  _set_drop_zone_file_text(QString());
  _load_audio_file_jobs();
}

void SetupAudioFilePageWidget::_browse_audio_file() {
  if (!audio_file_controller) return;
  const QStringList chosen = setup_widgets::file_dialog_provider().get_open_file_names(
      this, t(QStringLiteral("audio_file_choose")), QString(),
      QString::fromLatin1(audio_file_support::WHISPER_NATIVE_FILTER_LABEL));
  // A canceled dialog gives an empty list, which must stop here: _set_audio_file_candidates would
  // answer it with an error.
  if (!chosen.isEmpty()) _set_audio_file_candidates(chosen);
}

void SetupAudioFilePageWidget::_add_audio_file_job_source() { _browse_audio_file(); }

// Blank text leaves the panel's current error in place. The panel must already be built, which
// holds for the slots connected in _build_page, as they run on later events.
void SetupAudioFilePageWidget::_show_audio_file_error(const QString& error_text) {
  const QString text = error_text.trimmed();
  if (text.isEmpty()) return;
  audio_file_jobs_panel_widget->set_local_error(text);
}

}  // namespace pv
