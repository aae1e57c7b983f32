// The plaintexts inside blobs, byte for byte, and the reader of a received link.
#include "sync/envelope.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tovrel-format/memory_checks.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::sync;

// Gives a moment on 1 May 2024 UTC: the hour, plus a part of a second where a test needs fraction
// digits. So at(11, 120 ms) is written "2024-05-01T11:00:00.120+00:00" and at(10)
// "2024-05-01T10:00:00+00:00".
UtcTime at(int hour, std::chrono::nanoseconds fraction = {}) {
  return UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + std::chrono::hours(hour) + fraction;
}

// The record that the envelope tests below start from, as it stands or with single members changed
// on a copy. Its values appear literally in the expected text of the first test, so a change here
// has to be made there too.
Tovrel fixture() {
  Tovrel m;
  m.id = "tvl_0123456789abcdef";
  m.layer = Layer::Semantic;
  m.source = SourceKind::AiSession;
  // One character beyond ASCII, two quotes and a line break: the expected text keeps the é as its
  // UTF-8 bytes and escapes the others.
  m.content = "caf\u00e9 \"quoted\"\n";
  // The names stand out of order at both levels ("zeta" before "alpha", "b" before "a"), so the
  // expected text shows that nested objects are sorted too, while the array keeps its order.
  m.context = nlohmann::json::parse(R"({"zeta":1,"alpha":{"b":[true,null],"a":2.5}})");
  m.links = {{"tvl_ignored", 1.0, LinkType::Causal}};  // the record's own list is not what goes
  m.strength = 1.25;
  m.valence = -0.5;
  m.retrievals = 3;
  m.imagined = true;
  m.grounded = false;
  m.created_at = at(10);
  // With created_at on the whole second and last_retrieved below, this covers times written with
  // no, three and nine fraction digits.
  m.modified_at = at(11, std::chrono::milliseconds(120));
  m.last_retrieved = at(12, std::chrono::nanoseconds(123456789));
  m.project = "tovrel";
  // Not in alphabetical order on purpose: the envelope must keep the tags as the record lists
  // them.
  m.tags = {"b", "a"};
  m.privacy_level = PrivacyLevel::Hybrid;
  m.scope = "moment";
  m.content_type = "text";
  m.occurred_at = std::nullopt;
  m.agent_id = "agent-7";  // never carried
  return m;
}

TEST(Envelope, MemoryEnvelopeIsCompactWithItsMembersInNameOrder) {
  const std::vector<TovrelLink> links = {{"tvl_b", 0.75, LinkType::Temporal}, {"tvl_c", 1.0, LinkType::Associative}};
  // The values show three ways a number is written: a plain fraction, a whole number that keeps
  // its ".0", and a small one with an exponent and no padding (1e-7).
  const std::string text = build_blob_envelope(fixture(), links, StoredEmbedding{"all-MiniLM-L6-v2", {0.5, -1.0, 1e-7}});
  EXPECT_EQ(text,
            R"({"content":"café \"quoted\"\n","content_type":"text","context":{"alpha":{"a":2.5,"b":[true,null]},)"
            R"("zeta":1},"created_at":"2024-05-01T10:00:00+00:00","embedding":[0.5,-1.0,1e-7],)"
            R"("embedding_model":"all-MiniLM-L6-v2","grounded":false,"id":"tvl_0123456789abcdef","imagined":true,)"
            R"("last_retrieved":"2024-05-01T12:00:00.123456789+00:00","layer":"semantic","links":[)"
            R"({"link_type":"temporal","target_id":"tvl_b","weight":0.75},)"
            R"({"link_type":"associative","target_id":"tvl_c","weight":1.0}],)"
            R"("modified_at":"2024-05-01T11:00:00.120+00:00","occurred_at":null,"privacy_level":"hybrid",)"
            R"("project":"tovrel","retrievals":3,"scope":"moment","source":"ai-session","strength":1.25,)"
            R"("tags":["b","a"],"valence":-0.5})");
  // Read back by an independent parser: 22 members, ascending byte order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(parsed.size(), 22u);
  // The empty string sorts before every member name, so the first comparison holds. The order seen
  // is that of the text only because ordered_json keeps it; a plain nlohmann::json would sort the
  // names itself and the loop would prove nothing.
  std::string previous;
  for (const auto& [name, value] : parsed.items()) {
    EXPECT_LT(previous, name);
    previous = name;
  }
}

