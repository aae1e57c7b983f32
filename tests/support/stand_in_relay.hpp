#pragma once
// The stand-in sync relay that every sync and setup test talks to: an HTTP/1.1 server on
// 127.0.0.1 with an ephemeral port, on a thread of its own, that keeps vaults in memory. It
// serves the relay's sync endpoints, logs every request for the test to assert on, and can be
// told to misbehave per route (an error status, a slow reply, a reply sent a byte at a time, one
// that stops halfway, a redirect, a raw body such as a malformed page, a forged authenticator),
// or to move its bytes at the rate of a slow link. It serves every connection on its one
// thread, each a coroutine: a slow connection holds no other.
//
// Every reply carries a Date header (its clock can be set apart from the test's). Routes have
// names; faults and the request log use them. Built in:
//   "push"     POST /v1/vaults/{vault}/push              stores blobs, answers accepted/rejected
//   "pull"     GET  /v1/vaults/{vault}/pull?limit&since  blobs whose created_at > since, in
//                                                        created_at then arrival order
//   "devices"  GET  /v1/vaults/{vault}/devices           {"devices": [...]}
//   "register" POST /v1/vaults/{vault}/devices/register  sets a device's label
//   "stats"    GET  /sync/{vault}/stats                  {"total_blobs": n}
//   "health"   GET  /health                              {"status","version","vaults"}
// The set-up endpoints (pairing, link intents, key hand-offs, device edits) join with add_route:
// support/stand_in_relay_setup.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::test {

// One request as the relay received it.
struct RelayRequest {
  std::string route;   // the matching route's name; empty when no route matched
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // the target before "?"
  std::map<std::string, std::string> query;  // percent-decoded
  std::optional<std::string> authorization;
  std::string content_type;
  std::string body;
  std::vector<std::string> params;  // the route's "{}" segments, percent-decoded
  // Of the reply, once it is made: its body's size, and for a pull page of the route's own the
  // blobs it holds.
  std::size_t reply_bytes = 0;
  std::size_t blobs = 0;
  // The body's length as it arrived, or as announced for one refused for its size (which is not
  // kept: `body` is then empty); and the reply's status, once it is made.
  std::uint64_t body_length = 0;
  int status = 0;
};

struct RelayReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool chunked = false;  // sent with chunked transfer coding (no length announced)
  std::vector<std::pair<std::string, std::string>> headers;  // more header fields, in order
  std::size_t blobs = 0;  // a pull page's blobs (logged with the request)

  static RelayReply json(int status, const nlohmann::json& body);
};

// What a route does instead of, or on top of, its own work.
struct RelayFault {
  std::optional<RelayReply> reply;     // answer with this (the route's own work is skipped)
  std::chrono::milliseconds delay{0};  // wait this long before answering at all
  bool forge_hmac = false;             // pull: every returned blob's "hmac" changed by one character
  std::chrono::milliseconds trickle{0};  // send the reply (head too) one byte at a time, this long apart
  bool stall = false;  // send the head and half the body at once, then nothing until the client leaves
  // Close the connection after the reply without announcing it (no "Connection: close"), as a
  // relay does whose time for an idle connection ran out.
  bool hang_up = false;
  // Answer with what this makes of the request (the route's own work is skipped), on the
  // server's thread; `reply` wins when both are set.
  std::function<RelayReply(const RelayRequest&)> answer;
  int times = -1;                      // how many requests it applies to; -1: until cleared
  int after = 0;                       // how many requests of its route are served as usual first
  // When set, the fault applies only to the requests this accepts (a push carrying one memory,
  // say); the others are served as usual and count for neither `times` nor `after`. It runs on
  // the server's thread under the relay's lock: it must not call the relay.
  std::function<bool(const RelayRequest&)> only_if;

  static RelayFault status(int status, std::string body = "", std::string content_type = "application/json");
  static RelayFault slow(std::chrono::milliseconds delay);
  static RelayFault trickled(std::chrono::milliseconds per_byte);
  // The route's own reply, of which the head and half the body are sent; the rest never comes.
  static RelayFault stalled();
  // `status` (a 3xx) with a Location header of `location` and no body.
  static RelayFault redirect(int status, std::string location);
  // 402 with {"error":{"code":"quota_exceeded","detail":...,"used":...,"limit":...}}.
  static RelayFault quota(std::string detail, std::int64_t used, std::int64_t limit);
  // 200 with exactly this body.
  static RelayFault raw_body(std::string body);
  static RelayFault forged_hmac();
};

