// HistoryRepository: writing, listing, searching, reading and renaming items.
#include <algorithm>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/crash/monitored_operation.h"
#include "core/history/history_errors.h"
#include "core/history/history_repository.h"
#include "core/history/history_search_index.h"
#include "core/history/history_text.h"

namespace pv {
namespace {

using namespace pv::history;

// get() repeats this length as the literal 120 in its SQL, so the two must change together or list
// and detail excerpts will differ.
constexpr int EXCERPT_LENGTH = 120;
constexpr int EXCERPT_LEAD = 24;
// Room for the lead plus some text after a long query: a query of 100 code points gives a window
// of max(120, 48 + 100) = 148, where 120 would end before the match does.
constexpr int EXCERPT_QUERY_SLACK = 48;

// Counts code points, not UTF-16 units, so a character outside the basic plane is not split in
// half at the limit.
QString cut_title(const QString& text) {
  return text_utils::left_code_points(text, HistoryRepository::MAX_HISTORY_TITLE_LENGTH);
}

QString language_column(const Json& value) { return text_utils::trimmed(loose_value::text_form(value)).toLower(); }

// NULL while it is not known whether the text was typed (an item of an
// earlier build, a file, a write whose outcome never came).
SqlValue typed_column(const Json& value) {
  // A real JSON boolean is required: a number such as 1 or a string such as "true" is stored as
  // NULL, that is, unknown.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return nullptr;
}

// A reason is kept just for an item known not to have been typed. For typed or unknown items it
// comes back empty, so a later delivery with typed = true also wipes the reason stored before.
QString reason_column(const Json& typed, const Json& reason) {
  if (!typed.is_boolean() || typed.get<bool>()) return {};
  return text_utils::left_code_points(text_utils::trimmed(loose_value::text_form(reason)), 64);
}

// One space replaces one newline, so the length of the excerpt stays as it was cut.
QString flatten(QString text) { return text.replace(QChar('\n'), QChar(' ')); }

// The search excerpt of one row: the neighbourhood of the first match in
// the original text, else in the text, else the beginning.
QString excerpt_of(const QString& text, const QString& original_text, const QString& query, const QString& search) {
  const QString& source = original_text.isEmpty() ? text : original_text;
  if (search.isEmpty()) return flatten(text_utils::left_code_points(source, EXCERPT_LENGTH));
  const qsizetype length =
      std::max<qsizetype>(EXCERPT_LENGTH, EXCERPT_QUERY_SLACK + text_utils::code_point_count(query));
  // The original text goes first, so a match in both texts is shown from the original.
  for (const QString* candidate : {&original_text, &text}) {
    const auto spans = history_search_spans(*candidate, search, 1);
    if (spans.empty()) continue;
    // A match at position 100 starts the window at 76 and gets the ellipsis; one at position 10 is
    // clamped to 0 and gets none, since nothing was cut off in front.
    const int start = std::max(0, spans.front().first - EXCERPT_LEAD);
    const QString window = flatten(slice_text(*candidate, start, length));
    return start > 0 ? QStringLiteral("\u2026 ") + window : window;
  }
  // Neither text gave a span, yet the row was selected, so it still gets the beginning as its
  // excerpt.
  return flatten(text_utils::left_code_points(source, EXCERPT_LENGTH));
}

// The wide text and segment columns are left out to keep lists light. _row_to_summary looks
// columns up by name and falls back to a default when one is absent, so a column forgotten here
// shows up as an empty value, not as an error. get() spells out its own list, which needs the same
// addition.
constexpr const char* SUMMARY_COLUMNS =
    "id, title, source_type, source_name, created_at, duration_seconds, result_language, source_language, "
    "translation_target_language, translated, glossary_name, audio_filename, waveform_json, typed, not_typed_reason";

}  // namespace

// Serves the rows of both list() and get(), whose column lists differ; hence the lookup by name
// with a default for a column that was not selected.
Json HistoryRepository::_row_to_summary(const SqlRow& row) {
  const auto text_of = [&](const char* name) {
    const SqlValue* v = row.find(name);
    return v != nullptr ? v->to_text() : QString();
  };
  Json summary = Json::object();
  summary["id"] = text_of("id");
  summary["title"] = text_of("title");
  summary["source_type"] = text_of("source_type");
  summary["source_name"] = text_of("source_name");
  summary["created_at"] = text_of("created_at");
  const SqlValue* duration = row.find("duration_seconds");
  summary["duration_seconds"] = duration != nullptr ? duration->to_double() : 0.0;
  summary["result_language"] = text_of("result_language");
  summary["source_language"] = text_of("source_language");
  summary["translation_target_language"] = text_of("translation_target_language");
  const SqlValue* translated = row.find("translated");
  summary["translated"] = translated != nullptr && translated->to_int() != 0;
  summary["glossary_name"] = text_of("glossary_name");
  // A summary tells just whether a recording exists; the file name itself is added by
  // _row_to_record.
  summary["has_audio"] = !text_of("audio_filename").isEmpty();
  const SqlValue* waveform = row.find("waveform_json");
  summary["waveform"] = waveform != nullptr ? _safe_waveform(Json(waveform->to_text())) : Json::array();
  summary["excerpt"] = text_of("excerpt");
  const SqlValue* typed = row.find("typed");
  // Three states: JSON null for unknown, else true or false. The NULL test comes first to keep
  // unknown apart from "not typed".
  summary["typed"] = typed == nullptr || typed->is_null() ? Json() : Json(typed->to_int() != 0);
  summary["not_typed_reason"] = text_of("not_typed_reason");
  return summary;
}

// Extends the summary with the wide columns, so a field added to the summary appears in the full
// record too.
Json HistoryRepository::_row_to_record(const SqlRow& row) {
  Json record = _row_to_summary(row);
  const auto text_of = [&](const char* name) {
    const SqlValue* v = row.find(name);
    return v != nullptr ? v->to_text() : QString();
  };
  record["glossary_id"] = text_of("glossary_id");
  record["text"] = text_of("text");
  record["segments"] = _safe_segments(_safe_json_list(Json(text_of("segments_json"))));
  record["original_text"] = text_of("original_text");
  record["original_segments"] = _safe_segments(_safe_json_list(Json(text_of("original_segments_json"))));
  record["audio_filename"] = text_of("audio_filename");
  return record;
}

// Cleans each field, inserts the row and returns it as read back from the database, so the caller
// sees the stored values and not its own input. A record that is no object is treated as an empty
// one, and empty text throws before anything is written.
Json HistoryRepository::add(const Json& record) {
  const Json entry = record.is_object() ? record : Json::object();
  const QString text = _clean_text(field(entry, "text"));
  if (text.isEmpty()) throw HistoryValueError("empty_transcription");

  QString title = cut_title(_clean_text(field(entry, "title")));
  if (title.isEmpty()) title = QString::fromLatin1(history::TRANSCRIPTION_TITLE);
  const QString id = id_or_new(field(entry, "id"));
  const QString source_type = history_source_type(field(entry, "source_type"));
  const QString source_name = cut_title(_clean_text(field(entry, "source_name")));
  const Json& given_created = field(entry, "created_at");
  // A given time is stored as its text without being parsed. list() sorts by this text, so a value
  // in another format would land out of order.
  const QString created_at =
      loose_value::tests_empty(given_created) ? _utc_iso(_clock.wall_now()) : loose_value::text_form(given_created);
  const double duration = _safe_seconds(field(entry, "duration_seconds"));
  const QString original_text = _clean_text(field(entry, "original_text"));
  const Json& waveform = field(entry, "waveform");

  // Bound by position: the order must match the 21 columns of the INSERT below. The id is the
  // primary key and the INSERT is a plain one, so a duplicate id fails and does not replace the
  // older item.
  const std::vector<SqlValue> values = {
      id,
      title,
      source_type,
      source_name,
      created_at,
      duration,
      language_column(field(entry, "result_language")),
      language_column(field(entry, "source_language")),
      language_column(field(entry, "translation_target_language")),
      loose_value::tests_empty(field(entry, "translated")) ? 0 : 1,
      loose_value::text_form(field(entry, "glossary_id")),
      cut_title(_clean_text(field(entry, "glossary_name"))),
      text,
      column_json(_safe_segments(field(entry, "segments"))),
      original_text,
      column_json(_safe_segments(field(entry, "original_segments"))),
      loose_value::text_form(field(entry, "audio_filename")),
      column_json(waveform.is_array() ? waveform : Json::array()),
      _search_text(text, original_text),
      typed_column(field(entry, "typed")),
      reason_column(field(entry, "typed"), field(entry, "not_typed_reason")),
  };
  {
    _write([&](ClosingConnection& conn) {
      history_search_index::begin_own_write(conn);
      conn.execute(
          "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, duration_seconds, "
          "result_language, source_language, translation_target_language, translated, glossary_id, glossary_name, "
          "text, segments_json, original_text, original_segments_json, audio_filename, waveform_json, search_text, "
          "typed, not_typed_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          values);
      // Gets nothing but the id, so the row has to be inserted before this call.
      history_search_index::refresh_item(conn, id);
      history_search_index::end_own_write(conn);
    });
  }
  return get(id);
}

Json HistoryRepository::list(const QString& query, std::int64_t limit) {
  return monitored_operation::run("desktop.history_list", "history", Json{{"limit", limit}}, [&] {
    const QString search = normalize_history_search(_clean_text(query));
    // Zero means the default, a negative limit becomes 1, and a large one is cut to
    // MAX_LIST_LIMIT.
    const std::int64_t bound = std::clamp<std::int64_t>(limit == 0 ? DEFAULT_LIST_LIMIT : limit, 1, MAX_LIST_LIMIT);
    const std::string select = std::string("SELECT ") + SUMMARY_COLUMNS +
                               ", history_excerpt(text, original_text) AS excerpt FROM transcriptions";
    // Items with the same created_at are ordered by rowid, the higher first, which keeps their
    // order stable between calls.
    const std::string order = " ORDER BY created_at DESC, rowid DESC";

    std::vector<SqlRow> rows;
    {
      rows = _use([&](ClosingConnection& conn) {
        // Not deterministic, because the result also depends on the captured query and search, not
        // on the two arguments alone. Both are captured by reference, so the function is
        // registered anew for each call.
        conn.create_function("history_excerpt", 2, /*deterministic=*/false, [&](const std::vector<SqlValue>& a) {
          return SqlValue(excerpt_of(a[0].to_text(), a[1].to_text(), query, search));
        });
        if (search.isEmpty()) return conn.query(select + order + " LIMIT ?", {bound});
        // The search side finds the rows; the excerpts are made for those
        // alone, in the same order.
        QString rowids = QStringLiteral("[");
        // The bound is applied here, so the final query has no LIMIT. Rows 12 and 7 give "[12,7]";
        // no match gives "[]", which selects nothing.
        for (const std::int64_t rowid : history_search_index::matching_rowids(conn, search, bound))
          rowids += (rowids.size() > 1 ? "," : "") + QString::number(rowid);
        rowids += QChar(']');
        // IN does not carry over the order of the array, so the ORDER BY is needed again. Passing
        // the array as one JSON parameter keeps the statement the same for any number of rows.
        return conn.query(select + " WHERE rowid IN (SELECT value FROM json_each(?))" + order, {rowids});
      });
    }
    Json summaries = Json::array();
    for (const SqlRow& row : rows) summaries.push_back(_row_to_summary(row));
    return summaries;
  });
}

Json HistoryRepository::get(const QString& item_id) {
  return monitored_operation::run("desktop.history_read", "history", Json{{"item_id", item_id}}, [&] {
    std::optional<SqlRow> row;
    {
      row = _use([&](ClosingConnection& conn) {
        // The excerpt is the beginning of the original text, or of the text when there is no
        // original, as excerpt_of gives for an empty search.
        return conn.query_one(
            "SELECT id, title, source_type, source_name, created_at, duration_seconds, result_language, "
            "source_language, translation_target_language, translated, glossary_id, glossary_name, text, "
            "segments_json, original_text, original_segments_json, audio_filename, waveform_json, typed, "
            "not_typed_reason, substr(replace(CASE WHEN original_text != '' THEN original_text ELSE text END, "
            "char(10), ' '), 1, 120) "
            "AS excerpt FROM transcriptions WHERE id = ?",
            {item_id});
      });
    }
    if (!row) throw HistoryLookupError("history_item_not_found");
    return _row_to_record(*row);
  });
}

Json HistoryRepository::rename(const QString& item_id, const QString& title) {
  return monitored_operation::run("desktop.history_rename", "history", Json{{"item_id", item_id}}, [&] {
    const QString new_title = cut_title(_clean_text(title));
    if (new_title.isEmpty()) throw HistoryValueError("empty_title");
    {
      _write([&](ClosingConnection& conn) {
        history_search_index::begin_own_write(conn);
        // No row changed means the id is unknown; the throw then skips the index refresh.
        if (conn.execute("UPDATE transcriptions SET title = ? WHERE id = ?", {new_title, item_id}) == 0)
          throw HistoryLookupError("history_item_not_found");
        history_search_index::refresh_item(conn, item_id);
        history_search_index::end_own_write(conn);
      });
    }
    return get(item_id);
  });
}

// Unlike rename(), an unknown id is reported by returning false, not by an exception.
bool HistoryRepository::set_delivery(const QString& item_id, bool typed, const QString& reason) {
  const Json typed_value(typed);
  const std::vector<SqlValue> values = {typed_column(typed_value), reason_column(typed_value, Json(reason)), item_id};
  return _write([&](ClosingConnection& conn) {
    // The own-write bracket is needed here too, although no refresh_item follows: the title and
    // the texts stay as they were.
    history_search_index::begin_own_write(conn);
    const auto changed = conn.execute("UPDATE transcriptions SET typed = ?, not_typed_reason = ? WHERE id = ?", values);
    history_search_index::end_own_write(conn);
    return changed != 0;
  });
}

}  // namespace pv
