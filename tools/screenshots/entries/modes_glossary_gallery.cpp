// Gallery entries of the dictation modes page and the glossary page inside
// the setup window: modes with icon strips and an overflow, the mode dialog
// refusing a save while the picker searches, and the glossary page with
// pairs, empty, editing a pair and in each name-editor mode.
#include <QApplication>
#include <QTimer>

#include "core/catalog/dictation_modes.h"
#include "core/glossary/glossary_service.h"
#include "gallery.h"
#include "gallery_settings.h"
#include "ui/app_picker/application_picker.h"
#include "ui/glossary/setup_prompt_page.h"
#include "ui/modes/dictation_mode_dialog.h"
#include "ui/modes/setup_assistant_page.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::screenshots {
namespace {

// The gallery's own applications first (tools/screenshots/xdg), so their
// icons show as the picker finds them; then names only.
Json sample_apps(int count) {
  static const char* installed[][2] = {
      {"mail", "Electronic Mail"}, {"browser", "Web Browser"}, {"terminal", "Terminal"}, {"text-editor", "Text Editor"}};
  static const char* names[] = {"Writer", "Calc", "Notes", "Chat", "Planner", "Drawing", "Music", "Files", "Calendar"};
  Json apps = Json::array();
  for (int i = 0; i < count; ++i) {
    if (i < 4)
      apps.push_back({{"id", installed[i][0]}, {"name", installed[i][1]}, {"executable", installed[i][0]}});
    else
      apps.push_back({{"id", QString("gallery.app%1").arg(i)}, {"name", names[(i - 4) % 9]}, {"executable", ""}});
  }
  return apps;
}

// The window with its settings; the window owns nothing of them, so the
// settings live as long as the window through a child holder.
struct WindowWithSettings : QObject {
  GallerySettings settings;
};

std::unique_ptr<QWidget> setup_window(const GalleryContext& context, const QString& page,
                                      const std::function<void(AppSettings&)>& seed_settings,
                                      const std::function<void(GlossaryService&)>& seed_glossary) {
  auto* holder = new WindowWithSettings;
  holder->settings.record.ui_lang = context.language;
  if (seed_settings) seed_settings(holder->settings.record);
  auto glossary = std::make_shared<GlossaryService>(GlossaryService::in_memory());
  if (seed_glossary) seed_glossary(*glossary);
  SetupWindowHost host;
  host.glossary_service = [glossary] { return glossary; };
  auto window = std::make_unique<SetupWindowWidget>(holder->settings, host);
  holder->setParent(window.get());
  window->show_page(page);
  return window;
}

void seed_modes(AppSettings& record) {
  Json modes = dictation_modes::builtin_dictation_modes(Json(record.ui_lang));
  modes[0]["applications"] = sample_apps(1);
  modes.push_back({{"id", "mode-support"},
                   // As long as a name may be (48 characters): a longer one is cut where
                   // it is read in, not where it is shown.
                   {"name", "Support replies to customers with long questions"},
                   {"prompt", "Answer politely, keep the customer's words for product names and end with a question."},
                   {"applications", sample_apps(7)}});
  modes.push_back(
      {{"id", "mode-notes"}, {"name", "Notes"}, {"prompt", "Bullet points."}, {"applications", Json::array()}});
  record.dictation_modes = modes;
}

void seed_pairs(GlossaryService& service) {
  const QString id = service.create_glossary("Medicine").id;
  Json pairs = Json::array({{{"source", "parlo vance"}, {"target", "Parlovance"}},
                            {{"source", "q t"}, {"target", "Qt"}},
                            {{"source", "a very long heard phrase that will not fit the column"},
                             {"target", "A very long written replacement that is cut at the right edge"}},
                            {{"source", "straße"}, {"target", "Straße"}}});
  service.replace_entries("general", pairs);
  service.replace_entries(id, Json::array({{{"source", "x ray"}, {"target", "X-ray"}}}));
}

SetupPromptPage* prompt_page(QWidget* window) {
  return qobject_cast<SetupPromptPage*>(static_cast<SetupWindowWidget*>(window)->page_widget("prompt"));
}

const bool registered = [] {
  register_entry({"modes-page", "Dictation modes page with icon strips and an overflow",
                  [](const GalleryContext& context) { return setup_window(context, "assistant", seed_modes, {}); }});
  register_entry({"modes-dialog", "Mode dialog: invalid marks and the picker searching",
                  [](const GalleryContext& context) { return setup_window(context, "assistant", seed_modes, {}); },
                  [](QWidget* window) {
                    auto* page = qobject_cast<SetupAssistantPageWidget*>(
                        static_cast<SetupWindowWidget*>(window)->page_widget("assistant"));
                    if (!page) return;
                    page->_add_mode();
                    DictationModeDialog* dialog = page->_mode_dialog;
                    if (!dialog) return;
                    dialog->prompt_input->setPlainText("Short sentences, friendly tone.");
                    dialog->save->click();
                    dialog->app_picker->search->setText("e");
                  }});
  register_entry({"glossary-page", "Glossary page with pairs",
                  [](const GalleryContext& context) { return setup_window(context, "prompt", {}, seed_pairs); }});
  register_entry({"glossary-empty", "Glossary page without pairs",
                  [](const GalleryContext& context) { return setup_window(context, "prompt", {}, {}); }});
  register_entry({"glossary-editing", "Glossary page editing a pair",
                  [](const GalleryContext& context) { return setup_window(context, "prompt", {}, seed_pairs); },
                  [](QWidget* window) {
                    if (auto* page = prompt_page(window)) page->_edit_rewrite_pair(2);
                  }});
  for (const char* mode : {"create", "rename", "delete"}) {
    register_entry({QString("glossary-editor-%1").arg(mode), QString("Glossary name editor: %1").arg(mode),
                    [](const GalleryContext& context) {
                      return setup_window(context, "prompt", {}, [](GlossaryService& service) {
                        seed_pairs(service);
                        service.set_active_project(service.list_glossaries().back().id);
                      });
                    },
                    [mode = QString(mode)](QWidget* window) {
                      SetupPromptPage* page = prompt_page(window);
                      if (!page) return;
                      if (mode == "delete") {
                        page->_show_glossary_delete_confirmation();
                      } else {
                        page->_show_glossary_name_editor(mode);
                        if (mode == "create") {
                          page->glossary_editor_input->setText("Medicine");
                          page->_commit_glossary_editor();  // refused: the name exists
                        }
                      }
                    }});
  }
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
