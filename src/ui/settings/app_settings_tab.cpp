/*
 * Builds the settings page inside a host widget, fills it from the stored settings and keeps its
 * value column fitted to the space there is. The constructor takes the hotkey drafts, links the
 * input manager and hotkey controller, then runs the one long build step; notes on taken hotkeys
 * come after it, since their labels are made there. Within the build, stored values go in before
 * the change signals are connected, so loading a value does not save it again. One shared width is
 * worked out early, and the controls are listed with their preferred widths. Viewport resizes and
 * changes in the combo models then lead back to the same fitting routine, which weighs those
 * widths against the row titles.
 */
#include "ui/settings/app_settings_tab.h"

#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "core/config/settings.h"
#include "core/input/hotkey_controller.h"
#include "core/input/hotkey_utils.h"
#include "core/input/input_manager.h"
#include "core/mcp/mcp_server.h"
#include "core/settings/settings_access.h"
#include "core/shell/xdg_autostart.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/kit/elided_line_edit.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/media_action_button.h"

namespace pv {

using namespace settings_rows;
namespace metrics = setup_card_metrics;

AutostartAccess xdg_autostart_access(const std::optional<QString>& entrypoint) {
  // The three functions are matched by position, so they must stay in the field order of
  // AutostartAccess: available, enabled, set. Each one holds its own copy of entrypoint, which
  // keeps them usable after the caller's argument is gone.
  return {[entrypoint] { return xdg_autostart::is_autostart_available(entrypoint); },
          [entrypoint] { return xdg_autostart::is_autostart_enabled(entrypoint); },
          [entrypoint](bool enable) { return xdg_autostart::set_autostart(enable, entrypoint); }};
}

namespace {

// Fractional, so it has to be applied with setPointSizeF; setPointSize takes whole points. The
// version label in the software card uses the same font, which keeps it in step with the combos.
constexpr double COMBO_POINT_SIZE = 10.5;

// The combo settings the five value combos share.
void style_value_combo(QComboBox* combo, const QFont& font, bool expanding) {
  combo->setObjectName(QStringLiteral("MenuDeviceCombo"));
  combo->setProperty("settingsHover", true);
  combo->setProperty("flatValue", true);
  combo->setFont(font);
  combo->setFixedHeight(SETTINGS_CONTROL_HEIGHT);
  // The device, translation and spoken language combos ask to expand because they sit in a holder.
  // The export combo passes false: it goes into its row directly, with a fixed size of its own.
  if (expanding) combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Puts the child in a box without margins, which takes ownership of it through the layout. A width
// of 0 fixes just the height: the device combos are wrapped before the shared width is known, and
// their boxes get it later with setFixedWidth. The fitting code resizes the box and then the
// combos inside it.
QWidget* holder(QWidget* child, int width, int height) {
  auto* box = new QWidget;
  if (width > 0) {
    box->setFixedSize(width, height);
  } else {
    box->setFixedHeight(height);
  }
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(child);
  return box;
}

// A read-only line of text to paste elsewhere, whole in its tooltip where it
// is cut, with the copy button beside it.
struct CopyField {
  // Plain pointers that own nothing. The row is the parent of the other two through its layout, so
  // whoever places the row decides how long all three live.
  QWidget* row = nullptr;
  QLineEdit* field = nullptr;
  QPushButton* copy = nullptr;
};

CopyField copy_field(const QString& text, const QString& object_name, const QString& name, const QString& copy_label) {
  CopyField made;
  made.field = new ElidedLineEdit(text);
  made.field->setObjectName(object_name);
  made.field->setAccessibleName(name);
  made.field->setReadOnly(true);
  // A line edit made with text has its cursor at the end; moving it to 0 makes a long text show
  // its beginning.
  made.field->setCursorPosition(0);
  made.field->setFixedHeight(setup_card_metrics::MEDIA_ROW_CONTROL_SIZE);
  made.copy = new MediaActionButton(nullptr, QStringLiteral("copy"), copy_label);
  made.copy->setToolTip(QString());
  made.row = new QWidget;
  auto* layout = new QHBoxLayout(made.row);
  layout->setContentsMargins(0, 2, 0, 10);
  layout->setSpacing(8);
  // The stretch gives the field the spare width, while the button keeps its own size.
  layout->addWidget(made.field, 1);
  layout->addWidget(made.copy);
  return made;
}

// Gives the width in pixels of the longest text, or 0 for an empty list. Callers pass one text in
// its translations, so a width taken from the result holds whichever of those languages is shown.
int widest_advance(const QFontMetrics& metrics, const QStringList& texts) {
  int widest = 0;
  for (const QString& text : texts) widest = std::max(widest, metrics.horizontalAdvance(text));
  return widest;
}

}  // namespace

// The host is also the QObject parent, so the tab is deleted along with it. The args are moved
// into _args, and the body must read them from there, not from the parameter.
AppSettingsTab::AppSettingsTab(QWidget* host, AppSettingsTabArgs args)
    : QObject(host), _host(host), _args(std::move(args)) {
  if (_args.settings) {
    // Without a settings source the drafts keep their initial values. They are filled ahead of the
    // build because it refreshes and validates the hotkey fields.
    const AppSettings settings = _args.settings->settings();
    _press_to_talk_hotkey_draft = hotkey_utils::normalize_hotkey_entries(settings.press_to_talk_hotkey);
    _system_audio_hotkey_draft = hotkey_utils::normalize_hotkey_entries(settings.system_audio_hotkey);
  }
  // The build calls client_setup without a check, and calling an empty std::function throws. The
  // default has to be in place before _build_settings_page runs.
  if (!_args.client_setup) _args.client_setup = [] { return mcp_server::client_setup(); };
  if (_args.hotkey_controller && _args.hotkey_controller->input_manager) {
    // Key and button updates come from the hook threads: queued onto ours.
    InputManager* manager = _args.hotkey_controller->input_manager;
    connect(manager, &InputManager::hotkey_capture_updated, this, &AppSettingsTab::_on_hotkey_capture_updated);
    connect(manager, &InputManager::hotkey_capture_finished, this, &AppSettingsTab::_on_hotkey_capture_finished);
    connect(manager, &InputManager::hotkey_capture_canceled, this, &AppSettingsTab::_on_hotkey_capture_canceled);
    // A roads provider in the args takes precedence: with one set, updates from the manager are
    // ignored, as they are when the build picks its first value. The session_note check covers a
    // signal that arrives before the page exists. Naming this as the context drops the connection
    // when the tab is destroyed.
    connect(manager, &InputManager::roads_changed, this, [this, manager] {
      if (session_note && !_args.session_roads) show_session_roads(manager->roads());
    });
    HotkeyController* controller = _args.hotkey_controller;
    // The signal serves as a prompt; the rows themselves are asked from the controller, the same
    // way as for the first showing after the build.
    connect(controller, &HotkeyController::taken_hotkeys_changed, this,
            [this, controller] { show_taken_hotkeys(controller->taken_rows()); });
  }
  _build_settings_page();
  // Shows what was already taken before the signal above was connected. It has to follow the
  // build, which creates the note labels under the two shortcut rows.
  if (_args.hotkey_controller) show_taken_hotkeys(_args.hotkey_controller->taken_rows());
}

// Returns the texts of a key to measure widths with. Without a provider that is just the current
// translation, so widths are then sized for the language in use and not for the others.
QStringList AppSettingsTab::_localized(const QString& key) const {
  if (_args.localized_values) return _args.localized_values(key);
  return {t(key)};
}

QCheckBox* AppSettingsTab::_make_toggle() const { return _args.make_toggle ? _args.make_toggle() : new QCheckBox; }

// A factory in the args gets both texts and handles the confirmation step itself. The fallback is
// a plain button that runs the action on click, and confirm_text plays no part in it.
QPushButton* AppSettingsTab::_make_confirm_button(const QString& text_key, const QString& object_name,
                                                  std::function<void()> confirmed) {
  const QString text = t(text_key);
  const QString confirm_text = t(QStringLiteral("settings_confirm_action"));
  if (_args.make_confirm_button) return _args.make_confirm_button(text, confirm_text, object_name, confirmed);
  auto* button = new QPushButton(text);
  button->setObjectName(object_name);
  connect(button, &QPushButton::clicked, this, [confirmed] { confirmed(); });
  return button;
}

// Gives the card its vertical layout with the section title as first item, and returns the same
// card so that it can be created in the call. The card must come without a layout, since Qt does
// not replace an existing one. Callers cast card->layout() to QVBoxLayout, so changing the layout
// type here breaks those casts.
QWidget* AppSettingsTab::_card_with_title(QWidget* card, const QString& title_key, const QString& icon_name,
                                          const std::optional<QString>& color_token) {
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(0, SETTINGS_SECTION_TOP_GAP, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(create_settings_section_title(_args.translate, title_key, icon_name, color_token));
  return card;
}

// Makes a frame with one exclusive button per option, and hands the button group back through the
// reference. The frame's width is read from uniform_setting_control_width, so the build must have
// set that member before it calls this.
QFrame* AppSettingsTab::_create_two_button_switch(QButtonGroup*& group, const QString& tooltip_key,
                                                  const QString& stored,
                                                  const std::vector<std::pair<QString, QString>>& options,
                                                  bool trigger_mode) {
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("DictationTriggerSwitch"));
  frame->setFixedSize(uniform_setting_control_width, SETTINGS_CONTROL_HEIGHT);
  frame->setToolTip(t(tooltip_key));
  auto* layout = new QHBoxLayout(frame);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);
  // A button group does not own its buttons: they belong to the frame through its layout, and the
  // group itself belongs to the host.
  group = new QButtonGroup(_host);
  group->setExclusive(true);
  for (const auto& [value, label_key] : options) {
    auto* button = new QPushButton(t(label_key));
    button->setObjectName(QStringLiteral("DictationTriggerOption"));
    // Never below its text: an expanding pair shares the room evenly and
    // cuts the longer label.
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    // A stored value that matches none of the options leaves the whole switch unchecked until the
    // user clicks; an exclusive group does not pick a button by itself.
    button->setChecked(stored == value);
    if (trigger_mode) {
      // The setters hang on clicked, not toggled, so checking a button from code, as just above,
      // saves nothing. The value is captured by copy because the loop variable refers to the
      // options list, which ends with the call.
      button->setProperty("dictationTriggerMode", value);
      connect(button, &QPushButton::clicked, this, [this, value] { _set_dictation_trigger_mode(value); });
    } else {
      connect(button, &QPushButton::clicked, this, [this, value] { _set_meeting_summary_detail(value); });
    }
    group->addButton(button);
    layout->addWidget(button);
  }
  return frame;
}

void AppSettingsTab::_build_settings_page() {
  // Without a settings source the page shows the defaults of AppSettings. This is one snapshot for
  // the whole build; the controls below are not tied to it afterwards.
  const AppSettings settings = _args.settings ? _args.settings->settings() : AppSettings{};
  QVBoxLayout* card_layout =
      create_page_card(_host, QStringLiteral("SettingsPage"), t(QStringLiteral("app_settings_page_title")),
                       QStringLiteral("settings.png"));

  auto* shortcuts_section = new QVBoxLayout;
  shortcuts_section->setContentsMargins(0, 0, 0, 0);
  shortcuts_section->setSpacing(12);

  QFont combo_font = _host->font();
  combo_font.setPointSizeF(COMBO_POINT_SIZE);

  // Hotkey fields.
  const QString placeholder = t(QStringLiteral("hotkey_capture_placeholder"));
  // The hotkey fields come first because the minimum width is measured with one of them, over the
  // placeholder in the languages that _localized returns.
  hotkey_selector = new HotkeyCaptureField(placeholder, nullptr, true);
  system_audio_key_selector = new HotkeyCaptureField(placeholder, nullptr, true);
  const int minimum_hotkey_width = HotkeyCaptureField::uniform_width_for_placeholders(
      _localized(QStringLiteral("hotkey_capture_placeholder")), hotkey_selector);

  // Device combos, each with its loading item until the window's catalogue.
  device_combo = new RefreshOnOpenComboBox(
      [this] {
        // The text names which of the two device lists to refresh. Without a callback the combo
        // opens with the items it already has.
        if (_args.refresh_audio_devices) _args.refresh_audio_devices(QStringLiteral("microphone"));
      },
      nullptr, false);
  style_value_combo(device_combo, combo_font, true);
  device_combo->addItem(t(QStringLiteral("input_device_loading")));
  system_audio_combo = new RefreshOnOpenComboBox(
      [this] {
        if (_args.refresh_audio_devices) _args.refresh_audio_devices(QStringLiteral("output"));
      },
      nullptr, false);
  style_value_combo(system_audio_combo, combo_font, true);
  system_audio_combo->addItem(t(QStringLiteral("system_audio_device_loading")));
  // Connected after the loading items went in: the first item added to an empty combo moves its
  // index from -1 to 0, and that change would start a save while most of the page does not exist
  // yet.
  connect(device_combo, &QComboBox::currentIndexChanged, this, &AppSettingsTab::_save_settings_auto);
  connect(system_audio_combo, &QComboBox::currentIndexChanged, this, &AppSettingsTab::_save_settings_auto);
  QWidget* microphone_value = holder(device_combo, 0, SETTINGS_CONTROL_HEIGHT);
  QWidget* system_audio_value = holder(system_audio_combo, 0, SETTINGS_CONTROL_HEIGHT);

  // Translation combo.
  translation_language_combo = new LanguageIconComboBox(nullptr, false);
  style_value_combo(translation_language_combo, combo_font, true);
  translation_language_combo->setIconSize(QSize(18, 13));
  // The item data is the value that counts, the label is for show: an empty string here for no
  // translation, the language code for the items that follow.
  translation_language_combo->addItem(t(QStringLiteral("translation_none")), QString());
  for (const auto& [code, label, flag] : _translation_language_options())
    translation_language_combo->addItem(_flag_icon(flag), label, code);
  const int language_control_width = _translation_language_combo_uniform_width(translation_language_combo);

  // One width for every value control, whatever the language.
  _host->ensurePolished();
  QFont trigger_font = _host->font();
  trigger_font.setPixelSize(13);
  trigger_font.setWeight(QFont::DemiBold);
  const QFontMetrics trigger_metrics(trigger_font);
  // Adds up both labels, each at its widest translation plus 24, on a base of 8. With labels of 70
  // and 60 pixels that gives 8 + 94 + 84 = 186.
  int trigger_width = 8;
  for (const QString& key : {QStringLiteral("shortcut_ptt_title"), QStringLiteral("shortcut_toggle_title")})
    trigger_width += widest_advance(trigger_metrics, _localized(key)) + 24;
  // The neediest of the three decides: 180 for the hotkey fields, 210 for the languages and 186
  // for the switch make every one 210. It is a preferred width, which _fit_value_controls may
  // later widen or shrink.
  const int W = std::max({minimum_hotkey_width, language_control_width, trigger_width});
  _minimum_hotkey_width = minimum_hotkey_width;
  // Must be stored before the dictation and meeting switches are created, because
  // _create_two_button_switch takes its width from this member.
  uniform_setting_control_width = W;
  // These two boxes were made with an open width, as the shared one was not known then.
  microphone_value->setFixedWidth(W);
  system_audio_value->setFixedWidth(W);
  for (HotkeyCaptureField* field : {hotkey_selector, system_audio_key_selector}) {
    field->set_uniform_width(W);
    field->setFixedHeight(SETTINGS_CONTROL_HEIGHT);
  }
  translation_language_combo->setFixedSize(W, SETTINGS_CONTROL_HEIGHT);
  translation_value = holder(translation_language_combo, W, SETTINGS_CONTROL_HEIGHT);
  connect(translation_language_combo, &QComboBox::currentIndexChanged, this, &AppSettingsTab::_save_settings_auto);

  // Spoken language.
  spoken_language_combo = new LanguageIconComboBox(nullptr, false);
  style_value_combo(spoken_language_combo, combo_font, true);
  spoken_language_combo->setIconSize(QSize(18, 13));
  spoken_language_combo->setFixedSize(W, SETTINGS_CONTROL_HEIGHT);
  spoken_language_value = holder(spoken_language_combo, W, SETTINGS_CONTROL_HEIGHT);
  spoken_language_combo->setAccessibleName(t(QStringLiteral("spoken_language_label")));
  spoken_language_combo->setToolTip(t(QStringLiteral("spoken_language_hint")));
  const QString auto_icon = _args.asset_path
                                ? _args.asset_path({QStringLiteral("navigation"), QStringLiteral("translation.svg")})
                                : theme::assets_dir() + QStringLiteral("/navigation/translation.svg");
  // Automatic detection has to stay the first item: the selection below falls back to index 0 for
  // a code it cannot find.
  spoken_language_combo->addItem(theme::themed_icon(auto_icon, QStringLiteral("accent")),
                                 t(QStringLiteral("spoken_language_auto")), QStringLiteral("auto"));
  for (const auto& [code, label, flag] : _translation_language_options())
    spoken_language_combo->addItem(_flag_icon(flag), label, code);
  // findData gives -1 for an unknown code, and setting that would leave the combo blank; max turns
  // it into 0, the automatic entry. Since the signal is connected afterwards, this fallback is not
  // written back to the settings.
  spoken_language_combo->setCurrentIndex(std::max(0, spoken_language_combo->findData(settings.spoken_language)));
  connect(spoken_language_combo, &QComboBox::currentIndexChanged, this, &AppSettingsTab::_set_spoken_language);

  spoken_language_settings_card = new QWidget;
  spoken_language_settings_card->setObjectName(QStringLiteral("SpokenLanguageSettingsCard"));
  spoken_language_settings_card->setAttribute(Qt::WA_StyledBackground, true);
  auto* spoken_layout = new QVBoxLayout(spoken_language_settings_card);
  spoken_layout->setContentsMargins(0, 0, 0, 0);
  spoken_layout->setSpacing(0);
  spoken_layout->addWidget(
      create_setting_row(t(QStringLiteral("spoken_language_label")), {}, {}, spoken_language_value, true));

  translation_setting_row =
      create_setting_row(t(QStringLiteral("translation_enable")), {}, {}, translation_value, true);
  translation_setting_row->setObjectName(QStringLiteral("TranslationSettingRow"));
  translation_setting_row->setAttribute(Qt::WA_StyledBackground, true);

  connect(hotkey_selector, &HotkeyCaptureField::clicked, this,
          [this] { _activate_hotkey_capture(QStringLiteral("press_to_talk")); });
  connect(system_audio_key_selector, &HotkeyCaptureField::clicked, this,
          [this] { _activate_hotkey_capture(QStringLiteral("system_audio")); });
  _refresh_hotkey_fields();
  // The validation result is stored between the two refreshes, so the second one runs with the
  // errors known.
  _invalid_hotkey_fields = _hotkey_validation_errors();
  _refresh_hotkey_fields();

  // Dictation card.
  dictation_trigger_switch = _create_two_button_switch(
      dictation_trigger_group, QStringLiteral("dictation_trigger_hint"), settings.dictation_trigger_mode,
      {{QStringLiteral("hold"), QStringLiteral("shortcut_ptt_title")},
       {QStringLiteral("toggle"), QStringLiteral("shortcut_toggle_title")}},
      true);
  dictation_settings_card = new QWidget;
  dictation_settings_card->setObjectName(QStringLiteral("DictationSettingsCard"));
  dictation_settings_card->setAttribute(Qt::WA_StyledBackground, true);
  _card_with_title(dictation_settings_card, QStringLiteral("settings_dictation_title"),
                   QStringLiteral("microphone.png"));
  // The cast holds because _card_with_title has just installed a QVBoxLayout; the capture and
  // meeting cards rely on the same thing.
  auto* dictation_layout = static_cast<QVBoxLayout*>(dictation_settings_card->layout());
  dictation_layout->addWidget(
      create_setting_row(t(QStringLiteral("settings_input_device_header")), {}, {}, microphone_value, true));
  dictation_layout->addWidget(
      create_setting_row(t(QStringLiteral("settings_activation_label")), {}, {}, dictation_trigger_switch, true));
  dictation_layout->addWidget(translation_setting_row);
  // The clipboard managers that keep the dictated text although it is
  // marked for them not to.
  auto* clipboard_history_note = new QLabel(t(QStringLiteral("settings_clipboard_history_note")));
  clipboard_history_note->setObjectName(QStringLiteral("SessionNote"));
  clipboard_history_note->setWordWrap(true);
  clipboard_history_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
  clipboard_history_note->setContentsMargins(0, 4, 0, 8);
  dictation_layout->addWidget(clipboard_history_note);
  // A shortcut row with its taken note under it, both above the row's
  // divider: the note belongs to its row, not to the next one.
  const auto shortcut_row = [this](QWidget* selector, QLabel** note_out) {
    QWidget* row = create_setting_row(t(QStringLiteral("settings_shortcut_label")), {}, {}, selector, true);
    // The row mark moves from the inner row to the block created below, so that selector and note
    // count as one settings row instead of two.
    row->setProperty("settingsRow", false);
    auto* note = new QLabel(t(QStringLiteral("hotkey_taken_row")));
    note->setObjectName(QStringLiteral("HotkeyTakenNote"));
    note->setWordWrap(true);
    note->setContentsMargins(0, 0, 0, 6);
    // Starts hidden, so a free shortcut takes no extra space. The pointer handed out through
    // note_out is how the label is reached once this function has returned.
    note->hide();
    *note_out = note;
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("HotkeyRowBlock"));
    mark_settings_row(block);
    auto* block_layout = new QVBoxLayout(block);
    block_layout->setContentsMargins(0, 0, 0, 0);
    block_layout->setSpacing(0);
    block_layout->addWidget(row);
    block_layout->addWidget(note);
    return block;
  };
  dictation_layout->addWidget(shortcut_row(hotkey_selector, &hotkey_taken_note));
  // Created empty: show_session_roads fills it. That function touches this label, the command list
  // and the typing note without checking them, so its first call has to wait until all three
  // exist.
  session_note = new QLabel;
  session_note->setObjectName(QStringLiteral("SessionNote"));
  session_note->setWordWrap(true);
  session_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
  session_note->setContentsMargins(0, 4, 0, 8);
  dictation_layout->addWidget(session_note);
  // The commands a desktop binding runs, each whole and ready to copy under
  // the words for when it runs.
  session_commands = new QWidget;
  auto* commands_layout = new QVBoxLayout(session_commands);
  commands_layout->setContentsMargins(0, 0, 0, 0);
  commands_layout->setSpacing(0);
  const std::pair<const char*, const char*> commands[] = {
      {session_roads::PRESS_COMMAND, "session_wayland_command_press"},
      {session_roads::RELEASE_COMMAND, "session_wayland_command_release"},
      {session_roads::TOGGLE_COMMAND, "session_wayland_command_toggle"}};
  for (const auto& [command, when_key] : commands) {
    const QString text = QString::fromLatin1(command);
    const QString when = t(QLatin1String(when_key));
    const CopyField row = copy_field(text, QStringLiteral("SessionCommandInput"), when,
                                     t(QStringLiteral("session_wayland_command_copy")));
    // The accessible name is the wording for when the command runs, so the command itself goes in
    // the description; assistive tools get both.
    row.field->setAccessibleDescription(text);
    // A command reads as code: the desktop's fixed-width face.
    QFont code = row.field->font();
    // Just the family is taken from the system's fixed-width font, so the text keeps the size of
    // the field's own font. The style hint and fixed pitch steer the choice of a substitute if
    // that family cannot be used.
    code.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    code.setStyleHint(QFont::Monospace);
    code.setFixedPitch(true);
    row.field->setFont(code);
    auto* caption = new QLabel(when);
    caption->setObjectName(QStringLiteral("SessionCommandLabel"));
    caption->setWordWrap(true);
    caption->setBuddy(row.field);
    // The rule's padding frames the label, and a framed label indents its text.
    caption->setIndent(0);
    // Copies the captured text and not what the field displays, so an elided command still arrives
    // whole. The capture is by value because text ends with this pass of the loop.
    connect(row.copy, &QPushButton::clicked, this, [text] {
      if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    });
    // The three lists grow together, so one index means the same command in all of them: 0 for
    // press, 1 for release, 2 for toggle.
    session_command_labels << caption;
    session_command_fields << row.field;
    session_command_copies << row.copy;
    commands_layout->addWidget(caption);
    commands_layout->addWidget(row.row);
  }
  dictation_layout->addWidget(session_commands);
  session_typing_note = new QLabel;
  session_typing_note->setObjectName(QStringLiteral("SessionNote"));
  session_typing_note->setWordWrap(true);
  session_typing_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
  session_typing_note->setContentsMargins(0, 0, 0, 8);
  dictation_layout->addWidget(session_typing_note);
  // The provider in the args goes first, then the input manager. With neither, default roads are
  // shown, so the notes and commands are still set to a definite state.
  if (_args.session_roads)
    show_session_roads(_args.session_roads());
  else if (_args.hotkey_controller && _args.hotkey_controller->input_manager)
    show_session_roads(_args.hotkey_controller->input_manager->roads());
  else
    show_session_roads({});

