/*
 * Maps a request path to a file's bytes. serve checks the method, resolve turns the path into a
 * candidate under root_, inside_root accepts or rejects it by its real location, and read_file
 * loads it. The index.html fallback passes through inside_root as well, so serve reads nothing
 * that skipped that check. root_ is set in the constructor and the methods are const, so requests
 * share no changing state.
 */
#include "http/static_ui.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "http/query.hpp"

namespace tovrel::http {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file sets failbit on buffer, not on in, so it still yields an empty string rather
  // than nullopt.
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".xml", "text/xml"},
      {".pdf", "application/pdf"},
      {".csv", "text/csv"},
  }};
  // Only the last extension counts, in lower case: "App.JS.MAP" gives ".map" and so
  // application/json.
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

StaticUi::StaticUi(fs::path root) {
  std::error_code ec;
  // inside_root compares against canonical paths, so the root must be in the same form; the weak
  // variant also accepts a root that does not exist yet.
  fs::path canonical = fs::weakly_canonical(root, ec);
  root_ = ec ? std::move(root) : std::move(canonical);
}

std::optional<fs::path> StaticUi::inside_root(const fs::path& candidate) const {
  std::error_code ec;
  // Fails for a path that does not exist, so missing files end here.
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Component-wise prefix test: "/ui-other" is not inside "/ui".
  auto [root_end, real_it] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
  if (root_end != root_.end()) return std::nullopt;
  (void)real_it;
  if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
  return real;
}

std::optional<fs::path> StaticUi::resolve(std::string_view raw_path) const {
  const auto decoded = percent_decode_utf8(raw_path);
  if (!decoded) return std::nullopt;
  // Tested after decoding, so an encoded "%5C" or "%00" is caught too.
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;
  fs::path candidate = root_;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Skips the leading slash and doubled ones: "/a//b.js" becomes a/b.js under the root.
    if (segment.empty()) continue;
    if (segment == "." || segment == "..") return std::nullopt;
    candidate /= std::string(segment);
  }
  std::error_code ec;
  // For "/" the candidate is still root_, which becomes its index.html.
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  return inside_root(candidate);
}

Response StaticUi::serve(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    Response refused = Response::empty(405);
    refused.headers.set("allow", "GET,HEAD");
    return refused;
  }
  std::optional<fs::path> file = resolve(request.path);
  if (!file) file = inside_root(root_ / "index.html");
  if (!file) return Response::empty(404);
  auto content = read_file(*file);
  // The file can vanish or be unreadable after the check.
  if (!content) return Response::empty(404);
  Response response;
  response.status = 200;
  response.headers.set("content-type", std::string(content_type_for(*file)));
  response.body = std::move(*content);
  return response;
}

}  // namespace tovrel::http
