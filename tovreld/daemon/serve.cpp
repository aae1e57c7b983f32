#include "daemon/serve.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "config/config_loose.hpp"
#include "config/paths.hpp"
#include "http/layers.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "daemon/legacy_migrations.hpp"
#include "quelm-inference/narrative.hpp"
#include "routes/key_handoff.hpp"
#include "routes/sync_status.hpp"
#include "routes/teams.hpp"
#include "routes/analytics.hpp"
#include "routes/annotations.hpp"
#include "routes/audit.hpp"
#include "routes/config.hpp"
#include "routes/consolidation.hpp"
#include "routes/context.hpp"
#include "routes/digest.hpp"
#include "routes/events.hpp"
#include "routes/export_import.hpp"
#include "routes/health.hpp"
#include "routes/memories.hpp"
#include "routes/memory_links.hpp"
#include "routes/narratives.hpp"
#include "routes/privacy.hpp"
#include "routes/privacy_purge.hpp"
#include "routes/saved_searches.hpp"
#include "routes/search.hpp"
#include "daemon/schedulers.hpp"
#include "tovrel-format/adapter.hpp"
#include "tovrel-format/qem.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/sync_launch.hpp"
#include "daemon/vault_claim.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/blocking.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/endpoints.hpp"
#include "tovrel-core/credentials.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tovreld";
constexpr std::string_view kHandoffTokenFile = ".handoff-token";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---- start-up steps ----

// Builds the novelty filter and fills it from the vault's strongest memories. The filter's
// warm-up reads the vault through the store lock and logs its own lines; a failure leaves the
// cache cold.
asio::awaitable<void> build_novelty_filter(AppState& state, double warm_strength_min) {
  std::shared_ptr<SharedStore> shared = state.store;
  QemFilter::RecallFunction recall =
      [shared](double min_strength,
               std::size_t limit) -> asio::awaitable<StoreResult<std::vector<RecallCandidate>>> {
    auto guard = co_await shared->lock();
    auto recalled = co_await recall_query_async(*guard, min_strength, limit);
    co_return recalled;
  };
  state.qem = std::make_shared<QemFilter>(std::move(recall), warm_strength_min);
  co_await state.qem->qem_warm();
}

// Completes with the shutdown signal, after telling the long work of every request to end; from
// then on the process ends within the drain deadline.
asio::awaitable<void> stop_on_signal(ShutdownSignal& signal, std::stop_source stop) {
  const bool signalled = co_await signal.wait();
  if (signalled) end_process_by(std::chrono::steady_clock::now() + kDrainDeadline);
  stop.request_stop();
}

// A positive whole number from the environment, or nothing (with a WARN when it is set but
// unreadable).
std::optional<std::uint64_t> positive_env_number(const char* name) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value == 0) {
    log::warn(kTarget, std::string(name) + " is not a positive whole number; using the default");
    return std::nullopt;
  }
  return value;
}

// The front end's deadlines and caps; the environment can change the time-outs, the minimum
// transfer rate and the connection cap. The cap stays below the open-file limit, which is
// raised to its hard limit first, so a flood of connections is answered 503 instead of
// exhausting descriptors.
http::ServerLimits server_limits() {
  http::ServerLimits limits;
  limits.drain_timeout = kDrainDeadline - kCloseReserve;
  if (auto secs = positive_env_number("TOVRELD_HTTP_TIMEOUT_SECS")) {
    const std::chrono::milliseconds timeout = std::chrono::seconds(std::min<std::uint64_t>(*secs, 86400));
    limits.head_timeout = limits.write_timeout = timeout;
    // An upload may fall behind the rate for no longer than a reply may.
    limits.rate_grace = std::min(limits.rate_grace, timeout);
  }
  if (auto rate = positive_env_number("TOVRELD_HTTP_MIN_RATE")) limits.min_rate = *rate;
  if (auto cap = positive_env_number("TOVRELD_HTTP_MAX_CONNECTIONS")) limits.max_connections = *cap;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &files);
      (void)::getrlimit(RLIMIT_NOFILE, &files);
    }
    constexpr rlim_t kReserved = 64;  // the vault, its journal, the model, logs, outgoing requests
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur > kReserved) {
      limits.max_connections = std::min<std::size_t>(limits.max_connections, files.rlim_cur - kReserved);
    }
  }
  return limits;
}

