/*
 * Pins down how the lenient readers of config.json fall back and what its writers may change. Most
 * cases put a text into a temporary vault directory, call a reader or writer on that directory,
 * and compare the result or the file's exact bytes. The readers judge each value on its own, so a
 * bad one costs only its own default. The writers are strict instead: a file they cannot merge
 * into stays byte for byte as it was.
 */
#include "config/config_loose.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::testing::LogCapture;
using tovrel::testing::read_text;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;

// Each test gets a new fixture and so its own directory. Within one test config() replaces the
// previous text, which the loops over cases rely on.
class LooseTest : public ::testing::Test {
 protected:
  void config(std::string_view text) { write_text(dir_ / "config.json", text); }
  std::string file() const { return read_text(dir_ / "config.json"); }
  TempDir dir_;
};

// Everything a reader falls back to, for a missing file and for files that do not read.
TEST_F(LooseTest, MissingOrUnreadableFileGivesEveryDefault) {
  // The null entry has to come first, because no later pass would see a missing file once config()
  // has written one. Its cast gives the list a single element type. The other texts are empty, cut
  // off, led by a byte order mark, followed by stray text, or valid JSON that is not an object.
  for (const char* text : {static_cast<const char*>(nullptr), "", "{", "\xEF\xBB\xBF{}", "{} x", "[1]", "\"s\""}) {
    SCOPED_TRACE(text ? text : "(no file)");
    if (text) config(text);
    const auto& d = dir_.path();
    EXPECT_EQ(tovrel::read_hygiene_period(d), 86400s);
    EXPECT_EQ(tovrel::read_consolidation_schedule(d), (tovrel::ConsolidationSchedule{86400s, true}));
    EXPECT_EQ(tovrel::read_schedule_flags(d), (tovrel::ScheduleFlags{true, false}));
    EXPECT_EQ(tovrel::read_qem_warm_strength_min(d), 0.3);
    EXPECT_EQ(tovrel::read_noise_ignored_sources(d), (std::vector<std::string>{"ai-session", "ai-tool"}));
    EXPECT_EQ(tovrel::read_link_settings(d), (tovrel::LinkSettings{true, 5, 0.35}));
    EXPECT_FALSE(tovrel::read_summarization_ollama_model(d));
    auto sync = tovrel::read_sync_settings(d);
    EXPECT_FALSE(sync.enabled);
    EXPECT_EQ(sync.interval_secs, 60u);
    EXPECT_FALSE(sync.server_url);
    EXPECT_TRUE(tovrel::read_digest_settings(d).enabled);
    EXPECT_FALSE(tovrel::read_privacy_retention_days(d));
  }
}

// With an empty schedule the typed loader gives 1 hour for decay, while the lenient reader gives
// 24. Bringing the two defaults together would change how often an unconfigured vault is worked
// on, and this test would then fail.
TEST_F(LooseTest, ScheduleDefaultsDifferFromTheTypedOnesOnPurpose) {
  config(R"({"schedule": {}})");
  auto typed = tovrel::load_persisted_config(dir_.path());
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->schedule.decay_interval_hours, 1u);
  EXPECT_EQ(tovrel::read_hygiene_period(dir_.path()), 24h);
  EXPECT_EQ(typed->schedule.consolidation_interval_hours, 24u);
  EXPECT_EQ(tovrel::read_consolidation_schedule(dir_.path()).period, 24h);
}

