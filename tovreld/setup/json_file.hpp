#pragma once
// The JSON file form of the setup commands (members of every object in ascending byte order of
// their keys, two-space indentation, no line feed at the end), and the reads and writes of the
// files they keep outside the vault directory and ~/.tovrel: the user's assistant configurations
// and the log-on unit, read whole, changed, and written whole. A write goes through a temporary
// file and a rename, so a crash or a full disk never leaves a cut file, and a symbolic link at
// the path is followed (the linked file is replaced, the link stays: these are the user's own
// files, often kept linked). Files of the vault directory and ~/.tovrel use fs::Links::Refuse.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace tovrel {

// Parses a document read from a file the user may have edited. A member given twice keeps its
// last value, as most readers of these files do. Error: the reader's description with line
// and column ("expected value at line 1 column 2"); it never quotes the input.
std::expected<nlohmann::json, std::string> read_json_document(std::string_view text);

// The document in the file form above (objects sorted by key at every depth).
std::string json_file_text(const nlohmann::json& document);

// True when the path exists, links followed (a dangling link does not).
bool path_exists(const std::filesystem::path& path);

// The file as text for a merge. Errors: "cannot read <path>: <reason>" and "cannot read
// <path>: it is not valid UTF-8".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Replaces the file with `content` atomically. An existing file keeps its permission bits
// exactly; a new one is created with `new_file_mode` (after the umask). Error: the system's
// reason alone, for messages that place the path themselves.
std::expected<void, std::error_code> write_setup_file(const std::filesystem::path& path, std::string_view content,
                                                      mode_t new_file_mode = 0644);

// write_setup_file of json_file_text(document).
std::expected<void, std::error_code> write_json_file(const std::filesystem::path& path,
                                                     const nlohmann::json& document, mode_t new_file_mode = 0644);

}  // namespace tovrel
