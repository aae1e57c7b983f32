#pragma once
// Helpers of the embedder tests: temporary directories, fixture scripts, a local model-hub
// stand-in and a log capture.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::embed_test {

std::filesystem::path fixtures_dir();
std::filesystem::path tokenizers_package_dir();
std::string python();  // the system python with numpy

// A fresh directory under the system temp directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string quote_arg(const std::string& s);
// Runs a shell command and returns its standard output; `status` gets the exit status.
std::string run_command(const std::string& command, int* status);
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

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
    std::string path;
    std::string authorization;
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
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Response> responses_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 on which nothing listens.
int unused_port();

// Captures log lines (colour off, filter "info") while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Index of the first line containing `text` at or after `from`, or -1.
  int find(const std::string& text, int from = 0) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets an environment variable for the life of the object, restoring the old state after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace tovrel::embed_test
