/*
 * Checks how the built-in dictation modes take their texts from the interface language tables, and
 * how stored modes are cleaned, localised, matched to applications and checked before a rewrite.
 * Expected translations are read from the embedded tables through texts_of, so rewording a
 * translation does not break a test. Tests that need a damaged or edited table build a folder with
 * tables_with and hand it to set_interface_text_dir before asking for modes. Built-in modes are
 * addressed by position: 0 is mail, 1 is message and 2 is code.
 */
#include "core/catalog/dictation_modes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/common/json_writer.h"
#include "core/common/text_utils.h"
#include "core/config/interface_texts.h"
#include "core/diagnostics/diag_trace.h"
#include "support/deep_json.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace dictation_modes;

// A table that does not open is recorded as a failure, but the parse still runs on whatever was
// read.
Json texts_of(const QString& lang) {
  QFile file(QDir(interface_texts::embedded_dir()).filePath(lang + ".json"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << lang.toStdString();
  return json::parse(file.readAll());
}

// The arguments are Json and not strings, so a test can pass a null id. There is no "applications"
// key; tests that need one add it afterwards.
Json mode(const Json& id, const Json& name, const Json& prompt) {
  return {{"id", id}, {"name", name}, {"prompt", prompt}};
}

class DictationModeTextsTest : public testing::TempEnvTest {
 protected:
  // A table folder holding the embedded tables, with edits applied to one language.
  QString tables_with(const QString& lang, const std::function<void(Json&)>& edit) {
    // English gets no file here. All four tables are written again on each call, so damage done by
    // an earlier call in the same test does not linger.
    for (const QString& l : QStringList{"fr", "de", "es", "it"}) {
      Json texts = texts_of(l);
      if (l == lang) edit(texts);
      write_file("i18n/" + l + ".json", json_writer::dump_bytes(texts));
    }
    return path("i18n");
  }
};

TEST(DictationModes, EnglishBuiltInsOpenWithTheSourceLanguageRule) {
  const Json& modes = BUILTIN_DICTATION_MODES();
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[0]["id"], "builtin_mail");
  EXPECT_EQ(modes[1]["name"], "Message");
  EXPECT_EQ(modes[2]["id"], "builtin_code");
  // The sizes pin the full prompts without repeating them; a change to a built-in prompt has to
  // update its number here. The first 270 characters of the mail prompt are the shared language
  // rule.
  const QString mail = modes[0]["prompt"].get<QString>();
  EXPECT_EQ(mail.size(), 1525);
  EXPECT_EQ(modes[1]["prompt"].get<QString>().size(), 1390);
  EXPECT_EQ(modes[2]["prompt"].get<QString>().size(), 1715);
  EXPECT_EQ(mail.left(270), QString::fromUtf8(_SOURCE_LANGUAGE_RULE));
  EXPECT_TRUE(mail.mid(270).startsWith("Rewrite the dictation as a professional, natural email ready to send.\n"));

  // No language, an empty one and one without a table all mean English, and codes are trimmed and
  // compared in any case.
  for (const Json& language : {Json(), Json(""), Json("pt"), Json(" EN ")}) {
    EXPECT_EQ(builtin_dictation_modes(language), modes) << language.dump();
  }
  EXPECT_EQ(builtin_dictation_modes(" FR ")[0]["name"], texts_of("fr")["assistant_mode_builtin_mail_name"]);
}

// The shipped tables must let every unedited built-in mode survive cleaning
// unchanged, or a stored copy would stop following the interface language.
TEST(DictationModes, EmbeddedTablesHoldCleanNamesAndPromptsForEveryLanguage) {
  for (const QString& lang : QStringList{"en", "fr", "de", "es", "it"}) {
    const Json texts = texts_of(lang);
    for (const char* id : {"builtin_mail", "builtin_message", "builtin_code"}) {
      const std::string prefix = std::string("assistant_mode_") + id;
      ASSERT_TRUE(texts.contains(prefix + "_name")) << lang.toStdString() << " " << id;
      ASSERT_TRUE(texts.contains(prefix + "_prompt")) << lang.toStdString() << " " << id;
      // Cleaning has to leave the shipped text as it is, because stored copies are cleaned before
      // they are compared with the tables.
      EXPECT_EQ(_clean_name(texts[prefix + "_name"]), texts[prefix + "_name"].get<QString>());
      EXPECT_EQ(_clean_prompt(texts[prefix + "_prompt"]), texts[prefix + "_prompt"].get<QString>())
          << lang.toStdString() << " " << id;
    }
  }
  // The English table repeats the built-in texts.
  const Json en = texts_of("en");
  for (const Json& m : BUILTIN_DICTATION_MODES()) {
    const std::string prefix = "assistant_mode_" + m["id"].get<std::string>();
    EXPECT_EQ(en[prefix + "_name"], m["name"]);
    EXPECT_EQ(en[prefix + "_prompt"], m["prompt"]);
  }
  // Guards against German quietly falling back to the English texts, which the checks above would
  // not notice.
  EXPECT_NE(builtin_dictation_modes("de")[2]["prompt"], BUILTIN_DICTATION_MODES()[2]["prompt"]);
}

// A missing prompt costs just that one text: the name of the same mode and the prompts of the
// others stay French. A missing name is treated more harshly, as the next test shows.
TEST_F(DictationModeTextsTest, MissingPromptFallsBackToTheEnglishPromptOfThatMode) {
  set_interface_text_dir(tables_with("fr", [](Json& t) { t.erase("assistant_mode_builtin_code_prompt"); }));
  const Json fr = builtin_dictation_modes("fr");
  EXPECT_EQ(fr[2]["name"], texts_of("fr")["assistant_mode_builtin_code_name"]);
  EXPECT_EQ(fr[2]["prompt"], BUILTIN_DICTATION_MODES()[2]["prompt"]);
  EXPECT_EQ(fr[0]["prompt"], texts_of("fr")["assistant_mode_builtin_mail_prompt"]);
}

TEST_F(DictationModeTextsTest, UnusableTableGivesThatLanguageTheEnglishTexts) {
  // These are functions and not ready-made folders because they all write to the same i18n folder.
  // Each must run right before its checks; built up front, only the last damage would be left. The
  // first one drops a single name, and that alone makes the whole German table unusable.
  const std::vector<std::function<QString()>> breakages = {
      [&] { return tables_with("de", [](Json& t) { t.erase("assistant_mode_builtin_message_name"); }); },
      [&] {
        // The tables are written whole first, and then the German one is overwritten, so the other
        // languages stay usable.
        const QString dir = tables_with("de", [](Json&) {});
        write_file("i18n/de.json", "{ not json");
        return dir;
      },
      [&] {
        const QString dir = tables_with("de", [](Json&) {});
        write_file("i18n/de.json", "[1, 2]");
        return dir;
      },
      [&] {
        const QString dir = tables_with("de", [](Json&) {});
        write_file("i18n/de.json", testing::nested_arrays(testing::HOSTILE_DEPTH, "assistant_mode_builtin_mail_name"));
        return dir;
      },
      [&] {
        const QString dir = tables_with("de", [](Json&) {});
        QFile::remove(path("i18n/de.json"));
        return dir;
      },
  };
  for (const auto& breakage : breakages) {
    set_interface_text_dir(breakage());
    EXPECT_EQ(builtin_dictation_modes("de"), BUILTIN_DICTATION_MODES());
    // The damage must stay within German: Spanish comes from the same folder and still loads.
    EXPECT_EQ(builtin_dictation_modes("es")[0]["name"], texts_of("es")["assistant_mode_builtin_mail_name"]);
    // Localising still works for every language.
    const Json localized = localize_builtin_dictation_modes(BUILTIN_DICTATION_MODES(), "it");
    EXPECT_EQ(localized, builtin_dictation_modes("it"));
  }
  QFile trace(QDir(diag_trace::trace_dir()).filePath(diag_trace::_TRACE_FILENAME));
  ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
  // The folder path is the same in each round, so five entries for five breakages also show that
  // setting it again makes the tables load anew, while several calls within a round log the
  // failure once.
  EXPECT_EQ(trace.readAll().count("builtin_texts.load_failed"), static_cast<qsizetype>(breakages.size()));  // once each
}

// Name and prompt are judged separately, and a text counts as unedited if it matches the built-in
// one in any language. The first record mixes a French name with a German prompt and still becomes
// fully Spanish. The renamed code mode keeps "My code" while its prompt is translated, and the
// record with an id of its own is left alone.
TEST(DictationModes, LocalisationReplacesOnlyUneditedBuiltInTexts) {
  const Json fr = builtin_dictation_modes("fr");
  const Json de = builtin_dictation_modes("de");
  const Json es = builtin_dictation_modes("es");
  const Json apps = Json::array({{{"id", "org.example.Mail"}, {"name", "Mail"}, {"executable", ""}}});
  Json linked = mode("builtin_message", de[1]["name"], fr[1]["prompt"]);
  linked["applications"] = apps;
  const Json stored = Json::array({
      mode("builtin_mail", fr[0]["name"], de[0]["prompt"]),
      linked,
      mode("builtin_code", "My code", BUILTIN_DICTATION_MODES()[2]["prompt"]),
      mode("notes", "Notes", "Be brief"),
  });
  const Json got = localize_builtin_dictation_modes(stored, "es");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], es[0]);
  EXPECT_EQ(got[1]["name"], es[1]["name"]);
  EXPECT_EQ(got[1]["prompt"], es[1]["prompt"]);
  EXPECT_EQ(got[1]["applications"], apps);
  EXPECT_EQ(got[2]["name"], "My code");
  EXPECT_EQ(got[2]["prompt"], es[2]["prompt"]);
  EXPECT_EQ(got[3], stored[3]);

  EXPECT_EQ(localize_builtin_dictation_modes(BUILTIN_DICTATION_MODES(), "en"), BUILTIN_DICTATION_MODES());
  EXPECT_EQ(localize_builtin_dictation_modes(Json::array(), "fr"), Json::array());
  // Input that is not an array gives an empty list and no error.
  EXPECT_EQ(localize_builtin_dictation_modes("junk", "fr"), Json::array());
}

