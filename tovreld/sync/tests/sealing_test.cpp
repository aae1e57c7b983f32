// Sealing and opening blobs: the round trip, the authenticator against an independent
// implementation, and refusal of any change on the way.
#include "sync/sealing.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "sync/envelope.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/time.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::sync;

// Byte i is seed + 13·i modulo 256, so seed 1 gives 1, 14, 27 and, at i = 20, 261 wrapped to 5.
// Two different seeds differ in every byte, so keys from different seeds never share a prefix.
SyncKey key_of(std::uint8_t seed) {
  SyncKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

// The clock given is the last value already taken, so the first seal carries clock + 1. The vault
// id holds a non-ASCII character so that the tests cover multi-byte text, and the two keys differ
// so that mixing them up would show.
SyncClient client_with_clock(std::uint64_t clock) {
  return build_sync_client("http://127.0.0.1:9", "vault-\u00e9", key_of(1), key_of(2), "device-1", std::nullopt, clock);
}

std::string hex_of(std::string_view text) { return to_lower_hex(as_bytes(text)); }

// HMAC-SHA256 of the blob members by Python's hmac module, with the message laid out by the
// script itself (the clock packed by struct as 8 little-endian bytes).
std::string python_blob_hmac(const SyncKey& key, const SyncBlob& b) {
  // Both statics are built on the first call and reused by later ones. The script's initializer
  // writes into scratch, so scratch has to be declared first.
  static const tovrel::testing::TempDir scratch;
  static const std::filesystem::path script = [] {
    const auto path = scratch / "blob_hmac.py";
    // The stream is a temporary: it closes at the end of this statement, so the script is complete
    // on disk before Python is started.
    std::ofstream(path) << "import base64,hashlib,hmac,struct,sys\n"
                           "a=sys.argv[1:]\n"
                           "t=bytes.fromhex\n"
                           "msg=t(a[1])+t(a[2])+t(a[3])+struct.pack('<Q',int(a[4]))+t(a[5])+bytes([int(a[6])])+t(a[7])\n"
                           "print(base64.b64encode(hmac.new(t(a[0]),msg,hashlib.sha256).digest()).decode())\n";
    return path;
  }();
  // Every argument is hexadecimal or decimal, quoted so that an empty one stays an argument.
  std::string command = "/usr/bin/python3 " + script.string();
  // The order here must match a[0] to a[7] in the script: key, vault, memory, device, clock,
  // ciphertext, deleted, creation time. The ciphertext goes in as its base64 characters, not as
  // the bytes they decode to.
  for (const std::string& arg : {to_lower_hex(key), hex_of(b.vault_id), hex_of(b.memory_id), hex_of(b.device_id),
                                 std::to_string(b.vector_clock), hex_of(b.ciphertext),
                                 std::string(b.deleted ? "1" : "0"), hex_of(b.created_at)}) {
    command += " '" + arg + "'";
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  // The failure comes back as text that no authenticator equals, so the caller's comparison fails
  // and shows the reason. If Python itself fails before printing, the result is empty and fails
  // the same way.
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Sealing, MemoryAndTombstoneRoundTrip) {
  // Sealing stamps the blob with the current time; fixing the clock at 10 hours and 120 ms past
  // midnight is what allows created_at to be compared exactly.
  const ScopedClock fixed([] { return UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) +
                                      std::chrono::hours(10) + std::chrono::milliseconds(120); });
  SyncClient client = client_with_clock(0);
  struct Case {
    std::string memory_id;
    std::string plaintext;
    bool deleted;
  };
  // The raw strings keep the JSON escapes as plain ASCII, so the length check below counts the
  // escaped text. The empty plaintext leaves a blob of nothing but the 28 bytes of overhead.
  const Case cases[] = {
      {"tvl_0123456789abcdef", R"({"content":"caf\u00e9 \ud83d\ude00","id":"tvl_0123456789abcdef"})", false},
      {"tvl_gone", tombstone_envelope("tvl_gone"), true},
      {"tvl_empty", "", false},
  };
  std::uint64_t expected_clock = 0;
  for (const auto& c : cases) {
    auto blob = seal_blob(client, c.memory_id, c.plaintext, c.deleted);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(blob->vault_id, "vault-\u00e9");
    EXPECT_EQ(blob->memory_id, c.memory_id);
    EXPECT_EQ(blob->device_id, "device-1");
    EXPECT_EQ(blob->vector_clock, ++expected_clock);  // 1, 2, 3: one tick per seal
    EXPECT_EQ(blob->created_at, "2024-05-01T10:00:00.120+00:00");
    EXPECT_EQ(blob->deleted, c.deleted);
    // Nonce, ciphertext as long as the plaintext, tag.
    EXPECT_EQ(base64_decode(blob->ciphertext)->size(), 28 + c.plaintext.size());
    // An HMAC-SHA256 is 32 bytes, which base64 writes as 11 groups of 4 characters.
    EXPECT_EQ(blob->hmac.size(), 44u);
    EXPECT_TRUE(blob_authentic(client.hmac_key, *blob));
    auto opened = open_authentic_blob(client.enc_key, *blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, c.plaintext);
  }
  // Checking and opening the three blobs took no ticks; only the seals did.
  EXPECT_EQ(client.local_clock->value(), 3u);
  // A fresh nonce every time: the same plaintext never seals to the same text.
  auto one = seal_blob(client, "tvl_x", "same", false);
  auto two = seal_blob(client, "tvl_x", "same", false);
  // Sixteen base64 characters hold exactly the first 12 bytes, the nonce, with no ciphertext mixed
  // in.
  EXPECT_NE(one->ciphertext.substr(0, 16), two->ciphertext.substr(0, 16));
}

TEST(Sealing, AuthenticatorMatchesAnIndependentImplementation) {
  SyncBlob blob{"v", "tvl_1", "d", 1, "AAAA", "", "2024-05-01T10:00:00+00:00", false};
  const SyncKey key = key_of(9);
  struct Case {
    std::string vault_id;
    std::uint64_t clock;
    bool deleted;
    std::string created_at;
  };
  // Clock 258 enters as 02 01 followed by six zero bytes, which would expose a wrong byte order,
  // and the largest clock as eight ff bytes. Empty texts add nothing to the message.
  const Case cases[] = {
      {"0f3e9a", 1, false, "2024-05-01T10:00:00+00:00"},  // clock 1 enters as 01 00 00 00 00 00 00 00
      {"vault-\u00e9\u6f22", 258, true, "2024-05-01T10:00:00.123456789+00:00"},
      {"", 18446744073709551615u, false, ""},
  };
  for (const auto& c : cases) {
    blob.vault_id = c.vault_id;
    blob.vector_clock = c.clock;
    blob.deleted = c.deleted;
    blob.created_at = c.created_at;
    blob.ciphertext = seal_blob(client_with_clock(0), "tvl_1", "{}", c.deleted)->ciphertext;
    const std::string ours = blob_hmac(key, blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                                       blob.ciphertext, blob.deleted, blob.created_at);
    EXPECT_EQ(ours, python_blob_hmac(key, blob)) << c.vault_id;
  }
}

TEST(Sealing, ChangingAnyAuthenticatedCharacterIsRefused) {
  SyncClient client = client_with_clock(41);
  const auto sealed = seal_blob(client, "tvl_0123456789abcdef", R"({"deleted":true,"id":"tvl_0123456789abcdef"})", true);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(blob_authentic(client.hmac_key, *sealed));
  std::size_t tried = 0;
  for (std::string SyncBlob::*member : {&SyncBlob::vault_id, &SyncBlob::memory_id, &SyncBlob::device_id,
                                        &SyncBlob::ciphertext, &SyncBlob::hmac, &SyncBlob::created_at}) {
    for (std::size_t i = 0; i < ((*sealed).*member).size(); ++i) {
      SyncBlob changed = *sealed;
      char& c = (changed.*member)[i];
      // The replacement always differs from the original. In the hmac's 43rd character, going from
      // 'A' to 'B' changes only bits that a lenient base64 decoder ignores, so even that has to be
      // refused.
      c = c == 'A' ? 'B' : 'A';
      EXPECT_FALSE(blob_authentic(client.hmac_key, changed)) << i;
      ++tried;
    }
  }
  // Guards against loops that pass because they ran over empty members. The ciphertext alone gives
  // 96 characters (44 + 28 bytes in base64) and the hmac 44.
  EXPECT_GT(tried, 150u);
  // The sealed clock is 42, so this tries 41, 43 and 42 with a bit flipped in its highest byte;
  // the last would slip through if fewer than all 8 bytes were authenticated.
  for (std::uint64_t clock : {sealed->vector_clock - 1, sealed->vector_clock + 1, sealed->vector_clock ^ (std::uint64_t{1} << 56)}) {
    SyncBlob changed = *sealed;
    changed.vector_clock = clock;
    EXPECT_FALSE(blob_authentic(client.hmac_key, changed)) << clock;
  }
  SyncBlob undeleted = *sealed;
  undeleted.deleted = false;
  EXPECT_FALSE(blob_authentic(client.hmac_key, undeleted));
  // Another vault's HMAC key.
  EXPECT_FALSE(blob_authentic(key_of(77), *sealed));
}

TEST(Sealing, ChangedSealedBytesFailDecryptionEvenWithAValidAuthenticator) {
  // Someone holding the HMAC key but not the encryption key: every byte of nonce, ciphertext and
  // tag is still covered by the cipher's own tag.
  SyncClient client = client_with_clock(0);
  const auto sealed = seal_blob(client, "tvl_1", "{\"content\":\"x\"}", false);
  const Bytes bytes = *base64_decode(sealed->ciphertext);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    Bytes changed = bytes;
    changed[i] ^= 0x01;
    SyncBlob blob = *sealed;
    blob.ciphertext = base64_encode(changed);
    // The authenticator is recomputed over the changed text so that the first check passes and the
    // refusal can come only from the cipher.
    blob.hmac = blob_hmac(client.hmac_key, blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                          blob.ciphertext, blob.deleted, blob.created_at);
    ASSERT_TRUE(blob_authentic(client.hmac_key, blob)) << i;
    auto opened = open_authentic_blob(client.enc_key, blob);
    ASSERT_FALSE(opened) << i;
    EXPECT_TRUE(opened.error().starts_with("decryption failed: ")) << opened.error();
  }
  // Another vault's encryption key, and the other failure forms.
  EXPECT_TRUE(open_authentic_blob(key_of(55), *sealed).error().starts_with("decryption failed: "));
  struct Case {
    std::string ciphertext;
    std::string error_start;
  };
  // The authenticator covers the text as it stands, so even invalid base64 can carry a valid one.
  // Eleven bytes cannot hold the 12-byte nonce; twenty hold it but only 8 bytes of the 16-byte
  // tag, and fail in decryption.
  const Case cases[] = {
      {"not base64!", "base64 decode failed: "},
      {base64_encode(Bytes(11, 0)), "ciphertext too short"},
      {base64_encode(Bytes(20, 0)), "decryption failed: "},
  };
  for (const auto& c : cases) {
    SyncBlob blob = *sealed;
    blob.ciphertext = c.ciphertext;
    blob.hmac = blob_hmac(client.hmac_key, blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                          blob.ciphertext, blob.deleted, blob.created_at);
    ASSERT_TRUE(blob_authentic(client.hmac_key, blob)) << c.ciphertext;
    EXPECT_TRUE(open_authentic_blob(client.enc_key, blob).error().starts_with(c.error_start)) << c.ciphertext;
  }
}

