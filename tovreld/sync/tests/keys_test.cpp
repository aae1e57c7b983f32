// Sync keys and vault ids: every device that knows the passphrase must arrive at the same bytes.
#include "sync/keys.hpp"

#include <gtest/gtest.h>

#include "tovrel-core/crypto.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::sync;

// Reference outputs computed outside this code base: Argon2id v19, t=3, p=4, 32 bytes, salt =
// SHA-256(label)[0..16) by Python's hashlib, derived by the reference `argon2` command-line
// program (`argon2 <salt> -id -t 3 -k <KiB> -p 4 -l 32 -r`, passphrase on standard input), and
// by an RFC 9106 Argon2id written in plain Python (checked against the RFC's own vector) where
// the salt holds a zero byte, which cannot travel in a command-line argument, and for the
// empty passphrase, which the command-line program refuses.
TEST(SyncKeys, DerivationsMatchTheReferenceOutputs) {
  struct Case {
    std::string passphrase;
    std::string enc;
    std::string hmac;
    std::string vault_v1;
    std::string vault_v2;
  };
  const Case cases[] = {
      {"correct horse battery staple", "179d97311e6a7f7696c83ad562fe53169fdeada574ef5257a42ccca28d8b750d",
       "9a5572a1a1c1b715e97d1e34130d3e4ec4bdd296c7d07e948fee604e670b7b5f",
       "c83844b6b125a44467fc612d99127a0fc140447d749b752d480bcb673bb33ab2",
       "e64756e9c721f2fdd44b0b6c7da8e8cdc36a976fb58b512bae997bf5c7365bab"},
      // Non-ASCII passphrases enter as their UTF-8 bytes, untouched.
      {"p\u00e4ssw\u00f6rd \u00fcn\u00efcode", "66fe4fd06221115b433479f73943188776e43d74d8fede20d5115ef11111d7ad",
       "e35a9b4251b3ac8e762be7140c45633e21c4f7e67b45c86d25ab7f54466e1306",
       "cf96b9631351ae408fd5e43b09c3da9315865bfbcb87e3cc4d8a37535987f610",
       "086cc1b51bfd6d9a63427a713388d55819e34285dedcbc0651ab58abb33eda40"},
  };
  for (const auto& c : cases) {
    const SyncKeyPair keys = derive_sync_keys(c.passphrase);
    EXPECT_EQ(to_lower_hex(keys.enc_key), c.enc) << c.passphrase;
    EXPECT_EQ(to_lower_hex(keys.hmac_key), c.hmac) << c.passphrase;
    EXPECT_EQ(derive_vault_id_v1(c.passphrase), c.vault_v1) << c.passphrase;
    EXPECT_EQ(derive_vault_id_v2(c.passphrase), c.vault_v2) << c.passphrase;
  }
  // An empty passphrase still derives (refusing to sync without one is the start-up's call).
  EXPECT_EQ(to_lower_hex(derive_labelled_argon2id("", kEncKeyLabel, kKeyMemoryKib)),
            "716abb80933ed2891e8969fb481bffe74a4ae6430eee696e0ad31e34d6a392af");
  EXPECT_EQ(derive_vault_id_v2(""), "47c63c7973d4dc101810e96795f25e1816bfa707dd2e4c80c9a9b1115a063bcd");
}

TEST(SyncKeys, OneCharacterChangesEveryResult) {
  // The last character of "correct horse battery staple", whose results are above.
  const std::string changed = "correct horse battery stapla";
  const SyncKeyPair keys = derive_sync_keys(changed);
  EXPECT_NE(to_lower_hex(keys.enc_key), "179d97311e6a7f7696c83ad562fe53169fdeada574ef5257a42ccca28d8b750d");
  EXPECT_NE(to_lower_hex(keys.hmac_key), "9a5572a1a1c1b715e97d1e34130d3e4ec4bdd296c7d07e948fee604e670b7b5f");
  EXPECT_NE(derive_vault_id_v1(changed), "c83844b6b125a44467fc612d99127a0fc140447d749b752d480bcb673bb33ab2");
  EXPECT_NE(derive_vault_id_v2(changed), "e64756e9c721f2fdd44b0b6c7da8e8cdc36a976fb58b512bae997bf5c7365bab");
  EXPECT_NE(keys.enc_key, keys.hmac_key);
}

}  // namespace
