/*
 * Shows the tray icon with its tooltip and messages, and builds the popup menu behind it. The menu
 * is made in the constructor or at the first context click. Clicks travel out through the
 * callbacks in _cb, and state comes back through provider callbacks that the refresh methods read,
 * several of them each time a menu is about to show. Calls into _cb run inside guarded, so an
 * exception ends in the trace and not in Qt. Texts come from _t in the current lang, which must be
 * set before anything is labelled.
 */
#include "ui/tray/qt_tray_icon.h"

#include <QCursor>
#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QStyleOptionMenuItem>

#include "core/catalog/dictation_modes.h"
#include "core/catalog/translation_languages.h"
#include "core/diagnostics/diag_trace.h"
#include "ui/foundations/setup_i18n.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

// The codes normalize_lang accepts as they are; any other code becomes "en".
const QStringList OWN_LANGS = {"en", "fr", "es", "it", "de"};

// A provider or callback that throws must not leave a Qt slot: the error is
// traced and the entries keep what they showed.
template <class F>
bool guarded(const char* event, F&& body) {
  // The false result tells a caller that the body stopped partway, which _select_recording and
  // _select_translation use to skip their refresh.
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    diag_trace::trace_exception("tray", event, "TRAY_CALLBACK_FAILED", &e);
  } catch (...) {
    diag_trace::trace_exception("tray", event, "TRAY_CALLBACK_FAILED");
  }
  return false;
}

// Built once, before the first tray; a failure reaches whoever builds it.
const setup_i18n::TranslationMap& SETUP_I18N() {
  // If the build throws, the static stays uninitialised and the next call tries again.
  static const setup_i18n::TranslationMap map = setup_i18n::build_setup_i18n_map();
  return map;
}

QString asset(const QString& folder, const QString& file) {
  return theme::assets_dir() + QLatin1Char('/') + folder + QLatin1Char('/') + file;
}

// Stands in for the logo when the constructor gets a null icon: a 24 pixel disc with a 4 pixel
// margin on each side of a 32 pixel square.
QIcon painted_disc_icon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(theme::theme_qcolor(QStringLiteral("surface_white")));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRect(4, 4, 24, 24));
  // Painting has to be finished before the pixmap is copied into the icon.
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

namespace tray_menu {

// Whatever is running keeps its own entry enabled as a stop entry, while the others are disabled.
// With origin "ptt" only dictation is enabled, under "stop_dictation". With an empty origin and
// can_start true, dictation and recording can start, and the meeting too if it is available. An
// origin not listed here disables all three.
RecordingEntries recording_entries(const QString& origin, bool can_start, bool meeting_available) {
  const bool dictation_active = origin == QLatin1String("record") || origin == QLatin1String("ptt");
  const bool recording_active = origin == QLatin1String("system_audio");
  const bool meeting_active = origin == QLatin1String("meeting");
  const bool idle_and_free = origin.isEmpty() && can_start;
  RecordingEntries e;
  e.meeting_key = meeting_active ? "meeting_menu_stop" : "meeting_menu_start";
  // A running meeting can be stopped even while meeting_available is false; availability matters
  // only for starting one.
  e.meeting_enabled = meeting_active || (idle_and_free && meeting_available);
  e.dictation_key = dictation_active ? "stop_dictation" : "start_dictation";
  e.recording_key = recording_active ? "stop_recording" : "start_recording";
  e.dictation_enabled = dictation_active || idle_and_free;
  e.recording_enabled = recording_active || idle_and_free;
  return e;
}

// Opens the menu upward from the pointer. With the pointer at y 1060 and a height of 300 the top
// is 761, so the last row is 761 + 299 = 1060. A pointer at y 100 would give -199, which the
// screen's top edge raises to 0 when that edge is 0. Without a screen the position is left as
// calculated.
QPoint popup_position(const QPoint& cursor, const QSize& size_hint, const std::optional<QRect>& screen_geometry) {
  // Plus one: the menu's last pixel row lies on the pointer's row.
  QPoint target(cursor.x(), cursor.y() - size_hint.height() + 1);
  if (screen_geometry) {
    target.setX(std::max(target.x(), screen_geometry->left()));
    target.setY(std::max(target.y(), screen_geometry->top()));
  }
  return target;
}

QString normalize_lang(const QString& lang) {
  // Only whole codes match: " FR " becomes "fr", but "fr-CA" is not in the list and falls back to
  // "en".
  const QString code = lang.trimmed().toLower();
  return OWN_LANGS.contains(code) ? code : QStringLiteral("en");
}

}  // namespace tray_menu

