#pragma once
// Default addresses of the maker's outside services. There is no real service behind
// them here: each has an option or setting that overrides it, and tests point them at
// local stand-ins.
#include <string_view>

namespace tovrel::endpoints {
inline constexpr std::string_view kDefaultRelayUrl = "https://relay.tovrel.example";
inline constexpr std::string_view kDefaultWebAppOrigin = "https://app.tovrel.example";
inline constexpr std::string_view kDefaultWebAppUrl = "https://app.tovrel.example/app";
inline constexpr std::string_view kDefaultVersionUrl = "https://tovrel.example/version.json";
inline constexpr std::string_view kDefaultInstallScriptUrl = "https://tovrel.example/install.sh";
}  // namespace tovrel::endpoints