TEST_F(LooseTest, SchedulerPeriodIsClampedToAnHourAndAWeek) {
  struct Case {
    const char* hours;
    std::chrono::seconds period;
  };
  for (auto c : {Case{"0", 1h}, Case{"1", 1h}, Case{"5", 5h}, Case{"167", 167h}, Case{"168", 168h},
                 Case{"200", 168h}, Case{"18446744073709551615", 168h}, Case{"99999999999999999999", 24h},
                 Case{"2.5", 24h}, Case{"5.0", 24h}, Case{"\"24\"", 24h}, Case{"-1", 24h}, Case{"null", 24h},
                 Case{"true", 24h}}) {
    // The decay key appears twice, first with 9, to show that the last one counts. A last value
    // that is unusable gives the default of 24 hours and does not bring the 9 back.
    config(std::string(R"({"schedule": {"decay_interval_hours": 9, "decay_interval_hours": )") + c.hours +
           R"(, "consolidation_interval_hours": )" + c.hours + "}}");
    EXPECT_EQ(tovrel::read_hygiene_period(dir_.path()), c.period) << c.hours;
    EXPECT_EQ(tovrel::read_consolidation_schedule(dir_.path()).period, c.period) << c.hours;
  }
}

TEST_F(LooseTest, FlagsTakeOnlyBooleansAndTheLastDuplicate) {
  struct Case {
    const char* text;
    // The order is auto_decay, then keep_all, as the second case shows: keep_all true with
    // auto_decay false is {false, true}.
    tovrel::ScheduleFlags flags;
    bool auto_consolidation;
  };
  // A repeated "schedule" replaces the earlier object whole: in the fifth case keep_all goes back
  // to false, although the first object set it. An array in place of the object is not read by
  // position, and 0 does not stand for false.
  const Case cases[] = {
      {R"({"schedule": {"keep_all": "yes", "auto_decay": null}})", {true, false}, true},
      {R"({"schedule": {"keep_all": true, "auto_decay": false, "auto_consolidation": false}})", {false, true}, false},
      {R"({"schedule": {"keep_all": true, "keep_all": false}})", {true, false}, true},
      {R"({"schedule": {"auto_consolidation": 0}})", {true, false}, true},
      {R"({"schedule": {"keep_all": true}, "schedule": {"auto_decay": false}})", {false, false}, true},
      {R"({"schedule": [true, true, false, false, true]})", {true, false}, true},
  };
  for (const auto& c : cases) {
    config(c.text);
    EXPECT_EQ(tovrel::read_schedule_flags(dir_.path()), c.flags) << c.text;
    EXPECT_EQ(tovrel::read_consolidation_schedule(dir_.path()).auto_consolidation, c.auto_consolidation) << c.text;
  }
}

TEST_F(LooseTest, StartupSettings) {
  // Numbers are clamped to 0..1, so 1.7 gives 1.0 and -1 gives 0.0. A number in quotes is not
  // converted and leaves the default of 0.3.
  config(R"({"qem": {"warm_strength_min": 1.7}})");
  EXPECT_EQ(tovrel::read_qem_warm_strength_min(dir_.path()), 1.0);
  config(R"({"qem": {"warm_strength_min": -1}})");
  EXPECT_EQ(tovrel::read_qem_warm_strength_min(dir_.path()), 0.0);
  config(R"({"qem": {"warm_strength_min": "0.5"}})");
  EXPECT_EQ(tovrel::read_qem_warm_strength_min(dir_.path()), 0.3);

  config(R"({"noise": {"ignored_sources": [" ai-tool ", "", 7, "\u3000"]}})");
  EXPECT_EQ(tovrel::read_noise_ignored_sources(dir_.path()), (std::vector<std::string>{"ai-tool"}));
  // An empty list is a choice and ignores no source, whereas a value that is not a list brings
  // back the two defaults.
  config(R"({"noise": {"ignored_sources": []}})");
  EXPECT_TRUE(tovrel::read_noise_ignored_sources(dir_.path()).empty());
  config(R"({"noise": {"ignored_sources": "ai-tool"}})");
  EXPECT_EQ(tovrel::read_noise_ignored_sources(dir_.path()).size(), 2u);

  // An integer 1 is accepted where a fraction is expected, but 0 is not accepted as a boolean.
  config(R"({"links": {"auto_infer": 0, "max_links": 3, "min_similarity": 1}})");
  EXPECT_EQ(tovrel::read_link_settings(dir_.path()), (tovrel::LinkSettings{true, 3, 1.0}));
  // One bad member does not spoil its neighbours: auto_infer false is taken while the other two
  // fall back to 5 and 0.35.
  config(R"({"links": {"auto_infer": false, "max_links": -3, "min_similarity": "0.9"}})");
  EXPECT_EQ(tovrel::read_link_settings(dir_.path()), (tovrel::LinkSettings{false, 5, 0.35}));
  // A count written as 2.0 is no integer and gives 5. The similarity of -0.5 is kept as it is,
  // since this reader does not clamp it as the warm strength is clamped.
  config(R"({"links": {"max_links": 2.0, "min_similarity": -0.5}})");
  EXPECT_EQ(tovrel::read_link_settings(dir_.path()), (tovrel::LinkSettings{true, 5, -0.5}));

  config(R"({"privacy": {"retention_days": 30}})");
  EXPECT_EQ(tovrel::read_privacy_retention_days(dir_.path()), 30u);
  // A negative number of days reads as no retention limit, not as its absolute value or zero.
  config(R"({"privacy": {"retention_days": -30}})");
  EXPECT_FALSE(tovrel::read_privacy_retention_days(dir_.path()));
}

