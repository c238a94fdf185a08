/*
 * Turns requests about named glossaries into edits of one JSON document held by the repository. A
 * change takes a copy of that document, edits the copy and passes it to replace(), which validates
 * it again, raises the revision, stores it and only then holds it. A broken rule or unknown id
 * therefore throws before anything held has changed. Copying and replacing lock separately, so
 * changes must come one after another, or the later replace() would drop the earlier edit.
 * Snapshots are built from a single copy, so their entries, names and revision belong together.
 */
#include "core/glossary/glossary_service.h"

#include <QHash>
#include <QUuid>
#include <optional>

#include "core/common/text_utils.h"
#include "core/glossary/glossary_corrections.h"

namespace pv {
namespace {

using glossary::GENERAL_GLOSSARY_ID;
using glossary::normalize_glossary_text;

[[noreturn]] void rule_broken(const char* code) { throw GlossaryValueError(code, code); }

[[noreturn]] void not_found(const QString& id) {
  Json attrs = Json::object();
  attrs["glossary_id"] = id;
  throw GlossaryNotFoundError("glossary_not_found", id.toStdString(), attrs);
}

bool is_general(const QString& id) { return id == QLatin1String(GENERAL_GLOSSARY_ID); }

QString id_of(const Json& glossary) { return json::string_or(glossary, "id"); }

// The first glossary with the id, or null.
Json* find_glossary(Json& document, const QString& id) {
  // The returned pointer leads into the caller's document and is valid only until its glossaries
  // array grows or is replaced, so edit through it first.
  for (Json& g : document["glossaries"])
    if (id_of(g) == id) return &g;
  return nullptr;
}

const Json* find_glossary(const Json& document, const QString& id) {
  // Reading a const document needs the "glossaries" key to exist; default_document and
  // validate_document both put it there.
  for (const Json& g : document["glossaries"])
    if (id_of(g) == id) return &g;
  return nullptr;
}

// The entries of a stored (validated) glossary, as they are.
std::vector<GlossaryEntry> stored_entries(const Json& glossary) {
  // Nothing is cleaned here, because documents are normalised when they are loaded and again on
  // replace(). Missing entries, or entries that are no array, give an empty list.
  std::vector<GlossaryEntry> out;
  const auto it = glossary.find("entries");
  if (it == glossary.end() || !it->is_array()) return out;
  for (const Json& e : *it) out.push_back({json::string_or(e, "source"), json::string_or(e, "target")});
  return out;
}

Json entries_json(const std::vector<GlossaryEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_dict());
  return out;
}

// Name checks shared by creation and renaming; returns the cleaned name.
QString checked_name(const QString& raw_name) {
  const QString name = normalize_glossary_text(raw_name);
  if (name.isEmpty()) rule_broken("name_required");
  // The length is measured on the cleaned name in code points. Refusing here matters, since
  // validate_document would silently cut a longer name instead.
  if (glossary::code_point_length(name) > glossary::MAX_GLOSSARY_NAME_LENGTH) rule_broken("name_too_long");
  return name;
}

// Whether a glossary other than the one with except_id has the name.
bool name_taken(const Json& document, const QString& name, const std::optional<QString>& except_id = {}) {
  // Names are compared case-folded, as validate_document does: with "Work" stored, "WORK" is
  // taken. Without this check validation would drop the second glossary without an error.
  const QString folded = text_utils::casefold(name);
  for (const Json& g : document["glossaries"]) {
    // Skipping the glossary being renamed lets it change only the case of its own name, such as
    // "work" to "Work".
    if (except_id && id_of(g) == *except_id) continue;
    if (text_utils::casefold(json::string_or(g, "name")) == folded) return true;
  }
  return false;
}

}  // namespace

Json GlossaryRecord::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["entries"] = entries_json(entries);
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  return out;
}

GlossaryService::GlossaryService(std::shared_ptr<GlossaryRepository> repository) : _repository(std::move(repository)) {}

