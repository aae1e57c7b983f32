// The embedder end to end: model files under the vault directory, download from a local hub
// stand-in, load errors, the retry window, one load for overlapping first calls, and the
// embedding itself against the reference tokenizer and the numpy forward pass.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/embed_test_support.hpp"
#include "support/process.hpp"
#include "tovrel-embed/embedder.hpp"

namespace tovrel::embed_test {
namespace {

const std::string kRepo = "sentence-transformers/all-MiniLM-L6-v2";

class EmbedderTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Later tests share this directory, so they must treat
  // it as read-only and damage only copies; a change here would leak into the tests that follow.
  static void SetUpTestSuite() {
    source_ = new TempDir();
    ASSERT_NO_FATAL_FAILURE(make_model(source_->path(), "--seed 11 --layers 2 --intermediate 256"));
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }

  void SetUp() override {
    home_env_.emplace("HOME", home_.path().c_str());
    endpoint_env_.emplace("HF_ENDPOINT", hub_.url().c_str());
    // Together with the unset http_proxy below, this keeps a proxy configured on the developer's
    // machine from intercepting requests to the loopback hub.
    no_proxy_env_.emplace("NO_PROXY", "127.0.0.1,localhost");
    proxy_env_.emplace("http_proxy", std::nullopt);
  }

  // The repository name contains a slash, so it adds two directory levels below models, which is
  // why callers use create_directories.
  std::filesystem::path model_dir() const { return vault_.path() / ".tovrel/models" / kRepo; }
  static std::filesystem::path source() { return source_->path(); }

  // Copies just the named files, so a test can leave one out to force a download or write its own
  // damaged version beside the good ones.
  void place(std::initializer_list<const char*> names) {
    std::filesystem::create_directories(model_dir());
    for (const char* name : names)
      std::filesystem::copy_file(source() / name, model_dir() / name,
                                 std::filesystem::copy_options::overwrite_existing);
  }

  // The lambda captures the fixture and reads now_s_ on every call, so a test moves time by
  // assigning a number instead of sleeping. An embedder using this clock must not outlive the
  // fixture.
  Embedder::Clock test_clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s_.load())); };
  }

  static TempDir* source_;
  TempDir vault_, home_;
  HubStandIn hub_;
  LogCapture log_;
  // Seconds reported by test_clock(). Starting at 1000 leaves room to step backwards as well, as
  // the retry test does with 990.
  std::atomic<long> now_s_{1000};
  // Declared after home_ and hub_, so these are destroyed first and the overrides end while the
  // directory and hub they name still exist.
  std::optional<ScopedEnv> home_env_, endpoint_env_, no_proxy_env_, proxy_env_;
};
TempDir* EmbedderTest::source_ = nullptr;

// Returns the largest absolute difference between matching elements. A size mismatch is recorded
// as a failure without stopping the test, so the loop runs to the shorter length to stay within
// both vectors.
double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// Repeats "project memory memory" up to the given word count, then adds the tail. Each word yields
// at least one word piece, so with 300 words the tail starts beyond piece 256 and two texts
// differing only in their tail must embed identically.
std::string long_text(std::size_t words, const std::string& tail) {
  std::string t;
  for (std::size_t i = 0; i < words; ++i) t += (i % 3 ? "memory " : "project ");
  return t + tail;
}

