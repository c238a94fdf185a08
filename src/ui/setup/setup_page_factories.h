#pragma once
// The table from which the setup window builds its pages. Each page that is
// not part of the settings page object has a factory under its page key; the
// settings and model tabs of that object have builders. A key without a
// factory gets an empty widget, so the sidebar and the stack keep their
// order while pages are still missing.
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>

#include "core/common/json.h"

class QEvent;
class QLabel;
class QObject;
class QWidget;

namespace pv {

class GlossaryService;
class PageWorkers;
class SettingsAccess;
class SetupAssistantPage;
class SetupAudioFilePage;
class SetupHistoryPage;
class SetupMeetingsPage;
class SetupSettingsPageWidget;
struct SetupWindowHost;

// What the window hands every page: services and commands with the
// fallbacks of a window without controller already in place.
struct SetupPageContext {
  QWidget* parent = nullptr;
  SettingsAccess* settings = nullptr;
  const SetupWindowHost* host = nullptr;
  std::shared_ptr<GlossaryService> glossary_service;
  // Threads owned and joined by the window; see PageWorkers.
  PageWorkers* workers = nullptr;
  std::function<QString(const QString& key)> translate;
  std::function<QStringList(const QString& key)> localized_values;
  std::function<void(QLabel* label, int width, const QStringList& keys)> set_uniform_localized_label_height;
  std::function<bool(const Json& modes, const QString& active_mode_id)> save_modes;
  std::function<Json()> start_meeting;
  // "pdf" or "docx", read from the live settings at each call.
  std::function<QString()> export_format;
  std::function<void(bool enabled, int retention_days)> apply_history_settings;
  std::function<void(double rate)> apply_history_playback_rate;
  std::function<void()> sync_active_prompt_profile;
};

// What a page gives back. Only widget is required.
struct SetupPage {
  QWidget* widget = nullptr;
  // Run each time show_page shows the page.
  std::function<void()> refresh;
  // Run once while the page is made ahead of its first visit, hidden: reads
  // what that visit shows.
  std::function<void()> fill_ahead;
  SetupAudioFilePage* audio_file_page = nullptr;
  SetupHistoryPage* history_page = nullptr;
  SetupMeetingsPage* meetings_page = nullptr;
  SetupAssistantPage* assistant_page = nullptr;
  // History page: lets go of the player's audio file when the page is left.
  std::function<void()> release_audio_source;
  // Audio-file page: the job format menu is open or its release guard set.
  std::function<bool()> needs_global_event_filter;
  // Audio-file page: true when the event is consumed.
  std::function<bool(QObject* watched, QEvent* event)> filter_global_event;
  // Audio-file page: closes the menu and clears the guard.
  std::function<void()> dismiss_global_event_filter_source;
};

using SetupPageFactory = std::function<SetupPage(const SetupPageContext& context)>;
// Fills one tab of the settings page object; refresh runs when it is shown.
struct SetupTabBuilder {
  std::function<void(SetupSettingsPageWidget& page)> build;
  std::function<void(SetupSettingsPageWidget& page)> refresh;
};

struct SetupPageFactories {
  // "assistant", "audio_file", "meetings", "history", "prompt".
  std::map<QString, SetupPageFactory> pages;
  SetupTabBuilder settings_tab;
  SetupTabBuilder model_tab;
};

// The pages of the application. Pages register here.
SetupPageFactories default_setup_page_factories();

}  // namespace pv
