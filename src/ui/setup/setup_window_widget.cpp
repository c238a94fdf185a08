/*
 * Builds the frameless setup window, a sidebar beside a stack of pages, and lets its contents go
 * again while it is closed. The stack starts with empty slots for most pages; show_page goes
 * through page_widget, which builds what is missing, then switches the stack, refreshes the page
 * and lights its sidebar button. Once the window has painted, timers build further pages in small
 * steps. Hiding the window retires the shell and drops the page records, and _ensure_shell must
 * run before the shell is used again, as show_page, page_widget and showEvent do. A theme change
 * swaps the shell in place under a fading snapshot. Settings, the glossary, the page workers and
 * the model operations belong to the window, so they outlast each shell.
 */
#include "ui/setup/setup_window_widget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QEasingCurve>
#include <QFileInfo>
#include <QFont>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "core/config/settings.h"
#include "core/glossary/glossary_service.h"
#include "core/settings/settings_access.h"
#include "platform/idle_resources.h"
#include "platform/keyboard_layout.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/screen_changes.h"
#include "ui/foundations/setup_constants.h"
#include "ui/foundations/theme.h"
#include "ui/foundations/window_shape.h"
#include "ui/kit/setup_components.h"
#include "ui/lists/model_buttons.h"
#include "ui/setup/setup_settings_page_widget.h"

namespace pv {

namespace {

// The content stack's order of pages.
const QStringList& STACK_ORDER() {
  // The stack is switched by widget and not by index, so this order need not match the sidebar's.
  // rebuild_for_theme also walks it to find the pages to bring back.
  static const QStringList order = {QStringLiteral("menu"),       QStringLiteral("model"),
                                    QStringLiteral("assistant"),  QStringLiteral("settings"),
                                    QStringLiteral("audio_file"), QStringLiteral("meetings"),
                                    QStringLiteral("history"),    QStringLiteral("prompt")};
  return order;
}

// After a close lets the pages go: their deferred deletes have run by then,
// and what they freed goes back to the system.
constexpr int RELEASED_HEAP_TRIM_DELAY_MS = 500;

// The pause between two steps of a page made ahead of its first visit: a
// click or a key that comes meanwhile is served between them.
constexpr int PREBUILD_STEP_GAP_MS = 40;

// The pages made ahead, in turn: the slowest first.
const QStringList& PREBUILT_PAGES() {
  // The menu comes with the shell. The prompt and assistant pages are not listed and are built
  // when first asked for.
  static const QStringList pages = {QStringLiteral("model"), QStringLiteral("settings"), QStringLiteral("history"),
                                    QStringLiteral("meetings"), QStringLiteral("audio_file")};
  return pages;
}

// Text typed into an editable, shown input and not saved yet.
bool holds_typed_text(const QWidget* window, const QWidget* input, bool modified, bool read_only, const QString& text) {
  // isVisibleTo asks whether the input would show if the window did, so the test also works while
  // the window is hidden, which is when _release_pages needs it. Inputs on a page the stack has
  // hidden do not count.
  return modified && !read_only && !text.isEmpty() && input->isVisibleTo(window) &&
         !input->property(setup_constants::TRANSIENT_INPUT).toBool();
}

}  // namespace

namespace setup_window {

// Page key to file name inside the "navigation" asset folder. A key without an entry gets a button
// with no icon.
const QMap<QString, QString>& NAV_ICON_ASSETS() {
  static const QMap<QString, QString> assets = {
      {QStringLiteral("menu"), QStringLiteral("menu.png")},
      {QStringLiteral("prompt"), QStringLiteral("spellings.png")},
      {QStringLiteral("audio_file"), QStringLiteral("audio_file.png")},
      {QStringLiteral("meetings"), QStringLiteral("meetings.png")},
      {QStringLiteral("history"), QStringLiteral("history.png")},
      {QStringLiteral("model"), QStringLiteral("model.png")},
      {QStringLiteral("assistant"), QStringLiteral("assistant.png")},
      {QStringLiteral("settings"), QStringLiteral("settings.png")},
  };
  return assets;
}

// Sidebar order from top to bottom, each page key with the translation key of its caption.
const std::vector<std::pair<QString, QString>>& NAV_PAGES() {
  static const std::vector<std::pair<QString, QString>> pages = {
      {QStringLiteral("menu"), QStringLiteral("nav_menu")},
      {QStringLiteral("assistant"), QStringLiteral("nav_assistant")},
      {QStringLiteral("prompt"), QStringLiteral("nav_spellings")},
      {QStringLiteral("audio_file"), QStringLiteral("nav_audio_file")},
      {QStringLiteral("meetings"), QStringLiteral("nav_meetings")},
      {QStringLiteral("model"), QStringLiteral("nav_model")},
      {QStringLiteral("history"), QStringLiteral("nav_history")},
      {QStringLiteral("settings"), QStringLiteral("nav_settings")},
  };
  return pages;
}

// "  History " becomes "history", and a blank name becomes "menu". Unknown names pass through
// unchanged; show_page sends those to the menu.
QString normalize_page_key(const QString& page_name) {
  const QString key = page_name.trimmed().toLower();
  return key.isEmpty() ? QStringLiteral("menu") : key;
}

}  // namespace setup_window

using namespace setup_constants;

// ---- construction ----

SetupWindowWidget::SetupWindowWidget(SettingsAccess& auth_manager, std::optional<SetupWindowHost> host,
                                     std::optional<SetupPageFactories> factories)
    : QWidget(nullptr),
      _auth_manager(auth_manager),
      _host(std::move(host)),
      _factories(factories ? std::move(*factories) : default_setup_page_factories()),
      _page_workers(std::make_unique<PageWorkers>()) {
  // The order matters: the layout reads captions through t(), which needs the language, and hands
  // the glossary service to the pages. The first page can be shown only once the stack exists.
  _init_language_state();
  _init_glossary_service();
  _init_window_chrome();
  _init_window_icons();
  _apply_stylesheet();
  _build_layout();
  _show_initial_page();
  if (_host && _host->audio_engine)
    if (SetupDeviceEngine* engine = _host->audio_engine())
      engine->connect_capture_finished(this, [this] { _schedule_audio_devices_load(); });
}

SetupWindowWidget::~SetupWindowWidget() {
  // Retired shells have no parent, so the window's own child cleanup would not reach them. Those
  // whose deferred delete has run are null in their QPointer, and deleting null does nothing.
  for (QPointer<QWidget>& shell : _retired_shells) delete shell.data();
  _retired_shells.clear();
  _audio_devices_shutdown = true;
  _dispose_global_event_filter();
  // Downloads and deletes end at their next progress report, then join.
  if (_model_operations) _model_operations->request_stop();
  // The workers are joined while the window's members still exist; the request and worker records
  // are cleared only after that.
  _page_workers->join_all();
  _audio_devices_valid_requests.clear();
  _audio_devices_owner._audio_devices_workers.clear();
}

// The code is trimmed and lowered before the lookup, so " DE " is looked up as "de". A language
// without a table falls back to English.
void SetupWindowWidget::_init_language_state() {
  _i18n = setup_i18n::build_setup_i18n_map();
  _lang = _auth_manager.settings().ui_lang.trimmed().toLower();
  if (!_i18n.table(_lang)) _lang = QStringLiteral("en");
}

// A host without a service, or one that returns null, leaves the window with an in-memory glossary
// filled from the saved rewrite pairs, so later code has one to pass on.
void SetupWindowWidget::_init_glossary_service() {
  if (_host && _host->glossary_service) _glossary_service = _host->glossary_service();
  if (!_glossary_service)
    _glossary_service =
        std::make_shared<GlossaryService>(GlossaryService::in_memory(_auth_manager.settings().prompt_rewrite_pairs));
}

void SetupWindowWidget::_init_window_chrome() {
  setWindowTitle(QStringLiteral("Parlovance"));
  resize(WINDOW_WIDTH, WINDOW_HEIGHT);
  // The flags are set before the window is first shown, because changing them on a visible window
  // hides it. The translucent background lets the corners outside the rounded shape stay clear.
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground, true);
  new RoundedWindowMask(this, setup_card_metrics::WINDOW_CORNER_RADIUS, QStringLiteral("border_app"));
}