  // Capture card.
  capture_microphone_cb = _make_toggle();
  capture_microphone_cb->setChecked(settings.system_audio_include_microphone);
  connect(capture_microphone_cb, &QCheckBox::toggled, this, &AppSettingsTab::_set_capture_microphone_enabled);
  capture_settings_card = new QWidget;
  capture_settings_card->setObjectName(QStringLiteral("CaptureSettingsCard"));
  capture_settings_card->setAttribute(Qt::WA_StyledBackground, true);
  _card_with_title(capture_settings_card, QStringLiteral("settings_capture_title"),
                   QStringLiteral("capture_audio.png"));
  auto* capture_layout = static_cast<QVBoxLayout*>(capture_settings_card->layout());
  capture_layout->addWidget(
      create_setting_row(t(QStringLiteral("settings_output_device_header")), {}, {}, system_audio_value, true));
  capture_layout->addWidget(shortcut_row(system_audio_key_selector, &system_audio_taken_note));
  capture_layout->addWidget(create_settings_toggle_row(_args.translate, QStringLiteral("capture_include_microphone"),
                                                       capture_microphone_cb, W));

  // Meetings card.
  meeting_summary_switch = _create_two_button_switch(
      meeting_summary_group, QStringLiteral("settings_meeting_summary_hint"), settings.meeting_summary_detail,
      {{QStringLiteral("short"), QStringLiteral("settings_meeting_summary_short")},
       {QStringLiteral("detailed"), QStringLiteral("settings_meeting_summary_detailed")}},
      false);
  // The empty callback fits a list that is fixed here and has nothing to refresh.
  meeting_export_combo = new RefreshOnOpenComboBox({}, nullptr, false);
  style_value_combo(meeting_export_combo, combo_font, false);
  meeting_export_combo->addItem(QStringLiteral("PDF (.pdf)"), QStringLiteral("pdf"));
  meeting_export_combo->addItem(QStringLiteral("Word (.docx)"), QStringLiteral("docx"));
  const QFontMetrics export_metrics(meeting_export_combo->font());
  int export_text_width = 0;
  for (int i = 0; i < meeting_export_combo->count(); ++i)
    export_text_width =
        std::max(export_text_width, export_metrics.horizontalAdvance(meeting_export_combo->itemText(i)));
  // The widest format name plus 30 may exceed the shared width: with 210 shared, a text of 95
  // stays at 210, while one of 200 gives 230. This is why the combo is listed with its own width
  // further down.
  const int export_width = std::max(W, export_text_width + 30);
  meeting_export_combo->setFixedSize(export_width, SETTINGS_CONTROL_HEIGHT);
  // The style sheet holds a minimum width besides the fixed size. A later fit has to rewrite it as
  // well, or the old minimum would keep the combo wide; _fit_value_controls does so.
  meeting_export_combo->setStyleSheet(QStringLiteral("min-width:%1px;").arg(export_width));
  // A stored format that is not in the list falls back to the first entry, pdf.
  meeting_export_combo->setCurrentIndex(std::max(0, meeting_export_combo->findData(settings.meeting_export_format)));
  meeting_export_combo->setToolTip(t(QStringLiteral("settings_meeting_export_hint")));
  connect(meeting_export_combo, &QComboBox::currentIndexChanged, this, &AppSettingsTab::_set_meeting_export_format);
  meeting_settings_card = _card_with_title(new QWidget, QStringLiteral("nav_meetings"), QStringLiteral("meetings.png"));
  auto* meeting_layout = static_cast<QVBoxLayout*>(meeting_settings_card->layout());
  meeting_layout->addWidget(
      create_setting_row(t(QStringLiteral("settings_meeting_summary_label")), {}, {}, meeting_summary_switch, true));
  meeting_layout->addWidget(
      create_setting_row(t(QStringLiteral("settings_meeting_export_label")), {}, {}, meeting_export_combo, true));

