// `tovrel pair CODE` end to end against the stand-in relay: the vault created with a piped or
// typed passphrase, the code redeemed, and config.json, device.json, the env file and the sync
// state compared byte for byte; every refusal leaves the configuration as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/setup_commands.hpp"
#include "support/stand_in_relay.hpp"
#include "support/stand_in_relay_setup.hpp"
#include "support/temp_env.hpp"
#include "tovrel-format/store.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::RelayFault;
using tovrel::test::RunResult;
using tovrel::testing::file_mode;
using tovrel::testing::read_text;
using tovrel::testing::write_text;
namespace fs = std::filesystem;

// Every run in this file that is compared from its start puts this banner on stdout before
// anything else, refusals included, so the expected texts are built as the banner plus what
// follows it.
const std::string kBanner =
    "\n"
    "  ╔══════════════════════════════════════════════════╗\n"
    "  ║   Tovrel by Brennhavik Systems — Pair This Device║\n"
    "  ║   One code. One machine.                         ║\n"
    "  ╚══════════════════════════════════════════════════╝\n"
    "\n";
// There is no newline after the "> ", so with piped input the next output continues on the same
// line. That is why the expected texts join the following message straight to this one.
const std::string kPrompt = "Vault passphrase (sync keys derive from it; leave blank to abort):\n> ";
const std::string& kSite = tovrel::test::kStandInSite;

// Each test prepares the disk and the relay first (a vault or none, codes through `setup`, faults
// through `relay`), runs the real command, and then compares its output, the requests the relay
// recorded and the files left behind.
class Pair : public tovrel::test::RelaySetupTest {
 protected:

  RunResult pair(std::vector<std::string> args, std::optional<std::string> answers = std::nullopt) {
    std::vector<std::string> all = {"pair"};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string option : {"--server-url", "--site"}) {
      // The option must be a word of its own, with its value as the next element. Written as
      // `--site=x` it would not be found here, and the default would be added as well.
      if (std::find(args.begin(), args.end(), option) == args.end()) {
        all.push_back(option);
        all.push_back(option == "--site" ? kSite : relay.url());
      }
    }
    return run(all, answers);
  }

};

