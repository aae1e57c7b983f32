#pragma once
// The programs' one outgoing HTTP client: every request to the relay, a language-model server,
// the model hub, the version endpoint or the daemon goes through a `Client` here.
//
// One transfer is one request through its redirects: the method, header lines, body and
// credential of `Request`, the redirect rule of tovrel-core/redirects.hpp (followed within the
// request's reach, or none followed at all), one deadline for the whole chain, and beyond the
// origin the proxy of `proxy_beyond_origin` or a connection only to addresses that
// `connection_refusal` lets through. The credential goes only where the rule says. Only http
// and https are spoken, and a redirect's own body is never read.
//
// Proxies: a request for a host of this machine (`is_loopback_host` of tovrel-core, applied to
// the host as libcurl reads the URL) never goes through one, from any program; a request for
// any other host takes the proxy that the environment names (http_proxy, https_proxy,
// all_proxy, no_proxy ..., as libcurl reads them).
//
// libcurl is opened at run time, on the first request (or by `load_in_background`): mapping it
// and the libraries it pulls in (TLS, Kerberos, LDAP, ...) takes tens of milliseconds, which a
// program that may never send a request (the MCP bridge answering initialize, a command that
// only reads the vault) should not pay at its start.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-core/redirects.hpp"

namespace tovrel::outgoing {

// Opens libcurl once per process; later calls return the first outcome. The error says why it
// cannot be used ("cannot load libcurl: ...").
std::expected<void, std::string> load();

// Runs `load` on a thread of its own, so that the first request finds it done. The future is
// ready once it has run; destroying it waits for that. Fails only when no thread can be started.
std::expected<std::future<void>, std::string> load_in_background();

// The one refusal of a request whose header line or credential holds a character that a header
// cannot carry (Fault::Kind::Unsendable). A CR, LF or NUL would end the line early and let the
// rest start a header of someone else's choosing. A header line is visible ASCII, blanks, tabs
// and bytes from 0x80 (obs-text, as a field value may hold); a credential is visible ASCII and
// blanks only (tovrel-core/credentials.hpp, which also holds the rule by which every key that a
// person gives is read). The text never quotes the value.
inline constexpr std::string_view kUnsendableHeaderText =
    "a credential or header value holds a character that an HTTP header cannot carry";

// Whether `line` may go out as a header line, and `credential` as the Authorization value.
bool is_sendable_header_line(std::string_view line);
bool is_sendable_credential(std::string_view credential);

struct Request {
  std::string method = "GET";
  std::string url;
  // Header lines as sent ("Content-Type: application/json"); "Name:" alone withholds a header
  // that libcurl would add. "Expect:" is always added (no 100-continue round trip). A line that
  // is not `is_sendable_header_line` refuses the request.
  std::vector<std::string> headers;
  // The whole value of the Authorization header. It goes with the first request and every hop
  // within its origin, never beyond (RedirectChain::sends_credential). A value that is not
  // `is_sendable_credential` refuses the request.
  std::optional<std::string> authorization;
  // The request body, sent as it is. A POST without one sends an empty body.
  std::optional<std::string> body;
  // How far redirects are followed; nothing follows none, and a redirect is then the reply.
  std::optional<RedirectReach> redirects = RedirectReach::Origin;
  // The whole request, redirects included, from the first connection to the reply's last byte;
  // zero sets no limit.
  std::chrono::milliseconds timeout{0};
  // When set, the request also ends by then; one whose time is out sends nothing more.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds connect_timeout{0};  // each connection; zero: libcurl's own
  // A transfer that moves fewer than `stall_rate` bytes a second (sent and received together,
  // as libcurl averages them over the last few seconds) for this long ends, as timed out; zero:
  // never. Bounding a transfer by its progress rather than by `timeout` lets one of any size
  // finish over a slow link while one that stalls still ends.
  std::chrono::seconds stall_timeout{0};
  std::size_t stall_rate = 1;
  std::string user_agent;  // empty: no User-Agent header; a header value as any other
  // The path goes out as written: "/memories/.." is not folded into another route.
  bool path_as_is = false;
};

// The head of the reply that a request ends with (never that of a redirect it followed).
struct Head {
  long status = 0;
  std::string content_type;  // the Content-Type value, blanks around it removed; empty when none
  std::optional<std::uint64_t> content_length;  // as announced, when it was
  // The request went to a proxy that forwards requests itself (plain http; not a tunnel), so
  // the reply may be the proxy's own: its account that it could not reach the server, say.
  bool through_proxy = false;
};

// Receives the final reply of a transfer.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Returning false stops the transfer (Fault::Kind::Stopped).
  virtual bool on_head(const Head& head) = 0;
  virtual bool on_data(std::string_view bytes) = 0;
  // Each header line of every reply of the chain, redirects included, as received (with its
  // line end); not status lines, the blank line ending a head, or trailers.
  virtual void on_header_line(std::string_view /*line*/) {}
  // Bytes of the final reply's body received so far, and the whole when known (else 0).
  virtual void on_progress(std::uint64_t /*received*/, std::uint64_t /*expected*/) {}
  // Called often while the transfer moves and about once a second while it waits, from its first
  // connection on (before any head too): a caller can tell how long it has been under way.
  virtual void on_tick() {}
};

