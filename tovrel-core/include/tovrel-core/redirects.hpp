#pragma once
// Which redirects an outgoing HTTP request follows, and where it may connect once a redirect
// has taken it away from its origin.
//
// No server that the programs talk to (sync relay, language-model endpoint, model hub, version
// endpoint, daemon) may aim a request at another service: the daemon's own API on loopback
// would take a redirected POST as the user's own, and a redirected prompt would hand memory
// texts to whoever listens there. So a redirect is followed within the origin of the URL that
// answered it (scheme, host and port), or from http to https of the same host; anything else
// ends the request with an error, and nothing is sent to the refused address.
//
// One widening, for public content: the model hub answers a file's download with a redirect to
// a signed URL on a content-delivery host. A client that fetches such content builds its chain
// with `RedirectReach::PublicHttps`, and then a GET or HEAD without a body may also follow a
// redirect to another origin when the target is https and its host is not on this machine or
// a private network: not "localhost" or a name under ".localhost", and not an address literal
// that `connection_refusal` refuses (IPv4 in any of its numeric spellings, or bracketed IPv6).
// Since a name may resolve to such an address, from the first hop that left the origin on,
// every connection of the chain is checked by `connection_refusal` before it is made (the
// client installs it on its transfer), and a refused address fails the request. A request
// with a body never leaves its origin, whatever its reach.
//
// The credential (an Authorization header: a bearer token or any other) goes with the first
// request and with every hop that stays within its origin. From the first hop that goes to
// another origin on, that request and every later one of the chain go without it, also one
// that leads back to the first origin: a signed URL needs no token, and no other host gets one.
//
// Every outgoing request of the programs either follows redirects through `RedirectChain` or
// follows none at all. The chain only decides; the one outgoing HTTP client (tovrel-outgoing)
// makes the transfers.
#include <sys/socket.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

inline constexpr int kMaxRedirects = 10;

// How far a chain's redirects may go.
enum class RedirectReach {
  Origin,       // within the origin only: every request by default
  PublicHttps,  // also, for a GET or HEAD without a body, to https on a public host (above)
};

// 301, 302, 303, 307 and 308: the statuses whose Location a client follows.
bool is_redirect_status(long status);

// True when a request to `from` may follow a redirect to `to` within the origin: both absolute
// http or https URLs whose authority reads plainly (a host name, IPv4 or bracketed IPv6 address
// and an optional port; no user info, no percent-encoding), with the same host (letter case
// aside) and either the same scheme and port, or http to https on the same port or from port 80
// to port 443. A host is compared as written: "localhost" and "127.0.0.1" are different hosts.
bool may_follow_redirect(std::string_view from, std::string_view to);

// Nothing when a chain that left its origin may connect to `address`; otherwise the refusal,
// ready for the request's error text: "refused a redirect to an address of this machine or its
// network (<address>)". Refused: unspecified and "this network" (0.0.0.0/8, ::), loopback
// (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7), carrier-grade NAT
// (100.64/10), link-local (169.254/16, fe80::/10), site-local (fec0::/10), multicast, reserved
// and broadcast (224/3, ff00::/8), an IPv6 address that carries one of those IPv4 addresses
// (mapped ::ffff:0:0/96, compatible ::/96, NAT64 64:ff9b::/96), and anything but IPv4 and IPv6.
std::optional<std::string> connection_refusal(const sockaddr* address, socklen_t length);

// Whether a URL's host names this machine, from its text alone (letter case aside; an IPv6
// address in brackets, as a URL writes it): "localhost" or a name under ".localhost", with or
// without a final dot; a loopback address (127/8, ::1) or the unspecified address (0.0.0.0, ::),
// through which a connection reaches this machine too, in any numeric spelling that the
// resolver reads ("127.1", "0x7f.0.0.1", "2130706433") and IPv4-mapped ("[::ffff:127.0.0.1]").
// Nothing else: not the private network, and not a name that only a lookup would show to
// resolve here. Every outgoing request to such a host goes straight to it, never through a
// proxy of the environment: a proxy would carry the request (a credential, a memory's text)
// off the machine, and could not reach this machine's services anyway.
bool is_loopback_host(std::string_view host);

// The proxy through which a chain goes once it has left its origin: the first of https_proxy,
// HTTPS_PROXY, all_proxy and ALL_PROXY that is set and not empty, or nothing. The client sets
// it, or no proxy, on the transfer explicitly and with no exception list, so that it knows
// whether it connects to the target (and checks each address by `connection_refusal`) or to the
// proxy that the user chose, which then resolves the target's name on its own side.
std::optional<std::string> proxy_beyond_origin();

// One request through its redirects. The client sends the request that url(), method(),
// sends_body() and sends_credential() describe, then hands the reply's status and Location to
// next(); on Follow it sends the next request the same way.
class RedirectChain {
 public:
  enum class Step {
    Final,   // the reply is the one to hand over
    Follow,  // url(), method(), sends_body() and sends_credential() now describe the next request
  };

  RedirectChain(std::string url, std::string method, bool has_body, RedirectReach reach = RedirectReach::Origin,
                bool has_credential = false);

  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }
  // Whether the request's body goes with the current request: always on the first; dropped
  // when a 303 turns the request into a GET. A 301, 302, 307 or 308 keeps method and body:
  // the target is the same origin, which was meant to have them.
  bool sends_body() const { return has_body_; }
  // Whether the request's credential goes with the current request: until a hop left the origin.
  bool sends_credential() const { return has_credential_ && !left_origin_; }
  // Whether a hop has gone to another origin: from then on the client connects only to
  // addresses that `connection_refusal` lets through, or through `proxy_beyond_origin`.
  bool left_origin() const { return left_origin_; }
  int followed() const { return followed_; }

  // `location` is the reply's Location resolved against url() (an absolute URL; empty when it
  // could not be resolved), or nothing when the reply names none. A redirect status without a
  // Location, or any other status, is Final. The error is the refusal, ready for the request's
  // error text: "refused a redirect to another origin (<scheme://host:port>)" (or "(an
  // unusable URL)"), "refused a redirect to this machine or its network (<scheme://host:port>)"
  // for a public-https chain, or "more than 10 redirects".
  std::expected<Step, std::string> next(long status, std::optional<std::string_view> location);

 private:
  bool may_leave_origin() const;

  std::string url_;
  std::string method_;
  bool has_body_;
  RedirectReach reach_;
  bool has_credential_;
  bool left_origin_ = false;
  int followed_ = 0;
};

}  // namespace tovrel