void SetupWindowWidget::_init_window_icons() {
  const QIcon icon = _app_icon();
  if (!icon.isNull()) setWindowIcon(icon);
}

QString SetupWindowWidget::t(const QString& key) const {
  // An empty text counts as found; the map falls back to English, then the key.
  return _i18n.text(_lang, key);
}

// A packaged build uses the folder of the executable, with the first command-line argument as the
// fallback when Qt gives no path. Other builds use the source root fixed at compile time.
QString SetupWindowWidget::_runtime_root_dir() {
#ifdef PARLOVANCE_PACKAGED_BUILD
  QString exe = QCoreApplication::applicationFilePath();
  if (exe.isEmpty() && !QCoreApplication::arguments().isEmpty()) exe = QCoreApplication::arguments().first();
  return QFileInfo(exe).absoluteDir().absolutePath();
#else
  return QStringLiteral(PARLOVANCE_SOURCE_ROOT);
#endif
}

QString SetupWindowWidget::_asset_path(const QStringList& parts) {
  // The assets are embedded; their folder stands where the runtime root's
  // "assets" folder would be.
  QString path = theme::assets_dir();
  // The parts {"navigation", "menu.png"} give "/navigation/menu.png" after the assets folder.
  for (const QString& part : parts) path += QLatin1Char('/') + part;
  return path;
}

QIcon SetupWindowWidget::_app_icon() { return theme::taskbar_logo_icon(theme::assets_dir()); }

void SetupWindowWidget::set_window_icon(const QIcon& icon) { setWindowIcon(icon); }

void SetupWindowWidget::raise_and_activate() {
  raise();
  activateWindow();
}

SetupSettingsPage* SetupWindowWidget::settings_page() { return _settings_page.data(); }

// Like the history, meetings and assistant getters, this looks the page up without building it, so
// it returns null until the page has been made.
SetupAudioFilePage* SetupWindowWidget::audio_file_page() {
  const SetupPage* page = _page(QStringLiteral("audio_file"));
  return page ? page->audio_file_page : nullptr;
}

SetupHistoryPage* SetupWindowWidget::history_page() {
  const SetupPage* page = _page(QStringLiteral("history"));
  return page ? page->history_page : nullptr;
}

SetupMeetingsPage* SetupWindowWidget::meetings_page() {
  const SetupPage* page = _page(QStringLiteral("meetings"));
  return page ? page->meetings_page : nullptr;
}

SetupAssistantPage* SetupWindowWidget::assistant_page() {
  const SetupPage* page = _page(QStringLiteral("assistant"));
  return page ? page->assistant_page : nullptr;
}

// The search goes through all descendants, so a dialog opened from within a page counts too, as
// long as its parent chain leads to the window.
bool SetupWindowWidget::has_visible_dialog() const {
  for (const QDialog* dialog : findChildren<QDialog*>())
    if (dialog->isVisible()) return true;
  return false;
}

// A record counts only while its widget lives. SetupPage carries plain pointers to the page, so
// the guarded pointer in _page_widgets is checked before the record is handed out.
const SetupPage* SetupWindowWidget::_page(const QString& key) const {
  auto it = _pages.find(key);
  if (it == _pages.end()) return nullptr;
  auto widget = _page_widgets.find(key);
  if (widget == _page_widgets.end() || !widget->second) return nullptr;
  return &it->second;
}

// The menu, settings and model pages come from the settings page object and have no record in
// _pages, so each is asked about there. The menu exists as soon as that object does.
bool SetupWindowWidget::page_built(const QString& key) const {
  if (key == QLatin1String("menu")) return _settings_page;
  if (key == QLatin1String("settings")) return _settings_page && _settings_page->settings_tab_built();
  if (key == QLatin1String("model")) return _settings_page && _settings_page->model_tab_built();
  return _pages.contains(key);
}

// Unlike page_built, this makes the page if needed, and the shell before it. An unknown key has no
// slot and gives null.
QWidget* SetupWindowWidget::page_widget(const QString& key) {
  _ensure_shell();
  if (key == QLatin1String("menu")) return _tab_settings.data();
  if (key == QLatin1String("settings")) {
    _ensure_settings_tab();
    return _tab_app_settings.data();
  }
  if (key == QLatin1String("model")) {
    if (_settings_page) _settings_page->ensure_model_tab();
    return _tab_model.data();
  }
  _ensure_page(key);
  auto it = _page_widgets.find(key);
  return it == _page_widgets.end() ? nullptr : it->second.data();
}

