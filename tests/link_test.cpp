// `tovrel link` end to end against the stand-in relay, with a recording stand-in for the
// browser opener first on PATH: the intent, the page, the polling and the sealed key, and every
// way the relay can refuse or misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/setup_commands.hpp"
#include "support/stand_in_relay.hpp"
#include "support/stand_in_relay_setup.hpp"
#include "support/stub_program.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "tovrel-core/crypto.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::eventually;
using tovrel::test::RelayFault;
using tovrel::test::RelaySetupRoutes;
using tovrel::test::RunResult;
using tovrel::testing::file_mode;
using tovrel::testing::read_text;
using tovrel::testing::write_text;
namespace fs = std::filesystem;

// Plays the relay and the browser around a real `link` process. The command sends the relay an
// intent with a public key, opens a page that carries the intent's id and code, and polls until a
// sealed API key is there, which it opens and writes to the vault's `config.json`. A test takes
// the intent from `setup`, confirms it with `confirm_link`, then checks the output, the file or
// the requests the relay saw. The confirmation has to come while the command is waiting, so those
// tests use `start`; `run` serves where the command ends by itself.
const std::string kBanner =
    "\n"
    "  ╔═══════════════════════════════════════════════════╗\n"
    "  ║   Tovrel by Brennhavik Systems — Link This Machine║\n"
    "  ║   Your browser opens. One click. Done.            ║\n"
    "  ╚═══════════════════════════════════════════════════╝\n"
    "\n";
const std::string& kSite = tovrel::test::kStandInSite;

class Link : public tovrel::test::RelaySetupTest {
 protected:
  fs::path browser_calls = root / "browser.calls";

  Link() { tovrel::test::write_recording_program(bin / "xdg-open", browser_calls); }

  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"link", "--server-url", relay.url(), "--site", kSite};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  std::vector<std::string> opened_pages() const {
    std::vector<std::string> pages;
    for (const auto& call : tovrel::test::recorded_calls(browser_calls)) pages.push_back(call.empty() ? "" : call[0]);
    return pages;
  }
  // The intent, once the command has opened its page.
  RelaySetupRoutes::LinkIntent opened_intent() {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. If no intent came
    // either, `at(0)` throws and ends the test. The index fits a test in which the relay has seen
    // one intent.
    EXPECT_TRUE(eventually([&] { return !opened_pages().empty(); }));
    return setup.link_intents().at(0);
  }
};

