#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tovrel-core/crypto.hpp"
#include "tovrel-format/vault_keys.hpp"
#include "support/vault_test_support.hpp"

namespace tovrel {
namespace {

using test::LogCapture;
using test::TempDir;

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

// Key 00 01 .. 0f as the two little-endian halves of the reference test vectors.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, PublishedSipHash24Vectors) {
  // From the SipHash paper and its reference vectors.h (message 00 01 02 ..).
  struct Case { std::size_t len; std::uint64_t expected; };
  for (auto c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL}, Case{15, 0xa129ca6149be45e5ULL}}) {
    EXPECT_EQ(siphash(2, 4, kK0, kK1, counting_bytes(c.len)), c.expected) << "length " << c.len;
  }
}

// No SipHash-1-3 vectors are published. These were computed with an independent Python
// implementation written from the SipHash paper (which reproduces the 2-4 vectors above):
//   def siphash(c, d, k0, k1, m):
//       v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
//       ... c rounds per 8-byte word (little-endian), last word = tail | len << 56, v2 ^= 0xff, d rounds,
//       return v0 ^ v1 ^ v2 ^ v3
// They cover the tail lengths 0, 1, 7 and the word boundaries 8, 15, 63.
TEST(SipHash, SipHash13AgainstIndependentImplementation) {
  struct Case { std::size_t len; std::uint64_t expected; };
  for (auto c : {Case{0, 0xabac0158050fc4dcULL}, Case{1, 0xc9f49bf37d57ca93ULL}, Case{7, 0xd3927d989bb11140ULL},
                 Case{8, 0x369095118d299a8eULL}, Case{15, 0xd320d86d2a519956ULL}, Case{63, 0x9d199062b7bbb3a8ULL}}) {
    EXPECT_EQ(siphash13(kK0, kK1, counting_bytes(c.len)), c.expected) << "length " << c.len;
  }
  EXPECT_EQ(siphash13(0, 0, {}), 0xd1fba762150c532cULL);
}

// Reference values from Python's hashlib and the independent SipHash above, for the
// machine identifier 0123456789abcdef0123456789abcdef and the passphrase "correct horse".
constexpr std::string_view kMachineId = "0123456789abcdef0123456789abcdef";

TEST(VaultKeys, MachineAndPassphraseKeysMatchReferenceValues) {
  EXPECT_EQ(derive_machine_key_for(kMachineId), "7e4844b13230225e8a06836dd4fee9807797cca83675c7622b2adcbb2d484548");
  EXPECT_EQ(derive_legacy_machine_key_for(kMachineId),
            "2483bd1bd65547fbdce60cbab0cc0e9e028458955ff3955384793de5da60e276");
  EXPECT_EQ(derive_passphrase_key_v1("correct horse"),
            "925c9acb2b216fcd561809a3b08b97e27df1c9726b2f987e47f97622cc40f9d9");
  // The version-1 key and the machine key are one derivation over different inputs.
  EXPECT_EQ(derive_passphrase_key_v1(kMachineId), derive_machine_key_for(kMachineId));
}

TEST(VaultKeys, MachineKeysUseTheMachineIdentifierSource) {
  ScopedMachineGuid id{std::string(kMachineId)};
  EXPECT_EQ(read_machine_guid(), kMachineId);
  EXPECT_EQ(derive_machine_key(), derive_machine_key_for(kMachineId));
  EXPECT_EQ(derive_legacy_machine_key(), derive_legacy_machine_key_for(kMachineId));
}

// Argon2id v19, m=65536, t=3, p=4, 32 bytes, computed through Python ctypes with the
// parameters written out there; the fallback salt is sha256("lupin-carafe-basil-r5")[:16].
constexpr std::string_view kV2Fallback = "c472f4bd613910d4be40391a681a14323273ad12bd160daacb5dc7f59ceb2200";
constexpr std::string_view kV2Salt000f = "577f1ff37e9a3e52c97d39f8e83891c1b73b0e87ffe0429cee8ede2fb005fe44";

