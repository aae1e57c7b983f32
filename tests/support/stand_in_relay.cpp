/*
 * Runs an in-process HTTP relay on a free loopback port: it stores pushed blobs per vault, pages
 * them back to pulls, logs requests and misbehaves on demand. One thread runs the coroutines:
 * accept_loop spawns a session per connection, and session reads a request, gets its reply from
 * answer and writes it plainly, byte by byte, at a rate or only in part. In answer, the request is
 * logged, a fault may be taken, and either the fault or the route's handler makes the reply. Test
 * threads change faults, rates, vaults and the log through the public methods, under the mutex the
 * server's thread also takes.
 */
#include "support/stand_in_relay.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tovrel-core/time.hpp"

namespace tovrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// With this token an operation returns its error as the first element of a tuple instead of
// throwing, so a peer that goes away or a cancelled timer is an ordinary result in the coroutines
// below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" pairs: "%2F" gives 2 << 4 | 15 = 47, a slash. A percent sign without two hex
// digits after it stays as it is, and "+" is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 must be a valid index, so a "%" among the last two characters is copied as plain text
    // instead of reading past the end.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Keeps empty parts, which match relies on: "/health" gives "" and "health", a trailing separator
// adds an empty part, and an empty text gives one empty part, never none.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

nlohmann::json error_body(std::string_view text) { return {{"error", text}}; }

