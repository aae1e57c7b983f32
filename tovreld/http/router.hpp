#pragma once
// The router: a route table of (method, path pattern, handler), wrapped in the request layers,
// with the web UI's files as the fallback outside the layers. The result is a plain Handler, so
// both front ends (HTTP/1.1 and HTTP/2) feed the same router.
//
// Patterns are "/"-separated; a segment written "{name}" matches exactly one non-empty path
// segment and reaches the handler percent-decoded in Request::params. Literal segments win over
// parameters ("/memories/search" before "/memories/{id}"). A GET route also answers HEAD.
//
// Inside the layers: a path of the table with a method the table does not list answers 405
// (with an Allow header); a path no route matches answers 404 with an empty body. With a UI
// directory, a path no route matches goes to the UI instead, outside the layers.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/layers.hpp"
#include "http/message.hpp"

namespace tovrel::http {

struct Route {
  std::string method;  // "GET", "POST", "PATCH", "DELETE"
  std::string path;    // pattern, e.g. "/memories/{id}/links"
  Handler handler;
};

struct RouterParts {
  // In the order of assembly; a later route with the method and pattern of an earlier one is
  // ignored.
  std::vector<Route> routes;
  std::shared_ptr<const AuthState> auth;
  std::shared_ptr<const AllowedOrigins> allowed_origins;
  std::optional<std::filesystem::path> ui_dir;
};

// The complete request handler: layers, routes and the optional UI fallback. Cannot fail.
Handler build_router(RouterParts parts);

// Route matching alone (no layers), exposed for tests.
class RouteTable {
 public:
  explicit RouteTable(const std::vector<Route>& routes);

  struct Match {
    const Handler* handler = nullptr;      // null: the path is known but not for this method
    std::map<std::string, std::string> params;  // raw (not yet decoded)
    std::string allow;                      // the path's methods, for a 405
  };
  // Nothing when no pattern matches the path.
  std::optional<Match> match(std::string_view method, std::string_view path) const;
  bool matches_path(std::string_view path) const;

 private:
  struct Node;
  std::shared_ptr<Node> root_;
};

}  // namespace tovrel::http
