/*
 * Checks the value types and pure helpers that stored memories are built from, with no store
 * opened. The factory tests install a stepping clock first, so the timestamps on a new Tovrel
 * reveal the order in which they were taken. The enum tests tie the writing and parsing functions
 * together by round trip, then pin chosen spellings as literals. The remaining tests fix error
 * texts, the byte layout of embedding blobs and the floating-point edge cases of cosine
 * similarity, comparing bits or signs where plain equality would hide a difference.
 */
#include "tovrel-format/tovrel.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel-core/time.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

// Uppercase A to F is refused, so an id written in uppercase hex fails the layout test.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(TovrelId, HasUuidPrefixLayoutAndDiffers) {
  const std::string a = new_tovrel_id();
  const std::string b = new_tovrel_id();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 20u) << id;
    EXPECT_EQ(id.substr(0, 4), "tvl_") << id;
    for (std::size_t i = 4; i < id.size(); ++i) {
      // The id is "tvl_" plus the first 16 characters of a UUID: eight hex digits at 4 to 11, a
      // hyphen at 12, four digits at 13 to 16, a hyphen at 17, the version digit at 18 and one
      // last digit at 19.
      if (i == 12 || i == 17) {
        EXPECT_EQ(id[i], '-') << id;
      } else if (i == 18) {
        EXPECT_EQ(id[i], '4') << id;
      } else {
        EXPECT_TRUE(is_lower_hex(id[i])) << id << " at " << i;
      }
    }
  }
}

// A clock that moves one second forward on every read shows how many reads were made and
// in which order. The state is shared because the installed function may be copied per read.
struct SteppingClock {
  std::shared_ptr<UtcTime> next;
  explicit SteppingClock(UtcTime start) : next(std::make_shared<UtcTime>(start)) {}
  // Can be const because only the pointed-to time moves, not the pointer. It returns the time from
  // before the step, so the first read gives exactly the start.
  UtcTime operator()() const {
    UtcTime now = *next;
    *next += 1s;
    return now;
  }
};

TEST(TovrelMake, FillsDefaultsAndReadsTheClockTwice) {
  const UtcTime t0 = UtcTime{} + 1'700'000'000s;
  ScopedClock clock(SteppingClock{t0});
  const nlohmann::json ctx = {{"k", 1}};

  const Tovrel t = Tovrel::make("hello", SourceKind::Chat, ctx);
  EXPECT_EQ(t.id.substr(0, 4), "tvl_");
  EXPECT_EQ(t.layer, Layer::Episodic);
  EXPECT_EQ(t.source, SourceKind::Chat);
  EXPECT_EQ(t.content, "hello");
  EXPECT_EQ(t.context, ctx);
  EXPECT_TRUE(t.links.empty());
  EXPECT_EQ(t.strength, 1.0);
  EXPECT_EQ(t.valence, 0.0);
  EXPECT_EQ(t.retrievals, 0);
  EXPECT_FALSE(t.imagined);
  EXPECT_FALSE(t.grounded);
  EXPECT_FALSE(t.quarantined());
  // The first read goes to created_at and the second to modified_at. Swapped reads, or another
  // read between them, would break these exact matches.
  EXPECT_EQ(t.created_at, t0);
  EXPECT_EQ(t.modified_at, t0 + 1s);
  EXPECT_FALSE(t.last_retrieved);
  EXPECT_FALSE(t.project);
  EXPECT_TRUE(t.tags.empty());
  EXPECT_EQ(t.privacy_level, PrivacyLevel::CloudFirst);
  EXPECT_EQ(t.scope, "moment");
  EXPECT_EQ(t.content_type, "text");
  EXPECT_FALSE(t.occurred_at);
  EXPECT_FALSE(t.agent_id);
}

