#pragma once
// Damage as a failing disk leaves it: a scribbled page that an open without
// the whole-file check never reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "core/history/sqlite_storage.h"

namespace pv::testing {

// Scribbles over one data page of the transcriptions (the leaf-th leaf in
// file order; -1 the last), then puts the file's modification time back.
inline void damage_a_data_page(const QString& db, int leaf = 2) {
  const auto scalar = [&](const char* sql, const std::vector<SqlValue>& params = {}) {
    return sqlite_storage::connect_sqlite(db).use(
        [&](ClosingConnection& c) { return (*c.query_one(sql, params))[0].to_int(); });
  };
  const std::int64_t page =
      leaf < 0 ? scalar("SELECT MAX(pageno) FROM dbstat WHERE name = 'transcriptions' AND pagetype = 'leaf'")
               : scalar("SELECT pageno FROM dbstat WHERE name = 'transcriptions' AND pagetype = 'leaf' "
                        "ORDER BY pageno LIMIT 1 OFFSET ?",
                        {leaf});
  const std::int64_t page_size = scalar("PRAGMA page_size");
  struct stat before {};
  ASSERT_EQ(::stat(QFile::encodeName(db).constData(), &before), 0);
  QFile file(db);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  file.seek((page - 1) * page_size);
  file.write(QByteArray(64, '\xff'));
  file.close();
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(db).constData(), times, 0), 0);
}

}  // namespace pv::testing
