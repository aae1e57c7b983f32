/*
 * Carries out the assistant's tool calls as HTTP requests to the daemon and words the replies as
 * tool results. call_tool picks a function by name; that function checks its arguments, builds the
 * request, passes it through send, and then reads status and body. An Outcome has two failure
 * channels: the error side holds missing parameters, an unreachable daemon and unreadable replies,
 * while a refusal by the daemon is an ordinary value marked isError. Nothing is kept between
 * calls.
 */
#include "tool_calls.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "tovrel-core/json.hpp"

namespace tovrel::mcp {

namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultSearchLimit = 10;
constexpr std::uint64_t kMaxSearchLimit = 50;
constexpr std::uint64_t kDefaultContextBudget = 8192;
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "
constexpr std::string_view kCaptureNote =
    "explicit-only \xE2\x80\x94 memories are stored only when tovrel_capture is called";

// ---- reading the arguments -------------------------------------------------

using tovrel::json::member;
using tovrel::json::string_value;
// A count is a non-negative integer written without fraction, exponent or sign: the reader keeps
// exactly those as unsigned integers.
using tovrel::json::unsigned_value;

// Absent, not a string and empty all give the same message. White space alone passes.
std::expected<std::string, std::string> required_text(const json& arguments, std::string_view name) {
  const json* value = member(&arguments, name);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::unexpected("Missing required parameter: " + std::string(name));
  }
  return value->get<std::string>();
}


// ---- reading the reply -----------------------------------------------------

std::expected<json, std::string> reply_json(const HttpReply& reply) {
  // Has to come first: with a body error set, the body holds nothing usable, and parsing it would
  // hide the real cause.
  if (reply.body_error) return std::unexpected(*reply.body_error);
  auto parsed = tovrel::json::parse_strict(reply.body, tovrel::json::ParseOptions{128, true});
  if (!parsed) return std::unexpected(parsed.error().describe());
  return tovrel::json::to_nlohmann(*parsed);
}