// The narrative model's time limits: the environment over the file, each value on its own.
TEST_F(LooseTest, NarrativeLimits) {
  using tovrel::NarrativeLimits;
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* file;
    std::optional<std::string> timeout_env;
    std::optional<std::string> budget_env;
    NarrativeLimits expected;
  };
  // The expected pair is timeout, then budget, in milliseconds, so 90.5 seconds becomes 90500. A
  // week is 604800 seconds, which makes 604801 the first whole number refused. An environment
  // value that is refused uncovers the file's value: "abc" leaves the 5 seconds of the file.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, std::nullopt, {ms(60'000), ms(600'000)}},
      {R"({"summarization": {"timeout_secs": 5, "budget_secs": 90.5}})", std::nullopt, std::nullopt,
       {ms(5'000), ms(90'500)}},
      {R"({"summarization": {"timeout_secs": 5}})", "0.25", "2", {ms(250), ms(2'000)}},
      // Not a positive number of seconds (or more than a week): the next source, then the default.
      {R"({"summarization": {"timeout_secs": 5, "budget_secs": 0}})", "abc", "-1", {ms(5'000), ms(600'000)}},
      {R"({"summarization": {"timeout_secs": "5", "budget_secs": 604801}})", "", "nan", {ms(60'000), ms(600'000)}},
  };
  for (const Case& c : cases) {
    config(c.file);
    // Both guards live for one pass of the loop, so the variables of one case do not reach the
    // next.
    const tovrel::testing::ScopedEnv timeout(tovrel::kNarrativeTimeoutVariable, c.timeout_env);
    const tovrel::testing::ScopedEnv budget(tovrel::kNarrativeBudgetVariable, c.budget_env);
    EXPECT_EQ(tovrel::read_narrative_limits(dir_.path()), c.expected) << c.file;
  }
}

// The prefix "ollama:" must match exactly, case included, and all that follows it is the model
// name, further colons too. White space matters only for deciding whether the name is blank: "
// qwen 2 " is returned untrimmed.
TEST(SummarizationLlm, ChoiceAndItsLogLine) {
  const std::string enabled = "Local Ollama inference enabled for narrative consolidation";
  const std::string empty =
      "summarization.llm has an empty model name \u2014 narratives will use the heuristic summarizer";
  const std::string rejected =
      "summarization.llm rejected \u2014 only local `ollama:<model>` is supported; narratives will use the heuristic "
      "summarizer";
  struct Case {
    nlohmann::json value;
    std::optional<std::string> model;
    std::string line;  // empty: nothing logged
    std::string fields = "";
  };
  const Case cases[] = {
      {"ollama:llama3", "llama3", enabled, " model=llama3"},
      {"ollama: qwen 2 ", " qwen 2 ", enabled, " model= qwen 2 "},
      {"ollama:   ", std::nullopt, empty},
      {"ollama:", std::nullopt, empty},
      {"ollama:\u3000\t", std::nullopt, empty},  // Unicode white space is blank too
      {"ollama:llama3:8b", "llama3:8b", enabled, " model=llama3:8b"},
      {"Ollama:llama3", std::nullopt, rejected},
      {"openai:gpt", std::nullopt, rejected, " llm=openai:gpt"},
      {"", std::nullopt, rejected},
      {5, std::nullopt, ""},
      {nullptr, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case means the count below covers that case's lines alone.
    LogCapture logs;
    EXPECT_EQ(tovrel::summarization_ollama_model(&c.value), c.model) << c.value.dump();
    auto lines = logs.lines();
    if (c.line.empty()) {
      // A value that is not a string is treated as unset and logs nothing, while a string that
      // cannot be used gets a warning.
      EXPECT_TRUE(lines.empty()) << c.value.dump();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.value.dump();
      // The line is searched and not compared whole, so whatever the logger puts around the
      // message does not matter.
      EXPECT_NE(lines[0].find(c.line + c.fields), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.line == enabled ? " INFO " : " WARN "), std::string::npos) << lines[0];
    }
  }
  LogCapture logs;
  // A null pointer stands for a missing member, unlike the JSON null in the table, and is just as
  // silent.
  EXPECT_FALSE(tovrel::summarization_ollama_model(nullptr));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LooseTest, SyncAndDigestSettings) {
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
  // One text mixes good and bad members, so the checks below also show that a refused one leaves
  // the others readable. The string "true" does not switch sync on.
  config(R"({"sync": {"enabled": "true", "interval_secs": 2, "server_url": "", "api_key": "k", "name": 5,
             "enc_key_b64": ")" + key32 + R"(", "hmac_key_b64": ")" + key31 + R"("}})");
  auto s = tovrel::read_sync_settings(dir_.path());
  EXPECT_FALSE(s.enabled);
  // The setting keeps the 2 seconds as written; sync_loop_interval is what raises them to 5. Code
  // that times the loop must go through it.
  EXPECT_EQ(s.interval_secs, 2u);
  EXPECT_EQ(tovrel::sync_loop_interval(s), 5s);
  // An empty server_url is present but empty, which is different from the missing one in the
  // default settings.
  EXPECT_EQ(s.server_url, "");
  EXPECT_EQ(s.api_key, "k");
  EXPECT_FALSE(s.name);
  // The ASSERT ends the test here if the key is missing, before the next line reads its last byte.
  ASSERT_TRUE(s.enc_key);
  EXPECT_EQ((*s.enc_key)[31], 31);
  EXPECT_FALSE(s.hmac_key) << "31 bytes is not a key";

  config(R"({"sync": {"enabled": true, "interval_secs": 120, "vault_id": null}})");
  s = tovrel::read_sync_settings(dir_.path());
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(tovrel::sync_loop_interval(s), 120s);
  EXPECT_FALSE(s.vault_id);

  const std::string mask(tovrel::kConfigSecretMask);
  struct Case {
    std::string llm;
    std::optional<std::string> key;
  };
  // The mask, the empty string and a number all read as no key, so a masked copy of the
  // configuration cannot pass its mask off as the key. llm_present is true in all four cases: it
  // tells that the section is there, not that its key can be used.
  for (const auto& c : {Case{R"({"api_key": ")" + mask + "\"}", std::nullopt}, Case{R"({"api_key": ""})", std::nullopt},
                        Case{R"({"api_key": "sk"})", "sk"}, Case{R"({"api_key": 1})", std::nullopt}}) {
    config(R"({"digest": {"enabled": false, "llm": )" + c.llm + "}}");
    auto d = tovrel::read_digest_settings(dir_.path());
    EXPECT_FALSE(d.enabled);
    EXPECT_TRUE(d.llm_present);
    EXPECT_EQ(d.api_key, c.key) << c.llm;
  }
}