TEST_F(Link, TheConfirmedKeyIsOpenedAndStoredAsThePreset) {
  existing_vault(vault);
  // Of these settings `vault_id` is kept and sent with the intent, while linking changes
  // `interval_secs` from 5 to 60.
  write_text(vault / "config.json", R"({"sync": {"vault_id": "v-linked", "interval_secs": 5}})");
  // The extra slashes test two rules: the site's is dropped when the page address is built, and
  // the relay's do not show up in the request paths, although `server_url` is stored with both,
  // just as given.
  auto p = start({"link", "--server-url", relay.url() + "//", "--site", kSite + "/", "--name", "desk"});
  const auto intent = opened_intent();
  EXPECT_EQ(opened_pages(), std::vector<std::string>{kSite + "/#/link/" + intent.id + "?code=" + intent.code});
  EXPECT_EQ(intent.vault_id, "v-linked");
  EXPECT_EQ(intent.device_label, "desk");
  // 32 bytes are 256 bits; at 6 bits a character, base64url needs 43 characters without padding.
  ASSERT_EQ(intent.public_key.size(), 43u);
  setup.confirm_link(intent.id, "device-key-1");
  ASSERT_EQ(p->wait(30s), 0) << p->out() << p->err();

  const auto created = relay.requests_to("link_intent");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, "/devices/link-intents");
  EXPECT_FALSE(created[0].authorization.has_value());
  const auto polls = relay.requests_to("link_status");
  // One poll is enough only if the key is confirmed before the command first asks, so this count
  // relies on a pause between opening the page and the first poll.
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].target, "/devices/link-intents/" + intent.id + "/status");

  const std::string page = kSite + "/#/link/" + intent.id + "?code=" + intent.code;
  EXPECT_EQ(p->out(), kBanner +
                          "  A browser tab is opening to link this machine to your Tovrel by Brennhavik Systems "
                          "account.\n"
                          "  Sign in and click \"Link this machine\" — this window finishes on its own.\n"
                          "\n"
                          "  " + page + "\n\n"
                          "\n"
                          "  ✅ Linked! The relay issued a new API key — stored in " +
                          (vault / "config.json").string() +
                          "\n"
                          "     (the key is masked in all status output; it is not printed here)\n"
                          "     Your vault on the site: " + kSite + "/#/vault/v-linked\n" +
                          tovrel::test::sync_next_steps_text(false) + "\n");
  EXPECT_EQ(p->err(), "");
  EXPECT_EQ(config(), "{\n"
                      "  \"sync\": {\n"
                      "    \"api_key\": \"device-key-1\",\n"
                      "    \"enabled\": true,\n"
                      "    \"interval_secs\": 60,\n"
                      "    \"name\": \"desk\",\n"
                      "    \"server_url\": \"" + relay.url() + "//\",\n"
                      "    \"vault_id\": \"v-linked\"\n"
                      "  }\n"
                      "}");
  EXPECT_EQ(file_mode(vault / "config.json"), 0600u);
  EXPECT_TRUE(tovrel::test::is_new_device_file(read_text(vault / "device.json"), "desk"));
}

TEST_F(Link, ANewVaultIsCreatedAndItsIdDerivedFromThePassphrase) {
  auto p = start(args(), "a long enough phrase\n");
  const auto intent = opened_intent();
  EXPECT_EQ(intent.vault_id.size(), 64u);
  EXPECT_EQ(intent.vault_id.find_first_not_of("0123456789abcdef"), std::string::npos) << intent.vault_id;
  setup.confirm_link(intent.id, "k");
  ASSERT_EQ(p->wait(30s), 0) << p->out() << p->err();
  // With no vault id configured beforehand, the site address shown is the unlock page, not
  // `/#/vault/` followed by the id as in the test before.
  EXPECT_NE(p->out().find("     (vault created at " + vault.string() + ")\n"
                          "     (passphrase saved to ~/.tovrel/env (0600) — never in config.json, never printed)\n"
                          "     Your vault on the site: " + kSite + "/#/unlock\n" +
                          tovrel::test::sync_next_steps_text(true)),
            std::string::npos)
      << p->out();
  EXPECT_TRUE(fs::exists(vault / "tovrels.db"));
  EXPECT_EQ(read_text(home / ".tovrel/env"), "TOVREL_PASSPHRASE=a long enough phrase\n");
}

// Ids and codes come from the relay: they reach the page and the poll path percent-encoded,
// so they can neither add to the page's URL nor reach another relay path.
TEST_F(Link, TheRelaysIdAndCodeAreEncodedInThePageAndThePath) {
  existing_vault(vault);
  write_text(vault / "config.json", R"({"sync": {"vault_id": "v"}})");
  std::array<std::uint8_t, 32> key{};
  key[0] = 9;
  // The relay key has the right length, so the reply is accepted and the page is opened. In the
  // id, `/` becomes %2F and `?` becomes %3F; in the code, `&`, `#`, the space, the escape
  // character and `[` become %26, %23, %20, %1B and %5B. Printed raw, the escape sequence in the
  // code would clear the user's terminal.
  setup.set_link_intent_reply(nlohmann::json{
      {"id", "a/b?c"}, {"code", "x&y#z \x1b[2J"}, {"relay_public_key", tovrel::base64url_encode(key, false)}});
  const RunResult r = run(args());
  EXPECT_EQ(r.status, 1);
  const std::string page = kSite + "/#/link/a%2Fb%3Fc?code=x%26y%23z%20%1B%5B2J";
  EXPECT_EQ(opened_pages(), std::vector<std::string>{page});
  EXPECT_NE(r.out.find("  " + page + "\n"), std::string::npos) << r.out;
  const auto polls = relay.requests();
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back().target, "/devices/link-intents/a%2Fb%3Fc/status");
  EXPECT_EQ(r.err, "Error: the relay no longer knows this link — run `tovrel link` again.\n");
}

