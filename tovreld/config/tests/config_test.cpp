/*
 * Checks how a configuration is written to its file, read back, rewritten over an existing file
 * and received as a patch body. The load tests compare a whole parsed configuration with a default
 * one changed by a small function, so a member that moves by accident fails as well. The refusal
 * tests fix parts of the error text and require that a secret in the file stays out of it. The
 * write tests compare complete files with goldens and look at the file mode. The patch body tests
 * stop at parsing: which members count as absent, cleared or given, and whether a refusal is of
 * syntax or of data.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_env.hpp"

namespace {

using tovrel::PersistedConfig;
using tovrel::testing::read_text;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;

// The file is looked up under TOVREL_SOURCE_DIR, so a change to the written form needs the same
// change in the golden kept beside these tests.
std::string golden(const std::string& name) {
  return read_text(std::filesystem::path(TOVREL_SOURCE_DIR) / "tovreld" / "config" / "tests" / "golden" / name);
}

// A depth of 2 gives "[[]]". The object that the callers wrap around it adds one more level, so
// 126 here makes 127 in all.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A configuration where every member differs from its default.
PersistedConfig everything_set() {
  PersistedConfig c;
  // A whole number in a floating member shows whether the writer keeps the ".0".
  c.context = {4096, 1.0, 3, 0};
  // 4294967295 is 2^32 - 1, the largest value a 32-bit member can hold.
  c.schedule = {0, 4294967295u, false, false, true};
  // The model mixes a two-byte UTF-8 letter, a quote, a slash and a control character, which the
  // written form treats in different ways.
  c.embedding = {"m\u00e9\"/\x01", 384, true};
  // The interval is 2^64 - 1. A double cannot hold it exactly, so a reader or writer that went
  // through floating point would change it.
  c.sync = {true, "http://127.0.0.1:9", "relay-key", 18446744073709551615ull, "v1d", "laptop"};
  c.summarization.llm = "ollama:llama3";
  c.qem.warm_strength_min = 1e-7;
  // An empty list is not the default here, so it must be written as [] and must not be read back
  // as the default sources.
  c.noise.ignored_sources = {};
  // A model with no key covers the null form of an optional member inside a given object.
  c.digest = {false, tovrel::DigestLlmConfig{"http://127.0.0.1:11434", std::nullopt, "qwen"}};
  return c;
}

TEST(ConfigFile, DefaultFileFormMatchesGolden) {
  EXPECT_EQ(tovrel::config_file_form(PersistedConfig{}), golden("default_config.json"));
}

// The round trip proves that no value is lost, but it would accept any equivalent spelling. The
// text searches after the loop therefore fix the spelling of the numbers, the empty list, the
// escapes and the null.
TEST(ConfigFile, WrittenFormReadsBackUnchanged) {
  for (const PersistedConfig& c : {PersistedConfig{}, everything_set()}) {
    auto text = tovrel::config_file_form(c);
    auto back = tovrel::parse_persisted_config(text);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(*back, c) << text;
  }
  auto text = tovrel::config_file_form(everything_set());
  EXPECT_NE(text.find(R"("high_priority_reserve": 1.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("warm_strength_min": 1e-7)"), std::string::npos);
  EXPECT_NE(text.find(R"("ignored_sources": [])"), std::string::npos);
  EXPECT_NE(text.find("\"model\": \"m\u00e9\\\"/\\u0001\""), std::string::npos);  // UTF-8 kept, control escaped
  EXPECT_NE(text.find(R"("api_key": null,)"), std::string::npos);
}

// Loading treats a missing file as a default configuration, not as an error, and must leave the
// directory as it was.
TEST(ConfigLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  auto c = tovrel::load_persisted_config(dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, PersistedConfig{});
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
  // A vault directory that does not exist either.
  EXPECT_TRUE(tovrel::load_persisted_config(dir / "none"));
}

TEST(ConfigLoad, AcceptedForms) {
  struct Case {
    const char* text;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*adjust)(PersistedConfig&);
  };
  // A section may also be an array that gives its members by position: [true, "u"] sets enabled
  // and then server_url of sync, and the members left out keep their defaults. Floating members
  // take integers and exponents, so -2e3 becomes -2000, with no range applied. Unknown members are
  // skipped whatever their type or depth, and names are matched by case, so "Enabled": 7 is
  // unknown rather than a wrong type.
  const Case cases[] = {
      {"{}", [](PersistedConfig&) {}},
      {" \t\r\n{\"links\": {\"auto_infer\": false}, \"privacy\": {\"retention_days\": 30}}\n", [](PersistedConfig&) {}},
      {R"({"sync": {"api_key": null}})", [](PersistedConfig&) {}},
      {R"({"sync": []})", [](PersistedConfig&) {}},
      {R"({"sync": [true, "u"]})", [](PersistedConfig& c) { c.sync.enabled = true; c.sync.server_url = "u"; }},
      {R"({"summarization": [null]})", [](PersistedConfig&) {}},
      {R"({"summarization": ["ollama:x"]})", [](PersistedConfig& c) { c.summarization.llm = "ollama:x"; }},
      {R"({"noise": {"ignored_sources": []}})", [](PersistedConfig& c) { c.noise.ignored_sources.clear(); }},
      {R"({"noise": {}})", [](PersistedConfig&) {}},
      {R"({"qem": {"warm_strength_min": 1}})", [](PersistedConfig& c) { c.qem.warm_strength_min = 1.0; }},
      {R"({"context": {"high_priority_reserve": -2e3}})", [](PersistedConfig& c) { c.context.high_priority_reserve = -2000.0; }},
      {R"({"schedule": {"decay_interval_hours": 4294967295}})",
       [](PersistedConfig& c) { c.schedule.decay_interval_hours = 4294967295u; }},
      {R"({"sync": {"interval_secs": 18446744073709551615}})",
       [](PersistedConfig& c) { c.sync.interval_secs = 18446744073709551615ull; }},
      {R"({"digest": {"llm": null}})", [](PersistedConfig&) {}},
      {R"({"digest": {"llm": {"model": "m"}}})",
       [](PersistedConfig& c) { c.digest.llm = tovrel::DigestLlmConfig{"", std::nullopt, "m"}; }},
      {R"({"sync": {"enc_key_b64": "AAAA", "kdf_version": "v2", "Enabled": 7, "x": [[{"y": null}]]}})",
       [](PersistedConfig&) {}},
      {R"({"embedding": {"model": " Text "}})", [](PersistedConfig& c) { c.embedding.model = " Text "; }},
      {"[{}, {}, [], {}]", [](PersistedConfig&) {}},
  };
  for (const auto& tc : cases) {
    auto parsed = tovrel::parse_persisted_config(tc.text);
    ASSERT_TRUE(parsed) << tc.text << ": " << parsed.error().describe();
    // Each case starts from the defaults, so its function names only what the text is expected to
    // change.
    PersistedConfig expected;
    tc.adjust(expected);
    EXPECT_EQ(*parsed, expected) << tc.text;
  }
}

TEST(ConfigLoad, RefusalsNameAPositionAndNeverTheContent) {
  struct Case {
    std::string text;
    // Lines count from 1, and the number is that of the place where reading stopped: a repeated
    // section is reported where it stands the second time.
    std::size_t line;
    // An empty part is found in any text, so it adds no check beyond the prefix, the position and
    // the secret.
    std::string names;  // a part of the description
  };
  const std::string secret = "sk-very-secret";
  // Integer members refuse 8192.0 and 1e3 although both are whole numbers, and they refuse the
  // first value past their range: 4294967296 is 2^32 and 18446744073709551616 is 2^64. The nested
  // case has 127 arrays inside the object, 128 levels, one more than can be read.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", 1, ""},
      {"", 1, "EOF"},
      {"{\"sync\": {\"api_key\": \"" + secret + "\"}} x", 1, "trailing"},
      {"{\n\"context\": {},\n\"context\": {}}", 3, "duplicate field at line"},
      {"{\"sync\": {\"api_key\": \"" + secret + "\",\n \"api_key\": \"" + secret + "\"}}", 2, "duplicate field at line"},
      // A repeated member is not named: the name is the file's own text.
      {"{\"links\": {\"" + secret + "\": 1, \"" + secret + "\": 2}}", 1, "duplicate field at line"},
      {"{\"sync\": null}", 1, "SyncConfig"},
      {"{\"schedule\": 5}", 1, "ScheduleConfig"},
      {"{\"schedule\": {\"decay_interval_hours\": 4294967296}}", 1, "u32"},
      {"{\"context\": {\"default_budget\": 8192.0}}", 1, "u64"},
      {"{\"context\": {\"default_budget\": 1e3}}", 1, "u64"},
      {"{\"sync\": {\"interval_secs\": -1}}", 1, "u64"},
      {"{\"context\": {\"max_tovrels\": 18446744073709551616}}", 1, "u64"},
      {"{\"summarization\": []}", 1, "SummarizationConfig"},
      {"{\"qem\": [0.5, 1]}", 1, "QemConfigSection"},
      {"{\"noise\": {\"ignored_sources\": null}}", 1, ""},
      {"{\"noise\": {\"ignored_sources\": [\"a\", 7]}}", 1, ""},
      {"{\"schedule\": {\"keep_all\": \"true\"}}", 1, ""},
      {"{\"sync\": {\"server_url\": 5}}", 1, ""},
      {"{\"digest\": {\"llm\": {\"api_key\": \"" + secret + "\", \"base_url\": null}}}", 1, ""},
      {"{\"embedding\": {\"model\": \"a\u0001\"}}", 1, ""},  // raw control character in a string
      {"{\"links\": " + nested_arrays(127) + "}", 1, "recursion"},
      {"[]\n[]", 2, "trailing"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    write_text(dir / "config.json", tc.text);
    auto loaded = tovrel::load_persisted_config(dir.path());
    ASSERT_FALSE(loaded) << tc.text;
    const std::string prefix = "Config at " + (dir / "config.json").string() + " is corrupted (invalid JSON): ";
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(loaded.error().rfind(prefix, 0), 0u) << loaded.error();
    // The column must be present, but its value is left open.
    EXPECT_NE(loaded.error().find(" at line " + std::to_string(tc.line) + " column "), std::string::npos)
        << tc.text << " -> " << loaded.error();
    EXPECT_NE(loaded.error().find(tc.names), std::string::npos) << loaded.error();
    // The secret appears in several texts, before or at the point of failure, and no message may
    // quote it.
    EXPECT_EQ(loaded.error().find(secret), std::string::npos) << loaded.error();
    EXPECT_EQ(read_text(dir / "config.json"), tc.text) << "the loader never writes";
  }
  // The deepest nesting that still reads: the top-level object and 126 levels inside it.
  EXPECT_TRUE(tovrel::parse_persisted_config("{\"links\": " + nested_arrays(126) + "}"));
}

TEST(ConfigLoad, ReadFailuresUseTheReadText) {
  TempDir dir;
  // The byte C3 opens a two-byte sequence, and 28 is a plain "(" that cannot continue it. The JSON
  // around it is well formed, so only the encoding can be refused.
  write_text(dir / "config.json", "{\"sync\": {\"name\": \"\xC3\x28\"}}");
  auto bad_utf8 = tovrel::load_persisted_config(dir.path());
  ASSERT_FALSE(bad_utf8);
  // The message is compared whole: bad encoding is reported as a failed read, not as a corrupted
  // file.
  EXPECT_EQ(bad_utf8.error(),
            "Failed to read config at " + (dir / "config.json").string() + ": stream did not contain valid UTF-8");

  // The file has to go first, because a directory cannot be created under a name that a file
  // holds.
  std::filesystem::remove(dir / "config.json");
  std::filesystem::create_directory(dir / "config.json");
  auto directory = tovrel::load_persisted_config(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Failed to read config at " + (dir / "config.json").string() + ": Is a directory");
}

// The members that no section holds are lost on load, so the loaded value cannot show whether they
// survive a rewrite. Only the comparison of the written file can.
TEST(ConfigWrite, RewriteKeepsMembersTheSectionsDoNotHold) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_text(path, R"({
  "links": {"auto_infer": false, "max_links": 3},
  "sync": {
    "api_key": "relay-key",
    "enabled": true,
    "enc_key_b64": "ZW5j",
    "hmac_key_b64": "aG1hYw==",
    "kdf_version": "v2",
    "server_url": "http://127.0.0.1:8788",
    "vault_id": "abc"
  },
  "digest": {"llm": {"model": "old", "temperature": 0.5}},
  "privacy": {"retention_days": 30}
})");
  ::chmod(path.c_str(), 0644);
  auto loaded = tovrel::load_persisted_config(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  // The changes touch one section that the file had (digest) and two that it lacked (context and
  // qem), so both replacing and adding are covered.
  PersistedConfig c = *loaded;
  c.context.default_budget = 4096;
  c.qem.warm_strength_min = 1.0;
  // The model can be reached without a check because the file above gives digest.llm.
  c.digest.llm->model = "new";
  ASSERT_TRUE(tovrel::write_persisted_config(dir.path(), c));

  EXPECT_EQ(read_text(path), golden("config_with_kept_keys.json"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file was set to 0644 before the write, so this mode must come from the write itself and
  // not from the old file.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds relay and team keys";
  auto again = tovrel::load_persisted_config(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, c);
}

TEST(ConfigWrite, ClearedDigestModelDropsItsOldMembersAndMissingFileIsCreated) {
  TempDir dir;
  write_text(dir / "config.json", R"({"digest": {"llm": {"model": "old", "temperature": 0.5}}})");
  PersistedConfig c;  // llm absent: nothing of the old object may come back
  ASSERT_TRUE(tovrel::write_persisted_config(dir.path(), c));
  // The match with the default golden shows that neither "model" nor the unknown "temperature" is
  // left. Members are kept only inside objects that the new configuration still has.
  EXPECT_EQ(read_text(dir / "config.json"), golden("default_config.json"));

  TempDir empty;
  ASSERT_TRUE(tovrel::write_persisted_config(empty.path(), c));
  EXPECT_EQ(read_text(empty / "config.json"), golden("default_config.json"));
  // The write creates a missing file but not a missing directory.
  EXPECT_FALSE(tovrel::write_persisted_config(empty / "missing-dir", c));
}

// ---- patch body ----

using tovrel::PatchConfigBody;
using State = tovrel::DigestLlmPatchMember::State;

// A null section counts as absent, while an empty one is given and holds its defaults. The digest
// model needs a third state, since null there asks for removal: NotGiven, Clear and Given stand
// for absent, null and an object.
TEST(PatchBody, MemberStates) {
  struct Case {
    const char* body;
    void (*expect)(const PatchConfigBody&);
  };
  // The body may be an array of eight sections by position. Positions inside a section are those
  // of the patch type and differ from the file's: ["k", true] sets api_key and then enabled of
  // sync, while the file form starts with enabled.
  const Case cases[] = {
      {"{}", [](const PatchConfigBody& b) { EXPECT_EQ(b, PatchConfigBody{}); }},
      {"[null,null,null,null,null,null,null,null]", [](const PatchConfigBody& b) { EXPECT_EQ(b, PatchConfigBody{}); }},
      {R"({"digest": {"llm": null}})",
       [](const PatchConfigBody& b) {
         // A failed assertion leaves only this function, but that is enough to keep the lines
         // below from reading an absent section.
         ASSERT_TRUE(b.digest);
         EXPECT_EQ(b.digest->llm.state, State::Clear);
         EXPECT_FALSE(b.digest->enabled);
       }},
      {R"({"digest": {}})",
       [](const PatchConfigBody& b) {
         ASSERT_TRUE(b.digest);
         EXPECT_EQ(b.digest->llm.state, State::NotGiven);
       }},
      {R"({"digest": null})", [](const PatchConfigBody& b) { EXPECT_FALSE(b.digest); }},
      {R"({"digest": {"llm": {}}})",
       [](const PatchConfigBody& b) {
         ASSERT_TRUE(b.digest);
         EXPECT_EQ(b.digest->llm.state, State::Given);
         EXPECT_EQ(b.digest->llm.value, tovrel::DigestLlmPatch{});
       }},
      {R"({"digest": {"enabled": false, "llm": {"model": "m", "api_key": null}}})",
       [](const PatchConfigBody& b) {
         ASSERT_TRUE(b.digest);
         // This compares an optional with a value, so an absent flag would fail too; "given as
         // false" and "not given" stay apart.
         EXPECT_EQ(b.digest->enabled, false);
         EXPECT_EQ(b.digest->llm.state, State::Given);
         EXPECT_EQ(b.digest->llm.value.model, "m");
         EXPECT_FALSE(b.digest->llm.value.api_key);
       }},
      {R"({"sync": {"server_url": null, "api_key": "k", "interval_secs": 0}})",
       [](const PatchConfigBody& b) {
         ASSERT_TRUE(b.sync);
         EXPECT_FALSE(b.sync->server_url);
         EXPECT_EQ(b.sync->api_key, "k");
         // Zero is a given value here, not a sign of absence.
         EXPECT_EQ(b.sync->interval_secs, 0u);
         EXPECT_FALSE(b.sync->enabled);
       }},
      {R"({"context": {}})", [](const PatchConfigBody& b) { EXPECT_EQ(b.context, tovrel::ContextConfig{}); }},
      {R"({"context": null})", [](const PatchConfigBody& b) { EXPECT_FALSE(b.context); }},
      {R"({"schedule": {"auto_decay": false}})",
       [](const PatchConfigBody& b) {
         tovrel::ScheduleConfig expected;
         expected.auto_decay = false;
         EXPECT_EQ(b.schedule, expected);
       }},
      {R"({"summarization": {}})", [](const PatchConfigBody& b) { EXPECT_EQ(b.summarization, tovrel::SummarizationConfig{}); }},
      {R"({"noise": {}})", [](const PatchConfigBody& b) { EXPECT_EQ(b.noise, tovrel::NoiseConfig{}); }},
      {R"({"noise": {"ignored_sources": []}})",
       [](const PatchConfigBody& b) { EXPECT_EQ(b.noise, tovrel::NoiseConfig{{}}); }},
      {R"({"qem": {"warm_strength_min": 1}})",
       [](const PatchConfigBody& b) { EXPECT_EQ(b.qem, tovrel::QemConfigSection{1.0}); }},
      {R"({"links": {"auto_infer": false}, "context": {"unknown": [1, {"a": 2}], "max_tovrels": 3}})",
       [](const PatchConfigBody& b) {
         tovrel::ContextConfig expected;
         expected.max_tovrels = 3;
         EXPECT_EQ(b.context, expected);
       }},
      {R"({"sync": ["k", true]})",
       [](const PatchConfigBody& b) {
         ASSERT_TRUE(b.sync);
         EXPECT_EQ(b.sync->api_key, "k");
         EXPECT_EQ(b.sync->enabled, true);
       }},
  };
  for (const auto& tc : cases) {
    // The checks run inside the case's function, where a failure would not say which body it
    // belongs to. The trace adds it.
    SCOPED_TRACE(tc.body);
    auto parsed = tovrel::read_patch_config_body(tc.body);
    ASSERT_TRUE(parsed) << parsed.error().error.describe();
    tc.expect(*parsed);
  }
  // The deepest body that reads: 127 levels, the body itself the first.
  EXPECT_TRUE(tovrel::read_patch_config_body("{\"x\": " + nested_arrays(126) + "}"));
}

// Syntax covers text that is not one readable JSON value, including a second value after the
// first, nesting that is too deep and a leading byte order mark. Data covers well-formed JSON of
// the wrong shape.
TEST(PatchBody, RefusedWholeWithItsKind) {
  using Kind = tovrel::PatchBodyError::Kind;
  struct Case {
    std::string body;
    Kind kind;
  };
  // An array body must have exactly eight elements, so seven and nine are both refused. Null is
  // fine for a whole section but not for default_budget inside one. One bad section refuses the
  // body even when another, such as "qem": {}, is good.
  const Case cases[] = {
      {"", Kind::Syntax},
      {"{", Kind::Syntax},
      {"{} {}", Kind::Syntax},
      {"{\"x\": " + nested_arrays(127) + "}", Kind::Syntax},
      {"\xEF\xBB\xBF{}", Kind::Syntax},
      {R"({"context": "x"})", Kind::Data},
      {R"({"sync": {}, "sync": {}})", Kind::Data},
      {R"({"context": {"default_budget": 1.5}})", Kind::Data},
      {R"({"context": {"default_budget": null}})", Kind::Data},
      {R"({"sync": {"interval_secs": -1}})", Kind::Data},
      {R"({"sync": {"enabled": "true"}})", Kind::Data},
      {R"({"schedule": {"decay_interval_hours": 4294967296}})", Kind::Data},
      {R"({"summarization": []})", Kind::Data},
      {R"({"noise": {"ignored_sources": null}})", Kind::Data},
      {R"({"digest": {"llm": 5}})", Kind::Data},
      {"[null,null,null,null,null,null,null]", Kind::Data},
      {"[null,null,null,null,null,null,null,null,null]", Kind::Data},
      {R"({"qem": {}, "context": {"max_tovrels": "10"}})", Kind::Data},
      {"null", Kind::Data},
  };
  for (const auto& tc : cases) {
    auto parsed = tovrel::read_patch_config_body(tc.body);
    ASSERT_FALSE(parsed) << tc.body;
    EXPECT_EQ(parsed.error().kind, tc.kind) << tc.body << ": " << parsed.error().error.describe();
  }
}

}  // namespace
