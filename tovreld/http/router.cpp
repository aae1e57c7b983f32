#include "http/router.hpp"

#include <exception>

#include "http/api_error.hpp"
#include "http/query.hpp"
#include "http/static_ui.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel::http {

struct RouteTable::Node {
  std::map<std::string, std::shared_ptr<Node>, std::less<>> literals;
  std::shared_ptr<Node> param;
  std::string param_name;
  std::vector<std::pair<std::string, Handler>> methods;  // in registration order
  bool terminal = false;
};

namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param_segment(std::string_view s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

}  // namespace

RouteTable::RouteTable(const std::vector<Route>& routes) : root_(std::make_shared<Node>()) {
  for (const auto& route : routes) {
    Node* node = root_.get();
    for (std::string_view segment : split_segments(route.path)) {
      if (is_param_segment(segment)) {
        if (!node->param) {
          node->param = std::make_shared<Node>();
          node->param_name = std::string(segment.substr(1, segment.size() - 2));
        }
        node = node->param.get();
      } else {
        auto it = node->literals.find(segment);
        if (it == node->literals.end()) it = node->literals.emplace(std::string(segment), std::make_shared<Node>()).first;
        node = it->second.get();
      }
    }
    node->terminal = true;
    bool known = false;
    for (const auto& [method, handler] : node->methods) known = known || method == route.method;
    if (!known) node->methods.emplace_back(route.method, route.handler);
  }
}

namespace {

// Depth-first, literals before the parameter, so a literal that leads nowhere falls back to a
// parameter at the same depth.
template <class NodeT>
const NodeT* find_node(const NodeT* node, const std::vector<std::string_view>& segments, std::size_t i,
                       std::vector<std::pair<std::string, std::string>>& params) {
  if (i == segments.size()) return node->terminal ? node : nullptr;
  const std::string_view segment = segments[i];
  if (auto it = node->literals.find(segment); it != node->literals.end()) {
    if (const NodeT* found = find_node(it->second.get(), segments, i + 1, params)) return found;
  }
  if (node->param && !segment.empty()) {
    params.emplace_back(node->param_name, std::string(segment));
    if (const NodeT* found = find_node(node->param.get(), segments, i + 1, params)) return found;
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

std::optional<RouteTable::Match> RouteTable::match(std::string_view method, std::string_view path) const {
  const auto segments = split_segments(path);
  if (segments.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  const Node* node = find_node(root_.get(), segments, 0, params);
  if (!node) return std::nullopt;
  Match m;
  for (auto& [name, value] : params) m.params[name] = std::move(value);
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& [m_name, handler] : node->methods) {
    if (m_name == wanted) m.handler = &handler;
    if (!m.allow.empty()) m.allow += ',';
    m.allow += m_name;
    if (m_name == "GET") m.allow += ",HEAD";
  }
  return m;
}

bool RouteTable::matches_path(std::string_view path) const {
  const auto segments = split_segments(path);
  if (segments.empty()) return false;
  std::vector<std::pair<std::string, std::string>> params;
  return find_node(root_.get(), segments, 0, params) != nullptr;
}

namespace {

constexpr std::string_view kTarget = "tovreld::http";

struct RouterCore {
  explicit RouterCore(RouterParts& parts) : table(parts.routes) {}

  RouteTable table;
  std::shared_ptr<const AuthState> auth;
  std::shared_ptr<const AllowedOrigins> origins;
  std::optional<StaticUi> ui;
  // The route table behind the layers, for the API key's layer to call.
  Handler dispatch_h;

  static asio::awaitable<Response> dispatch(RouterCore* self, Request& request) {
    auto match = self->table.match(request.method, request.path);
    if (!match) co_return Response::empty(404);
    if (!match->handler) {
      Response refused = Response::empty(405);
      refused.headers.set("allow", match->allow);
      co_return refused;
    }
    request.params.clear();
    for (auto& [name, raw] : match->params) {
      auto decoded = percent_decode_utf8(raw);
      if (!decoded) {
        Response bad = Response::empty(400);
        bad.headers.set("content-type", "text/plain; charset=utf-8");
        bad.body = "Invalid URL: path parameter is not valid UTF-8";
        co_return bad;
      }
      request.params.emplace(name, std::move(*decoded));
    }
    const Handler& handler = *match->handler;
    try {
      Response response = co_await handler(request);
      co_return response;
    } catch (const std::exception& e) {
      log::error(kTarget, "request handler failed", {{"error", e.what()}});
    }
    co_return Response::empty(500);
  }

  // The layers around the route, outside in: trace, security headers, private-network header,
  // CORS, browser guard, API key. Each step before the route may answer in its place; the
  // response then passes the steps after it in the opposite order.
  static asio::awaitable<Response> handle(std::shared_ptr<RouterCore> self, Request& request) {
    if (self->ui && !self->table.matches_path(request.path)) co_return self->ui->serve(request);
    // The body limit sits between the error mapping and the trace: the front end keeps no body
    // beyond it and marks the request, and a handler that reads the body answers 413.
    const RequestTrace trace(request);
    Cors cors(*self->origins, request);
    const bool origin_allowed = cors.origin_allowed();
    Response response;
    if (auto preflight = cors.preflight(request)) {
      response = std::move(*preflight);
    } else {
      if (auto refusal = browser_guard(*self->auth, *self->origins, request)) {
        response = std::move(*refusal);
      } else if (!self->auth->api_key) {
        // Without a key the key's layer lets everything through: no frame for it.
        response = co_await dispatch(self.get(), request);
      } else {
        response = co_await require_api_key(*self->auth, request, self->dispatch_h);
      }
      cors.finish(response);
    }
    add_private_network_header(response, origin_allowed);
    add_security_headers(response.headers);
    trace.finish(request, response);
    co_return map_json_rejection(std::move(response));
  }
};

}  // namespace

Handler build_router(RouterParts parts) {
  auto core = std::make_shared<RouterCore>(parts);
  core->auth = parts.auth ? parts.auth : make_auth_state(std::nullopt, true);
  core->origins = parts.allowed_origins ? parts.allowed_origins : std::make_shared<const AllowedOrigins>();
  if (parts.ui_dir) core->ui.emplace(*parts.ui_dir);
  // The handler holds a plain pointer: the core owns it and outlives every call through the
  // shared pointer the returned handler keeps.
  RouterCore* c = core.get();
  c->dispatch_h = [c](Request& r) { return RouterCore::dispatch(c, r); };
  return [core](Request& r) { return RouterCore::handle(core, r); };
}

}  // namespace tovrel::http