TEST(TovrelMake, ImaginedIsQuarantinedAndWeaker) {
  const UtcTime t0 = UtcTime{} + 1'700'000'000s;
  ScopedClock clock(SteppingClock{t0});

  const Tovrel t = Tovrel::make_imagined("what if", nlohmann::json::object());
  EXPECT_EQ(t.layer, Layer::Imagined);
  EXPECT_EQ(t.source, SourceKind::Imagined);
  EXPECT_TRUE(t.imagined);
  EXPECT_FALSE(t.grounded);
  // Imagined and not grounded gives quarantined here, while the plain memory above, neither
  // imagined nor grounded, is not.
  EXPECT_TRUE(t.quarantined());
  EXPECT_EQ(t.strength, 0.5);
  EXPECT_EQ(t.privacy_level, PrivacyLevel::CloudFirst);
  EXPECT_EQ(t.created_at, t0);
  EXPECT_EQ(t.modified_at, t0 + 1s);
}

TEST(EnumTexts, EveryValueRoundTripsThroughItsDatabaseText) {
  // The bounds in this test are written by hand, so an enumerator added past them goes untested
  // until its bound is raised. A parser returning nullopt also fails the comparison.
  for (int v = 0; v <= 2; ++v) {
    const auto e = static_cast<Layer>(v);
    EXPECT_EQ(parse_layer(layer_text(e)), e) << v;
  }
  for (int v = 0; v <= 15; ++v) {
    const auto e = static_cast<SourceKind>(v);
    EXPECT_EQ(parse_source_kind(source_kind_text(e)), e) << v;
  }
  for (int v = 0; v <= 3; ++v) {
    const auto p = static_cast<PrivacyLevel>(v);
    EXPECT_EQ(parse_privacy_level(privacy_level_text(p)), p) << v;
    const auto l = static_cast<LinkType>(v);
    EXPECT_EQ(parse_link_type(link_type_text(l)), l) << v;
  }
}

TEST(EnumTexts, JsonFormDiffersOnlyForTheAiSources) {
  // Stops at 13 because the two AI sources, whose JSON texts drop the hyphen, would fail this
  // equality; they are checked by literal below.
  for (int v = 0; v <= 13; ++v) {
    const auto e = static_cast<SourceKind>(v);
    EXPECT_EQ(source_kind_json_text(e), source_kind_text(e)) << v;
  }
  EXPECT_EQ(source_kind_text(SourceKind::AiSession), "ai-session");
  EXPECT_EQ(source_kind_text(SourceKind::AiTool), "ai-tool");
  EXPECT_EQ(source_kind_json_text(SourceKind::AiSession), "aisession");
  EXPECT_EQ(source_kind_json_text(SourceKind::AiTool), "aitool");
  EXPECT_EQ(layer_text(Layer::Semantic), "semantic");
  EXPECT_EQ(privacy_level_text(PrivacyLevel::StrictLocal), "strict_local");
  EXPECT_EQ(link_type_text(LinkType::Temporal), "temporal");
}

