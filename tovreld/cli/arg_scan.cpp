/*
 * Scans the raw argument words ahead of the real parse, so an odd command line yields a plain
 * answer instead of an error. No state is shared; default_env_file_wanted takes the program-name
 * verdict as a parameter and falls back on it only when no plain word was seen.
 */
#include "cli/arg_scan.hpp"

#include <array>

namespace tovrel {

bool invoked_as_daemon_binary(std::optional<std::string_view> argv0) {
  if (!argv0) return false;
  std::string_view path = *argv0;
  // Trailing separators do not end the last component ("dir/tovreld/" names "tovreld").
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view stem = name;
  // "tovreld.exe" gives "tovreld" and matches, while "tovreld.1.2" loses only ".2" and does not.
  if (name != "..") {
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  }
  return stem == "tovreld";
}

std::optional<std::string> explicit_env_file(std::span<const std::string> args,
                                             std::optional<std::string> env_value) {
  constexpr std::string_view kPrefix = "--env-file=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with(kPrefix)) return arg.substr(kPrefix.size());
    if (arg == "--env-file" && i + 1 < args.size()) return args[i + 1];
  }
  return env_value;
}

bool default_env_file_wanted(std::span<const std::string> args, bool invoked_as_daemon) {
  static constexpr std::array<std::string_view, 8> kValueOptions = {
      "-v", "-b", "-p", "--bind", "--vault", "--ui-dir", "--env-file", "--passphrase"};
  bool saw_word = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("-")) {
      for (auto option : kValueOptions) {
        if (arg == option) {
          ++i;  // its value is not a word of its own
          break;
        }
      }
      continue;
    }
    // The word counts at any position, not just the first, so an earlier word such as "search"
    // does not stop the scan.
    if (arg == "daemon") return true;
    saw_word = true;
  }
  return !saw_word && invoked_as_daemon;
}

}  // namespace tovrel
