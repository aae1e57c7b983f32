#pragma once
// The two JSON forms of a memory and the small helpers the memory routes share.
//
// tovrel_to_json: the memory record as a JSON map (members alphabetical when written), times
//   ending in "Z", sources "aisession"/"aitool", "agent_id" only when present. Capture events
//   and sync blobs carry it.
// MemoryView: the reply form of the memory routes, 26 members in a fixed order, times ending
//   in "+00:00", sources "ai-session"/"ai-tool", no agent_id; only "score" can be missing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// The writers that fill JSON maps member by member, one per value form; each adds `name`.
namespace tovrel_field_writer {
void optional_time(nlohmann::json& map, std::string_view name, const std::optional<UtcTime>& value);  // "Z" form or null
void optional_text(nlohmann::json& map, std::string_view name, const std::optional<std::string>& value);
void time(nlohmann::json& map, std::string_view name, UtcTime value);  // "Z" form
void tags(nlohmann::json& map, std::string_view name, const std::vector<std::string>& value);
void privacy_level(nlohmann::json& map, std::string_view name, PrivacyLevel value);
void text(nlohmann::json& map, std::string_view name, std::string_view value);
void flag(nlohmann::json& map, std::string_view name, bool value);
void number(nlohmann::json& map, std::string_view name, double value);  // null when not finite
void count(nlohmann::json& map, std::string_view name, std::int64_t value);
}  // namespace tovrel_field_writer

// The memory as a JSON object. Never fails.
nlohmann::json tovrel_to_json(const Tovrel& memory);

struct MemoryLinkView {
  std::string target_id;
  double weight = 0.0;
  std::string link_type;
};

struct EvidenceView {
  std::string memory_id;
  std::string relationship;
};

struct MemoryView {
  std::string id;
  std::string layer;
  std::string source;
  std::string privacy_level;
  std::string content;
  nlohmann::json context;
  double strength = 0.0;
  double valence = 0.0;
  std::optional<double> score;  // set by search only; left out of the JSON when absent
  std::int32_t retrievals = 0;
  std::int32_t retrieval_count = 0;
  bool imagined = false;
  bool grounded = false;
  std::string created_at;
  std::string modified_at;
  std::optional<std::string> last_retrieved;
  std::optional<std::string> project;
  std::vector<std::string> tags;
  std::vector<MemoryLinkView> links;
  std::string scope;
  std::string content_type;
  std::optional<std::string> occurred_at;
  std::vector<EvidenceView> evidence;  // never filled
  bool skipped = false;                // set by capture only
  std::optional<std::string> skip_reason;
  std::optional<std::string> matched_id;
};

// The view of a stored memory: no score, no evidence, not skipped. Takes the memory's texts.
MemoryView memory_view(Tovrel memory);

// Appends the compact JSON object of one view / the array of several ("[]" when none).
void serialize_memory_view(std::string& out, const MemoryView& view);
void serialize_memory_views(std::string& out, const std::vector<MemoryView>& views);

// A 200 reply whose body is the view.
http::Response memory_view_reply(const MemoryView& view);

// The calling client's name from x-tovrel-client: visible ASCII only, trimmed, letters, digits,
// space, "-", "." and "_" kept, at most 64 of them; "http" when nothing usable is left.
std::string request_client_name(const http::Headers& headers);

// The token estimate of a text: characters / 4 rounded down, plus 1 below 4 characters.
std::int64_t token_estimate(std::string_view text);

// Adds the estimate of `text` to the counter `key` of app_metrics, on a connection whose lock the
// caller holds (inside the caller's transaction, when it has one). A database failure is dropped.
void bump_route_metric(sql::Connection& conn, std::string_view key, std::string_view text);

}  // namespace tovrel