// The stored prompt is trimmed before the comparison but the table's text is not, so the two
// differ and the prompt passes for the user's own edit. It therefore stays French when German is
// asked for, while the name is still recognised and translated. This is why the embedded tables
// must hold clean texts.
TEST_F(DictationModeTextsTest, PaddedTranslatedPromptNeverMatchesItsCleanedCopy) {
  const QString padded = "  Réécris en bref. ";
  set_interface_text_dir(tables_with("fr", [&](Json& t) { t["assistant_mode_builtin_mail_prompt"] = padded; }));
  const Json stored = Json::array({mode("builtin_mail", "Mail", padded)});  // cleaned to the trimmed text
  const Json got = localize_builtin_dictation_modes(stored, "de");
  EXPECT_EQ(got[0]["prompt"], "Réécris en bref.");
  EXPECT_EQ(got[0]["name"], builtin_dictation_modes("de")[0]["name"]);
}

TEST(DictationModes, NormalisationCleansRecordsAndIds) {
  const Json got = normalize_dictation_modes(Json::array({
      "text",                                                                                   // 0
      mode(nullptr, "  Quick\t\n reply  ", QString("a\r\nb\rc\n\n  d") + QChar(u'\0') + "e "),  // 1
      mode("x", " \t ", "p"),                                                                   // 2: no name
      mode(" Builtin_Mail ", "Mail", "  p  "),                                                  // 3
      mode("builtin_mail", "Other", "q"),                                                       // 4: repeated id
      mode("a.b", "Notes", "Be brief"),                                                         // 5
      mode(std::string(64, 'a'), "Long", "p"),                                                  // 6
      mode(std::string(65, 'a'), "Longer", "p"),                                                // 7
  }));
  // Eight records go in and five remain: 0 is no object, 2 has a blank name, and 4 repeats the id
  // that 3 has once trimmed and lowercased. The first holder of an id wins.
  ASSERT_EQ(got.size(), 5u);
  // A generated id comes from the cleaned name, the cleaned prompt and the position in the input.
  // That position is 1 here, although the record ends up at 0 after the drop.
  EXPECT_EQ(got[0]["id"].get<QString>(),
            _stable_mode_id("Quick reply", QString::fromUtf8("a\nb\nc\n\n  d") + QChar(u'e'), 1));
  EXPECT_EQ(got[0]["name"], "Quick reply");
  // CRLF and a lone CR become LF and the NUL vanishes, joining d and e. Blank lines and inner
  // indentation stay, unlike in a name, where a run of whitespace shrinks to one space.
  EXPECT_EQ(got[0]["prompt"], "a\nb\nc\n\n  de");
  EXPECT_EQ(got[1], mode("builtin_mail", "Mail", "p"));
  // The dot makes "a.b" unusable as an id, so it is replaced by a generated one.
  EXPECT_EQ(got[2]["id"].get<QString>(), _stable_mode_id("Notes", "Be brief", 5));
  // 64 characters is the longest id kept; the one with 65 is replaced.
  EXPECT_EQ(got[3]["id"], std::string(64, 'a'));
  EXPECT_TRUE(got[4]["id"].get<std::string>().starts_with("mode-"));

  // The position takes part so that two records with the same name and prompt get different ids.
  // The exact values are pinned because a changed formula would give such records new ids.
  EXPECT_EQ(_stable_mode_id("Notes", "Be brief", 2), "mode-93ae20733bbfa37e");
  EXPECT_EQ(_stable_mode_id("Notes", "Be brief", 0), "mode-194655fec12cc8e3");
  EXPECT_EQ(normalize_dictation_modes(mode("a", "b", "c")), Json::array());
  EXPECT_EQ(normalize_dictation_modes(nullptr), Json::array());
}