// "Wed, 01 May 2024 10:00:00 GMT", as an HTTP server writes its Date.
std::string http_date(tovrel::UtcTime at) {
  // Floors to whole seconds first, so the conversion to time_t has no fraction left to round in an
  // unspecified direction.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // Fixed English names, since an HTTP date must not follow the process's locale as strftime's
  // names would.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace

RelayReply RelayReply::json(int status, const nlohmann::json& body) {
  return {status, body.dump(), "application/json", false, {}, 0};
}

// A fault that carries a whole reply: answer sends it in place of the handler's, so a push
// answered this way stores nothing, though the request is still logged.
RelayFault RelayFault::status(int status, std::string body, std::string content_type) {
  RelayFault fault;
  fault.reply = RelayReply{status, std::move(body), std::move(content_type), false, {}, 0};
  return fault;
}

// Only postpones: answer waits before it picks the reply, so the handler runs, and a push is
// stored, after the delay. The request is in the log during the wait.
RelayFault RelayFault::slow(std::chrono::milliseconds delay) {
  RelayFault fault;
  fault.delay = delay;
  return fault;
}

// The pause follows each byte of the head as well as of the body, so even a reply with an empty
// body takes a while. The handler still makes the reply.
RelayFault RelayFault::trickled(std::chrono::milliseconds per_byte) {
  RelayFault fault;
  fault.trickle = per_byte;
  return fault;
}

// The handler runs as usual, so a stalled push is stored although its client never gets the whole
// reply.
RelayFault RelayFault::stalled() {
  RelayFault fault;
  fault.stall = true;
  return fault;
}

// Built on status, so the handler does not run; session copies the Location header into the
// response.
RelayFault RelayFault::redirect(int status, std::string location) {
  RelayFault fault = RelayFault::status(status, "", "text/plain");
  fault.reply->headers.emplace_back("Location", std::move(location));
  return fault;
}

RelayFault RelayFault::quota(std::string detail, std::int64_t used, std::int64_t limit) {
  nlohmann::json body = {{"error", {{"code", "quota_exceeded"}, {"detail", detail}, {"used", used}, {"limit", limit}}}};
  return status(402, body.dump());
}

// Answers 200 with this text whatever the route would have said, for instance a body that is not
// the JSON a client expects.
RelayFault RelayFault::raw_body(std::string body) { return status(200, std::move(body)); }

RelayRate RelayRate::both(std::size_t bytes_per_second) { return {bytes_per_second, bytes_per_second}; }

// Changes the handler's reply instead of replacing it, so it has no effect where answer takes
// another branch, such as a 401 or a 404.
RelayFault RelayFault::forged_hmac() {
  RelayFault fault;
  fault.forge_hmac = true;
  return fault;
}

// The state and the coroutines behind StandInRelay. A single thread runs the io_context, so
// sessions interleave only at a co_await, and a handler that blocks holds up every connection. The
// mutex guards against the test's threads; it is not recursive and is never held across a
// co_await.
struct StandInRelay::Impl {
  struct Route {
    std::string name;
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  // A blob as stored, with what a pull reads of it made once: a page of big blobs is then written
  // by copying their texts, not by building and serialising a JSON document of them (hundreds of
  // megabytes, on the relay's one thread, while a busy machine makes every device wait for it).
  struct StoredBlob {
    // The members are initialised in the order they are declared, so created_at and text read the
    // blob member after value has been moved into it; declaring blob later would make them read an
    // unbuilt object.
    StoredBlob(std::uint64_t number, nlohmann::json value)
        : arrival(number), blob(std::move(value)), created_at(blob.value("created_at", "")), text(blob.dump()) {}
    std::uint64_t arrival;  // its arrival number
    // Not to be changed once stored: created_at and text were taken from it at construction, and
    // pull reads only those two.
    nlohmann::json blob;
    std::string created_at;
    std::string text;  // compact JSON
  };
  struct Vault {
    std::vector<StoredBlob> blobs;
    // Objects with device_id and label. push adds unseen devices, register_device sets their
    // labels, and set_devices replaces the whole list.
    nlohmann::json devices = nlohmann::json::array();
  };

  Options options;
  // Requests logged whose reply is not made yet. Declared before the io_context: a request
  // still waiting when the relay stops counts itself down as the io_context drops it.
  std::atomic<std::size_t> in_progress{0};
  std::atomic<std::size_t> accepted{0};  // connections
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the members below it, except slow_waits. options is set before the thread starts and is
  // read without the lock.
  mutable std::mutex mutex;
  std::vector<Route> routes;
  // By route name, with "*" for routes that have no entry of their own.
  std::map<std::string, RelayFault> faults;
  std::map<std::string, RelayRate> rates;
  std::vector<RelayRequest> log;
  std::map<std::string, Vault> vaults;
  // Memory ids that push refuses, in whichever vault they arrive.
  std::set<std::string> rejected;
  std::vector<std::string> revoked;
  // One counter for all vaults. It numbers each stored blob, which lets pull order blobs that have
  // the same created_at.
  std::uint64_t arrivals = 0;
  // Added to the clock for the Date header, so 3600 seconds shows a server an hour ahead; without
  // a value no Date is sent.
  std::optional<std::chrono::seconds> date_offset = std::chrono::seconds{0};
  std::uint64_t log_epoch = 0;  // counts clear_requests, so that a reply finds its request's entry
  std::set<asio::steady_timer*> slow_waits;  // the slow faults' timers under way (the server's thread only)
  std::map<std::string, std::size_t> written;  // bytes of replies written at a rate, by route

  // ---- routing -----------------------------------------------------------------------

  // The route for a request, with its "{}" segments; nullptr when none matches.
  const Route* match(const std::string& method, std::string_view path, std::vector<std::string>& params) const {
    // Split before decoding, so an encoded slash stays inside its segment: "a%2Fb" in place of
    // "{}" is one parameter, "a/b". Literal segments are compared as sent, undecoded.
    const std::vector<std::string> parts = split(path, '/');
    for (const auto& route : routes) {
      if (route.method != method || route.segments.size() != parts.size()) continue;
      std::vector<std::string> found;
      bool ok = true;
      for (std::size_t i = 0; i < parts.size() && ok; ++i) {
        if (route.segments[i] == "{}") {
          found.push_back(percent_decode(parts[i]));
        } else {
          ok = route.segments[i] == parts[i];
        }
      }
      if (ok) {
        params = std::move(found);
        return &route;
      }
    }
    return nullptr;
  }

  // The name of the route a request goes to; empty when none.
  std::string route_of(const std::string& method, std::string_view path) const {
    std::lock_guard lock(mutex);
    std::vector<std::string> params;
    const Route* route = match(method, path, params);
    return route == nullptr ? std::string() : route->name;
  }

  // The rate of one direction of a route now (its own, else that of "*").
  std::optional<std::size_t> rate_of(const std::string& route, std::optional<std::size_t> RelayRate::*direction) const {
    std::lock_guard lock(mutex);
    auto it = rates.find(route);
    // A route's entry may set one direction only; the other then falls through to the "*" entry.
    if (it != rates.end() && it->second.*direction) return it->second.*direction;
    it = rates.find("*");
    if (it != rates.end()) return it->second.*direction;
    return std::nullopt;
  }

  // Asked when a connection is accepted, before any request tells which route it will use, so a
  // request rate on any route counts.
  bool any_request_rate() const {
    std::lock_guard lock(mutex);
    return std::any_of(rates.begin(), rates.end(), [](const auto& entry) { return entry.second.requests.has_value(); });
  }

  // Takes the fault due for this request and counts it down; the caller holds the mutex and has
  // set request.route. With after = 1 and times = 2, the first request passes, the second and
  // third get the fault, and the fourth passes.
  std::optional<RelayFault> take_fault(const RelayRequest& request) {
    auto it = faults.find(request.route);
    // "*" is tried only when the route has no entry. A route's own fault that is not due yet, or
    // whose only_if says no, still keeps the "*" fault away.
    if (it == faults.end()) it = faults.find("*");
    if (it == faults.end() || it->second.times == 0) return std::nullopt;
    // Comes before the countdowns, so requests the predicate turns down use up neither after nor
    // times. It runs under the mutex, so it must not call the relay's locking methods.
    if (it->second.only_if && !it->second.only_if(request)) return std::nullopt;
    if (it->second.after > 0) {
      --it->second.after;
      return std::nullopt;
    }
    // Copied before the entry may be erased, so that the request keeps its fault through a later
    // set_fault or clear_faults. Only a times above zero is counted down; a negative one lasts
    // until cleared or replaced.
    RelayFault fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return fault;
  }

  // ---- built-in routes -----------------------------------------------------------------

  RelayReply push(const RelayRequest& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("blobs") || !body["blobs"].is_array()) {
      return RelayReply::json(400, error_body("invalid push body"));
    }
    std::lock_guard lock(mutex);
    // Creates the vault on its first push, even one with an empty blobs array; health counts it
    // from then on.
    Vault& vault = vaults[request.params.at(0)];
    std::uint64_t accepted = 0;
    nlohmann::json rejected_ids = nlohmann::json::array();
    for (const auto& blob : body["blobs"]) {
      const std::string memory_id = blob.value("memory_id", "");
      if (rejected.contains(memory_id)) {
        rejected_ids.push_back(memory_id);
        // Skips the device step too, so a device whose blobs are all rejected does not enter the
        // device list.
        continue;
      }
      vault.blobs.emplace_back(arrivals++, blob);
      ++accepted;
      const std::string device_id = blob.value("device_id", "");
      const bool known = std::any_of(vault.devices.begin(), vault.devices.end(), [&](const nlohmann::json& d) {
        return d.is_object() && d.value("device_id", "") == device_id;
      });
      if (!known) vault.devices.push_back({{"device_id", device_id}, {"label", "unknown"}});
    }
    nlohmann::json reply = {{"accepted", accepted}, {"rejected", rejected_ids}};
    // The field is absent, not empty, when nothing is revoked.
    if (!revoked.empty()) reply["revoked_devices"] = revoked;
    return RelayReply::json(200, reply);
  }

  // Returns the oldest blobs after `since`, up to the limit, and whether more are left. With three
  // matching blobs and limit 2, two are sent and has_more is true. An unknown vault gives an empty
  // page and is not created.
  RelayReply pull(const RelayRequest& request) {
    std::size_t limit = 500;
    if (auto it = request.query.find("limit"); it != request.query.end()) {
      try {
        // Without a limit the page holds 500 blobs, and a larger request is cut to 1000 without an
        // error. Text that stoul cannot read, or a number too big for it, throws and becomes a
        // 400.
        limit = std::min<std::size_t>(std::stoul(it->second), 1000);
      } catch (...) {
        return RelayReply::json(400, error_body("invalid limit"));
      }
    }
    std::optional<std::string> since;
    if (auto it = request.query.find("since"); it != request.query.end()) since = it->second;
    std::lock_guard lock(mutex);
    // Pointers into the vault's vector, valid only while the lock is held: a push or drop_blobs
    // could move the blobs. The lock therefore stays until the body is built.
    std::vector<const StoredBlob*> after;
    if (auto it = vaults.find(request.params.at(0)); it != vaults.end()) {
      for (const StoredBlob& entry : it->second.blobs) {
        // Compared as text and strictly: a blob whose created_at equals `since` is left out. Text
        // order is time order only if the timestamps share one format.
        if (!since || entry.created_at > *since) after.push_back(&entry);
      }
    }
    std::stable_sort(after.begin(), after.end(), [](const StoredBlob* a, const StoredBlob* b) {
      return a->created_at != b->created_at ? a->created_at < b->created_at : a->arrival < b->arrival;
    });
    const std::size_t count = std::min(after.size(), limit);
    // Room for the text around the blobs, which takes at most 29 characters (10 before, 19 after);
    // each blob then adds its length and a comma. The body is thus allocated once.
    std::size_t bytes = 64;
    for (std::size_t i = 0; i < count; ++i) bytes += after[i]->text.size() + 1;
    std::string body;
    body.reserve(bytes);
    body += "{\"blobs\":[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) body += ',';
      body += after[i]->text;
    }
    body += after.size() > limit ? "],\"has_more\":true}" : "],\"has_more\":false}";
    RelayReply reply{200, std::move(body), "application/json", false, {}, 0};
    reply.blobs = count;
    return reply;
  }

  RelayReply list_devices(const RelayRequest& request) {
    std::lock_guard lock(mutex);
    // Looked up with find, not [], so that asking about an unknown vault does not create it and
    // change the count health reports.
    auto it = vaults.find(request.params.at(0));
    return RelayReply::json(200, {{"devices", it == vaults.end() ? nlohmann::json::array() : it->second.devices}});
  }

  // Sets the label of a known device, including one push added as "unknown", or appends a new
  // device. Registering the same id again therefore makes no second entry.
  RelayReply register_device(const RelayRequest& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("device_id") || !body["device_id"].is_string() ||
        !body.contains("label") || !body["label"].is_string()) {
      return RelayReply::json(400, error_body("invalid register body"));
    }
    std::lock_guard lock(mutex);
    Vault& vault = vaults[request.params.at(0)];
    for (auto& device : vault.devices) {
      if (device.is_object() && device.value("device_id", "") == body["device_id"].get<std::string>()) {
        device["label"] = body["label"];
        return RelayReply::json(200, {{"ok", true}});
      }
    }
    vault.devices.push_back({{"device_id", body["device_id"]}, {"label", body["label"]}});
    return RelayReply::json(200, {{"ok", true}});
  }

  RelayReply stats(const RelayRequest& request) {
    std::lock_guard lock(mutex);
    auto it = vaults.find(request.params.at(0));
    const std::size_t total = it == vaults.end() ? 0 : it->second.blobs.size();
    return RelayReply::json(200, {{"total_blobs", total}, {"vault_id", request.params.at(0)}});
  }

  RelayReply health(const RelayRequest&) {
    std::lock_guard lock(mutex);
    return RelayReply::json(200, {{"status", "ok"}, {"version", options.version}, {"vaults", vaults.size()}});
  }

  // Changes the first character of each hmac and keeps its length: "Abc" becomes "Bbc", "xyz"
  // becomes "Ayz". It works on the reply's text, so the stored blobs keep their own hmac and a
  // later pull without the fault returns it. Replies without blobs come back unchanged.
  static RelayReply forge(RelayReply reply) {
    nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("blobs")) return reply;
    for (auto& blob : body["blobs"]) {
      if (!blob.is_object() || !blob.contains("hmac") || !blob["hmac"].is_string()) continue;
      std::string hmac = blob["hmac"].get<std::string>();
      if (!hmac.empty()) hmac[0] = hmac[0] == 'A' ? 'B' : 'A';
      blob["hmac"] = hmac;
    }
    reply.body = body.dump();
    return reply;
  }

  // ---- the server ------------------------------------------------------------------

  RelayRequest describe(const bhttp::request<bhttp::string_body>& message) const {
    RelayRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::size_t q = request.target.find('?');
    // Without a "?" q is npos, and substr then takes the whole target.
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) {
      for (const auto& pair : split(std::string_view(request.target).substr(q + 1), '&')) {
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        request.query[percent_decode(pair.substr(0, eq))] =
            eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
      }
    }
    if (auto it = message.find(bhttp::field::authorization); it != message.end()) {
      request.authorization = std::string(it->value());
    }
    if (auto it = message.find(bhttp::field::content_type); it != message.end()) {
      request.content_type = std::string(it->value());
    }
    request.body = message.body();
    request.body_length = request.body.size();
    return request;
  }

  // The answer to a request whose announced body is longer than the relay takes: logged, with
  // its route, as it arrived.
  RelayReply refuse_too_large(RelayRequest request) {
    std::lock_guard lock(mutex);
    if (const Route* route = match(request.method, request.path, request.params)) request.route = route->name;
    RelayReply reply = RelayReply::json(413, error_body("request body too large"));
    request.status = reply.status;
    request.reply_bytes = reply.body.size();
    log.push_back(std::move(request));
    return reply;
  }

  // Reads and drops `length` bytes of a body, what the buffer holds first; false when the peer
  // went away.
  static asio::awaitable<bool> drain(tcp::socket& socket, beast::flat_buffer& buffer, std::uint64_t length) {
    // Reading a head may bring the start of the body into the buffer with it. Those bytes count
    // towards length, or the loop below would wait for bytes that have already arrived.
    const std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
    buffer.consume(held);
    length -= held;
    std::vector<char> sink(64 * 1024);
    while (length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sink.size(), length));
      auto [error, n] = co_await socket.async_read_some(asio::buffer(sink.data(), want), kTuple);
      if (error) co_return false;
      length -= n;
    }
    co_return true;
  }

  // The reply and how it is sent.
  struct Answer {
    RelayReply reply;
    std::chrono::milliseconds trickle{0};  // between its bytes (zero: at once)
    bool stall = false;                    // only the head and half the body
    bool hang_up = false;                  // the connection closes after it
  };

  // Logs the request, waits out a slow fault, makes the reply and completes the log entry. The
  // entry exists from arrival, so a test can see a request that is still waiting.
  asio::awaitable<Answer> answer(RelayRequest request) {
    Handler handler;
    std::optional<RelayFault> fault;
    std::size_t logged_at = 0;
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(mutex);
      if (const Route* route = match(request.method, request.path, request.params)) {
        request.route = route->name;
        // Copied, so that it can run after the lock is released: the built-in handlers take the
        // mutex themselves, and add_route may move the routes meanwhile.
        handler = route->handler;
      }
      // The entry is found again by its index, which only means something within the same epoch:
      // after clear_requests, another request may hold that place.
      logged_at = log.size();
      epoch = log_epoch;
      log.push_back(request);
      fault = take_fault(request);
      // Raised in the same locked step as the log entry, so a test that sees a request in the log
      // and then reads zero knows that its reply has been made.
      ++in_progress;
    }
    // Counted down however this ends, a relay stopped during a slow fault's wait included.
    struct Done {
      std::atomic<std::size_t>& count;
      ~Done() { --count; }
    } done{in_progress};
    if (fault && fault->delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, fault->delay);
      // Lets release_slow_replies cancel the wait. The timer lives in this coroutine's frame, so
      // its address must leave the set as soon as the wait ends. A cancelled wait only returns an
      // error in the tuple, and the reply follows at once.
      slow_waits.insert(&timer);
      co_await timer.async_wait(kTuple);
      slow_waits.erase(&timer);
    }
    Answer out;
    if (fault) {
      out.trickle = fault->trickle;
      out.stall = fault->stall;
      out.hang_up = fault->hang_up;
    }
    // The order decides: a fault's reply, or its answer function, comes before the key check and
    // the route lookup, so it also reaches requests with a wrong key or no route. The key must
    // match exactly, "Bearer " and the key, except on /health.
    if (fault && fault->reply) {
      out.reply = *fault->reply;
    } else if (fault && fault->answer) {
      out.reply = fault->answer(request);
    } else if (options.api_key && request.path != "/health" &&
               request.authorization != "Bearer " + *options.api_key) {
      out.reply = RelayReply::json(401, error_body("unauthorized"));
    } else if (!handler) {
      out.reply = RelayReply::json(404, error_body("not found"));
    } else {
      out.reply = handler(request);
      if (fault && fault->forge_hmac) out.reply = forge(std::move(out.reply));
    }
    {
      std::lock_guard lock(mutex);
      // False when clear_requests ran in the meantime; the reply is still sent, but no entry is
      // filled in.
      if (epoch == log_epoch && logged_at < log.size()) {
        log[logged_at].reply_bytes = out.reply.body.size();
        log[logged_at].blobs = out.reply.blobs;
        log[logged_at].status = out.reply.status;
      }
      if (date_offset) out.reply.headers.emplace_back("Date", http_date(clock_now() + *date_offset));
    }
    co_return out;
  }

  // The response as its bytes go on the wire, head and body.
  static std::string serialized(const bhttp::response<bhttp::string_body>& response) {
    std::ostringstream out;
    out << response;
    return out.str();
  }

  // Writes the head and half the body, then waits for the peer to go away.
  static asio::awaitable<void> stall_out(tcp::socket& socket, const bhttp::response<bhttp::string_body>& response) {
    const std::string bytes = serialized(response);
    // Rounded so that the smaller half is sent: with a Content-Length body of 5 bytes, 3 are held
    // back and 2 go out. An empty body holds nothing back, so the whole message is sent and only
    // the connection stays open.
    const std::size_t sent = bytes.size() - (response.body().size() + 1) / 2;
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), sent), kTuple);
    (void)n;
    if (error) co_return;
    char byte = 0;
    // Whatever the peer still sends is dropped; only its closing, or another read error, ends the
    // wait.
    for (;;) {
      auto [read_error, got] = co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
      (void)got;
      if (read_error) co_return;
    }
  }

  // Writes the whole message a byte at a time; false when the peer went away.
  static asio::awaitable<bool> trickle_out(tcp::socket& socket, const bhttp::response<bhttp::string_body>& response,
                                           std::chrono::milliseconds per_byte) {
    const std::string bytes = serialized(response);
    asio::steady_timer timer(socket.get_executor());
    for (char byte : bytes) {
      auto [error, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), kTuple);
      (void)n;
      if (error) co_return false;
      // Set after each write, so the pauses add up: 200 bytes at 10 ms take at least two seconds.
      timer.expires_after(per_byte);
      co_await timer.async_wait(kTuple);
    }
    co_return true;
  }

  // Paces one direction of a transfer at the rate its route has at each moment: `step(n)` moves
  // at most n bytes and says how many it moved (0: the peer went away, or nothing is left).
  // Slices of a twentieth of a second's bytes, each at the time its rate gives it; a rate that
  // changes (or appears) starts the count again from then.
  asio::awaitable<void> paced(const asio::any_io_executor& executor, const std::string& route,
                              std::optional<std::size_t> RelayRate::*direction, std::size_t total,
                              const std::function<asio::awaitable<std::size_t>(std::size_t)>& step) {
    // At 1000 bytes a second a slice is 1000 / 20 = 50 bytes and moves the next start 50 ms on.
    // The first slice goes at once.
    asio::steady_timer timer(executor);
    auto next = std::chrono::steady_clock::now();
    std::optional<std::size_t> last_rate;
    for (std::size_t moved = 0; moved < total;) {
      const std::optional<std::size_t> rate = rate_of(route, direction);
      // Without a rate the slice is all that is left, so clearing the rates lets a transfer under
      // way finish at full speed.
      std::size_t slice = total - moved;
      if (rate) {
        if (rate != last_rate) next = std::chrono::steady_clock::now();
        // At least one byte, since a rate below 20 would otherwise give an empty slice and no
        // progress. A rate of 10 moves one byte every 100 ms, and a rate of 0 is treated as one
        // byte a second.
        slice = std::min(slice, std::max<std::size_t>(1, *rate / 20));
        timer.expires_at(next);
        co_await timer.async_wait(kTuple);
        // Added to the planned time, not to the present, so a slice that runs late does not slow
        // the ones after it. The slice asked for is what counts, even if step moved less.
        next += std::chrono::nanoseconds(slice * std::uint64_t{1'000'000'000} / std::max<std::size_t>(*rate, 1));
      }
      last_rate = rate;
      const std::size_t n = co_await step(slice);
      if (n == 0) co_return;
      moved += n;
    }
  }

  // Writes `bytes` at the route's reply rate; false when the peer went away.
  asio::awaitable<bool> paced_write(tcp::socket& socket, const std::string& route, std::string_view bytes) {
    bool gone = false;
    std::size_t at = 0;
    co_await paced(socket.get_executor(), route, &RelayRate::replies, bytes.size(),
                   [&](std::size_t n) -> asio::awaitable<std::size_t> {
                     auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes.data() + at, n), kTuple);
                     if (error) {
                       gone = true;
                       co_return 0;
                     }
                     at += written;
                     {
                       std::lock_guard lock(mutex);
                       // Counted slice by slice, so bytes_written grows while a reply is still on
                       // its way. The count covers head and body, and `this->` is needed because
                       // the local `written` hides the map.
                       this->written[route] += written;
                     }
                     co_return written;
                   });
    co_return !gone && at == bytes.size();
  }

  // Reads a body of `length` bytes at the route's request rate, what the buffer holds first; none
  // when the peer went away.
  asio::awaitable<std::optional<std::string>> paced_read(tcp::socket& socket, beast::flat_buffer& buffer,
                                                         const std::string& route, std::size_t length) {
    std::string body;
    body.reserve(length);
    bool gone = false;
    co_await paced(socket.get_executor(), route, &RelayRate::requests, length,
                   [&](std::size_t n) -> asio::awaitable<std::size_t> {
                     if (buffer.size() > 0) {
                       // Never more than n, and paced never asks for more than the body has left,
                       // so bytes of a following request stay in the buffer.
                       const std::size_t held = std::min(buffer.size(), n);
                       body.append(static_cast<const char*>(buffer.data().data()), held);
                       buffer.consume(held);
                       co_return held;
                     }
                     std::string piece(n, '\0');
                     auto [error, got] = co_await socket.async_read_some(asio::buffer(piece.data(), n), kTuple);
                     if (error) {
                       gone = true;
                       co_return 0;
                     }
                     body.append(piece.data(), got);
                     co_return got;
                   });
    // A body cut short is reported as none, so session closes without answering or logging it.
    if (gone || body.size() != length) co_return std::nullopt;
    co_return body;
  }

  // Serves one connection, request after request, until an error, a stall or a reply after which
  // it closes. Returning destroys the socket, which closes it.
  asio::awaitable<void> session(tcp::socket socket) {
    // Outside the loop, because a read may bring in the start of the next request; a new buffer
    // each time would lose it. The parser is made anew, as it serves one message only.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // 512 MiB, set because Beast's default limit for a request body is far smaller and would
      // fail large pushes.
      parser.body_limit(std::uint64_t{512} << 20);
      auto [head_error, head_bytes] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
      (void)head_bytes;
      if (head_error) co_return;
      // Found from the head alone, because the body's rate depends on the route and must be known
      // before the body is read.
      const std::string route = route_of(std::string(parser.get().method_string()),
                                         std::string_view(parser.get().target()).substr(0, parser.get().target().find('?')));
      // Judged by the announced Content-Length; a chunked request announces none and goes on to
      // the normal read.
      if (const auto length = parser.content_length();
          length && options.max_request_body && *length > *options.max_request_body) {
        RelayRequest refused = describe(parser.get());
        refused.body_length = *length;
        // Reads the body before answering: closing a socket with unread data can reset the
        // connection, and the client might then lose the 413.
        const bool drained = co_await drain(socket, buffer, *length);
        if (!drained) co_return;
        bhttp::response<bhttp::string_body> response;
        response.version(11);
        const RelayReply reply = refuse_too_large(std::move(refused));
        response.result(static_cast<unsigned>(reply.status));
        response.set(bhttp::field::content_type, reply.content_type);
        response.keep_alive(false);
        response.body() = reply.body;
        response.prepare_payload();
        co_await bhttp::async_write(socket, response, kTuple);
        co_return;
      }
      bhttp::request<bhttp::string_body> message;
      const auto length = parser.content_length();
      // The paced read takes the body straight from the socket, past the parser, so it needs a
      // known length. release then gives only the head, and the body is put in by hand.
      if (length && *length > 0 && rate_of(route, &RelayRate::requests)) {
        auto body = co_await paced_read(socket, buffer, route, static_cast<std::size_t>(*length));
        if (!body) co_return;
        message = parser.release();
        message.body() = std::move(*body);
      } else {
        auto [read_error, read_bytes] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
        (void)read_bytes;
        if (read_error) co_return;
        message = parser.release();
      }
      auto [reply, trickle, stall, hang_up] = co_await answer(describe(message));
      // hang_up affects only this flag. The response below still announces what the request asked
      // for, so the peer learns of the close only when it happens.
      const bool keep_alive = message.keep_alive() && !hang_up;
      bhttp::response<bhttp::string_body> response;
      response.version(11);
      response.result(static_cast<unsigned>(reply.status));
      response.set(bhttp::field::content_type, reply.content_type);
      // insert adds a field where set would replace it, so a reply can send the same header name
      // more than once.
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.keep_alive(message.keep_alive());
      response.body() = std::move(reply.body);
      // A chunked response must carry no Content-Length, which prepare_payload would add.
      if (reply.chunked) {
        response.chunked(true);
      } else {
        response.prepare_payload();
      }
      // The ways of sending exclude each other, in this order: a stall wins over a trickle, and a
      // trickle over the route's rate. Only the paced way adds to bytes_written.
      if (stall) {
        co_await stall_out(socket, response);
        co_return;
      }
      if (trickle.count() > 0) {
        const bool trickled = co_await trickle_out(socket, response, trickle);
        if (!trickled || !keep_alive) co_return;
        continue;
      }
      if (rate_of(route, &RelayRate::replies)) {
        const bool paced = co_await paced_write(socket, route, serialized(response));
        if (!paced || !keep_alive) co_return;
        continue;
      }
      auto [write_error, written] = co_await bhttp::async_write(socket, response, kTuple);
      (void)written;
      if (write_error || !keep_alive) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) {
        // Only a closed acceptor ends the loop; after another error, such as a connection dropped
        // before it was accepted, the relay goes on listening.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      ++accepted;
      // With a large receive buffer the system would take in much of a body at full speed,
      // whatever pace the relay reads at. It is set here, so a connection opened before the rate
      // was set keeps its buffer.
      if (any_request_rate()) {
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(kPacedReceiveBuffer)), ignored);
      }
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }
};