TEST(VaultKeys, Version2KeyReadsTheFirst16SaltBytesOrFallsBack) {
  TempDir dir;
  std::string salt16(16, '\0');
  for (int i = 0; i < 16; ++i) salt16[i] = static_cast<char>(i);
  test::write_text(dir / "salt16", salt16);
  test::write_text(dir / "salt20", salt16 + "tail");
  test::write_text(dir / "salt10", salt16.substr(0, 10));

  EXPECT_EQ(to_lower_hex(fallback_vault_salt()), "b40ce860ef57261e7f7307e5df1b3569");
  struct Case { std::optional<std::filesystem::path> path; std::string_view expected; const char* what; };
  const Case cases[] = {
      {std::nullopt, kV2Fallback, "no path"},
      {dir / "salt16", kV2Salt000f, "16-byte salt"},
      {dir / "salt20", kV2Salt000f, "only the first 16 bytes count"},
      {dir / "salt10", kV2Fallback, "short file: fallback salt"},
      {dir / "missing", kV2Fallback, "missing file: fallback salt"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_vault_key_v2("correct horse", c.path), c.expected) << c.what;
}

TEST(VaultKeys, KeyTextCheck) {
  EXPECT_TRUE(is_vault_key_text(kV2Fallback));
  EXPECT_FALSE(is_vault_key_text(""));
  EXPECT_FALSE(is_vault_key_text(std::string(63, 'a')));
  EXPECT_FALSE(is_vault_key_text(std::string(65, 'a')));
  EXPECT_FALSE(is_vault_key_text(std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_vault_key_text(std::string(63, 'a') + "'"));
  EXPECT_FALSE(is_vault_key_text(std::string(63, 'a') + "g"));
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MachineGuid, FilesAreReadInOrderAndTrimmed) {
  TempDir dir;
  test::write_text(dir / "empty", " \n");
  test::write_text(dir / "second", "  4f0e1c2a9b8d7e6f5a4b3c2d1e0f9a8b\n");
  const std::filesystem::path candidates[] = {dir / "missing", dir / "empty", dir / "second"};
  LogCapture logs;
  EXPECT_EQ(read_machine_guid_from(candidates), "4f0e1c2a9b8d7e6f5a4b3c2d1e0f9a8b");
  EXPECT_TRUE(logs.warnings().empty());
}

// The identifier is key material: ill-formed bytes become U+FFFD, one per maximal ill-formed
// subpart, and Unicode white space is trimmed, exactly as when existing vaults were made.
TEST(MachineGuid, IllFormedBytesAndUnicodeWhiteSpaceGiveTheSameMaterial) {
  TempDir dir;
  test::write_text(dir / "machine-id",
                   "\xC2\xA0" "ab\xFF" "cd\xE3\x80" "ef\xED\xA0\x80\xF0\x9F\x98\x80\xC0\xAF\xF4\x90" "z\xE3\x80\x80\n");
  const std::filesystem::path candidates[] = {dir / "machine-id"};
  const std::string material = read_machine_guid_from(candidates);
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(material, "ab" + r + "cd" + r + "ef" + r + r + r + "\xF0\x9F\x98\x80" + r + r + r + r + "z");
}

TEST(MachineGuid, FallbackMaterialComesFromTheEnvironmentOrTheDefaultWithAWarning) {
  TempDir dir;
  const std::filesystem::path none[] = {dir / "missing"};
  {
    EnvVar unset(kFallbackMachineEnv, nullptr);
    LogCapture logs;
    EXPECT_EQ(read_machine_guid_from(none), "ridge-moonwalk-tin-up-craters-vb");
    ASSERT_EQ(logs.warnings("fallback machine material").size(), 1u);
    EXPECT_THAT(logs.warnings()[0], ::testing::HasSubstr("quelm_tovrel::store"));
  }
  {
    EnvVar empty(kFallbackMachineEnv, "");
    EXPECT_EQ(fallback_machine_material(), "ridge-moonwalk-tin-up-craters-vb");
  }
  {
    EnvVar set(kFallbackMachineEnv, "site-wide-material");
    LogCapture logs;
    EXPECT_EQ(read_machine_guid_from(none), "site-wide-material");
    ASSERT_EQ(logs.warnings().size(), 1u);
    // The line says where the material came from, never the material itself.
    EXPECT_THAT(logs.warnings()[0], ::testing::HasSubstr(kFallbackMachineEnv));
    EXPECT_THAT(logs.warnings()[0], ::testing::Not(::testing::HasSubstr("site-wide-material")));
  }
}

TEST(VaultSalt, CreatedOncePrivateWithUuidBits) {
  TempDir dir;
  ASSERT_TRUE(ensure_vault_salt(dir.path()).has_value());
  const std::string first = test::read_text(dir / "salt");
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(first[6]) >> 4, 4u);        // version 4
  EXPECT_EQ(static_cast<unsigned char>(first[8]) >> 6, 2u);        // variant bits 10
  struct stat st{};
  ASSERT_EQ(::stat((dir / "salt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(ensure_vault_salt(dir.path()).has_value());
  EXPECT_EQ(test::read_text(dir / "salt"), first);
  // Nothing but the salt is left in the directory (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(VaultSalt, ExistingFileIsNeverRewritten) {
  TempDir dir;
  const std::string twenty = "0123456789abcdefWXYZ";
  test::write_text(dir / "salt", twenty);
  ASSERT_TRUE(ensure_vault_salt(dir.path()).has_value());
  EXPECT_EQ(test::read_text(dir / "salt"), twenty);
}

TEST(VaultSalt, MissingDirectoryIsAnErrorNamingThePath) {
  TempDir dir;
  auto r = ensure_vault_salt(dir / "absent");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("absent"));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

}  // namespace
}  // namespace tovrel
