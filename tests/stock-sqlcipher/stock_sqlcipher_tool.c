/* A vault reader and writer on stock SQLCipher 4 (the fetched amalgamation, none of this project's
 * changes, its own crypto provider), for the tests that prove vaults pass between the two:
 *
 *   stock-sqlcipher-tool read DATABASE KEY SQL
 *       prints the rows of SQL, one a line, columns separated by a tab (NULL as "NULL");
 *   stock-sqlcipher-tool write DATABASE KEY SQL
 *       runs the statements of SQL and leaves without closing the database, as a writer that was
 *       stopped: what it committed stays in the log, for the next opener to recover.
 *
 * KEY is the vault's 64-hex key text, given to SQLCipher as the store gives it (a quoted key
 * text: SQLCipher derives the page key from it and the file's salt). Errors go to standard
 * error with exit status 1. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sqlite3.h>

static int fail(sqlite3* db, const char* what) {
  fprintf(stderr, "stock-sqlcipher-tool: %s: %s\n", what, db != NULL ? sqlite3_errmsg(db) : "out of memory");
  return 1;
}

static int is_key_text(const char* key) {
  size_t i;
  if (strlen(key) != 64) return 0;
  for (i = 0; i < 64; i++) {
    if (!isdigit((unsigned char)key[i]) && (key[i] < 'a' || key[i] > 'f')) return 0;
  }
  return 1;
}

static int print_row(void* unused, int columns, char** values, char** names) {
  int i;
  (void)unused;
  (void)names;
  for (i = 0; i < columns; i++) printf("%s%s", i > 0 ? "\t" : "", values[i] != NULL ? values[i] : "NULL");
  printf("\n");
  return 0;
}

int main(int argc, char** argv) {
  sqlite3* db = NULL;
  char pragma[96];
  int reading;
  if (argc != 5 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "write") != 0)) {
    fprintf(stderr, "usage: stock-sqlcipher-tool read|write DATABASE KEY SQL\n");
    return 2;
  }
  reading = strcmp(argv[1], "read") == 0;
  if (!is_key_text(argv[3])) {
    fprintf(stderr, "stock-sqlcipher-tool: the key is not 64 lowercase hexadecimal characters\n");
    return 2;
  }
  if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) return fail(db, "open");
  snprintf(pragma, sizeof pragma, "PRAGMA key = '%s';", argv[3]);
  if (sqlite3_exec(db, pragma, NULL, NULL, NULL) != SQLITE_OK) return fail(db, "key");
  if (sqlite3_exec(db, argv[4], reading ? print_row : NULL, NULL, NULL) != SQLITE_OK) return fail(db, argv[1]);
  if (fflush(stdout) != 0) return 1;
  if (!reading) _exit(0);
  if (sqlite3_close(db) != SQLITE_OK) return fail(db, "close");
  return 0;
}
