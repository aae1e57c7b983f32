// `tovrel team-handoff` end to end against the stand-in relay, which seals a team vault's keys
// as an owner does: the keys land in config.json with the preset in one write, a seal for
// another vault or under another label is refused, and the relay's refusals and silences end
// the command with their messages and no file changed.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/setup_commands.hpp"
#include "support/stand_in_relay.hpp"
#include "support/stand_in_relay_setup.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "tovrel-core/crypto.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::eventually;
using tovrel::test::RelayFault;
using tovrel::test::RunResult;
using tovrel::testing::file_mode;
using tovrel::testing::read_text;
using tovrel::testing::write_text;
namespace fs = std::filesystem;

// Output is compared byte for byte, so the box spacing counts. A run whose request is refused
// prints this and nothing more on stdout.
const std::string kBanner =
    "\n"
    "  ╔══════════════════════════════════════════════════════╗\n"
    "  ║   Tovrel by Brennhavik Systems — Team Key Handoff    ║\n"
    "  ╚══════════════════════════════════════════════════════╝\n"
    "\n";
// Appears only once the relay has accepted the request, which lets the tests tell a refused create
// (banner alone) from a wait that failed later (banner plus this).
const std::string kWaiting =
    "  Request sent. An owner or admin must seal it in the vault web app (Account & Sync → Teams). Waiting…\n\n";

// Fills the key with consecutive bytes from `first`, so every position differs and a shifted or
// truncated key would not compare equal. The cast wraps past 255, which the two starts used here
// never reach.
std::array<std::uint8_t, 32> filled(std::uint8_t first) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

class TeamHandoff : public tovrel::test::RelaySetupTest {
 protected:
  // The two keys share no byte: this one runs 1 to 32 and `mac` runs 101 to 132. Storing them
  // under each other's names would therefore fail the config comparison.
  const std::array<std::uint8_t, 32> enc = filled(1);
  const std::array<std::uint8_t, 32> mac = filled(101);

  TeamHandoff() {
    // The space in the team id is deliberate: it has to show up percent-encoded in the request
    // path.
    setup.add_team("team 7", "team-key");
    fixture_env["TOVREL_SYNC_API_KEY"] = "team-key";  // the key as a user gives it privately
  }

  // The vault directory as the tool makes it (private), so no tightening notice is printed.
  void make_vault_dir() const {
    // Creation goes by the umask, so the mode is set afterwards; `owner_all` replaces it with
    // 0700.
    fs::create_directories(vault);
    fs::permissions(vault, fs::perms::owner_all);
  }

  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"team-handoff", "--team-id", "team 7", "--vault-id", "shared-vault", "--server",
                                    relay.url()};
    // Extras go after the last option and its value, so a bare flag such as --force cannot
    // separate an option from its argument.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  // The request id once the command's request reached the mailbox.
  std::string request_id(std::size_t known = 0) {
    // `known` is the mailbox size before the command started. Waiting for strictly more than that
    // keeps a test with several runs from picking up the id of an earlier request. EXPECT is used
    // because gtest's ASSERT macros cannot return from a function that yields a value.
    EXPECT_TRUE(eventually([&] { return setup.handoff_requests().size() > known; }));
    return setup.handoff_requests().back().id;
  }
};