// The value is returned whatever its type, here the number 5, so a caller has to test is_object
// before using it as a section. A "sync" nested inside an array is not found.
TEST(LookupSyncSection, OnlyFromAnObject) {
  // The pointer leads into the temporary document, which lives until the end of this statement, so
  // it has to be read here and not stored.
  EXPECT_EQ(tovrel::lookup_sync_section(nlohmann::json::parse(R"({"sync": 5})"))->get<int>(), 5);
  EXPECT_EQ(tovrel::lookup_sync_section(nlohmann::json::parse(R"({"other": {}})")), nullptr);
  EXPECT_EQ(tovrel::lookup_sync_section(nlohmann::json::parse(R"([{"sync": {}}])")), nullptr);
}

// ---- writers ----

TEST_F(LooseTest, PinWritesOnlyIntoASyncObjectWithoutAnyVaultId) {
  config(R"({"zeta": [1.0, 2], "sync": {"enabled": true, "api_key": "k"}, "links": {"max_links": 3}})");
  ASSERT_TRUE(tovrel::pin_sync_vault_id(dir_.path(), "0123abcd", "v2"));
  // The whole text is compared: members come out sorted by key with an indent of two, unrelated
  // sections survive, 1.0 stays a fraction, and no line feed ends the file.
  EXPECT_EQ(file(), R"({
  "links": {
    "max_links": 3
  },
  "sync": {
    "api_key": "k",
    "enabled": true,
    "kdf_version": "v2",
    "vault_id": "0123abcd"
  },
  "zeta": [
    1.0,
    2
  ]
})");
  // The file can hold an api_key, so the rewritten one must be open to its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A vault_id of null or of the wrong type still counts as present and blocks the pin. A missing
  // or non-object sync section blocks it too, and no section is added.
  for (const char* blocked : {R"({"sync": {"enabled": true, "vault_id": null}})", R"({"sync": {"vault_id": 5}})",
                              R"({"links": {}})", R"({"sync": true})", "{"}) {
    config(blocked);
    EXPECT_FALSE(tovrel::pin_sync_vault_id(dir_.path(), "id", "v1")) << blocked;
    EXPECT_EQ(file(), blocked);
  }
  // Without a configuration file the pin fails and does not create one.
  TempDir empty;
  EXPECT_FALSE(tovrel::pin_sync_vault_id(empty.path(), "id", "v1"));
  EXPECT_FALSE(std::filesystem::exists(empty / "config.json"));
}

