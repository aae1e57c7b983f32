#include "tovrel-core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "tovrel-core/log.hpp"

namespace tovrel::fs {
namespace {

std::string with_path(const std::filesystem::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

std::error_code last_error() { return {errno, std::generic_category()}; }

class SymlinkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tovrel.fs"; }
  std::string message(int) const override { return "is a symbolic link, which is not followed here"; }
};

// The faults of the private-file rule.
enum class Fault { OtherOwner = 1, WritableByOthers, OtherNames, NotRegular };

// What helps against a file someone else could write: a new file of the user's own in its place.
constexpr std::string_view kFreshCopy =
    "remove it, or, if you trust what it holds, replace it with a fresh copy of your own (copy it, remove the "
    "original, rename the copy to its name)";

class UntrustedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tovrel.fs.private"; }
  std::string message(int fault) const override {
    switch (static_cast<Fault>(fault)) {
      // Whoever owns the file, or opened it while it was writable, keeps writing through that
      // descriptor after a chown or chmod: only a new file of the user's own is out of their reach.
      case Fault::OtherOwner:
        return "belongs to another user, who may have put it there and can go on writing to it; " +
               std::string(kFreshCopy);
      case Fault::WritableByOthers:
        return "can be changed by other users, and whoever opened it while it was writable can go on writing to it "
               "after a chmod; " +
               std::string(kFreshCopy);
      case Fault::OtherNames:
        return "has other names (hard links) through which someone else may read or change it; " +
               std::string(kFreshCopy);
      case Fault::NotRegular:
        return "is not a regular file; remove it";
    }
    return "is not a private file of this user";
  }
};

const UntrustedCategory& untrusted_category() {
  static const UntrustedCategory category;
  return category;
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of close itself (a delayed write error shows up there).
  std::error_code close_checked() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return last_error();
    return {};
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives the descriptor up to the caller.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = ".tmp." + std::to_string(::getpid()) + ".";
  auto bits = rng();
  for (int i = 0; i < 12; ++i) {
    out.push_back(kDigits[bits & 0xf]);
    bits >>= 4;
  }
  return out;
}

// The file that a write to `path` should replace: a symbolic link is followed so that a
// user's linked configuration stays linked instead of being replaced by a plain file.
std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return resolved;
  }
  return path;
}

constexpr std::string_view kDescriptorPaths = "/proc/self/fd/";

// The pair show_path_as() was told, or none.
struct ShownPath {
  std::string reached;
  std::string shown;
};
std::mutex g_shown_mutex;
std::shared_ptr<const ShownPath> g_shown;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string errno_text(int err) { return std::strerror(err); }

std::error_code symlink_refused() {
  static const SymlinkCategory category;
  return {1, category};
}

std::expected<int, std::error_code> open_no_follow(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  const std::error_code ec = last_error();
  // ELOOP also means too many links on the way to the file; only a link as the last component
  // is the refusal.
  struct stat st {};
  if (ec.value() == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(symlink_refused());
  }
  return std::unexpected(ec);
}

std::error_code check_private_file(const struct stat& st) {
  auto fault = [](Fault f) { return std::error_code(static_cast<int>(f), untrusted_category()); };
  if (S_ISDIR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return fault(Fault::NotRegular);
  if (st.st_uid != ::geteuid()) return fault(Fault::OtherOwner);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fault(Fault::WritableByOthers);
  if (st.st_nlink != 1) return fault(Fault::OtherNames);
  return {};
}

bool is_untrusted_file(const std::error_code& ec) {
  return ec.category() == untrusted_category() || ec == symlink_refused();
}

std::expected<int, std::error_code> open_private(const std::filesystem::path& path, int flags, mode_t mode,
                                                 Links links) {
  // O_NONBLOCK keeps a FIFO planted in the file's place from blocking the open until the rule
  // refuses it; on a regular file it changes nothing.
  int raw = -1;
  if (links == Links::Refuse) {
    auto opened = open_no_follow(path, flags | O_NONBLOCK, mode);
    if (!opened) return opened;
    raw = *opened;
  } else {
    raw = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (raw < 0) return std::unexpected(last_error());
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (auto fault = check_private_file(st)) return std::unexpected(fault);
  const int out = fd.get();
  (void)fd.release();
  return out;
}

std::expected<void, std::string> check_private_files(const std::filesystem::path& dir,
                                                     std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const std::filesystem::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(with_path(path, last_error()));
    }
    const std::error_code fault = S_ISLNK(st.st_mode) ? symlink_refused() : check_private_file(st);
    if (fault) return std::unexpected(with_path(path, fault));
  }
  return {};
}