void _TrayMenu::initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const {
  RoundedMenu::initStyleOption(option, action);
  // Disabled entries keep the colours the base class chose, so they still look disabled.
  if (!action || !action->isEnabled()) return;
  // _build_menu sets this property on the restart and quit entries; an entry without it gets the
  // secondary text colour.
  QString token = action->property("trayTextColor").toString();
  if (token.isEmpty()) token = QStringLiteral("text_secondary");
  const QColor color = theme::theme_qcolor(token);
  // Fusion and the stylesheet style read different roles for the item text.
  for (QPalette::ColorRole role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText}) {
    option->palette.setColor(QPalette::All, role, color);
  }
}

namespace {

// The tray's own entries, by the interface texts that hold them.
constexpr std::pair<const char*, const char*> OWN_TEXT_KEYS[] = {{"mode", "tray_mode"},
                                                                {"start_dictation", "tray_start_dictation"},
                                                                {"stop_dictation", "tray_stop_dictation"},
                                                                {"stop_recording", "tray_stop_recording"}};

// The tray's own text of key in locale, or nothing when key is not its own.
std::optional<QString> own_text(const QString& locale, const QString& key) {
  // The title is the same in every language. Other keys are translated to their "tray_" key, so
  // "mode" reads "tray_mode", while a key outside the table, such as "start_recording", gives
  // nothing and lets _t turn to the shared texts.
  if (key == QLatin1String("app_title")) return QStringLiteral("Parlovance");
  for (const auto& [own, text_key] : OWN_TEXT_KEYS)
    if (key == QLatin1String(own)) return SETUP_I18N().text(locale, QLatin1String(text_key));
  return std::nullopt;
}

}  // namespace

// Built once for all supported locales. The dereferences of own_text hold because the keys come
// from "app_title" and OWN_TEXT_KEYS, which own_text knows.
const QMap<QString, QMap<QString, QString>>& QtTrayIcon::I18N() {
  static const QMap<QString, QMap<QString, QString>> table = [] {
    QMap<QString, QMap<QString, QString>> out;
    for (const char* locale : setup_i18n::SUPPORTED_LOCALES) {
      QMap<QString, QString>& own = out[QLatin1String(locale)];
      own.insert(QStringLiteral("app_title"), *own_text(QLatin1String(locale), QStringLiteral("app_title")));
      for (const auto& [key, text_key] : OWN_TEXT_KEYS)
        own.insert(QLatin1String(key), *own_text(QLatin1String(locale), QLatin1String(key)));
    }
    return out;
  }();
  return table;
}

QtTrayIcon::QtTrayIcon(TrayIconCallbacks callbacks, MenuBuild build)
    : QSystemTrayIcon(nullptr), _cb(std::move(callbacks)) {
  // Forces the shared texts to load now, so a failure surfaces at construction and not later
  // inside a slot.
  SETUP_I18N();
  if (_cb.lang.isEmpty()) _cb.lang = QStringLiteral("en");
  _main_icon = theme::taskbar_logo_icon(theme::assets_dir());
  if (_main_icon.isNull()) _main_icon = painted_disc_icon();
  setIcon(_main_icon);
  // Has to come before the tooltip and the menu, since _t reads lang.
  lang = tray_menu::normalize_lang(_cb.lang);
  // Without its provider the bubble entry could not say what it would do.
  if (!_cb.bubble_hidden_provider) _cb.bubble_toggle = nullptr;
  connect(this, &QSystemTrayIcon::messageClicked, this, &QtTrayIcon::_on_message_clicked);
  setToolTip(_t(QStringLiteral("app_title")));
  if (build == MenuBuild::now) _build_menu();
  connect(this, &QSystemTrayIcon::activated, this, &QtTrayIcon::_on_activated);
}

// The menu is created without a parent, so nothing else in the Qt object tree deletes it. Its
// submenus and action groups go with it, and deleting null is harmless if no menu was ever built.
QtTrayIcon::~QtTrayIcon() { delete menu.data(); }

void QtTrayIcon::set_status(const QString& line) {
  const QString title = _t(QStringLiteral("app_title"));
  setToolTip(line.isEmpty() ? title : title + QLatin1Char('\n') + line);
}

