#pragma once
// Per-user locations the setup commands write to, besides those of the config library.
#include <filesystem>

namespace tovrel {

// The user's configuration directory: XDG_CONFIG_HOME when it is set to an absolute path
// (a relative or empty value is ignored, as the XDG rules say), else <home>/.config.
std::filesystem::path user_config_home(const std::filesystem::path& home);

}  // namespace tovrel
