/*
 * Turns a home directory and the --vault option into the paths the program works with, and turns a
 * vault directory into its web address. No state is kept: home_dir reads the environment at each
 * call, and user_dir, private_user_dir and global_config_path build on one home path.
 * resolve_vault_dir looks into the per-user directory only when the option spells the default
 * path. It does not call check_vault_files, so a caller that wants those checks runs them on the
 * directory it returns.
 */
#include "config/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "config/config.hpp"
#include "config/config_loose.hpp"
#include "config/session_boundaries.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kLogTarget = "tovreld";

// A variable that is set but empty gives an empty string, not nothing, so home_dir stops there.
// The value is copied because a later change of the environment may invalidate what getenv
// returned.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !json::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The components that decide whether two spellings name the same relative path.
std::vector<std::string_view> path_components(std::string_view text) {
  // The views point into `text`, which must outlive them. "./tovrel-data/" and ".\tovrel-data"
  // both give ".", "tovrel-data"; plain "tovrel-data" gives one component and so does not equal
  // the default.
  std::vector<std::string_view> out;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::size_t i = 0;
  // A leading separator becomes a component of its own, which keeps "/a" different from "a".
  if (!text.empty() && is_sep(text[0])) {
    out.push_back("/");
    i = 1;
  }
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !is_sep(text[j])) ++j;
    std::string_view part = text.substr(i, j - i);
    // "a/./b" gives "a", "b". A ".." is kept and not resolved, so "x/../a" does not equal "a".
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = j + 1;
  }
  return out;
}

// exists follows links, so a dangling link counts as absent, and so does a path whose lookup
// fails.
bool exists_as_anything(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes everything but the unreserved characters, so that an id holding "/", "#",
// "?" or "%" stays one segment; "." and ".." are encoded whole because a router would resolve
// them as dot segments.
std::string encode_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dots_only = id == "." || id == "..";
  std::string out;
  // The bytes are taken as unsigned because a negative char would index outside kHex. "a/b"
  // becomes "a%2Fb" and ".." becomes "%2E%2E".
  for (unsigned char c : id) {
    if (is_unreserved(c) && !(dots_only && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace

std::filesystem::path home_dir() {
  if (auto home = unicode_env("HOME")) return *home;
  if (auto profile = unicode_env("USERPROFILE")) return *profile;
  return ".";
}

std::filesystem::path user_dir(const std::filesystem::path& home) { return home / ".tovrel"; }

std::expected<std::filesystem::path, std::string> private_user_dir(const std::filesystem::path& home) {
  std::filesystem::path dir = user_dir(home);
  if (auto made = fs::create_private_directory(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::filesystem::path global_config_path() { return user_dir(home_dir()) / "config.json"; }

bool is_default_vault_option(std::string_view value) {
  return path_components(value) == path_components(kDefaultVaultOption);
}

std::expected<std::filesystem::path, std::string> resolve_vault_dir(const std::filesystem::path& vault_option,
                                                                    const std::filesystem::path& home) {
  // A path of the user's own is returned before anything on disk is looked at. Typing the default
  // path out has the same effect as leaving the option off.
  if (!is_default_vault_option(vault_option.native())) return vault_option;

  // The choice below rests on ~/.tovrel: whoever else can change it could name or swap the vault.
  const auto dir = user_dir(home);
  // lstat looks at the entry itself, so a link here is checked too. When there is no entry the
  // check is skipped and the search goes on.
  if (struct stat st {}; ::lstat(dir.c_str(), &st) == 0) {
    if (auto checked = fs::check_private_directory(dir); !checked) return std::unexpected(checked.error());
  }
  // A refused file ends the search with an error, while a missing document or one that is not an
  // object only moves it on to the next place.
  auto global = read_trusted_json_file(dir / "config.json");
  if (!global) return std::unexpected(global.error());
  if (*global && (*global)->is_object()) {
    const nlohmann::json& document = **global;
    auto it = document.find("vault_path");
    if (it != document.end() && it->is_string()) {
      std::filesystem::path named = it->get<std::string>();
      // A vault_path that names nothing on disk is passed over, so a stale entry does not stop the
      // search.
      if (exists_as_anything(named)) {
        log::warn(kLogTarget, "no --vault given \u2014 using the vault from the global config",
                  {{"vault", named.string()}});
        return named;
      }
    }
  }

  const auto per_user = dir / "vault";
  if (exists_as_anything(per_user)) {
    log::warn(kLogTarget, "no --vault given \u2014 using ~/.tovrel/vault", {{"vault", per_user.string()}});
    return per_user;
  }

  log::warn(kLogTarget, "no --vault given and no existing vault found \u2014 falling back to ./tovrel-data");
  return vault_option;
}

std::expected<void, std::string> check_vault_files(const std::filesystem::path& vault_dir) {
  struct stat st {};
  // Only "nothing there" and "not a directory" pass. Any other stat failure, such as a denied
  // search, goes on to the checks below.
  const bool no_directory =
      ::stat(vault_dir.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : errno == ENOENT || errno == ENOTDIR;
  if (no_directory) return {};
  // The directory comes first, since a check of its files means little if others can replace them.
  if (auto checked = check_vault_directory(vault_dir); !checked) return checked;
  return fs::check_private_files(vault_dir,
                                 {kVaultConfigFileName, kSessionBoundariesFileName, kDeviceFileName, kSyncStateFileName});
}

std::string dashboard_url(const std::filesystem::path& vault_dir, std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  if (auto root = read_loose_config(vault_dir)) {
    if (const auto* sync = lookup_sync_section(*root); sync != nullptr && sync->is_object()) {
      auto it = sync->find("vault_id");
      // An empty id would give an address with no last segment, so it leads to the unlock page
      // like a missing one.
      if (it != sync->end() && it->is_string() && !it->get<std::string>().empty()) {
        return out + "/#/vault/" + encode_segment(it->get<std::string>());
      }
    }
  }
  return out + "/#/unlock";
}

}  // namespace tovrel
