// The sync preset's rules for device.json, and where a vault's relay id comes from: the pinned
// id, a passphrase given, or the per-user env file read as the daemon would.
#include <gtest/gtest.h>

#include <filesystem>

#include "setup/sync_preset.hpp"
#include "support/temp_env.hpp"
#include "sync/keys.hpp"

namespace tovrel {
namespace {

using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Follows a sync preset from the passphrase line in the env text, through the choice of the
// vault's id, to the changes in the vault's files. The fixture points HOME at a temporary
// directory, so the user's own ~/.tovrel/env plays no part. Each test writes the files it needs,
// calls one function and looks at the value returned or at what is left on disk.
TEST(EnvPassphrase, TheFirstMatchingLineDecides) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  // Blanks and the carriage return around the value are trimmed, then quotes are removed, both
  // layers in the "'both'" row. An empty first match ends the search, so the later line is not
  // used. The name must start the line and match in case.
  const Case cases[] = {
      {"TOVREL_PASSPHRASE=plain\n", "plain"},
      {"OTHER=1\r\nTOVREL_PASSPHRASE=  spaced out \r\n", "spaced out"},
      {"TOVREL_PASSPHRASE=\"double\"", "double"},
      {"TOVREL_PASSPHRASE='single'", "single"},
      {"TOVREL_PASSPHRASE=\"'both'\"", "both"},
      {"TOVREL_PASSPHRASE=\nTOVREL_PASSPHRASE=later", std::nullopt},
      {" TOVREL_PASSPHRASE=indented", std::nullopt},
      {"tovrel_passphrase=lower", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(env_passphrase_value(c.text), c.value) << c.text;
}

class SyncPresetFiles : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::TempDir vault;
  // Uses home, so it has to be declared after it.
  testing::ScopedEnv env{"HOME", home.path().string()};

  std::string device() const { return read_text(vault.path() / "device.json"); }
};

TEST_F(SyncPresetFiles, TheVaultIdIsPinnedGivenOrDerivedFromTheEnvFile) {
  const std::string missing =
      "cannot derive this vault's sync id: config.json pins no vault_id and no passphrase is available "
      "(~/.tovrel/env has no TOVREL_PASSPHRASE line).\n"
      "Fix one of: add \"sync\": { \"vault_id\": \"...\" } to config.json, or set TOVREL_PASSPHRASE in ~/.tovrel/env.";
  // The vault has no config.json, HOME has no env file and no passphrase is given, so every source
  // fails.
  auto none = resolve_sync_vault_id(vault.path(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), missing);

  write_text(vault.path() / "config.json", R"({"sync": {"vault_id": "pinned"}})");
  // A pinned id wins over a passphrase given by the caller.
  EXPECT_EQ(resolve_sync_vault_id(vault.path(), std::string("ignored")).value(), "pinned");

  // An empty vault_id counts as not pinned, which lets the env file decide.
  write_text(vault.path() / "config.json", R"({"sync": {"vault_id": ""}})");
  fs::create_directories(home.path() / ".tovrel");
  write_text(home.path() / ".tovrel/env", "TOVREL_PASSPHRASE='from env'\n");
  EXPECT_EQ(resolve_sync_vault_id(vault.path(), std::nullopt).value(), sync::derive_vault_id_v2("from env"));
}

TEST_F(SyncPresetFiles, TheLabelRulesOfDeviceJson) {
  const std::string own = "{\n  \"created_at\": \"t0\",\n  \"device_id\": \"d-1\",\n  \"label\": \"mine\"\n}";
  struct Case {
    std::string name;
    std::optional<std::string> config;
    std::optional<std::string> device;
    std::optional<std::string> given_name;
    std::optional<std::string> after;  // nothing: no device.json afterwards
  };
  // A given name comes first, then the device's own label, then the section's name. The label
  // "unknown" counts as none. Other members such as vector_clock survive a rewrite, and with no
  // name from any source device.json is not created.
  const Case cases[] = {
      {"own label kept", R"({"sync": {"name": "section"}})", own, std::nullopt, own},
      {"name given", std::nullopt, own, "given",
       "{\n  \"created_at\": \"t0\",\n  \"device_id\": \"d-1\",\n  \"label\": \"given\"\n}"},
      {"unknown label takes the section's name", R"({"sync": {"name": "section"}})",
       R"({"device_id": "d-2", "label": "unknown", "vector_clock": 4})",
       std::nullopt, "{\n  \"device_id\": \"d-2\",\n  \"label\": \"section\",\n  \"vector_clock\": 4\n}"},
      {"no label anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows share one vault, so what the previous row left behind has to go first.
    fs::remove(vault.path() / "config.json");
    fs::remove(vault.path() / "device.json");
    if (c.config) write_text(vault.path() / "config.json", *c.config);
    if (c.device) write_text(vault.path() / "device.json", *c.device);
    write_text(vault.path() / "sync_state.json", "{}");
    ASSERT_TRUE(apply_sync_preset(vault.path(), SyncPreset{"u", "k", c.given_name, std::nullopt, std::nullopt}))
        << c.name;
    EXPECT_EQ(fs::exists(vault.path() / "device.json"), c.after.has_value()) << c.name;
    if (c.after) {
      EXPECT_EQ(device(), *c.after) << c.name;
    }
    // The state file goes in each row, even where device.json stays as it was.
    EXPECT_FALSE(fs::exists(vault.path() / "sync_state.json")) << c.name;
  }

  // A device.json that does not read is never replaced, and the sync state stays.
  write_text(vault.path() / "device.json", "{broken");
  write_text(vault.path() / "sync_state.json", "{}");
  // A name is given, so the label would have to change and the broken file cannot simply be passed
  // over.
  auto failed = apply_sync_preset(vault.path(), SyncPreset{"u", "k", "given", std::nullopt, std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("device.json"), std::string::npos) << failed.error().message();
  EXPECT_EQ(device(), "{broken");
  // The state is still there after the failure, so it is not removed before device.json has been
  // read.
  EXPECT_TRUE(fs::exists(vault.path() / "sync_state.json"));
}

}  // namespace
}  // namespace tovrel