// The route table in the order of its groups, wrapped in the layers, with the optional UI as the
// fallback outside them.
http::Handler build_router(const AppState& state, const std::optional<std::string>& api_key, bool bind_is_loopback,
                           const std::optional<std::filesystem::path>& ui_dir, const http::ServerLimits& limits) {
  // An export waits for its turn to read, and a search for its listing of a layer, no longer than
  // a request head may take.
  ExportSettings export_settings;
  export_settings.head_deadline = limits.head_timeout;
  SearchSettings search_settings;
  search_settings.deadline = limits.head_timeout;
  http::RouterParts parts;
  std::shared_ptr<QemFilter> qem = state.qem;
  parts.routes.push_back(health_route(health_sources(state, [qem]() -> QemHealth {
    if (!qem) return {};
    return QemHealth{qem->qem_hit_ratio(), qem->qem_entry_count(), qem->hits(), qem->misses()};
  })));
  // One group a line, in the order of assembly.
  for (auto group : {
           memory_routes(state),
           memory_link_routes(state),
           search_routes(state, search_settings),
           context_routes(state),
           consolidation_routes(state),
           config_routes(state),
           saved_search_routes(state),
           annotation_routes(state),
           narrative_routes(state),
           export_import_routes(state, export_settings),
           privacy_purge_routes(state),
           digest_routes(state),
           analytics_routes(state),
           audit_routes(state),
           privacy_routes(state),
           events_routes(state),
           sync_status_routes(state),
           teams_routes(state),
           key_handoff_routes(state),
       }) {
    parts.routes.insert(parts.routes.end(), group.begin(), group.end());
  }
  parts.auth = http::make_auth_state(api_key, bind_is_loopback);
  parts.allowed_origins = state.allowed_origins;
  parts.ui_dir = ui_dir;
  return http::build_router(std::move(parts));
}

}  // namespace

