#pragma once
// The two scans of the raw process arguments that run before the command line is parsed:
// which env file to load, and whether the per-user env file is wanted (daemon mode). They look
// at bytes only and never fail.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrel {

// True when the last path component of `argv0` has the stem "tovreld" (byte for byte). The
// stem is the component up to its last "."; the whole component when it has no ".", when its
// only "." is the first character, or when it is "..". No first argument: false.
bool invoked_as_daemon_binary(std::optional<std::string_view> argv0);

// The env file named on the command line: the rest of the first "--env-file=..." argument, or
// the argument after the first "--env-file" (whatever it is; a trailing "--env-file" names
// nothing). `args` are the arguments after the program path. Otherwise `env_value` (the value
// of TOVREL_ENV_FILE, when set, even empty).
std::optional<std::string> explicit_env_file(std::span<const std::string> args,
                                             std::optional<std::string> env_value);

// Daemon mode for the per-user env file: the word "daemon" appears among the non-option words,
// or no non-option word appears at all and the program runs under its daemon name. The eight
// option words that take a separate value ("-v", "-b", "-p", "--bind", "--vault", "--ui-dir",
// "--env-file", "--passphrase") hide the word after them; other words beginning with "-" are
// skipped alone.
bool default_env_file_wanted(std::span<const std::string> args, bool invoked_as_daemon);

}  // namespace tovrel
