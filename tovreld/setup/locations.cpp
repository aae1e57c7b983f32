/*
 * Picks the per-user configuration directory: an absolute path from the environment wins,
 * otherwise a folder under the given home.
 */
#include "setup/locations.hpp"

#include <cstdlib>

namespace tovrel {

std::filesystem::path user_config_home(const std::filesystem::path& home) {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  return home / ".config";
}

}  // namespace tovrel
