/*
 * Launches a daemon as a child process, talks to it over HTTP and raw sockets, and reads its
 * access ledger from the vault on disk. Constructing a TestDaemon settles the vault and port and
 * then runs start(), which counts the launch as good once the output and a /health probe agree.
 * Requests go through HttpClient::send, whose libcurl callbacks fill one HttpReply. The port is
 * shared state that start() may change, so a client made before a restart can point at the old
 * one. The import and count helpers work through such clients, while the ledger bypasses HTTP.
 */
#include "support/daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/socket_io.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "support/wait.hpp"

namespace tovrel::test {

namespace {

using namespace std::chrono_literals;

// libcurl calls this once per chunk, so the body is appended, never assigned. Returning anything
// but the full byte count would make libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<HttpReply*>(out)->body.append(data, size * count);
  return size * count;
}

// Gets one header line per call. The status line and the blank line that ends the headers hold no
// colon in the usual case and are skipped, yet still reported as consumed so the transfer goes on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpReply*>(out)->headers.emplace(std::move(name), std::move(value));
  }
  return size * count;
}

// The last `count` lines of `text`.
std::string last_lines(const std::string& text, std::size_t count) {
  // Walks back one newline per line wanted, first stepping over a final newline so it doesn't
  // count as an empty line. With "a\nb\nc\n" and 2, start goes 5, 3, 1, and the text from 2 on is
  // "b\nc\n". A text with fewer lines comes back whole.
  std::size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n') --start;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t newline = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (newline == std::string::npos) return text;
    start = newline;
  }
  return text.substr(start + 1);
}

// Header names compare without regard to case. 13 is the length of "content-type:", so a bare
// "Content-Type:" matches too and keeps the JSON default from being added.
bool names_content_type(const std::vector<std::string>& headers) {
  for (const auto& h : headers) {
    if (h.size() >= 13 && strncasecmp(h.c_str(), "content-type:", 13) == 0) return true;
  }
  return false;
}

}  // namespace