StandInRelay::StandInRelay() : StandInRelay(Options{}) {}

// The acceptor listens before the constructor returns, so clients can connect at once; a failed
// bind throws. The handlers keep a reference to Impl, which stays valid because it lives on the
// heap.
StandInRelay::StandInRelay(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.options = std::move(options);
  // Port 0 lets the system pick a free port, so several relays can run side by side; the port
  // chosen is read back after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(asio::socket_base::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  impl.port = impl.acceptor.local_endpoint().port();
  add_route("push", "POST", "/v1/vaults/{}/push", [&impl](const RelayRequest& r) { return impl.push(r); });
  add_route("pull", "GET", "/v1/vaults/{}/pull", [&impl](const RelayRequest& r) { return impl.pull(r); });
  add_route("devices", "GET", "/v1/vaults/{}/devices", [&impl](const RelayRequest& r) { return impl.list_devices(r); });
  add_route("register", "POST", "/v1/vaults/{}/devices/register",
            [&impl](const RelayRequest& r) { return impl.register_device(r); });
  add_route("stats", "GET", "/sync/{}/stats", [&impl](const RelayRequest& r) { return impl.stats(r); });
  add_route("health", "GET", "/health", [&impl](const RelayRequest& r) { return impl.health(r); });
  // Spawned before the thread starts, since run returns at once when the io_context has no work.
  asio::co_spawn(impl.ioc, impl.accept_loop(), asio::detached);
  impl.thread = std::thread([&impl] { impl.ioc.run(); });
}

