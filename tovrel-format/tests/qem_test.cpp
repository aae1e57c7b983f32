/*
 * Tests a bounded in-memory cache that maps a 32-bit code, computed from a memory's text and
 * layer, to the id of the memory last seen with them. Code computation and tag parsing are checked
 * as plain functions. The filter is then filled with made-up candidates in three ways: one at a
 * time, which evicts at the bound; all at once, which must end in the same state; and by warming,
 * which does not evict. Warming from a query is a coroutine, so those tests drive it to its end on
 * a private io_context, once with a failing query and once against a test vault.
 */
#include "tovrel-format/qem.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/adapter.hpp"
#include "support/vault_test_support.hpp"

namespace tovrel {
namespace {

namespace asio = boost::asio;

void run(asio::awaitable<void> work) {
  asio::io_context io;
  // co_spawn just queues the work; io.run() executes it on this thread and returns when nothing is
  // left, so a caller can check results right after.
  asio::co_spawn(io, std::move(work), asio::detached);
  io.run();
}

RecallCandidate candidate(std::string id, std::string content, Layer layer, double strength) {
  return RecallCandidate{std::move(id), std::move(content), layer, strength};
}

// Four bytes whose little-endian word is `n`: a content whose code is n ^ the layer constant.
std::string word_content(std::uint32_t n) {
  std::string s(4, '\0');
  // Lowest byte first: 0x01020304 becomes the bytes 04 03 02 01. Small numbers contain zero bytes,
  // hence the string of fixed length four. Different numbers give different codes within one
  // layer, which the eviction tests rely on.
  for (int k = 0; k < 4; ++k) s[k] = static_cast<char>((n >> (8 * k)) & 0xff);
  return s;
}

// The content is cut into four-byte little-endian words, the last one padded with zero bytes, and
// all are XORed together with a constant per layer. For "é" the word is 0x0000a9c3, and 0x0000a9c3
// ^ 0x1140113d = 0x1140b8fe.
TEST(QemCode, Table) {
  struct Case {
    std::string content;
    Layer layer;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"", Layer::Episodic, 0xe7150d1c},           // no words: the bare constant
      {"", Layer::Imagined, 0x1140113d},
      {"abc", Layer::Episodic, 0xe7766f7d},        // 0x00636261 ^ constant
      {"abcd", Layer::Episodic, 0x83766f7d},       // 0x64636261 ^ constant
      {"abcde", Layer::Semantic, 0x3a677518},      // 0x64636261 ^ 0x00000065 ^ constant
      {"abcdabcd", Layer::Semantic, 0x5e04171c},   // equal words cancel
      {"\xC3\xA9", Layer::Imagined, 0x1140b8fe},   // "é": bytes, not characters
      {"Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C", Layer::Episodic, 0xe187915f},
  };
  for (const Case& c : cases) EXPECT_EQ(qem_code(c.content, c.layer), c.code) << c.content;
  EXPECT_NE(qem_code("same", Layer::Episodic), qem_code("same", Layer::Semantic));
}

// Accepted is the exact lower-case prefix "qem:0x", at most one '+', then one or more hex digits
// of either case up to the end of the tag. The limit is on the value, not the length: eighteen
// digits with leading zeros pass, while 0x100000000 no longer fits 32 bits and is refused.
TEST(ParseQemTag, AcceptedAndRefusedForms) {
  struct Case {
    const char* tag;
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {"qem:0x1f", 0x1f},
      {"qem:0x+1f", 0x1f},
      {"qem:0x000000001F", 0x1f},
      {"qem:0xffffffff", 0xffffffffU},
      {"qem:0x0000000000ffffffff", 0xffffffffU},
      {"qem:0xDeadBeef", 0xdeadbeefU},
      {"qem:0x0", 0},
      {"qem:0x", std::nullopt},
      {"qem:0x+", std::nullopt},
      {"qem:0x++1", std::nullopt},
      {"qem:0x-1", std::nullopt},
      {"qem:0xg1", std::nullopt},
      {"qem:0x1f ", std::nullopt},
      {"qem:0x 1f", std::nullopt},
      {"QEM:0x1f", std::nullopt},
      {"qem:0X1f", std::nullopt},
      {" qem:0x1f", std::nullopt},
      {"qem:1f", std::nullopt},
      {"qem:0x100000000", std::nullopt},
      {"qem:0x1000000000000000000000", std::nullopt},
      {"rust", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_qem_tag(c.tag), c.code) << c.tag;
}

TEST(QemFilter, ObserveLookupAndTheLaterMemoryOwnsACode) {
  QemFilter f;
  f.qem_observe(candidate("a", "same text", Layer::Episodic, 0.5));
  f.qem_observe(candidate("b", "same text", Layer::Semantic, 0.5));
  EXPECT_EQ(f.qem_entry_count(), 2u);
  EXPECT_EQ(f.qem_lookup_code(qem_code("same text", Layer::Episodic)), "a");
  EXPECT_EQ(f.qem_lookup_code(qem_code("same text", Layer::Semantic)), "b");

  // Strength plays no part in who owns a code: "c" at 0.1 takes it from "a" at 0.5. The entry is
  // replaced, so the count stays at 2 and "a", which had no other code, is gone.
  f.qem_observe(candidate("c", "same text", Layer::Episodic, 0.1));
  EXPECT_EQ(f.qem_entry_count(), 2u);
  EXPECT_EQ(f.qem_lookup_code(qem_code("same text", Layer::Episodic)), "c");
  EXPECT_FALSE(f.qem_contains_id("a"));
  EXPECT_TRUE(f.qem_contains_id("c"));
  EXPECT_EQ(f.qem_lookup_code(0x12345678), std::nullopt);
}

// Entries are keyed by code, so one id can sit under several of them, and forgetting has to remove
// them all: 4 entries less the 3 of "m" leave 1. An unknown id changes nothing.
TEST(QemFilter, ForgetRemovesEveryEntryOfTheMemory) {
  QemFilter f;
  // One memory observed after two edits owns three codes.
  f.qem_observe(candidate("m", "first", Layer::Episodic, 1.0));
  f.qem_observe(candidate("m", "second", Layer::Episodic, 1.0));
  f.qem_observe(candidate("m", "second", Layer::Semantic, 1.0));
  f.qem_observe(candidate("other", "kept", Layer::Episodic, 1.0));
  ASSERT_EQ(f.qem_entry_count(), 4u);
  f.qem_forget("m");
  EXPECT_EQ(f.qem_entry_count(), 1u);
  EXPECT_FALSE(f.qem_contains_id("m"));
  EXPECT_EQ(f.qem_lookup_code(qem_code("kept", Layer::Episodic)), "other");
  f.qem_forget("nobody");
  EXPECT_EQ(f.qem_entry_count(), 1u);
}

// Starts each test with a filter filled exactly to its bound, so that the next observation has to
// evict. The weakest entry is chosen by the test; m7 is the runner-up that shows whether one entry
// too many was dropped.
class QemEviction : public ::testing::Test {
 protected:
  // 10 000 entries with strengths 1.0 except the one at `weakest_index` (0.2) and one at 0.5.
  void fill(std::uint32_t weakest_index) {
    for (std::uint32_t i = 0; i < kQemMaxEntries; ++i) {
      double s = i == weakest_index ? 0.2 : (i == 7 ? 0.5 : 1.0);
      f.qem_observe(candidate(fmt::format("m{}", i), word_content(i), Layer::Episodic, s));
    }
    // A fatal assertion leaves just this helper, not the test that called it, which is why the
    // callers wrap fill in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(f.qem_entry_count(), kQemMaxEntries);
  }
  QemFilter f;
};

TEST_F(QemEviction, TheWeakestGoesBeforeANewCode) {
  ASSERT_NO_FATAL_FAILURE(fill(4321));
  // At 0.01 the newcomer is weaker than m4321 at 0.2, yet it gets in: the victim is picked among
  // the entries already present, before the insert.
  f.qem_observe(candidate("new", "a brand new text", Layer::Semantic, 0.01));
  EXPECT_EQ(f.qem_entry_count(), kQemMaxEntries);
  EXPECT_FALSE(f.qem_contains_id("m4321"));
  EXPECT_TRUE(f.qem_contains_id("m7"));
  EXPECT_TRUE(f.qem_contains_id("new"));
  // The newcomer is now the weakest and goes next.
  f.qem_observe(candidate("newer", "another text", Layer::Semantic, 0.9));
  EXPECT_FALSE(f.qem_contains_id("new"));
  EXPECT_TRUE(f.qem_contains_id("m7"));
}

// Being full is what triggers eviction, whether or not the code is already held. Here 10 000 - 1
// evicted + 0 added, as the insert overwrites m10's entry, gives 9 999.
TEST_F(QemEviction, AKnownCodeStillEvictsFirst) {
  ASSERT_NO_FATAL_FAILURE(fill(4321));
  // Replaces the entry of m10 under its code, after evicting m4321: one entry fewer.
  f.qem_observe(candidate("again", word_content(10), Layer::Episodic, 1.0));
  EXPECT_EQ(f.qem_entry_count(), kQemMaxEntries - 1);
  EXPECT_FALSE(f.qem_contains_id("m4321"));
  EXPECT_EQ(f.qem_lookup_code(qem_code(word_content(10), Layer::Episodic)), "again");
}

// When the victim is the very entry under the incoming code, the insert fills the gap it left: 10
// 000 - 1 + 1. m7 staying shows that no second entry was evicted.
TEST_F(QemEviction, TheEntryUnderTheSameCodeCanBeTheOneEvicted) {
  ASSERT_NO_FATAL_FAILURE(fill(10));
  f.qem_observe(candidate("again", word_content(10), Layer::Episodic, 1.0));
  EXPECT_EQ(f.qem_entry_count(), kQemMaxEntries);
  EXPECT_EQ(f.qem_lookup_code(qem_code(word_content(10), Layer::Episodic)), "again");
  EXPECT_TRUE(f.qem_contains_id("m7"));
}

TEST(QemFilter, ObservingAllAtOnceEvictsAsObservingOneByOne) {
  // Past the bound, with codes seen again (also the code of an entry about to be evicted) and
  // newcomers weaker than everything present. Strengths are distinct so "the weakest" is one.
  std::vector<RecallCandidate> seen;
  for (std::uint32_t i = 0; i < kQemMaxEntries + 2500; ++i) {
    // Every seventh candidate takes the word i / 3, which often repeats an earlier code: m14
    // carries word 4, already used by m4.
    const std::uint32_t word = i % 7 == 0 ? i / 3 : i;
    // 100003 is prime and larger than the number of candidates, so the remainders are all
    // different and so are the strengths, from 0.1 to below 1.1. With ties, the two filters could
    // pick different victims.
    const double strength = 0.1 + static_cast<double>((i * 7919U) % 100003U) / 100003.0;
    seen.push_back(candidate(fmt::format("m{}", i), word_content(word), Layer::Episodic, strength));
  }
  QemFilter one_by_one;
  for (const auto& c : seen) one_by_one.qem_observe(c);
  QemFilter all_at_once;
  // Two calls, so that the second one starts from a filled cache and passes the bound midway
  // through its span.
  all_at_once.qem_observe_all(std::span<const RecallCandidate>(seen).first(4000));
  all_at_once.qem_observe_all(std::span<const RecallCandidate>(seen).subspan(4000));
  auto sorted = [](std::vector<QemEntry> entries) {
    // The order of entries() is not part of the comparison. A code occurs once per filter, so
    // sorting by it gives one definite order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
    return entries;
  };
  EXPECT_EQ(sorted(all_at_once.entries()), sorted(one_by_one.entries()));
  EXPECT_LT(all_at_once.qem_entry_count(), kQemMaxEntries + 1);
}

TEST(QemFilter, CountersAndHitRatio) {
  QemFilter f;
  EXPECT_EQ(f.hits(), 0u);
  EXPECT_EQ(f.misses(), 0u);
  // With nothing recorded the ratio is 0.0 rather than the result of 0 / 0; later 3 hits and 1
  // miss give 3 / 4.
  EXPECT_EQ(f.qem_hit_ratio(), 0.0);
  f.qem_record_miss();
  EXPECT_EQ(f.qem_hit_ratio(), 0.0);
  for (int i = 0; i < 3; ++i) f.qem_record_hit();
  EXPECT_EQ(f.hits(), 3u);
  EXPECT_EQ(f.misses(), 1u);
  EXPECT_DOUBLE_EQ(f.qem_hit_ratio(), 0.75);
}

// Values outside 0 to 1 are moved to the nearer end instead of being refused; without an argument
// the threshold is 0.3.
TEST(QemFilter, WarmThresholdIsHeldToTheUnitRange) {
  EXPECT_EQ(QemFilter({}, 1.7).warm_strength_min(), 1.0);
  EXPECT_EQ(QemFilter({}, -1.0).warm_strength_min(), 0.0);
  EXPECT_EQ(QemFilter({}, 0.45).warm_strength_min(), 0.45);
  EXPECT_EQ(QemFilter().warm_strength_min(), 0.3);
}

TEST(QemWarm, InsertsInListOrderWithoutEvicting) {
  test::LogCapture logs;
  QemFilter f;
  std::vector<RecallCandidate> list;
  for (std::uint32_t i = 0; i < kQemMaxEntries; ++i) {
    list.push_back(candidate(fmt::format("m{}", i), word_content(i), Layer::Episodic, 1.0));
  }
  // A later, weaker candidate with a known code replaces the earlier entry; nothing is evicted.
  list.push_back(candidate("late", word_content(3), Layer::Episodic, 0.3));
  list.push_back(candidate("extra", "one more", Layer::Semantic, 0.3));
  // The list holds 10 002 candidates, but "late" takes over the code of m3, which leaves 10 001
  // entries. That is one above the bound that qem_observe keeps.
  EXPECT_EQ(f.qem_warm_from(list), kQemMaxEntries + 1);
  EXPECT_EQ(f.qem_lookup_code(qem_code(word_content(3), Layer::Episodic)), "late");
  EXPECT_TRUE(f.qem_contains_id("m0"));
  bool logged = false;
  for (const auto& l : logs.lines()) logged |= l.find("QEM L1 cache warmed entries=10001") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A failed query must not escape from warming: the filter stays empty and usable, and the cause
// appears in exactly one warning.
TEST(QemWarm, AStoreErrorLeavesTheCacheColdAndIsLogged) {
  test::LogCapture logs;
  QemFilter f([](double, std::size_t) -> asio::awaitable<StoreResult<std::vector<RecallCandidate>>> {
    co_return std::unexpected(StoreError::database("file is not a database"));
  });
  run(f.qem_warm());
  EXPECT_EQ(f.qem_entry_count(), 0u);
  auto warned = logs.warnings("QEM warm failed (non-fatal, cache starts cold)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("error=Database error: file is not a database"), std::string::npos) << warned[0];
}

class QemWarmFromVault : public test::StoreTest {};

TEST_F(QemWarmFromVault, LoadsTheStrongMemoriesWithTheThreshold) {
  Tovrel strong = memory("strong memory");
  strong.strength = 0.9;
  Tovrel weak = memory("weak memory");
  weak.strength = 0.1;
  Tovrel imagined = Tovrel::make_imagined("imagined memory", nlohmann::json::object());
  imagined.strength = 0.5;
  put(strong);
  put(weak);
  put(imagined);

  test::LogCapture logs;
  // Cannot be mistaken for a real request, because the filter holds its threshold between 0 and 1.
  double asked_min = -1;
  std::size_t asked_limit = 0;
  // Named and declared before the filter because the query captures it by reference and uses it
  // while the coroutine runs.
  TovrelStore handle = store();
  QemFilter f(
      [&](double min, std::size_t limit) -> asio::awaitable<StoreResult<std::vector<RecallCandidate>>> {
        asked_min = min;
        asked_limit = limit;
        co_return co_await recall_query_async(handle, min, limit);
      },
      0.3);
  run(f.qem_warm());

  EXPECT_EQ(asked_min, 0.3);
  EXPECT_EQ(asked_limit, 1000u);
  EXPECT_EQ(f.qem_entry_count(), 2u);
  EXPECT_EQ(f.qem_lookup_code(qem_code("strong memory", Layer::Episodic)), strong.id);
  EXPECT_EQ(f.qem_lookup_code(qem_code("imagined memory", Layer::Imagined)), imagined.id);
  EXPECT_FALSE(f.qem_contains_id(weak.id));

  std::vector<std::string> messages;
  // Other components may log during the query too, so the count of two messages covers this target
  // alone.
  for (const auto& l : logs.lines()) {
    if (l.find("quelm_tovrel::qem") != std::string::npos) messages.push_back(l);
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("INFO"), std::string::npos);
  EXPECT_NE(messages[0].find("Warming QEM L1 cache from vault..."), std::string::npos);
  EXPECT_NE(messages[1].find("QEM L1 cache warmed entries=2"), std::string::npos) << messages[1];
}

}  // namespace
}  // namespace tovrel