// ---- shell ----

void SetupWindowWidget::_build_layout() {
  _root_layout = new QVBoxLayout(this);
  // Without a constraint the layout does not force a minimum size on the window, so
  // prepare_initial_size can make it smaller than its contents ask for.
  _root_layout->setSizeConstraint(QLayout::SetNoConstraint);
  _root_layout->setContentsMargins(0, 0, 0, 0);
  _root_layout->setSpacing(0);
  _root_layout->addWidget(_build_shell());
}

// Everything replaceable sits under this one widget, the first item of the root layout.
// _retire_shell relies on that to take it all out in one move.
QWidget* SetupWindowWidget::_build_shell() {
  auto* shell = new QWidget(this);
  shell->setObjectName(QStringLiteral("MainWrapper"));
  shell->setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QHBoxLayout(shell);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(_build_sidebar(), 0);
  layout->addWidget(_build_content_area(), 1);
  return shell;
}

QWidget* SetupWindowWidget::_build_sidebar() {
  auto* sidebar = new QWidget;
  sidebar->setObjectName(QStringLiteral("Sidebar"));
  sidebar->setAttribute(Qt::WA_StyledBackground, true);
  sidebar->setFixedWidth(SIDEBAR_WIDTH);
  auto* layout = new QVBoxLayout(sidebar);
  // Title and footer add the inset back in their own margins: (18 - SIDEBAR_NAV_INSET) +
  // SIDEBAR_NAV_INSET puts them 18 pixels from the edge, while the navigation buttons start
  // further left by the inset.
  layout->setContentsMargins(18 - SIDEBAR_NAV_INSET, 18, 8, 18);
  layout->setSpacing(12);

  _title_row = new QWidget(sidebar);
  _title_row->setAttribute(Qt::WA_StyledBackground, true);
  auto* title_layout = new QHBoxLayout(_title_row);
  title_layout->setContentsMargins(SIDEBAR_NAV_INSET, 0, 0, 0);
  title_layout->setSpacing(8);
  auto* logo = new QLabel(_title_row);
  logo->setObjectName(QStringLiteral("AppTitleLogo"));
  logo->setFixedSize(APP_TITLE_LOGO_SIZE, APP_TITLE_LOGO_SIZE);
  logo->setPixmap(
      theme::file_icon(theme::logo_path(theme::assets_dir())).pixmap(APP_TITLE_LOGO_SIZE, APP_TITLE_LOGO_SIZE));
  auto* title = new QLabel(QStringLiteral("Parlovance"), _title_row);
  title->setObjectName(QStringLiteral("AppTitle"));
  title_layout->addWidget(logo, 0, Qt::AlignVCenter);
  title_layout->addWidget(title, 0, Qt::AlignVCenter);
  title_layout->addStretch(1);

  // The buttons are made first and laid out below from _nav_buttons, which keeps the order they
  // were added in. They have no parent until the layout takes them.
  for (const auto& [key, text_key] : setup_window::NAV_PAGES()) _create_nav_button(key, t(text_key));

  // The mandatory-update lock disables this area as a whole, title row included. The footer is
  // kept outside it so that the update button still works under the lock.
  _navigation_area = new QWidget(sidebar);
  _navigation_area->setAttribute(Qt::WA_StyledBackground, true);
  _navigation_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* nav_layout = new QVBoxLayout(_navigation_area);
  nav_layout->setContentsMargins(0, 0, 0, 0);
  nav_layout->setSpacing(0);
  nav_layout->addWidget(_title_row);
  nav_layout->addItem(new QSpacerItem(0, 30, QSizePolicy::Minimum, QSizePolicy::Preferred));
  bool first = true;
  for (const auto& [key, button] : _nav_buttons) {
    if (!first) nav_layout->addItem(new QSpacerItem(0, 12, QSizePolicy::Minimum, QSizePolicy::Preferred));
    first = false;
    nav_layout->addWidget(button);
  }
  nav_layout->addStretch(1);

  _update_button = new IconActionButton(sidebar);
  _update_button->setCursor(Qt::PointingHandCursor);
  _update_button->setFocusPolicy(Qt::NoFocus);
  connect(_update_button, &QPushButton::clicked, this, [this] { _request_update_install(); });
  // The button and both notices start hidden. _refresh_update_button decides which of them show,
  // so it has to run after a shell is rebuilt.
  _update_button->hide();
  _update_required_label = new QLabel(t(QStringLiteral("update_required_label")), sidebar);
  _update_required_label->setObjectName(QStringLiteral("UpdateRequiredLabel"));
  _update_required_label->setWordWrap(true);
  _update_required_label->hide();
  _update_unavailable_label = new QLabel(t(QStringLiteral("update_no_installer")), sidebar);
  _update_unavailable_label->setObjectName(QStringLiteral("UpdateUnavailableLabel"));
  _update_unavailable_label->setWordWrap(true);
  _update_unavailable_label->hide();

  auto* footer = new QWidget(sidebar);
  footer->setAttribute(Qt::WA_StyledBackground, true);
  footer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* footer_layout = new QHBoxLayout(footer);
  footer_layout->setContentsMargins(SIDEBAR_NAV_INSET, 0, 0, 0);
  footer_layout->setSpacing(8);
  footer_layout->addWidget(_update_button, 0, Qt::AlignLeft | Qt::AlignVCenter);
  footer_layout->addWidget(_update_required_label, 1, Qt::AlignVCenter);
  footer_layout->addWidget(_update_unavailable_label, 1, Qt::AlignVCenter);

  layout->addWidget(_navigation_area, 1);
  layout->addWidget(footer, 0, Qt::AlignBottom);
  return sidebar;
}

