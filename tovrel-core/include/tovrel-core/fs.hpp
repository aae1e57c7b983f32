#pragma once
// Small file-system helpers shared by everything that writes local files.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

namespace tovrel::fs {

// What a write does with a symbolic link found at the path it replaces: follow it and replace
// the file it points to (a user's linked configuration stays linked), or replace the link
// itself and never write through it (files of the vault directory, where a planted link must
// not redirect the daemon's write to another file).
enum class Links { Follow, Replace };

// Replaces `path` with `content` so that a crash or a full disk never leaves a truncated file:
// the text goes to a temporary file in the same directory (created with `mode`), is flushed to
// disk, and is renamed over the old file. An existing file's permissions are kept when they are
// narrower than `mode` (never widened). The error text names the path and the system's reason.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                   mode_t mode = 0644, Links links = Links::Follow);

// Creates the directory and its missing parents; the directories created here get `mode`.
std::expected<void, std::string> create_directories(const std::filesystem::path& path, mode_t mode = 0700);

// The whole file as bytes; the error text names the path and the system's reason.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The same operations with the system's reason alone, for callers whose messages place the
// path and the reason themselves ("cannot read env file {path}: {reason}"); the reason is
// error_code::message(). The new file's mode is `mode` after the umask; when the file
// existed, its mode is `mode` narrowed to the old file's permission bits. A symbolic link
// at `path` is treated as `links` says.
std::expected<void, std::error_code> write_file_atomic_ec(const std::filesystem::path& path,
                                                          std::string_view content, mode_t mode = 0644,
                                                          Links links = Links::Follow);
std::expected<void, std::error_code> create_directories_ec(const std::filesystem::path& path,
                                                           mode_t mode = 0700);
std::expected<std::string, std::error_code> read_file_ec(const std::filesystem::path& path);

}  // namespace tovrel::fs