QString QtTrayIcon::_t(const QString& key) const {
  // Read per language: the table of every language is only for the width.
  if (auto own = own_text(lang, key)) return *own;
  return SETUP_I18N().text(lang, key);
}

// A plain click hides the menu and opens setup. A context click opens the menu, or closes it when
// it is already marked visible. Other reasons, such as a double click, are ignored.
void QtTrayIcon::_on_activated(QSystemTrayIcon::ActivationReason reason) {
  guarded("tray.activation_failed", [&] {
    if (reason == QSystemTrayIcon::Trigger) {
      if (menu) menu->hide();
      if (_cb.setup) _cb.setup();
      return;
    }
    if (reason != QSystemTrayIcon::Context) return;
    ensure_menu();
    if (_menu_visible) {
      menu->hide();
      return;
    }
    // The stylesheet changes fonts and padding, so it must be applied before sizeHint is measured
    // for the position.
    menu->ensurePolished();
    const QPoint cursor = QCursor::pos();
    const QSize hint = menu->sizeHint();
    QScreen* screen = QGuiApplication::screenAt(cursor);
    // screenAt gives null for a point outside every screen. If there is no primary screen either,
    // geometry stays empty and the position is not limited.
    if (!screen) screen = QGuiApplication::primaryScreen();
    std::optional<QRect> geometry;
    if (screen) geometry = screen->geometry();
    menu->popup(tray_menu::popup_position(cursor, hint, geometry));
    // popup returns at once, unlike exec, so the flag is set while the menu is still open.
    _menu_visible = true;
  });
}

void QtTrayIcon::show_app_message(const QString& message, int timeout, const QString& click_action) {
  // There is one pending action, so a new message replaces that of an earlier one. An empty action
  // makes a click on the message do nothing.
  _message_click_action = click_action.trimmed();
  if (!QSystemTrayIcon::isSystemTrayAvailable() || !supportsMessages()) {
    // Qt drops the balloon; the action stays pending like an unclicked one.
    diag_trace::trace_event("tray", "tray.message_unshown", {{"click_action", _message_click_action}});
  }
  showMessage(_t(QStringLiteral("app_title")), message, QSystemTrayIcon::NoIcon, timeout);
}

void QtTrayIcon::_on_message_clicked() {
  const QString action = _message_click_action.trimmed();
  // Cleared before the callback runs: a second click cannot repeat the action, and if the callback
  // shows another message, that message's action is not wiped afterwards.
  _message_click_action.clear();
  if (action.isEmpty() || !_cb.message_action) return;
  guarded("tray.message_action_failed", [&] { _cb.message_action(action); });
}

// --- menu construction ------------------------------------------------------

