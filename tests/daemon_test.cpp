// The built programs end to end: the daemon on a fresh vault, its shutdown with a request in
// flight, the command-line tool's help, version, parse errors and error print, the env files,
// and the refusal to serve a non-loopback address without an API key.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/process.hpp"
#include "support/socket_io.hpp"
#include "support/temp_env.hpp"
#include "support/tool_test_support.hpp"
#include "support/wait.hpp"
#include "tovrel-core/crypto.hpp"

namespace {

using tovrel::testing::read_text;

using namespace std::chrono_literals;
using tovrel::test::EnvChanges;
using tovrel::test::free_port;
using tovrel::test::Process;
using tovrel::test::ProcessOptions;
using tovrel::test::run_program;

const std::string kDaemon = TOVRELD_EXE;
const std::string kTool = TOVREL_EXE;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A connected TCP socket to 127.0.0.1:port whose reads give up after 10 s, or -1.
int connect_to(std::uint16_t port) {
  const int fd = tovrel::test::connect_loopback(port);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads the interim answer to a request sent with "Expect: 100-continue": once it has come, the
// daemon has read the request's head and holds the request as under way. False when something
// else comes, or nothing within a minute.
bool continue_received(int fd) {
  std::string head;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!head.ends_with("\r\n\r\n")) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
    char c = 0;
    if (::recv(fd, &c, 1, 0) != 1) return false;  // a byte at a time: what follows is the real answer
    head += c;
  }
  return head.starts_with("HTTP/1.1 100 ");
}

// Everything the peer sends until it closes (or 10 s pass).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The ready line comes once the daemon listens, a moment before its signal handler exists: a
// signal sent right after it can end the process at once. One answered request shows the daemon
// is serving.
bool wait_until_serving(std::uint16_t port) {
  return tovrel::test::eventually([port] {
    const int fd = connect_to(port);
    if (fd < 0) return false;
    const bool sent = tovrel::test::send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string reply = sent ? read_all(fd) : std::string();
    ::close(fd);
    return reply.starts_with("HTTP/1.1 ");
  });
}

using Daemon = tovrel::test::ToolTest;

std::string ready_line(std::uint16_t port, const std::filesystem::path& vault) {
  return "INFO tovreld: Tovrel by Brennhavik Systems daemon ready \u2014 UI/API: http://127.0.0.1:" +
         std::to_string(port) + "  Vault: " + vault.string() +
         "  Sync: off (enable with `tovrel link` / `tovrel pair`, or the vault's config.json)\n";
}

