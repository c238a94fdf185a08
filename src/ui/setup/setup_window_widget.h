#pragma once
// The application's frameless main window: a sidebar with one navigation
// button per page and the update button, the window controls, and a stack
// with every page. A theme change throws the whole shell away and builds it
// again under a fading snapshot, so callers reach pages only through the
// window's members, at the moment of use.
#include <QLabel>
#include <QMap>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QStackedWidget>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/audio/audio_device_query.h"
#include "ui/foundations/page_workers.h"
#include "ui/foundations/setup_i18n.h"
#include "ui/lists/model_buttons.h"
#include "ui/setup/setup_page_factories.h"
#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/setup_window.h"
#include "ui/setup/setup_window_host.h"

class QHBoxLayout;
class QTimer;
class QVBoxLayout;

namespace pv {

class GlossaryService;
class SettingsAccess;
class ThemedCloseButton;

namespace setup_window {

inline const QSize NAV_ICON_SIZE(20, 20);
// Page key to its icon file in the "navigation" assets folder.
const QMap<QString, QString>& NAV_ICON_ASSETS();
// Sidebar order: page key and text key.
const std::vector<std::pair<QString, QString>>& NAV_PAGES();
// Normalised page key: trimmed, lower case, "menu" when empty.
QString normalize_page_key(const QString& page_name);

}  // namespace setup_window

class SetupWindowWidget : public QWidget, public SetupWindow {
  Q_OBJECT

 public:
  // host is copied; its members are read at use. Without factories the
  // application's page table is used.
  SetupWindowWidget(SettingsAccess& auth_manager, std::optional<SetupWindowHost> host = std::nullopt,
                    std::optional<SetupPageFactories> factories = std::nullopt);
  ~SetupWindowWidget() override;

  // SetupWindowPort / UpdateWindow / SetupWindow
  bool is_visible() const override { return isVisible(); }
  bool is_minimized() const override { return isMinimized(); }
  void show_page(const QString& page_name) override;
  void raise_and_activate() override;
  void set_window_icon(const QIcon& icon) override;
  SetupSettingsPage* settings_page() override;
  SetupAudioFilePage* audio_file_page() override;
  SetupHistoryPage* history_page() override;
  void set_update_state(const Json& update_info) override;
  void set_update_ready(bool ready) override;
  void set_update_prefetching(bool prefetching) override;
  void set_update_installing(bool installing) override;
  void set_update_progress(int percent) override;
  void set_update_install_error(const QString& reason = {}) override;
  void set_update_site_fallback(bool enabled) override;

  QString t(const QString& key) const;
  static QString _runtime_root_dir();
  static QString _asset_path(const QStringList& parts = {});
  static QIcon _app_icon();
  void rebuild_for_theme(const QPixmap& snapshot) override;
  void prepare_initial_size() override;
  SetupMeetingsPage* meetings_page() override;
  SetupAssistantPage* assistant_page() override;
  QWidget* top_level_widget() override { return this; }
  bool has_visible_dialog() const override;
  bool is_active_window() const override { return isActiveWindow(); }
  QPixmap grab_snapshot() override { return grab(); }
  // Test seam: the available screen rectangle prepare_initial_size uses.
  void set_available_geometry_provider(std::function<std::optional<QRect>()> provider);
  bool _is_window_drag_area(const QPoint& global_pos) const;

  // Page members, replaced by every rebuild. The window opens with the home
  // tab; page_widget builds a page not built yet, and the typed page
  // accessors answer only for pages already built.
  SetupSettingsPageWidget* settings_page_widget() const { return _settings_page.data(); }
  QWidget* page_widget(const QString& key);
  bool page_built(const QString& key) const;
  // Whether the last close let the pages go: the next opening, or a page
  // asked for, builds the shell and its home page again. A close keeps them
  // while a dialog is open, the window is locked or an input holds text the
  // user typed and has not saved.
  bool pages_released() const { return _pages_released; }
  QStackedWidget* content_stack() const { return _content_stack.data(); }
  QString current_page() const override { return _current_page; }
  const std::vector<std::pair<QString, QPointer<QPushButton>>>& nav_buttons() const { return _nav_buttons; }
  QWidget* title_row() const { return _title_row.data(); }
  QWidget* content_widget() const { return _content_widget.data(); }
  QWidget* navigation_area() const { return _navigation_area.data(); }
  IconActionButton* update_button() const { return _update_button.data(); }
  QLabel* update_required_label() const { return _update_required_label.data(); }
  // Says why the update button is greyed, beside it.
  QLabel* update_unavailable_label() const { return _update_unavailable_label.data(); }
  QPushButton* minimize_button() const { return _minimize_button.data(); }
  QPushButton* close_button() const { return _close_button.data(); }
  const std::shared_ptr<GlossaryService>& glossary_service() const { return _glossary_service; }
  PageWorkers& page_workers() { return *_page_workers; }
  const QString& lang() const { return _lang; }

  // Update state (read by tests and the rebuild).
  const Json& update_info() const { return _update_info; }
  int update_progress() const { return _update_progress; }
  bool mandatory_update_locked() const { return _mandatory_update_locked; }
  bool blocking_ui_locked() const { return _blocking_ui_locked; }
  void _request_update_install();
  void _refresh_update_button();
  void _set_mandatory_update_lock(bool locked);
  void _refresh_blocking_ui_state();

