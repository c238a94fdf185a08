/* Preloaded into a program under test: a "PRAGMA quick_check" of the
 * database file whose name is PV_HOLD_QUICK_CHECK_OF (history.db) waits
 * while the file named by PV_HOLD_QUICK_CHECK exists, so that a test can
 * tell what the program does while its history check runs, however fast
 * the check would be. Each wait first appends "held" to that file. Every
 * other statement goes to SQLite at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

typedef int (*prepare_fn)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);

static int of_held_database(sqlite3* db) {
  const char* name = getenv("PV_HOLD_QUICK_CHECK_OF");
  const char* file = sqlite3_db_filename(db, "main");
  if (!name || !*name || !file) return 0;
  const char* base = strrchr(file, '/');
  return strcmp(base ? base + 1 : file, name) == 0;
}

static void hold_while_present(const char* path) {
  FILE* file = fopen(path, "ae");
  if (!file) return;
  fputs("held\n", file);
  fclose(file);
  const struct timespec pause = {0, 20 * 1000 * 1000};
  while (access(path, F_OK) == 0) nanosleep(&pause, NULL);
}

__attribute__((visibility("default"))) int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes,
                                                              sqlite3_stmt** statement, const char** tail) {
  prepare_fn next = (prepare_fn)dlsym(RTLD_NEXT, "sqlite3_prepare_v2");
  const char* path = getenv("PV_HOLD_QUICK_CHECK");
  static const char check[] = "PRAGMA quick_check";
  // The text need not end in a NUL within BYTES: read no further than that.
  if (path && *path && sql && (bytes < 0 || (size_t)bytes >= sizeof check - 1) &&
      strncasecmp(sql, check, sizeof check - 1) == 0 && access(path, F_OK) == 0 && of_held_database(db))
    hold_while_present(path);
  return next ? next(db, sql, bytes, statement, tail) : SQLITE_ERROR;
}