  // AI-apps card: the MCP client set-up and its copy button.
  mcp_setup_hint = new QLabel(t(QStringLiteral("settings_ai_apps_hint")));
  mcp_setup_hint->setObjectName(QStringLiteral("MenuItemTitle"));
  mcp_setup_hint->setWordWrap(true);
  auto* mcp_hint_row = new QWidget;
  mcp_hint_row->setMinimumHeight(40);
  auto* mcp_hint_layout = new QHBoxLayout(mcp_hint_row);
  mcp_hint_layout->setContentsMargins(0, 4, 0, 4);
  mcp_hint_layout->addWidget(mcp_setup_hint, 1, Qt::AlignVCenter);
  // Cut with an ellipsis and shown whole in its tooltip where it is too
  // long; the copy button beside it copies it whole.
  const CopyField mcp_setup =
      copy_field(_args.client_setup(), QStringLiteral("McpSetupInput"), t(QStringLiteral("settings_ai_apps_title")),
                 t(QStringLiteral("settings_ai_apps_copy")));
  mcp_setup_input = mcp_setup.field;
  copy_mcp_setup_button = mcp_setup.copy;
  connect(copy_mcp_setup_button, &QPushButton::clicked, this, &AppSettingsTab::_copy_mcp_setup);
  QWidget* mcp_setup_row = mcp_setup.row;
  mark_settings_row(mcp_setup_row);
  ai_apps_settings_card =
      _card_with_title(new QWidget, QStringLiteral("settings_ai_apps_title"), QStringLiteral("mcp.svg"));
  ai_apps_settings_card->layout()->addWidget(mcp_hint_row);
  ai_apps_settings_card->layout()->addWidget(mcp_setup_row);