TEST_F(LooseTest, FailedPinLogsAndLeavesTheFile) {
  const std::string text = R"({"sync": {"enabled": true, "pad": ")" + std::string(4096, 'p') + "\"}}";
  // The 4096 bytes of padding put the rewritten file well over the limit of 1024 set below. This
  // text has to be written before that limit applies.
  config(text);
  LogCapture logs;
  // Going over the file size limit raises SIGXFSZ, which would end the test process. With the
  // signal ignored the write fails with an error instead, and that is the path under test.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the process can raise it again without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are put back before the first EXPECT, so a failed check cannot leave
  // them in force for later tests.
  bool pinned = tovrel::pin_sync_vault_id(dir_.path(), "id", "v2");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(pinned);
  EXPECT_EQ(logs.matching("Failed to pin vault_id into config").size(), 1u);
  // The old text must survive a write that failed, which a writer that truncated the file in place
  // could not ensure.
  EXPECT_EQ(file(), text);
}

TEST_F(LooseTest, SyncPresetKeepsOtherMembers) {
  config(R"({"links": {"auto_infer": false}, "sync": {"vault_id": "old", "kdf_version": "v1", "interval_secs": 5}})");
  // The members are server URL, API key, name, vault id and team keys. The preset resets
  // interval_secs from 5 to 60 and turns sync on, but an absent vault id leaves "old" and its
  // kdf_version in place.
  ASSERT_TRUE(tovrel::write_sync_preset(dir_.path(), {"http://127.0.0.1:8788", "key", "desk", std::nullopt, {}}));
  EXPECT_EQ(file(), R"({
  "links": {
    "auto_infer": false
  },
  "sync": {
    "api_key": "key",
    "enabled": true,
    "interval_secs": 60,
    "kdf_version": "v1",
    "name": "desk",
    "server_url": "http://127.0.0.1:8788",
    "vault_id": "old"
  }
})");
  EXPECT_EQ(tovrel::testing::file_mode(dir_.path() / "config.json"), 0600u);

  // A null document or a null section counts as empty and is filled in. The absent name adds no
  // member, not even a null one.
  for (const char* empty : {"null", R"({"sync": null})"}) {
    config(empty);
    ASSERT_TRUE(tovrel::write_sync_preset(dir_.path(), {"u", "k", std::nullopt, "vid", {}})) << empty;
    EXPECT_EQ(file(), R"({
  "sync": {
    "api_key": "k",
    "enabled": true,
    "interval_secs": 60,
    "server_url": "u",
    "vault_id": "vid"
  }
})") << empty;
  }
}