// For replies with a success status, where an unreadable body is itself the failure. Callers that
// can do without the body use reply_json directly.
std::expected<json, std::string> parsed_or_failure(const HttpReply& reply) {
  auto value = reply_json(reply);
  if (!value) return std::unexpected("parse error: " + value.error());
  return value;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string unreachable(const TransportError& error) {
  if (error.cause.empty()) return "tovreld unreachable: " + error.description;
  return "tovreld unreachable: " + error.description + " (" + error.cause + ")";
}

// A refusal must never read like an empty result: a search that failed is not "0 memories".
json refused(std::string_view tool, const HttpReply& reply) {
  std::string reason = "the daemon rejected the request";
  // Two shapes of error body are understood: {"error":"text"} and {"error":{"message":"text"}}.
  // Anything else, including a body that is not JSON, keeps the general reason, so the status
  // still reaches the assistant, as in "tovrel_get failed (500): the daemon rejected the request".
  if (auto body = reply_json(reply); body && body->is_object()) {
    const json* error = member(&*body, "error");
    if (error != nullptr && error->is_string()) {
      reason = error->get<std::string>();
    } else if (const json* message = member(error, "message");
               message != nullptr && message->is_string()) {
      reason = message->get<std::string>();
    }
  }
  return tool_result(std::string(tool) + " failed (" + std::to_string(reply.status) + "): " + reason, true);
}

// An exception while dumping is swallowed here and the fallback returned, so one value that cannot
// be written does not cost the whole reply.
std::string dump_or(const json& value, bool pretty, std::string_view fallback) {
  try {
    return pretty ? tovrel::json::dump_file(value) : tovrel::json::dump_compact(value);
  } catch (const std::exception&) {
    return std::string(fallback);
  }
}

using Outcome = std::expected<json, std::string>;

// The null value returned on success only signals that a reply arrived, with any status; the reply
// itself is in `reply`. Callers must test the outcome before reading it.
Outcome send(DaemonClient& client, HttpRequest request, HttpReply& reply) {
  auto sent = client.send(request);
  if (!sent) return std::unexpected(unreachable(sent.error()));
  reply = std::move(*sent);
  return json();
}

// ---- the tools -------------------------------------------------------------

Outcome search(DaemonClient& client, const json& arguments) {
  const json* tags = member(&arguments, "tags");
  // An array of tags, even an empty one, selects tag mode: the query is then neither required nor
  // sent. Tags of any other type are ignored and the query becomes mandatory.
  const bool tag_mode = tags != nullptr && tags->is_array();
  // A limit of 200 is lowered to 50, while -5, 2.5 or "20" is not a count and gives 10. Zero is a
  // valid count and is sent as 0.
  std::uint64_t limit = unsigned_value(member(&arguments, "limit")).value_or(kDefaultSearchLimit);
  if (limit > kMaxSearchLimit) limit = kMaxSearchLimit;
  json body{{"limit", limit}};
  if (tag_mode) {
    body["tags"] = *tags;
  } else {
    auto query = required_text(arguments, "query");
    if (!query) return std::unexpected(query.error());
    body["query"] = std::move(*query);
  }

  HttpReply reply;
  if (auto sent = send(client, HttpRequest{"POST", "/memories/search", tovrel::json::dump_compact(body)}, reply);
      !sent) {
    return sent;
  }
  // The status is judged before the body is parsed, so a refusal with a plain text body is
  // reported as a refusal and not as a parse error.
  if (!is_success(reply.status)) return refused("tovrel_search", reply);
  auto value = parsed_or_failure(reply);
  if (!value) return value;

  json summaries = json::array();
  if (const json* results = member(&*value, "results"); results != nullptr && results->is_array()) {
    for (const json& result : *results) {
      json summary = json::object();
      for (const char* name : {"id", "content", "layer", "tags", "strength", "score", "created_at", "project"}) {
        const json* field = member(&result, name);
        // A field the daemon left out becomes null, so every summary has the same eight keys.
        // Other fields of the result are dropped.
        summary[name] = field != nullptr ? *field : json(nullptr);
      }
      summaries.push_back(std::move(summary));
    }
  }
  // Counted before the summaries are moved into the JSON text below, which would leave nothing to
  // count.
  const std::size_t found = summaries.size();
  const std::optional<std::uint64_t> total = unsigned_value(member(&*value, "vault_total"));
  const json* vault_id = member(&*value, "vault_id");

  std::string text = "Tovrel";
  if (vault_id != nullptr && vault_id->is_string()) {
    text += kDot;
    text += "vault " + vault_id->get<std::string>();
  }
  text += kDot;
  text += std::to_string(found);
  // The heading grows with what the reply offers: "Tovrel · vault v1 · 3 of 120 memories" when
  // both vault fields are usable, "Tovrel · 3 memories" when neither is.
  if (total) text += " of " + std::to_string(*total);
  text += " memories\n\n";
  text += dump_or(json{{"count", found}, {"results", std::move(summaries)}}, false, "{}");
  return tool_result(std::move(text));
}

Outcome capture(DaemonClient& client, const json& arguments) {
  auto content = required_text(arguments, "content");
  if (!content) return std::unexpected(content.error());
  json tags = json::array();
  if (const json* given = member(&arguments, "tags"); given != nullptr && given->is_array()) {
    for (const json& tag : *given) {
      // Entries that are not strings are dropped without an error: ["a", 3] is stored with the tag
      // "a" alone.
      if (tag.is_string()) tags.push_back(tag);
    }
  }
  json body{{"content", std::move(*content)},
            {"tags", std::move(tags)},
            {"source", string_value(member(&arguments, "source")).value_or("claude")},
            {"layer", string_value(member(&arguments, "layer")).value_or("episodic")}};
  // Unlike source and layer, the project has no default; without a string the member is left out
  // of the request.
  if (auto project = string_value(member(&arguments, "project"))) body["project"] = std::move(*project);

  HttpReply reply;
  if (auto sent = send(client, HttpRequest{"POST", "/memories", tovrel::json::dump_compact(body)}, reply); !sent) {
    return sent;
  }
  if (!is_success(reply.status)) {
    // Captures word their own refusal and read only a string under "error"; the nested message
    // form that refused accepts keeps the general reason here.
    std::string reason = "the daemon rejected the capture";
    if (auto value = reply_json(reply); value) {
      if (const json* error = member(&*value, "error"); error != nullptr && error->is_string()) {
        reason = error->get<std::string>();
      }
    }
    return tool_result("Capture failed (" + std::to_string(reply.status) + "): " + reason, true);
  }
  auto value = parsed_or_failure(reply);
  if (!value) return value;
  // A success status does not prove that anything was stored: the daemon may answer that it
  // skipped the capture. Only a boolean true counts as skipped.
  if (const json* skipped = member(&*value, "skipped"); skipped != nullptr && skipped->is_boolean() &&
                                                       skipped->get<bool>()) {
    if (const json* matched = member(&*value, "matched_id"); matched != nullptr && matched->is_string()) {
      // A duplicate is a normal result, since the memory is already there. A skip without a
      // matched id is marked as an error below, because the content is then not in the vault as
      // far as the reply tells.
      return tool_result("Already in your vault (matches " + matched->get<std::string>() +
                         ") \xE2\x80\x94 not stored again.");
    }
    const json* reason = member(&*value, "skip_reason");
    return tool_result(
        "Capture skipped: " + (reason != nullptr && reason->is_string() ? reason->get<std::string>() : "unknown reason") +
            ". Not stored.",
        true);
  }
  // The capture has succeeded by this point, so a missing id changes only the wording.
  const json* id = member(&*value, "id");
  return tool_result("Memory captured successfully. ID: " +
                     (id != nullptr && id->is_string() ? id->get<std::string>() : std::string("unknown")));
}

Outcome get(DaemonClient& client, const json& arguments) {
  auto id = required_text(arguments, "id");
  if (!id) return std::unexpected(id.error());
  // The id is one path segment: "../audit" or "x?y" must not reach another route.
  const std::string path = "/memories/" + encode_path_segment(*id);
  HttpReply reply;
  if (auto sent = send(client, HttpRequest{"GET", path, std::nullopt}, reply); !sent) return sent;
  // Must stand before the general status check, which would turn 404 into an error result. An
  // unknown id is an ordinary answer.
  if (reply.status == 404) return tool_result("Memory not found: " + *id);
  if (!is_success(reply.status)) return refused("tovrel_get", reply);
  auto value = parsed_or_failure(reply);
  if (!value) return value;
  return tool_result(dump_or(*value, true, "{}"));
}

Outcome context(DaemonClient& client, const json& arguments) {
  auto query = required_text(arguments, "query");
  if (!query) return std::unexpected(query.error());
  // The caller's budget has no upper bound here, unlike the search limit; a value that is not a
  // count gives 8192.
  const std::uint64_t budget = unsigned_value(member(&arguments, "budget")).value_or(kDefaultContextBudget);
  // The dimensions and use_vector are fixed; the caller controls only the budget and the query.
  json body{{"budget", budget},
            {"dimensions", json::array({"file_aware", "error_aware"})},
            {"query", std::move(*query)},
            {"use_vector", true}};

  HttpReply reply;
  if (auto sent = send(client, HttpRequest{"POST", "/context/assemble", tovrel::json::dump_compact(body)}, reply);
      !sent) {
    return sent;
  }
  if (!is_success(reply.status)) return refused("tovrel_context", reply);
  auto value = parsed_or_failure(reply);
  if (!value) return value;

  const json* messages = member(&*value, "messages");
  const json* metadata = member(&*value, "metadata");
  const std::optional<std::uint64_t> retrieved = unsigned_value(member(metadata, "tovrels_retrieved"));
  const json* vault_id = member(&*value, "vault_id");

  std::string text = "Context from Tovrel";
  if (vault_id != nullptr && vault_id->is_string()) {
    text += kDot;
    text += "vault " + vault_id->get<std::string>();
  }
  if (retrieved) {
    text += kDot;
    text += std::to_string(*retrieved) + " memories";
  }
  text += "\n\n";
  // A reply without messages still ends in valid JSON, an empty list.
  text += dump_or(messages != nullptr ? *messages : json::array(), false, "[]");
  return tool_result(std::move(text));
}

Outcome health(DaemonClient& client) {
  HttpReply reply;
  // The final false leaves out the client header, which the other tools send.
  if (auto sent = send(client, HttpRequest{"GET", "/health", std::nullopt, false}, reply); !sent) return sent;
  // The status is not examined: a daemon that answers 503 with a JSON body has that body shown as
  // its health. Only a failed transport ends in an error.
  json value = reply_json(reply).value_or(json{{"error", "could not parse health response"}});
  // The note can be added only to an object; indexing an array by name would throw.
  if (value.is_object()) value["capture"] = kCaptureNote;
  return tool_result(dump_or(value, true, "{}"));
}

Outcome decay(DaemonClient& client) {
  HttpReply reply;
  if (auto sent = send(client, HttpRequest{"POST", "/consolidate/decay", std::string(R"({"mode":"decay_only"})")},
                       reply);
      !sent) {
    return sent;
  }
  if (!is_success(reply.status)) return refused("tovrel_decay", reply);
  // With a success status the work counts as done, so an unreadable body is not a failure. The
  // substitute holds no counts, and both numbers are then reported as 0.
  const json value = reply_json(reply).value_or(json{{"status", "ok"}});
  const std::uint64_t strengthened = unsigned_value(member(&value, "strengthened")).value_or(0);
  const std::uint64_t decayed = unsigned_value(member(&value, "decayed")).value_or(0);
  return tool_result("Memory hygiene complete. Strengthened: " + std::to_string(strengthened) +
                     ", Decayed: " + std::to_string(decayed) + ".");
}

}  // namespace

// Wraps the text as a content list with one text item. isError appears only when it is true, so
// its absence means success.
json tool_result(std::string text, bool is_error) {
  json result{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}};
  if (is_error) result["isError"] = true;
  return result;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed; without the cast a byte above 0x7F could give a negative index into
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      // "/" is 0x2F, so "../audit" becomes "..%2Faudit" and stays one segment. Text outside ASCII
      // is escaped byte by byte: "é" in UTF-8 becomes "%C3%A9". Dots pass through, so an id of
      // ".." relies on the client sending the path as built.
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// Names must match exactly. The health and decay tools take no arguments, and any that are given
// are ignored.
std::expected<json, std::string> call_tool(DaemonClient& client, std::string_view name, const json& arguments) {
  if (name == "tovrel_search") return search(client, arguments);
  if (name == "tovrel_capture") return capture(client, arguments);
  if (name == "tovrel_get") return get(client, arguments);
  if (name == "tovrel_context") return context(client, arguments);
  if (name == "tovrel_health") return health(client);
  if (name == "tovrel_decay") return decay(client);
  return std::unexpected("Unknown tool: " + std::string(name));
}

}  // namespace tovrel::mcp
