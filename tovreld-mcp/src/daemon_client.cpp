#include "daemon_client.hpp"

#include <future>
#include <utility>

#include "tovrel-outgoing/http.hpp"

namespace tovrel::mcp {

// libcurl is opened on a helper thread while the bridge already serves: an assistant times
// out slow servers, and initialize needs no HTTP at all. The first request waits for it.
struct DaemonClient::Handle {
  std::future<void> loading;  // destroying it waits for the helper thread
  outgoing::Client client;
};

namespace {

constexpr const char* kClientHeader = "x-tovrel-client: tovreld-mcp";

// libcurl's detail of a failure, without its line end; empty when it says no more than the
// description.
std::string cause_of(const outgoing::Fault& fault) {
  std::string cause = fault.detail;
  if (!cause.empty() && cause.back() == '\n') cause.pop_back();
  return cause == fault.text ? std::string() : cause;
}

}  // namespace

std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::expected<DaemonClient, std::string> DaemonClient::create(std::string_view tovreld_url) {
  auto handle = std::make_unique<Handle>();
  auto loading = outgoing::load_in_background();
  if (!loading) return std::unexpected("cannot start the HTTP client: " + loading.error());
  handle->loading = std::move(*loading);
  return DaemonClient(strip_trailing_slashes(tovreld_url), std::move(handle));
}

DaemonClient::DaemonClient(std::string base_url, std::unique_ptr<Handle> handle)
    : base_url_(std::move(base_url)), handle_(std::move(handle)) {}
DaemonClient::DaemonClient(DaemonClient&&) noexcept = default;
DaemonClient& DaemonClient::operator=(DaemonClient&&) noexcept = default;
DaemonClient::~DaemonClient() = default;

std::expected<HttpReply, TransportError> DaemonClient::send(const HttpRequest& request) {
  outgoing::Request out;
  out.method = std::string(request.method);
  out.url = base_url_ + std::string(request.path);
  if (request.client_header) out.headers.emplace_back(kClientHeader);
  if (request.json_body) out.headers.emplace_back("Content-Type: application/json");
  out.body = request.json_body;
  // The daemon never redirects: a 3xx is answered to the assistant as it is, never followed.
  out.redirects = std::nullopt;
  // The path goes out as built: a memory id of ".." must not be folded into another route.
  out.path_as_is = true;

  auto reply = handle_->client.fetch(out);
  if (!reply) {
    const outgoing::Fault& fault = reply.error();
    return std::unexpected(TransportError{fault.text, cause_of(fault)});
  }
  HttpReply answer;
  answer.status = reply->status;
  answer.body = std::move(reply->body);
  if (reply->cut_off) {
    const std::string cause = cause_of(*reply->cut_off);
    answer.body_error = cause.empty() ? reply->cut_off->text : cause;
  }
  return answer;
}

}  // namespace tovrel::mcp