bool is_loopback_bind(const asio::ip::tcp::endpoint& bind) {
  const auto address = bind.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

std::expected<std::optional<std::string>, std::string> read_api_key() {
  auto value = env_text("TOVRELD_API_KEY");
  if (!value) return std::nullopt;
  return read_optional_credential(*value, "TOVRELD_API_KEY");
}

std::string api_key_refusal(const asio::ip::tcp::endpoint& bind) {
  return "TOVRELD_API_KEY is not set but daemon is binding to " + format_socket_address(bind) +
         ". Refusing to start \u2014 authentication is required on non-loopback addresses. Set TOVRELD_API_KEY or "
         "bind to 127.0.0.1.";
}

std::string read_or_create_handoff_credential(const std::filesystem::path& vault_dir,
                                              const std::optional<std::string>& api_key) {
  if (api_key) return *api_key;
  const std::filesystem::path path = vault_dir / kHandoffTokenFile;
  auto text = fs::read_file_ec(path, fs::Links::Refuse);
  if (text) {
    auto token = read_credential(*text, path.string());
    if (token && !token->empty()) return std::move(*token);
    // `tovrel handoff` could not send it: a new one replaces it.
    if (!token) log::warn(kTarget, "key-handoff credential refused; a new one replaces it", {{"error", token.error()}});
  }
  if (!text && fs::is_untrusted_file(text.error())) {
    // Someone else may know (or have chosen) that credential. It only has to be the same for
    // the daemon and `tovrel handoff`, so a new one takes its place.
    log::warn(kTarget, "key-handoff credential refused; a new one replaces it",
              {{"error", text.error().message()}, {"path", path.string()}});
    ::unlink(path.c_str());
  }
  std::string token = new_uuid_v4();
  // The credential lets a browser take the vault's sync keys: owner-only, and never written
  // through a link planted in the vault directory.
  if (auto written = fs::write_file_atomic_ec(path, token, 0600, fs::Links::Refuse); !written) {
    log::warn(kTarget,
              "Could not persist key-handoff credential \u2014 `tovrel handoff` will fail until the daemon restarts",
              {{"error", written.error().message()}, {"path", path.string()}});
  } else {
    log::info(kTarget, "Generated key-handoff credential", {{"path", path.string()}});
  }
  return token;
}

std::vector<std::string> build_allowed_origins(const std::optional<std::string>& cors_env, unsigned short port) {
  std::vector<std::string> origins{std::string(endpoints::kDefaultWebAppOrigin)};
  if (cors_env) {
    std::string_view rest = *cors_env;
    while (true) {
      const auto comma = rest.find(',');
      std::string entry = unicode_trim(rest.substr(0, comma));
      if (!entry.empty()) origins.push_back(std::move(entry));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    origins.push_back("http://" + std::string(host) + ":" + std::to_string(port));
  }
  return origins;
}

std::string ready_sync_text(bool sync_enabled, bool team_keys, bool passphrase_given) {
  if (sync_enabled && (team_keys || passphrase_given)) return "enabled";
  if (sync_enabled) return "DISABLED (passphrase missing \u2014 set TOVREL_PASSPHRASE or run `tovrel link`)";
  return "off (enable with `tovrel link` / `tovrel pair`, or the vault's config.json)";
}

asio::awaitable<std::expected<void, Error>> serve(std::filesystem::path vault_dir, asio::ip::tcp::endpoint bind,
                                                  std::optional<std::string> passphrase,
                                                  std::optional<std::filesystem::path> ui_dir) {
  // 1. The vault directory (0700 for the directories made here), and the files in it that the
  //    daemon reads and trusts: none may be a file someone else planted or can still change.
  if (auto created = fs::create_private_directory(vault_dir); !created) co_return std::unexpected(Error(created.error()));
  if (auto checked = check_vault_files(vault_dir); !checked) co_return std::unexpected(Error(checked.error()));
  if (auto checked = fs::check_private_files(vault_dir, {kLegacyTombstonesFile}); !checked) {
    co_return std::unexpected(Error(checked.error()));
  }

  // One daemon a vault: a second one stops here, before it opens or changes anything of it. The
  // claim outlives everything below, to the end of the process.
  auto claimed = claim_vault(vault_dir, format_socket_address(bind));
  if (!claimed) co_return std::unexpected(Error(claimed.error()));
  // From here on every file of the vault is reached through the directory claimed, whatever it is
  // called by now (renamed, another directory made under its old name); messages name it by the
  // path the user gave.
  fs::show_path_as(*claimed, vault_dir);
  vault_dir = std::move(*claimed);

  // 2. The vault.
  auto opened = open_with_passphrase(vault_dir, passphrase);
  if (!opened) co_return std::unexpected(Error(fs::shown_paths(opened.error().to_string())));
  TovrelStore store = std::move(*opened);

  // 3. Legacy files.
  co_await import_legacy_tombstones(vault_dir, store);
  co_await migrate_legacy_checkpoints(vault_dir, store);

  // 4. The store lock and the novelty filter.
  AppState state;
  state.started_at = clock_now();
  state.vault_dir = vault_dir;
  // The log's bound for exports, in MiB (small ones serve tests).
  std::uint64_t log_bound = SharedStore::kLogBound;
  if (auto mib = positive_env_number("TOVRELD_WAL_LIMIT_MIB")) log_bound = std::min<std::uint64_t>(*mib, 1 << 20) << 20;
  state.store = std::make_shared<SharedStore>(store, log_bound);
  // /health counts on a connection of its own; opening it derives the key once more, so it
  // happens beside the rest of the start-up. Until it is open the count takes the store lock.
  asio::post(async::blocking_pool(), [shared = state.store] {
    if (!shared->open_count_reader()) log::warn(kTarget, "health counts under the store lock: no second vault connection");
  });
  co_await build_novelty_filter(state, read_qem_warm_strength_min(vault_dir));

  // 5. Device identity.
  state.device_id = sync::read_or_create_device_id(vault_dir);

  // 6. The event channel.
  state.events = make_event_channel();

  // 7. The embedder: its model loads on the first embedding.
  state.embedder = std::make_shared<Embedder>(vault_dir);
  log::info(kTarget, "ONNX embedder enabled (MiniLM model loads lazily on first embed)");

  // 8. The sync trigger.
  state.sync_trigger = std::make_shared<SyncTrigger>();
  SyncTrigger::Subscriber trigger_receiver = state.sync_trigger->subscribe();

  // 9. The narrative language model (the reader logs its choice).
  if (auto model = read_summarization_ollama_model(vault_dir)) {
    state.llm = quelm::new_inference_client(
        quelm::narrative_inference_config(std::move(*model), env_text(kNarrativeOllamaUrlVariable)));
  }

  // 10. Noise and link settings.
  state.noise_ignored_sources = read_noise_ignored_sources(vault_dir);
  if (LinkSettings links = read_link_settings(vault_dir); links.auto_infer) {
    state.auto_link = AutoLinkSettings{links.max_links, links.min_similarity};
  }

  // 11. The state as the schedulers see it, and the schedulers.
  state.passphrase_set = passphrase.has_value();
  state.handoff_tokens = std::make_shared<Guarded<HandoffTokens>>();
  state.ws_tickets = std::make_shared<Guarded<WsTickets>>();
  state.allowed_origins = std::make_shared<const std::vector<std::string>>();
  spawn_schedulers(co_await asio::this_coro::executor, state);

  // 12. Sync.
  const SyncStartup sync = co_await start_sync(state, passphrase, std::move(trigger_receiver));
  state.passphrase_set = passphrase.has_value();

  // 13. The API key against the bind address.
  const auto read_key = read_api_key();
  if (!read_key) {
    // No client could send it: every request would be refused.
    log::error(kTarget, read_key.error());
    co_return std::unexpected(Error(read_key.error()));
  }
  const std::optional<std::string>& api_key = *read_key;
  if (!api_key && !is_loopback_bind(bind)) {
    const std::string refusal = api_key_refusal(bind);
    log::error(kTarget, refusal);
    co_return std::unexpected(Error(refusal));
  }

  // 14. The key hand-off credential.
  state.handoff_credential = read_or_create_handoff_credential(vault_dir, api_key);

  // 15. Browser origins.
  state.allowed_origins =
      std::make_shared<const std::vector<std::string>>(build_allowed_origins(env_text("TOVREL_CORS_ORIGINS"), bind.port()));

  // 16-17. Routes, layers and the static UI.
  if (ui_dir) {
    log::info(kTarget, "Serving UI from " + ui_dir->string());
  }
  const http::ServerLimits limits = server_limits();
  http::Handler handler = build_router(state, api_key, is_loopback_bind(bind), ui_dir, limits);

  // 18. Listen. The ready line comes only once the address is ours: a script or a test that waits
  //     for it (or polls /health) must never be answered by whatever else holds the port.
  const auto executor = co_await asio::this_coro::executor;
  http::Server server(executor, std::move(handler), limits);
  if (auto listening = server.listen(bind); !listening) co_return std::unexpected(Error(listening.error()));

  // 19. Ready.
  log::info(kTarget, "Tovrel by Brennhavik Systems daemon ready \u2014 UI/API: http://" + format_socket_address(bind) +
                         "  Vault: " + fs::shown_paths(vault_dir.string()) +
                         "  Sync: " + ready_sync_text(state.sync_enabled, sync.team_keys, passphrase.has_value()));

  // 20. Serve until the shutdown signal, then drain.
  ShutdownSignal shutdown(executor);
  auto served = co_await server.serve(stop_on_signal(shutdown, state.shutdown));
  if (!served) co_return std::unexpected(Error(served.error()));
  log::info(kTarget, "Shutdown complete. Goodbye.");
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
