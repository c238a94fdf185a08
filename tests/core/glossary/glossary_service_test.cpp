/*
 * Runs GlossaryService over an in-memory repository with a fake clock, and checks each outcome
 * through its getters or the stored JSON document. Several tests compare the document's revision
 * around a call, so an unwanted write shows even when the visible data stays the same. Broken
 * rules are turned into plain strings, which lets one line state the expected refusal. The last
 * fixture uses a repository on disk and opens it a second time to prove that changes were saved.
 */
#include "core/glossary/glossary_service.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "support/fake_clock.h"
#include "support/temp_env.h"

namespace pv {
namespace {

Json entry(const char* source, const char* target) { return Json{{"source", source}, {"target", target}}; }

// Reads the counter from the stored document, not from the service, so it shows what was really
// written.
std::int64_t revision(const GlossaryService& s) { return s.repository().document()["revision"].get<std::int64_t>(); }

// The code of a rule the call broke, or "" when it did not throw one.
template <typename F>
std::string code_of(F&& call) {
  // Only these two exception types are caught; another one escapes and fails the test. The
  // "not_found:" prefix keeps an unknown id apart from a rule code.
  try {
    call();
  } catch (const GlossaryValueError& e) {
    // A value error must carry the same text as code and message, so returning the message is
    // enough to name the rule.
    EXPECT_EQ(e.code(), e.message());
    return e.message();
  } catch (const GlossaryNotFoundError& e) {
    return "not_found:" + e.message();
  }
  return "";
}

class GlossaryServiceTest : public ::testing::Test {
 protected:
  // Must be declared before the service, which receives its address: members are built in this
  // order and destroyed in reverse.
  testing::FakeClock clock;
  GlossaryService service = GlossaryService::in_memory(Json(), &clock);
};

TEST_F(GlossaryServiceTest, CreateChecksNamesAndLimit) {
  struct Case {
    const char* name;
    const char* code;
  };
  // A fresh service already holds "general", and names are compared without case or outer spaces.
  // The last name has 19 letters, one over the limit that the 18-letter name below just meets.
  const Case cases[] = {
      {"general", "name_exists"}, {"GENERAL", "name_exists"}, {"  General ", "name_exists"},
      {"", "name_required"},      {" \t ", "name_required"},  {"abcdefghijklmnopqrs", "name_too_long"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { service.create_glossary(c.name); }), c.code) << c.name;
  // None of the six refused calls may have written anything.
  EXPECT_EQ(revision(service), 0);

  const GlossaryRecord spaced = service.create_glossary("  two   words of it ");
  EXPECT_EQ(spaced.name, "two words of it");
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(spaced.id).hasMatch());
  EXPECT_EQ(spaced.created_at, "2025-01-31T00:00:00+00:00");
  EXPECT_EQ(spaced.updated_at, spaced.created_at);
  EXPECT_EQ(service.create_glossary("abcdefghijklmnopqr").name.size(), 18);
  EXPECT_EQ(code_of([&] { service.create_glossary("Two Words Of It"); }), "name_exists");