// Stops without finishing the requests under way. The join comes before the members are destroyed,
// so the thread no longer uses them; coroutines still waiting are dropped with the io_context.
StandInRelay::~StandInRelay() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string StandInRelay::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

nlohmann::json StandInRelay::team_sync_config(const std::optional<std::string>& api_key) const {
  nlohmann::json sync = {{"enabled", true},
                         {"server_url", url()},
                         {"interval_secs", 5},
                         {"vault_id", kTeamVault},
                         {"enc_key_b64", kTeamEncKey},
                         {"hmac_key_b64", kTeamHmacKey}};
  // Without a key the field is left out, not set to null.
  if (api_key) sync["api_key"] = *api_key;
  return sync;
}
std::uint16_t StandInRelay::port() const { return impl_->port; }

// A route holds one fault at a time: a new one replaces the old with its counters. A request that
// has already taken its fault keeps it.
void StandInRelay::set_fault(const std::string& route, RelayFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[route] = std::move(fault);
}

void StandInRelay::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

// Ends only the waits under way when the posted call runs; the fault itself stays set, so later
// requests are delayed again.
void StandInRelay::release_slow_replies() {
  // The timers belong to the server's thread: cancelled there.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    for (asio::steady_timer* timer : impl->slow_waits) timer->cancel();
  });
}

