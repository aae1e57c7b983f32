#pragma once
// Another device of a synced vault, for tests that put its blobs on the relay stand-in directly:
// memories sealed with the vault's two keys (as a team vault's config.json holds them), with the
// clock and the sealing date the test chooses, so that a test can play a device whose clock runs
// behind or an upload that reaches the relay after later ones. It writes the wire format on its
// own, from the primitives, as a device built elsewhere would.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tovrel::test {

class VaultDevice {
 public:
  // The keys as standard base64 of 32 bytes each; throws when either is not.
  VaultDevice(std::string vault_id, const std::string& enc_key_b64, const std::string& hmac_key_b64,
              std::string device_id = "device-of-the-test");

  // One memory blob as the relay stores it: its envelope carries the id, the content and
  // `created_at` as the memory's creation and change time.
  nlohmann::json memory(const std::string& memory_id, const std::string& content, std::uint64_t clock,
                        const std::string& created_at) const;

  // A blob as the relay stores it around any plaintext, sealed and authenticated.
  nlohmann::json blob(const std::string& memory_id, const std::string& plaintext, std::uint64_t clock,
                      const std::string& created_at, bool deleted = false) const;

 private:
  std::string vault_id_;
  std::string device_id_;
  std::string enc_key_;   // 32 bytes
  std::string hmac_key_;  // 32 bytes
};

}  // namespace tovrel::test
