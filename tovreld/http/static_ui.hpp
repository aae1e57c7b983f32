#pragma once
// The web UI's files from the UI directory, served outside the request layers (no API key, no
// CORS or security headers).
//
// A request path is decoded once and refused when it holds NUL, a backslash, or a "." or ".."
// segment; otherwise it names a file under the root (a directory names its index.html). The
// resolved file, symlinks followed, must lie inside the root and be a regular file. A refused
// path, and one that names no such file, gets the root's index.html with status 200 (the UI
// routes on the client side); 404 when even that is missing. GET and HEAD only; 405 otherwise.
//
// Files are read with blocking calls on the calling worker thread: the UI is a handful of
// small files read once per page load.
#include <filesystem>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace tovrel::http {

class StaticUi {
 public:
  explicit StaticUi(std::filesystem::path root);

  Response serve(const Request& request) const;

  // The file a request path maps to, or nothing when the path is refused or names no regular
  // file inside the root.
  std::optional<std::filesystem::path> resolve(std::string_view raw_path) const;

 private:
  std::optional<std::filesystem::path> inside_root(const std::filesystem::path& candidate) const;

  std::filesystem::path root_;  // canonical when it exists
};

// The content type for a file name's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace tovrel::http