void QtTrayIcon::_build_menu() {
  // Copies for the lambdas below to capture by value. The page and restart entries are added only
  // when their callback is set; the quit entry is added in any case and does nothing without one.
  const auto quit = _cb.quit;
  const auto open_page = _cb.open_page;
  const auto restart = _cb.restart;

  auto* m = new _TrayMenu();
  menu = m;
  // The "QMenu#TrayMenu" rules below match by this name, so the two must stay the same.
  m->setObjectName(QStringLiteral("TrayMenu"));
  m->setTitle(_t(QStringLiteral("app_title")));
  m->setStyleSheet(theme::dropdown_menu_stylesheet(QStringLiteral("QMenu#TrayMenu"), true) +
                   theme::themed_stylesheet(QString::fromLatin1(theme::TOOLTIP_STYLESHEET)) +
                   theme::themed_stylesheet(QStringLiteral(
                       "QMenu#TrayMenu::item {min-width:0px;}"
                       "QMenu#TrayMenu::icon {margin-left:12px;}"
                       "QMenu#TrayMenu::right-arrow {image:none;width:0px;height:0px;}")));

  // The submenus are children of m and the action groups children of the submenus, so deleting the
  // main menu frees them all.
  mode_menu = new RoundedMenu(m);
  mode_menu->setTitle(_t(QStringLiteral("mode")));
  mode_menu->setIcon(theme::ink_icon(asset("navigation", "assistant.png")));
  m->addMenu(mode_menu);
  _mode_action_group = new QActionGroup(mode_menu);
  _mode_action_group->setExclusive(true);
  // Must follow the creation of the submenu and its group, since refresh_modes returns early
  // without them.
  refresh_modes();

  translation_menu = new RoundedMenu(m);
  translation_menu->setProperty("languageIcons", true);
  translation_menu->setProperty("tickBesideIcons", true);
  // setStyleSheet replaces the whole sheet, so the rules the submenu already has are put in front
  // of the new ones.
  translation_menu->setStyleSheet(
      translation_menu->styleSheet() +
      theme::themed_stylesheet(QStringLiteral("QMenu::item:checked { background:@surface_active_alt@; }")) +
      // Room for the tick left of the flags.
      QStringLiteral("QMenu::item {padding-left:%1px;} QMenu::icon {position:relative;left:%2px;}")
          .arg(13 + RoundedMenu::TICK_ROOM)
          .arg(RoundedMenu::TICK_ROOM));
  translation_menu->setTitle(_t(QStringLiteral("translation_enable")));
  translation_menu->setIcon(theme::themed_icon(asset("navigation", "translation.svg"), QStringLiteral("accent")));
  m->addMenu(translation_menu);
  _translation_action_group = new QActionGroup(translation_menu);
  _translation_action_group->setExclusive(true);
  // The first row has an empty code and stands for no translation; refresh_translation ticks it
  // when its selected code is empty.
  std::vector<translation_languages::LocalizedTarget> rows = {
      {QString(), _t(QStringLiteral("translation_none")), QString()}};
  for (auto& row : translation_languages::localized_translation_targets([this](const QString& k) { return _t(k); })) {
    rows.push_back(std::move(row));
  }
  for (const auto& row : rows) {
    QAction* action = translation_menu->addAction(row.label);
    if (!row.flag_asset.isEmpty()) action->setIcon(theme::flag_icon(asset("flags", row.flag_asset)));
    // refresh_translation compares this stored code to find the row to tick.
    action->setData(row.code);
    action->setCheckable(true);
    _translation_action_group->addAction(action);
    const QString code = row.code;
    // triggered fires for a user's choice but not for setChecked, so the ticks set by
    // refresh_translation do not call back into _select_translation.
    connect(action, &QAction::triggered, this, [this, code] { _select_translation(code); });
  }
  connect(translation_menu, &QMenu::aboutToShow, this, &QtTrayIcon::refresh_translation);
  refresh_translation();

  if (open_page) {
    for (const char* page_name : {"history", "settings"}) {
      // The page name also forms the icon file and the text key: "history" uses "history.png" and
      // "nav_history".
      const QString page = QString::fromLatin1(page_name);
      QAction* action = m->addAction(theme::ink_icon(asset("navigation", page + ".png")), _t("nav_" + page));
      connect(action, &QAction::triggered, this,
              [this, open_page, page] { guarded("tray.open_page_failed", [&] { open_page(page); }); });
    }
  }
  m->addSeparator();

  meeting_a = m->addAction(theme::ink_icon(asset("navigation", "meetings.png")), _t("meeting_menu_start"));
  connect(meeting_a, &QAction::triggered, this, [this] { _select_recording(QStringLiteral("meeting")); });
  // QMenu hides action tooltips by default, and refresh_recording explains an unavailable meeting
  // in one.
  m->setToolTipsVisible(true);
  recording_a = m->addAction(theme::ink_icon(asset("navigation", "capture_audio.png")), _t("start_recording"));
  connect(recording_a, &QAction::triggered, this, [this] { _select_recording(QStringLiteral("system_audio")); });
  dictation_a = m->addAction(theme::ink_icon(asset("navigation", "microphone.png")), _t("start_dictation"));
  // The name sent here is "dictation", while the provider reports a running dictation as "record"
  // or "ptt". recording_entries knows only the latter two.
  connect(dictation_a, &QAction::triggered, this, [this] { _select_recording(QStringLiteral("dictation")); });
  // State can change while the menu is closed, so the three entries are brought up to date at
  // every opening.
  connect(m, &QMenu::aboutToShow, this, &QtTrayIcon::refresh_recording);
  m->addSeparator();

  // After a rebuild this would still point into the old menu when no new entry is made.
  bubble_a = nullptr;
  if (_cb.bubble_toggle) {
    bubble_a = m->addAction(QString());
    connect(bubble_a, &QAction::triggered, this, [this] {
      // Asks for the state at the moment of the click instead of trusting the label: if the
      // provider says true, the callback receives false.
      guarded("tray.bubble_toggle_failed", [&] { _cb.bubble_toggle(!_cb.bubble_hidden_provider()); });
    });
    connect(m, &QMenu::aboutToShow, this, &QtTrayIcon::refresh_bubble);
    refresh_bubble();
  }
  if (restart) {
    QAction* action = m->addAction(theme::themed_icon(asset("actions", "overlay-restart.svg"), "restart_action"),
                                   _t("overlay_restart_app"));
    action->setProperty("trayTextColor", QStringLiteral("restart_action"));
    connect(action, &QAction::triggered, this, [restart] { guarded("tray.restart_failed", restart); });
  }
  close_a =
      m->addAction(theme::themed_icon(asset("actions", "overlay-quit.svg"), "quit_action"), _t("overlay_quit_app"));
  close_a->setProperty("trayTextColor", QStringLiteral("quit_action"));
  connect(close_a, &QAction::triggered, this, [quit] {
    if (quit) guarded("tray.quit_failed", quit);
  });

  // The font measured in _main_menu_width is the stylesheet's only once the menu is polished. The
  // fixed width keeps the menu from resizing when an entry switches between start and stop texts.
  m->ensurePolished();
  m->setFixedWidth(_main_menu_width());
  // A new menu starts closed, even if the one it replaces was open.
  _menu_visible = false;
  connect(m, &QMenu::aboutToHide, this, &QtTrayIcon::_on_menu_hidden);
}