// The lookup is exact and the stored names are lower case, so `name` must be too. An absent header
// and an empty one both give an empty string; has() tells them apart.
std::string HttpReply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(std::string base_url) : base_(std::move(base_url)), curl_(curl_easy_init()) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpReply HttpClient::send(const std::string& method, const std::string& path, const std::string& body,
                           const std::vector<std::string>& headers) {
  CURL* curl = static_cast<CURL*>(curl_);
  HttpReply reply;
  // Clears the options of the previous request but keeps the handle's open connections, so every
  // option has to be set again below.
  curl_easy_reset(curl);
  const std::string url = base_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (http2_) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    // libcurl 7.88 fails its second request on a reused HTTP/2 connection ("Error in the HTTP2
    // framing layer") before sending a byte; one connection per request sidesteps it. Reuse
    // is covered by the HTTP/2 tests' own client.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  // NOBODY makes libcurl expect no body after the headers. Merely renaming the method to HEAD
  // would leave it waiting for the bytes that Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  const bool sends_body = !body.empty() || method == "POST" || method == "PATCH" || method == "PUT";
  if (sends_body) {
    // libcurl doesn't copy these bytes; `body` outlives the perform call below. The explicit size
    // lets a body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (!names_content_type(headers)) list = curl_slist_append(list, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip for large bodies.
    list = curl_slist_append(list, "Expect:");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no response arrived. A response cut off midway keeps its real status, and only
  // `complete` shows the loss.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  // libcurl's constants aren't protocol numbers: its value for HTTP/1.1 is 2, which unmapped would
  // read as HTTP/2.
  reply.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_1 ? 11 : version;
  reply.complete = rc == CURLE_OK;
  // The handle refers to the list during the transfer, so it can be freed only after the perform
  // call.
  curl_slist_free_all(list);
  return reply;
}

TestDaemon::TestDaemon(DaemonOptions options) : options_(std::move(options)) {
  std::filesystem::create_directories(root_ / "home");
  vault_ = options_.vault.value_or(root_ / "vault");
  port_ = options_.port.value_or(0);
  if (port_ == 0) port_ = free_port();
  // A non-fatal failure: the constructor still finishes, and the test goes on with a process that
  // may have ended.
  if (!start()) ADD_FAILURE() << "the daemon did not come up:\n" << process_->out() << process_->err();
}

TestDaemon::~TestDaemon() {
  if (!process_) return;
  const auto status = stop(10s);
  // A failed test shows how each of its daemons ended and the last lines it logged: a daemon that
  // ended early, or logged an error, is often the cause.
  if (::testing::Test::HasFailure()) {
    std::cerr << "daemon of " << vault_.string() << " on port " << port_ << " ended "
              << (status ? "with status " + std::to_string(*status) : std::string("only when killed")) << "; its last lines:\n"
              << last_lines(process_->out(), 40) << last_lines(process_->err(), 10);
  }
}

// Each pass replaces process_, so after a failure it holds the last attempt, whose output the
// constructor prints.
bool TestDaemon::start() {
  // A start counts only on what nothing else on the port can give: the ready line of this process
  // (the daemon writes it once it listens), then, while it runs, a /health that names this test's
  // vault. A port picked here can be taken by another program (tests run side by side) before the
  // daemon binds it: the daemon then ends saying the address is in use, and starts again on
  // another free port. A port the test asked for is kept.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    ProcessOptions o;
    o.args = {"--vault", vault_.string(), "--bind", "127.0.0.1:" + std::to_string(port_)};
    o.args.insert(o.args.end(), options_.args.begin(), options_.args.end());
    o.env = isolated_env(home());
    // Applied after the isolated environment, so a test's own values win over it.
    for (const auto& [name, value] : options_.env) o.env[name] = value;
    o.cwd = root_.path();
    o.without_permission_overrides = options_.without_permission_overrides;
    process_ = std::make_unique<Process>(options_.program.value_or(TOVRELD_EXE), o);
    if (!options_.wait_ready) return process_->started();
    if (process_->wait_for_stdout("daemon ready", 60s) && serves_this_vault()) return true;
    // Retries only for a port picked here, with attempts left, and once the process has ended with
    // "in use" in its error output. The fifth failure is final.
    const bool port_taken = !options_.port && attempt < kAttempts && process_->wait(10s).has_value() &&
                            process_->err().find("in use") != std::string::npos;
    if (!port_taken) return false;
    port_ = free_port();
  }
}

// Polls until the vault is named or the process ends, whichever comes first. A reply that isn't
// JSON parses to a discarded value, fails is_object() and counts as not yet.
bool TestDaemon::serves_this_vault() {
  // The daemon names its vault by the path it was given, without a trailing separator.
  std::string expected = vault_.string();
  while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  HttpClient probe(base_url());
  probe.set_timeout(10s);
  bool named = false;
  eventually([&] {
    if (process_->wait(0ms).has_value()) return true;
    const HttpReply health = probe.get("/health");
    const nlohmann::json body = health.status == 200 ? health.json() : nlohmann::json();
    named = body.is_object() && body.contains("vault") && body["vault"] == expected;
    return named;
  });
  // Checks the process once more, since an answer counts only if this daemon was still running
  // after it came.
  return named && !process_->wait(0ms).has_value();
}

// After SIGKILL it doesn't wait again, so an empty result can come back while the process is still
// ending.
std::optional<int> TestDaemon::stop(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  process_->signal(SIGTERM);
  auto status = process_->wait(timeout);
  if (!status) process_->signal(SIGKILL);
  return status;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout,
                         bool close_write) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string got;
  // One deadline covers the whole exchange: each poll gets only the time left, so a peer that
  // trickles bytes can't extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  (void)send_all(fd, bytes);
  // The peer then sees end of input, while this side can still read its answer.
  if (close_write) ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// The number comes first so that texts differ early, and the loop overshoots so that resize only