TEST_F(EmbedderTest, EmbedsFromTheVaultModelDirectoryWithoutNetwork) {
  place({"config.json", "tokenizer.json", "model.safetensors"});
  Embedder embedder(vault_.path());
  EXPECT_EQ(embedder.dimensions(), 384u);
  EXPECT_EQ(embedder.model_id(), "sentence-transformers/all-MiniLM-L6-v2");

  const std::vector<std::string> texts = {
      "The user prefers dark mode.", "Remember the project deadline on Friday!", "Café 中文 résumé",
      long_text(300, "first"),  // more than 256 word pieces: only the first 256 count
  };
  auto encodings = reference_encodings(source() / "tokenizer.json", texts);
  ASSERT_EQ(encodings.size(), texts.size());
  // The reference tokenizer returns the full length, so its two parallel lists are cut by hand to
  // match the embedder's limit. The check proves that the cut has an effect; without it the long
  // text might not test truncation. The cut keeps a plain prefix and puts nothing back at the end.
  ASSERT_GT(encodings[3].first.size(), 256u);
  encodings[3].first.resize(256);
  encodings[3].second.resize(256);
  const auto reference = reference_embeddings(source(), encodings);
  ASSERT_EQ(reference.size(), texts.size());

  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto v = embedder.embed(texts[i]);
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->size(), 384u);
    // The reference comes from a separate implementation whose rounding differs, so a small
    // tolerance is needed here, while two results of the same embedder are compared exactly below.
    EXPECT_LT(max_diff(*v, reference[i]), 1e-4) << texts[i].substr(0, 40);
  }
  // Two texts that agree in their first 256 word pieces have the same embedding.
  EXPECT_EQ(*embedder.embed(long_text(300, "first")), *embedder.embed(long_text(300, "second thoughts")));

  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(log_.find("Downloading embedding model"), -1);
  // find() gives the index of the matching line, or -1 if there is none. The last check of this
  // test searches from one past this index, so it can match only a second load.
  const int loaded = log_.find("Embedding model loaded");
  ASSERT_GE(loaded, 0);
  const std::string line = log_.lines()[static_cast<std::size_t>(loaded)];
  EXPECT_NE(line.find("quelm_tovrel::embed"), std::string::npos) << line;
  EXPECT_NE(line.find("dims=384"), std::string::npos) << line;
  EXPECT_NE(line.find("model=sentence-transformers/all-MiniLM-L6-v2"), std::string::npos) << line;
  EXPECT_EQ(log_.find("Embedding model loaded", loaded + 1), -1) << "loaded twice";
}

TEST_F(EmbedderTest, TextWithoutTokensIsAnErrorNotNaN) {
  place({"config.json", "tokenizer.json", "model.safetensors"});
  Embedder embedder(vault_.path());
  // Empty text, bare whitespace and control characters all leave nothing to average, and a mean
  // over zero positions would be 0/0. The error belongs to the text alone: it starts no retry
  // window, so the next call must succeed.
  for (const char* text : {"", "   \t\n  ", "\x01\x02"}) {
    auto v = embedder.embed(text);
    ASSERT_FALSE(v) << "got a vector for " << nlohmann::json(text).dump();
    EXPECT_EQ(v.error(), "Tokenization failed: the text has no tokens");
  }
  EXPECT_TRUE(embedder.embed("hello world")) << "the model stays usable";
}

// With padding declared in tokenizer.json the padded positions are averaged too, as declared.
TEST_F(EmbedderTest, DeclaredPaddingIsAveragedAndEmptyTextPadsToAVector) {
  TempDir padded;
  ASSERT_NO_FATAL_FAILURE(make_model(padded.path(), "--seed 12 --layers 1 --intermediate 128 --pad-fixed 16"));
  std::filesystem::create_directories(model_dir());
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    std::filesystem::copy_file(padded.path() / name, model_dir() / name);
  Embedder embedder(vault_.path());
  // The empty text becomes 16 padding positions, so its average is defined and embed succeeds,
  // unlike with the unpadded model in the test above.
  const std::vector<std::string> texts = {"hello world", ""};
  const auto encodings = reference_encodings(padded.path() / "tokenizer.json", texts);
  ASSERT_EQ(encodings.size(), 2u);
  // "hello world" has far fewer than 16 word pieces, so this length shows that the generated
  // tokenizer file really declares padding.
  EXPECT_EQ(encodings[0].first.size(), 16u);
  const auto reference = reference_embeddings(padded.path(), encodings);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto v = embedder.embed(texts[i]);
    ASSERT_TRUE(v) << v.error();
    EXPECT_LT(max_diff(*v, reference[i]), 1e-4);
  }
}

