// GET and PATCH /config against the running daemon: the view of a fresh vault, the merge of
// patches into a file that also holds keys the typed sections do not know, the file's exact
// form and mode, refusals, concurrent patches, and a corrupted file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/temp_env.hpp"

namespace {

using nlohmann::json;
using tovrel::test::DaemonOptions;
using tovrel::test::HttpClient;
using tovrel::test::HttpReply;
using tovrel::test::TestDaemon;

const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
const std::string kBadRequestBody =
    json({{"error",
           {{"code", "bad_request"},
            {"message", "Invalid request body \u2014 expected valid JSON with correct Content-Type."}}}})
        .dump();

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A request body sent without any content type.
const std::vector<std::string> kNoContentType = {"Content-Type:"};

// A configuration holding a relay key and a model key, each with its address.
const std::string kStoredKeys = R"({
  "sync": {"enabled": true, "server_url": "http://127.0.0.1:9", "api_key": "relay-secret"},
  "digest": {"enabled": true, "llm": {"base_url": "http://127.0.0.1:10", "api_key": "digest-secret", "model": "m"}}
})";

class ConfigRoutes : public ::testing::Test {
 protected:
  // The vault directory, made before the daemon starts so a test can put a config.json in it.
  tovrel::testing::TempDir root;
  std::filesystem::path vault = root / "vault";
  std::filesystem::path config = vault / "config.json";

  void SetUp() override { std::filesystem::create_directories(vault); }
  std::unique_ptr<TestDaemon> start() {
    DaemonOptions o;
    o.vault = vault;
    auto d = std::make_unique<TestDaemon>(std::move(o));
    EXPECT_EQ(d->client()->get("/health").status, 200) << d->process().out() << d->process().err();
    return d;
  }
};

TEST_F(ConfigRoutes, FreshVaultAnswersTheDefaultsAndCreatesNoFile) {
  auto daemon = start();
  auto client = daemon->client();
  HttpClient& c = *client;
  const HttpReply r = c.get("/config");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"vault_path\":" + json(vault.string()).dump() +
                R"x(,"encryption":"SQLCipher AES-256 (SHA-256 key derivation)","version":"0.3.1",)x"
                R"x("context":{"default_budget":8192,"high_priority_reserve":0.6,"max_recent_turns":12,"max_tovrels":10},)x"
                R"x("schedule":{"decay_interval_hours":1,"consolidation_interval_hours":24,"auto_decay":true,"auto_consolidation":true,"keep_all":false},)x"
                R"x("embedding":{"model":"text-embedding-3-small","dimensions":1536,"enabled":false},)x"
                R"x("sync":{"enabled":false,"server_url":null,"api_key":null,"interval_secs":60,"vault_id":null,"name":null},)x"
                R"x("summarization":{"llm":null},"qem":{"warm_strength_min":0.3},)x"
                R"x("noise":{"ignored_sources":["ai-session","ai-tool"]},"digest":{"enabled":true,"llm":null}})x");
  EXPECT_FALSE(std::filesystem::exists(config));
}