TEST_F(Link, ABadIntentReplyEndsTheCommandBeforeTheBrowserOpens) {
  existing_vault(vault);
  const std::string before = R"({"sync": {"vault_id": "v"}})";
  // One byte longer than a key, so that 31, 32 and 33 bytes can be cut from the same buffer. `k31`
  // and `k33` are valid base64url and fail on length alone; `k32` is right, and one case spoils it
  // with a single `=`, because padding is not accepted.
  std::array<std::uint8_t, 33> key{};
  key[0] = 9;
  const std::string k31 = tovrel::base64url_encode(std::span(key).first(31), false);
  const std::string k32 = tovrel::base64url_encode(std::span(key).first(32), false);
  const std::string k33 = tovrel::base64url_encode(key, false);
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // The messages are only beginnings, since the decoding error goes on with further text. A 403
  // whose body is not JSON gives `unknown_error`, whereas such a body with status 200 is a
  // decoding error. The 201 case gets as far as the missing code, so that status counts as success
  // like 200.
  const Case cases[] = {
      {429, R"({"code":"slow"})", "too many link attempts — wait a moment and try again."},
      {500, R"({"code":"relay_down"})", "link failed: relay_down"},
      {403, "<html>", "link failed: unknown_error"},
      {200, "not json", "error decoding response body: "},
      {200, R"({"code":"c","relay_public_key":")" + k32 + "\"}", "relay response missing id"},
      {201, R"({"id":"i","relay_public_key":")" + k32 + "\"}", "relay response missing code"},
      {200, R"({"id":"i","code":"c"})", "relay response missing relay_public_key"},
      {200, R"({"id":"i","code":"c","relay_public_key":")" + k31 + "\"}", "relay_public_key must be 32 bytes"},
      {200, R"({"id":"i","code":"c","relay_public_key":")" + k33 + "\"}", "relay_public_key must be 32 bytes"},
      {200, R"({"id":"i","code":"c","relay_public_key":")" + k32 + "=\"}", "relay_public_key is not base64url"},
  };
  for (const auto& c : cases) {
    write_text(vault / "config.json", before);
    relay.set_fault("link_intent", RelayFault::status(c.status, c.body));
    const RunResult r = run(args());
    EXPECT_EQ(r.status, 1) << c.body;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message)) << c.body << "\n" << r.err;
    EXPECT_EQ(r.out, kBanner) << c.body;
    EXPECT_EQ(config(), before);
  }
  EXPECT_TRUE(opened_pages().empty());
}

TEST_F(Link, AVaultWithAKeyIsRefusedUnlessForced) {
  existing_vault(vault);
  const std::string linked = R"({"sync": {"api_key": "", "vault_id": "v"}})";
  write_text(vault / "config.json", linked);
  const RunResult refused = run(args());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: " + vault.string() +
                             " is already linked to an account.\n"
                             "Re-run with --force to replace the key (the old key stays active until\n"
                             "you revoke it in Account & Sync → API keys).\n");
  // The refusal comes before the relay is asked, so the relay holds no intent from it and
  // `opened_intent` below returns that of the forced run.
  EXPECT_TRUE(relay.requests().empty());

  auto p = start(args({"--force"}));
  setup.confirm_link(opened_intent().id, "replacement");
  ASSERT_EQ(p->wait(30s), 0) << p->err();
  EXPECT_NE(config().find("\"api_key\": \"replacement\""), std::string::npos);
}