TEST(Sealing, PlaintextThatIsNotUtf8IsRefusedAfterOpening) {
  SyncClient client = client_with_clock(0);
  // The byte e9 opens a three-byte UTF-8 sequence that never continues. Sealing accepts such
  // bytes; the check comes on opening, after decryption has succeeded.
  const auto sealed = seal_blob(client, "tvl_1", std::string("caf\xe9", 4), false);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(open_authentic_blob(client.enc_key, *sealed).error().starts_with("invalid UTF-8: "));
}

TEST(Sealing, NoEnvelopeIsSealedLargerThanAPulledBlobMayBe) {
  SyncClient client = client_with_clock(0);
  // 12582912 bytes plus 28 of overhead make 12582940, which base64 turns into 16777256 characters,
  // so the two limits must be changed together.
  const auto largest = seal_blob(client, "tvl_1", std::string(kMaxEnvelopeBytes, 'x'), false);
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->ciphertext.size(), kMaxBlobMemberBytes) << "other devices read it";

  auto refused = seal_blob(client, "tvl_1", std::string(kMaxEnvelopeBytes + 1, 'x'), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "encryption failed: the envelope holds 12582913 bytes, more than the 12 MiB a blob carries");
  EXPECT_EQ(client.local_clock->value(), 1u) << "a refused seal takes no tick";
}