  // Software section.
  app_version_value = new QLabel(_format_app_version());
  app_version_value->setObjectName(QStringLiteral("SettingsVersionValue"));
  app_version_value->setFont(combo_font);
  update_status_pill = new QLabel(t(QStringLiteral("update_status_available")));
  update_status_pill->setObjectName(QStringLiteral("UpdateStatusPill"));
  update_status_pill->hide();
  auto* version_value = new QWidget;
  version_value->setFixedHeight(SETTINGS_CONTROL_HEIGHT);
  auto* version_layout = new QHBoxLayout(version_value);
  version_layout->setContentsMargins(0, 0, 0, 0);
  version_layout->setSpacing(10);
  version_layout->addWidget(app_version_value, 0, Qt::AlignVCenter);
  version_layout->addWidget(update_status_pill, 0, Qt::AlignVCenter);
  auto_update_cb = _make_toggle();
  auto_update_cb->setChecked(settings.auto_update_enabled);
  connect(auto_update_cb, &QCheckBox::toggled, this, &AppSettingsTab::_set_auto_update_enabled);
  // A build without an update service says so beside its version, and its
  // update switch has nothing to switch.
  if (_args.commands.update_service_available && !_args.commands.update_service_available()) {
    // Made when the callback exists and answers no. Without a callback the update service counts
    // as present, and the switch stays usable.
    update_service_note = new QLabel(t(QStringLiteral("settings_update_service_none")));
    update_service_note->setObjectName(QStringLiteral("MenuItemSubtitle"));
    version_layout->addWidget(update_service_note, 0, Qt::AlignVCenter);
    auto_update_cb->setEnabled(false);
  }
  model_cache_path_label = new ElidedTextLabel(_model_cache_dir());
  // A long folder path shortens, whole in its tool tip and one click away.
  model_cache_path_label->setObjectName(QStringLiteral("ModelCacheFolderPath"));
  open_cache_button = new QPushButton(t(QStringLiteral("settings_open_folder")));
  open_cache_button->setObjectName(QStringLiteral("SettingsActionButton"));
  open_cache_button->setCursor(Qt::PointingHandCursor);
  connect(open_cache_button, &QPushButton::clicked, this, &AppSettingsTab::_open_model_cache_dir);
  clear_cache_button =
      _make_confirm_button(QStringLiteral("settings_clear_cache"), QStringLiteral("SettingsDangerButton"),
                           [this] { _clear_unused_model_cache(); });
  auto* reset_description = new QLabel(t(QStringLiteral("settings_reset_description")));
  reset_description->setObjectName(QStringLiteral("MenuItemSubtitle"));
  reset_description->setWordWrap(true);
  reset_data_button =
      _make_confirm_button(QStringLiteral("settings_reset_action"), QStringLiteral("SettingsDangerOutlineButton"),
                           [this] { _reset_application_data(); });
  // Neither confirm button changes width when it shows its confirmation.
  QFont danger_font = _host->font();
  danger_font.setPixelSize(13);
  danger_font.setBold(true);
  const QFontMetrics danger_metrics(danger_font);
  // Takes the widest of the two actions and the confirmation in the measured languages, then adds
  // 40 for the space around the text: 120 becomes 160. Both buttons get the result, so they also
  // match each other.
  int danger_width = 0;
  for (const QString& key : {QStringLiteral("settings_clear_cache"), QStringLiteral("settings_reset_action"),
                             QStringLiteral("settings_confirm_action")})
    danger_width = std::max(danger_width, widest_advance(danger_metrics, _localized(key)));
  danger_width += 40;
  clear_cache_button->setFixedWidth(danger_width);
  reset_data_button->setFixedWidth(danger_width);
  software_settings_section = _card_with_title(new QWidget, QStringLiteral("settings_software_title"),
                                               QStringLiteral("info.svg"), QStringLiteral("accent"));
  auto* software_layout = software_settings_section->layout();
  software_layout->addWidget(
      create_setting_row(t(QStringLiteral("settings_version_label")), {}, {}, version_value, true));
  software_layout->addWidget(
      create_settings_toggle_row(_args.translate, QStringLiteral("settings_auto_update"), auto_update_cb, W));
  software_layout->addWidget(create_described_setting_row(
      t(QStringLiteral("settings_model_cache")), model_cache_path_label, {open_cache_button, clear_cache_button}));
  software_layout->addWidget(
      create_described_setting_row(t(QStringLiteral("settings_reset_title")), reset_description, {reset_data_button}));

