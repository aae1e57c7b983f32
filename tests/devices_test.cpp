// `tovrel devices`, `devices-rename` and `devices-revoke` against the stand-in relay: the table
// as the relay's list gives it, the requests as the relay sees them (the vault's key as the
// bearer, ids percent-encoded as one path segment), and the refusals before any request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/setup_commands.hpp"
#include "support/stand_in_relay.hpp"
#include "support/stand_in_relay_setup.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::RelayFault;
using tovrel::test::RunResult;
using tovrel::test::StandInRelay;
using tovrel::testing::write_text;
namespace fs = std::filesystem;

// The tests run the command-line tool as a child process on a temporary vault and compare its exit
// status and its output, mostly byte for byte. The fixture points the vault's configuration at a
// relay object it holds. A test loads that relay with a device list or a fault, runs a command,
// then reads back the requests and devices the relay recorded. Since requests add up within a
// test, they are cleared before each part that counts them. The last test has no relay and points
// the commands at a port where nothing listens.
const std::string kVaultId = "team/v 1é";
// The slash becomes %2F, the space %20 and é its two UTF-8 bytes, %C3%A9. Left as it is, the slash
// would split the id into two path segments.
const std::string kEncodedVaultId = "team%2Fv%201%C3%A9";

// Each TEST_F gets a new fixture, so device lists, faults and recorded requests never carry over
// from one test to the next.
class Devices : public tovrel::test::RelaySetupTest {
 protected:
  Devices() : RelaySetupTest(StandInRelay::Options{.api_key = "vault-key"}) {
    fs::create_directories(vault);
    fs::permissions(vault, fs::perms::owner_all);  // private, as the tool keeps it
    // The server URL is written with two trailing slashes, yet the tests expect targets that begin
    // with a single "/v1", so the tool has to drop them before it joins the path.
    write_text(vault / "config.json", R"({"sync": {"api_key": "vault-key", "server_url": ")" + relay.url() +
                                          R"(//", "vault_id": "team/v 1é"}})");
    // This id is what the table marks as "this device" and what revoking refuses to act on.
    write_text(vault / "device.json", R"({"device_id": "d-mine", "label": "here"})");
  }

  // The command with the vault named, as a user with several vaults types it.
  RunResult command(std::vector<std::string> args, std::optional<std::string> typed = std::nullopt) const {
    // The list is taken by value, so the flag is added to a copy, after the command's positional
    // arguments.
    args.push_back("--vault");
    args.push_back(vault.string());
    return run(args, typed);
  }
};