// JSON has no form for NaN or the infinities, so such a strength, valence or link weight goes out
// as null, like a value that is absent. Empty text and empty lists are values of their own and
// stay "" and [].
TEST(Envelope, AbsentValuesAndNonFiniteFloatsAreNull) {
  Tovrel m = fixture();
  m.project.reset();
  m.last_retrieved.reset();
  m.strength = std::numeric_limits<double>::quiet_NaN();
  m.valence = -std::numeric_limits<double>::infinity();
  m.context = nullptr;
  m.tags.clear();
  m.content = "";
  const std::vector<TovrelLink> links = {{"tvl_b", std::numeric_limits<double>::infinity(), LinkType::Causal}};
  const auto parsed = nlohmann::json::parse(build_blob_envelope(m, links, std::nullopt));
  EXPECT_TRUE(parsed["embedding"].is_null());
  EXPECT_TRUE(parsed["embedding_model"].is_null());
  EXPECT_TRUE(parsed["project"].is_null());
  EXPECT_TRUE(parsed["last_retrieved"].is_null());
  EXPECT_TRUE(parsed["context"].is_null());
  EXPECT_TRUE(parsed["strength"].is_null());
  EXPECT_TRUE(parsed["valence"].is_null());
  EXPECT_TRUE(parsed["links"][0]["weight"].is_null());
  EXPECT_EQ(parsed["tags"], nlohmann::json::array());
  EXPECT_EQ(parsed["content"], "");
  // Without links: an empty array. An empty stored embedding still names its model.
  const auto bare = nlohmann::json::parse(build_blob_envelope(m, {}, StoredEmbedding{"m", {}}));
  // Here the embedding exists but has no values, which gives [] beside the model's name; with no
  // embedding at all, as above, both members are null.
  EXPECT_EQ(bare["links"], nlohmann::json::array());
  EXPECT_EQ(bare["embedding"], nlohmann::json::array());
  EXPECT_EQ(bare["embedding_model"], "m");
}

// Without a time the "deleted_at" member is left out altogether, not written as null. With one, it
// stands between "deleted" and "id", in name order like the members of a memory's envelope. The id
// is escaped as JSON text.
TEST(Envelope, TombstoneEnvelope) {
  EXPECT_EQ(tombstone_envelope("tvl_0123456789abcdef"), R"({"deleted":true,"id":"tvl_0123456789abcdef"})");
  EXPECT_EQ(tombstone_envelope("a\"b"), R"({"deleted":true,"id":"a\"b"})");
  EXPECT_EQ(tombstone_envelope("tvl_0123456789abcdef", "2026-12-17T10:00:00.250+00:00"),
            R"({"deleted":true,"deleted_at":"2026-12-17T10:00:00.250+00:00","id":"tvl_0123456789abcdef"})");
}