TEST(DeviceClockTicks, NeverWrapAndNeverRepeat) {
  // With the clock at its maximum, one more tick would wrap to 0 and repeat old values, so the
  // seal is refused and the clock stays put.
  SyncClient client = client_with_clock(std::numeric_limits<std::uint64_t>::max());
  auto refused = seal_blob(client, "tvl_1", "{}", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("encryption failed: ")) << refused.error();
  EXPECT_EQ(client.local_clock->value(), std::numeric_limits<std::uint64_t>::max());

  // Raising only ever raises.
  DeviceClock clock(10);
  clock.raise_to(7);
  EXPECT_EQ(clock.value(), 10u);
  clock.raise_to(12);
  EXPECT_EQ(clock.value(), 12u);

  // Seals from several threads take distinct, consecutive values.
  SyncClient shared = client_with_clock(100);
  // Sized before the threads start, so the references they hold stay valid. Each thread appends
  // only to its own vector, leaving the client as the one thing they share.
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&shared, &mine] {
      for (int i = 0; i < 250; ++i) mine.push_back(seal_blob(shared, "tvl_1", "{}", false)->vector_clock);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  // Four threads of 250 seals give 1000 values. That many distinct numbers between 101 and 1100
  // leave no gap, so no tick was lost or taken twice.
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(*all.begin(), 101u);
  EXPECT_EQ(*all.rbegin(), 1100u);
}

}  // namespace
