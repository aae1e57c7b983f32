#include "sync/wire.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

namespace tovrel::sync {
namespace {

constexpr std::array<std::string_view, 8> kBlobMembers = {"vault_id",   "memory_id", "device_id",  "vector_clock",
                                                          "ciphertext", "hmac",      "created_at", "deleted"};

std::string describe(const json::ParseError& error) { return error.describe(); }

// Member i of a record that must be present.
std::expected<const json::Value*, json::ParseError> required(const json::Value& record,
                                                             const json::RecordFields& fields, std::size_t i,
                                                             std::string_view type_name,
                                                             std::span<const std::string_view> names) {
  if (const json::Value* v = fields.get(i)) return v;
  if (fields.from_array()) return std::unexpected(json::invalid_length(record, type_name, names.size()));
  return std::unexpected(json::missing_field(record, names[i]));
}

std::expected<SyncBlob, json::ParseError> read_blob(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "SyncBlob", kBlobMembers);
  if (!fields) return std::unexpected(fields.error());
  SyncBlob blob;
  std::optional<json::ParseError> failed;
  // Reads member i with `read` into `out`; the first failure is kept and ends the reading.
  auto take = [&](std::size_t i, auto read, auto& out) {
    if (failed) return;
    auto member = required(value, *fields, i, "SyncBlob", kBlobMembers);
    if (!member) {
      failed = member.error();
      return;
    }
    auto v = read(**member);
    if (!v) {
      failed = v.error();
      return;
    }
    out = std::move(*v);
  };
  take(0, json::read_string, blob.vault_id);
  take(1, json::read_string, blob.memory_id);
  take(2, json::read_string, blob.device_id);
  take(3, json::read_u64, blob.vector_clock);
  take(4, json::read_string, blob.ciphertext);
  take(5, json::read_string, blob.hmac);
  take(6, json::read_string, blob.created_at);
  take(7, json::read_bool, blob.deleted);
  if (failed) return std::unexpected(std::move(*failed));
  return blob;
}

std::expected<std::vector<SyncBlob>, json::ParseError> read_sync_blobs(const json::Value& array) {
  if (!array.is_array()) {
    return std::unexpected(json::error_at(
        array, "invalid type: " + std::string(json::type_name_of(array)) + ", expected a sequence"));
  }
  std::vector<SyncBlob> blobs;
  blobs.reserve(array.items.size());
  for (const auto& item : array.items) {
    // The scan found every element an object.
    auto blob = read_blob(item);
    if (!blob) return std::unexpected(blob.error());
    blobs.push_back(std::move(*blob));
  }
  return blobs;
}

// The scan of a pull page before its document is built: it follows the events of a SAX
// parser, keeps nothing of the input but counts, and stops at the first thing that makes the
// page too costly or not a page.
class PageScan final : public nlohmann::json::json_sax_t {
 public:
  PageScan(std::string_view body, std::size_t max_blobs) : body_(body), max_blobs_(max_blobs) {}

  // Why the page was refused, when it was.
  const std::optional<std::string>& refusal() const { return refusal_; }

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t&) override { return value(false); }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override { return value(true) && open(false); }
  bool start_array(std::size_t) override {
    const bool blobs = blobs_next_;
    return value(false) && open(blobs);
  }
  bool key(string_t& name) override {
    blobs_next_ = depth_ == 1 && name == "blobs";
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return refuse("syntax error", position);
  }

 private:
  // Every value, a container when it starts.
  bool value(bool is_object) {
    if (++values_ > kMaxPageValues) {
      return refuse("the page holds more than " + std::to_string(kMaxPageValues) + " JSON values");
    }
    blobs_next_ = false;
    if (in_blobs_ && depth_ == 2) {
      if (++blobs_ > max_blobs_) {
        return refuse("the page holds more than the " + std::to_string(max_blobs_) + " blobs asked for");
      }
      if (!is_object) return refuse("blob " + std::to_string(blobs_) + " of the page is not an object");
    }
    return true;
  }
  bool open(bool blobs_array) {
    if (++depth_ > kMaxRelayJsonDepth) return refuse("recursion limit exceeded");
    if (blobs_array && depth_ == 2) in_blobs_ = true;
    return true;
  }
  bool close() {
    if (depth_ == 2) in_blobs_ = false;
    --depth_;
    return true;
  }
  // `position`: how much of the input the parser had read, when known.
  bool refuse(std::string why, std::size_t position = 0) {
    json::ParseError error{std::move(why)};
    if (position > 0) {
      const std::string_view read = body_.substr(0, std::min(position, body_.size()));
      const std::size_t line_start = read.rfind('\n') + 1;  // npos + 1 is 0
      error.line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
      error.column = read.size() - line_start;
    }
    refusal_ = error.describe();
    return false;
  }

