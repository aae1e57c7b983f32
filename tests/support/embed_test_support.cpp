/*
 * Gives the embedder tests reference results from external scripts and a small HTTP server to
 * download from. The reference functions write their input as JSON to a scratch directory, run a
 * script through run_fixture() and parse what it prints; a failing script is reported as a failure
 * of the running test. HubStandIn accepts connections on a thread of its own and answers them one
 * after another. Its mutex guards the response table and the request list, so tests may call set()
 * and requests() while it serves.
 */
#include "support/embed_test_support.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/socket_io.hpp"
#include "support/process.hpp"

namespace tovrel::embed_test {

std::filesystem::path fixtures_dir() { return std::filesystem::path(TOVREL_SOURCE_DIR) / "tovrel-embed/tests/fixtures"; }

std::filesystem::path tokenizers_package_dir() {
  return std::filesystem::path(TOVREL_DEPS_DIR) / "node/node_modules/@anush008/tokenizers";
}

std::string python() { return "/usr/bin/python3"; }

std::string node() { return tovrel::test::find_program("node"); }

std::string run_fixture(const std::string& program, std::vector<std::string> args, int* status) {
  tovrel::test::ProcessOptions options;
  options.args = std::move(args);
  const auto result = tovrel::test::run_program(program, options, std::chrono::minutes(5));
  // `status` may be null when the caller does not need it.
  if (status) *status = result.status.value_or(-1);
  return result.out;
}

void make_model(const std::filesystem::path& dir, const std::string& args) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> words{(fixtures_dir() / "make_tiny_bert.py").string(), dir.string()};
  // Splits at white space with no quoting, so a single option value cannot contain a space.
  std::istringstream options(args);
  for (std::string word; options >> word;) words.push_back(word);
  int status = 0;
  run_fixture(python(), std::move(words), &status);
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // a fatal failure itself.
  ASSERT_EQ(status, 0) << "make_tiny_bert.py failed";
}

std::vector<std::vector<double>> reference_embeddings(
    const std::filesystem::path& model_dir,
    const std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>& inputs) {
  nlohmann::json doc = nlohmann::json::array();
  // Each input becomes one object: ids 5, 7 with mask 1, 1 gives {"ids":[5,7],"mask":[1,1]}.
  for (const auto& [ids, mask] : inputs) doc.push_back({{"ids", ids}, {"mask", mask}});
  // Must outlive the script run below, which reads the input file from this directory.
  TempDir tmp;
  write_text(tmp.path() / "inputs.json", doc.dump());
  int status = 0;
  const std::string out = run_fixture(
      python(), {(fixtures_dir() / "ref_bert.py").string(), model_dir.string(), (tmp.path() / "inputs.json").string()},
      &status);
  if (status != 0) {
    ADD_FAILURE() << "ref_bert.py failed";
    return {};
  }
  return nlohmann::json::parse(out).get<std::vector<std::vector<double>>>();
}

std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> reference_encodings(
    const std::filesystem::path& tokenizer_json, const std::vector<std::string>& texts) {
  TempDir tmp;
  write_text(tmp.path() / "corpus.json", nlohmann::json(texts).dump());
  int status = 0;
  const std::string out =
      run_fixture(node(), {(fixtures_dir() / "ref_tokenize.js").string(), tokenizers_package_dir().string(),
                           tokenizer_json.string(), (tmp.path() / "corpus.json").string()},
                  &status);
  if (status != 0) {
    ADD_FAILURE() << "reference tokenizer failed";
    return {};
  }
  std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> result;
  for (const auto& item : nlohmann::json::parse(out)) {
    if (item.contains("error")) {
      ADD_FAILURE() << "reference tokenizer: " << item["error"];
      // An empty pair keeps the place of the failed text, so result i still belongs to text i.
      result.push_back({});
      continue;
    }
    result.emplace_back(item["ids"].get<std::vector<std::uint32_t>>(), item["mask"].get<std::vector<std::uint32_t>>());
  }
  return result;
}

// ---- hub stand-in --------------------------------------------------------------------

HubStandIn::HubStandIn() {
  const tovrel::test::Listening listening = tovrel::test::listen_loopback();
  if (listening.fd < 0) throw std::runtime_error("hub stand-in: cannot listen");
  listen_fd_ = listening.fd;
  port_ = listening.port;
  // Started last, because run() uses listen_fd_ from its first step.
  thread_ = std::thread([this] { run(); });
}

HubStandIn::~HubStandIn() {
  // Set before the shutdown, so that when accept4 wakes with an error, run() sees the flag and
  // returns. The join then waits for a request still being handled, its delay included.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  thread_.join();
}

std::string HubStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HubStandIn::set(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  responses_[path] = std::move(response);
}

// The files are read here, once; later changes in `dir` do not show in the responses. With repo
// "a/b" the first path is "/a/b/resolve/main/config.json".
void HubStandIn::serve_model(const std::string& repo, const std::filesystem::path& dir) {
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
    Response r;
    r.body = read_text(dir / name);
    r.headers.push_back({"X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567"});
    set("/" + repo + "/resolve/main/" + name, std::move(r));
  }
}

std::vector<HubStandIn::Request> HubStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HubStandIn::run() {
  int connections = 0;
  while (!stop_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    // Connections are handled in turn on this thread, so a delayed response also holds up the
    // clients after it.
    handle(fd, ++connections);
    ::close(fd);
  }
}

void HubStandIn::handle(int fd, int connection) {
  std::string head;
  char buf[4096];
  // The blank line that ends the head may be split between two reads, so the search covers all the
  // text gathered so far. A client that closes earlier gets no answer and is not recorded.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return;
    head.append(buf, static_cast<std::size_t>(got));
  }
  std::istringstream lines(head);
  std::string method, path, version;
  lines >> method >> path >> version;
  Request req;
  req.path = path;
  req.connection = connection;
  std::string line;
  // Reading the three words stops before the line's end; this takes the rest of the request line,
  // so the loop begins at the first header.
  std::getline(lines, line);
  // getline removes the "\n" but leaves the "\r", so the blank line after the headers reads as
  // "\r".
  while (std::getline(lines, line) && line != "\r") {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (name == "authorization") req.authorization = value;
  }
  Response resp;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer goes out, so a client that has its reply will find the request in
    // requests(). The response is copied under the lock, which leaves the table free during the
    // delay and the send.
    requests_.push_back(req);
    const auto it = responses_.find(path);
    if (it != responses_.end()) {
      resp = it->second;
    } else {
      resp.status = 404;
      resp.body = "Entry not found";
    }
  }
  if (resp.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resp.delay_ms));
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + (resp.status < 400 ? " OK" : " Error") + "\r\n";
  // A declared length of 100 with a body of 40 bytes makes the client see the connection close 60
  // bytes early. Zero counts as declared; a negative value means the body's own size.
  const auto length = resp.declared_length >= 0 ? static_cast<std::size_t>(resp.declared_length) : resp.body.size();
  out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += resp.body;
  (void)tovrel::test::send_all(fd, out);
}

}  // namespace tovrel::embed_test