// Takes the widest main menu text over all languages, adds the room around the text and applies
// the minimum width. A new main menu entry needs its key in one of the two lists, or its text is
// not counted.
int QtTrayIcon::_main_menu_width() const {
  const QFontMetrics metrics(menu->font());
  int widest = 0;
  for (const auto& table : I18N()) {
    for (const char* key : {"mode", "start_dictation", "stop_dictation", "stop_recording"}) {
      widest = std::max(widest, metrics.horizontalAdvance(table.value(key)));
    }
  }
  const auto& shared = SETUP_I18N();
  for (const QString& locale : shared.locales()) {
    const setup_i18n::LocaleTable* table = shared.table(locale);
    for (const char* key : {"translation_enable", "start_recording", "nav_history", "nav_settings",
                            "overlay_restart_app", "overlay_quit_app", "overlay_show_bubble", "overlay_hide_bubble",
                            "meeting_menu_start", "meeting_menu_stop"}) {
      shared.note_lookup(QLatin1String(key));
      widest = std::max(widest, metrics.horizontalAdvance(table->value(key, QString())));
    }
  }
  // Only the width needed every language; the menu shows one.
  interface_texts::release_embedded_languages_except(lang);
  return std::max(MAIN_MENU_MIN_WIDTH, widest + MAIN_MENU_TEXT_CHROME_WIDTH);
}

void QtTrayIcon::ensure_menu() {
  if (!menu) _build_menu();
}

void QtTrayIcon::rebuild_menu() {
  // A menu not built yet reads everything afresh at its first open.
  if (!menu) return;
  // _build_menu overwrites menu, so the old one is held here until its replacement exists.
  QPointer<_TrayMenu> old = menu;
  if (old) old->hide();
  _build_menu();
  // Deletion waits for the event loop, because a rebuild may be running inside a slot called by
  // one of the old menu's own actions.
  if (old) old->deleteLater();
}

// --- entry refresh ----------------------------------------------------------

void QtTrayIcon::refresh_recording() {
  guarded("tray.refresh_recording_failed", [&] {
    QString origin;
    bool can_start = false;
    // Without a provider origin stays empty and can_start false, which disables all three entries
    // under their start texts. If the provider throws, the lines below are skipped.
    if (_cb.recording_state_provider) std::tie(origin, can_start) = _cb.recording_state_provider();
    if (!meeting_a || !recording_a || !dictation_a) return;
    const auto e = tray_menu::recording_entries(origin, can_start, meeting_available());
    meeting_a->setText(_t(e.meeting_key));
    meeting_a->setEnabled(e.meeting_enabled);
    meeting_a->setToolTip(meeting_available() ? QString() : _t(QStringLiteral("meeting_requires_cloud")));
    dictation_a->setText(_t(e.dictation_key));
    recording_a->setText(_t(e.recording_key));
    dictation_a->setEnabled(e.dictation_enabled);
    recording_a->setEnabled(e.recording_enabled);
  });
}