// How fast the relay moves a route's bytes, as a slow link between it and a device would: the
// bytes of its replies (head and body) written, and of request bodies read, at most this many a
// second each. None: as fast as the connection takes them.
struct RelayRate {
  std::optional<std::size_t> replies;
  std::optional<std::size_t> requests;

  static RelayRate both(std::size_t bytes_per_second);
};

class StandInRelay {
 public:
  struct Options {
    // When set, every request but /health must carry "Authorization: Bearer <api_key>" or is
    // answered 401 {"error":"unauthorized"}.
    std::optional<std::string> api_key;
    std::string version = "0.0.0-stand-in";
    // When set, a request whose body is longer is answered 413 {"error":"request body too large"}
    // once its body has arrived (read and dropped, as a server does that must answer it), and
    // the connection closes; its route does no work.
    std::optional<std::size_t> max_request_body = std::nullopt;
  };

  StandInRelay();
  explicit StandInRelay(Options options);
  ~StandInRelay();  // stops the server; slow replies still pending are dropped
  StandInRelay(const StandInRelay&) = delete;
  StandInRelay& operator=(const StandInRelay&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  // The team vault of team_sync_config, and its keys as config.json holds them (standard base64
  // of 32 bytes each).
  static constexpr char kTeamVault[] = "team";
  static constexpr char kTeamEncKey[] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  static constexpr char kTeamHmacKey[] = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  // The "sync" section of a vault's config.json that syncs every 5 s with this relay's vault
  // kTeamVault, under the team keys, sending `api_key` when there is one.
  nlohmann::json team_sync_config(const std::optional<std::string>& api_key = std::nullopt) const;
  std::uint16_t port() const;

  // Faults by route name, or "*" for every route; a route's own fault wins over "*".
  void set_fault(const std::string& route, RelayFault fault);
  void clear_faults();
  // Ends the waits of the slow faults under way: each of those requests is answered now, as its
  // fault says (a link that recovers, with the client still waiting).
  void release_slow_replies();

  // Rates by route name, or "*" for every route; a route's own rate wins over "*". A transfer
  // (a request body, a reply) is paced when its route has a rate as it begins; a change applies
  // at once to paced transfers under way (a cleared rate lets them finish at full speed), while a
  // transfer that began without a rate is not slowed. A request body is read at its
  // rate from what the system has buffered; so that little is buffered (and a device sees its
  // upload go at the rate), connections accepted while a request rate is set take at most
  // kPacedReceiveBuffer bytes ahead of what the relay has read.
  void set_rate(const std::string& route, RelayRate rate);
  void clear_rates();
  static constexpr std::size_t kPacedReceiveBuffer = 16 * 1024;

  // Every reply carries a Date header, the relay's clock: tovrel::clock_now() (the test's clock
  // when one is installed) moved by this offset. None: replies carry no Date.
  void set_date_offset(std::optional<std::chrono::seconds> offset);

  std::vector<RelayRequest> requests() const;
  std::vector<RelayRequest> requests_to(std::string_view route) const;
  // Requests taken in whose reply is not made yet: a slow fault still waiting, say. The route's
  // work (storing pushed blobs) is done once a request no longer counts here.
  std::size_t requests_in_progress() const;
  std::size_t connections() const;  // accepted so far
  // The bytes of the route's replies (heads and bodies) written while the route had a rate, so
  // far: what a slow link carried, whether or not the device read it to the end.
  std::size_t bytes_written(const std::string& route) const;
  void clear_requests();

  // Vault content, as the sync routes see and change it.
  void put_blob(const std::string& vault_id, nlohmann::json blob);  // as if pushed
  std::vector<nlohmann::json> blobs(const std::string& vault_id) const;
  // Forgets the blobs `which` picks, as a relay restored from an older backup has lost them;
  // returns how many.
  std::size_t drop_blobs(const std::string& vault_id, const std::function<bool(const nlohmann::json&)>& which);
  void set_devices(const std::string& vault_id, nlohmann::json devices);  // the "devices" array
  nlohmann::json devices(const std::string& vault_id) const;
  // Pushes answer these memory ids as rejected (and do not store them).
  void reject_memory(const std::string& memory_id);
  // Push replies carry these ids in "revoked_devices" (left out while empty).
  void set_revoked_devices(std::vector<std::string> device_ids);

  // Adds a route. `pattern` is a path whose "{}" segments match any one segment (handed to the
  // handler, percent-decoded, in RelayRequest::params). Routes are tried in the order added,
  // the built-in ones first. The handler runs on the server's thread and may use the relay's
  // public members.
  using Handler = std::function<RelayReply(const RelayRequest&)>;
  void add_route(std::string name, std::string method, std::string pattern, Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrel::test