TEST_F(Devices, TheTableShowsEachDeviceAsTheRelayListsIt) {
  // Each row bends a different field. A missing id shows as "?", and an empty or missing label as
  // a dash. A last_seen that is absent shows a dash, but an empty string stays blank. The count -3
  // is kept, while 2.5 and the string "7" are not integers and show as 0. The escape character in
  // "lap" must come out as visible text, or it would control the user's terminal. An entry that is
  // no object still gets a row of placeholders.
  relay.set_devices(kVaultId, nlohmann::json::parse(R"([
    {"label": "A label of exactly forty characters here", "device_id": "0123456789abcdefXYZ", "blob_count": 12,
     "last_seen": "2024-05-01T10:00:00+00:00"},
    {"label": "", "blob_count": -3, "revoked": true},
    {"label": "mine", "device_id": "d-mine", "blob_count": 2.5, "last_seen": "", "revoked": true},
    {"label": "lap\u001b[2J", "device_id": "d-2", "blob_count": "7", "revoked": false},
    {"device_id": "d-3", "blob_count": 1234567},
    "not an object"
  ])"));
  const RunResult r = command({"devices"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Text that is too long is cut to its column with the ellipsis counted in: 17 characters plus
  // "…" for the 18 of the label, 13 plus "…" for the 14 of the id, 19 plus "…" for the 20 of the
  // time. Counts are right-aligned in 5 columns and never cut, so 1234567 pushes the rest of its
  // row to the right.
  EXPECT_EQ(r.out,
            "\n"
            "  Devices synced to vault team/v 1é:\n"
            "  LABEL              DEVICE ID      BLOBS  LAST SEEN            STATUS\n"
            "  A label of exactl… 0123456789abc…    12  2024-05-01T10:00:00… \n"
            "  —                  ?                 -3  —                    revoked\n"
            "  mine               d-mine             0                       revoked, this device\n"
            "  lap\\x1b[2J         d-2                0  —                    \n"
            "  —                  d-3            1234567  —                    \n"
            "  —                  ?                  0  —                    \n"
            "\n"
            "  Rename:  tovrel devices-rename <device-id> <label>\n"
            "  Revoke:  tovrel devices-revoke <device-id>\n"
            "\n");
  const auto requests = relay.requests_to("devices");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/vaults/" + kEncodedVaultId + "/devices");
  EXPECT_EQ(requests[0].authorization, "Bearer vault-key");

  // An empty list is a success with its own text, not a table with only a header.
  relay.set_devices(kVaultId, nlohmann::json::array());
  const RunResult empty = command({"devices"});
  ASSERT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out,
            "\n  No devices synced to vault team/v 1é.\n  (a device appears after its first sync — start the daemon)\n\n");
}

TEST_F(Devices, WhatIsMissingLocallyOrFromTheRelayIsNamed) {
  struct Case {
    std::string config;
    std::vector<std::string> extra;
    std::optional<RelayFault> fault;
    std::string message;
  };
  const std::string no_key = vault.string() +
                             " has no sync key configured.\n"
                             "Run `tovrel pair <code>` (or `tovrel link`) first — the device routes\n"
                             "authenticate with the vault's sync key.";
  const std::string pinned = R"({"sync": {"api_key": "vault-key", "server_url": ")" + relay.url() +
                             R"(", "vault_id": "team/v 1é"}})";
  // The rows follow the order of the checks. The key comes first: a usable --server-url does not
  // help without one, and an empty key or server URL counts as missing. After that come the
  // relay's answers: an "error" string in a JSON body is quoted, a body such as "boom" gives
  // "unknown error", and a 200 without the devices list is still a failure.
  const Case cases[] = {
      {"", {"--server-url", relay.url()}, std::nullopt, no_key},
      {R"({"sync": {"server_url": "x"}})", {}, std::nullopt, no_key},
      {R"({"sync": {"api_key": ""}})", {"--server-url", relay.url()}, std::nullopt, no_key},
      {R"({"sync": {"api_key": "vault-key", "server_url": ""}})", {}, std::nullopt,
       "no sync server configured for " + vault.string() + " — run `tovrel pair` or `tovrel link`."},
      {pinned, {}, RelayFault::status(403, R"({"error": "key cannot list"})"),
       "relay rejected the device list (403 Forbidden): key cannot list"},
      {pinned, {}, RelayFault::status(500, "boom"), "relay rejected the device list (500 Internal Server Error): unknown error"},
      {pinned, {}, RelayFault::status(200, R"({"items": []})"), "relay response missing the devices list"},
  };
  for (const auto& c : cases) {
    // An empty config stands for no file at all. The fixture has already written one, so it must
    // be removed rather than skipped.
    if (c.config.empty()) {
      fs::remove(vault / "config.json");
    } else {
      write_text(vault / "config.json", c.config);
    }
    // Faults are cleared for every row, so that a row's result depends on its own fault only.
    relay.clear_faults();
    if (c.fault) relay.set_fault("devices", *c.fault);
    std::vector<std::string> a = {"devices", "--vault", vault.string()};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run(a);
    EXPECT_EQ(r.status, 1) << c.config;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n") << c.config;
  }
}