std::expected<void, std::error_code> write_file_atomic_ec(const std::filesystem::path& requested,
                                                          std::string_view content, mode_t mode, Links links) {
  const std::filesystem::path path = links == Links::Follow ? write_target(requested) : requested;
  mode_t file_mode = mode & 07777;
  bool existed = false;
  struct stat old {};
  const int found = links == Links::Follow ? ::stat(path.c_str(), &old) : ::lstat(path.c_str(), &old);
  // A link found here is refused; one planted after this check is replaced by the rename below,
  // never written through.
  if (found == 0 && S_ISLNK(old.st_mode)) return std::unexpected(symlink_refused());
  if (found == 0) {
    if (S_ISDIR(old.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    existed = true;
    // Never widen what the old file allowed.
    file_mode &= (old.st_mode & 07777);
  }

  std::filesystem::path dir = path.parent_path();
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    temp = path;
    temp += temp_suffix();
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (raw < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (raw < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  Fd fd(raw);

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };

  // The creation mode went through the umask; an existing file's own bits (already
  // narrowed to `mode`) are what the replacement must carry.
  if (existed && ::fchmod(fd.get(), file_mode) != 0) return fail(last_error());
  if (auto ec = write_all(fd.get(), content)) return fail(ec);
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (auto ec = fd.close_checked()) {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  // Make the rename itself durable. A directory that cannot be opened or synced (some file
  // systems refuse) does not undo a write that has already replaced the file.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                   mode_t mode, Links links) {
  auto result = write_file_atomic_ec(path, content, mode, links);
  if (!result) return std::unexpected(with_path(path, result.error()));
  return {};
}

std::expected<void, std::error_code> create_directories_ec(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  std::filesystem::path parent = path.parent_path();
  // "a/b/" has parent "a/b": strip the trailing separator's empty name first.
  if (!path.has_filename()) return create_directories_ec(parent, mode);
  if (!parent.empty() && parent != path) {
    if (auto r = create_directories_ec(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode & 07777) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::string, std::error_code> read_file_ec(const std::filesystem::path& path, Links links) {
  int raw = -1;
  if (links == Links::Refuse) {
    auto opened = open_private(path, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    raw = *opened;
  } else {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return std::unexpected(last_error());
  }
  Fd fd(raw);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, Links links) {
  auto result = read_file_ec(path, links);
  if (!result) return std::unexpected(with_path(path, result.error()));
  return std::move(*result);
}

std::expected<void, std::string> create_private_directory(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      // mkdir applies the umask; the directory must end up private whatever it is.
      ::chmod(current.c_str(), 0700);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(fmt::format("{}: {}", current.string(), errno_text(err == EEXIST ? ENOTDIR : err)));
  }
  return check_private_directory(dir);
}

std::expected<void, std::string> check_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text(ENOTDIR)));
  // Another user who can write here could replace the files or plant links in it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(
        "{}: the directory can be changed by other users (mode {:04o}, owner {}); refusing to use it. Make it "
        "yours and private (chmod 700) or choose another directory",
        dir.string(), st.st_mode & 07777, st.st_uid));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
      return std::unexpected(
          fmt::format("{}: cannot make the directory private: {}", dir.string(), errno_text(errno)));
    }
    log::warn("tovrel::fs",
              fmt::format("{} was open to other users (mode {:04o}); it is now private (0700)", dir.string(),
                          st.st_mode & 07777));
  }
  return {};
}

std::filesystem::path path_through_descriptor(int fd) { return std::string(kDescriptorPaths) + std::to_string(fd); }

bool is_path_through_descriptor(std::string_view path) {
  if (!path.starts_with(kDescriptorPaths)) return false;
  path.remove_prefix(kDescriptorPaths.size());
  std::size_t digits = 0;
  while (digits < path.size() && is_digit(path[digits])) ++digits;
  return digits > 0 && (digits == path.size() || path[digits] == '/');
}

std::optional<int> descriptor_of(std::string_view path) {
  if (!path.starts_with(kDescriptorPaths)) return std::nullopt;
  path.remove_prefix(kDescriptorPaths.size());
  if (path.empty() || path.size() > 9 || !std::all_of(path.begin(), path.end(), is_digit)) return std::nullopt;
  int fd = 0;
  for (char c : path) fd = fd * 10 + (c - '0');
  return fd;
}

bool mentions_path_through_descriptor(std::string_view text) { return text.find(kDescriptorPaths) != text.npos; }

void show_path_as(const std::filesystem::path& reached, const std::filesystem::path& shown) {
  std::string shown_text = shown.string();
  while (shown_text.size() > 1 && shown_text.back() == '/') shown_text.pop_back();
  auto pair = std::make_shared<const ShownPath>(ShownPath{reached.string(), std::move(shown_text)});
  std::lock_guard lock(g_shown_mutex);
  g_shown = std::move(pair);
}

std::string shown_paths(std::string text) {
  if (!mentions_path_through_descriptor(text)) return text;
  std::shared_ptr<const ShownPath> pair;
  {
    std::lock_guard lock(g_shown_mutex);
    pair = g_shown;
  }
  if (!pair || pair->reached.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(pair->reached, at)) != std::string::npos) {
    const std::size_t end = at + pair->reached.size();
    // "/proc/self/fd/7" is not the start of "/proc/self/fd/70".
    if (end < text.size() && is_digit(text[end])) {
      at = end;
      continue;
    }
    text.replace(at, pair->reached.size(), pair->shown);
    at += pair->shown.size();
  }
  return text;
}

}  // namespace tovrel::fs