TEST(EnumTexts, ParsersMatchExactly) {
  struct Case {
    std::string_view text;
    std::optional<SourceKind> expected;
  };
  // The parser takes the database text only: the JSON form "aisession" is refused, as are a change
  // of case and a leading space.
  const Case sources[] = {
      {"ai-session", SourceKind::AiSession},
      {"ai-tool", SourceKind::AiTool},
      {"aisession", std::nullopt},
      {"chat", SourceKind::Chat},
      {"Chat", std::nullopt},
      {" chat", std::nullopt},
      {"kelvaro_core", SourceKind::System},
      {"user", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : sources) EXPECT_EQ(parse_source_kind(c.text), c.expected) << c.text;

  EXPECT_EQ(parse_privacy_level("cloud_first"), PrivacyLevel::CloudFirst);
  EXPECT_EQ(parse_privacy_level("cloud-first"), std::nullopt);
  EXPECT_EQ(parse_layer("Episodic"), std::nullopt);
  EXPECT_EQ(parse_layer("episodic "), std::nullopt);
  EXPECT_EQ(parse_link_type("causal"), LinkType::Causal);
  EXPECT_EQ(parse_link_type("CAUSAL"), std::nullopt);
}

TEST(StoreErrorText, DisplayAndDebugForms) {
  struct Case {
    StoreError error;
    std::string display;
    std::string debug;
  };
  // The debug form quotes and escapes the text of NotFound and Validation errors, but puts a
  // Database message between the parentheses bare.
  const Case cases[] = {
      {StoreError::database("disk I/O error"), "Database error: disk I/O error",
       "Database(disk I/O error)"},
      {StoreError::not_found("tvl_x"), "Not found: tvl_x", "NotFound(\"tvl_x\")"},
      {StoreError::validation("say \"no\""), "Validation error: say \"no\"",
       "Validation(\"say \\\"no\\\"\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EmbeddingBlob, DecodesLittleEndianAndIgnoresAPartialTail) {
  // 1.0 is 0x3FF0000000000000; -2.5 is 0xC004000000000000.
  const std::vector<std::uint8_t> twelve = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0xAA, 0xBB, 0xCC, 0xDD};
  // Twelve bytes hold one whole double; the last four are dropped without an error. Seven bytes
  // hold none, so the result is empty.
  EXPECT_EQ(blob_to_embedding(twelve), std::vector<double>{1.0});
  EXPECT_TRUE(blob_to_embedding(std::vector<std::uint8_t>(7, 0x3F)).empty());
  EXPECT_TRUE(blob_to_embedding({}).empty());

  const std::vector<double> values = {1.0, -2.5};
  const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F,
                                              0, 0, 0, 0, 0, 0, 0x04, 0xC0};
  // Comparing with literal bytes catches a wrong byte order that encoder and decoder share, which
  // the round trip below would let through.
  EXPECT_EQ(embedding_to_blob(values), expected);
  EXPECT_EQ(blob_to_embedding(embedding_to_blob(values)), values);
}

TEST(EmbeddingBlob, RoundTripKeepsEveryBit) {
  const std::vector<double> values = {-0.0, std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::infinity(), 0.1};
  const std::vector<double> back = blob_to_embedding(embedding_to_blob(values));
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Compares bit patterns because == treats -0.0 and 0.0 as equal, so a lost sign would pass.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back[i]), std::bit_cast<std::uint64_t>(values[i])) << i;
  }
}

TEST(Cosine, Table) {
  struct Case {
    std::vector<double> a, b;
    double expected;
  };
  // A zero vector, two empty vectors or a length mismatch gives 0.0, not NaN or an error. For {1,
  // 2} and {2, 4} the dot product is 10 and the norms are sqrt(5) and sqrt(20), giving 10 / 10 =
  // 1.
  const Case cases[] = {
      {{1, 0}, {0, 1}, 0.0},
      {{1, 2}, {2, 4}, 1.0},
      {{1, 0}, {-3, 0}, -1.0},
      {{0, 0}, {1, 1}, 0.0},
      {{1, 1}, {0, 0}, 0.0},
      {{1}, {1, 1}, 0.0},
      {{}, {}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(cosine_similarity(c.a, c.b), c.expected, 1e-15)
        << c.a.size() << " vs " << c.b.size();
  }
}

TEST(Cosine, RoundingIsNotClampedAndNaNPropagates) {
  // sqrt(3) * sqrt(3) rounds below 3, so the cosine of a vector with itself exceeds 1.
  const std::vector<double> ones = {1, 1, 1};
  // Callers must accept a score slightly above 1: here 3 is divided by about 2.9999999999999996.
  EXPECT_GT(cosine_similarity(ones, ones), 1.0);

  const std::vector<double> with_nan = {1, std::nan("")};
  // The NaN reaches both the dot product and the norm, and must not be turned into the 0.0 that
  // zero vectors get.
  EXPECT_TRUE(std::isnan(cosine_similarity(with_nan, std::vector<double>{1, 1})));
}

TEST(Cosine, SumsStartFromNegativeZero) {
  // Both products are -0.0: a sum started from +0.0 would give +0.0.
  const std::vector<double> a = {1, -0.0};
  const std::vector<double> b = {-0.0, 1};
  const double r = cosine_similarity(a, b);
  EXPECT_EQ(r, 0.0);
  // The equality above holds for either zero, so only the sign bit shows that -0.0 + -0.0 stayed
  // negative.
  EXPECT_TRUE(std::signbit(r));
}

}  // namespace
}  // namespace tovrel
