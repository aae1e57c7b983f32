#include "tovrel-core/redirects.hpp"

#include <optional>
#include <utility>

namespace tovrel {
namespace {

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address keeps its brackets
  unsigned port = 0;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The origin of an absolute http or https URL whose authority reads one way only. Whatever
// another parser might read differently (user info, percent-encoding, backslashes, blanks or
// controls anywhere, a host beyond plain names and addresses) gives nothing, so the decision
// here is about the host that the transfer will really connect to.
std::optional<Origin> plain_origin(std::string_view url) {
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '\\') return std::nullopt;
  }
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Origin origin;
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c)) return std::nullopt;
    origin.scheme.push_back(lower(c));
  }
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;

  std::string_view rest = url.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : authority.substr(1, close - 1)) {
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port_text = after.substr(1);
    origin.host = std::string(authority.substr(0, close + 1));
  } else {
    const std::size_t port_colon = authority.find(':');
    const std::string_view host = authority.substr(0, port_colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '-' && c != '_') return std::nullopt;
    }
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    origin.host = std::string(host);
  }
  for (char& c : origin.host) c = lower(c);

  origin.port = origin.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    origin.port = port;
  }
  return origin;
}

}  // namespace

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool may_follow_redirect(std::string_view from, std::string_view to) {
  const auto a = plain_origin(from);
  const auto b = plain_origin(to);
  if (!a || !b || a->host != b->host) return false;
  if (a->scheme == b->scheme) return a->port == b->port;
  return a->scheme == "http" && b->scheme == "https" && (a->port == b->port || (a->port == 80 && b->port == 443));
}

RedirectChain::RedirectChain(std::string url, std::string method, bool has_body)
    : url_(std::move(url)), method_(std::move(method)), has_body_(has_body) {}

std::expected<RedirectChain::Step, std::string> RedirectChain::next(long status,
                                                                    std::optional<std::string_view> location) {
  if (!is_redirect_status(status) || !location) return Step::Final;
  if (!may_follow_redirect(url_, *location)) {
    const auto target = plain_origin(*location);
    return std::unexpected(
        "refused a redirect to another origin (" +
        (target ? target->scheme + "://" + target->host + ":" + std::to_string(target->port)
                : std::string("an unusable URL")) +
        ")");
  }
  if (followed_ == kMaxRedirects) return std::unexpected("more than " + std::to_string(kMaxRedirects) + " redirects");
  ++followed_;
  url_ = std::string(*location);
  // See Other names a resource to fetch, not one to send the body to again.
  if (status == 303 && method_ != "HEAD") {
    method_ = "GET";
    has_body_ = false;
  }
  return Step::Follow;
}

}  // namespace tovrel
