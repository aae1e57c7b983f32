/*
 * Converts between sync blobs and their JSON wire form, in both directions. Outgoing blobs all
 * pass through append_sync_blob, either for a whole list at once or through PushBody, which grows
 * one body until the next blob would break its byte bound. Incoming replies are parsed, their
 * members picked out by index in a name table, and the first failure is returned as text. A pull
 * page is walked twice: PageScan applies its limits first, and only then is the document built and
 * its strings moved into the blobs. whole_blobs_at_start stands apart from the parser and works on
 * the raw characters of an incomplete page.
 */
#include "sync/wire.hpp"

#include <array>
#include <optional>

namespace tovrel::sync {
namespace {

// Positions matter: read_blob asks for members by the numbers 0 to 7, so reordering this table
// without changing those numbers would put values into the wrong fields. append_sync_blob writes
// the same names in the same order.
constexpr std::array<std::string_view, 8> kBlobMembers = {"vault_id",   "memory_id", "device_id",  "vector_clock",
                                                          "ciphertext", "hmac",      "created_at", "deleted"};

// Inside this namespace, the record readers pass ParseError along; the public readers turn it into
// their string error here.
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

// The texts are moved out of `value`: a page's strings are held once, not twice, while its
// document is dropped.
std::expected<SyncBlob, json::ParseError> read_blob(json::Value& value) {
  auto fields = json::RecordFields::read(value, "SyncBlob", kBlobMembers);
  if (!fields) return std::unexpected(fields.error());
  SyncBlob blob;
  // Shared by the lambdas below. Once it is set, member returns null and every later read does
  // nothing, so the calls can run in a row with one check at the end, and the error reported is
  // that of the lowest failing index.
  std::optional<json::ParseError> failed;
  // Member i, present; the first failure is kept and ends the reading.
  auto member = [&](std::size_t i) -> json::Value* {
    if (failed) return nullptr;
    auto found = required(value, *fields, i, "SyncBlob", kBlobMembers);
    if (!found) {
      failed = found.error();
      return nullptr;
    }
    // The slot points into `value`, which the caller hands over as its own.
    return const_cast<json::Value*>(*found);
  };
  auto take = [&](std::size_t i, auto read, auto& out) {
    if (json::Value* v = member(i)) {
      auto read_value = read(*v);
      if (!read_value) {
        failed = read_value.error();
        return;
      }
      out = std::move(*read_value);
    }
  };
  auto take_text = [&](std::size_t i, std::string& out) {
    json::Value* v = member(i);
    if (v == nullptr) return;
    if (!v->is_string()) {
      // The value is already known not to be a string, so read_string is called only for the error
      // it produces.
      failed = json::read_string(*v).error();
      return;
    }
    out = std::move(v->text);
  };
  take_text(0, blob.vault_id);
  take_text(1, blob.memory_id);
  take_text(2, blob.device_id);
  take(3, json::read_u64, blob.vector_clock);
  take_text(4, blob.ciphertext);
  take_text(5, blob.hmac);
  take_text(6, blob.created_at);
  take(7, json::read_bool, blob.deleted);
  if (failed) return std::unexpected(std::move(*failed));
  return blob;
}

// Empties the texts of `array` as it goes, even when a later blob fails, so the caller must not
// read those elements afterwards. The first bad blob discards the ones already read.
std::expected<std::vector<SyncBlob>, json::ParseError> read_sync_blobs(json::Value& array) {
  if (!array.is_array()) {
    return std::unexpected(json::error_at(
        array, "invalid type: " + std::string(json::type_name_of(array)) + ", expected a sequence"));
  }
  std::vector<SyncBlob> blobs;
  blobs.reserve(array.items.size());
  for (auto& item : array.items) {
    // The scan found every element an object.
    auto blob = read_blob(item);
    if (!blob) return std::unexpected(blob.error());
    blobs.push_back(std::move(*blob));
  }
  return blobs;
}

// What the scan of a pull page checks before its document is built: it keeps nothing of the
// input but counts, and stops at the first thing that makes the page too costly or not a page.
class PageScan final : public json::ScanObserver {
 public:
  explicit PageScan(std::size_t max_blobs) : max_blobs_(max_blobs) {}

  // Returning a text refuses the page with that message; nullopt lets the scan go on. Depth 0 is
  // the top-level value, 1 its members and 2 the elements inside a member.
  std::optional<std::string> on_value(json::Value::Kind kind, std::size_t depth, const std::string* name) override {
    if (++values_ > kMaxPageValues) {
      return "the page holds more than " + std::to_string(kMaxPageValues) + " JSON values";
    }
    if (depth == 1) {
      // The top-level "blobs" array; the next member of the top level ends it.
      in_blobs_ = kind == json::Value::Kind::Array && name != nullptr && *name == "blobs";
    } else if (depth == 2 && in_blobs_) {
      // Counted before the check, so messages number blobs from 1. With max_blobs_ at 2, the third
      // element makes the count 3 and is refused.
      if (++blobs_ > max_blobs_) {
        return "the page holds more than the " + std::to_string(max_blobs_) + " blobs asked for";
      }
      if (kind != json::Value::Kind::Object) return "blob " + std::to_string(blobs_) + " of the page is not an object";
    }
    return std::nullopt;
  }

