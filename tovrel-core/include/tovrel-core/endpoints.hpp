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

// The daemon's own defaults: where it listens, where its clients find it, and the vault
// directory the --vault option names when the user names none.
inline constexpr std::string_view kDefaultBind = "127.0.0.1:8787";
inline constexpr std::string_view kDefaultDaemonUrl = "http://127.0.0.1:8787";
inline constexpr std::string_view kDefaultVaultOption = "./tovrel-data";
}  // namespace tovrel::endpoints
