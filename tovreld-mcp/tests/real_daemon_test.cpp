// End to end: the official MCP SDK client drives the bridge against the real daemon on a fresh
// vault. A memory captured through the bridge is found by search, read back by id, and shows up
// in the assembled context; health and decay answer from the same daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sdk_client.hpp"
#include "tovrel-core/crypto.hpp"

namespace tovrel::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[16] = {};
      ok = ::read(fd, buf, sizeof buf - 1) > 0 && std::string(buf).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

// The daemon on a fresh machine-keyed vault in a temporary directory; stopped with SIGINT.
class RealDaemon {
 public:
  RealDaemon() : root_(std::filesystem::temp_directory_path() / ("tovrel-mcp-e2e-" + new_uuid_v4_simple())) {
    std::filesystem::create_directories(root_ / "home");
    port_ = free_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      // Nothing may be fetched from outside: a missing model fails at once on a dead port.
      ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
      ::setenv("TOVREL_MACHINE_FALLBACK_ID", "tovrel-mcp-end-to-end-test-id-01", 1);
      for (const char* name : {"TOVRELD_API_KEY", "TOVREL_PASSPHRASE", "TOVREL_ENV_FILE", "TOVREL_VAULT", "TOVREL_BIND"}) {
        ::unsetenv(name);
      }
      const std::string vault = (root_ / "vault").string();
      const std::string bind = "127.0.0.1:" + std::to_string(port_);
      ::execl(TOVRELD_EXE, "tovreld", "--vault", vault.c_str(), "--bind", bind.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && !answers(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~RealDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool serving() const { return answers(port_); }

 private:
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

std::string text_of(const json& call) { return call.at("result").at("content").at(0).at("text").get<std::string>(); }
bool is_error(const json& call) { return call.at("result").value("isError", false); }

TEST(RealDaemon, CaptureThroughTheBridgeThenSearchGetAndContext) {
  const std::string node = testing::find_node();
  if (node.empty()) GTEST_SKIP() << "node is not installed: the MCP SDK client check cannot run";
  RealDaemon daemon;
  ASSERT_TRUE(daemon.serving());

  const std::string content = "The staging database is rebuilt every Monday at 06:00 from the nightly snapshot.";
  const json first = testing::run_sdk_client(
      node, daemon.url(),
      json::array({json::array({"tovrel_capture", {{"content", content}, {"tags", {"ops"}}}}),
                   json::array({"tovrel_search", {{"query", "staging snapshot"}}})}));
  ASSERT_TRUE(first.is_object());
  ASSERT_EQ(first["calls"].size(), 2u);
  const json& capture = first["calls"][0];
  ASSERT_FALSE(is_error(capture)) << capture.dump();
  const std::string captured = text_of(capture);
  const std::string prefix = "Memory captured successfully. ID: ";
  ASSERT_TRUE(captured.starts_with(prefix)) << captured;
  const std::string id = captured.substr(prefix.size());
  ASSERT_TRUE(id.starts_with("tvl_")) << id;

  const json& search = first["calls"][1];
  ASSERT_FALSE(is_error(search)) << search.dump();
  EXPECT_NE(text_of(search).find(id), std::string::npos) << text_of(search);
  EXPECT_NE(text_of(search).find("staging database"), std::string::npos);

  const json second = testing::run_sdk_client(
      node, daemon.url(),
      json::array({json::array({"tovrel_get", {{"id", id}}}),
                   json::array({"tovrel_context", {{"query", "staging database"}}}),
                   json::array({"tovrel_health", json::object()}),
                   json::array({"tovrel_decay", json::object()}),
                   json::array({"tovrel_get", {{"id", "../health"}}})}));
  ASSERT_TRUE(second.is_object());
  const json& calls = second["calls"];
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(is_error(calls[i])) << calls[i].dump();
  EXPECT_NE(text_of(calls[0]).find(content), std::string::npos) << text_of(calls[0]);
  EXPECT_NE(text_of(calls[1]).find("staging database"), std::string::npos) << text_of(calls[1]);
  EXPECT_NE(text_of(calls[2]).find("\"status\": \"ok\""), std::string::npos) << text_of(calls[2]);
  EXPECT_TRUE(text_of(calls[3]).starts_with("Memory hygiene complete.")) << text_of(calls[3]);
  // An id that tries to leave /memories/ stays one path segment: no memory, not the health report.
  EXPECT_EQ(text_of(calls[4]).find("\"status\": \"ok\""), std::string::npos) << text_of(calls[4]);
}

}  // namespace
}  // namespace tovrel::mcp