TEST_F(Daemon, FreshVaultServesAndDrainsARequestInFlightOnSigint) {
  const std::uint16_t port = free_port();
  const auto vault = root / "new" / "vault";
  Process daemon(kDaemon, options({"--vault", vault.string(), "--bind", "127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(daemon.wait_for_stdout(ready_line(port, vault), 30s)) << daemon.out() << daemon.err();

  // The vault, its identity and the hand-off credential exist, private to the user.
  EXPECT_TRUE(std::filesystem::exists(vault / "tovrels.db"));
  EXPECT_EQ(mode_of(vault), 0700u);
  EXPECT_EQ(mode_of(root / "new"), 0700u);
  const std::string device = read_text(vault / "device.json");
  EXPECT_NE(device.find("\"device_id\": \""), std::string::npos) << device;
  EXPECT_EQ(mode_of(vault / "device.json"), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(vault)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("device.json.")) << entry.path();  // no temporary left
  }
  EXPECT_EQ(read_text(vault / ".handoff-token").size(), 36u);
  EXPECT_EQ(mode_of(vault / ".handoff-token"), 0600u);
  const std::string out = daemon.out();
  EXPECT_NE(out.find("INFO tovreld: Created persistent device identity device_id="), std::string::npos) << out;
  EXPECT_NE(out.find("INFO tovreld: Generated key-handoff credential path=" + (vault / ".handoff-token").string()),
            std::string::npos)
      << out;

  // A request whose head has arrived but whose body has not: it is under way when the signal comes.
  ASSERT_TRUE(wait_until_serving(port));
  const int conn = connect_to(port);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(tovrel::test::send_all(conn,
                        "POST /memories HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                        "Expect: 100-continue\r\n\r\nab"));
  ASSERT_TRUE(continue_received(conn));
  daemon.signal(SIGINT);
  ASSERT_TRUE(daemon.wait_for_stdout("INFO tovreld: Shutdown signal received, draining connections...\n", 60s))
      << daemon.out();

  // New connections are refused while the running request keeps the process alive.
  EXPECT_TRUE(tovrel::test::eventually([port] {
    const int probe = connect_to(port);
    if (probe >= 0) ::close(probe);
    return probe < 0;
  }));
  EXPECT_FALSE(daemon.wait(200ms).has_value());

  ASSERT_TRUE(tovrel::test::send_all(conn, "cde"));
  const std::string reply = read_all(conn);
  ::close(conn);
  // The body had no JSON content type: the capture route answers 415, proving it ran to its end.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 415")) << reply;

  EXPECT_EQ(daemon.wait(30s), 0);
  const std::string final_out = daemon.out();
  const auto drain = final_out.find("Shutdown signal received, draining connections...");
  const auto goodbye = final_out.find("INFO tovreld: Shutdown complete. Goodbye.\n");
  ASSERT_NE(goodbye, std::string::npos) << final_out;
  EXPECT_LT(drain, goodbye);
  EXPECT_EQ(daemon.err(), "");
}

TEST_F(Daemon, SecondSignalDuringTheDrainEndsAtOnce) {
  const std::uint16_t port = free_port();
  const auto vault = root / "vault";
  Process daemon(kDaemon, options({"--vault", vault.string(), "--bind", "127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(daemon.wait_for_stdout("daemon ready", 30s)) << daemon.out() << daemon.err();
  ASSERT_TRUE(wait_until_serving(port));
  const int conn = connect_to(port);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(tovrel::test::send_all(conn, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\nab"));
  ASSERT_TRUE(continue_received(conn));
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait_for_stdout("Shutdown signal received", 60s)) << daemon.out();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 128 + SIGTERM);
  EXPECT_EQ(daemon.out().find("Shutdown complete"), std::string::npos);
  ::close(conn);
}

TEST_F(Daemon, LocalOllamaModelFromTheVaultConfigurationIsAnnounced) {
  const std::uint16_t port = free_port();
  const auto vault = root / "vault";
  std::filesystem::create_directories(vault);
  {
    std::ofstream config(vault / "config.json");
    config << R"({"summarization": {"llm": "ollama:llama3"}, "qem": {"warm_strength_min": 5}})";
  }
  Process daemon(kDaemon, options({"--vault", vault.string(), "--bind", "127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(daemon.wait_for_stdout("daemon ready", 30s)) << daemon.out() << daemon.err();
  const std::string out = daemon.out();
  EXPECT_NE(out.find("INFO tovreld: Local Ollama inference enabled for narrative consolidation model=llama3\n"),
            std::string::npos)
      << out;
  // The daemon started the client without contacting the model server, and serves on.
  ASSERT_TRUE(wait_until_serving(port));
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(30s), 0);
}

TEST_F(Daemon, RefusesANonLoopbackAddressWithoutAnApiKey) {
  const std::uint16_t port = free_port();
  const auto vault = root / "vault";
  const std::string refusal = "TOVRELD_API_KEY is not set but daemon is binding to 0.0.0.0:" + std::to_string(port) +
                              ". Refusing to start \u2014 authentication is required on non-loopback addresses. Set "
                              "TOVRELD_API_KEY or bind to 127.0.0.1.";
  // A key of blanks counts as none.
  auto r = run_program(kDaemon, options({"--vault", vault.string(), "--bind", "0.0.0.0:" + std::to_string(port)},
                                        {{"TOVRELD_API_KEY", "   "}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + refusal + "\n");
  EXPECT_NE(r.out.find("ERROR tovreld: " + refusal + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("daemon ready"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(vault / ".handoff-token"));
}

// The ready line says the daemon listens: with its address taken it never comes, so nothing that
// waits for it takes whatever holds the port for the daemon.
TEST_F(Daemon, ABindFailurePrintsNoReadyLine) {
  const tovrel::test::Listening holder = tovrel::test::listen_loopback();
  ASSERT_GE(holder.fd, 0);
  const std::uint16_t port = holder.port;
  const auto vault = root / "vault";
  auto r = run_program(kDaemon, options({"--vault", vault.string(), "-b", "127.0.0.1:" + std::to_string(port)}));
  ::close(holder.fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("daemon ready"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(vault / "tovrels.db")) << "the steps before the bind ran";
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
}

TEST_F(Daemon, ToolWithoutArgumentsPrintsHelpAndVersion) {
  auto help = run_program(kTool, options({}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tovrel [OPTIONS] [SUBCOMMAND]"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("update-check"), std::string::npos);
  EXPECT_EQ(help.err, "");

  // Under its daemon name in capitals the program is the tool, too.
  const auto upper = root / "TOVRELD";
  std::filesystem::create_symlink(kDaemon, upper);
  auto upper_help = run_program(upper.string(), options({}));
  EXPECT_EQ(upper_help.status, 0);
  EXPECT_NE(upper_help.out.find("Usage: tovrel [OPTIONS]"), std::string::npos) << upper_help.out;

  auto version = run_program(kTool, options({"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tovrel 0.3.1\n");
}

TEST_F(Daemon, ExitStatusesAndTheErrorPrint) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {{"frobnicate"}, 2, "error: "},
      {{"capture", "hello", "--valence", "-0.5"}, 2, "error: a value is required for '--valence <VALENCE>'"},
      {{"-b", "localhost:8787"}, 2, "error: "},
      {{"daemon", "-b", "nonsense"}, 1, "Error: invalid socket address syntax\n"},
      {{"capture"}, 1, "Error: content is required (example: tovrel capture \"We decided"},
      {{"show-passphrase", "--env-file", "/nonexistent/env"}, 1, "Error: "},
  };
  for (const auto& c : cases) {
    auto r = run_program(kTool, options(c.args));
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << ::testing::PrintToString(c.args) << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage: tovrel"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Daemon, EnvFilesFillGapsBeforeParsing) {
  const auto file = root / "settings.env";
  std::ofstream(file) << "TOVREL_BIND=not-an-address\n";

  // The named file's value reaches the parser (a bad address: status 2) ...
  auto from_file = run_program(kTool, options({"--env-file", file.string()}));
  EXPECT_EQ(from_file.status, 2) << from_file.out << from_file.err;
  EXPECT_NE(from_file.out.find("INFO tovreld::envfile: loaded env file"), std::string::npos) << from_file.out;
  // ... below the real environment ...
  auto real_env = run_program(kTool, options({"--env-file=" + file.string()}, {{"TOVREL_BIND", "127.0.0.1:1"}}));
  EXPECT_EQ(real_env.status, 0) << real_env.err;
  // ... and below the command line.
  auto flag = run_program(kTool, options({"--env-file", file.string(), "-b", "127.0.0.1:2"}));
  EXPECT_EQ(flag.status, 0) << flag.err;

  // The log writer is set up before any env file: an empty filter silences it, and a filter
  // named only in the file does not change this process.
  auto silent = run_program(kTool, options({"--env-file", file.string(), "-b", "127.0.0.1:2"}, {{"TOVREL_LOG", ""}}));
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.out.find("loaded env file"), std::string::npos) << silent.out;
  const auto filter_file = root / "filter.env";
  std::ofstream(filter_file) << "TOVREL_LOG=error\n";
  auto filtered = run_program(kTool, options({"--env-file", filter_file.string()}));
  EXPECT_NE(filtered.out.find("INFO tovreld::envfile: loaded env file"), std::string::npos) << filtered.out;

  // A named file that cannot be read ends the process before parsing.
  auto missing = run_program(kTool, options({"--frobnicate"}, {{"TOVREL_ENV_FILE", (root / "missing").string()}}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: cannot read env file " + (root / "missing").string() + ": "))
      << missing.err;

  // The per-user file is read in daemon mode only.
  std::filesystem::create_directories(home / ".tovrel");
  std::ofstream(home / ".tovrel" / "env") << "TOVREL_BIND=not-an-address\n";
  auto tool = run_program(kTool, options({}));
  EXPECT_EQ(tool.status, 0) << tool.err;
  auto daemon_word = run_program(kTool, options({"daemon"}));  // the top-level --bind reads it too
  EXPECT_EQ(daemon_word.status, 2) << daemon_word.err;
  EXPECT_NE(daemon_word.err.find("not-an-address"), std::string::npos) << daemon_word.err;
}

TEST_F(Daemon, PerUserEnvFileConfiguresTheDaemon) {
  const std::uint16_t port = free_port();
  const auto vault = root / "from-env-file";
  std::filesystem::create_directories(home / ".tovrel");
  std::ofstream(home / ".tovrel" / "env") << "TOVREL_BIND=127.0.0.1:" << port << "\nTOVREL_VAULT=" << vault.string()
                                          << "\n";
  Process daemon(kDaemon, options({}));
  ASSERT_TRUE(daemon.wait_for_stdout(ready_line(port, vault), 30s)) << daemon.out() << daemon.err();
  ASSERT_TRUE(wait_until_serving(port));
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.out();
  EXPECT_NE(daemon.out().find("INFO tovreld: Shutdown signal received, draining connections...\n"), std::string::npos);
}

}  // namespace