TEST_F(ConfigRoutes, PatchesMergeIntoTheFileAndKeepWhatTheyDoNotKnow) {
  // Team keys, a pinned derivation version, and sections other parts of the system own.
  write_file(config, R"({
  "links": {"auto_infer": false, "max_links": 3},
  "sync": {"enabled": false, "api_key": "relay-secret", "enc_key_b64": "ZW5j", "hmac_key_b64": "aG1hYw==",
           "kdf_version": "v2", "server_url": "http://127.0.0.1:9"},
  "privacy": {"retention_days": 30}
})");
  ::chmod(config.c_str(), 0644);
  auto daemon = start();
  auto client = daemon->client();
  HttpClient& c = *client;

  struct Case {
    std::string name;
    std::string body;
    long status;
    json expect;  // members the reply view must hold (compared section by section), for a 200
  };
  const Case cases[] = {
      {"one section resets the members it does not give", R"({"context": {"default_budget": 4096}})", 200,
       {{"context", {{"default_budget", 4096}, {"high_priority_reserve", 0.6}, {"max_recent_turns", 12},
                     {"max_tovrels", 10}}}}},
      {"two sections", R"({"schedule": {"keep_all": true}, "noise": {"ignored_sources": []}})", 200,
       {{"schedule", {{"decay_interval_hours", 1}, {"consolidation_interval_hours", 24}, {"auto_decay", true},
                      {"auto_consolidation", true}, {"keep_all", true}}},
        {"noise", {{"ignored_sources", json::array()}}}}},
      {"the mask sent back keeps the stored key", R"({"sync": {"api_key": ")" + kMask + R"(", "name": "desk"}})", 200,
       {{"sync", {{"enabled", false}, {"server_url", "http://127.0.0.1:9"}, {"api_key", kMask}, {"interval_secs", 60},
                  {"vault_id", nullptr}, {"name", "desk"}}}}},
      {"a new digest model and key", R"({"digest": {"llm": {"model": "m", "api_key": "digest-secret"}}})", 200,
       {{"digest", {{"enabled", true}, {"llm", {{"base_url", ""}, {"api_key", kMask}, {"model", "m"}}}}}}},
      {"an unknown top-level member is ignored", R"({"links": {"auto_infer": true}, "privacy": null})", 200, json::object()},
      {"a section of the wrong type", R"({"context": "x"})", 422, nullptr},
      {"a member of the wrong type", R"({"sync": {"enabled": "yes"}})", 422, nullptr},
      {"null where a typed section member is required", R"({"qem": {"warm_strength_min": null}})", 422, nullptr},
      {"a negative count", R"({"context": {"max_tovrels": -1}})", 422, nullptr},
      {"a count too wide", R"({"schedule": {"decay_interval_hours": 4294967296}})", 422, nullptr},
      {"a member named twice", R"({"qem": {}, "qem": {}})", 422, nullptr},
      {"not JSON", R"({"context": )", 400, nullptr},
      {"text after the value", R"({} {})", 400, nullptr},
      // Nesting: 127 levels read (the body itself the first), one more is refused as syntax,
      // also inside a member the body does not declare.
      {"an unknown member nested to the limit", "{\"x\": " + nested_arrays(126) + "}", 200, json::object()},
      {"an unknown member nested past the limit", "{\"x\": " + nested_arrays(127) + "}", 400, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string before = read_file(config);
    const HttpReply r = c.send("PATCH", "/config", tc.body);
    ASSERT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    if (tc.status != 200) {
      EXPECT_EQ(r.body, kBadRequestBody);
      EXPECT_EQ(read_file(config), before) << "a refused patch leaves the file alone";
      continue;
    }
    const json view = r.json();
    for (const auto& [section, members] : tc.expect.items()) EXPECT_EQ(view[section], members) << section;
    // The reply is what a GET answers right after.
    EXPECT_EQ(c.get("/config").body, r.body);
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << "keys never leave in a reply";
  }
  const HttpReply no_type = c.send("PATCH", "/config", "{}", kNoContentType);
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(no_type.body, kBadRequestBody);

  // The file: declared order with two-space indent, the real keys, the members the typed
  // sections do not hold kept where they were (inside sync after its own members, other
  // sections after the eight), no final line feed; and readable by its owner alone.
  EXPECT_EQ(read_file(config), R"({
  "context": {
    "default_budget": 4096,
    "high_priority_reserve": 0.6,
    "max_recent_turns": 12,
    "max_tovrels": 10
  },
  "schedule": {
    "decay_interval_hours": 1,
    "consolidation_interval_hours": 24,
    "auto_decay": true,
    "auto_consolidation": true,
    "keep_all": true
  },
  "embedding": {
    "model": "text-embedding-3-small",
    "dimensions": 1536,
    "enabled": false
  },
  "sync": {
    "enabled": false,
    "server_url": "http://127.0.0.1:9",
    "api_key": "relay-secret",
    "interval_secs": 60,
    "vault_id": null,
    "name": "desk",
    "enc_key_b64": "ZW5j",
    "hmac_key_b64": "aG1hYw==",
    "kdf_version": "v2"
  },
  "summarization": {
    "llm": null
  },
  "qem": {
    "warm_strength_min": 0.3
  },
  "noise": {
    "ignored_sources": []
  },
  "digest": {
    "enabled": true,
    "llm": {
      "base_url": "",
      "api_key": "digest-secret",
      "model": "m"
    }
  },
  "links": {
    "auto_infer": false,
    "max_links": 3
  },
  "privacy": {
    "retention_days": 30
  }
})");
  EXPECT_EQ(mode_of(config), 0600u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(vault)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("config.json", 0) == 0 && name != "config.json") left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << "no temporary file stays behind: " << left.front();

  // A new key replaces the stored one; the empty text is a key too, shown as the mask.
  ASSERT_EQ(c.patch("/config", {{"sync", {{"api_key", "rotated"}}}}).status, 200);
  EXPECT_NE(read_file(config).find("\"api_key\": \"rotated\""), std::string::npos);
  const HttpReply emptied = c.patch("/config", {{"sync", {{"api_key", ""}}}});
  EXPECT_EQ(emptied.json()["sync"]["api_key"], kMask);
  EXPECT_NE(read_file(config).find("\"api_key\": \"\","), std::string::npos);
}