TEST(DictationModes, NamesAndPromptsAreCutAtTheirLimits) {
  EXPECT_EQ(_clean_name(std::string(60, 'n')).size(), 48);
  // Trimming comes before the cut and is not repeated: 47 letters and the space make 48, so the
  // space stays at the end.
  EXPECT_EQ(_clean_name(std::string(47, 'n') + " tail"), QString(47, 'n') + " ");
  EXPECT_EQ(_clean_name(QString("😀").repeated(50)), QString("😀").repeated(48));  // code points, not units
  EXPECT_EQ(_clean_prompt(std::string(2500, 'p')).size(), 2000);
  // A negative limit gives an empty text and does not count from the end.
  EXPECT_EQ(_clean_multiline(" x ", -1), "");
}

// An absent list stays absent, while a stored value of the wrong type becomes an empty list.
TEST(DictationModes, ApplicationsAreKeptOnlyWhenStored) {
  const Json got = normalize_dictation_modes(Json::array({
      mode("a", "A", "p"),
      {{"id", "b"}, {"name", "B"}, {"prompt", "p"}, {"applications", "text"}},
  }));
  EXPECT_FALSE(got[0].contains("applications"));
  EXPECT_EQ(got[1]["applications"], Json::array());
}

TEST(DictationModes, ActiveAndResolvedModes) {
  // The terminal is matched by its executable path, and the editor, which has none, by its id.
  const Json term = {{"id", "term"}, {"name", "Terminal"}, {"executable", "/usr/bin/xterm"}};
  const Json editor = {{"id", "org.example.Editor"}, {"name", "Editor"}, {"executable", ""}};
  Json mail = mode("builtin_mail", "Mail", "p");
  Json shell = mode("shell", "Shell", "p");
  shell["applications"] = Json::array({term});
  Json shell2 = mode("shell2", "Shell 2", "p");
  shell2["applications"] = Json::array({term, editor});
  const Json modes = Json::array({mail, shell, shell2});

  EXPECT_EQ(normalize_active_dictation_mode_id(modes, " BUILTIN_MAIL "), "builtin_mail");
  EXPECT_EQ(normalize_active_dictation_mode_id(modes, "shell"), "");  // linked modes are never active
  EXPECT_EQ(normalize_active_dictation_mode_id(modes, "nope"), "");
  // With value_or(nullptr) a missing mode compares as a null Json and fails the check, where
  // reading an empty optional would not be allowed.
  EXPECT_EQ(active_dictation_mode(modes, "builtin_mail").value_or(nullptr), mail);
  EXPECT_FALSE(active_dictation_mode(modes, ""));

  EXPECT_EQ(resolve_dictation_mode(modes, "builtin_mail", {}).value_or(nullptr), mail);
  // The stored id is "org.example.Editor", so ids match in any case. A mode linked to the
  // application wins over the active one.
  EXPECT_EQ(resolve_dictation_mode(modes, "builtin_mail", {"app:org.example.editor"}).value_or(nullptr)["id"],
            "shell2");
  // Two modes claim the terminal: the active mode, or none.
  EXPECT_EQ(resolve_dictation_mode(modes, "builtin_mail", {"exe:/usr/bin/xterm"}).value_or(nullptr), mail);
  EXPECT_FALSE(resolve_dictation_mode(modes, "", {"exe:/usr/bin/xterm"}));
}

