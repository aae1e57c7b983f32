#pragma once
// Which redirects an outgoing HTTP request follows. No server that the programs talk to (sync
// relay, language-model endpoint, model hub, version endpoint, daemon) may aim a request at
// another service: the daemon's own API on loopback would take a redirected POST as the user's
// own, and a redirected prompt would hand memory texts to whoever listens there. So a redirect
// is followed only within the origin of the URL that answered it (scheme, host and port), or
// from http to https of the same host; anything else ends the request with an error, and
// nothing is sent to the refused address.
//
// Every HTTP client of the programs either follows redirects through `RedirectChain` or follows
// none at all. The chain only decides; the transfer stays with the client.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

inline constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 and 308: the statuses whose Location a client follows.
bool is_redirect_status(long status);

// True when a request to `from` may follow a redirect to `to`: both absolute http or https URLs
// whose authority reads plainly (a host name, IPv4 or bracketed IPv6 address and an optional
// port; no user info, no percent-encoding), with the same host (letter case aside) and either
// the same scheme and port, or http to https on the same port or from port 80 to port 443.
// A host is compared as written: "localhost" and "127.0.0.1" are different hosts.
bool may_follow_redirect(std::string_view from, std::string_view to);

// One request through its redirects. The client sends the request that url(), method() and
// sends_body() describe, then hands the reply's status and Location to next(); on Follow it
// sends the next request the same way. Since a redirect never leaves the host, the credential
// of the first request goes with every request of the chain.
class RedirectChain {
 public:
  enum class Step {
    Final,   // the reply is the one to hand over
    Follow,  // url(), method() and sends_body() now describe the next request
  };

  RedirectChain(std::string url, std::string method, bool has_body);

  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }
  // Whether the request's body goes with the current request: always on the first; dropped
  // when a 303 turns the request into a GET. A 301, 302, 307 or 308 keeps method and body:
  // the target is the same origin, which was meant to have them.
  bool sends_body() const { return has_body_; }
  int followed() const { return followed_; }

  // `location` is the reply's Location resolved against url() (an absolute URL; empty when it
  // could not be resolved), or nothing when the reply names none. A redirect status without a
  // Location, or any other status, is Final. The error is the refusal, ready for the request's
  // error text: "refused a redirect to another origin (<scheme://host:port>)" (or "(an
  // unusable URL)"), or "more than 10 redirects".
  std::expected<Step, std::string> next(long status, std::optional<std::string_view> location);

 private:
  std::string url_;
  std::string method_;
  bool has_body_;
  int followed_ = 0;
};

}  // namespace tovrel