TEST_F(EmbedderTest, DownloadsAllThreeFilesWhenOneIsMissing) {
  // One missing file makes the embedder fetch the whole set: these two are present, yet the
  // request list below still starts with them.
  place({"config.json", "tokenizer.json"});
  hub_.serve_model(kRepo, source());
  // The weights come through a redirect, as from the hub's content store.
  auto weights = HubStandIn::Response{};
  weights.status = 302;
  // A relative target resolves against the hub's own address, so the origin stays the same and the
  // redirect is followed.
  weights.headers.push_back({"Location", "/cdn/blob/model.safetensors"});
  weights.headers.push_back({"X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567"});
  hub_.set("/" + kRepo + "/resolve/main/model.safetensors", weights);
  hub_.set("/cdn/blob/model.safetensors", HubStandIn::Response::with_body(200, read_text(source() / "model.safetensors")));
  std::filesystem::create_directories(home_.path() / ".cache/huggingface");
  // The spaces and newline around the token must be trimmed, because the expected Authorization
  // header below has none.
  write_text(home_.path() / ".cache/huggingface/token", "  hf_secret_token \n");

  Embedder embedder(vault_.path());
  auto v = embedder.embed("hello world");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->size(), 384u);

  const auto reqs = hub_.requests();
  // Three repository files plus the redirect target, in a fixed order with the weights last. The
  // token check below covers the first three requests.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/" + kRepo + "/resolve/main/config.json");
  EXPECT_EQ(reqs[1].path, "/" + kRepo + "/resolve/main/tokenizer.json");
  EXPECT_EQ(reqs[2].path, "/" + kRepo + "/resolve/main/model.safetensors");
  EXPECT_EQ(reqs[3].path, "/cdn/blob/model.safetensors");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].authorization, "Bearer hf_secret_token");

  const int downloading = log_.find("Downloading embedding model");
  const int downloaded = log_.find("Model files downloaded successfully");
  const int loaded = log_.find("Embedding model loaded");
  ASSERT_GE(downloading, 0);
  EXPECT_GT(downloaded, downloading);
  EXPECT_GT(loaded, downloaded);
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("hf_secret_token"), std::string::npos) << line;

  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    EXPECT_EQ(read_text(model_dir() / name), read_text(source() / name)) << name;
  for (const auto& entry : std::filesystem::directory_iterator(model_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

  // The hub client's cache answers without the network: with the model directory emptied and
  // the hub gone, a new embedder still loads.
  std::filesystem::remove_all(model_dir());
  // Overrides the fixture's endpoint with a port where nothing listens. A request would fail
  // there, so a successful load must come from the cache under the home directory, which
  // remove_all did not touch.
  ScopedEnv dead("HF_ENDPOINT", ("http://127.0.0.1:" + std::to_string(tovrel::test::free_port())).c_str());
  Embedder again(vault_.path());
  auto w = again.embed("hello world");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, *v);
}

TEST_F(EmbedderTest, FailedDownloadHoldsTheRetryWindowThenTriesAgain) {
  Embedder embedder(vault_.path(), test_clock());
  // Nothing has been served yet, so the hub answers 404 for config.json. Only the call that makes
  // the attempt returns this detailed cause; calls inside the window get the short pending
  // message.
  auto first = embedder.embed("hello");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("Failed to download config.json: ")) << first.error();
  EXPECT_NE(first.error().find("404"), std::string::npos) << first.error();
  const int download_warn = log_.find("Failed to download model; embeddings disabled");
  const int init_warn = log_.find("Embedder init failed; retrying in 60s");
  ASSERT_GE(download_warn, 0);
  EXPECT_GT(init_warn, download_warn);
  EXPECT_NE(log_.lines()[static_cast<std::size_t>(init_warn)].find("Failed to download config.json: "),
            std::string::npos);
  // The download stops at the first file that fails, so one attempt costs one request here. The
  // later request counts rely on this.
  EXPECT_EQ(hub_.requests().size(), 1u);

  const auto lines_before = log_.lines().size();
  for (long later : {0L, 30L, 59L}) {
    now_s_ = 1000 + later;
    auto again = embedder.embed("hello");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "embedder unavailable (retry pending)");
  }
  now_s_ = 990;  // a clock reading before the failure counts as inside the window
  EXPECT_EQ(embedder.embed("hello").error(), "embedder unavailable (retry pending)");
  EXPECT_EQ(log_.lines().size(), lines_before) << "calls inside the window log nothing";
  EXPECT_EQ(hub_.requests().size(), 1u) << "calls inside the window try nothing";

  now_s_ = 1060;  // exactly 60 seconds: a new attempt
  EXPECT_TRUE(embedder.embed("hello").error().starts_with("Failed to download config.json: "));
  EXPECT_EQ(hub_.requests().size(), 2u);

  hub_.serve_model(kRepo, source());
  // The failed attempt at 1060 started a new window, so 1119 is 59 seconds into it and still
  // refused, although the hub now has the files. At 1120 the full 60 seconds have passed and the
  // load goes ahead.
  now_s_ = 1119;
  EXPECT_EQ(embedder.embed("hello").error(), "embedder unavailable (retry pending)");
  now_s_ = 1120;
  auto ok = embedder.embed("hello");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 384u);
}

