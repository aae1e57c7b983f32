#pragma once
// For black-box tests of the commands that attach a machine to the relay (pair, link,
// team-handoff, the device commands): a temporary HOME with its bin directory first on PATH, the
// built `tovrel` run there, and the texts these commands share.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/stand_in_relay.hpp"
#include "support/stand_in_relay_setup.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace tovrel::test {

class SetupHome {
 public:
  SetupHome();

  tovrel::testing::TempDir root;
  std::filesystem::path home = root / "home";
  std::filesystem::path bin = root / "bin";  // alone on PATH
  std::filesystem::path work = root / "work";
  std::filesystem::path vault = home / ".tovrel" / "vault";  // the commands' default vault
  EnvChanges fixture_env;  // a fixture's own settings of every run, before a run's `extra`

  // The environment of a fresh user: HOME, PATH holding only `bin`, no tovrel settings.
  EnvChanges env(const EnvChanges& extra = {}) const;
  ProcessOptions options(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
                         const EnvChanges& extra = {}) const;
  // Runs `tovrel <args>` to its end.
  RunResult run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
                const EnvChanges& extra = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Starts it and returns at once.
  std::unique_ptr<Process> start(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
                                 const EnvChanges& extra = {}) const;

  // An existing vault as the commands see it (they only look for tovrels.db), with these files.
  void existing_vault(const std::filesystem::path& dir) const;
  std::string file(const std::filesystem::path& path) const;
};

// The fixture of a command's tests against the stand-in relay: a SetupHome, the relay (built
// with `relay_options`) with its set-up routes, and the vault's config.json as the command left it.
class RelaySetupTest : public ::testing::Test, protected SetupHome {
 protected:
  explicit RelaySetupTest(StandInRelay::Options relay_options = {}) : relay(std::move(relay_options)) {}

  StandInRelay relay;
  RelaySetupRoutes setup{relay};

  std::string config() const { return tovrel::testing::read_text(vault / "config.json"); }
};

// The web app's address given to the commands: they only print it and hand it to the browser
// opener (port 9 is the discard port; nothing is sent there).
inline const std::string kStandInSite = "http://127.0.0.1:9/app";

// The "Next steps" block the commands print after a success.
std::string sync_next_steps_text(bool created_vault);

// "2024-05-01T10:00:00+00:00" with an optional fraction of 3, 6 or 9 digits.
inline const std::regex& store_time_pattern() {
  static const std::regex pattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  return pattern;
}
// A lowercase hyphenated version-4 UUID.
inline const std::regex& uuid_v4_pattern() {
  static const std::regex pattern(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  return pattern;
}

// device.json as a setup command writes it for a new identity with `label`: true when `text` is
// that file byte for byte, whatever the id and the time.
bool is_new_device_file(const std::string& text, const std::string& label);

}  // namespace tovrel::test