TEST(DictationModes, RewriteRequestsAreCheckedInOrder) {
  struct Case {
    Json prompt;
    Json input;
    const char* code;  // nullptr: accepted
  };
  // The first row has both texts empty and expects the prompt's code, which fixes the order of the
  // checks. Limits are inclusive: 2000 and 6000 pass, one more does not. Characters are not the
  // sole measure, since 5000 emoji stay below 6000 code points and are still refused for their
  // size.
  const Case cases[] = {
      {"", "", "dictation_mode_prompt_empty"},
      {std::string(2000, 'p'), "text", nullptr},
      {std::string(2001, 'p'), "text", "dictation_mode_prompt_too_long"},
      {"p", " \n\t ", "dictation_mode_input_empty"},
      {"p", std::string(6000, 'x'), nullptr},
      {"p", std::string(6001, 'x'), "dictation_mode_input_too_long"},
      {"p", QString(6000, QChar(0xE9)), nullptr},                           // 12000 bytes
      {"p", QString("😀").repeated(5000), "dictation_mode_input_too_long"},  // 20000 bytes
  };
  for (const Case& c : cases) {
    try {
      validate_dictation_mode_input(c.prompt, c.input);
      // Reaching this line means the call accepted the input, so the row must not name a code.
      EXPECT_EQ(c.code, nullptr) << c.prompt.dump().substr(0, 20);
    } catch (const DictationModeError& e) {
      ASSERT_NE(c.code, nullptr) << e.message();
      EXPECT_EQ(e.message(), c.code);
    }
  }
  // What comes back is the cleaned pair, not the input: outer blanks are gone, but the indent of
  // the inner line stays.
  const auto [prompt, text] =
      validate_dictation_mode_input(" p\r\n", QString("  line one\r\n\r\n line") + QChar(u'\0') + "two ");
  EXPECT_EQ(prompt, "p");
  EXPECT_EQ(text, "line one\n\n linetwo");
}

}  // namespace
}  // namespace pv