// ever cuts. For n = 3 and 20 bytes, "memory 3:" grows from 9 to 16 to 23 characters and is cut to
// "memory 3: dword0 ewo".
std::string memory_text(std::size_t n, std::size_t bytes) {
  std::string text = "memory " + std::to_string(n) + ":";
  for (std::size_t word = 0; text.size() < bytes; ++word) {
    text += ' ';
    text += static_cast<char>('a' + (n + word) % 26);
    text += "word" + std::to_string(word);
  }
  text.resize(bytes);
  return text;
}

// A missing count also gives -1, so callers can tell it from an empty vault's 0.
std::int64_t memories_total(const TestDaemon& daemon) {
  auto client = daemon.client();
  client->set_timeout(std::chrono::seconds(5));
  const auto health = client->get("/health");
  if (health.status != 200) return -1;
  return health.json().value("memories_total", std::int64_t{-1});
}

bool import_memories(const TestDaemon& daemon, std::size_t count, std::size_t content_bytes) {
  constexpr std::size_t kBodyBytes = 8 * 1024 * 1024;  // below the 10 MiB body limit
  auto client = daemon.client();
  std::size_t stored = 0;
  std::string lines;
  // Sends the gathered lines and adds up what the daemon says it imported. With nothing gathered
  // it succeeds without a request, so a count of 0 gives true.
  const auto flush = [&] {
    if (lines.empty()) return true;
    const auto reply = client->send("POST", "/import", lines, {"Content-Type: application/x-ndjson"});
    lines.clear();
    if (reply.status != 200) return false;
    stored += reply.json().value("imported", std::size_t{0});
    return true;
  };
  for (std::size_t i = 0; i < count; ++i) {
    lines += nlohmann::json{{"content", memory_text(i, content_bytes)}}.dump();
    lines += '\n';
    // The check follows the append, so a body can pass 8 MiB by up to one line; a line must stay
    // under 2 MiB to keep within the limit.
    if (lines.size() >= kBodyBytes && !flush()) return false;
  }
  return flush() && stored == count;
}

struct Ledger::Store {
  std::optional<TovrelStore> store;
};

// On failure the optional stays empty, and rows() then answers -1. The streamed error is evaluated
// only when the expectation fails, so error() isn't touched on success.
Ledger::Ledger(const std::filesystem::path& vault) : store_(std::make_unique<Store>()) {
  auto store = open_with_passphrase(vault, std::nullopt);
  EXPECT_TRUE(store.has_value()) << store.error().to_string();
  if (store) store_->store.emplace(std::move(*store));
}

// Defined here, where Store is complete, because unique_ptr needs the full type to delete it.
Ledger::~Ledger() = default;

std::int64_t Ledger::rows(const std::string& op) const {
  if (!store_->store) return -1;
  auto rows = store_->store->with_connection([&](sql::Connection& c) -> StoreResult<std::int64_t> {
    // Only the filtered statement has a parameter, so the bind below is skipped for an empty `op`.
    // COUNT(*) yields exactly one row, even with no matches, so a single step is enough.
    auto st = c.prepare(op.empty() ? "SELECT COUNT(*) FROM access_events"
                                   : "SELECT COUNT(*) FROM access_events WHERE op = ?1");
    if (!st) return std::unexpected(st.error());
    if (!op.empty()) TOVREL_TRY(st->bind_text(1, op));
    if (auto step = st->step(); !step) return std::unexpected(step.error());
    return st->column_int64(0);
  });
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  return rows.value_or(-1);
}

// The temporary Ledger is destroyed at the end of this statement, so each call opens the vault
// anew.
std::int64_t ledger_rows(const std::filesystem::path& vault, const std::string& op) { return Ledger(vault).rows(op); }

// "HTTP/1.1 400" is the shortest such line at 12 characters. Its space is at index 8, and atoi
// reads from 9 up to the first non-digit, giving 400.
int raw_status(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return 0;
  const auto space = reply.find(' ');
  if (space == std::string::npos) return 0;
  return std::atoi(reply.c_str() + space + 1);
}

}  // namespace tovrel::test
