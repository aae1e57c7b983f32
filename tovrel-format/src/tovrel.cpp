/*
 * Converts a memory's values to and from their stored forms, and creates new memories.
 * Enumerations go through text tables indexed by their numeric value, one pair of templates
 * serving both directions. Embeddings become little-endian bytes and come back bit for bit. New
 * memories start in one factory, which the imagined variant calls before overriding fields. Error
 * texts and the similarity of two embeddings are computed here too.
 */
#include "tovrel-format/tovrel.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "tovrel-core/crypto.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {
namespace {

// In this table and those below, a text's position is the numeric value of its enumerator.
// Inserting or reordering entries without the same change in the enumeration gives stored texts
// another meaning.
constexpr std::array<std::string_view, 3> kLayerTexts{"episodic", "semantic", "imagined"};

constexpr std::array<std::string_view, 16> kSourceTexts{
    "interaction", "sensor", "consolidation", "imagined", "chat",   "slack",
    "discord",     "telegram", "window",      "mic",      "agent",  "research",
    "system",      "observation", "ai-session", "ai-tool",
};

// Differs from kSourceTexts only in the last two entries, which have no hyphen here. Both tables
// must keep the same order.
constexpr std::array<std::string_view, 16> kSourceJsonTexts{
    "interaction", "sensor", "consolidation", "imagined", "chat",   "slack",
    "discord",     "telegram", "window",      "mic",      "agent",  "research",
    "system",      "observation", "aisession", "aitool",
};

constexpr std::array<std::string_view, 4> kPrivacyTexts{"strict_local", "hybrid", "cloud_first",
                                                        "enterprise"};

constexpr std::array<std::string_view, 4> kLinkTypeTexts{"associative", "causal", "analogical",
                                                         "temporal"};

// A value outside the enumeration can only come from a bad cast; it gets no text rather
// than reading past the table.
template <class E, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& table, E value) {
  // A negative value turns into a huge index here, so the one comparison below covers both ends.
  auto index = static_cast<std::size_t>(std::to_underlying(value));
  return index < N ? table[index] : std::string_view{};
}

// The match is exact, including case, and the position found becomes the value: "semantic" is at
// index 1 of the layer table and gives the Layer with value 1. Unknown or empty text gives
// nullopt.
template <class E, std::size_t N>
std::optional<E> parse_from(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Rust-like debug quoting of a text payload.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other control characters and non-ASCII bytes pass through unchanged.
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string_view layer_text(Layer v) { return text_of(kLayerTexts, v); }
std::string_view source_kind_text(SourceKind v) { return text_of(kSourceTexts, v); }
std::string_view source_kind_json_text(SourceKind v) { return text_of(kSourceJsonTexts, v); }
std::string_view privacy_level_text(PrivacyLevel v) { return text_of(kPrivacyTexts, v); }
std::string_view link_type_text(LinkType v) { return text_of(kLinkTypeTexts, v); }

std::optional<Layer> parse_layer(std::string_view text) {
  return parse_from<Layer>(kLayerTexts, text);
}

// The former name is accepted on reading only: source_kind_text gives "system" for the same value.
// The JSON spellings without a hyphen are not recognised here.
std::optional<SourceKind> parse_source_kind(std::string_view text) {
  // Older vaults wrote the system source under its former name.
  if (text == "kelvaro_core") return SourceKind::System;
  return parse_from<SourceKind>(kSourceTexts, text);
}

std::optional<PrivacyLevel> parse_privacy_level(std::string_view text) {
  return parse_from<PrivacyLevel>(kPrivacyTexts, text);
}

std::optional<LinkType> parse_link_type(std::string_view text) {
  return parse_from<LinkType>(kLinkTypeTexts, text);
}

// In the usual hyphenated UUID text, the first 16 characters are 8 digits, a hyphen, 4 digits, a
// hyphen and 2 digits. One of those digits is the fixed version 4, which leaves 13 random hex
// digits, or 52 bits.
std::string new_tovrel_id() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);  // aborts the process when the random source fails
  std::string uuid = uuid_v4_from_bytes(bytes);
  return "tvl_" + uuid.substr(0, 16);
}