// The page is printed for the user to open by hand when no opener is installed.
TEST_F(Link, WithoutABrowserOpenerThePrintedPageStillServes) {
  existing_vault(vault);
  write_text(vault / "config.json", R"({"sync": {"vault_id": "v"}})");
  fs::remove(bin / "xdg-open");
  auto p = start(args());
  // `opened_intent` cannot be used without the stub, as it waits for a recorded page; the relay's
  // own list tells when the intent is there.
  ASSERT_TRUE(eventually([&] { return !setup.link_intents().empty(); }));
  const auto intent = setup.link_intents().at(0);
  ASSERT_TRUE(p->wait_for_stdout("  " + kSite + "/#/link/" + intent.id + "?code=" + intent.code + "\n", 30s));
  setup.confirm_link(intent.id, "by-hand");
  ASSERT_EQ(p->wait(30s), 0) << p->err();
  EXPECT_NE(config().find("\"api_key\": \"by-hand\""), std::string::npos);
}

// The waiting ends only on the relay's word, a seal that does not open, or the deadline.
TEST_F(Link, WaitingEndsOnlyOnTheRelaysWordABadSealOrTheDeadline) {
  existing_vault(vault);
  const std::string before = R"({"sync": {"vault_id": "v"}})";
  // A case without a `seal` is never confirmed. Where both a `status_fault` and a `seal` are
  // given, a key is ready at the relay but the status reply hides it, and the command has to go on
  // polling until the deadline.
  struct Case {
    std::string name;
    std::optional<RelayFault> status_fault;
    std::optional<RelaySetupRoutes::LinkSeal> seal;
    std::string message;
  };
  // The text says 10 minutes although the deadline set below is 3 seconds: it is fixed, not worked
  // out from TOVREL_SETUP_DEADLINE_SECS.
  const std::string timed_out = "timed out waiting for the browser (10 minutes).\nThe link expired — run `tovrel link` again.";
  // A 500 or a status word the command does not know leaves it waiting; 410 ends it. The last two
  // seals are made with another label and for another intent, and neither opens, so a seal is
  // bound to both.
  const Case cases[] = {
      {"never confirmed", std::nullopt, std::nullopt, timed_out},
      {"relay failing", RelayFault::status(500, "{}"), RelaySetupRoutes::LinkSeal{}, timed_out},
      {"odd status", RelayFault::status(200, R"({"status":"approved"})"), RelaySetupRoutes::LinkSeal{}, timed_out},
      {"expired", RelayFault::status(410, "{}"), std::nullopt,
       "link expired or already claimed — run `tovrel link` again."},
      {"other label", std::nullopt, RelaySetupRoutes::LinkSeal{.label = "tovrel-link-v2", .aad_id = std::nullopt},
       "could not decrypt the linked key — run `tovrel link` again"},
      {"other intent", std::nullopt, RelaySetupRoutes::LinkSeal{.aad_id = std::string("another")},
       "could not decrypt the linked key — run `tovrel link` again"},
  };
  for (const auto& c : cases) {
    write_text(vault / "config.json", before);
    fs::remove(browser_calls);
    relay.clear_faults();
    if (c.status_fault) relay.set_fault("link_status", *c.status_fault);
    // The relay keeps the intents of the earlier cases, so the count taken before the start tells
    // when this run's intent has come, and `back()` then picks it.
    const std::size_t known = setup.link_intents().size();
    auto p = start(args(), std::nullopt, {{"TOVREL_SETUP_DEADLINE_SECS", "3"}});
    ASSERT_TRUE(eventually([&] { return setup.link_intents().size() > known; })) << c.name;
    if (c.seal) setup.confirm_link(setup.link_intents().back().id, "never-stored", *c.seal);
    ASSERT_EQ(p->wait(30s), 1) << c.name << p->out();
    EXPECT_EQ(p->err(), "Error: " + c.message + "\n") << c.name;
    EXPECT_EQ(config(), before) << c.name;
    EXPECT_EQ(p->out().find("never-stored"), std::string::npos);
  }
}

}  // namespace