// When a deletion was made reads from its envelope only where it is a time; an earlier version's
// deletion, and one whose member is anything else, tell nothing (the pull then counts from the
// sealing). The id reads as before, whatever the added member.
TEST(Envelope, ADeletionTellsWhenItWasMadeOnlyByATime) {
  struct Case {
    std::string json;
    std::optional<std::string> made;
  };
  // The second row reads an offset: 11:00 at +01:00 is 10:00 UTC, and that is how it is written
  // back. The rows without a result are, in turn, no member, a text that is no time, a number, and
  // a document that is not an object.
  const Case cases[] = {
      {R"({"deleted":true,"deleted_at":"2026-12-17T10:00:00.250+00:00","id":"tvl_x"})", "2026-12-17T10:00:00.250+00:00"},
      {R"({"deleted":true,"deleted_at":"2026-12-17T11:00:00+01:00","id":"tvl_x"})", "2026-12-17T10:00:00+00:00"},
      {R"({"deleted":true,"id":"tvl_x"})", std::nullopt},
      {R"({"deleted":true,"deleted_at":"yesterday","id":"tvl_x"})", std::nullopt},
      {R"({"deleted":true,"deleted_at":1766000000,"id":"tvl_x"})", std::nullopt},
      {R"(["deleted_at","2026-12-17T10:00:00+00:00"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = json::parse_strict(c.json);
    ASSERT_TRUE(value.has_value());
    const std::optional<UtcTime> made = envelope_deleted_at(*value);
    ASSERT_EQ(made.has_value(), c.made.has_value());
    if (made) {
      EXPECT_EQ(format_store_time(*made), *c.made);
    }
    // The array row holds no id to look for; every object row must still give its id, also where
    // the time was unusable.
    if (value->is_object()) {
      EXPECT_EQ(envelope_id(*value), std::optional<std::string_view>("tvl_x"));
    }
  }
}

// A copy holds one link a target, as every memory does: of several an envelope names for one
// target, the last stands (as writing them in order would leave it), the others keep their order.
TEST(Envelope, ACopyTakesOneLinkATargetTheLastNamed) {
  std::string links = R"({"link_type":"temporal","target_id":"tvl_b","weight":0.6})";
  // Together with the link added after the loop, "tvl_a" is named 1001 times, so 1003 links have
  // to come down to 3. The repeats carry another type and weight than the last one, which tells
  // which of them was kept.
  for (int i = 0; i < 1000; ++i) links += R"(,{"link_type":"causal","target_id":"tvl_a","weight":0.1})";
  links += R"(,{"link_type":"analogical","target_id":"tvl_a","weight":0.9},{"link_type":"associative","target_id":"tvl_c","weight":0.3})";
  const auto value = json::parse_strict(R"({"id":"tvl_x","content":"c","links":[)" + links + "]}");
  ASSERT_TRUE(value.has_value());
  const PulledMemory pulled = memory_from_envelope(*value, "tvl_x", "", clock_now());
  ASSERT_EQ(pulled.memory.links.size(), 3u);
  EXPECT_EQ(pulled.memory.links[0], (TovrelLink{"tvl_b", 0.6, LinkType::Temporal}));
  EXPECT_EQ(pulled.memory.links[1], (TovrelLink{"tvl_a", 0.9, LinkType::Analogical}));
  EXPECT_EQ(pulled.memory.links[2], (TovrelLink{"tvl_c", 0.3, LinkType::Associative}));
}

TEST(Envelope, LinkReaderTakesOnlyWellFormedLinks) {
  struct Case {
    std::string json;
    std::optional<TovrelLink> link;
  };
  // The accepted rows show what the reader leaves open: the order of members, extra members, a
  // whole number as weight (2 reads as 2.0), an empty target and a negative weight. A type name
  // must match exactly, case included, and nothing is converted: the text "1" is no weight.
  const Case cases[] = {
      {R"({"link_type":"causal","target_id":"t","weight":0.5})", TovrelLink{"t", 0.5, LinkType::Causal}},
      {R"({"weight":2,"target_id":"t","link_type":"analogical","extra":1})", TovrelLink{"t", 2.0, LinkType::Analogical}},
      {R"({"link_type":"temporal","target_id":"","weight":-1e300})", TovrelLink{"", -1e300, LinkType::Temporal}},
      {R"({"link_type":"associative","target_id":"t","weight":null})", std::nullopt},  // a non-finite weight as sent
      {R"({"link_type":"Causal","target_id":"t","weight":1})", std::nullopt},
      {R"({"link_type":"semantic","target_id":"t","weight":1})", std::nullopt},
      {R"({"target_id":"t","weight":1})", std::nullopt},
      {R"({"link_type":"causal","weight":1})", std::nullopt},
      {R"({"link_type":"causal","target_id":7,"weight":1})", std::nullopt},
      {R"({"link_type":"causal","target_id":"t","weight":"1"})", std::nullopt},
      {R"(["causal","t",1])", std::nullopt},
      {R"("t")", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every row has to be valid JSON, so that a missing link is the link reader's decision and not
    // the parser's.
    const auto value = json::parse_strict(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(link_from_json(*value), c.link) << c.json;
  }
}

// Writes the tags as a compact JSON array, the form in which envelope_size_bound takes them: {"b",
// "a"} gives ["b","a"] and no tags give [].
std::string tags_text_of(const Tovrel& memory) {
  std::string tags = "[";
  for (const std::string& tag : memory.tags) {
    // The text is longer than its opening bracket as soon as one tag is in it, an empty tag
    // included, since that still adds its two quotes. So the comma comes before every tag but the
    // first.
    if (tags.size() > 1) tags += ',';
    json::append_quoted(tags, tag);
  }
  return tags + "]";
}

// The links and embedding as the store measures them: from themselves, or (`widest`) from their
// counts alone.
EnvelopeExtras extras_of(const std::vector<TovrelLink>& links, const std::optional<StoredEmbedding>& embedding,
                         bool widest) {
  EnvelopeExtras extras;
  extras.links = links.size();
  for (const TovrelLink& link : links) {
    // The exact size needs the whole link, the bound only the length of its target id.
    extras.link_bytes += widest ? envelope_link_bound(link.target_id.size()) : envelope_link_size(link);
  }
  // An embedding without values still counts its model's name; without an embedding these members
  // keep their defaults.
  if (embedding) {
    extras.embedding_values = embedding->values.size();
    for (double value : embedding->values) {
      extras.embedding_value_bytes += widest ? kEnvelopeWidestNumber : json::double_size(value);
    }
    // Measured from the name in both modes: `widest` replaces only the sizes of links and numbers.
    extras.embedding_model_quoted = json::quoted_size(embedding->model);
  }
  return extras;
}

std::size_t bound_of(const Tovrel& memory, const EnvelopeExtras& extras) {
  return envelope_size_bound(memory, json::dump_compact(memory.context), tags_text_of(memory), extras);
}

// The widest number an envelope holds.
constexpr double kWidest = -2.2250738585072014e-308;

// What changes after a save without another, each at its widest.
Tovrel widened(Tovrel memory) {
  // The smallest 32-bit count is the widest: -2147483648 takes 11 characters, the largest one 10.
  memory.retrievals = std::numeric_limits<std::int32_t>::min();
  memory.last_retrieved = at(13, std::chrono::nanoseconds(123456789));
  memory.modified_at = at(14, std::chrono::nanoseconds(987654321));
  memory.strength = kWidest;
  // This source and the layer below must be the ones with the longest written names. If a longer
  // name is added and the bound allows for it, they have to change here, or the exact comparisons
  // in the two tests below fail.
  memory.source = SourceKind::Consolidation;
  memory.layer = Layer::Imagined;
  return memory;
}

TEST(Envelope, TheStoresBoundHoldsForEveryEnvelopeAndStaysWithinAKibibyteOfIt) {
  // The widest form of every value that changes after a save: a count, scores and weights of 24
  // characters, times with nine fraction digits.
  Tovrel wide = widened(fixture());
  // widened() leaves out this value and the three below because they are not among those that
  // change after a save; here they are made wide as well.
  wide.valence = kWidest;
  wide.privacy_level = PrivacyLevel::StrictLocal;
  wide.created_at = wide.modified_at;
  wide.occurred_at = wide.modified_at;
  Tovrel escaped = fixture();
  escaped.content = std::string(1000, '\x01') + "\"\\ \xFF\xC3 caf\u00e9";
  escaped.context = nlohmann::json::parse(R"({"n":[1e15,-1e-300,2.5e-7,123456789012345678],"s":"\u0001\n\""})");
  escaped.tags = {"\x02tag", "\u00e9"};
  escaped.scope = "\t";
  escaped.content_type = "\x7f";
  Tovrel bare = fixture();
  bare.content.clear();
  bare.project.reset();
  bare.last_retrieved.reset();
  bare.tags.clear();
  bare.context = nlohmann::json::object();

  struct Case {
    std::string name;
    Tovrel memory;
    std::vector<TovrelLink> links;
    std::optional<StoredEmbedding> embedding;
  };
  // The row of widest values must stay first: the exact comparison after the loop takes it by
  // cases.front().
  const std::vector<Case> cases = {
      {"widest values, links and embedding", wide,
       {{std::string(64, 'a'), kWidest, LinkType::Associative}, {"tvl_b", kWidest, LinkType::Analogical}},
       StoredEmbedding{"model \"quoted\"", std::vector<double>(384, kWidest)}},
      {"escaped text, numbers written out", escaped, {{"tvl_c", 0.5, LinkType::Causal}},
       StoredEmbedding{"m", {0.1, 1e-7, 0.0}}},
      {"an embedding without values", fixture(), {}, StoredEmbedding{"m", {}}},
      {"nothing but the members", bare, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sealed = build_blob_envelope(c.memory, c.links, c.embedding).size();
    const std::size_t bound = bound_of(c.memory, extras_of(c.links, c.embedding, false));
    EXPECT_LE(sealed, bound);
    // The sizes are unsigned, so a plain difference would wrap round to a huge number if the
    // envelope were larger than its bound. With the smaller of the two taken off, that case gives
    // 0 here and is reported by the check above alone.
    EXPECT_LE(bound - std::min(bound, sealed), std::size_t{1024});
    // Counts alone give no less.
    EXPECT_LE(bound, bound_of(c.memory, extras_of(c.links, c.embedding, true)));
  }
  // A memory whose every later-changing value is already at its widest takes its bound exactly.
  const Case& widest = cases.front();
  EXPECT_EQ(build_blob_envelope(widest.memory, widest.links, widest.embedding).size(),
            bound_of(widest.memory, extras_of(widest.links, widest.embedding, false)));
}

TEST(Envelope, TheBoundOfAMemoryAsSavedHoldsAtEveryLaterPush) {
  // As a save leaves it: no retrieval yet, a whole-second modification time, the source and layer
  // of a capture.
  Tovrel saved = fixture();
  // From here each value is set narrow, so that the later versions have room to grow: a count of
  // one digit, null for the last retrieval, a time without fraction digits.
  saved.retrievals = 0;
  saved.last_retrieved.reset();
  saved.modified_at = at(10);
  saved.strength = 1.0;
  saved.source = SourceKind::Interaction;
  saved.layer = Layer::Episodic;
  const std::vector<TovrelLink> links = {{"tvl_b", 0.6, LinkType::Temporal}};
  const StoredEmbedding embedding{"all-MiniLM-L6-v2", {0.25, -0.125}};
  // Measured once, from the saved form only. The later versions below are held against this number
  // and not measured anew.
  const std::size_t bound = bound_of(saved, extras_of(links, embedding, false));

  // What a fetch, a link or a duplicate capture, decay and the weekly promotion change, alone and
  // together.
  std::vector<std::pair<std::string, Tovrel>> later;
  later.emplace_back("fetched", saved);
  // Edits the copy just appended. Each row starts again from `saved`, so a row shows its own
  // changes alone.
  later.back().second.retrievals = std::numeric_limits<std::int32_t>::max();
  later.back().second.last_retrieved = at(13, std::chrono::nanoseconds(1));
  later.emplace_back("decayed", saved);
  later.back().second.strength = 0.123456789012345678;
  later.emplace_back("promoted", saved);
  later.back().second.source = SourceKind::Consolidation;
  later.back().second.layer = Layer::Semantic;
  later.emplace_back("all at their widest", widened(saved));
  for (const auto& [name, memory] : later) {
    SCOPED_TRACE(name);
    EXPECT_LE(build_blob_envelope(memory, links, embedding).size(), bound);
  }
  // Equality shows that the bound already reserves the full width for what may change and counts
  // the rest, such as created_at and valence, as it stands; a looser bound would pass the loop but
  // fail here.
  EXPECT_EQ(build_blob_envelope(widened(saved), links, embedding).size(), bound);
}

TEST(Envelope, ALinkMoreAddsWhatTheStoreMeasuresForIt) {
  // Each row is tried by itself, so the repeated target id does not matter. The rows vary the
  // type, the width of the weight and the length of the id; the NaN weight is written as null.
  const std::vector<TovrelLink> table = {
      {"tvl_b", 0.5, LinkType::Associative},
      {"tvl_b", 0.6, LinkType::Temporal},
      {"tvl_b", 7.5, LinkType::Causal},
      {"tvl_b", -1.0, LinkType::Analogical},
      {"tvl_b", 0.123456789012345678, LinkType::Associative},
      {"tvl_b", kWidest, LinkType::Associative},
      {"tvl_b", std::numeric_limits<double>::quiet_NaN(), LinkType::Causal},
      {std::string(64, 'z'), 1e300, LinkType::Associative},
  };
  const Tovrel memory = fixture();
  const TovrelLink first{"tvl_a", 1.0, LinkType::Causal};
  for (const TovrelLink& link : table) {
    SCOPED_TRACE(link.target_id.substr(0, 8) + " " + std::to_string(link.weight));
    const std::size_t none = build_blob_envelope(memory, {}, std::nullopt).size();
    const std::size_t one = build_blob_envelope(memory, std::vector<TovrelLink>{first}, std::nullopt).size();
    const std::size_t alone = build_blob_envelope(memory, std::vector<TovrelLink>{link}, std::nullopt).size();
    const std::size_t beside = build_blob_envelope(memory, std::vector<TovrelLink>{first, link}, std::nullopt).size();
    // The empty list already has its brackets, so the first link adds just its own text.
    EXPECT_EQ(alone - none, envelope_link_size(link));
    // A link that follows another also brings the comma between them, which
    // envelope_growth_of_link has to count on top of the link's size.
    EXPECT_EQ(beside - one, envelope_growth_of_link(envelope_link_size(link)));
    EXPECT_LE(envelope_link_size(link), envelope_link_bound(link.target_id.size()));
  }
}

}  // namespace