TEST_F(TeamHandoff, TheKeysAreStoredWithThePresetInOneOwnerOnlyFile) {
  make_vault_dir();
  // One section the command has no business with, and one sync setting it overrides: `links` must
  // survive, while the interval goes from 300 to the preset's 60.
  write_text(vault / "config.json", R"({"links": {"auto_infer": false}, "sync": {"interval_secs": 300}})");
  // Present beforehand so that its absence at the end shows the command removed it.
  write_text(vault / "sync_state.json", "{}");
  // The trailing slash checks two things: the request paths must not gain a double slash, yet
  // config.json keeps the URL as it was given.
  auto p = start({"team-handoff", "--team-id", "team 7", "--vault-id", "shared-vault", "--server", relay.url() + "/",
                  "--name", "lab pc"});
  const std::string id = request_id();
  const auto request = setup.handoff_requests().back();
  // A 65-byte uncompressed point in unpadded base64url: 63 bytes give 84 characters and the last 2
  // give 3 more, 87 in all.
  EXPECT_EQ(request.public_key.size(), 87u);
  // Sealing needs the id, so it can only follow `request_id()`. The compressed owner key covers
  // the short point form, which the command must accept too.
  setup.seal_handoff(id, enc, mac, "shared-vault", {.compressed_owner_key = true});
  ASSERT_EQ(p->wait(30s), 0) << p->out() << p->err();

  const auto created = relay.requests_to("handoff_create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, "/teams/team%207/key-handoffs");
  EXPECT_EQ(created[0].authorization, "Bearer team-key");
  // The whole body is compared, so nothing but the public key, not even the device name, goes to
  // the relay.
  EXPECT_EQ(created[0].body, R"({"public_key":")" + request.public_key + "\"}");
  const auto polls = relay.requests_to("handoff_poll");
  // A single poll means the first answer already carried the seal; a pending answer would have led
  // to another.
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].target, "/teams/team%207/key-handoffs/" + id);
  EXPECT_EQ(polls[0].authorization, "Bearer team-key");

  // Comparing the full text also proves that neither key is printed.
  EXPECT_EQ(p->out(), kBanner + kWaiting +
                          "\n"
                          "  ✅ Team vault keys received — " + (vault / "config.json").string() +
                          " is ready to sync vault shared-vault.\n"
                          "     (the keys are masked in all status output; they are not printed here)\n"
                          "     (config.json hardened to 0600)\n" +
                          tovrel::test::sync_next_steps_text(false) + "\n");
  EXPECT_EQ(config(), "{\n"
                      "  \"links\": {\n"
                      "    \"auto_infer\": false\n"
                      "  },\n"
                      "  \"sync\": {\n"
                      "    \"api_key\": \"team-key\",\n"
                      "    \"enabled\": true,\n"
                      "    \"enc_key_b64\": \"" + tovrel::base64_encode(enc) + "\",\n"
                      "    \"hmac_key_b64\": \"" + tovrel::base64_encode(mac) + "\",\n"
                      "    \"interval_secs\": 60,\n"
                      "    \"name\": \"lab pc\",\n"
                      "    \"server_url\": \"" + relay.url() + "/\",\n"
                      "    \"vault_id\": \"shared-vault\"\n"
                      "  }\n"
                      "}");
  // Standard base64 with padding: 32 bytes make 11 groups of 4 characters, unlike the unpadded
  // public key above.
  EXPECT_EQ(tovrel::base64_encode(enc).size(), 44u);
  EXPECT_EQ(file_mode(vault / "config.json"), 0600u);
  EXPECT_TRUE(tovrel::test::is_new_device_file(read_text(vault / "device.json"), "lab pc"));
  EXPECT_FALSE(fs::exists(vault / "sync_state.json"));
}

TEST_F(TeamHandoff, StoredKeysAreReplacedOnlyWithForce) {
  make_vault_dir();
  // An encryption key alone, without the other sync fields, is enough to count as holding keys.
  const std::string held = R"({"sync": {"enc_key_b64": "old"}})";
  write_text(vault / "config.json", held);
  const RunResult refused = run(args());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: " + vault.string() +
                             " already holds the team's sync keys.\n"
                             "Re-run with --force to replace them (the old key stays active until\n"
                             "you revoke it in Account & Sync → API keys).\n");
  // The check comes before any contact with the relay, so a refused run leaves no request behind
  // for an owner to deal with.
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(config(), held);

  auto p = start(args({"--force"}));
  // The default `known` of 0 is right here because the refused run put nothing in the mailbox.
  setup.seal_handoff(request_id(), enc, mac, "shared-vault");
  ASSERT_EQ(p->wait(30s), 0) << p->err();
  EXPECT_NE(config().find("\"enc_key_b64\": \"" + tovrel::base64_encode(enc) + "\""), std::string::npos);
}

