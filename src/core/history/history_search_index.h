#pragma once
// The narrow search side of history.db: one row per transcription holding
// its search keys (the search form of the title and the stored search
// text) in list order, and a trigram index over those keys that also finds
// the rows holding one or two given characters. The repository
// updates both in the transaction of each of its writes; writes by other
// programs (older builds included) are found and repaired at the next open.
// A row whose title key is still open is searched through its title.
//
// Every function works on the caller's connection, inside its transaction.
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "core/history/sqlite_storage.h"

namespace pv::history_search_index {

// Builds and fills the structures when the file lacks any of them, when
// they are out of step with the transcriptions or when `rebuild` asks;
// otherwise fills open title keys. Needs a manual-transaction connection.
// `check_drift` false skips the read of the whole store that finds writes
// by other programs (when written_by_others said there were none).
void ensure(ClosingConnection& conn, bool rebuild = false, bool check_drift = true);
// True unless the write stamp proves that only this repository wrote the
// transcriptions and usage events since the last mark_checked.
bool written_by_others(ClosingConnection& conn);
// Creates the write stamp where it is missing and sets it to "in step".
void mark_checked(ClosingConnection& conn);
// Bracket every write of the repository, inside its transaction, so the
// stamp does not count it.
void begin_own_write(ClosingConnection& conn);
void end_own_write(ClosingConnection& conn);
// Removes the search rows of the transcriptions matching `where` (an SQL
// condition on `transcriptions`); call before deleting those.
void forget_rows(ClosingConnection& conn, const std::string& where, const std::vector<SqlValue>& params = {});
// Writes the search row of one item anew, after it was added or changed.
void refresh_item(ClosingConnection& conn, const QString& item_id);
// Writes the search rows of the transcriptions past rowid, all new, as a
// salvage copies them in.
void index_rows_after(ClosingConnection& conn, std::int64_t rowid);
// Empties the structures, ahead of deleting every transcription.
void clear(ClosingConnection& conn);
// Rowids of the newest `limit` transcriptions whose title key or search
// text contains `search` (a non-empty search form), newest first. Needs
// history_normalize on the connection.
std::vector<std::int64_t> matching_rowids(ClosingConnection& conn, const QString& search, std::int64_t limit);

}  // namespace pv::history_search_index