GlossaryService GlossaryService::in_memory(const Json& legacy_pairs, const Clock* clock) {
  GlossaryRepository::Options options;
  options.in_memory = true;
  // The repository keeps a reference to this clock, so a clock passed in must outlive the service.
  options.clock = clock;
  GlossaryService service(std::make_shared<GlossaryRepository>(options));
  // With no pairs the migration flag stays false, so a later migrate_legacy_pairs call can still
  // take pairs in.
  if (glossary::truthy(legacy_pairs)) service.migrate_legacy_pairs(legacy_pairs);
  return service;
}

QString GlossaryService::now() const { return glossary::utc_now(_repository->clock()); }

std::vector<GlossaryListItem> GlossaryService::list_glossaries() const {
  const Json document = _repository->document();
  std::vector<GlossaryListItem> out;
  for (const Json& g : document["glossaries"]) {
    const auto it = g.find("entries");
    const int count = it != g.end() && it->is_array() ? static_cast<int>(it->size()) : 0;
    out.push_back({id_of(g), json::string_or(g, "name"), count, is_general(id_of(g))});
  }
  return out;
}

QString GlossaryService::active_project_id() const {
  return json::string_or(_repository->document(), "active_project_id");
}

void GlossaryService::set_active_project(const QString& glossary_id) {
  const QString id = normalize_glossary_text(glossary_id);
  Json document = _repository->document();
  // An id that cannot be chosen is stored as no choice rather than refused. The document is
  // replaced either way, so the revision rises even when the choice stays the same.
  const bool allowed = !is_general(id) && find_glossary(document, id) != nullptr;
  document["active_project_id"] = allowed ? id : QString();
  _repository->replace(document);
}

std::vector<GlossaryEntry> GlossaryService::get_entries(const QString& glossary_id) const {
  QString id = normalize_glossary_text(glossary_id);
  if (id.isEmpty()) id = QString::fromLatin1(GENERAL_GLOSSARY_ID);
  const Json document = _repository->document();
  const Json* g = find_glossary(document, id);
  // The entries are copied out, since g points into the local document, which ends with this call.
  return g ? stored_entries(*g) : std::vector<GlossaryEntry>{};
}

std::vector<GlossaryEntry> GlossaryService::replace_entries(const QString& glossary_id, const Json& entries) {
  QString id = normalize_glossary_text(glossary_id);
  if (id.isEmpty()) id = QString::fromLatin1(GENERAL_GLOSSARY_ID);
  // Cleaning comes before the lookup, and the caller gets this cleaned list back, not the raw
  // input.
  const auto cleaned = glossary::normalize_glossary_entries(entries);
  Json document = _repository->document();
  Json* g = find_glossary(document, id);
  if (!g) not_found(id);
  (*g)["entries"] = entries_json(cleaned);
  (*g)["updated_at"] = now();
  _repository->replace(document);
  return cleaned;
}

GlossaryRecord GlossaryService::create_glossary(const QString& raw_name) {
  const QString name = checked_name(raw_name);
  Json document = _repository->document();
  // The count includes the general glossary. The limit has to be enforced here because
  // validate_document reads only the first MAX_GLOSSARIES items, so one appended beyond them would
  // vanish silently.
  if (document["glossaries"].size() >= static_cast<std::size_t>(glossary::MAX_GLOSSARIES))
    rule_broken("glossary_limit");
  if (name_taken(document, name)) rule_broken("name_exists");
  GlossaryRecord record;
  // Id128 gives 32 hexadecimal digits without braces or dashes.
  record.id = QUuid::createUuid().toString(QUuid::Id128);
  record.name = name;
  record.created_at = record.updated_at = now();
  document["glossaries"].push_back(record.to_dict());
  _repository->replace(document);
  return record;
}

void GlossaryService::rename_glossary(const QString& glossary_id, const QString& raw_name) {
  const QString id = normalize_glossary_text(glossary_id);
  if (is_general(id)) rule_broken("general_immutable");
  const QString name = checked_name(raw_name);
  Json document = _repository->document();
  // The name is checked before the id, so an unknown id together with a taken name reports
  // "name_exists", not a missing glossary.
  if (name_taken(document, name, id)) rule_broken("name_exists");
  Json* g = find_glossary(document, id);
  if (!g) not_found(id);
  (*g)["name"] = name;
  (*g)["updated_at"] = now();
  _repository->replace(document);
}

