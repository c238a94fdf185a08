#pragma once
// The narrow search side of history.db: one row per transcription holding
// its search keys (the search form of the title and the stored search
// text) in list order, and a trigram index over those keys. Triggers on
// `transcriptions` keep both in step with every writer of the file, older
// versions of the program included; only title keys need this program
// (they are Unicode search forms), and a row whose title key is still open
// is searched through its title until it is filled.
//
// Every function works on the caller's connection, inside its transaction.
#include <QString>
#include <cstdint>
#include <vector>

#include "core/history/sqlite_storage.h"

namespace pv::history_search_index {

// Creates the structures when the file lacks any of them and fills them
// from the stored transcriptions; then fills open title keys.
void ensure(ClosingConnection& conn);
// Fills the open title key of one item (after it was written or renamed).
void index_item(ClosingConnection& conn, const QString& item_id);
// Empties the structures ahead of deleting every transcription, so that
// the triggers have nothing left to do row by row.
void clear(ClosingConnection& conn);
// Rowids of the newest `limit` transcriptions whose title key or search
// text contains `search` (a non-empty search form), newest first. Needs
// history_normalize on the connection.
std::vector<std::int64_t> matching_rowids(ClosingConnection& conn, const QString& search, std::int64_t limit);

}  // namespace pv::history_search_index