void QtTrayIcon::refresh_bubble() {
  guarded("tray.refresh_bubble_failed", [&] {
    if (!bubble_a || !_cb.bubble_hidden_provider) return;
    const bool hidden = _cb.bubble_hidden_provider();
    // Icon and text name what a click will do, not the present state: a hidden bubble gets the
    // show icon and "overlay_show_bubble".
    bubble_a->setIcon(theme::themed_icon(asset("actions", hidden ? "overlay-show.svg" : "overlay-hide.svg"),
                                         QStringLiteral("text_secondary")));
    bubble_a->setText(_t(hidden ? QStringLiteral("overlay_show_bubble") : QStringLiteral("overlay_hide_bubble")));
  });
}

void QtTrayIcon::_select_recording(const QString& source) {
  // A missing callback still leads to the refresh; only one that throws skips it.
  if (_cb.recording_selected && !guarded("tray.recording_select_failed", [&] { _cb.recording_selected(source); })) {
    return;
  }
  refresh_recording();
}

void QtTrayIcon::refresh_translation() {
  guarded("tray.refresh_translation_failed", [&] {
    QString selected;
    if (_cb.translation_settings_provider) {
      const auto [enabled, target] = _cb.translation_settings_provider();
      // With translation off the target is ignored and selected stays empty, which ticks the first
      // row.
      if (enabled) selected = translation_languages::normalize_translation_target(Json(target.toStdString()));
    }
    if (!_translation_action_group) return;
    for (QAction* action : _translation_action_group->actions()) {
      action->setChecked(action->data().toString() == selected);
    }
  });
}

void QtTrayIcon::_select_translation(const QString& language_code) {
  if (_cb.translation_selected &&
      !guarded("tray.translation_select_failed", [&] { _cb.translation_selected(language_code); })) {
    return;
  }
  // Sets the ticks from the provider's answer, so a choice that was not taken over does not stay
  // ticked.
  refresh_translation();
}

void QtTrayIcon::refresh_modes() {
  if (!mode_menu) return;
  Json modes = Json::array();
  QString active;
  if (_cb.dictation_modes_provider) {
    const bool ok = guarded("tray.modes_provider_failed", [&] {
      auto [provided, provided_active] = _cb.dictation_modes_provider();
      modes = provided.is_array() ? provided : Json::array();
      active = provided_active;
    });
    if (!ok) {
      // The body may have stored the modes before it threw, so both values are reset together.
      modes = Json::array();
      active.clear();
    }
  }
  Json kept = Json::array();
  guarded("tray.modes_localize_failed", [&] {
    for (const Json& mode : dictation_modes::localize_builtin_dictation_modes(modes, Json(lang.toStdString()))) {
      const auto apps = mode.find("applications");
      // Only modes without applications are offered; a missing, null or empty list all count as
      // having none.
      if (apps == mode.end() || apps->empty() || apps->is_null()) kept.push_back(mode);
    }
  });
  QSet<QString> available;
  for (const Json& mode : kept) {
    if (!json::string_or(mode, "id").isEmpty()) available.insert(json::string_or(mode, "id"));
  }
  // If the active mode was filtered out above, the empty id remains and the "none" row gets the
  // tick.
  if (!available.contains(active)) active.clear();
  if (!mode_menu || !_mode_action_group) return;
  // clear() deletes the actions this menu owns, and a deleted action leaves its group, so old rows
  // do not pile up in _mode_action_group.
  mode_menu->clear();
  std::vector<std::pair<QString, QString>> rows = {{QString(), _t(QStringLiteral("dictation_mode_none"))}};
  for (const Json& mode : kept) {
    const QString id = json::string_or(mode, "id");
    const QString name = json::string_or(mode, "name").trimmed();
    if (!id.isEmpty() && !name.isEmpty()) rows.emplace_back(id, name);
  }
  for (const auto& [id, label] : rows) {
    QAction* action = mode_menu->addAction(label);
    action->setCheckable(true);
    action->setChecked(id == active);
    action->setData(id);
    _mode_action_group->addAction(action);
    // id = id makes the lambda's own copy, since rows is gone by the time the entry is clicked.
    connect(action, &QAction::triggered, this, [this, id = id] { _select_dictation_mode(id); });
  }
}

void QtTrayIcon::_select_dictation_mode(const QString& mode_id) {
  // No refresh follows here, unlike in the other two select methods: the exclusive group has
  // already moved the tick to the clicked row.
  if (_cb.dictation_mode_selected) {
    guarded("tray.mode_select_failed", [&] { _cb.dictation_mode_selected(mode_id); });
  }
}

}  // namespace pv
