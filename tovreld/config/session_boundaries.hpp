#pragma once
// session_boundaries.jsonl in the vault directory: one compact JSON object per recorded
// boundary of an assistant's working session. Plain text beside the vault database.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovrel {

struct SessionBoundary {
  std::string ts;   // RFC 3339 when written by us; any text is read
  std::string cwd;
  std::optional<std::string> session_id;
  std::optional<std::string> trigger;
  bool operator==(const SessionBoundary&) const = default;
};

inline constexpr std::string_view kSessionBoundariesFileName = "session_boundaries.jsonl";
// <vault>/session_boundaries.jsonl
std::filesystem::path session_boundaries_path(const std::filesystem::path& vault_dir);

// {"ts":…,"cwd":…,"session_id":…|null,"trigger":…|null}, no line feed.
std::string serialize_session_boundary(const SessionBoundary& boundary);

// One line as a boundary: an object with string "ts" and "cwd" and optional string-or-null
// "session_id" and "trigger" (other keys ignored, a repeated key refuses the line), or an
// array [ts, cwd, session_id?, trigger?]. Nothing for any other line.
std::optional<SessionBoundary> parse_session_boundary(std::string_view line);

// The boundaries of every line that reads, in file order (lines split at LF, a CR before the
// LF dropped, a last line without LF counted).
std::vector<SessionBoundary> parse_session_boundaries(std::string_view text);

// Appends the line and its line feed with one write on an append-mode descriptor, so lines
// from concurrent processes never interleave. The file is created when missing; the
// directory is not. A file that fails fs::open_private's rule (a link, another owner, another
// name, writable by others) is not appended to: its error is returned. Every writer holds an
// exclusive lock on the file (flock, on the file the path names once the lock is held)
// meanwhile, so no trim below, in this process or another, replaces the file under an append it
// has not read.
std::expected<void, std::error_code> append_session_boundary(const std::filesystem::path& vault_dir,
                                                             const SessionBoundary& boundary);

// The append above, then, when the file holds more than `keep` readable records, the file
// replaced with its last `keep` (unreadable lines go too) through a temporary file and a
// rename, all under the same lock. When the lock cannot be taken the record is appended and the
// trim is left to a later call. The error text names the file.
std::expected<void, std::string> append_session_boundary_keeping_last(const std::filesystem::path& vault_dir,
                                                                      const SessionBoundary& boundary,
                                                                      std::size_t keep);

// Never fails: a missing, unreadable or non-UTF-8 file reads as no boundaries.
std::vector<SessionBoundary> read_session_boundaries(const std::filesystem::path& vault_dir);

}  // namespace tovrel
