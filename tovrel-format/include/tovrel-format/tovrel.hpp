#pragma once
// The stored memory record, its enumerations, ids, and the store's error type.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel-core/time.hpp"

namespace tovrel {

enum class Layer : std::uint8_t { Episodic = 0, Semantic = 1, Imagined = 2 };

enum class SourceKind : std::uint8_t {
  Interaction = 0, Sensor = 1, Consolidation = 2, Imagined = 3, Chat = 4, Slack = 5, Discord = 6,
  Telegram = 7, Window = 8, Mic = 9, Agent = 10, Research = 11, System = 12, Observation = 13,
  AiSession = 14, AiTool = 15,
};

enum class PrivacyLevel : std::uint8_t { StrictLocal = 0, Hybrid = 1, CloudFirst = 2, Enterprise = 3 };

enum class LinkType : std::uint8_t { Associative = 0, Causal = 1, Analogical = 2, Temporal = 3 };

// Database texts (the column values); the JSON texts differ only for AiSession/AiTool.
std::string_view layer_text(Layer v);
std::string_view source_kind_text(SourceKind v);       // "ai-session", "ai-tool"
std::string_view source_kind_json_text(SourceKind v);  // "aisession", "aitool"
std::string_view privacy_level_text(PrivacyLevel v);
std::string_view link_type_text(LinkType v);

// Exact, case-sensitive matches of the database texts; no value when unknown.
std::optional<Layer> parse_layer(std::string_view text);
std::optional<SourceKind> parse_source_kind(std::string_view text);  // also "kelvaro_core" -> System
std::optional<PrivacyLevel> parse_privacy_level(std::string_view text);
std::optional<LinkType> parse_link_type(std::string_view text);

struct TovrelLink {
  std::string target_id;
  double weight = 0.0;
  LinkType link_type = LinkType::Associative;
  bool operator==(const TovrelLink&) const = default;
};

struct Tovrel {
  std::string id;
  Layer layer = Layer::Episodic;
  SourceKind source = SourceKind::Interaction;
  std::string content;
  nlohmann::json context;
  std::vector<TovrelLink> links;
  double strength = 1.0;
  double valence = 0.0;
  std::int32_t retrievals = 0;
  bool imagined = false;
  bool grounded = false;
  UtcTime created_at{};
  UtcTime modified_at{};
  std::optional<UtcTime> last_retrieved;
  std::optional<std::string> project;
  std::vector<std::string> tags;
  PrivacyLevel privacy_level = PrivacyLevel::CloudFirst;
  std::string scope = "moment";
  std::string content_type = "text";
  std::optional<UtcTime> occurred_at;
  std::optional<std::string> agent_id;

  static Tovrel make(std::string content, SourceKind source, nlohmann::json context);
  static Tovrel make_imagined(std::string content, nlohmann::json context);

  bool quarantined() const { return imagined && !grounded; }
  bool operator==(const Tovrel&) const = default;
};

// "tvl_" + the first 16 characters of a random version-4 UUID.
std::string new_tovrel_id();

class StoreError {
 public:
  enum class Kind { Database, NotFound, Validation };

  StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static StoreError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static StoreError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static StoreError validation(std::string detail) { return {Kind::Validation, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Database error: ...", "Not found: ...", "Validation error: ..."
  std::string to_string() const;
  // Variant name and payload: Database(...), NotFound("...")
  std::string debug() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Little-endian 64-bit floats; a trailing partial value is ignored.
std::vector<double> blob_to_embedding(std::span<const std::uint8_t> blob);
std::vector<std::uint8_t> embedding_to_blob(std::span<const double> values);

// Cosine of two vectors; 0.0 for different lengths, empty input or a zero norm; NaN in, NaN out.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

}  // namespace tovrel