QWidget* SetupWindowWidget::_build_content_area() {
  _content_widget = new QWidget;
  _content_widget->setObjectName(QStringLiteral("ContentArea"));
  auto* layout = new QVBoxLayout(_content_widget);
  layout->setContentsMargins(0, 20, CONTENT_FLOOR_GAP, CONTENT_FLOOR_GAP);
  layout->setSpacing(14);
  QHBoxLayout* controls = _build_window_controls();
  // The right margin adds up with the one of the outer layout: CONTENT_FLOOR_GAP + (24 -
  // CONTENT_FLOOR_GAP) leaves the window buttons 24 pixels from the edge.
  controls->setContentsMargins(0, 0, 24 - CONTENT_FLOOR_GAP, 0);
  layout->addLayout(controls);
  // This call creates _content_stack, so it must come before the lines that use the stack.
  _init_content_pages();
  // The width hint is ignored, so a wide page takes the room there is instead of asking for more.
  _content_stack->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* floor = new QWidget(_content_widget);
  floor->setObjectName(QStringLiteral("ContentFloor"));
  floor->setAttribute(Qt::WA_StyledBackground, true);
  auto* floor_layout = new QVBoxLayout(floor);
  // One pixel of the floor stays uncovered around the stack.
  floor_layout->setContentsMargins(1, 1, 1, 1);
  floor_layout->setSpacing(0);
  floor_layout->addWidget(_content_stack, 1);
  layout->addWidget(floor, 1);
  return _content_widget;
}

QHBoxLayout* SetupWindowWidget::_build_window_controls() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addStretch(1);
  _minimize_button = new QPushButton(QString());
  _minimize_button->setObjectName(QStringLiteral("WindowCtrlButton"));
  _minimize_button->setCursor(Qt::PointingHandCursor);
  _minimize_button->setFocusPolicy(Qt::NoFocus);
  _minimize_button->setFixedSize(30, 30);
  _minimize_button->setIcon(_make_window_control_icon(QStringLiteral("minimize")));
  _minimize_button->setIconSize(QSize(10, 10));
  connect(_minimize_button, &QPushButton::clicked, this, &QWidget::showMinimized);
  row->addWidget(_minimize_button, 0, Qt::AlignRight | Qt::AlignTop);
  auto* close = new ThemedCloseButton(QStringLiteral("WindowCloseButton"));
  _close_button = close;
  // The button hides the window and does not close it, so hideEvent runs and closeEvent does not.
  // The hide is not spontaneous, which is what starts the release of the pages.
  connect(close, &QPushButton::clicked, this, &QWidget::hide);
  row->addWidget(close, 0, Qt::AlignRight | Qt::AlignTop);
  return row;
}

// An empty colour means the theme's tertiary text colour at the time of the call, so the icon has
// to be made again for a new theme; rebuilding the shell does that.
QIcon SetupWindowWidget::_make_window_control_icon(const QString& kind, const QString& color, int size) {
  const QColor ink =
      theme::parse_color_text(color.isEmpty() ? theme::theme_color(QStringLiteral("text_tertiary")) : color);
  auto glyph = [&] {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ink, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (kind == QLatin1String("minimize")) {
      // For size 10 the line runs from x 2 to x 8 at y 5. A kind other than "minimize" gives a
      // transparent picture.
      const int y = static_cast<int>(size * 0.5);
      painter.drawLine(QPoint(static_cast<int>(size * 0.2), y), QPoint(static_cast<int>(size * 0.8), y));
    }
    painter.end();
    return pixmap;
  };
  QIcon icon;
  // All three modes get the same drawing, so Qt does not derive a tinted one for the selected
  // state.
  icon.addPixmap(glyph(), QIcon::Normal, QIcon::Off);
  icon.addPixmap(glyph(), QIcon::Active, QIcon::Off);
  icon.addPixmap(glyph(), QIcon::Selected, QIcon::Off);
  return icon;
}

// ---- pages ----

SetupPageContext SetupWindowWidget::_page_context() {
  SetupPageContext context;
  context.parent = this;
  context.settings = &_auth_manager;
  static const SetupWindowHost no_host;
  context.host = _host ? &*_host : &no_host;
  context.glossary_service = _glossary_service;
  context.workers = _page_workers.get();
  context.translate = [this](const QString& key) { return t(key); };
  context.localized_values = [this](const QString& key) { return setup_i18n::localized_values(_i18n, key); };
  context.set_uniform_localized_label_height = [this](QLabel* label, int width, const QStringList& keys) {
    setup_i18n::set_uniform_localized_label_height(_i18n, label, width, keys);
  };
  // Without a controller the context still gets callable functions: saving modes reports false,
  // the history settings are written straight to the local settings, and syncing the prompt
  // profile does nothing.
  const bool controller = _host && _host->has_controller;
  if (controller && _host->apply_dictation_modes)
    context.save_modes = _host->apply_dictation_modes;
  else
    context.save_modes = [](const Json&, const QString&) { return false; };
  // The host is checked at each call here, while the choices around it are made once, when the
  // context is built. A meeting that cannot be started gives false.
  context.start_meeting = [this]() -> Json {
    if (!_host || !_host->has_controller || !_host->start_meeting_from_ui) return false;
    return _host->start_meeting_from_ui();
  };
  context.export_format = [this] { return _auth_manager.settings().meeting_export_format; };
  if (controller && _host->apply_history_settings)
    context.apply_history_settings = _host->apply_history_settings;
  else
    context.apply_history_settings = [this](bool enabled, int days) { _apply_history_settings_locally(enabled, days); };
  if (controller && _host->apply_history_playback_rate)
    context.apply_history_playback_rate = _host->apply_history_playback_rate;
  else
    context.apply_history_playback_rate = [this](double rate) { _apply_history_playback_rate_locally(rate); };
  if (controller && _host->sync_active_prompt_profile)
    context.sync_active_prompt_profile = _host->sync_active_prompt_profile;
  else
    context.sync_active_prompt_profile = [] {};
  return context;
}