  // Three glossaries exist here: general and the two created above. The loop adds 97 more (3 to
  // 99), which reaches the limit of 100 with general counted in.
  for (int i = 3; i < 100; ++i) service.create_glossary(QString("g%1").arg(i));
  EXPECT_EQ(service.list_glossaries().size(), 100u);
  EXPECT_EQ(code_of([&] { service.create_glossary("one more"); }), "glossary_limit");
  // 2 + 97 successful creations add one each; the refused ones add nothing.
  EXPECT_EQ(revision(service), 99);
}

TEST_F(GlossaryServiceTest, RenameAndDeleteRules) {
  const QString work = service.create_glossary("Work").id;
  const QString home = service.create_glossary("Home").id;

  // The new name is invalid too, so this code shows that the check for general comes before the
  // name check.
  EXPECT_EQ(code_of([&] { service.rename_glossary(" general ", ""); }), "general_immutable");
  EXPECT_EQ(code_of([&] { service.delete_glossary("general"); }), "general_immutable");
  EXPECT_EQ(code_of([&] { service.rename_glossary(work, " "); }), "name_required");
  EXPECT_EQ(code_of([&] { service.rename_glossary(work, "home"); }), "name_exists");
  // Both the id and the name are bad here. The name is checked first, so the unknown id is
  // reported only once the name is free, as in the next call.
  EXPECT_EQ(code_of([&] { service.rename_glossary("missing", "Home"); }), "name_exists");
  EXPECT_EQ(code_of([&] { service.rename_glossary("missing", "New"); }), "not_found:missing");
  EXPECT_EQ(code_of([&] { service.delete_glossary(" missing "); }), "not_found:missing");
  const auto before = revision(service);

  clock.advance(60);
  // Changing only the case must work, so the duplicate check has to leave out the glossary being
  // renamed.
  service.rename_glossary(work, "WORK");
  // Index 1, because general stays first and Work was created next.
  const Json stored = service.repository().document()["glossaries"][1];
  EXPECT_EQ(stored["name"], "WORK");
  EXPECT_EQ(stored["updated_at"], "2025-01-31T00:01:00+00:00");
  EXPECT_EQ(stored["created_at"], "2025-01-31T00:00:00+00:00");
  EXPECT_EQ(revision(service), before + 1);

  service.set_active_project(home);
  // Deleting a glossary that is not active keeps the selection; deleting the active one below
  // clears it.
  service.delete_glossary(work);
  EXPECT_EQ(service.active_project_id(), home);
  service.delete_glossary(home);
  EXPECT_EQ(service.active_project_id(), "");
  EXPECT_EQ(service.list_glossaries(), (std::vector<GlossaryListItem>{{"general", "General", 0, true}}));
}

TEST_F(GlossaryServiceTest, ActiveProjectAndEntries) {
  const QString work = service.create_glossary("Work").id;
  for (const QString& id : {QString("general"), QString(""), QString("nope")}) {
    // Selects a real project on each round, so that clearing it is a true change and adds exactly
    // one revision.
    service.set_active_project(work);
    const auto r = revision(service);
    service.set_active_project(id);
    EXPECT_EQ(service.active_project_id(), "");
    EXPECT_EQ(revision(service), r + 1);
  }
  service.set_active_project(" " + work + " ");
  EXPECT_EQ(service.active_project_id(), work);

  // "Foo" and "FOO" share a key, so the later texts take over the earlier place and two entries
  // remain.
  const auto stored =
      service.replace_entries(work, Json::array({entry("Foo", "a"), entry("bar", "b"), entry("FOO", "c")}));
  const std::vector<GlossaryEntry> expected{{"FOO", "c"}, {"bar", "b"}};
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(service.get_entries(work), expected);
  EXPECT_EQ(service.list_glossaries()[1].entry_count, 2);

  // A blank id stands for general, both when writing and when reading.
  service.replace_entries("", Json::array({entry("g", "G")}));
  EXPECT_EQ(service.get_entries(" "), (std::vector<GlossaryEntry>{{"g", "G"}}));
  // Reading an unknown id gives an empty list, while writing to it throws and leaves the revision
  // alone.
  EXPECT_TRUE(service.get_entries("nope").empty());
  const auto r = revision(service);
  EXPECT_EQ(code_of([&] { service.replace_entries("nope", Json::array()); }), "not_found:nope");
  EXPECT_EQ(revision(service), r);
}

TEST_F(GlossaryServiceTest, LegacyPairsAreTakenOverOnce) {
  EXPECT_FALSE(service.repository().document()["legacy_prompt_pairs_migrated"].get<bool>());
  service.replace_entries("general", Json::array({entry("jason", "Jayson"), entry("sprint", "Sprint")}));

  EXPECT_TRUE(
      service.migrate_legacy_pairs(Json::array({Json{{"from", "SPRINT"}, {"to", "SPRINT!"}}, entry("new", "New")})));
  // Existing entries keep their places: the incoming "SPRINT" rewrites the second one and "new"
  // goes to the end.
  const std::vector<GlossaryEntry> merged{{"jason", "Jayson"}, {"SPRINT", "SPRINT!"}, {"new", "New"}};
  EXPECT_EQ(service.get_entries("general"), merged);
  const auto r = revision(service);
  EXPECT_FALSE(service.migrate_legacy_pairs(Json::array({entry("x", "y")})));
  EXPECT_EQ(revision(service), r);

  auto fresh = GlossaryService::in_memory();
  // False means that no pairs were taken over, not that nothing was saved: the flag is still set
  // and the revision goes from 0 to 1.
  EXPECT_FALSE(fresh.migrate_legacy_pairs(Json::array()));
  EXPECT_TRUE(fresh.repository().document()["legacy_prompt_pairs_migrated"].get<bool>());
  EXPECT_EQ(revision(fresh), 1);

  auto seeded = GlossaryService::in_memory(Json::array({entry("a", "b")}));
  EXPECT_EQ(seeded.get_entries(""), (std::vector<GlossaryEntry>{{"a", "b"}}));
}

TEST_F(GlossaryServiceTest, SnapshotMergesChosenOverGeneral) {
  service.replace_entries("general", Json::array({entry("jason", "Jayson"), entry("new york", "New York")}));
  const QString work = service.create_glossary("Work").id;
  service.replace_entries(work, Json::array({entry("JASON", "Jason K."), entry("sprint", "Sprint")}));

  const GlossarySnapshot general_only = service.snapshot();
  EXPECT_EQ(general_only.project_id(), "");
  EXPECT_EQ(general_only.profile_name(), "General");
  EXPECT_EQ(general_only.entries(), (GlossaryPairs{{"jason", "Jayson"}, {"new york", "New York"}}));

  service.set_active_project(work);
  const GlossarySnapshot active = service.snapshot();
  EXPECT_EQ(active.project_id(), work);
  EXPECT_EQ(active.project_name(), "Work");
  EXPECT_EQ(active.revision(), revision(service));
  // Entries of the chosen glossary come first, then those of general whose key is not taken: 2 + 2
  // - 1 = 3, as "JASON" hides "jason".
  EXPECT_EQ(active.entries(), (GlossaryPairs{{"JASON", "Jason K."}, {"sprint", "Sprint"}, {"new york", "New York"}}));
  EXPECT_EQ(active.prompt_text(),
            "Preferred transcription spellings:\n- JASON = Jason K.\n- sprint = Sprint\n- new york = New York");

  // An explicit id wins over the active project, so "" gives general alone although Work is still
  // active.
  EXPECT_EQ(service.snapshot("").entries(), general_only.entries());
  EXPECT_EQ(service.snapshot("general").project_id(), "");
  EXPECT_EQ(service.snapshot(" " + work).project_name(), "Work");

  // A full glossary still gives a prompt within the default budget.
  Json many = Json::array();
  for (int i = 0; i < 1000; ++i) many.push_back(entry(("word" + std::to_string(i)).c_str(), "Word"));
  service.replace_entries(work, many);
  // The budget shortens only the prompt text. The entries stay complete: 1000 words plus the two
  // of general, as no keys collide.
  EXPECT_LE(service.snapshot().prompt_text().size(), 1800);
  EXPECT_EQ(service.snapshot().entries().size(), 1002u);
}

class GlossaryServiceFileTest : public testing::TempEnvTest {};

TEST_F(GlossaryServiceFileTest, ChangesReachTheFile) {
  const GlossaryRepository::Options options;
  GlossaryService service(std::make_shared<GlossaryRepository>(options));
  const QString work = service.create_glossary("Work").id;
  service.replace_entries(work, Json::array({entry("a", "b")}));
  service.set_active_project(work);

  // The first service is still alive here, so its changes must reach the file during the calls,
  // not on destruction.
  GlossaryService reopened(std::make_shared<GlossaryRepository>(options));
  EXPECT_EQ(reopened.snapshot(), service.snapshot());
  EXPECT_EQ(reopened.snapshot().entries(), (GlossaryPairs{{"a", "b"}}));
}

}  // namespace
}  // namespace pv