TEST_F(Devices, RenameSendsTheTrimmedLabelAndChecksItFirst) {
  // The id holds a space and a slash, so the request shows that device ids are encoded just as
  // vault ids are.
  relay.set_devices(kVaultId, nlohmann::json::parse(R"([{"device_id": "d 2/x", "label": "old"}])"));
  const RunResult r = command({"devices-rename", "d 2/x", "  new name  "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n  ✅ Device d 2/x is now \"new name\" — shown in Account & Sync → Devices.\n\n");
  const auto sent = relay.requests_to("device_rename");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/vaults/" + kEncodedVaultId + "/devices/d%202%2Fx");
  EXPECT_EQ(sent[0].body, R"({"label":"new name"})");
  EXPECT_EQ(sent[0].authorization, "Bearer vault-key");
  // Reading the relay's own list shows that the rename took effect, not only that a request was
  // sent.
  EXPECT_EQ(relay.devices(kVaultId)[0]["label"], "new name");

  // The limit counts characters, not bytes: 128 times é is 256 bytes in UTF-8 and must pass, while
  // one more é is refused as 129.
  std::string max;
  for (int i = 0; i < 128; ++i) max += "é";
  EXPECT_EQ(command({"devices-rename", "d 2/x", max}).status, 0);
  struct Case {
    std::string label;
    std::string message;
  };
  const Case refused[] = {
      {max + "é", "label is too long (129 chars — max 128)"},
      {"   ", "label cannot be empty"},
  };
  // The two accepted renames above are already on record. Without this the check for no requests
  // after the refused labels could not hold.
  relay.clear_requests();
  for (const auto& c : refused) {
    const RunResult bad = command({"devices-rename", "d 2/x", c.label});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: " + c.message + "\n");
  }
  EXPECT_TRUE(relay.requests().empty());

  struct Refusal {
    RelayFault fault;
    std::string message;
  };
  // For 404 and 403 the tool has advice of its own, and the 403 text also quotes the relay's
  // reason. A status such as 409 takes the general form with status and reason.
  const Refusal refusals[] = {
      {RelayFault::status(404, "{}"),
       "the relay does not support renaming devices (404 Not Found).\n"
       "Update the relay, or rename from the site: Account & Sync → Devices."},
      {RelayFault::status(403, R"({"error":"read-only key"})"),
       "this vault's sync key cannot rename devices (403 Forbidden: read-only key).\n"
       "Rename from the site instead: Account & Sync → Devices."},
      {RelayFault::status(409, R"({"error":"taken"})"), "rename failed (409 Conflict): taken"},
  };
  for (const auto& c : refusals) {
    relay.set_fault("device_rename", c.fault);
    const RunResult bad = command({"devices-rename", "d 2/x", "x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: " + c.message + "\n");
  }
}

TEST_F(Devices, RevokeAsksOnATerminalAndNeverRevokesThisMachine) {
  relay.set_devices(kVaultId, nlohmann::json::parse(R"([{"device_id": "d-old"}, {"device_id": "d-mine"}])"));
  // The id matches device.json, and --yes skips only the question, not this refusal.
  const RunResult own = command({"devices-revoke", "d-mine", "--yes"});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err,
            "Error: that's this machine's device id — revoking it would stop this daemon's\n"
            "pushes. If you mean it, revoke from the site: Account & Sync → Devices.\n");
  // An answer sent through a pipe is not taken as confirmation, even when it says yes.
  const RunResult piped = command({"devices-revoke", "d-old"}, "yes\n");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err,
            "Error: revoking a device needs confirmation — stdin is not a terminal.\n"
            "Re-run with --yes to skip the prompt.\n");
  // Both refusals happen locally, before the relay is asked for anything, the device list
  // included.
  EXPECT_TRUE(relay.requests().empty());

  const std::string prompt =
      "\n  ⚠️  Revoke device d-old from vault team/v 1é?\n"
      "     The relay will stop accepting this device's pushes. It can still\n"
      "     read the vault's blobs until the vault is re-keyed — revocation\n"
      "     is not a wipe, and it does not free a device slot.\n"
      "  Proceed? [y/N] ";
  struct Case {
    std::string typed;
    bool revoked;
  };
  // A bare Enter takes the default, No. Spaces around the answer and its case do not matter, so "
  // YeS " confirms. The confirming case comes last because it changes the relay's device.
  for (const Case& c : {Case{"n\n", false}, Case{"\n", false}, Case{"  YeS \n", true}}) {
    relay.clear_requests();
    // The member has to be named through this, since the new variable hides it in its own
    // initializer.
    auto options = this->options({"devices-revoke", "d-old", "--vault", vault.string()});
    // No input is prepared in advance: the answer is typed on the terminal once the prompt has
    // appeared.
    options.stdin_text.reset();
    options.terminal = true;
    tovrel::test::Process p(std::filesystem::path(TOVRELD_EXE).parent_path() / "tovrel", options);
    ASSERT_TRUE(p.wait_for_stdout("Proceed? [y/N] ", 30s)) << p.out();
    p.type(c.typed);
    // Cancelling is a normal outcome and exits with 0, just as a completed revocation does.
    ASSERT_EQ(p.wait(30s), 0) << p.err();
    EXPECT_EQ(p.out(), prompt + (c.revoked ? "\n  ✅ Device d-old revoked — the relay now rejects its pushes.\n\n"
                                          : "\n  Revocation cancelled.\n\n"))
        << c.typed;
    EXPECT_EQ(relay.requests_to("device_revoke").size(), c.revoked ? 1u : 0u);
  }
  EXPECT_EQ(relay.devices(kVaultId)[0]["revoked"], true);

  // The tool does not check the id against the device list first; the request goes out and the
  // relay's 404 is what the user sees.
  const RunResult unknown = command({"devices-revoke", "d-gone", "--yes"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: revoke failed (404 Not Found): device not found\n");
  // The confirmed revocation from the loop is still on record, so only the last request belongs to
  // this run.
  EXPECT_EQ(relay.requests_to("device_revoke").back().target, "/v1/vaults/" + kEncodedVaultId + "/devices/d-gone");
}

}  // namespace

namespace {

// The relay named as configured (trailing slashes and all) when it cannot be reached, by every
// command that talks to it after the vault is set up.
TEST(SetupCommandsOffline, AnUnreachableRelayIsNamedAsConfigured) {
  tovrel::test::SetupHome home;
  const std::string server = "http://127.0.0.1:" + std::to_string(tovrel::test::free_port()) + "//";
  fs::create_directories(home.vault);
  fs::permissions(home.vault, fs::perms::owner_all);
  tovrel::testing::write_text(home.vault / "config.json",
                              R"({"sync": {"api_key": "k", "server_url": ")" + server + R"(", "vault_id": "v"}})");
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  };
  const std::string vault = home.vault.string();
  // The hint names the flag the command itself takes: --server-url for the device commands,
  // --server for team-handoff. The latter gets its relay from the arguments and uses a separate
  // directory, not the vault configured above.
  const Case cases[] = {
      {{"devices", "--vault", vault}, "\nCustom relays need --server-url <url>."},
      {{"devices-rename", "d", "x", "--vault", vault}, "\nCustom relays need --server-url <url>."},
      {{"devices-revoke", "d", "--yes", "--vault", vault}, "\nCustom relays need --server-url <url>."},
      {{"team-handoff", "--team-id", "t", "--vault-id", "v", "--api-key", "k", "--server", server, "--vault",
        (home.root / "team").string()},
       "\nCustom relays need --server <url>."},
  };
  for (const auto& c : cases) {
    const RunResult r = home.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    // The reason in the parentheses depends on the system, so only the text before and after it is
    // compared. The address must keep both trailing slashes.
    EXPECT_TRUE(r.err.starts_with("Error: cannot reach " + server + " (")) << r.err;
    EXPECT_TRUE(r.err.ends_with(")." + c.hint + "\n")) << r.err;
  }
}

}  // namespace