void SetupWindowWidget::_init_content_pages() {
  // A missing host is replaced by an empty one, so the lines below need to test only the single
  // functions.
  const SetupWindowHost host = _host ? *_host : SetupWindowHost{};
  SetupSettingsPageArgs args;
  args.auth_manager = &_auth_manager;
  args.history_service = host.history_service ? host.history_service() : nullptr;
  args.audio_engine = host.audio_engine ? host.audio_engine() : nullptr;
  // This points into _host itself and not into the local copy, which ends with this method.
  args.model_api = _host && _host->has_controller ? &*_host : nullptr;
  args.hotkey_controller = host.hotkey_controller ? host.hotkey_controller() : nullptr;
  args.apply_settings = host.apply_settings;
  // Missing apply functions are replaced by ones that return false, and missing report functions
  // by empty ones, so these members are always callable.
  args.apply_local_compute_settings =
      host.apply_local_compute_settings
          ? host.apply_local_compute_settings
          : std::function<bool(const QString&, int)>([](const QString&, int) { return false; });
  args.apply_model_source = host.apply_model_source
                                ? host.apply_model_source
                                : std::function<bool(const QString&)>([](const QString&) { return false; });
  args.report_connectivity_success = host.report_connectivity_success
                                         ? host.report_connectivity_success
                                         : std::function<void(const QString&)>([](const QString&) {});
  args.report_connectivity_failure = host.report_connectivity_failure
                                         ? host.report_connectivity_failure
                                         : std::function<void(const QString&, const QString&, const QString&)>(
                                               [](const QString&, const QString&, const QString&) {});
  args.translate = [this](const QString& key) { return t(key); };
  args.localized_values = [this](const QString& key) { return setup_i18n::localized_values(_i18n, key); };
  args.asset_path = [](const QStringList& parts) { return _asset_path(parts); };
  args.runtime_root_dir = [] { return _runtime_root_dir(); };
  args.refresh_audio_devices = [this](const QString& source) { _refresh_audio_devices_for_combo(source); };
  args.workers = _page_workers.get();
  // Made on the first build and kept for later ones, so a shell rebuilt for a theme gets the same
  // operation state and does not lose sight of a running download. resume runs only that first
  // time.
  if (!_model_operations) {
    _model_operations =
        _host && _host->model_operations ? _host->model_operations : std::make_shared<ModelOperationState>();
    _model_operations->resume();
  }
  args.model_operations = _model_operations;
  args.settings_tab = _factories.settings_tab;
  args.model_tab = _factories.model_tab;
  // The settings page object is a child of the window, while its three tabs are put into the stack
  // separately below.
  auto* settings = new SetupSettingsPageWidget(std::move(args), this);
  _settings_page = settings;
  _tab_settings = settings->tab_settings;
  _tab_app_settings = settings->tab_app_settings;
  _tab_model = settings->tab_model;
  if (_host && _host->has_controller) {
    connect(settings, &SetupSettingsPageWidget::themeChanged, this, [this] {
      // The delay lets the page return from its own signal before the host changes the theme. The
      // host is tested again when the timer fires.
      QTimer::singleShot(16, this, [this] {
        if (_host && _host->apply_ui_theme) _host->apply_ui_theme(true);
      });
    });
  }

  // The other pages hold a slot each, in sidebar order of the stack, and
  // are built into it when first shown or asked for.
  _pages.clear();
  // Records of an earlier shell are dropped here, so _ensure_page sees the new slots as not built.
  _page_widgets.clear();
  _content_stack = new QStackedWidget;
  _content_stack->setObjectName(QStringLiteral("ContentStack"));
  // Empty widgets hold the places of the pages still to be built. Their entry in _page_widgets,
  // without one in _pages, is what marks a page as known but not made.
  for (const QString& key : STACK_ORDER()) {
    if (key == QLatin1String("menu")) {
      _content_stack->addWidget(_tab_settings);
    } else if (key == QLatin1String("model")) {
      _content_stack->addWidget(_tab_model);
    } else if (key == QLatin1String("settings")) {
      _content_stack->addWidget(_tab_app_settings);
    } else {
      auto* slot = new QWidget;
      _page_widgets[key] = slot;
      _content_stack->addWidget(slot);
    }
  }
}

void SetupWindowWidget::_ensure_settings_tab() {
  // A tab built already leaves the loaded flag alone, so repeated calls do not cause the devices
  // to be loaded again.
  if (!_settings_page || _settings_page->settings_tab_built()) return;
  _settings_page->ensure_settings_tab();
  // New device lists: the catalogue goes into them afresh.
  _audio_devices_loaded = false;
}

void SetupWindowWidget::_ensure_page(const QString& key) {
  // Building happens once per shell. The key must have a live slot, so unknown keys end at the
  // next check without leaving a record.
  if (_pages.contains(key) || !_content_stack) return;
  auto slot = _page_widgets.find(key);
  if (slot == _page_widgets.end() || !slot->second) return;
  SetupPage page;
  if (auto it = _factories.pages.find(key); it != _factories.pages.end() && it->second)
    page = it->second(_page_context());
  if (page.widget) {
    QWidget* placeholder = slot->second;
    // The page goes in at the placeholder's index before the placeholder comes out, so the order
    // of the stack is kept. The slot pointer is then moved to the page, since the placeholder is
    // deleted.
    const int index = _content_stack->indexOf(placeholder);
    _content_stack->insertWidget(index, page.widget);
    _content_stack->removeWidget(placeholder);
    delete placeholder;
    slot->second = page.widget;
  } else {
    page.widget = slot->second;  // a key without a factory keeps its empty slot
  }
  // Stored last, once the slot points to the final widget, because _page needs both entries.
  _pages[key] = std::move(page);
}

// Used when no controller takes the change. A missing retention is stored as 0, and the change is
// saved at once.
void SetupWindowWidget::_apply_history_settings_locally(bool enabled, std::optional<int> retention_days) {
  _auth_manager.update_settings([&](AppSettings& settings) {
    settings.history_enabled = enabled;
    settings.history_retention_days = retention_days.value_or(0);
  });
  _auth_manager.save_settings();
}

void SetupWindowWidget::_apply_history_playback_rate_locally(double rate) {
  _auth_manager.update_settings([&](AppSettings& settings) {
    // The rate goes through the settings' own normaliser before it is stored.
    settings.history_playback_rate = settings::normalize_history_playback_rate(Json(rate));
  });
  _auth_manager.save_settings();
}

// ---- navigation ----

