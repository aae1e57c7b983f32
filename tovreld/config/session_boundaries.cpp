#include "config/session_boundaries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// An exclusive lock on the boundary file, held while it lives. Every writer of the file takes it:
// a trim replaces the file with what it read, so an append that landed between that read and the
// rename would go with the old file. The lock is on the file that the path names once it is
// held: a writer that waited on a file a trim has since replaced takes the lock again on the new
// one. (The vault directory's own lock is the daemon's claim on the vault, held while it runs.)
// Nothing is held when the file cannot be opened or locked.
class BoundaryFileLock {
 public:
  explicit BoundaryFileLock(const std::filesystem::path& path) {
    while (fd_ < 0) {
      auto opened = fs::open_private(path, O_RDONLY | O_CREAT, 0600);
      if (!opened) return;
      fd_ = *opened;
      if (!lock_exclusive(fd_)) {
        release();
        return;
      }
      if (!still_named(path, fd_)) release();
    }
  }
  ~BoundaryFileLock() { release(); }
  BoundaryFileLock(const BoundaryFileLock&) = delete;
  BoundaryFileLock& operator=(const BoundaryFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  static bool lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // Whether `path` still names the file open as `fd`.
  static bool still_named(const std::filesystem::path& path, int fd) {
    struct stat at_path {};
    struct stat locked {};
    return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(fd, &locked) == 0 && at_path.st_dev == locked.st_dev &&
           at_path.st_ino == locked.st_ino;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    fd_ = -1;
  }

  int fd_ = -1;
};

std::expected<void, std::error_code> append_line(const std::filesystem::path& vault_dir,
                                                 const SessionBoundary& boundary) {
  std::string line = serialize_session_boundary(boundary);
  line.push_back('\n');
  // Owner-only like the rest of the vault; a link planted in its place is not followed, and a
  // file someone else owns or can reach is not appended to (they would read the sessions).
  auto opened = fs::open_private(session_boundaries_path(vault_dir), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // One write call: O_APPEND places the whole line at the end atomically with respect to
  // other appenders. A short write (disk full) is reported, not retried, so no second
  // piece can land after another process's line.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  std::error_code ec;
  if (n < 0) {
    ec = std::error_code(errno, std::generic_category());
  } else if (static_cast<std::size_t>(n) != line.size()) {
    ec = std::make_error_code(std::errc::no_space_on_device);
  }
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::filesystem::path session_boundaries_path(const std::filesystem::path& vault_dir) {
  return vault_dir / kSessionBoundariesFileName;
}

std::string serialize_session_boundary(const SessionBoundary& boundary) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["ts"] = boundary.ts;
  o["cwd"] = boundary.cwd;
  o["session_id"] = optional_text(boundary.session_id);
  o["trigger"] = optional_text(boundary.trigger);
  return json::dump_compact(o);
}

std::optional<SessionBoundary> parse_session_boundary(std::string_view line) {
  auto value = json::parse_strict(line);
  if (!value) return std::nullopt;
  auto fields = json::RecordFields::read(*value, "SessionBoundary", {"ts", "cwd", "session_id", "trigger"});
  if (!fields) return std::nullopt;
  const json::Value* ts = fields->get(0);
  const json::Value* cwd = fields->get(1);
  if (ts == nullptr || cwd == nullptr || !ts->is_string() || !cwd->is_string()) return std::nullopt;
  SessionBoundary b{ts->text, cwd->text, std::nullopt, std::nullopt};
  for (std::size_t i : {2, 3}) {
    const json::Value* v = fields->get(i);
    if (v == nullptr) continue;
    auto text = json::read_optional_string(*v);
    if (!text) return std::nullopt;
    (i == 2 ? b.session_id : b.trigger) = std::move(*text);
  }
  return b;
}

std::vector<SessionBoundary> parse_session_boundaries(std::string_view text) {
  std::vector<SessionBoundary> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto boundary = parse_session_boundary(line)) out.push_back(std::move(*boundary));
    start = next;
  }
  return out;
}

std::expected<void, std::error_code> append_session_boundary(const std::filesystem::path& vault_dir,
                                                             const SessionBoundary& boundary) {
  // Without the lock the append still goes in whole; only a trim could then drop it.
  const BoundaryFileLock lock(session_boundaries_path(vault_dir));
  return append_line(vault_dir, boundary);
}

std::expected<void, std::string> append_session_boundary_keeping_last(const std::filesystem::path& vault_dir,
                                                                      const SessionBoundary& boundary,
                                                                      std::size_t keep) {
  const std::filesystem::path path = session_boundaries_path(vault_dir);
  const BoundaryFileLock lock(path);
  if (auto appended = append_line(vault_dir, boundary); !appended) {
    return std::unexpected(path.string() + ": " + appended.error().message());
  }
  // A trim without the lock could drop another writer's line: it waits for a run that holds it.
  if (!lock.held()) return {};
  const std::vector<SessionBoundary> records = read_session_boundaries(vault_dir);
  if (records.size() <= keep) return {};
  std::string text;
  for (auto it = records.end() - static_cast<std::ptrdiff_t>(keep); it != records.end(); ++it) {
    text += serialize_session_boundary(*it);
    text += '\n';
  }
  // Like the append, never through a link planted in the vault.
  return fs::write_file_atomic(path, text, 0600, fs::Links::Refuse);
}

std::vector<SessionBoundary> read_session_boundaries(const std::filesystem::path& vault_dir) {
  auto text = fs::read_file_ec(session_boundaries_path(vault_dir), fs::Links::Refuse);
  if (!text || !json::is_valid_utf8(*text)) return {};
  return parse_session_boundaries(*text);
}

}  // namespace tovrel