TEST_F(TeamHandoff, ARefusedRequestNamesItsCause) {
  struct Case {
    std::vector<std::string> args;
    std::optional<RelayFault> fault;
    std::string message;
    std::string key = "team-key";
  };
  // The doubled word in "team team 8" is the message's own word followed by the id. A 404 whose
  // body has a code is reported by that code, and a body that is not JSON, such as "oops", becomes
  // unknown_error.
  const Case cases[] = {
      {{"team-handoff", "--team-id", "team 8", "--vault-id", "v"}, std::nullopt,
       "no such team on the relay — you must be a member of team team 8.\n"
       "Ask the team owner to add you (Account & Sync → Teams)."},
      {{"team-handoff", "--team-id", "team 7", "--vault-id", "v"}, std::nullopt,
       "API key rejected by the relay — check --api-key.", "wrong"},
      {{}, RelayFault::status(429, "busy"), "too many handoff requests — wait a moment and try again."},
      {{}, RelayFault::status(404, R"({"code":"gone"})"), "handoff request failed: gone"},
      {{}, RelayFault::status(500, "oops"), "handoff request failed: unknown_error"},
      {{}, RelayFault::status(201, R"({"status":"pending"})"), "relay response missing id"},
      // Refused before any request: the key, and where it came from, not the relay.
      {{}, std::nullopt,
       "TOVREL_SYNC_API_KEY holds a character that an HTTP header cannot carry (a line break or another control "
       "character, or a character beyond ASCII)",
       "k\r\nX-Injected: 1"},
  };
  for (const auto& c : cases) {
    // A fault stays set until cleared, so without this a row with none would inherit the previous
    // row's.
    relay.clear_faults();
    if (c.fault) relay.set_fault("handoff_create", *c.fault);
    std::vector<std::string> a = c.args.empty() ? args() : c.args;
    if (!c.args.empty()) {
      // The relay's address is known only at run time, so rows with their own arguments get it
      // here.
      a.push_back("--server");
      a.push_back(relay.url());
    }
    const RunResult r = run(a, std::nullopt, {{"TOVREL_SYNC_API_KEY", c.key}});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    EXPECT_EQ(r.out, kBanner);
    // This test never creates the vault directory, so the check shows that a failed request does
    // not create it either.
    EXPECT_FALSE(fs::exists(vault));
  }
}