void GlossaryService::delete_glossary(const QString& glossary_id) {
  const QString id = normalize_glossary_text(glossary_id);
  if (is_general(id)) rule_broken("general_immutable");
  Json document = _repository->document();
  Json kept = Json::array();
  for (const Json& g : document["glossaries"])
    if (id_of(g) != id) kept.push_back(g);
  // An unchanged size means that no glossary had the id; throwing here avoids a write and a new
  // revision for nothing.
  if (kept.size() == document["glossaries"].size()) not_found(id);
  document["glossaries"] = std::move(kept);
  // The active choice must not point to a glossary that is gone; without a choice, snapshot() uses
  // the general glossary alone.
  if (json::string_or(document, "active_project_id") == id) document["active_project_id"] = "";
  _repository->replace(document);
}

bool GlossaryService::migrate_legacy_pairs(const Json& legacy_pairs) {
  Json document = _repository->document();
  if (glossary::truthy(document["legacy_prompt_pairs_migrated"])) return false;
  const auto legacy = glossary::normalize_glossary_entries(legacy_pairs);
  // The result is used without a null check: validate_document puts a general glossary into every
  // document it returns, and default_document starts with one.
  Json* general = find_glossary(document, QString::fromLatin1(GENERAL_GLOSSARY_ID));
  Json joined = Json::array();
  if (general->contains("entries") && (*general)["entries"].is_array()) joined = (*general)["entries"];
  // Stored entries come first and the old pairs after them; the joined list is then normalised as
  // a whole, so its rules apply across both sources.
  for (const auto& e : legacy) joined.push_back(e.to_dict());
  (*general)["entries"] = entries_json(glossary::normalize_glossary_entries(joined));
  (*general)["updated_at"] = now();
  // The flag is set even when no pair was usable. Such a call returns false but still counts as
  // the one take-over.
  document["legacy_prompt_pairs_migrated"] = true;
  _repository->replace(document);
  return !legacy.empty();
}

GlossarySnapshot GlossaryService::snapshot() const {
  const Json document = _repository->document();
  return snapshot_of(document, json::string_or(document, "active_project_id"));
}

GlossarySnapshot GlossaryService::snapshot(const QString& project_id) const {
  return snapshot_of(_repository->document(), normalize_glossary_text(project_id));
}

GlossarySnapshot GlossaryService::snapshot_of(const Json& document, const QString& selected_id) const {
  const Json* general = find_glossary(document, QString::fromLatin1(GENERAL_GLOSSARY_ID));
  // An empty, general or unknown id leaves chosen null, and the snapshot then carries an empty id
  // and name with the general entries alone.
  const Json* chosen =
      selected_id.isEmpty() || is_general(selected_id) ? nullptr : find_glossary(document, selected_id);

  GlossaryPairs pairs;
  // Maps each normalised source to its index in pairs, so an override replaces a pair in place and
  // keeps the order.
  QHash<QString, std::size_t> place_of_key;
  auto merge = [&](const Json* g, bool override_existing) {
    if (!g) return;
    for (const auto& e : stored_entries(*g)) {
      const QString key = glossary::normalize_glossary_key(e.source);
      const auto it = place_of_key.constFind(key);
      if (it == place_of_key.cend()) {
        place_of_key.insert(key, pairs.size());
        pairs.emplace_back(e.source, e.target);
      } else if (override_existing) {
        pairs[*it] = {e.source, e.target};
      }
    }
  };
  // The chosen glossary goes first and the general one only fills gaps. With foo→bar chosen and
  // foo→baz, qux→quux in general, the result is foo→bar, qux→quux. Within the chosen glossary a
  // later entry with the same key would win.
  merge(chosen, true);
  merge(general, false);

  // The prompt must be composed before the return statement, which moves pairs away.
  QString prompt = glossary::compose_glossary_prompt(pairs);
  return GlossarySnapshot(chosen ? id_of(*chosen) : QString(), chosen ? json::string_or(*chosen, "name") : QString(),
                          glossary::whole_number(document.value("revision", Json(0))), std::move(pairs),
                          std::move(prompt));
}

}  // namespace pv