// Fields not set here keep the defaults of Tovrel. The id is drawn anew on each call, so equal
// content still makes separate memories.
Tovrel Tovrel::make(std::string content, SourceKind source, nlohmann::json context) {
  Tovrel t;
  t.id = new_tovrel_id();
  t.source = source;
  t.content = std::move(content);
  t.context = std::move(context);
  // Two separate reads, created_at first: modified_at may be a little later.
  t.created_at = clock_now();
  t.modified_at = clock_now();
  return t;
}

Tovrel Tovrel::make_imagined(std::string content, nlohmann::json context) {
  Tovrel t = make(std::move(content), SourceKind::Imagined, std::move(context));
  // These overrides must follow make, which knows nothing of them. Source, layer and flag all say
  // imagined, so a change to one should keep the others in agreement.
  t.layer = Layer::Imagined;
  t.imagined = true;
  t.grounded = false;
  t.strength = 0.5;
  return t;
}

std::string StoreError::to_string() const {
  switch (kind_) {
    case Kind::Database: return "Database error: " + detail_;
    case Kind::NotFound: return "Not found: " + detail_;
    case Kind::Validation: return "Validation error: " + detail_;
  }
  // Only a kind outside the three cases gets here, and its detail is shown without a prefix.
  return detail_;
}

std::string StoreError::debug() const {
  // Database carries a library error (kept here as its text), the other two carry a plain
  // text, which is shown quoted.
  switch (kind_) {
    case Kind::Database: return "Database(" + detail_ + ")";
    case Kind::NotFound: return "NotFound(" + debug_quoted(detail_) + ")";
    case Kind::Validation: return "Validation(" + debug_quoted(detail_) + ")";
  }
  return detail_;
}

std::vector<double> blob_to_embedding(std::span<const std::uint8_t> blob) {
  std::vector<double> values;
  // Integer division drops an incomplete value at the end: a blob of 20 bytes gives two doubles
  // and its last 4 bytes are ignored.
  const std::size_t count = blob.size() / 8;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t bits = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      // The byte is widened before the shift, because a shift of up to 56 bits would not fit the
      // int it would otherwise become. Assembling by shifts also makes the result independent of
      // the host's byte order.
      bits |= static_cast<std::uint64_t>(blob[i * 8 + b]) << (8 * b);
    }
    values.push_back(std::bit_cast<double>(bits));
  }
  return values;
}

// The lowest byte goes first, as blob_to_embedding expects. The value 1.0 has the bits
// 0x3FF0000000000000 and is written as six zero bytes, then 0xF0 and 0x3F.
std::vector<std::uint8_t> embedding_to_blob(std::span<const double> values) {
  std::vector<std::uint8_t> blob;
  blob.reserve(values.size() * 8);
  for (double v : values) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (std::size_t b = 0; b < 8; ++b) {
      blob.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
  }
  return blob;
}

// For (3, 4) and (4, 3) the dot product is 24 and both squared norms are 25, so the result is 24 /
// (5 * 5) = 0.96. Different lengths, empty input or a zero vector give 0.0, which a caller cannot
// tell from orthogonal vectors.
double cosine_similarity(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  // Three passes, each summed strictly in index order from -0.0, so results are reproducible
  // bit for bit across callers.
  double dot = -0.0;
  // Adding to -0.0 returns the other operand unchanged, even when that is itself -0.0; a start of
  // +0.0 would lose that sign.
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  double norm_a = -0.0;
  for (std::size_t i = 0; i < a.size(); ++i) norm_a += a[i] * a[i];
  double norm_b = -0.0;
  for (std::size_t i = 0; i < b.size(); ++i) norm_b += b[i] * b[i];
  // Without this, a zero vector would lead to 0 / 0 and a NaN result.
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
  // Taking the root of each norm first keeps the product smaller than norm_a * norm_b, which could
  // overflow for large values. Merging the roots would also change the rounding.
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

}  // namespace tovrel
