/*
 * Pins down what the trace sanitizer hides and what it lets through, with tables of inputs and
 * expected outputs. sanitize_trace_payload walks structured data and judges each value by its key
 * as well as its shape, while sanitize_log_text sees only text and goes by shape. Boundary cases
 * sit in pairs, one just inside a rule and one just outside. The last test covers user folders
 * that are replaced by the name of their environment variable.
 */
#include <gtest/gtest.h>

#include "core/diagnostics/diag_trace.h"
#include "support/temp_env.h"

namespace dt = pv::diag_trace;
using pv::Json;

namespace {

class RedactionTest : public pv::testing::TempEnvTest {};

TEST_F(RedactionTest, PayloadRulesByKey) {
  // The identifier forms that pass under an id key: 32 lowercase hexadecimal digits, or a UUID.
  // Under a plain key such as "note" both are redacted.
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string uuid = "01234567-89ab-cdef-0123-456789abcdef";
  // With the prefix this is 120 characters, the longest provider request id that passes. The table
  // adds one more "a" to cross the limit.
  const std::string req116 = "req_" + std::string(116, 'a');
  struct Case {
    const char* key;
    Json value;
    Json expected;
  };
  // The key is judged first. A secret word hides even the number 512, and a content key hides even
  // null, yet has_text may show its boolean. Key case, surrounding whitespace and "-" against "_"
  // don't matter. For paths an extension survives, in lower case, only if it is short and plain:
  // ".BIN" becomes ".bin", while 17 characters, a blank inside, or a bare ".env" leave no
  // extension. Empty strings and numbers under a path key pass, and lists and objects are handled
  // element by element.
  const Case cases[] = {
      // secrets: any key containing a secret word, in any spelling
      {"max_tokens", 512, "<redacted>"},
      {"X-Api-Key", "k", "<redacted>"},
      {"Authorization", "Bearer x", "<redacted>"},
      {"\vAPI-KEY\f", "k", "<redacted>"},
      {"client_secret_hint", Json::array({1}), "<redacted>"},
      // user content, whatever the value
      {"has_text", true, true},
      {"has_text", "hello", "<redacted:user-content>"},
      {" Text ", nullptr, "<redacted:user-content>"},
      {"segments", Json::array({"a", "b"}), "<redacted:user-content>"},
      {"prompt_text", 5, "<redacted:user-content>"},
      {"final_transcript", "words", "<redacted:user-content>"},
      {"Résumé-Text", "words", "<redacted:user-content>"},
      // identifiers
      {"request_id", hex32, hex32},
      {"run_id", uuid, uuid},
      {"action_id", "0123456789ABCDEF0123456789ABCDEF", "<redacted>"},
      {"job_id", hex32 + "\n", "<redacted>"},
      {"request_id", 42, 42},
      {"note", hex32, "<redacted>"},
      {"note", uuid, "<redacted>"},
      {"provider_request_id", req116, req116},
      {"provider_request_id", req116 + "a", "<redacted>"},
      {"provider_request_id", nullptr, "<redacted>"},
      // paths and file names: only a short extension survives
      {"model_path", "C:\\Models\\ggml-base.BIN", "<redacted:path:.bin>"},
      {"model_path", "/home/alice/models/ggml-base.bin", "<redacted:path:.bin>"},
      {"output_dir", "C:\\Users\\bob\\out", "<redacted:path>"},
      {"cache_dir", "/home/alice/.cache/parlovance/", "<redacted:path>"},
      {"output_dir", "out", "<redacted:path>"},  // by its key: "out" is no path shape
      {"status", "out", "out"},
      {"file_name", "meeting notes.M4A", "<redacted:filename:.m4a>"},
      {"model_path", "", ""},
      {"model_path", 5, 5},
      {"source_path", Json::array({"/tmp/a.wav", "C:/b.mp3"}),
       Json::array({"<redacted:path:.wav>", "<redacted:path:.mp3>"})},
      {"cleanup_dir", Json{{"first", "/var/tmp/x.part"}, {"n", 3}}, Json{{"first", "<redacted:path:.part>"}, {"n", 3}}},
      {"path", "/srv/a.abcdefghijklmnop", "<redacted:path>"},  // 17-character extension
      {"path", "/srv/a.b c", "<redacted:path>"},
      {"path", "/home/alice/.env", "<redacted:path>"},
      {"path", "\\\\server\\share", "<redacted:path>"},
      // numbers, booleans and plain words pass
      {"count", 3, 3},
      {"ok", false, false},
      {"status", "ready", "ready"},
  };
  for (const auto& c : cases) {
    // One object per case, because keys such as "note" and "path" repeat in the table.
    const Json in = {{c.key, c.value}};
    const Json out = dt::sanitize_trace_payload(in);
    // The result is looked up under the original key, so odd spellings of keys must come through
    // unchanged.
    EXPECT_EQ(out[c.key], c.expected) << c.key << " = " << c.value.dump();
  }
}

TEST_F(RedactionTest, NestedStructuresAndKeyOrder) {
  // The string inside "items" has no key of its own that marks it as a path, so it is cleaned as
  // free text and only the path in it is replaced.
  const Json in = {{"b", 1},
                   {"items", Json::array({Json{{"text", "x"}, {"n", 2}}, "see /home/alice/a.wav"})},
                   {"a", Json{{"api_key", "k"}, {"inner", Json{{"file_path", "/x/y.txt"}}}}}};
  const Json expected = {
      {"b", 1},
      {"items", Json::array({Json{{"text", "<redacted:user-content>"}, {"n", 2}}, "see <redacted:path:.wav>"})},
      {"a", Json{{"api_key", "<redacted>"}, {"inner", Json{{"file_path", "<redacted:path:.txt>"}}}}}};
  const Json out = dt::sanitize_trace_payload(in);
  // The keys b, items, a are not in alphabetical order, so comparing the text catches any sorting.
  EXPECT_EQ(out.dump(), expected.dump());
  EXPECT_EQ(in["a"]["api_key"], "k");  // input untouched
}

TEST_F(RedactionTest, FreeText) {
  struct Case {
    QString in;
    QString expected;
  };
  // A path may contain blanks, so unquoted it runs to the end of the text: "rec.wav" at the end
  // keeps its extension, but "rec.wav for reading" has no usable one and the trailing words go
  // too. A closing quote ends the path. Web addresses pass, while file addresses count as paths. A
  // mix of letters and digits is hidden from 24 characters: 11 + 12 passes, 12 + 12 doesn't. 24
  // letters alone pass, but not once a digit appears later in the text. After "sk-" or "rk-" 12
  // characters are hidden, while 11 after "rk_" pass.
  const Case cases[] = {
      {"Opened C:\\Users\\bob\\rec.wav for reading", "Opened <redacted:path>"},
      {"Opened /home/alice/rec.wav", "Opened <redacted:path:.wav>"},
      {"Opened /home/alice/rec.wav for reading", "Opened <redacted:path>"},
      // a path runs on through a key-shaped or long random folder name
      {"C:\\data\\ABCD-EFGH\\x.wav", "<redacted:path:.wav>"},
      {"open /home/bob/ABCD-EFGH-IJKL/notes/plan.txt", "open <redacted:path:.txt>"},
      {"open /ABCD-EFGH/bob/plan.txt", "open <redacted:path:.txt>"},
      {"in /srv/abcdefghijk12345678901234/keys/a.pem", "in <redacted:path:.pem>"},
      {"open file:///home/ABCD-EFGH/bob/x.bin", "open <redacted:path:.bin>"},
      {"log='/tmp/parlovance-1/trace.log'", "log='<redacted:path:.log>'"},
      {"cfg=~/notes/a.txt", "cfg=<redacted:path:.txt>"},
      {"GET https://example.com/api/v1/quota failed", "GET https://example.com/api/v1/quota failed"},
      {"GET https://example.com:8443/a/b at:8080", "GET https://example.com:8443/a/b at:8080"},
      {"open file:///home/bob/rec.wav", "open <redacted:path:.wav>"},
      {"open FILE://localhost/home/bob/notes.txt now", "open <redacted:path>"},
      {"url='file:/srv/x/y.bin'", "url='<redacted:path:.bin>'"},
      {"failed at:/home/bob/models/ggml.bin", "failed at:<redacted:path:.bin>"},
      {"failed at:~/models/ggml.bin", "failed at:<redacted:path:.bin>"},
      {"key sk-proj-ab_cd-ef12GH34ij56KL78mn90 rejected", "key <redacted> rejected"},
      {"Bearer sk_live_abc-def_ghi1234", "Bearer <redacted>"},
      {"apikey=sb_secret_Xy-z_0123456789", "apikey=<redacted>"},
      {"Bearer rk_live_abc-def_ghi1234", "Bearer <redacted>"},
      {"uses sk-learn and task_sk-scheduler", "uses sk-learn and task_sk-scheduler"},
      {"ratio 1/2 and/or text/plain", "ratio 1/2 and/or text/plain"},
      {"a well-known 2024-2025 thing", "a <redacted> <redacted> thing"},
      {"on 2024-01-15 as utf-8", "on 2024-01-15 as utf-8"},
      {"key ABCD-1234-EFGH", "key <redacted>"},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvwx then 5", "<redacted> then 5"},
      {"abcdefghijk12345678901234", "<redacted>"},
      {"abcdefghijk123456789012", "abcdefghijk123456789012"},
      // the shortest text of each shape, and letters that fold to ASCII ones
      {"abcdefghijkl123456789012", "<redacted>"},
      {"x sk-abcdefghijkl", "x <redacted>"},
      {"x rk-abcdefghijkl", "x <redacted>"},
      {"rk_abcdefghijk", "rk_abcdefghijk"},
      {"\u212A\u212A\u212A\u212A-\u017F\u017F\u017F\u017F", "<redacted>"},
      {"c:/x", "<redacted:path>"},
      {"/a/", "<redacted:path>"},
      {"~/", "<redacted:path>"},
      {"", ""},
  };
  // The failing input is printed because the table has no case names.
  for (const auto& c : cases) EXPECT_EQ(dt::sanitize_log_text(c.in), c.expected) << c.in.toStdString();
  // A null value gives empty text, not the word "null".
  EXPECT_EQ(dt::sanitize_log_text(Json()), "");
}

TEST_F(RedactionTest, UserFoldersInTextByVariable) {
  // Given with backslashes, but the text below also holds the same folder with forward slashes,
  // and both must be recognised.
  env.set("USERPROFILE", "\\\\server\\share\\bob");
  env.set("HOME", "/data/users/alice");
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  // Forms that no path pattern takes: the folders still read by variable.
  const QString in =
      "a \\\\server\\share\\bob\\x, b //server/share/bob/y, c http://h/data/users/alice/z, d unix@/run/user/1000/s";
  // Only the folder itself is replaced, by the variable's name in the style of its platform. The
  // separator and the rest of the path stay as they were.
  EXPECT_EQ(dt::sanitize_log_text(in),
            "a %USERPROFILE%\\x, b %USERPROFILE%/y, c http://h$HOME/z, d unix@$XDG_RUNTIME_DIR/s");
  // A root folder never replaces every separator.
  env.set("HOME", "/");
  // A plain replacement would turn this into "x$HOMEy".
  EXPECT_EQ(dt::sanitize_log_text(QString("x/y")), "x/y");
}

}  // namespace