// Here the connection itself fails instead of returning a 404, but the caller sees the same error
// prefix and the log the same warning.
TEST_F(EmbedderTest, UnreachableHubFailsTheFirstFile) {
  ScopedEnv dead("HF_ENDPOINT", ("http://127.0.0.1:" + std::to_string(tovrel::test::free_port())).c_str());
  Embedder embedder(vault_.path());
  auto v = embedder.embed("hello");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("Failed to download config.json: ")) << v.error();
  EXPECT_GE(log_.find("Failed to download model; embeddings disabled"), 0);
}

// A transfer cut short or a file the hub lacks leaves no partial file behind; files already
// placed stay, whole.
TEST_F(EmbedderTest, FailedTransfersLeaveNoPartialFiles) {
  hub_.serve_model(kRepo, source());
  auto cut = HubStandIn::Response::with_body(200, read_text(source() / "model.safetensors").substr(0, 1000));
  // The body holds 1000 bytes but announces 1,000,000, so the client has to notice the shortfall
  // by length and not take the end of the stream for success.
  cut.declared_length = 1'000'000;
  hub_.set("/" + kRepo + "/resolve/main/model.safetensors", cut);
  Embedder embedder(vault_.path());
  auto v = embedder.embed("hello");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("Failed to download model.safetensors: ")) << v.error();
  EXPECT_EQ(read_text(model_dir() / "config.json"), read_text(source() / "config.json"));
  EXPECT_EQ(read_text(model_dir() / "tokenizer.json"), read_text(source() / "tokenizer.json"));
  EXPECT_FALSE(std::filesystem::exists(model_dir() / "model.safetensors"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(vault_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  // The hub cache lives under the home directory. A truncated file left there under its final name
  // could be picked up as complete by a later load, since the cache answers without the network.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_NE(entry.path().filename(), "model.safetensors") << "partial file in the hub cache";
  }
}

// The hub may move a file within its own origin (above), never to another one: another port
// of this machine could be the daemon's own API, and it gets neither a request nor the token.
TEST_F(EmbedderTest, ARedirectToAnotherOriginIsRefused) {
  // Same host, different port, which already makes it another origin. It serves the full model, so
  // following the redirect would succeed, and a failure can only come from the refusal.
  HubStandIn elsewhere;
  elsewhere.serve_model(kRepo, source());
  hub_.serve_model(kRepo, source());
  HubStandIn::Response moved;
  moved.status = 302;
  moved.headers.push_back({"Location", elsewhere.url() + "/" + kRepo + "/resolve/main/model.safetensors"});
  hub_.set("/" + kRepo + "/resolve/main/model.safetensors", moved);
  std::filesystem::create_directories(home_.path() / ".cache/huggingface");
  write_text(home_.path() / ".cache/huggingface/token", "hf_secret_token");

  Embedder embedder(vault_.path());
  auto v = embedder.embed("hello");
  ASSERT_FALSE(v);
  // The whole message is compared: it names the refused origin without its path, then the URL that
  // was first requested.
  EXPECT_EQ(v.error(), "Failed to download model.safetensors: refused a redirect to another origin (" +
                           elsewhere.url() + ") (" + hub_.url() + "/" + kRepo + "/resolve/main/model.safetensors)");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(model_dir() / "model.safetensors"));
}

