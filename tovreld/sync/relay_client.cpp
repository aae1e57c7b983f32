/*
 * Builds the relay's URLs and requests, sends them through perform_http and sorts what comes back.
 * An endpoint carries the base URL, credential and time limits into call_to, and the caller then
 * adds a body, a reply cap or a deadline to the call. Push and pull test for a missing reply, then
 * the status, then an unreadable body, and parse last. The device list and health requests reject
 * an incomplete body before they look at the status, and report other statuses as results.
 */
#include "sync/relay_client.hpp"

#include "sync/relay_errors.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel::sync {
namespace {

// A body that does not parse gives nullopt, which the callers treat like an object without the
// members they look for, not as an error. Repeated member names are accepted, so each caller's way
// of looking up a member decides which one counts.
std::optional<json::Value> parse_json(std::string_view body) {
  json::ParseOptions options;
  options.max_depth = kMaxRelayJsonDepth;
  options.allow_duplicate_members = true;
  auto parsed = json::parse_strict(body, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

HttpCall call_to(const RelayEndpoint& endpoint, std::string method, std::string url) {
  HttpCall call;
  call.method = std::move(method);
  call.url = std::move(url);
  call.bearer = endpoint.api_key;
  call.limits = endpoint.limits;
  call.deadline = endpoint.deadline;
  return call;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

SyncClient build_sync_client(std::string_view server_url, std::string vault_id, const SyncKey& enc_key,
                             const SyncKey& hmac_key, std::string device_id, std::optional<std::string> api_key,
                             std::uint64_t initial_clock) {
  SyncClient client;
  client.server_url = strip_trailing_slashes(server_url);
  client.vault_id = std::move(vault_id);
  client.device_id = std::move(device_id);
  client.api_key = std::move(api_key);
  client.limits = kSyncTransferLimits;
  client.local_clock = std::make_shared<DeviceClock>(initial_clock);
  client.enc_key = enc_key;
  client.hmac_key = hmac_key;
  return client;
}

RelayEndpoint endpoint_of(const SyncClient& client) {
  // No deadline here: the client's limits bound the request by its progress, and pull_blobs sets a
  // deadline on the call itself.
  return {client.server_url, client.api_key, client.limits, std::nullopt};
}

RelayEndpoint make_endpoint(std::string_view server_url, std::optional<std::string> api_key,
                            std::chrono::milliseconds timeout) {
  // Only the total time-out is named, so the other limits take the defaults of TransferLimits, not
  // the stall limits of the sync task.
  return {strip_trailing_slashes(server_url), std::move(api_key), TransferLimits{.timeout = timeout}, std::nullopt};
}

RelayEndpoint status_endpoint(std::string_view server_url, std::optional<std::string> api_key) {
  RelayEndpoint endpoint = make_endpoint(server_url, std::move(api_key), kStatusTimeout);
  // The deadline is a fixed point in time, so waiting before the transfer starts uses it up too.
  // Build the endpoint right before its request: one kept for more than five seconds has already
  // expired.
  endpoint.deadline = std::chrono::steady_clock::now() + kStatusTimeout;
  return endpoint;
}

// Removes repeated slashes as well: "a//" becomes "a", and "/" becomes an empty string.
std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: from 0x80 up, a signed char would be negative and c >> 4 would
  // index outside kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: "/" is 0x2F, so 2 and 15 pick "2" and "F" and give "%2F". A two-byte
      // character such as C3 A9 becomes "%C3%A9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string vault_url(std::string_view server_url, std::string_view vault_id, std::string_view suffix) {
  std::string url = strip_trailing_slashes(server_url);
  url += "/v1/vaults/";
  url += encode_path_segment(vault_id);
  // The suffix is appended as it stands, since encoding it would destroy its "/" and "?". Values
  // inside it must be encoded beforehand, as pull_blobs does with its cursor.
  url += suffix;
  return url;
}

std::expected<PushResponse, std::string> push_body(const SyncClient& client, std::string body,
                                                   PushFailure* failure) {
  HttpCall call = call_to(endpoint_of(client), "POST", vault_url(client.server_url, client.vault_id, "/push"));
  call.json_body = std::move(body);
  auto reply = perform_http(std::move(call));
  if (!reply) {
    // Each failure branch writes just its own flag, and a parse error writes none. Pass a fresh
    // PushFailure for each push, or a flag from an earlier one may remain.
    if (failure != nullptr) failure->timed_out = reply.error().timed_out;
    return std::unexpected("push failed: " + reply.error().text);
  }
  if (!is_success(reply->status)) {
    if (failure != nullptr) failure->too_large = reply->status == 413;
    return std::unexpected("push rejected: " + describe_relay_error(*reply));
  }
  // The status was a success here, so this error says that the answer could not be read, not that
  // the relay refused the blobs.
  if (reply->body_error) return std::unexpected("push parse: " + *reply->body_error);
  auto parsed = read_push_response(reply->body);
  if (!parsed) return std::unexpected("push parse: " + parsed.error());
  return std::move(*parsed);
}

std::expected<PushResponse, std::string> push_blobs(const SyncClient& client, std::span<const SyncBlob> blobs) {
  return push_body(client, write_push_request(blobs));
}

std::expected<PullResponse, PullFailure> pull_blobs(const SyncClient& client, std::size_t limit,
                                                    const std::optional<std::string>& since,
                                                    std::optional<std::string>* relay_date,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                                    std::function<void(std::size_t)> tick) {
  using Kind = PullFailure::Kind;
  // Fills the first three members in their declared order. The others keep their defaults and are
  // set through error() for the kinds that use them, so reordering PullFailure's members affects
  // this line.
  const auto failure = [](Kind kind, std::string text, std::size_t received = 0) {
    return std::unexpected(PullFailure{kind, std::move(text), received});
  };
  std::string url = vault_url(client.server_url, client.vault_id, "/pull?limit=" + std::to_string(limit));
  // A raw "&" or "#" in the cursor would end the value early, hence the encoding.
  if (since) url += "&since=" + encode_path_segment(*since);
  HttpCall call = call_to(endpoint_of(client), "GET", std::move(url));
  call.max_reply_bytes = kMaxPullPageBytes;
  // Replaces the deadline that call_to copied from the endpoint.
  call.deadline = deadline;
  call.tick = std::move(tick);
  auto reply = perform_http(std::move(call));
  // Set before the early returns, so a rejected or unreadable page still hands over its date, and
  // a request without a reply clears what an earlier call left there.
  if (relay_date != nullptr) *relay_date = reply ? reply->date : std::nullopt;
  if (!reply) {
    auto failed = failure(Kind::Transport, "pull failed: " + reply.error().text);
    // Both flags are needed: a time-out alone may also mean that the connection never came up.
    failed.error().no_head_in_time = reply.error().timed_out && reply.error().sent;
    return failed;
  }
  if (!is_success(reply->status)) return failure(Kind::Rejected, "pull rejected: " + describe_relay_error(*reply));
  if (reply->body_error) {
    // perform_http sets at most one of the two flags, so the order of the tests does not matter.
    // Keeping the kinds apart matters, because a smaller page may help with TooLarge and Cut.
    const Kind kind = reply->too_large ? Kind::TooLarge : reply->incomplete ? Kind::Cut : Kind::Unreadable;
    auto failed = failure(kind, "pull parse: " + *reply->body_error, reply->received);
    if (kind == Kind::Cut) {
      failed.error().length = reply->length;
      failed.error().whole_blobs = whole_blobs_at_start(reply->partial);
    }
    return failed;
  }
  auto parsed = read_pull_response(reply->body, limit);
  if (!parsed) return failure(Kind::Unreadable, "pull parse: " + parsed.error());
  // Records the size of the body as received, which the parsed blobs no longer show.
  parsed->bytes = reply->body.size();
  return std::move(*parsed);
}

std::expected<RelayDeviceList, std::string> list_relay_devices(const RelayEndpoint& endpoint,
                                                               std::string_view vault_id) {
  auto reply = perform_http(call_to(endpoint, "GET", vault_url(endpoint.server_url, vault_id, "/devices")));
  if (!reply) return std::unexpected(reply.error().text);
  // Comes before the status, so even a 404 whose body breaks off is an error. A body over the size
  // cap is not incomplete: it passes on and yields the status without devices.
  if (reply->incomplete) return std::unexpected(*reply->body_error);
  RelayDeviceList list;
  list.status = reply->status;
  if (!is_success(reply->status) || reply->body_error) return list;
  if (auto parsed = parse_json(reply->body); parsed && parsed->is_object()) {
    for (auto& [name, value] : parsed->members) {
      // Moves the array out instead of copying it. With repeated "devices" members the last array
      // wins, and a later one that is not an array leaves the earlier in place.
      if (name == "devices" && value.is_array()) list.devices = std::move(value);
    }
  }
  return list;
}

std::optional<std::string> relay_label_of(const json::Value& devices, std::string_view device_id) {
  if (!devices.is_array()) return std::nullopt;
  for (const json::Value& entry : devices.items) {
    const json::Value* id = entry.find("device_id");
    if (id == nullptr || !id->is_string() || id->text != device_id) continue;
    const json::Value* label = entry.find("label");
    if (label != nullptr && label->is_string()) return label->text;
    // The first entry with this id decides: without a text label the search ends, even if a later
    // entry repeats the id with one.
    return std::nullopt;
  }
  return std::nullopt;
}

std::expected<long, std::string> register_device_label(const SyncClient& client, std::string_view label) {
  HttpCall call =
      call_to(endpoint_of(client), "POST", vault_url(client.server_url, client.vault_id, "/devices/register"));
  std::string body = "{\"device_id\":";
  json::append_quoted(body, client.device_id);
  body += ",\"label\":";
  json::append_quoted(body, label);
  body += "}";
  call.json_body = std::move(body);
  auto reply = perform_http(call);
  if (!reply) return std::unexpected(reply.error().text);
  // A refusal such as 403 is returned as a value too; the caller must judge the status.
  return reply->status;
}

std::expected<RelayProbe, std::string> probe_relay_vault(std::string_view server_url, std::string_view vault_id,
                                                         const std::optional<std::string>& api_key,
                                                         std::chrono::milliseconds timeout) {
  const RelayEndpoint endpoint = make_endpoint(server_url, api_key, timeout);
  auto reply =
      perform_http(call_to(endpoint, "GET", endpoint.server_url + "/sync/" + encode_path_segment(vault_id) + "/stats"));
  if (!reply) {
    // Kind::Client means that the transfer could not be set up at all, for instance because
    // libcurl did not load.
    const char* prefix = reply.error().kind == HttpFailure::Kind::Client ? "probe client: " : "stats probe failed: ";
    return std::unexpected(prefix + reply.error().text);
  }
  if (reply->status == 401) return RelayProbe::Unauthorized;
  if (reply->status != 200) return RelayProbe::OtherStatus;
  // Empty means that no positive count was read: a cut or oversized body, invalid JSON, a missing
  // "total_blobs" and a count of 0 all end there.
  if (reply->body_error) return RelayProbe::Empty;
  if (auto parsed = parse_json(reply->body); parsed && parsed->is_object()) {
    if (const json::Value* total = parsed->find("total_blobs")) {
      auto count = json::read_u64(*total);
      if (count && *count > 0) return RelayProbe::HasBlobs;
    }
  }
  return RelayProbe::Empty;
}

std::expected<RelayHealth, std::string> fetch_relay_health(const RelayEndpoint& endpoint) {
  HttpCall call = call_to(endpoint, "GET", endpoint.server_url + "/health");
  call.max_reply_bytes = kMaxHealthReplyBytes;
  auto reply = perform_http(call);
  if (!reply) return std::unexpected(reply.error().text);
  if (reply->incomplete) return std::unexpected(*reply->body_error);
  // A 502 received directly is returned as the relay's status, while the same 502 through a proxy
  // becomes an error. A 404 through a proxy still counts as the relay's answer.
  if (reply->through_proxy && (reply->status == 407 || reply->status >= 500))
    return std::unexpected("the proxy answered HTTP " + std::to_string(reply->status) + " for the relay");
  RelayHealth health;
  health.status = reply->status;
  // Only an oversized body gets here, as an incomplete one has already returned: the status
  // stands, with no version and a vault count of 0.
  if (reply->body_error) return health;
  if (auto parsed = parse_json(reply->body); parsed && parsed->is_object()) {
    if (const json::Value* version = parsed->find("version"); version != nullptr && version->is_string()) {
      health.version = bounded_outside_text(version->text);
    }
    if (const json::Value* vaults = parsed->find("vaults")) {
      if (auto n = json::read_u64(*vaults)) health.vaults = *n;
    }
  }
  return health;
}

}  // namespace tovrel::sync
