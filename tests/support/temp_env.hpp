#pragma once
// Test helpers: a temporary directory, an environment variable set or unset for one scope,
// a capture of the log lines written during one scope, and whole-file reads and writes. Every
// test program uses these; no test keeps a copy of its own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovrel-core/log.hpp"

namespace tovrel::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tovrel-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) a variable and puts the old state back at scope end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects every log line written while it lives (colour off). The filter is a TOVREL_LOG
// directive text; "debug" unless given.
class LogCapture {
 public:
  LogCapture() : LogCapture("debug") {}
  explicit LogCapture(const char* filter) {
    log::init(filter, false);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::init(nullptr, false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Forgets the lines collected so far.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The WARN lines that contain `needle`.
  std::vector<std::string> warnings(std::string_view needle = {}) const {
    std::vector<std::string> out;
    for (const auto& line : matching(needle)) {
      if (line.find(" WARN ") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The index of the first line at or after `from` that contains `needle`, or -1.
  int find(std::string_view needle, int from = 0) const {
    const auto all = lines();
    for (std::size_t i = from < 0 ? 0 : static_cast<std::size_t>(from); i < all.size(); ++i) {
      if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The permission bits of the file (links followed); 0 when it cannot be read.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A user id that no account of this machine has: the owner of files "another user" planted.
inline uid_t other_uid() {
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// The ways a file someone else planted differs from one the user keeps for themselves.
enum class Planted { OtherOwner, HardLink, WritableByOthers };

inline const char* planted_name(Planted fault) {
  switch (fault) {
    case Planted::OtherOwner: return "owned by another user";
    case Planted::HardLink: return "a hard link";
    case Planted::WritableByOthers: return "writable by others";
  }
  return "?";
}

// Gives the existing file `file` that fault: its owner becomes other_uid() (only root can do
// that: false elsewhere, and the caller skips the case), a second name in `elsewhere` (a
// directory outside the file's own), or mode 0666.
inline bool plant(const std::filesystem::path& file, Planted fault, const std::filesystem::path& elsewhere) {
  switch (fault) {
    case Planted::OtherOwner:
      if (::geteuid() != 0) return false;
      return ::chown(file.c_str(), other_uid(), static_cast<gid_t>(-1)) == 0;
    case Planted::HardLink: {
      std::filesystem::create_directories(elsewhere);
      static int counter = 0;
      const auto name = elsewhere / ("second-name-" + std::to_string(++counter));
      return ::link(file.c_str(), name.c_str()) == 0;
    }
    case Planted::WritableByOthers:
      return ::chmod(file.c_str(), 0666) == 0;
  }
  return false;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tovrel::testing