TEST_F(EmbedderTest, DamagedFilesFailTheirStepAndAreNotDownloadedAgain) {
  struct Case {
    const char* file;
    std::string content;
    std::string prefix;
  };
  nlohmann::json wide = nlohmann::json::parse(read_text(source() / "config.json"));
  // Still valid JSON, so parsing passes and the mismatch with the model's 384 dimensions surfaces
  // one step later, when the model is created.
  wide["hidden_size"] = 768;
  const Case cases[] = {
      {"config.json", "{ \"hidden_size\": ", "Failed to parse config.json: "},
      {"config.json", wide.dump(), "Failed to create BERT model: "},
      {"tokenizer.json", "not json", "Failed to load tokenizer: "},
      {"tokenizer.json",
       R"({"normalizer":{"type":"Precompiled"},"model":{"type":"WordPiece","vocab":{}}})",
       "Failed to load tokenizer: unsupported normalizer type \"Precompiled\""},
      {"model.safetensors", read_text(source() / "model.safetensors").substr(0, 5000),
       "Failed to load model weights: "},
  };
  // A fresh vault and embedder per case are needed because a failed load opens the retry window,
  // which would hide the next error behind the pending message. With one damaged file per vault,
  // the prefix shows which step failed.
  for (const auto& c : cases) {
    TempDir vault;
    const auto dir = vault.path() / ".tovrel/models" / kRepo;
    std::filesystem::create_directories(dir);
    for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
      std::filesystem::copy_file(source() / name, dir / name);
    write_text(dir / c.file, c.content);
    Embedder embedder(vault.path());
    auto v = embedder.embed("hello");
    ASSERT_FALSE(v) << c.prefix;
    EXPECT_TRUE(v.error().starts_with(c.prefix)) << v.error();
  }
  // A damaged file still counts as present, so no download is attempted to replace it.
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(log_.find("Downloading embedding model"), -1);
}

TEST_F(EmbedderTest, OverlappingFirstCallsShareOneLoad) {
  hub_.serve_model(kRepo, source());
  auto slow = HubStandIn::Response::with_body(200, read_text(source() / "config.json"));
  // Holds the first download open long enough for the other threads to call embed while the load
  // is still running.
  slow.delay_ms = 300;
  slow.headers.push_back({"X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567"});
  hub_.set("/" + kRepo + "/resolve/main/config.json", slow);
  Embedder embedder(vault_.path());
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element. No lock is needed, as results are read after the joins.
  std::vector<std::expected<std::vector<double>, std::string>> results(4);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = embedder.embed("hello world"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *results[0]);
  }
  // One request per file; four separate loads could have made up to twelve.
  EXPECT_EQ(hub_.requests().size(), 3u) << "one download";
  int loads = 0;
  for (const auto& line : log_.lines()) loads += line.find("Embedding model loaded") != std::string::npos;
  EXPECT_EQ(loads, 1);
}

TEST_F(EmbedderTest, ATokenizerErrorLeavesTheModelLoaded) {
  place({"config.json", "model.safetensors"});
  auto tok = nlohmann::json::parse(read_text(source() / "tokenizer.json"));
  // The tokenizer still loads without this entry. It is needed only when a word is not in the
  // vocabulary, as with the euro sign below, so one text fails while an ordinary one works right
  // after it, with no retry window between them.
  tok["model"]["vocab"].erase("[UNK]");
  write_text(model_dir() / "tokenizer.json", tok.dump());
  Embedder embedder(vault_.path());
  auto bad = embedder.embed("hello €uro");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Tokenization failed: WordPiece error: Missing [UNK] token from the vocabulary");
  auto good = embedder.embed("hello world");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->size(), 384u);
}

// Uses no fixture, so each block sets the variables it depends on, and its braces end those
// overrides before the next block. A given vault path wins over HOME.
TEST(EmbeddingModelDir, FallsBackToTheHomeDirectory) {
  const std::string tail = "/.tovrel/models/sentence-transformers/all-MiniLM-L6-v2";
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(embedding_model_dir(std::nullopt, kEmbeddingModelId)->string(), "/home/u" + tail);
    EXPECT_EQ(embedding_model_dir(std::filesystem::path("/v"), kEmbeddingModelId)->string(), "/v" + tail);
  }
  {
    // Without HOME, the Windows pair is joined as drive plus path: "C:" and "\Users\a" give
    // "C:\Users\a".
    ScopedEnv home("HOME", std::nullopt), drive("HOMEDRIVE", "C:"), path("HOMEPATH", "\\Users\\a");
    EXPECT_EQ(embedding_model_dir(std::nullopt, kEmbeddingModelId)->string(), "C:\\Users\\a" + tail);
  }
  {
    ScopedEnv home("HOME", std::nullopt), drive("HOMEDRIVE", std::nullopt), path("HOMEPATH", std::nullopt);
    LogCapture log;
    // Construction succeeds even with no home directory to find; the problem is reported by the
    // first embed call and logged like any other failed load.
    Embedder embedder(std::nullopt);
    auto v = embedder.embed("hello");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "Cannot determine home directory for model cache");
    EXPECT_GE(log.find("Embedder init failed; retrying in 60s"), 0);
  }
}

}  // namespace
}  // namespace tovrel::embed_test