QPushButton* SetupWindowWidget::_create_nav_button(const QString& kind, const QString& text) {
  auto* button = new NavigationButton(text);
  button->setObjectName(QStringLiteral("NavButton"));
  // A dynamic property that _set_nav_button_active changes later; it starts false until a page is
  // shown.
  button->setProperty("active", false);
  const QString file = setup_window::NAV_ICON_ASSETS().value(kind);
  if (!file.isEmpty()) {
    const QString path = _asset_path({QStringLiteral("navigation"), file});
    if (QFileInfo::exists(path)) {
      button->setIcon(theme::ink_icon(path));
      button->setIconSize(setup_window::NAV_ICON_SIZE);
    }
  }
  button->setCursor(Qt::PointingHandCursor);
  button->setMinimumHeight(36);
  button->setMaximumHeight(52);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  connect(button, &QPushButton::clicked, this, [this, kind](bool) { show_page(kind); });
  // A kind that has a button already gets the new one in its old place, so the order stays and no
  // key appears twice.
  for (auto& entry : _nav_buttons)
    if (entry.first == kind) {
      entry.second = button;
      return button;
    }
  _nav_buttons.emplace_back(kind, button);
  return button;
}

void SetupWindowWidget::_set_nav_button_active(QPushButton* button, bool active) {
  button->setProperty("active", active);
  // Qt does not apply style sheet rules again when a dynamic property changes. Taking the style
  // off and putting it back makes the new "active" value count.
  button->style()->unpolish(button);
  button->style()->polish(button);
  button->update();
}

void SetupWindowWidget::_show_initial_page() { show_page(QStringLiteral("menu")); }

// Works through the page record, so it does nothing when the history page is not built or offers
// no such function.
void SetupWindowWidget::_release_history_audio_source() {
  if (const SetupPage* page = _page(QStringLiteral("history")); page && page->release_audio_source)
    page->release_audio_source();
}

void SetupWindowWidget::show_page(const QString& page_name) {
  // The shell has to exist before the stack and the buttons are touched, since a closed window may
  // have let them go.
  _ensure_shell();
  QString key = setup_window::normalize_page_key(page_name);
  // Under the lock the request is dropped whole: the page, the buttons and _current_page stay as
  // they are.
  if (_blocking_ui_locked) return;
  // Only leaving the history releases its audio source; showing it again while it is current keeps
  // it.
  if (_current_page == QLatin1String("history") && key != QLatin1String("history")) _release_history_audio_source();
  static const QStringList keyed = {
      QStringLiteral("prompt"), QStringLiteral("audio_file"), QStringLiteral("meetings"), QStringLiteral("history"),
      QStringLiteral("model"),  QStringLiteral("assistant"),  QStringLiteral("settings")};
  if (keyed.contains(key)) {
    // page_widget builds a missing page, so the refresh that follows finds it there.
    if (QWidget* widget = page_widget(key); widget && _content_stack) _content_stack->setCurrentWidget(widget);
    if (key == QLatin1String("settings")) {
      if (_settings_page) _settings_page->refresh_settings_tab();
      _schedule_audio_devices_load();
    } else if (key == QLatin1String("model")) {
      if (_settings_page) _settings_page->_refresh_model_source_controls();
    } else if (const SetupPage* page = _page(key); page && page->refresh) {
      page->refresh();
    }
  } else {
    // Unknown names end here too: "foo" is rewritten to "menu", so _current_page and the lit
    // button agree with what the stack shows.
    key = QStringLiteral("menu");
    if (_tab_settings && _content_stack) _content_stack->setCurrentWidget(_tab_settings);
    if (_settings_page) _settings_page->refresh_usage_for_view();
  }
  _current_page = key;
  for (const auto& [kind, button] : _nav_buttons)
    if (button) _set_nav_button_active(button, kind == key);
}

// A provider replaces the screen lookup in prepare_initial_size. It may return no value to say
// that there is no usable area yet.
void SetupWindowWidget::set_available_geometry_provider(std::function<std::optional<QRect>()> provider) {
  _available_geometry = std::move(provider);
}

// Fits the window once. The flag is set only after a real fit, so a later show tries again if no
// screen had room.
void SetupWindowWidget::prepare_initial_size() {
  if (_initial_size_prepared) return;
  const std::optional<QRect> available = _available_geometry
                                             ? _available_geometry()
                                             : screen_changes::usable_area(screen_changes::screen_with_area(screen()));
  // No screen with room yet: the window keeps its size and is fitted once
  // one has some.
  if (!available || available->isEmpty()) return;
  // At least 16 pixels of the available size are left free: on an area 800 wide the window is at
  // most 784 wide, or WINDOW_WIDTH if that is less.
  resize(std::min(WINDOW_WIDTH, available->width() - 16), std::min(WINDOW_HEIGHT, available->height() - 16));
  _initial_size_prepared = true;
}

bool SetupWindowWidget::_is_window_drag_area(const QPoint& global_pos) const {
  const QPoint local = mapFromGlobal(global_pos);
  QWidget* child = childAt(local);
  // The window buttons lie within the draggable strip, so they are ruled out first, together with
  // anything inside them.
  if (child && ((_minimize_button && (child == _minimize_button || _minimize_button->isAncestorOf(child))) ||
                (_close_button && (child == _close_button || _close_button->isAncestorOf(child)))))
    return false;
  if (_title_row) {
    const QRect rect(_title_row->mapTo(this, QPoint(0, 0)), _title_row->size());
    if (rect.contains(local)) return true;
  }
  if (_content_widget) {
    const QPoint in_content = _content_widget->mapFrom(this, local);
    // The strip is the top of the content area: a y of 52 still drags, 53 does not.
    if (_content_widget->rect().contains(in_content) && in_content.y() <= 52) return true;
  }
  return false;
}

// ---- window events ----

void SetupWindowWidget::mousePressEvent(QMouseEvent* event) {
  // Taking the focus moves it away from an input, so a click on bare window ends the typing there.
  setFocus();
  const QPoint global = event->globalPosition().toPoint();
  if (event->button() == Qt::LeftButton && _is_window_drag_area(global)) {
    // The window system carries out the move. Where it refuses, the press goes on to the base
    // class as an ordinary click.
    if (QWindow* handle = windowHandle(); handle && handle->startSystemMove()) {
      event->accept();
      return;
    }
  }
  QWidget::mousePressEvent(event);
}

