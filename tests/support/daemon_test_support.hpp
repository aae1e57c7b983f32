/*
 * Helpers that tie a scratch directory and the log sink to a scope, with small functions for whole
 * files and single coroutines. LogCapture owns the shared log sink from its constructor to its
 * destructor, and its mutex lets other threads log while a test reads the lines.
 */
#pragma once
// Scratch directories, captured log lines and coroutine runs for the daemon's unit tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tovrel-core/crypto.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel::test {

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("tovreld-test-" + new_uuid_v4_simple().substr(0, 12));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the directory while the original still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class LogCapture {
 public:
  LogCapture() {
    log::init("info", false);
    // The sink holds `this`, so the object must stay where it is until the destructor clears the
    // sink. Captures should not overlap: the destructor does not put an earlier sink back.
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts matching lines, not matches: a line that contains the text twice adds one.
  std::size_t count_with(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs one coroutine to its end on a fresh io_context.
template <class Awaitable>
auto run_coroutine(Awaitable awaitable) {
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(ioc, std::move(awaitable), boost::asio::use_future);
  // Returns once no work is left, so the future is ready by then; get() rethrows an exception that
  // ended the coroutine.
  ioc.run();
  return future.get();
}

}  // namespace tovrel::test