// Takes effect on a paced transfer already running, from its next slice, since paced asks for the
// rate each time.
void StandInRelay::set_rate(const std::string& route, RelayRate rate) {
  std::lock_guard lock(impl_->mutex);
  impl_->rates[route] = rate;
}

void StandInRelay::clear_rates() {
  std::lock_guard lock(impl_->mutex);
  impl_->rates.clear();
}

// A copy, bodies included. A request still in progress is in it without its reply's status and
// sizes.
std::vector<RelayRequest> StandInRelay::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t StandInRelay::requests_in_progress() const { return impl_->in_progress.load(); }
std::size_t StandInRelay::connections() const { return impl_->accepted.load(); }

std::size_t StandInRelay::bytes_written(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->written.find(route);
  return it == impl_->written.end() ? 0 : it->second;
}

// An empty name picks the requests that matched no route.
std::vector<RelayRequest> StandInRelay::requests_to(std::string_view route) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RelayRequest> out;
  for (const auto& r : impl_->log) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

void StandInRelay::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  // Makes the indexes held by requests in progress stale, so their replies do not write into
  // entries logged after the clearing.
  ++impl_->log_epoch;
}

void StandInRelay::set_date_offset(std::optional<std::chrono::seconds> offset) {
  std::lock_guard lock(impl_->mutex);
  impl_->date_offset = offset;
}

