#include "routes/config.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "config/config_patch.hpp"
#include "http/request_body.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/version.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kTarget = "tovreld::routes::config";

void mask(std::optional<std::string>& key) {
  if (key) *key = std::string(kConfigSecretMask);
}

// The refusal of a patch whose stored file cannot be loaded: the loader's text alone, under
// "error". The text names the path and the kind and place of the fault, never the file's text.
http::Response load_failure(const std::string& text) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = fs::shown_paths(text);
  return http::Response::json(500, json::dump_compact(body));
}

}  // namespace

ConfigView make_config_view(const std::filesystem::path& vault_dir, PersistedConfig config) {
  ConfigView view;
  // The JSON writer replaces bytes that are not UTF-8 with U+FFFD.
  view.vault_path = fs::shown_paths(vault_dir.string());
  view.version = std::string(kVersion);
  view.config = std::move(config);
  return view;
}

void mask_config_secrets(ConfigView& view) {
  mask(view.config.sync.api_key);
  if (view.config.digest.llm) mask(view.config.digest.llm->api_key);
}

http::Response write_config_view(const std::expected<ConfigView, ApiError>& result) {
  if (!result) return to_response(result.error());
  const ConfigView& view = *result;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["vault_path"] = view.vault_path;
  o["encryption"] = view.encryption;
  o["version"] = view.version;
  const nlohmann::ordered_json sections = to_ordered_json(view.config);
  for (const auto& [key, section] : sections.items()) o[key] = section;
  return json_reply(o);
}

boost::asio::awaitable<http::Response> get_config(AppState state) {
  auto loaded = load_persisted_config(state.vault_dir);
  if (!loaded) {
    log::error(kTarget, loaded.error());
    co_return write_config_view(
        std::unexpected(new_api_error_static("internal_error", "Failed to load configuration", 500)));
  }
  ConfigView view = make_config_view(state.vault_dir, std::move(*loaded));
  mask_config_secrets(view);
  co_return write_config_view(view);
}

boost::asio::awaitable<http::Response> patch_config(AppState state, const http::Request& request) {
  auto text = read_json_text(request);
  if (!text) co_return to_response(text.error());
  auto body = read_patch_config_body(*text);
  if (!body) co_return to_response(bad_request_error(body.error().kind == PatchBodyError::Kind::Syntax ? 400 : 422));
  // A key that no request could carry is refused here, naming the setting, rather than stored.
  if (auto keys = read_patch_keys(*body); !keys) co_return to_response(new_api_error("bad_request", keys.error(), 400));

  PersistedConfig merged;
  {
    // Load, merge and write as one step: a concurrent patch waits here, then reads this one's
    // file, so neither change is lost.
    auto file_lock = co_await config_file_lock().lock();
    auto loaded = load_persisted_config(state.vault_dir);
    if (!loaded) {
      log::error(kTarget, loaded.error());
      co_return load_failure(loaded.error());
    }
    merged = std::move(*loaded);
    apply_config_patch(merged, *body);
    if (auto written = write_persisted_config(state.vault_dir, merged); !written) {
      log::error(kTarget, "Failed to save config", {{"error", written.error()}});
      co_return write_config_view(
          std::unexpected(new_api_error_static("internal_error", "Failed to save configuration to disk", 500)));
    }
  }
  ConfigView view = make_config_view(state.vault_dir, std::move(merged));
  mask_config_secrets(view);
  co_return write_config_view(view);
}

std::vector<http::Route> config_routes(const AppState& state) {
  std::vector<http::Route> routes;
  routes.push_back({"GET", "/config", [state](http::Request&) { return get_config(state); }});
  routes.push_back({"PATCH", "/config", [state](http::Request& r) { return patch_config(state, r); }});
  return routes;
}

}  // namespace tovrel
