/*
 * Wraps the real page service and passes each call through note(), which logs the name and may
 * throw, before forwarding it. Because of that order a scripted failure leaves the store
 * untouched. The real service works over the same GlossaryService that the test can reach through
 * the service field.
 */
#pragma once
// The glossary page's store over an in-memory GlossaryService, recording
// calls and failing on demand (any call whose name is in fail_on).
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "ui/glossary/setup_prompt_page.h"

namespace pv::testing {

class FakeGlossaryPageService : public GlossaryPageService {
 public:
  FakeGlossaryPageService() : service(std::make_shared<GlossaryService>(GlossaryService::in_memory())) {
    real = make_glossary_page_service(service);
  }

  // The comma operator runs note() first and returns the right-hand value; if note() throws, the
  // real service is not called.
  QString active_project_id() const override { return note("active_project_id"), real->active_project_id(); }
  std::vector<GlossaryListItem> list_glossaries() const override {
    return note("list_glossaries"), real->list_glossaries();
  }
  GlossaryEntries get_entries(const QString& id) const override { return note("get_entries"), real->get_entries(id); }
  void set_active_project(const QString& id) override {
    note("set_active_project");
    // Reached only when note() did not throw, so a failed switch shows in calls but not in
    // active_ids.
    active_ids.push_back(id);
    real->set_active_project(id);
  }
  QString create_glossary(const QString& name) override { return note("create_glossary"), real->create_glossary(name); }
  void rename_glossary(const QString& id, const QString& name) override {
    note("rename_glossary");
    real->rename_glossary(id, name);
  }
  void delete_glossary(const QString& id) override {
    note("delete_glossary");
    real->delete_glossary(id);
  }
  GlossaryEntries replace_entries(const QString& id, const GlossaryEntries& entries) override {
    note("replace_entries");
    return real->replace_entries(id, entries);
  }

  // Calls that store something, in order.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const std::string& call : calls)
      if (call == "set_active_project" || call == "create_glossary" || call == "rename_glossary" ||
          call == "delete_glossary" || call == "replace_entries")
        out.push_back(call);
    return out;
  }

  std::shared_ptr<GlossaryService> service;
  std::unique_ptr<GlossaryPageService> real;
  std::set<std::string> fail_on;
  // Mutable because the const read methods are logged as well.
  mutable std::vector<std::string> calls;
  std::vector<QString> active_ids;

 private:
  void note(const char* call) const {
    // Logged before the check, so that a failing call still leaves its trace.
    calls.push_back(call);
    if (fail_on.count(call)) throw Error("glossary_store_failed", "stand-in failure");
  }
};

}  // namespace pv::testing