// Why a transfer did not complete.
struct Fault {
  enum class Kind {
    Unavailable,  // libcurl could not be loaded, or a transfer not set up
    Unsendable,   // a header line or the credential holds what a header cannot carry: nothing sent
    Refused,      // a redirect, or a connection beyond the origin, that the rule refuses
    OutOfTime,    // the request's time ran out before one of its hops was sent
    Transport,    // the transfer failed: connection, TLS, time-out, a reply that is no HTTP ...
    Stopped,      // the receiver asked to stop
    Cancelled,    // the stop token fired
  };
  Kind kind = Kind::Transport;
  // Transport: libcurl's description of its error code. Every other kind: the whole text.
  std::string text;
  // Transport: libcurl's own account of this failure (its error buffer); may be empty.
  std::string detail;
  // libcurl's own account when it gave one, else the description.
  const std::string& reason() const { return detail.empty() ? text : detail; }
  // Whether the final reply's head had reached the receiver.
  bool after_head = false;
  // Transport: the transfer ran out of its time (the request's time-out or deadline, or the
  // stall time-out) while under way.
  bool timed_out = false;
  // Transport: the request had gone out (its connection came up and its head was sent), so what
  // failed came after it: no reply in time, say, rather than no connection.
  bool sent = false;
};

// The most of a reply body that `Client::fetch` reads; a longer body ends the transfer.
struct BodyCap {
  std::size_t success = std::numeric_limits<std::size_t>::max();  // status 200 to 299
  std::size_t other = std::numeric_limits<std::size_t>::max();    // any other status
};

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;  // whole; empty when the body did not arrive whole
  // The body went beyond this cap (announced or received): the transfer ended there.
  std::optional<std::size_t> too_large;
  // The head arrived, the body did not: the transfer's failure.
  std::optional<Fault> cut_off;
  bool through_proxy = false;  // as Head::through_proxy
  // The value of the reply's Date header, as sent; none when it had none.
  std::optional<std::string> date;
  // The bytes of the body that arrived, whole or not (what a transfer cost that ended early).
  std::size_t received = 0;
  // The body's length as the head announced it, when it did.
  std::optional<std::uint64_t> content_length;
  // When the transfer was cut off (cut_off), the part of the body that had arrived: what a
  // caller may still learn of a reply that did not come whole.
  std::string partial;
};

// Sends requests; safe to use from several threads at once. It keeps a few idle transfers,
// whose connections stay open for the next request to the same server.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and hands its final reply to `receiver`. Nothing when the reply was
  // received whole.
  std::optional<Fault> perform(const Request& request, Receiver& receiver, std::stop_token stop = {}) const;

  // Sends the request and reads its reply whole, up to `cap`. The error: no reply head arrived.
  // `tick`, when given, is called as Receiver::on_tick is, with the body bytes received so far.
  std::expected<Reply, Fault> fetch(const Request& request, BodyCap cap = {}, std::stop_token stop = {},
                                    const std::function<void(std::size_t received)>& tick = {}) const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The value of a header line as a Receiver sees it ("Name: value" and its line end) when the
// line names `name` (lower case, any letter case in the line), the blanks around the value
// removed; nothing for a line of another header.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name);

// The scheme and host of a URL as the transfer itself reads them (libcurl's parser); the host
// is empty when the URL names none, an IPv6 address keeps its brackets. Nothing when the URL
// does not parse, or libcurl cannot be loaded.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace tovrel::outgoing