  std::string_view body_;
  std::size_t max_blobs_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  std::size_t blobs_ = 0;
  bool blobs_next_ = false;  // the next value is the top-level member "blobs"
  bool in_blobs_ = false;    // inside the top-level "blobs" array
  std::optional<std::string> refusal_;
};

std::expected<json::Value, std::string> parse_reply(std::string_view body) {
  json::ParseOptions options;
  options.max_depth = kMaxRelayJsonDepth;
  auto parsed = json::parse_strict(body, options);
  if (!parsed) return std::unexpected(describe(parsed.error()));
  return std::move(*parsed);
}

}  // namespace

void append_sync_blob(std::string& out, const SyncBlob& blob) {
  out += "{\"vault_id\":";
  json::append_quoted(out, blob.vault_id);
  out += ",\"memory_id\":";
  json::append_quoted(out, blob.memory_id);
  out += ",\"device_id\":";
  json::append_quoted(out, blob.device_id);
  out += ",\"vector_clock\":";
  out += std::to_string(blob.vector_clock);
  out += ",\"ciphertext\":";
  json::append_quoted(out, blob.ciphertext);
  out += ",\"hmac\":";
  json::append_quoted(out, blob.hmac);
  out += ",\"created_at\":";
  json::append_quoted(out, blob.created_at);
  out += blob.deleted ? ",\"deleted\":true}" : ",\"deleted\":false}";
}

std::string write_push_request(std::span<const SyncBlob> blobs) {
  std::size_t size = 16;
  for (const auto& b : blobs) size += b.ciphertext.size() + b.vault_id.size() + 256;
  std::string out;
  out.reserve(size);
  out += "{\"blobs\":[";
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_sync_blob(out, blobs[i]);
  }
  out += "]}";
  return out;
}

std::expected<PushResponse, std::string> read_push_response(std::string_view body) {
  auto parsed = parse_reply(body);
  if (!parsed) return std::unexpected(parsed.error());
  static constexpr std::array<std::string_view, 3> kNames = {"accepted", "rejected", "revoked_devices"};
  auto fields = json::RecordFields::read(*parsed, "PushResponse", kNames);
  if (!fields) return std::unexpected(describe(fields.error()));
  PushResponse reply;
  auto accepted = required(*parsed, *fields, 0, "PushResponse", kNames);
  if (!accepted) return std::unexpected(describe(accepted.error()));
  auto count = json::read_u64(**accepted);
  if (!count) return std::unexpected(describe(count.error()));
  reply.accepted = *count;
  auto rejected = required(*parsed, *fields, 1, "PushResponse", kNames);
  if (!rejected) return std::unexpected(describe(rejected.error()));
  auto ids = json::read_string_list(**rejected);
  if (!ids) return std::unexpected(describe(ids.error()));
  reply.rejected = std::move(*ids);
  if (const json::Value* revoked = fields->get(2)) {
    auto devices = json::read_string_list(*revoked);
    if (!devices) return std::unexpected(describe(devices.error()));
    reply.revoked_devices = std::move(*devices);
  }
  return reply;
}

std::expected<PullResponse, std::string> read_pull_response(std::string_view body, std::size_t max_blobs) {
  PageScan scan(body, max_blobs);
  nlohmann::json::sax_parse(body, &scan);
  if (scan.refusal()) return std::unexpected(*scan.refusal());
  auto parsed = parse_reply(body);
  if (!parsed) return std::unexpected(parsed.error());
  static constexpr std::array<std::string_view, 2> kNames = {"blobs", "has_more"};
  auto fields = json::RecordFields::read(*parsed, "PullResponse", kNames);
  if (!fields) return std::unexpected(describe(fields.error()));
  PullResponse page;
  auto blobs_member = required(*parsed, *fields, 0, "PullResponse", kNames);
  if (!blobs_member) return std::unexpected(describe(blobs_member.error()));
  auto blobs = read_sync_blobs(**blobs_member);
  if (!blobs) return std::unexpected(describe(blobs.error()));
  page.blobs = std::move(*blobs);
  auto more_member = required(*parsed, *fields, 1, "PullResponse", kNames);
  if (!more_member) return std::unexpected(describe(more_member.error()));
  auto more = json::read_bool(**more_member);
  if (!more) return std::unexpected(describe(more.error()));
  page.has_more = *more;
  return page;
}

}  // namespace tovrel::sync
