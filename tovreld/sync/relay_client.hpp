#pragma once
// The sync relay's client: the relay's base URL, the vault and device it speaks for, its
// optional API key, the time limits of its requests, the device clock and the two sync keys; the URL
// forms of the relay's endpoints; and one call per endpoint that the sync task, the status
// routes and the start-up use. Every call is blocking (run it with `run_off_workers` from a
// coroutine) and turns any failure into one text; none retries.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync/device_clock.hpp"
#include "sync/keys.hpp"
#include "sync/relay_http.hpp"
#include "sync/wire.hpp"

namespace tovrel::sync {

// The sync task's requests (push, pull, devices, register) are bounded by their progress, not by
// one total time: a pull page or a push request of up to 64 MiB (a single blob of up to about
// 16 MiB) must arrive over a link that moves a few KB a second, however long that takes. One
// ends when it moves less than kSyncStallRate for kSyncStallTimeout (no reply coming, a stalled
// body, a link too slow to be of use), or when its connection does not come up within
// kSyncConnectTimeout. The sync task also gives its pull pages a deadline, so that a page that
// crawls in above the stall rate does not hold the push behind it (daemon/sync_task.hpp).
inline constexpr std::chrono::milliseconds kSyncConnectTimeout{30'000};
inline constexpr std::chrono::seconds kSyncStallTimeout{30};
inline constexpr std::size_t kSyncStallRate = 1024;  // bytes a second
inline constexpr TransferLimits kSyncTransferLimits{.timeout = std::chrono::milliseconds{0},
                                                    .connect_timeout = kSyncConnectTimeout,
                                                    .stall_timeout = kSyncStallTimeout,
                                                    .stall_rate = kSyncStallRate};

// Total time-outs of the requests that must answer quickly.
inline constexpr std::chrono::milliseconds kProbeTimeout{10'000};  // the vault probe of the start-up
inline constexpr std::chrono::milliseconds kStatusTimeout{5'000};  // the status routes' relay requests

// The blobs of one pull page at most, as the sync task asks for them.
inline constexpr std::size_t kPullPageLimit = 500;

struct SyncClient {
  std::string server_url;  // without trailing "/"
  std::string vault_id;
  std::string device_id;
  std::optional<std::string> api_key;  // when present, every request carries it as a bearer token
  TransferLimits limits = kSyncTransferLimits;
  std::shared_ptr<DeviceClock> local_clock;  // shared by every copy of the client
  SyncKey enc_key{};
  SyncKey hmac_key{};
};

SyncClient build_sync_client(std::string_view server_url, std::string vault_id, const SyncKey& enc_key,
                             const SyncKey& hmac_key, std::string device_id, std::optional<std::string> api_key,
                             std::uint64_t initial_clock);

// Where a request goes and how: the base URL (without trailing "/"), the bearer credential and
// the time limits. The status routes and the setup commands build their own with a total
// time-out; the sync client gives its own with `endpoint_of`.
struct RelayEndpoint {
  std::string server_url;
  std::optional<std::string> api_key;
  TransferLimits limits = kSyncTransferLimits;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // see HttpCall::deadline
};
RelayEndpoint endpoint_of(const SyncClient& client);
// An endpoint whose requests end `timeout` after they start, whatever they carry.
RelayEndpoint make_endpoint(std::string_view server_url, std::optional<std::string> api_key,
                            std::chrono::milliseconds timeout);
// The status routes' probe: kStatusTimeout in all from now, the wait for a free relay thread
// included, so a route answers within that time however busy the relay work is.
RelayEndpoint status_endpoint(std::string_view server_url, std::optional<std::string> api_key);

// The URL without any trailing "/".
std::string strip_trailing_slashes(std::string_view url);

// Percent-encoding of one URL path segment (also used for query values): the bytes of A-Z,
// a-z, 0-9 and "-", ".", "_", "~" stay; every other byte of the UTF-8 text becomes "%XX" in
// upper-case hexadecimal.
std::string encode_path_segment(std::string_view text);

// server_url + "/v1/vaults/" + the encoded vault id + suffix (suffix starts with "/").
std::string vault_url(std::string_view server_url, std::string_view vault_id, std::string_view suffix);

// ---- the sync task's exchanges ----------------------------------------------------------

// Why a push did not go through, beside its text: whether a smaller request may (the relay
// refused the request's size, 413, or the request ran out of time: it stalled below the rate).
struct PushFailure {
  bool too_large = false;
  bool timed_out = false;
};

// POST one push body ({"blobs":[...]}, PushBody). Errors: "push failed: " + transport error,
// "push parse: " + reader error (2xx), "push rejected: " + describe_relay_error (any other
// status); `failure`, when given, says more of a failed one.
std::expected<PushResponse, std::string> push_body(const SyncClient& client, std::string body,
                                                   PushFailure* failure = nullptr);
// The blobs in one request, as push_body sends them.
std::expected<PushResponse, std::string> push_blobs(const SyncClient& client, std::span<const SyncBlob> blobs);

// Why a pull page did not arrive, and the text that says so, as for the push: "pull failed: "
// (no reply), "pull rejected: " (its status), "pull parse: " (a body that could not be read whole
// or is no page).
struct PullFailure {
  enum class Kind {
    // No reply head: the connection was refused or reset, did not come up in time, or no head
    // came before the stall time or the deadline. What the page holds played no part: fewer blobs
    // would fare no better.
    Transport,
    // The head came and the body did not arrive whole: it stalled below the stall rate, ran past
    // the deadline, or was cut off (as a relay or a proxy does that bounds a reply's time). Fewer
    // blobs may arrive in time.
    Cut,
    Rejected,    // a status outside 200..299
    TooLarge,    // a 2xx reply whose body is larger than kMaxPullPageBytes: fewer blobs may fit
    Unreadable,  // a 2xx reply that is not a page of at most `limit` blobs
  };
  Kind kind = Kind::Transport;
  std::string text;
  std::size_t received = 0;  // the bytes of its body that arrived, all the same
  // Transport: the request went out and no head came before the stall time or the deadline (a
  // relay, or a proxy, that builds the whole page before it answers), as opposed to a connection
  // that failed or never came up.
  bool no_head_in_time = false;
  // Cut: the body's length as its head announced it, when it did, and how many blobs of the page
  // arrived whole before the cut (whole_blobs_at_start).
  std::optional<std::uint64_t> length;
  std::size_t whole_blobs = 0;
};

// GET one page: "?limit=" + limit and, with a cursor, "&since=" + the encoded cursor. Pages are
// read up to kMaxPullPageBytes. `relay_date`, when given, receives the reply's Date header
// (whatever its status), or none. `deadline`, when given, ends the exchange then, whatever its
// progress; `tick`, when given, is called as HttpCall::tick is.
std::expected<PullResponse, PullFailure> pull_blobs(
    const SyncClient& client, std::size_t limit, const std::optional<std::string>& since,
    std::optional<std::string>* relay_date = nullptr,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    std::function<void(std::size_t received)> tick = {});

// The relay's device list of a vault (GET /v1/vaults/{vault_id}/devices).
struct RelayDeviceList {
  long status = 0;
  // Set when the status is 2xx and the body is a JSON object whose "devices" is an array: that
  // array, its elements as the relay sent them. Kept as read, not converted: a list of any
  // length (up to the reply's 1 MiB) costs its reader only what it takes from it.
  std::optional<json::Value> devices;
};
// Error: the transport error text (no reply arrived, or it never completed: the status routes
// count a relay that starts an answer and never ends it as one they cannot reach).
std::expected<RelayDeviceList, std::string> list_relay_devices(const RelayEndpoint& endpoint,
                                                               std::string_view vault_id);

// The "label" of the first object of a device list whose "device_id" is `device_id`, when that
// label is a JSON string (empty included).
std::optional<std::string> relay_label_of(const json::Value& devices, std::string_view device_id);

// POST /v1/vaults/{vault_id}/devices/register with {"device_id":...,"label":...}; the reply's
// status (its body is not read), or the transport error text.
std::expected<long, std::string> register_device_label(const SyncClient& client, std::string_view label);

// ---- probes ----------------------------------------------------------------------------

enum class RelayProbe {
  HasBlobs,      // 200 and "total_blobs" a positive integer
  Empty,         // 200 otherwise
  OtherStatus,   // neither 200 nor 401
  Unauthorized,  // 401
};

// GET server_url + "/sync/" + the encoded vault id + "/stats" with its own time-out. Errors:
// "probe client: " + cause, "stats probe failed: " + cause.
std::expected<RelayProbe, std::string> probe_relay_vault(std::string_view server_url, std::string_view vault_id,
                                                         const std::optional<std::string>& api_key,
                                                         std::chrono::milliseconds timeout = kProbeTimeout);

// GET server_url + "/health": any reply that completes counts (whatever its status); its body, when a JSON
// object of at most kMaxHealthReplyBytes, gives the relay's version text (cut as
// bounded_outside_text cuts) and its "vaults" count.
struct RelayHealth {
  long status = 0;
  std::optional<std::string> version;
  std::uint64_t vaults = 0;  // 0 unless a non-negative integer
};
// A relay's health is two short members: a longer body counts as one that cannot be read.
inline constexpr std::size_t kMaxHealthReplyBytes = 16 * 1024;
// Error: the transport error text, or why the reply did not complete, or a proxy's own account
// that it could not reach the relay: a reply that came through a forwarding proxy with status
// 407 (the proxy wants its own credential) or 500 to 599 (what proxies answer when the server
// cannot be reached) is not taken for the relay's, since nothing in it tells the two apart.
std::expected<RelayHealth, std::string> fetch_relay_health(const RelayEndpoint& endpoint);

}  // namespace tovrel::sync
