#pragma once
// Starting the daemon at log-on, without root: a systemd user service
// <user config home>/systemd/user/tovreld.service that runs this machine's `tovreld` on the
// chosen vault with the per-user env file, its output appended to ~/.tovrel/daemon.log and
// restarted after a failure; then `systemctl --user daemon-reload` and `systemctl --user
// enable --now tovreld.service`, run without a shell.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovrel {

inline constexpr std::string_view kServiceName = "tovreld.service";

// `tovreld` next to the running program, else in <home>/.local/bin; a regular file (links
// followed). Error: "tovreld not found next to tovrel or in ~/.local/bin".
std::expected<std::filesystem::path, std::string> find_daemon_executable();

// One argument of a unit's command line as systemd reads it back: "%" and "$" doubled (no
// specifier or variable is expanded), and the word put in double quotes with "\" and "\""
// escaped and control characters as \xNN when it holds anything but letters, digits and
// "/._+-,:@=%$".
std::string systemd_argument(std::string_view argument);

struct ServiceFiles {
  std::filesystem::path daemon;    // absolute
  std::filesystem::path vault;     // absolute
  std::filesystem::path env_file;  // absolute
  std::filesystem::path log_file;  // absolute
};
// The unit's text. Error: a log file path holding a control character, which a unit line
// cannot carry.
std::expected<std::string, std::string> systemd_unit_text(const ServiceFiles& files);

// The absolute form of a path with its "." components and empty names dropped (".." is kept:
// a link may stand before it).
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Writes the unit, creates an empty env file when there is none (the daemon refuses to start
// on a missing one), narrows it to 0600 and ~/.tovrel to 0700, and enables and starts the
// service. The success text (three lines), or the reason it failed: the daemon not found,
// the unit not written ("cannot write <path>: <reason>"), "cannot run systemctl: <reason>",
// or "systemctl --user <verb> failed: <its standard error, trimmed>".
std::expected<std::string, std::string> register_logon_task(const std::filesystem::path& vault_path);

}  // namespace tovrel