TEST_F(ConfigRoutes, AStoredKeyDoesNotFollowANewAddressUnlessGivenAgain) {
  const std::string& stored = kStoredKeys;
  auto daemon = start();
  auto client = daemon->client();
  HttpClient& c = *client;

  struct Case {
    std::string name;
    json body;
    json sync_key;    // the reply's sync.api_key: the mask while a key is stored, else null
    json digest_key;  // the same for digest.llm.api_key
  };
  const Case cases[] = {
      {"a new relay and the mask", {{"sync", {{"server_url", "http://127.0.0.1:19"}, {"api_key", kMask}}}}, nullptr,
       kMask},
      {"a new relay and no key", {{"sync", {{"server_url", "http://127.0.0.1:19"}}}}, nullptr, kMask},
      {"a new relay and the key itself",
       {{"sync", {{"server_url", "http://127.0.0.1:19"}, {"api_key", "relay-secret"}}}}, kMask, kMask},
      {"the same relay and the mask", {{"sync", {{"server_url", "http://127.0.0.1:9"}, {"api_key", kMask}}}}, kMask,
       kMask},
      {"a new model endpoint and the mask",
       {{"digest", {{"llm", {{"base_url", "http://127.0.0.1:20"}, {"api_key", kMask}}}}}}, kMask, nullptr},
      {"the same model endpoint and another model",
       {{"digest", {{"llm", {{"base_url", "http://127.0.0.1:10"}, {"model", "m2"}}}}}}, kMask, kMask},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write_file(config, stored);
    const HttpReply r = c.patch("/config", tc.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["sync"]["api_key"], tc.sync_key);
    EXPECT_EQ(r.json()["digest"]["llm"]["api_key"], tc.digest_key);
    EXPECT_EQ(c.get("/config").body, r.body);
    // A dropped key is gone from the file too, so the next start sends it nowhere.
    const json file = json::parse(read_file(config));
    EXPECT_EQ(file["sync"]["api_key"], tc.sync_key.is_null() ? json(nullptr) : json("relay-secret"));
    EXPECT_EQ(file["digest"]["llm"]["api_key"], tc.digest_key.is_null() ? json(nullptr) : json("digest-secret"));
  }
}

// A key goes out as "Authorization: Bearer <key>". One that a header cannot carry is refused
// with the setting named, and the stored file stays as it was; a line break pasted after a key
// is not part of it.
TEST_F(ConfigRoutes, AKeyIsReadAsARequestCanCarryIt) {
  const std::string& stored = kStoredKeys;
  auto daemon = start();
  auto client = daemon->client();
  struct Case {
    std::string name;
    json body;
    std::string refusal;  // the start of the 400's message; empty: taken
    std::string sync_key;    // the file's keys afterwards
    std::string digest_key;
  };
  const std::string cannot_carry = " holds a character that an HTTP header cannot carry";
  const Case cases[] = {
      {"a relay key with a header of its own", {{"sync", {{"api_key", "k\r\nX-Injected: 1"}}}},
       "sync.api_key" + cannot_carry, "relay-secret", "digest-secret"},
      {"a relay key with a NUL", {{"sync", {{"api_key", std::string("k\0x", 3)}}}}, "sync.api_key" + cannot_carry,
       "relay-secret", "digest-secret"},
      {"a model key with a line break inside", {{"digest", {{"llm", {{"api_key", "k\nX-Injected: 1"}}}}}},
       "digest.llm.api_key" + cannot_carry, "relay-secret", "digest-secret"},
      {"a model key beyond ASCII", {{"digest", {{"llm", {{"api_key", "cl\u00e9"}}}}}},
       "digest.llm.api_key" + cannot_carry, "relay-secret", "digest-secret"},
      {"a relay key pasted with its line break", {{"sync", {{"api_key", " rotated-key\r\n"}}}}, "", "rotated-key",
       "digest-secret"},
      {"a model key pasted with its line break", {{"digest", {{"llm", {{"api_key", "rotated-model-key\n"}}}}}}, "",
       "relay-secret", "rotated-model-key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write_file(config, stored);
    const HttpReply r = client->patch("/config", tc.body);
    if (tc.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      ASSERT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json()["error"]["code"], "bad_request");
      EXPECT_TRUE(r.json()["error"]["message"].get<std::string>().starts_with(tc.refusal)) << r.body;
      EXPECT_EQ(r.body.find("Injected"), std::string::npos) << "the key is not quoted";
      EXPECT_EQ(read_file(config), stored);
    }
    const json file = json::parse(read_file(config));
    EXPECT_EQ(file["sync"]["api_key"], tc.sync_key);
    EXPECT_EQ(file["digest"]["llm"]["api_key"], tc.digest_key);
  }
}

