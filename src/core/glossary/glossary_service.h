#pragma once
// The one interface through which the application reads and changes the
// user's named glossaries: names, the general glossary, the active glossary,
// the one-time take-over of old spelling pairs, and the snapshot in force.
// Called from the UI thread; each operation reads, changes and stores a copy.
#include <QString>
#include <memory>
#include <vector>

#include "core/common/json.h"
#include "core/glossary/glossary.h"
#include "core/glossary/glossary_repository.h"

namespace pv {

// One line of the glossary list.
struct GlossaryListItem {
  QString id;
  QString name;
  int entry_count = 0;
  bool is_general = false;

  bool operator==(const GlossaryListItem&) const = default;
};

// One stored glossary.
struct GlossaryRecord {
  QString id;
  QString name;
  std::vector<GlossaryEntry> entries;
  QString created_at;
  QString updated_at;

  Json to_dict() const;
};

class GlossaryService {
 public:
  explicit GlossaryService(std::shared_ptr<GlossaryRepository> repository);

  // A service over a repository that never touches a file, seeded with the
  // old flat spelling pairs (raw entries) when there are any.
  static GlossaryService in_memory(const Json& legacy_pairs = Json(), const Clock* clock = nullptr);

  GlossaryRepository& repository() const { return *_repository; }

  std::vector<GlossaryListItem> list_glossaries() const;
  // The chosen glossary's id, or empty.
  QString active_project_id() const;
  // Chooses a glossary; "general", empty or unknown ids store no choice.
  void set_active_project(const QString& glossary_id);

  // Entries of a glossary (empty id: the general one); empty when unknown.
  std::vector<GlossaryEntry> get_entries(const QString& glossary_id) const;
  // Stores the cleaned raw entries and returns them; GlossaryNotFoundError
  // when no glossary has the id.
  std::vector<GlossaryEntry> replace_entries(const QString& glossary_id, const Json& entries);

  // GlossaryValueError with the code as message: "name_required",
  // "name_too_long", "glossary_limit", "name_exists", "general_immutable";
  // GlossaryNotFoundError for an unknown id.
  GlossaryRecord create_glossary(const QString& name);
  void rename_glossary(const QString& glossary_id, const QString& name);
  void delete_glossary(const QString& glossary_id);

  // Takes the old flat spelling pairs into the general glossary once; true
  // when there were usable pairs. Later calls change nothing.
  bool migrate_legacy_pairs(const Json& legacy_pairs);

  // The glossary in force: the active glossary's entries over the general
  // glossary's, with the recogniser prompt composed from them.
  GlossarySnapshot snapshot() const;
  // The same for the given glossary id (empty: the general glossary alone).
  GlossarySnapshot snapshot(const QString& project_id) const;

 private:
  GlossarySnapshot snapshot_of(const Json& document, const QString& selected_id) const;
  QString now() const;

  std::shared_ptr<GlossaryRepository> _repository;
};

}  // namespace pv