// The file holds the user's settings: what cannot be read as an object with a sync section is
// never replaced by the preset.
TEST_F(LooseTest, SyncPresetLeavesAFileItCannotReadAsItIs) {
  struct Case {
    std::string text;
    // Compared as a prefix, because the parser's own words follow the open parenthesis.
    std::string error;
  };
  const std::string path = (dir_.path() / "config.json").string();
  const Case cases[] = {
      {"not json", path + " is not valid JSON ("},
      {"{\"a\": 1,}", path + " is not valid JSON ("},
      {"\xff\xfe{}", path + " is not valid JSON ("},
      {"[1, 2]", path + " does not hold a JSON object; left as it is"},
      {R"({"sync": "off"})", path + ": its \"sync\" member is not a JSON object; left as it is"},
  };
  // A sync value of "off" is refused although null is accepted above, since replacing it would
  // lose something the user wrote.
  for (const auto& c : cases) {
    config(c.text);
    auto written = tovrel::write_sync_preset(dir_.path(), {"u", "k", std::nullopt, std::nullopt, {}});
    ASSERT_FALSE(written) << c.text;
    EXPECT_TRUE(written.error().starts_with(c.error)) << written.error();
    EXPECT_EQ(file(), c.text);
  }
}

TEST_F(LooseTest, TeamKeysAreStoredWithThePresetAsStandardBase64AndReadBack) {
  config(R"({"sync": {"enabled": false, "api_key": "old"}, "privacy": {"retention_days": 7}})");
  // The first key counts up from 0 to 31 and the second down from 255 to 224, so storing or
  // reading them the wrong way round would show.
  tovrel::TeamSyncKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.enc_key[i] = static_cast<std::uint8_t>(i);
    keys.hmac_key[i] = static_cast<std::uint8_t>(0xff - i);
  }
  ASSERT_TRUE(tovrel::write_sync_preset(dir_.path(), {"http://r", "k", std::nullopt, "team", keys}));
  // The reader has to accept what the writer stored. The old api_key and the false flag are
  // overwritten on the way.
  auto s = tovrel::read_sync_settings(dir_.path());
  EXPECT_EQ(s.enc_key, keys.enc_key);
  EXPECT_EQ(s.hmac_key, keys.hmac_key);
  EXPECT_EQ(s.api_key, "k");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.vault_id, "team");
  // The exact text is checked as well, because a round trip alone would also pass with another
  // base64 alphabet or without padding.
  EXPECT_NE(file().find(R"("enc_key_b64": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")"), std::string::npos);
  EXPECT_EQ(tovrel::read_privacy_retention_days(dir_.path()), 7u);
}

}  // namespace