TEST_F(ConfigRoutes, ConcurrentPatchesOfDifferentMembersAllLand) {
  auto daemon = start();
  // Every member a patch can change without touching another patch's member.
  auto bodies = [](int round) {
    const std::string n = std::to_string(round);
    return std::vector<json>{
        {{"context", {{"max_tovrels", 100 + round}}}},
        {{"schedule", {{"decay_interval_hours", 2 + round}}}},
        {{"embedding", {{"model", "model-" + n}}}},
        {{"summarization", {{"llm", "ollama:m" + n}}}},
        {{"qem", {{"warm_strength_min", 0.5}}}},
        {{"noise", {{"ignored_sources", {"chat-" + n}}}}},
        {{"sync", {{"enabled", round % 2 == 0}}}},
        // A new address keeps a key only when the same patch gives it.
        {{"sync", {{"server_url", "http://127.0.0.1:" + n}, {"api_key", "key-" + n}}}},
        {{"sync", {{"interval_secs", 1000 + round}}}},
        {{"sync", {{"vault_id", "vault-" + n}}}},
        {{"sync", {{"name", "name-" + n}}}},
        {{"digest", {{"enabled", round % 2 == 0}}}},
        {{"digest", {{"llm", {{"base_url", "http://127.0.0.1:" + n}, {"api_key", "digest-key-" + n}}}}}},
        {{"digest", {{"llm", {{"model", "digest-" + n}}}}}},
    };
  };
  for (int round = 1; round <= 3; ++round) {
    const auto patches = bodies(round);
    std::vector<long> statuses(patches.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < patches.size(); ++i) {
      threads.emplace_back([&, i] {
        auto client = daemon->client();
  HttpClient& c = *client;
        statuses[i] = c.patch("/config", patches[i]).status;
      });
    }
    for (auto& t : threads) t.join();
    for (long s : statuses) ASSERT_EQ(s, 200);

    const json file = json::parse(read_file(config));
    const std::string n = std::to_string(round);
    EXPECT_EQ(file["context"]["max_tovrels"], 100 + round);
    EXPECT_EQ(file["schedule"]["decay_interval_hours"], 2 + round);
    EXPECT_EQ(file["embedding"]["model"], "model-" + n);
    EXPECT_EQ(file["summarization"]["llm"], "ollama:m" + n);
    EXPECT_EQ(file["qem"]["warm_strength_min"], 0.5);
    EXPECT_EQ(file["noise"]["ignored_sources"], json({"chat-" + n}));
    EXPECT_EQ(file["sync"],
              json({{"enabled", round % 2 == 0}, {"server_url", "http://127.0.0.1:" + n}, {"api_key", "key-" + n},
                    {"interval_secs", 1000 + round}, {"vault_id", "vault-" + n}, {"name", "name-" + n}}));
    EXPECT_EQ(file["digest"], json({{"enabled", round % 2 == 0},
                                    {"llm",
                                     {{"base_url", "http://127.0.0.1:" + n},
                                      {"api_key", "digest-key-" + n},
                                      {"model", "digest-" + n}}}}));
  }
}

TEST_F(ConfigRoutes, CorruptedFileIsReportedByKindAndPlaceOnly) {
  // A secret sits in the file and in a repeated member's name; neither may be echoed.
  const std::string secret = "sk-live-4242";
  const std::string texts[] = {
      R"({"sync": {"api_key": ")" + secret + R"(")",
      R"({"links": {")" + secret + R"(": 1, ")" + secret + R"(": 2}})",
  };
  const std::string endings[] = {"EOF while parsing an object at line 1 column 36",
                                 "duplicate field at line 1 column 31"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(texts[i]);
    write_file(config, texts[i]);
    auto daemon = start();
    auto client = daemon->client();
  HttpClient& c = *client;

    const HttpReply got = c.get("/config");
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, R"({"error":{"code":"internal_error","message":"Failed to load configuration"}})");

    const HttpReply patched = c.patch("/config", {{"qem", {{"warm_strength_min", 0.5}}}});
    EXPECT_EQ(patched.status, 500);
    EXPECT_EQ(patched.header("content-type"), "application/json");
    const std::string text = "Config at " + config.string() + " is corrupted (invalid JSON): " + endings[i];
    EXPECT_EQ(patched.body, json({{"error", text}}).dump());
    EXPECT_EQ(read_file(config), texts[i]) << "nothing is written after a failed load";

    // The log line may reach the pipe a little after the reply.
    auto& process = daemon->process();
    EXPECT_TRUE(process.wait_for_stdout(text, std::chrono::seconds(60)) ||
                process.wait_for_stderr(text, std::chrono::seconds(1)))
        << "logged: " << process.out() << process.err();
    EXPECT_EQ((process.out() + process.err()).find(secret), std::string::npos) << process.out() << process.err();
  }
}

}  // namespace