TEST_F(Pair, CreatesTheVaultAndWritesEveryFileByteForByte) {
  // Registered in the form the relay is expected to receive. The command below is given the same
  // code in lower case with blanks and a tab around it, so the request matches only if `pair`
  // trims and upper-cases it.
  setup.add_pairing_code("TVL-AB12-CD34-EF56", {"relay-issued-key", "v-123"});
  // The env file already holds the user's own lines: they stay.
  fs::create_directories(home / ".tovrel");
  fs::permissions(home / ".tovrel", fs::perms::owner_all);
  write_text(home / ".tovrel/env", "# mine\nOTHER=1\n");

  const RunResult r = pair({"  tvl-ab12-cd34-ef56 \t", "--name", "desk one"}, "  correct horse battery  \n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const auto requests = relay.requests_to("pair");
  // An assertion that stops the test, because the lines below index the first request and would
  // read past the end of an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"code":"TVL-AB12-CD34-EF56","device_label":"desk one"})");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // The device has no API key yet at this point, so the code in the body is all that it presents.
  EXPECT_FALSE(requests[0].authorization.has_value());

  EXPECT_EQ(r.out, kBanner + kPrompt + "  ✅ Passphrase stored in " + (home / ".tovrel/env").string() +
                       " — the daemon reads it on restart\n"
                       "\n"
                       "  ✅ Paired! The relay issued a new API key — stored in " +
                       (vault / "config.json").string() +
                       "\n"
                       "     (the key is masked in all status output; it is not printed here)\n"
                       "     (sync pinned to vault v-123 — the code carries it)\n"
                       "     (vault created at " +
                       vault.string() +
                       ")\n"
                       "     (passphrase saved to ~/.tovrel/env (0600) — never in config.json, never printed)\n"
                       "     Your vault on the site: " +
                       kSite + "/#/vault/v-123\n" + tovrel::test::sync_next_steps_text(true) + "\n");
  EXPECT_EQ(r.err, "");
  // The full comparison above already rules this out. Checked alone, a printed key gets a failure
  // of its own that still holds if the expected text is edited.
  EXPECT_EQ(r.out.find("relay-issued-key"), std::string::npos);

  // The keys come out sorted and indented by two spaces, with no newline at the end. The interval
  // of 60 was given by neither the command line nor the relay.
  EXPECT_EQ(config(), "{\n"
                      "  \"sync\": {\n"
                      "    \"api_key\": \"relay-issued-key\",\n"
                      "    \"enabled\": true,\n"
                      "    \"interval_secs\": 60,\n"
                      "    \"name\": \"desk one\",\n"
                      "    \"server_url\": \"" + relay.url() + "\",\n"
                      "    \"vault_id\": \"v-123\"\n"
                      "  }\n"
                      "}");
  EXPECT_EQ(file_mode(vault / "config.json"), 0600u);
  EXPECT_TRUE(tovrel::test::is_new_device_file(read_text(vault / "device.json"), "desk one"))
      << read_text(vault / "device.json");
  EXPECT_FALSE(fs::exists(vault / "device.json.tmp"));
  // The variable goes after the user's lines, with the trimmed passphrase and no quotes around its
  // spaces.
  EXPECT_EQ(read_text(home / ".tovrel/env"), "# mine\nOTHER=1\nTOVREL_PASSPHRASE=correct horse battery\n");
  EXPECT_EQ(file_mode(home / ".tovrel/env"), 0600u);

  // The vault was created with the trimmed passphrase and nothing else opens it.
  EXPECT_TRUE(tovrel::open_with_passphrase(vault, std::string("correct horse battery")).has_value());
  // Shows that `pair` did the trimming and not the function that opens the vault. If the vault
  // were keyed with the untrimmed text, the trimmed passphrase in the env file would not open it.
  EXPECT_FALSE(tovrel::open_with_passphrase(vault, std::string("  correct horse battery  ")).has_value());
}

// The old section holds one value of each kind: the interval of 300 goes back to 60, while the two
// keys, the name and the unrelated `links` section survive. The vault exists already, so no
// passphrase prompt appears in the output.
TEST_F(Pair, AnExistingVaultKeepsItsSettingsAndStartsSyncAfresh) {
  existing_vault(vault);
  write_text(vault / "config.json",
             R"({"links": {"auto_infer": false}, "sync": {"interval_secs": 300, "enc_key_b64": "E", "hmac_key_b64": "H", "name": "old name"}})");
  // Written with the same indentation the program uses, and with a real label, so that the later
  // comparison can ask for identical bytes.
  const std::string device = "{\n  \"device_id\": \"d-1\",\n  \"label\": \"my laptop\",\n  \"vector_clock\": 9\n}";
  write_text(vault / "device.json", device);
  write_text(vault / "sync_state.json", R"({"last_push": "2024-01-01T00:00:00+00:00"})");
  // The relay names no vault for this code, which leaves `--vault-id` as the only source of the
  // pinned id.
  setup.add_pairing_code("CODE", {"k2", std::nullopt});

  // Trailing slashes reach the relay as one path, but the preset keeps the URL as typed.
  const RunResult r = pair({"code", "--server-url", relay.url() + "//", "--vault-id", "pinned-id"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(relay.requests_to("pair").size(), 1u);
  EXPECT_EQ(relay.requests_to("pair")[0].target, "/devices/pair");
  // The body has no `device_label`, although the configuration holds a name: the label is sent
  // only when `--name` is given.
  EXPECT_EQ(relay.requests_to("pair")[0].body, R"({"code":"CODE"})");

  EXPECT_EQ(r.out, kBanner +
                       "\n"
                       "  ✅ Paired! The relay issued a new API key — stored in " +
                       (vault / "config.json").string() +
                       "\n"
                       "     (the key is masked in all status output; it is not printed here)\n"
                       "     (sync pinned to vault pinned-id — --vault-id)\n"
                       "     Your vault on the site: " +
                       kSite + "/#/vault/pinned-id\n" + tovrel::test::sync_next_steps_text(false) + "\n");
  EXPECT_EQ(config(), "{\n"
                      "  \"links\": {\n"
                      "    \"auto_infer\": false\n"
                      "  },\n"
                      "  \"sync\": {\n"
                      "    \"api_key\": \"k2\",\n"
                      "    \"enabled\": true,\n"
                      "    \"enc_key_b64\": \"E\",\n"
                      "    \"hmac_key_b64\": \"H\",\n"
                      "    \"interval_secs\": 60,\n"
                      "    \"name\": \"old name\",\n"
                      "    \"server_url\": \"" + relay.url() + "//\",\n"
                      "    \"vault_id\": \"pinned-id\"\n"
                      "  }\n"
                      "}");
  EXPECT_EQ(file_mode(vault / "config.json"), 0600u);
  // A label of the device's own is kept when no --name is given.
  EXPECT_EQ(read_text(vault / "device.json"), device);
  // The recorded push time belongs to the earlier pairing. Were the file kept, sync with the new
  // key would carry on from that state instead of starting afresh.
  EXPECT_FALSE(fs::exists(vault / "sync_state.json"));
  EXPECT_FALSE(fs::exists(home / ".tovrel/env"));
}

// The label "unknown" counts as no label, so the name from the configuration replaces it. The
// device id and the clock must stay as they are, since only the label is being filled in.
TEST_F(Pair, TheSectionsNameLabelsADeviceThatHasNone) {
  existing_vault(vault);
  write_text(vault / "config.json", R"({"sync": {"name": "studio"}})");
  write_text(vault / "device.json", R"({"device_id": "d-7", "label": "unknown", "vector_clock": 3})");
  setup.add_pairing_code("C", {"k", "v"});
  const RunResult r = pair({"C"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(vault / "device.json"),
            "{\n  \"device_id\": \"d-7\",\n  \"label\": \"studio\",\n  \"vector_clock\": 3\n}");
}

TEST_F(Pair, EveryRefusalGivesItsMessageAndLeavesTheConfigurationAsItWas) {
  existing_vault(vault);
  // Compact on purpose for the comparison: the program writes indented JSON, so even a rewrite
  // with the same values would show as a change.
  const std::string before = R"({"sync": {"enabled": false}})";
  const std::string mint = "Mint a new one from the site: Account & Sync → Pair a device.";
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // Status and code decide together: `vault_not_owned` gets its explanation with 403 but only the
  // general message with 401, and 429 ignores the body. A body that is not JSON, or a code that is
  // not a string, becomes `unknown_error`. Control characters in a relay's code are printed as
  // escapes, so it can neither clear the screen nor add a line that looks like another error. A
  // 200 without a string `api_key` is a refusal too.
  const Case cases[] = {
      {401, R"({"code":"expired_pairing_code"})", "pairing code expired (codes last 10 minutes).\n" + mint},
      {401, R"({"code":"invalid_pairing_code"})", "pairing code rejected (unknown or already used).\n" + mint},
      {403, R"({"code":"vault_not_owned"})",
       "pairing rejected: the account that minted this code has no access to its vault.\n"
       "Mint the code while signed in as the vault's owner (Account & Sync → Pair a\n"
       "device); for a team vault, ask its owner."},
      {410, R"({"code":"stale_pairing_code"})", "this pairing code predates per-vault codes.\n" + mint},
      {429, R"({"code":"anything"})", "too many pairing attempts — wait a moment and try again."},
      {429, "slow down", "too many pairing attempts — wait a moment and try again."},
      {401, R"({"code":"vault_not_owned"})", "pairing failed: vault_not_owned"},
      {403, "<html>forbidden</html>", "pairing failed: unknown_error"},
      {410, R"({"code": 7})", "pairing failed: unknown_error"},
      {500, R"({"code":"relay_down"})", "pairing failed: relay_down"},
      {400, "{\"code\":\"bad\\u001b[2Jcode\\nError: forged\"}", "pairing failed: bad\\x1b[2Jcode\\nError: forged"},
      {200, "not json", "error decoding response body: "},
      {200, R"({"vault_id":"v"})", "relay response missing api_key"},
      {200, R"({"api_key": 5})", "relay response missing api_key"},
      {200, R"(["k"])", "relay response missing api_key"},
  };
  for (const auto& c : cases) {
    // Both files are written again for each case, so a case that damages them does not make the
    // following ones fail.
    write_text(vault / "config.json", before);
    write_text(vault / "sync_state.json", "{}");
    relay.set_fault("pair", RelayFault::status(c.status, c.body));
    const RunResult r = pair({"code"});
    EXPECT_EQ(r.status, 1) << c.body;
    // Only the start is compared, because the decoding error goes on with the parser's own detail.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message)) << c.body << "\n" << r.err;
    // Bounds what the prefix check leaves open: the message's own newlines plus the final one. The
    // expired code gives 1 + 1 = 2 lines, and the code with an escaped newline gives 0 + 1, where
    // a raw newline would make it 2.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), std::count(c.message.begin(), c.message.end(), '\n') + 1)
        << r.err;
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(config(), before) << c.body;
    EXPECT_TRUE(fs::exists(vault / "sync_state.json")) << c.body;
    EXPECT_FALSE(fs::exists(vault / "device.json")) << c.body;
  }
}

// The relay's own refusals, as the stand-in gives them: a code is good once and not after it
// expired.
TEST_F(Pair, ACodeIsGoodOnceAndNotAfterItExpires) {
  existing_vault(vault);
  setup.add_pairing_code("ONCE", {"k1", "v1"});
  // A lifetime of zero makes the code expired by the time it is used, with no waiting in the test.
  setup.add_pairing_code("STALE", {"k2", "v2"}, 0s);
  ASSERT_EQ(pair({"once"}).status, 0);
  // Taken after the successful pairing, so the two refusals below are measured against a working
  // configuration that they must not disturb.
  const std::string paired = config();

  const RunResult again = pair({"once"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("Error: pairing code rejected (unknown or already used).")) << again.err;
  const RunResult stale = pair({"stale"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_TRUE(stale.err.starts_with("Error: pairing code expired (codes last 10 minutes).")) << stale.err;
  EXPECT_EQ(config(), paired);
  EXPECT_EQ(again.out.find("ONCE"), std::string::npos);
}

TEST_F(Pair, AnUnreachableRelayIsNamedAsTyped) {
  existing_vault(vault);
  // A port that nothing listens on makes the connection fail at once. The trailing slash shows
  // whether the message repeats the URL as typed or a tidied form.
  const std::string server = "http://127.0.0.1:" + std::to_string(tovrel::test::free_port()) + "/";
  const RunResult r = pair({"code", "--server-url", server});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot reach " + server + " (")) << r.err;
  EXPECT_TRUE(r.err.ends_with(").\nCustom relays need --server-url <url>.\n")) << r.err;
  EXPECT_FALSE(fs::exists(vault / "config.json"));
}

TEST_F(Pair, AConfigurationItCannotReadIsNeverReplaced) {
  existing_vault(vault);
  // Cut off before its closing braces but still holding the old key, which a fresh file written
  // over it would lose.
  write_text(vault / "config.json", "{\"sync\": {\"api_key\": \"old\"");
  // The code is valid, so the refusal can only come from the configuration file.
  setup.add_pairing_code("C", {"k", "v"});
  const RunResult r = pair({"C"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: " + (vault / "config.json").string() + " is not valid JSON (")) << r.err;
  EXPECT_EQ(config(), "{\"sync\": {\"api_key\": \"old\"");
}

// The vault must not exist when a case starts, as the prompt comes only then. Giving no passphrase
// is an abort and not an error, so all four cases exit with 0.
TEST_F(Pair, TheAnswerDecidesWhetherAVaultIsCreated) {
  struct Case {
    std::optional<std::string> answers;
    bool created;
    std::string after_prompt;
  };
  const std::string stored = "  ✅ Passphrase stored in " + (home / ".tovrel/env").string() +
                             " — the daemon reads it on restart\n";
  const std::string short_warning = "\n  ⚠️  Passphrase is short (< 8 characters). Consider a longer one.\n\n";
  // Only the first line counts: three blanks trim to nothing and abort, and the second line is not
  // taken in their place. "seven77" is 7 bytes and draws the warning, while four letters of two
  // bytes each make 8 and do not.
  const Case cases[] = {
      {std::nullopt, false, "\n  ⚠️  pair aborted — sync requires a passphrase.\n\n"},
      {"   \nsecond line\n", false, "\n  ⚠️  pair aborted — sync requires a passphrase.\n\n"},
      {"seven77\n", true, short_warning + stored},
      {"ääää\n", true, stored},  // eight bytes: no warning
  };
  for (const auto& c : cases) {
    fs::remove_all(home / ".tovrel");
    // Registered again for each case because a code is good once, and both cases that create a
    // vault redeem it.
    setup.add_pairing_code("C", {"k", "v"});
    relay.clear_requests();
    const RunResult r = pair({"C"}, c.answers);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(kBanner + kPrompt + c.after_prompt)) << r.out;
    EXPECT_EQ(fs::exists(vault / "tovrels.db"), c.created);
    // An abort must come before the relay is asked, or it would use up the code without pairing
    // anything.
    EXPECT_EQ(relay.requests_to("pair").size(), c.created ? 1u : 0u);
    if (!c.created) {
      EXPECT_EQ(r.out, kBanner + kPrompt + c.after_prompt);
      EXPECT_FALSE(fs::exists(home / ".tovrel"));
    }
  }
}

// The `has_passphrase` flag in the home configuration decides, even though its `vault_path` names
// another directory than the vault being paired. The refusal comes before any request, so the code
// stays unspent.
TEST_F(Pair, AMachineKeyedVaultIsRefusedBeforeTheRelayIsAsked) {
  const fs::path elsewhere = root / "elsewhere";
  existing_vault(elsewhere);
  fs::create_directories(home / ".tovrel");
  write_text(home / ".tovrel/config.json", R"({"has_passphrase": false, "vault_path": "/somewhere/else"})");
  const RunResult r = pair({"code", "--vault", elsewhere.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + elsewhere.string() +
                       " is a machine-keyed vault (created without a passphrase).\n"
                       "Sync is end-to-end encrypted with the vault passphrase, so machine-keyed\n"
                       "vaults cannot sync. Create a passphrase vault (re-run `tovrel init` with\n"
                       "a passphrase, or `tovrel pair` on a fresh vault path) and pair that instead.\n");
  EXPECT_TRUE(relay.requests().empty());
}

class PairOnATerminal : public Pair {};

TEST_F(PairOnATerminal, ThePassphraseIsAskedTwiceWithoutEcho) {
  setup.add_pairing_code("C", {"k", "v"});
  // The command is spelled out because `pair()` offers no way to type between prompts. `this->` is
  // needed since the new variable hides the member function of the same name within its own
  // initializer.
  auto options = this->options({"pair", "C", "--server-url", relay.url(), "--site", kSite});
  options.stdin_text.reset();
  options.terminal = true;
  tovrel::test::Process p(TOVREL_EXE, options);
  // Typing has to wait for the prompt: text sent before the program turns echo off would be echoed
  // by the terminal and fail the check below.
  ASSERT_TRUE(p.wait_for_stdout(kPrompt, 30s)) << p.out();
  p.type("first phrase\n");
  ASSERT_TRUE(p.wait_for_stdout("Confirm passphrase:\n> ", 30s)) << p.out();
  p.type("second phrase\n");
  ASSERT_EQ(p.wait(30s), 0) << p.out() << p.err();
  EXPECT_TRUE(p.out().ends_with("\n  ❌ Passphrases do not match. Please run `tovrel pair` again.\n\n")) << p.out();
  // Both typed lines contain "phrase", so one search covers them. The prompts contain it too, so
  // this works only while they go to stdout and stay out of the terminal's own output.
  EXPECT_EQ(p.terminal_output().find("phrase"), std::string::npos) << p.terminal_output();
  // Echo is a setting of the terminal and outlives the process, so the program has to restore it
  // on this early exit as well.
  EXPECT_TRUE(p.terminal_echo_on());
  EXPECT_FALSE(fs::exists(vault));
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
