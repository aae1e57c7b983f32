/*
 * Reads, checks and replaces the text and JSON files of the setup commands, handing failures back
 * as values. Reading a file and parsing its text are separate steps, and both writers end in the
 * one function that settles the permission bits.
 */
#include "setup/json_file.hpp"

#include <sys/stat.h>

#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

std::expected<nlohmann::json, std::string> read_json_document(std::string_view text) {
  json::ParseOptions options;
  options.allow_duplicate_members = true;
  auto parsed = json::parse_strict(text, options);
  if (!parsed) return std::unexpected(parsed.error().describe());
  return json::to_nlohmann(*parsed);
}

std::string json_file_text(const nlohmann::json& document) { return json::dump_file(document); }

bool path_exists(const std::filesystem::path& path) {
  // A failure of stat for whatever reason gives false, so a file behind a directory that may not
  // be searched counts as absent too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = fs::read_file_ec(path);
  if (!bytes) return std::unexpected("cannot read " + path.string() + ": " + bytes.error().message());
  if (!json::is_valid_utf8(*bytes)) return std::unexpected("cannot read " + path.string() + ": it is not valid UTF-8");
  return std::move(*bytes);
}

std::expected<void, std::error_code> write_setup_file(const std::filesystem::path& path, std::string_view content,
                                                      mode_t new_file_mode) {
  // The atomic write never widens an existing file's bits: asking for all of them keeps the
  // old ones exactly.
  struct stat st {};
  // stat follows links, so the linked file's existence decides. An existing 0600 file is requested
  // with 07777 and stays 0600; a new one is requested with 0644 by default.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  return fs::write_file_atomic_ec(path, content, exists ? mode_t{07777} : new_file_mode);
}

std::expected<void, std::error_code> write_json_file(const std::filesystem::path& path,
                                                     const nlohmann::json& document, mode_t new_file_mode) {
  return write_setup_file(path, json_file_text(document), new_file_mode);
}

}  // namespace tovrel