// Undoes what closing shut down: the shutdown flags are cleared and the workers reopened before
// the event filter is synced and any device load is asked for. The shell comes first, as the rest
// works on its widgets.
void SetupWindowWidget::showEvent(QShowEvent* event) {
  _ensure_shell();
  prepare_initial_size();
  _audio_devices_shutdown = false;
  _global_event_filter_shutdown = false;
  _page_workers->reopen();
  _sync_global_event_filter();
  QWidget::showEvent(event);
  // Devices are loaded on opening only when the settings tab is the page in view; otherwise
  // show_page asks for them on a visit.
  if (_content_stack && _tab_app_settings && _content_stack->currentWidget() == _tab_app_settings)
    _schedule_audio_devices_load();
}

void SetupWindowWidget::hideEvent(QHideEvent* event) {
  // Open sources of the filter are dismissed before the sync, and both happen before the base
  // class handles the hide.
  _dismiss_global_event_filter_sources();
  _sync_global_event_filter();
  QWidget::hideEvent(event);
  // Closed, not minimised: the pages go once the hide's own events (the
  // focus leaving an input, which may save it) have run.
  if (!event->spontaneous()) QTimer::singleShot(0, this, [this] { _release_pages(); });
}

void SetupWindowWidget::closeEvent(QCloseEvent* event) {
  _audio_devices_shutdown = true;
  // With the list emptied, no request still under way counts as valid, and the timers for their
  // timeouts are stopped below.
  _audio_devices_valid_requests.clear();
  // Null entries are skipped. Each timer is stopped at once, as its deletion waits for the event
  // loop, and the map is emptied after the walk.
  for (auto& [id, timer] : _audio_devices_owner._audio_devices_timeout_timers) {
    if (!timer) continue;
    timer->stop();
    timer->deleteLater();
  }
  _audio_devices_owner._audio_devices_timeout_timers.clear();
  _audio_devices_pending_force = false;
  _audio_devices_pending_reason.clear();
  _dismiss_global_event_filter_sources();
  _dispose_global_event_filter();
  // The history page must still have its record here, since its release function is found through
  // it.
  _release_history_audio_source();
  QWidget::closeEvent(event);
}

bool SetupWindowWidget::event(QEvent* event) {
  // The window is about to be deleted from the event loop, so device loading and the filter are
  // shut down while it is still whole.
  if (event->type() == QEvent::DeferredDelete) {
    _audio_devices_shutdown = true;
    _dispose_global_event_filter();
  }
  // For a deferred delete the base call destroys the window. The conditions below therefore test
  // the event type before they read any member, and that order must stay.
  const bool handled = QWidget::event(event);
  // The settings tab takes longest to build of all pages: once the window
  // has painted, it is built while the user reads, not at the first click.
  if (event->type() == QEvent::UpdateRequest && !_settings_tab_prebuild_scheduled && isVisible() &&
      !page_built(QStringLiteral("settings"))) {
    // Set before the timer is started, so further paints do not queue the work again.
    // _release_pages clears it for the next opening.
    _settings_tab_prebuild_scheduled = true;
    QTimer::singleShot(0, this, [this] {
      if (isVisible()) _ensure_settings_tab();
    });
  }
  if (event->type() == QEvent::UpdateRequest && !_pages_prebuild_scheduled && isVisible()) {
    // Marks the chain of steps as started, so one chain runs per opening of a rebuilt shell.
    _pages_prebuild_scheduled = true;
    // Counted from the end of the opening's own work.
    QTimer::singleShot(0, this, [this] { _prebuild_page_step(0, 0); });
  }
  return handled;
}

// The pages a first click would wait for are made while the user reads,
// one after another, in steps that each leave the event loop free before
// the next: the page made (the Models page in two parts, its controls and
// then their contents), then filled with what its first visit shows, then
// styled and laid out, then drawn once off screen (its fonts' glyphs and
// the style's pictures are loaded then). A first visit is then only its
// layout and paint.
void SetupWindowWidget::_prebuild_page_step(int index, int step) {
  // Each step is a new timer and not a nested call, so the stack does not grow. A history page
  // takes steps 0 to 3, at least 4 x 40 = 160 ms, before the next page begins.
  QTimer::singleShot(PREBUILD_STEP_GAP_MS, this, [this, index, step] {
    const QStringList& keys = PREBUILT_PAGES();
    // Hiding the window ends the chain, as does the end of the list; nothing further is scheduled.
    if (!isVisible() || !_settings_page || index >= keys.size()) return;
    const QString& key = keys[index];
    if (step == 0) {
      if (key == QLatin1String("model")) {
        // False means that parts are still to come, so step 0 is repeated after another gap until
        // the tab is complete.
        if (!_settings_page->build_model_tab_part()) {
          _prebuild_page_step(index, 0);
          return;
        }
      } else {
        page_widget(key);
      }
      _prebuild_page_step(index, 1);
      return;
    }
    QWidget* page = page_widget(key);
    // Visited meanwhile: its visit made the rest.
    if (!page || page->isVisible()) {
      _prebuild_page_step(index + 1, 0);
      return;
    }
    if (step == 1) {
      // The settings and model pages have no record in _pages, so this step passes over them, as
      // it does over pages without a fill function.
      if (const SetupPage* made = _page(key); made && made->fill_ahead) made->fill_ahead();
    } else if (step == 2) {
      // As the stack will place it.
      if (_content_stack) page->setGeometry(_content_stack->contentsRect());
      page->ensurePolished();
      if (QLayout* layout = page->layout()) layout->activate();
    } else {
      // The picture is thrown away; drawing it is what loads the caches.
      QPixmap canvas(page->size());
      canvas.fill(Qt::transparent);
      page->render(&canvas);
      _prebuild_page_step(index + 1, 0);
      return;
    }
    _prebuild_page_step(index, step + 1);
  });
}

// ---- pages let go while closed ----

void SetupWindowWidget::_retire_shell() {
  if (QLayoutItem* item = _root_layout->itemAt(0); item && item->widget()) {
    QWidget* old_shell = item->widget();
    _root_layout->removeWidget(old_shell);
    // Without its parent the shell is hidden and no longer among the window's children, so
    // searches such as findChildren do not meet old widgets.
    old_shell->setParent(nullptr);
    old_shell->deleteLater();
    // Shells deleted since the last call are dropped from the list, which would otherwise grow
    // with each theme change.
    std::erase_if(_retired_shells, [](const QPointer<QWidget>& shell) { return shell.isNull(); });
    _retired_shells.emplace_back(old_shell);
  }
  // Pages that were not in the shell (built as the window's children).
  for (auto& [key, widget] : _page_widgets)
    if (widget && widget->parent() == this) widget->deleteLater();
  // The entries point to buttons of the old shell. The next sidebar lays out whatever this list
  // holds, so it must start empty.
  _nav_buttons.clear();
  _audio_devices_loaded = false;
}

