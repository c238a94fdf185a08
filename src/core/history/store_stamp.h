#pragma once
// A stamp of a database file as its owner left it at a clean close, kept
// beside it ("<path>.clean-close"). While the file still matches the stamp,
// nothing has written to it since, so the next open may trust the check
// made before. The state is read with stat() alone: opening and closing a
// descriptor on the file would drop the locks SQLite holds on it in this
// process.
#include <QByteArray>
#include <QString>

namespace pv::store_stamp {

// Identity, size and change times of the file, and whether a write-ahead
// log lies beside it; empty when the file is missing.
QByteArray file_state(const QString& db_path);

enum class Proof { NO_STAMP, CHANGED, UNCHANGED };
// Compares the stamp with the file and removes the stamp: it proves one
// open only.
Proof take(const QString& db_path);

// Stamps the file when its state is still `expected` (as its owner's last
// operation left it); false when it is not, when a log lies beside it
// (another connection is open) or when the stamp cannot be written.
bool record(const QString& db_path, const QByteArray& expected);

}  // namespace pv::store_stamp