 private:
  std::size_t max_blobs_;
  std::size_t values_ = 0;
  std::size_t blobs_ = 0;
  bool in_blobs_ = false;
};

// Used for both the scan and the parse of a page, so the two passes apply the same depth and
// string limits.
json::ParseOptions page_options() {
  json::ParseOptions options;
  options.max_depth = kMaxRelayJsonDepth;
  options.max_string_bytes = kMaxBlobMemberBytes;
  return options;
}

// Used for push replies, which get the nesting limit but neither the page's string limit nor a
// scan beforehand.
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
  // The last literal also closes the object, so a blob is complete once this is appended.
  out += blob.deleted ? ",\"deleted\":true}" : ",\"deleted\":false}";
}

std::string write_push_request(std::span<const SyncBlob> blobs) {
  // Only an estimate to spare reallocations: 16 covers the 12 bytes of the wrapper, and 256 per
  // blob stands for names, punctuation and the shorter members. Longer ones just make the string
  // grow.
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

PushBody::PushBody(std::size_t max_bytes) : max_bytes_(max_bytes) {}

bool PushBody::add(const SyncBlob& blob) {
  if (text_.empty()) {
    // Room for a whole body and the blob that no longer fits beside it, once: the bytes are
    // written in place and never copied to a larger buffer (memory reserved and not yet written
    // costs nothing). A blob's ciphertext is its longest member by far.
    text_.reserve(max_bytes_ + kMaxBlobMemberBytes + (std::size_t{64} << 10));
    text_ = "{\"blobs\":[";
  }
  // Taken before the comma, so that a refused blob is cut off together with its separator.
  const std::size_t before = text_.size();
  if (blobs_ > 0) text_.push_back(',');
  append_sync_blob(text_, blob);
  // The blob is written first and measured after, since its quoted length is not known beforehand.
  // With a bound of 150 and 98 bytes of text, a comma and a 50-byte blob give 149, or 151 once
  // "]}" is counted, so the text goes back to 98.
  if (blobs_ > 0 && bytes() > max_bytes_) {
    text_.resize(before);
    return false;
  }
  ++blobs_;
  return true;
}

std::string PushBody::take() {
  // With no blob added, the result is still a valid body with an empty array.
  if (text_.empty()) text_ = "{\"blobs\":[";
  text_ += "]}";
  std::string body = std::move(text_);
  // A moved-from string has an unspecified value, and add relies on empty text to reserve room and
  // write the opening again.
  text_ = std::string();
  blobs_ = 0;
  return body;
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
  // The one optional member: absence leaves the list empty, but a present value that is not a list
  // of strings fails the reply.
  if (const json::Value* revoked = fields->get(2)) {
    auto devices = json::read_string_list(*revoked);
    if (!devices) return std::unexpected(describe(devices.error()));
    reply.revoked_devices = std::move(*devices);
  }
  return reply;
}

std::expected<PullResponse, std::string> read_pull_response(std::string_view body, std::size_t max_blobs) {
  PageScan scan(max_blobs);
  if (auto scanned = json::scan_strict(body, page_options(), scan); !scanned) {
    return std::unexpected(describe(scanned.error()));
  }
  auto parsed = json::parse_strict(body, page_options());
  if (!parsed) return std::unexpected(describe(parsed.error()));
  static constexpr std::array<std::string_view, 2> kNames = {"blobs", "has_more"};
  auto fields = json::RecordFields::read(*parsed, "PullResponse", kNames);
  if (!fields) return std::unexpected(describe(fields.error()));
  PullResponse page;
  auto blobs_member = required(*parsed, *fields, 0, "PullResponse", kNames);
  if (!blobs_member) return std::unexpected(describe(blobs_member.error()));
  // The member points into `parsed`, this function's own document, whose texts the blobs take.
  auto blobs = read_sync_blobs(*const_cast<json::Value*>(*blobs_member));
  if (!blobs) return std::unexpected(describe(blobs.error()));
  page.blobs = std::move(*blobs);
  // Still readable after the blobs were moved out, because only the texts under the "blobs" member
  // were taken.
  auto more_member = required(*parsed, *fields, 1, "PullResponse", kNames);
  if (!more_member) return std::unexpected(describe(more_member.error()));
  auto more = json::read_bool(**more_member);
  if (!more) return std::unexpected(describe(more.error()));
  page.has_more = *more;
  return page;
}

// For {"blobs":[{"a":1},{"b" the array opens at depth 2, the first object closes back to 2 and
// counts, and the second never closes, so the result is 1.
std::size_t whole_blobs_at_start(std::string_view part) {
  std::size_t depth = 0;
  std::size_t whole = 0;
  bool in_string = false;
  bool escaped = false;
  bool key_next = false;   // the next string of the page's object is a member name
  bool in_key = false;
  bool blobs_value = false;  // the member whose value comes next is "blobs"
  bool in_blobs = false;
  std::string key;
  for (const char c : part) {
    if (in_string) {
      if (escaped) {
        // The character after a backslash is skipped, so an escaped quote does not end the string,
        // and brackets inside strings never reach the switch.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (in_key) {
          in_key = false;
          blobs_value = key == "blobs";
        }
      } else if (in_key && key.size() <= 5) {
        key.push_back(c);
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        if (depth == 1 && key_next) {
          key_next = false;
          in_key = true;
          key.clear();
        }
        break;
      case '{':
      case '[':
        if (depth == 0 && c == '{') key_next = true;
        if (depth == 1 && c == '[' && blobs_value) in_blobs = true;
        ++depth;
        break;
      case '}':
      case ']':
        // A closing bracket with nothing open ends the count; decrementing the unsigned depth
        // would wrap around.
        if (depth == 0) return whole;
        --depth;
        // Depth is already lowered here, so 2 means an element of the array has just closed;
        // objects nested inside a blob close at 3 or deeper and are not counted.
        if (in_blobs && depth == 2 && c == '}') ++whole;
        if (in_blobs && depth == 1) return whole;  // the array ended
        break;
      case ',':
        if (depth == 1) {
          key_next = true;
          blobs_value = false;
        }
        break;
      default:
        break;
    }
  }
  return whole;
}

}  // namespace tovrel::sync