// The three input classes keep their modified flag in different places, so each is searched for by
// itself. Text set by code resets that flag in Qt, so only edits made afterwards count.
bool SetupWindowWidget::_holds_unsaved_input() const {
  for (const QLineEdit* input : findChildren<QLineEdit*>())
    if (holds_typed_text(this, input, input->isModified(), input->isReadOnly(), input->text())) return true;
  for (const QPlainTextEdit* input : findChildren<QPlainTextEdit*>())
    if (holds_typed_text(this, input, input->document()->isModified(), input->isReadOnly(), input->toPlainText()))
      return true;
  for (const QTextEdit* input : findChildren<QTextEdit*>())
    if (holds_typed_text(this, input, input->document()->isModified(), input->isReadOnly(), input->toPlainText()))
      return true;
  return false;
}

void SetupWindowWidget::_release_pages() {
  // Runs from a timer after the hide, so everything is asked again: a window reopened meanwhile
  // keeps its pages, as does one that is locked, has a dialog open or holds typed text. A second
  // call finds the pages released and returns.
  if (_pages_released || isVisible() || _blocking_ui_locked || has_visible_dialog() || _holds_unsaved_input()) return;
  // This must come before the records are cleared, because the history page's release function is
  // reached through them.
  _release_history_audio_source();
  // Qt's pixmap cache keeps the text key of every pixmap put in it, even
  // once cleared (Qt 6.4 erases the keys only when asked for again). The
  // retired pages, restyled as they leave the window, would put in a key
  // for each icon they size, one small block pinning a page each once the
  // pages are freed: with no room in the cache, they keep none.
  const int pixmap_cache_limit = QPixmapCache::cacheLimit();
  QPixmapCache::setCacheLimit(0);
  _retire_shell();
  _pages.clear();
  _page_widgets.clear();
  _settings_tab_prebuild_scheduled = false;
  _pages_prebuild_scheduled = false;
  // The next shell opens on the menu, the first page put into the stack, and _ensure_shell lights
  // the button that matches this value.
  _current_page = QStringLiteral("menu");
  _pages_released = true;
  // What Qt keeps for a window shown once goes too: the native window with
  // its backing store, the parsed style sheet and the cached pixmaps. The
  // next opening makes them again with the shell.
  destroy(true, true);
  setStyleSheet(QString());
  QPixmapCache::clear();
  // The old limit returns only after the shell has been restyled and the cache cleared; it applies
  // to the whole application, so it must not stay at 0.
  QPixmapCache::setCacheLimit(pixmap_cache_limit);
  theme::release_icon_caches();
  // The pages sized their captions for every language; what stays shows one.
  interface_texts::release_embedded_languages_except(_lang);
  QTimer::singleShot(RELEASED_HEAP_TRIM_DELAY_MS, this, [this] {
    // A window opened again within the half second has built a new shell, and its fonts and memory
    // are left alone.
    if (!_pages_released) return;
    // Qt keeps every font engine the pages drew with (faces, glyph and
    // shaping caches), scattered over the heap the pages freed. Fonts still
    // in use load their engines again when next drawn.
    QFont::cleanup();
    // The keymap read to name the pages' keys, and its server connection.
    keyboard_layout::release_server_keymap();
    // The code and fonts that built the pages, the libraries' too, read
    // back from the page cache at the next opening.
    idle_resources::release_unwritten_file_pages();
    // Last: the file pass reads the mappings into blocks of its own, which
    // would otherwise stay cached, each holding a page of the heap.
    idle_resources::release_free_heap();
  });
}

// Costs one test while the shell is there, so callers need not know whether the pages were
// released.
void SetupWindowWidget::_ensure_shell() {
  if (!_pages_released) return;
  // Cleared first, so a call to this method during the build returns at once and does not add a
  // second shell.
  _pages_released = false;
  // The release emptied the style sheet, so it is set again before the widgets are made.
  _apply_stylesheet();
  _root_layout->addWidget(_build_shell());
  // The new button and notices start hidden; the update state kept in the window is applied to
  // them here.
  _refresh_update_button();
  for (const auto& [kind, button] : _nav_buttons)
    if (button) _set_nav_button_active(button, kind == _current_page);
}

// ---- theme rebuild ----

void SetupWindowWidget::rebuild_for_theme(const QPixmap& snapshot) {
  // Nothing built to replace: the next opening builds under the new theme.
  if (_pages_released) return;
  // The page and the list of built pages are noted before the shell goes, because building the new
  // one clears the page records.
  const QString page = _current_page;
  QStringList built;
  for (const QString& key : STACK_ORDER())
    if (page_built(key)) built << key;
  // The snapshot hides the swap. It is a child of the window and not of the shell, so retiring the
  // shell leaves it in place.
  auto* cover = new QLabel(this);
  cover->setObjectName(QStringLiteral("ThemeSnapshot"));
  cover->setPixmap(snapshot);
  cover->setGeometry(rect());
  cover->show();
  _retire_shell();
  _apply_stylesheet();
  _root_layout->addWidget(_build_shell());
  // The pages that were there come back, with what they show still running.
  for (const QString& key : built) page_widget(key);
  _refresh_update_button();
  // Called after the built pages are back, so the stack, the lit button and the page's contents
  // match what was shown before.
  show_page(page);
  _schedule_audio_devices_load();
  // The new shell was added after the cover and would lie on top of it, so the cover is raised
  // before it fades.
  cover->raise();
  auto* effect = new QGraphicsOpacityEffect(cover);
  cover->setGraphicsEffect(effect);
  // The animation is a child of the cover and the effect is owned by it, so deleting the cover at
  // the end of the 140 ms fade removes all three.
  auto* fade = new QPropertyAnimation(effect, "opacity", cover);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  fade->setDuration(140);
  fade->setEasingCurve(QEasingCurve::InOutSine);
  connect(fade, &QPropertyAnimation::finished, cover, &QObject::deleteLater);
  fade->start();
}

}  // namespace pv