  // The order of these calls is the order on the page, from top to bottom, whatever order the
  // cards were built in. The theme section is created at this point.
  shortcuts_section->addWidget(_create_theme_section());
  shortcuts_section->addWidget(spoken_language_settings_card);
  shortcuts_section->addWidget(dictation_settings_card);
  shortcuts_section->addWidget(capture_settings_card);
  shortcuts_section->addWidget(meeting_settings_card);
  shortcuts_section->addWidget(ai_apps_settings_card);
  shortcuts_section->addWidget(software_settings_section);

  // General switches under the spoken language.
  vad_cb = _make_toggle();
  vad_cb->setChecked(settings.vad_enabled);
  vad_cb->setToolTip(t(QStringLiteral("vad_hint")));
  connect(vad_cb, &QCheckBox::toggled, this, &AppSettingsTab::_set_vad_enabled);
  recording_sound_cb = _make_toggle();
  recording_sound_cb->setChecked(settings.recording_sound_enabled);
  connect(recording_sound_cb, &QCheckBox::toggled, this, &AppSettingsTab::_save_settings_auto);
  autostart_cb = _make_toggle();
  // Unlike the two switches before it, this one is not read from the settings snapshot but from
  // is_autostart_enabled. It is set before the signal is connected, so showing the state does not
  // write it again.
  autostart_cb->setChecked(is_autostart_enabled());
  // A missing callback counts as not available, the same as one that answers no; either way the
  // switch is greyed and the note below is added.
  const bool autostart_available = _args.autostart.available && _args.autostart.available();
  autostart_cb->setEnabled(autostart_available);
  autostart_cb->setToolTip(autostart_available ? QString() : t(QStringLiteral("autostart_installed_only")));
  connect(autostart_cb, &QCheckBox::toggled, this, &AppSettingsTab::_set_autostart_auto);
  auto* general_toggles = new QWidget;
  mark_settings_row(general_toggles);
  general_toggles->setMinimumHeight(SETTINGS_CONTROL_HEIGHT + 8);
  auto* toggles_layout = new QHBoxLayout(general_toggles);
  toggles_layout->setContentsMargins(0, 4, 0, 4);
  toggles_layout->setSpacing(12);
  const QString toggle_stylesheet = build_settings_toggle_stylesheet();
  const std::vector<std::pair<QString, QCheckBox*>> toggles{
      {QStringLiteral("vad_enable"), vad_cb},
      {QStringLiteral("recording_sound_enable"), recording_sound_cb},
      {QStringLiteral("autostart"), autostart_cb}};
  for (std::size_t i = 0; i < toggles.size(); ++i) {
    const auto& [key, box] = toggles[i];
    // A stretch goes between neighbours but not before the first: three switches get two
    // stretches, which puts the outer ones at the edges.
    if (i > 0) toggles_layout->addStretch(1);
    box->setText(t(key));
    box->setAccessibleName(t(key));
    box->setObjectName(QStringLiteral("SettingsToggle"));
    // Depends on the enabled state, so the autostart switch must have been enabled or disabled
    // before this loop.
    box->setCursor(box->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    box->setStyleSheet(toggle_stylesheet);
    toggles_layout->addWidget(box, 0, Qt::AlignVCenter);
  }
  spoken_layout->addWidget(general_toggles);
  // A greyed switch says why beside it, not only on hover.
  if (!autostart_available) {
    autostart_note = new QLabel(t(QStringLiteral("autostart_unavailable_note")));
    autostart_note->setObjectName(QStringLiteral("MenuItemSubtitle"));
    autostart_note->setWordWrap(true);
    spoken_layout->addWidget(autostart_note);
  }

  // Scrolling column.
  auto* options_layout = new QVBoxLayout;
  // The right margin of 14 is the same 14 that the resize filter and the combo refit subtract from
  // the viewport width. Change all of them together, or the rows are fitted to a width they do not
  // have.
  options_layout->setContentsMargins(0, 0, 14, 0);
  options_layout->setSpacing(8);
  options_layout->addLayout(shortcuts_section);
  options_layout->addStretch(1);
  settings_scroll =
      create_tab_scroll_area(QStringLiteral("SettingsScrollArea"), QStringLiteral("SettingsScrollContent"),
                             options_layout, Qt::ScrollBarAsNeeded);
  settings_scroll_fade = new ScrollEdgeFadeController(settings_scroll, QStringLiteral("surface_page"));
  for (QWidget* w : {microphone_value, system_audio_value, translation_value, spoken_language_value,
                     static_cast<QWidget*>(dictation_trigger_switch), static_cast<QWidget*>(meeting_summary_switch)})
    _value_controls.emplace_back(w, W);
  // Listed with its own preferred width, which can be larger than the shared one.
  _value_controls.emplace_back(meeting_export_combo, export_width);
  // The value control is the widget around the box, not the box itself. The boxes have that parent
  // because their toggle rows were created earlier.
  for (QCheckBox* box : {capture_microphone_cb, auto_update_cb}) _value_controls.emplace_back(box->parentWidget(), W);
  for (HotkeyCaptureField* field : {hotkey_selector, system_audio_key_selector}) _value_controls.emplace_back(field, W);
  for (auto [control, width] : _value_controls) {
    // The control's parent is taken to be its row, which is why the controls must be placed in
    // their rows before this loop. A control without a parent or without a title label is left
    // out; it is still fitted but adds nothing to the title widths.
    QWidget* row = control->parentWidget();
    if (row)
      if (auto* title = row->findChild<QLabel*>(QStringLiteral("MenuItemTitle"))) _row_titles.push_back(title);
  }
  // The viewport is watched and not the scroll area: a scroll bar that appears narrows the
  // viewport while the scroll area keeps its size.
  settings_scroll->viewport()->installEventFilter(this);
  // Device lists fill after start-up and again before they open: a value
  // column fitted to "Loading…" would cut the device names.
  for (auto [control, width] : _value_controls) {
    // The export combo is listed as itself, the others inside a holder, so both cases are tried.
    // Switches, toggles and hotkey fields hold no combo and are passed over.
    auto* combo = qobject_cast<QComboBox*>(control);
    if (!combo) combo = control->findChild<QComboBox*>();
    if (!combo) continue;
    const auto refit = [this] { _fit_value_controls(settings_scroll->viewport()->width() - 14); };
    // These connections belong to the model the combo has now. Code that gives a combo another
    // model with setModel would have to make them again, or the column would no longer follow its
    // items.
    connect(combo->model(), &QAbstractItemModel::rowsInserted, this, refit);
    connect(combo->model(), &QAbstractItemModel::modelReset, this, refit);
    connect(combo->model(), &QAbstractItemModel::dataChanged, this, refit);
  }
  card_layout->addWidget(settings_scroll, 1);
  // Comes last, when the translation combo, its row and the rest of the page are in place.
  _sync_translation_controls_from_config();
}

// Refits the value column when the viewport changes size. By the time a resize event is delivered
// the widget already has its new geometry, so width() can be read directly. Returning false lets
// the viewport handle the event as usual.
bool AppSettingsTab::eventFilter(QObject* watched, QEvent* event) {
  if (settings_scroll && watched == settings_scroll->viewport() && event->type() == QEvent::Resize)
    _fit_value_controls(settings_scroll->viewport()->width() - 14);
  return false;
}

void AppSettingsTab::_fit_value_controls(int row_width) {
  // Every title on one line where the rows have room for the widest; where
  // they have not, the longest word of any title stays whole.
  int title_line = 0;
  // The first figure is the widest whole title, the second the widest single word. A wrapped title
  // needs at least the second, as a label breaks its lines between words.
  int title_word = 0;
  for (QLabel* title : _row_titles) {
    title->ensurePolished();
    const QFontMetrics metrics(title->font());
    title_line = std::max(title_line, metrics.horizontalAdvance(title->text()) + 2);
    for (const QString& word : title->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
      title_word = std::max(title_word, metrics.horizontalAdvance(word) + 2);
  }
  // Room left for a value beside a one-line title and beside a wrapped one. In a row of 500 with a
  // widest title of 252 and a widest word of 92, that is 238 and 398.
  const int line_room = row_width - title_line - 10;
  const int word_room = row_width - title_word - 10;
  for (auto [control, width] : _value_controls) {
    const auto [content, floor] = _value_control_floors(control);
    // With those figures and a preferred width of 210, content of 180 stays at 210. Content of 300
    // does not fit in 210, so it gets 300 and the titles may wrap; content of 450 stops at 398. In
    // a row of 400 the rooms are 138 and 298, and content of 180 gets its 180.
    int fitted = std::min(width, line_room);
    if (fitted < content) fitted = std::min(content, word_room);
    // The floor wins over the room, so a switch keeps its content width even in a row too narrow
    // for it. The 0 is there because both rooms turn negative in a very narrow row, and a widget
    // cannot take a negative width.
    fitted = std::max({0, floor, fitted});
    // A field wider than asked holds long key chips: asking again rebuilds it.
    if (auto* field = qobject_cast<HotkeyCaptureField*>(control)) {
      // Compares the width last asked for, not the actual one, which may be larger. The continue
      // keeps the field away from setFixedWidth below, since it manages its width through
      // set_uniform_width.
      if (field->uniform_width() != fitted) field->set_uniform_width(fitted);
      continue;
    }
    // setFixedWidth sets minimum and maximum alike, so the maximum tells what the last fit chose.
    // Skipping an unchanged control spares needless layout work on repeated resizes.
    if (control->maximumWidth() == fitted) continue;
    control->setFixedWidth(fitted);
    // The translation and spoken language combos were given a fixed width of their own, so
    // resizing just the holder would leave them at the old one. The export combo has no holder and
    // was already set by the line above.
    for (QComboBox* combo : control->findChildren<QComboBox*>()) combo->setFixedWidth(fitted);
    if (control == meeting_export_combo)
      meeting_export_combo->setStyleSheet(QStringLiteral("min-width:%1px;").arg(fitted));
  }
}

std::pair<int, int> AppSettingsTab::_value_control_floors(QWidget* control) const {
  // A combo's items are what the user picks by: a long device name widens
  // its column past the uniform width, as far as the titles' longest words
  // allow. Only a row too narrow even for that shortens the value, whole in
  // its tool tip; a cut option or chip would be worse than a title that wraps.
  auto* combo = qobject_cast<QComboBox*>(control);
  if (!combo) combo = control->findChild<QComboBox*>();
  // The first number is the width the control would like for its content, the second the least it
  // accepts. A combo has a floor of 0, so it is the one kind that may end up narrower than its
  // content.
  if (combo) return {setup_widgets::_flat_combo_widest_content(*combo, QFontMetrics(combo->font())), 0};
  // Both numbers are the width needed for the placeholder, which keeps the field from shrinking
  // below it.
  if (qobject_cast<HotkeyCaptureField*>(control)) return {_minimum_hotkey_width, _minimum_hotkey_width};
  // Switches and toggle holders are measured by their layout's size hint, and that is their floor
  // too. A control without a layout gives 0 for both, so the available room alone limits it.
  const int content = control->layout() ? control->layout()->sizeHint().width() : 0;
  return {content, content};
}

QWidget* AppSettingsTab::_create_theme_section() {
  auto* section = new QWidget;
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 10);
  layout->setSpacing(8);
  layout->addWidget(create_settings_section_title(_args.translate, QStringLiteral("settings_theme_title"),
                                                  QStringLiteral("theme.svg")));
  auto* cards = new QHBoxLayout;
  cards->setSpacing(10);
  theme_choice_group = new QButtonGroup(_host);
  theme_choice_group->setExclusive(true);
  // Without a settings source the text is empty and matches none of the three kinds, so no card is
  // checked.
  const QString stored = _args.settings ? _args.settings->settings().ui_theme : QString();
  for (const QString& kind : {QStringLiteral("system"), QStringLiteral("light"), QStringLiteral("dark")}) {
    // The label key is put together from the kind, so dark is looked up as theme_dark. A new kind
    // needs a translation under that pattern.
    auto* card = new ThemeChoiceCard(kind, t(QStringLiteral("theme_") + kind));
    card->setChecked(stored == kind);
    // Like the two-button switches, this reacts to clicked, so checking the stored card above does
    // not set the theme again.
    connect(card, &QPushButton::clicked, this, [this, kind] { _set_ui_theme(kind); });
    theme_choice_group->addButton(card);
    cards->addWidget(card, 1);
  }
  layout->addLayout(cards);
  return section;
}

// On a Wayland desktop: what works here and what to do about the rest.
void AppSettingsTab::show_session_roads(const session_roads::Roads& roads) {
  // Splits the advice into three parts of the page. It relies on advice_keys putting the typing
  // advice last; the rest is about the shortcut. For a failure key, the binding key and a typing
  // key, the typing key is taken off, the binding sentence is dropped because another one precedes
  // it, and the commands are shown. With just the binding and typing keys, the binding sentence
  // stays.
  QStringList keys = session_roads::advice_keys(roads);
  // The shortcut's advice, then the binding's commands where it needs them,
  // then what becomes of the text (the last key).
  const QString typing = keys.isEmpty() ? QString() : keys.takeLast();
  const QString binding = QStringLiteral("session_wayland_hotkeys_binding");
  // Settled before the binding key may be removed below; asked afterwards, the commands would be
  // hidden in the very case where the failure text points to them.
  const bool commands = keys.contains(binding);
  // A failed desktop shortcut already points at the commands: its sentence
  // stands alone above them.
  if (commands && keys.size() > 1) keys.removeAll(binding);
  QStringList hotkeys;
  for (const QString& key : keys) hotkeys << t(key);
  session_note->setText(hotkeys.join(QStringLiteral("\n\n")));
  // An empty label would still take up its margins, so it is hidden. Since this runs again on
  // later changes, visibility is set both ways.
  session_note->setVisible(!hotkeys.isEmpty());
  session_commands->setVisible(commands);
  // The empty case is kept apart so that no empty key is looked up as a translation.
  session_typing_note->setText(typing.isEmpty() ? QString() : t(typing));
  session_typing_note->setVisible(!typing.isEmpty());
}

}  // namespace pv
