#include "routes/store_errors.hpp"

#include <array>

#include "tovrel-core/log.hpp"

namespace tovrel {

ApiError api_error_from_db(StoreError error) {
  struct Row {
    std::array<std::string_view, 2> needles;
    std::string_view message;
  };
  static constexpr std::array<Row, 8> kRows{{
      {{"SQLITE_CANTOPEN", "unable to open"},
       "The vault database could not be opened. It may be locked by another process or the path may not exist."},
      {{"SQLITE_CORRUPT", "database disk image"},
       "The vault database appears to be corrupt. Restore from a backup or create a new vault."},
      {{"SQLITE_READONLY", ""}, "The vault database is read-only. Check file permissions."},
      {{"SQLITE_FULL", "database or disk is full"}, "No space left on device. Free up disk space and try again."},
      {{"NOT NULL", ""}, "A required field was missing when saving to the database."},
      {{"UNIQUE constraint", ""}, "A duplicate entry was rejected by the database."},
      // The vault's log could not be flushed after the commit: the vault may be intact or not, and
      // what the request wrote is not answered as stored.
      {{"cannot flush", ""},
       "The change could not be flushed to the disk, so it is not answered as stored. The vault may have been "
       "deleted or moved while the daemon ran (GET /health tells), or the disk failed."},
      // The vault's database file was removed or replaced under the daemon: nothing is written to
      // the file it holds open, which no program would open again.
      {{"was removed or replaced while it was open", ""},
       "The vault's database file was removed or replaced while the daemon ran, so nothing is stored (GET /health "
       "tells). Start the daemon again on the vault as it is now."},
  }};
  std::string display = error.to_string();
  std::string_view message =
      "An internal database error occurred. The vault is intact but this operation could not complete.";
  for (const auto& row : kRows) {
    bool hit = false;
    for (std::string_view needle : row.needles) {
      if (!needle.empty() && display.find(needle) != std::string::npos) hit = true;
    }
    if (hit) {
      message = row.message;
      break;
    }
  }
  if (message == kRows[1].message) {
    // The reply says it briefly; whoever runs the daemon gets what to do before anything else
    // touches the file.
    log::error("tovreld",
               "The vault file is damaged: part of it can no longer be read. Stop the daemon, copy the vault "
               "directory (tovrels.db and its -wal file) somewhere safe as it is, then export what can still be read "
               "(POST /export) into a new vault.",
               {{"error", display}});
  }
  nlohmann::json body = nested_error_body("database_error", std::string(message));
  body["error"]["details"] = nlohmann::json::object({{"debug", std::move(display)}});
  return ApiError{500, std::move(body)};
}

ApiError internal_store_error(const StoreError& error) {
  return new_api_error("internal_error", error.to_string(), 500);
}

log::Repeats& storage_failures() {
  static log::Repeats failures(log::Level::Error);
  return failures;
}

ApiError unsendable_error(const Unsendable& refused) {
  if (refused.limit == Unsendable::Limit::Project || refused.limit == Unsendable::Limit::Fields) {
    return new_api_error("bad_request", refused.reason, 400);
  }
  return new_api_error("content_too_large", refused.reason, 413);
}

}  // namespace tovrel