// After the request was accepted, only the relay's word, a reply it cannot mean, a seal that
// does not open or does not carry the named vault, or the deadline end the wait.
TEST_F(TeamHandoff, TheWaitEndsWithTheRightMessageAndNothingStored) {
  // `owner` acts on the request once it has arrived, and null means nobody does. `poll_fault`
  // replaces the relay's answer to polls.
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> owner;
    std::optional<RelayFault> poll_fault;
    std::string message;
  };
  const std::string wrong_vault =
      "the sealed key does not match --vault-id — the owner may have sealed the wrong vault. Ask them to cancel and "
      "re-seal.";
  // The other two fields are well-formed base64url, 16 and 12 bytes, so the owner key decides how
  // each reply is refused.
  const auto sealed_reply = [](std::string owner_key) {
    return RelayFault::status(200, nlohmann::json{{"status", "sealed"},
                                                  {"sealed_key", "AAAAAAAAAAAAAAAAAAAAAA"},
                                                  {"nonce", "AAAAAAAAAAAAAAAA"},
                                                  {"owner_public_key", owner_key}}
                                       .dump());
  };
  // The leading 4 marks an uncompressed point. Dropping it leaves 64 bytes that still decode as
  // base64url but have no valid point form.
  std::array<std::uint8_t, 65> point{};
  point[0] = 4;
  // The first three rows catch a vault check that accepts a prefix in either direction or compares
  // only lengths. In the padded row, "BA" and 85 "A"s are the 87 characters of a 65-byte value
  // starting with 4, so the "=" is what gets it refused as base64url. The last row has neither
  // owner nor fault and runs into the deadline.
  const Case cases[] = {
      {"longer vault id", [&](const std::string& id) { setup.seal_handoff(id, enc, mac, "shared-vault2"); },
       std::nullopt, wrong_vault},
      {"shorter vault id", [&](const std::string& id) { setup.seal_handoff(id, enc, mac, "shared-vaul"); },
       std::nullopt, wrong_vault},
      {"same length", [&](const std::string& id) { setup.seal_handoff(id, enc, mac, "shared-vaulT"); }, std::nullopt,
       wrong_vault},
      {"other label",
       [&](const std::string& id) { setup.seal_handoff(id, enc, mac, "shared-vault", {.label = "walnut-fern-rippled-k8"}); },
       std::nullopt, "could not decrypt the handoff seal — start again and re-seal"},
      {"pending without expiry", nullptr, RelayFault::status(200, R"({"status":"pending"})"),
       "relay response missing expires_at"},
      {"unknown status", nullptr, RelayFault::status(200, R"({"status":"approved"})"), "unrecognized handoff status"},
      {"gone", nullptr, RelayFault::status(410, "{}"),
       "the handoff expired, was already claimed, or was cancelled — start again."},
      {"unknown request", nullptr, RelayFault::status(404, "{}"),
       "the relay no longer knows this handoff — start again with `tovrel team-handoff`."},
      {"key without its first byte", nullptr,
       sealed_reply(tovrel::base64url_encode(std::span(point).subspan(1), false)),
       "the owner's public key from the relay is not a valid P-256 point — this seal cannot be opened; ask them to "
       "cancel and start again"},
      {"padded owner key", nullptr, sealed_reply(std::string("BA") + std::string(85, 'A') + "="),
       "owner_public_key is not base64url"},
      {"no seal", nullptr, RelayFault::status(200, R"({"status":"sealed","nonce":"AA","owner_public_key":"AA"})"),
       "relay response missing sealed_key"},
      {"never sealed", nullptr, std::nullopt,
       "timed out waiting for an owner to seal the key (10 minutes).\n"
       "The request may still be waiting in Account & Sync → Teams — re-run\n"
       "`tovrel team-handoff` for a fresh request, or cancel this one."},
  };
  make_vault_dir();
  // Holds no keys, so the command goes ahead without --force, and has a sync value that any
  // premature write would disturb.
  const std::string before = R"({"sync": {"name": "kept"}})";
  for (const auto& c : cases) {
    write_text(vault / "config.json", before);
    relay.clear_faults();
    if (c.poll_fault) relay.set_fault("handoff_poll", *c.poll_fault);
    // Must be read before the start: counted afterwards, it could already include the new request,
    // and `request_id` would wait for one that never comes.
    const std::size_t known = setup.handoff_requests().size();
    // Shortens the wait to 4 seconds so the timeout row ends well inside the 30-second limit; its
    // message still says 10 minutes.
    auto p = start(args(), std::nullopt, {{"TOVREL_SETUP_DEADLINE_SECS", "4"}});
    // Needed even in rows without an owner, as it confirms the request was accepted and the
    // failure belongs to the wait.
    const std::string id = request_id(known);
    if (c.owner) c.owner(id);
    ASSERT_EQ(p->wait(30s), 1) << c.name << p->out();
    EXPECT_EQ(p->err(), "Error: " + c.message + "\n") << c.name;
    EXPECT_EQ(p->out(), kBanner + kWaiting) << c.name;
    EXPECT_EQ(config(), before) << c.name;
    // The device file is written only on success, so a failed wait must not leave one.
    EXPECT_FALSE(fs::exists(vault / "device.json")) << c.name;
  }
}

}  // namespace
