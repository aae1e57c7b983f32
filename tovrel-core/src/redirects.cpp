/*
 * Decides which redirects an HTTP transfer may follow. RedirectChain holds the current URL, method
 * and body flag, and next() either ends the chain, refuses with a reason or moves that state on to
 * the new URL. It judges the target by its text through plain_origin and classify_host; since a
 * public name can still resolve to a local address, connection_refusal applies the same range
 * tests to the socket address itself. What cannot be read in one way is refused, not guessed at.
 */
#include "tovrel-core/redirects.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "tovrel-core/text.hpp"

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
  // This covers the whole URL, path and query included, so a non-ASCII location must arrive
  // percent-encoded to be accepted.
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
  // The authority ends at the first slash, question mark or hash, or at the end of the URL when
  // there is none.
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
    // Five digits cannot overflow the sum; "99999" is computed in full and then refused by the
    // range check, while "00443" reads as 443.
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

// The host is the server's to write, of any length; the text is logged and kept.
std::string origin_text(const std::optional<Origin>& origin) {
  return origin ? bounded_outside_text(origin->scheme + "://" + origin->host + ":" + std::to_string(origin->port))
                : std::string("an unusable URL");
}

bool local_ipv4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8)      // "this network", 0.0.0.0 included
         || in(0x0A000000, 8)   // 10/8
         || in(0x64400000, 10)  // 100.64/10
         || in(0x7F000000, 8)   // 127/8
         || in(0xA9FE0000, 16)  // 169.254/16
         || in(0xAC100000, 12)  // 172.16/12
         || in(0xC0A80000, 16)  // 192.168/16
         || in(0xE0000000, 3);  // multicast, reserved, broadcast
}

