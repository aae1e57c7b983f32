#pragma once
// Helpers of the embedder tests: fixture scripts and a local model-hub stand-in. Temporary
// directories, environment overrides, log capture and file reads are the shared ones of
// temp_env.hpp.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_env.hpp"

namespace tovrel::embed_test {

using testing::LogCapture;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

std::filesystem::path fixtures_dir();
std::filesystem::path tokenizers_package_dir();
std::string python();  // the system python with numpy
std::string node();    // node from PATH

// Runs a fixture script's interpreter with these arguments (no shell) and returns its standard
// output; `status` gets the exit status (-1 when it did not end in time).
std::string run_fixture(const std::string& program, std::vector<std::string> args, int* status);

// Generates a random BERT model directory (see fixtures/make_tiny_bert.py); `args` are the
// script's options. Fails the calling test through gtest when the script fails.
void make_model(const std::filesystem::path& dir, const std::string& args = "");

// Mean embeddings from the numpy reference for (ids, mask) inputs.
std::vector<std::vector<double>> reference_embeddings(
    const std::filesystem::path& model_dir,
    const std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>& inputs);

// Encodings of texts by the reference tokenizer (ids and attention mask, no special tokens).
std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> reference_encodings(
    const std::filesystem::path& tokenizer_json, const std::vector<std::string>& texts);

// A model hub on 127.0.0.1 with an ephemeral port: answers GET requests from a table of
// paths, 404 for anything else, and records every request.
class HubStandIn {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;               // wait before answering
    long declared_length = -1;      // a Content-Length other than the body's: a cut transfer

    static Response with_body(int status, std::string body) {
      Response r;
      r.status = status;
      r.body = std::move(body);
      return r;
    }
  };
  struct Request {
    std::string path;  // the request target; host:port for a CONNECT, as a proxy sees it
    std::string authorization;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  };

  HubStandIn();
  ~HubStandIn();
  HubStandIn(const HubStandIn&) = delete;
  HubStandIn& operator=(const HubStandIn&) = delete;

  std::string url() const;
  void set(const std::string& path, Response response);
  // Serves the three files of a model directory under /<repo>/resolve/main/.
  void serve_model(const std::string& repo, const std::filesystem::path& dir);
  std::vector<Request> requests() const;

 private:
  void run();
  void handle(int fd, int connection);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Response> responses_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace tovrel::embed_test