  // Application-wide event filter.
  bool _global_event_filter_is_required() const;
  void _sync_global_event_filter();
  // What pages call, by name, on their top-level window.
  Q_INVOKABLE void sync_global_event_filter() { _sync_global_event_filter(); }
  void _dispose_global_event_filter();
  void _dismiss_global_event_filter_sources();
  bool global_event_filter_installed() const { return _global_event_filter_installed; }

  // Device lists.
  void _schedule_audio_devices_load();
  void _refresh_audio_devices_for_combo(const QString& source);
  void _populate_audio_devices(bool force = false, const QString& reason = QStringLiteral("initial"));
  void _on_audio_devices_query_timeout(int request_id);
  void _on_audio_devices_query_finished(const audio_device_query::AudioDeviceQueryResult& result);
  void _apply_audio_device_catalog(const audio_device_query::AudioDeviceQueryResult& result);
  struct DeviceLoadState {
    bool loaded = false, loading = false, load_scheduled = false, shutdown = false;
    int request_serial = 0;
    std::optional<int> active_request_id;
    bool pending_force = false;
    QString pending_reason;
    std::size_t workers = 0, timers = 0, valid_requests = 0;
  };
  DeviceLoadState device_load_state() const;
  // Test seam: the time-out of a device query.
  void set_audio_devices_timeout_ms(int ms) { _audio_devices_timeout_ms = ms; }

  void _apply_history_settings_locally(bool enabled, std::optional<int> retention_days);
  void _apply_history_playback_rate_locally(double rate);
  static QString _build_stylesheet();
  void _apply_stylesheet();
  static QIcon _make_window_control_icon(const QString& kind, const QString& color = {}, int size = 12);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _init_language_state();
  void _init_glossary_service();
  void _init_window_chrome();
  void _init_window_icons();
  void _build_layout();
  QWidget* _build_shell();
  QWidget* _build_sidebar();
  QWidget* _build_content_area();
  QHBoxLayout* _build_window_controls();
  void _init_content_pages();
  void _show_initial_page();
  QPushButton* _create_nav_button(const QString& kind, const QString& text);
  static void _set_nav_button_active(QPushButton* button, bool active);
  SetupPageContext _page_context();
  const SetupPage* _page(const QString& key) const;
  void _ensure_page(const QString& key);
  void _ensure_settings_tab();
  void _prebuild_page_step(int index, int step);
  void _release_history_audio_source();
  // Takes the shell and every page out, for their deferred delete.
  void _retire_shell();
  void _release_pages();
  void _ensure_shell();
  bool _holds_unsaved_input() const;

  SettingsAccess& _auth_manager;
  std::optional<SetupWindowHost> _host;
  // Model operations that outlive a page rebuild; stopped at destruction.
  std::shared_ptr<ModelOperationState> _model_operations;
  SetupPageFactories _factories;
  setup_i18n::TranslationMap _i18n;
  QString _lang;
  std::shared_ptr<GlossaryService> _glossary_service;
  std::unique_ptr<PageWorkers> _page_workers;
  // Shells a theme rebuild took out of the window, waiting for their deferred
  // delete; their pages use this window, so they go no later than it does.
  std::vector<QPointer<QWidget>> _retired_shells;
  std::function<std::optional<QRect>()> _available_geometry;

  bool _initial_size_prepared = false;
  bool _pages_released = false;
  bool _settings_tab_prebuild_scheduled = false;
  bool _pages_prebuild_scheduled = false;
  QString _current_page = QStringLiteral("menu");
  std::vector<std::pair<QString, QPointer<QPushButton>>> _nav_buttons;

  Json _update_info = Json::object();
  bool _update_installing = false, _update_prefetching = false, _update_ready = false, _update_site_fallback = false;
  int _update_progress = 0;
  bool _mandatory_update_locked = false, _blocking_ui_locked = false;

  bool _audio_devices_loaded = false, _audio_devices_loading = false, _audio_devices_load_scheduled = false,
       _audio_devices_shutdown = false;
  int _audio_devices_request_serial = 0;
  audio_device_query::AudioDeviceQueryOwner _audio_devices_owner;  // workers, timers and the active id (0: none)
  std::set<int> _audio_devices_valid_requests;
  bool _audio_devices_pending_force = false;
  QString _audio_devices_pending_reason;
  int _audio_devices_timeout_ms = audio_device_query::QUERY_TIMEOUT_MS;

  bool _global_event_filter_installed = false, _global_event_filter_shutdown = false;

  // Shell widgets.
  QPointer<QVBoxLayout> _root_layout;
  QPointer<QWidget> _title_row, _navigation_area, _content_widget;
  QPointer<IconActionButton> _update_button;
  QPointer<QLabel> _update_required_label;
  QPointer<QLabel> _update_unavailable_label;
  QPointer<QPushButton> _minimize_button;
  QPointer<QPushButton> _close_button;
  QPointer<QStackedWidget> _content_stack;
  QPointer<SetupSettingsPageWidget> _settings_page;
  QPointer<QWidget> _tab_settings, _tab_app_settings, _tab_model;
  std::map<QString, SetupPage> _pages;  // the pages of the factory table built so far
  std::map<QString, QPointer<QWidget>> _page_widgets;  // each key's page, or its slot until built
};

}  // namespace pv
