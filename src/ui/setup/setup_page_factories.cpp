/*
 * Assembles the table of page factories and the two tab builders for the setup window. Each page
 * factory runs its build inside guarded_page, which turns an exception into a trace entry and a
 * label in the page's place. The pages are made with the context's parent or receive the whole
 * context, and their callbacks keep bare page pointers that are valid only while the page exists.
 */
#include "ui/setup/setup_page_factories.h"

#include <QLabel>

#include "core/diagnostics/diag_trace.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/audio_file/audio_file_page_factory.h"
#include "ui/glossary/setup_prompt_page.h"
#include "ui/history/history_page_factory.h"
#include "ui/meetings/meetings_page_factory.h"
#include "ui/modes/setup_assistant_page.h"
#include "ui/settings/settings_tab_builders.h"

namespace pv {
namespace {

// A page whose construction failed: one line in its place, so the window
// still builds every other page.
SetupPage error_page(const SetupPageContext& context, const char* key, const std::exception* error) {
  diag_trace::trace_exception("setup_window", "page_build_failed", "page_build_failed", error, Json{{"page", key}});
  // Set before the lookup: if translate throws, the assignment does not take place and the key is
  // shown.
  QString text = QStringLiteral("generic_error");
  try {
    if (context.translate) text = context.translate(text);
  } catch (...) {
    // The lookup itself may be what failed; the key still says enough.
  }
  auto* label = new QLabel(text, context.parent);
  label->setObjectName(QStringLiteral("PageSubtitle"));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  // Only widget is filled, so the callbacks stay empty and the page pointers null. Users of a
  // SetupPage have to test them first.
  SetupPage page;
  page.widget = label;
  return page;
}

// Runs build at once and does not store it, which is why the callers' lambdas may capture the
// context by reference. An exception not derived from std::exception is traced with a null error.
template <typename Build>
SetupPage guarded_page(const SetupPageContext& context, const char* key, Build build) {
  try {
    return build();
  } catch (const std::exception& error) {
    return error_page(context, key, &error);
  } catch (...) {
    return error_page(context, key, nullptr);
  }
}

SetupPage build_assistant_page(const SetupPageContext& context) {
  return guarded_page(context, "assistant", [&] {
    SetupAssistantPageArgs args;
    args.settings = context.settings;
    args.save_modes = context.save_modes;
    args.translate = context.translate;
    args.application_source = make_desktop_application_source();
    args.workers = context.workers;
    args.parent = context.parent;
    auto* page = new SetupAssistantPageWidget(std::move(args));
    SetupPage result;
    result.widget = page;
    result.refresh = [page] { page->refresh(); };
    // The same object as widget, seen through the interface that the rest of the window uses.
    result.assistant_page = page;
    return result;
  });
}

SetupPage build_prompt_page(const SetupPageContext& context) {
  return guarded_page(context, "prompt", [&] {
    std::shared_ptr<GlossaryService> service = context.glossary_service;
    // Without a shared service the page gets an in-memory one of its own, so it never has to
    // handle null.
    if (!service) service = std::make_shared<GlossaryService>(GlossaryService::in_memory());
    auto* page = new SetupPromptPage(make_glossary_page_service(std::move(service)), context.translate,
                                     context.sync_active_prompt_profile, context.parent);
    SetupPage result;
    result.widget = page;
    return result;
  });
}

}  // namespace

SetupPageFactories default_setup_page_factories() {
  SetupPageFactories factories;
  factories.pages[QStringLiteral("assistant")] = build_assistant_page;
  factories.pages[QStringLiteral("prompt")] = build_prompt_page;
  factories.pages[QStringLiteral("audio_file")] = [](const SetupPageContext& context) {
    return guarded_page(context, "audio_file", [&] { return build_setup_audio_file_page(context); });
  };
  // The tab builders are not wrapped in guarded_page: they fill a tab of an existing page and
  // return no SetupPage, so an exception from them goes to the caller.
  factories.settings_tab = settings_tab_builders::app_settings_tab();
  factories.model_tab = settings_tab_builders::model_tab();
  factories.pages[QStringLiteral("history")] = [](const SetupPageContext& context) {
    return guarded_page(context, "history", [&] { return history_page::make_history_page(context); });
  };
  factories.pages[QStringLiteral("meetings")] = [](const SetupPageContext& context) {
    return guarded_page(context, "meetings", [&] { return make_meetings_page(context); });
  };
  return factories;
}

}  // namespace pv