// Takes the 16 bytes in network order. Forms that carry an IPv4 address in their last four bytes
// are judged by that address, so a local one cannot pass in IPv6 dress.
bool local_ipv6(const std::array<unsigned char, 16>& b) {
  const auto zero = [&b](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  const std::uint32_t tail = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
  if (zero(0, 12)) return local_ipv4(tail);  // ::, ::1 and the old IPv4-compatible form
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return local_ipv4(tail);  // IPv4-mapped
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return local_ipv4(tail);  // NAT64
  return (b[0] & 0xfe) == 0xfc                       // fc00::/7
         || (b[0] == 0xfe && (b[1] & 0x80) == 0x80)  // fe80::/10 and fec0::/10
         || b[0] == 0xff;                            // multicast
}

// An IPv4 address as the system's resolver reads one: one to four numbers, each decimal,
// octal (a leading 0) or hexadecimal (0x), the last filling the bytes that remain ("127.1").
std::optional<std::uint32_t> numeric_ipv4(std::string_view host) {
  // 64 bits leave room for one more digit before the check: at most 0xFFFFFFFF times 16 plus 15 is
  // computed, then refused as too large.
  std::uint64_t parts[4];
  int count = 0;
  for (;;) {
    const std::size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (count == 4 || part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() > 1 && part[0] == '0' && lower(part[1]) == 'x') {
      base = 16;
      part.remove_prefix(2);
      if (part.empty()) return std::nullopt;
    } else if (part.size() > 1 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
      const int digit = is_digit(c) ? c - '0' : is_hex(c) ? lower(c) - 'a' + 10 : 99;
      if (digit >= base) return std::nullopt;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Each number but the last fills one byte from the top. "127.1" gives 127 << 24, the last number
  // has 24 bits left, and the result is 0x7F000001, or 127.0.0.1.
  std::uint32_t address = 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    address |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const int last_bits = 32 - 8 * (count - 1);
  if (last_bits < 32 && parts[count - 1] >> last_bits != 0) return std::nullopt;
  return address | static_cast<std::uint32_t>(parts[count - 1]);
}

bool loopback_ipv4(std::uint32_t a) { return (a >> 24) == 127 || a == 0; }

bool loopback_ipv6(const std::array<unsigned char, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  const std::uint32_t tail = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
  if (b[10] == 0xff && b[11] == 0xff) return loopback_ipv4(tail);  // IPv4-mapped
  return b[10] == 0 && b[11] == 0 && tail <= 1;                     // :: and ::1
}

enum class Host { Public, Local, Unusable };

// Where a host of a plain origin (lower case) lies, as far as its text tells.
Host classify_host(std::string_view host) {
  if (host.starts_with('[')) {
    // inet_pton wants the address without its brackets and ending in a null byte, hence the copy.
    const std::string inner(host.substr(1, host.size() - 2));
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return Host::Unusable;
    return local_ipv6(bytes) ? Host::Local : Host::Public;
  }
  if (host.ends_with('.')) host.remove_suffix(1);  // the same name, written absolute
  if (host.empty() || host.starts_with('.') || host.find("..") != std::string_view::npos) return Host::Unusable;
  if (host == "localhost" || host.ends_with(".localhost")) return Host::Local;
  // A name whose last label is a number is an IPv4 address to the resolver, or nothing usable.
  const std::string_view last = host.substr(host.rfind('.') + 1);
  const bool numeric = is_digit(last[0]);
  if (!numeric) return Host::Public;
  const auto address = numeric_ipv4(host);
  if (!address) return Host::Unusable;
  return local_ipv4(*address) ? Host::Local : Host::Public;
}

}  // namespace

// Other 3xx codes, such as 304, are not redirects to follow, so next() treats them as the final
// answer.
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

// Returns nothing when the connection may go ahead, otherwise the reason to refuse it. A null
// address, a family other than IPv4 and IPv6 or a length too short for its structure is refused as
// well.
std::optional<std::string> connection_refusal(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  bool local = true;
  if (address != nullptr && address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // The socket address is in network order, and local_ipv4 compares the top bits of a host-order
    // number.
    local = local_ipv4(ntohl(in->sin_addr.s_addr));
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (address != nullptr && address->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = in6->sin6_addr.s6_addr[i];
    local = local_ipv6(bytes);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  } else {
    return "refused a redirect to an address of this machine or its network (not an internet address)";
  }
  if (!local) return std::nullopt;
  return "refused a redirect to an address of this machine or its network (" + std::string(text) + ")";
}

// Takes a host as written, in any case, with brackets around an IPv6 address; one without brackets
// gives false. It goes by the text alone and resolves no name.
bool is_loopback_host(std::string_view written) {
  std::string host(written);
  for (char& c : host) c = lower(c);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    std::string inner = host.substr(1, host.size() - 2);
    inner = inner.substr(0, inner.find('%'));  // a zone names an interface, not another address
    std::array<unsigned char, 16> bytes{};
    return ::inet_pton(AF_INET6, inner.c_str(), bytes.data()) == 1 && loopback_ipv6(bytes);
  }
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);  // the same name, written absolute
  if (name.empty()) return false;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  // A name whose last label is a number is an IPv4 address to the resolver.
  const std::string_view last = name.substr(name.rfind('.') + 1);
  if (last.empty() || !is_digit(last[0])) return false;
  const auto address = numeric_ipv4(name);
  return address && loopback_ipv4(*address);
}

// The first variable set to a non-empty value wins, in the order listed. http_proxy is not asked,
// as a redirect that leaves the origin must go to https.
std::optional<std::string> proxy_beyond_origin() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

RedirectChain::RedirectChain(std::string url, std::string method, bool has_body, RedirectReach reach,
                             bool has_credential)
    : url_(std::move(url)),
      method_(std::move(method)),
      has_body_(has_body),
      reach_(reach),
      has_credential_(has_credential) {}

// Leaving the origin needs a caller that allowed it and a request that sends nothing: a GET or
// HEAD without a body. Method names are compared in upper case.
bool RedirectChain::may_leave_origin() const {
  return reach_ == RedirectReach::PublicHttps && !has_body_ && (method_ == "GET" || method_ == "HEAD");
}

// The location must already be absolute; a relative one has no origin and is refused as an
// unusable URL. Each refusal returns before any member changes.
std::expected<RedirectChain::Step, std::string> RedirectChain::next(long status,
                                                                    std::optional<std::string_view> location) {
  if (!is_redirect_status(status) || !location) return Step::Final;
  bool leaves = false;
  // The comparison is with the current URL, not the first one, so after leaving the origin a
  // further hop on the new host counts as staying.
  if (!may_follow_redirect(url_, *location)) {
    const auto target = plain_origin(*location);
    const Host host = target ? classify_host(target->host) : Host::Unusable;
    // An unusable target also covers an empty one, so the checks before the scheme test keep
    // target from being read when it holds nothing.
    if (!may_leave_origin() || host == Host::Unusable || target->scheme != "https")
      return std::unexpected("refused a redirect to another origin (" + origin_text(target) + ")");
    if (host == Host::Local)
      return std::unexpected("refused a redirect to this machine or its network (" + origin_text(target) + ")");
    leaves = true;
  }
  // Checked before counting, so exactly kMaxRedirects are followed and the next one is an error.
  if (followed_ == kMaxRedirects) return std::unexpected("more than " + std::to_string(kMaxRedirects) + " redirects");
  ++followed_;
  url_ = std::string(*location);
  if (leaves) left_origin_ = true;
  // See Other names a resource to fetch, not one to send the body to again.
  if (status == 303 && method_ != "HEAD") {
    method_ = "GET";
    has_body_ = false;
  }
  return Step::Follow;
}

}  // namespace tovrel
