#pragma once
// Env files: KEY=VALUE lines that fill gaps in the process environment before the command
// line is parsed, and the per-user file <home>/.tovrel/env that keeps the vault passphrase.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrel-core/error.hpp"

namespace tovrel {

struct EnvFileContent {
  std::vector<std::pair<std::string, std::string>> pairs;  // file order, repeats kept
  std::vector<std::size_t> malformed_lines;                // 1-based
};

// The line rules: lines split at LF (a CR before it dropped), each trimmed of Unicode white
// space; blank lines and lines starting with "#" skipped; the rest cut at the first "=" into
// a trimmed key (not empty) and a trimmed value, one matching pair of surrounding '"' or '\''
// removed from the value. A line without "=", with an empty key, or holding a NUL (which the
// environment cannot carry) is malformed.
EnvFileContent parse_env_text(std::string_view text);

// Reads the whole file, then sets each variable the environment does not hold yet (an empty
// value counts as held); returns how many it set. Logs "malformed env-file line (skipped)"
// per bad line and "loaded env file" after every read. Error: "cannot read env file {}: {}";
// nothing is set then. A file in ~/.tovrel (the log-on service names the per-user file this
// way) is read as load_per_user_env_file reads it: no link followed, its directory checked.
std::expected<std::size_t, Error> load_env_file(const std::filesystem::path& path);

// <home>/.tovrel/env
std::filesystem::path per_user_env_file(const std::filesystem::path& home);

// Loads the per-user env file of `home` when it exists (a link in its place counts, and is
// refused); a missing file is skipped silently (nothing when skipped). Its directory must pass
// fs::check_private_directory, else the error is "cannot read env file {}" with the check's
// text as the cause.
std::optional<std::expected<std::size_t, Error>> load_per_user_env_file(const std::filesystem::path& home);

// Sets TOVREL_PASSPHRASE=<passphrase> in <home>/.tovrel/env (home from home_dir()): the
// line is replaced, or appended when there is none, and the file's other lines are kept; a
// new file is exactly "TOVREL_PASSPHRASE=<passphrase>\n". The directory comes from
// private_user_dir; the file is written 0600 through a temporary file and a rename, and a
// symbolic link in its place is refused (nothing is read or written through it). Returns the
// file's path, or "cannot create {private_user_dir's error}" / "cannot write {file}: {reason}".
std::expected<std::filesystem::path, std::string> save_passphrase_env(std::string_view passphrase);
// The same under an explicit home directory.
std::expected<std::filesystem::path, std::string> save_passphrase_env_in(const std::filesystem::path& home,
                                                                         std::string_view passphrase);

// The body of `show-passphrase`: prints "Vault passphrase from {path}:\n<value>\n" to `out`
// and the warning line to `err`. A file in ~/.tovrel is read as load_per_user_env_file reads it:
// no link followed, its directory checked. Errors: "reading env file {path}" (cause: the read
// failure, or the directory check's text), "no TOVREL_PASSPHRASE= line in {path}".
std::expected<void, Error> show_passphrase(const std::optional<std::filesystem::path>& path, std::ostream& out,
                                           std::ostream& err);
// The same on standard output and standard error.
std::expected<void, Error> show_passphrase(const std::optional<std::filesystem::path>& path);

}  // namespace tovrel