// Goes round push: the list of rejected ids is not consulted and no device is added, but the blob
// takes its arrival number from the same counter.
void StandInRelay::put_blob(const std::string& vault_id, nlohmann::json blob) {
  std::lock_guard lock(impl_->mutex);
  impl_->vaults[vault_id].blobs.emplace_back(impl_->arrivals++, std::move(blob));
}

// In order of arrival, which may differ from the created_at order of a pull.
std::vector<nlohmann::json> StandInRelay::blobs(const std::string& vault_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<nlohmann::json> out;
  if (auto it = impl_->vaults.find(vault_id); it != impl_->vaults.end()) {
    for (const auto& entry : it->second.blobs) out.push_back(entry.blob);
  }
  return out;
}

// Returns how many blobs were removed. `which` runs under the mutex, so it must not call the
// relay's locking methods.
std::size_t StandInRelay::drop_blobs(const std::string& vault_id,
                                     const std::function<bool(const nlohmann::json&)>& which) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->vaults.find(vault_id);
  if (it == impl_->vaults.end()) return 0;
  auto& blobs = it->second.blobs;
  const std::size_t before = blobs.size();
  std::erase_if(blobs, [&](const auto& entry) { return which(entry.blob); });
  return before - blobs.size();
}

// Creates the vault if needed. It should be given an array, as push and register_device append to
// it.
void StandInRelay::set_devices(const std::string& vault_id, nlohmann::json devices) {
  std::lock_guard lock(impl_->mutex);
  impl_->vaults[vault_id].devices = std::move(devices);
}

nlohmann::json StandInRelay::devices(const std::string& vault_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->vaults.find(vault_id);
  return it == impl_->vaults.end() ? nlohmann::json::array() : it->second.devices;
}

void StandInRelay::reject_memory(const std::string& memory_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->rejected.insert(memory_id);
}

// Only reported, in the replies to pushes; blobs from these devices are still stored. An empty
// list removes the field again.
void StandInRelay::set_revoked_devices(std::vector<std::string> device_ids) {
  std::lock_guard lock(impl_->mutex);
  impl_->revoked = std::move(device_ids);
}

// The pattern is split as request paths are, and "{}" stands for exactly one segment. Routes are
// tried in the order added, so one with the same method and pattern as a built-in route is never
// reached. The handler runs on the server's thread, without the mutex.
void StandInRelay::add_route(std::string name, std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(Impl::Route{std::move(name), std::move(method), split(pattern, '/'), std::move(handler)});
}

}  // namespace tovrel::test
