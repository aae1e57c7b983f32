/*
 * Builds the tools/list result by nesting small helpers: property() and string_items() make
 * argument entries, schema() gathers a tool's entries into an object schema, tool() adds the name
 * and description, and tool_catalog() lines up the six tools in an array. No state is kept between
 * calls, so equal calls give equal JSON. The default nlohmann object sorts its keys, so the order
 * in which members are written here does not show in the output, while array order does. The loop
 * test compares the serialized catalog byte for byte with a fixture, so a change of wording here
 * needs the same change there.
 */
#include "tool_catalog.hpp"

#include <string>

namespace tovrel::mcp {

namespace {

using nlohmann::json;

// Makes one argument entry. Callers add "default", "enum" or "items" to the returned object
// afterwards.
json property(const char* type, const char* description) {
  // Each inner pair starts with a string, which is how nlohmann tells an object from an array in a
  // braced list.
  return json{{"type", type}, {"description", description}};
}

// Shared by search and capture, so the filter offers the same layer names that a capture can set.
json layer_enum() { return json::array({"episodic", "semantic", "imagined"}); }

json string_items() { return json{{"type", "string"}}; }

// Takes at most one required argument. With "id" the result holds "required":["id"]; with nullptr
// the member is left out altogether rather than set to an empty array.
json schema(json properties, const char* required) {
  json out{{"type", "object"}, {"properties", std::move(properties)}};
  if (required != nullptr) out["required"] = json::array({required});
  return out;
}

json tool(const char* name, const char* description, json input_schema) {
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

json search_tool() {
  json limit = property("integer", "Max results to return (default: 10, max: 50)");
  // The number repeats the default named in the description above, so change both together. The
  // bound of 50 is told in words alone.
  limit["default"] = 10;
  json layer = property("string", "Filter by memory layer");
  layer["enum"] = layer_enum();
  json tags = property("array",
                       "Retrieve memories carrying any of these tags — the task-memoization pattern: capture "
                       "conclusions tagged task:<name>, then search tags:[\"task:<name>\"] on the next run");
  tags["items"] = string_items();
  // The three locals must be complete before this point, because they are moved into the object
  // and not used again.
  json properties{{"query", property("string", "Search query (natural language or keywords)")},
                  {"limit", std::move(limit)},
                  {"layer", std::move(layer)},
                  {"tags", std::move(tags)}};
  return tool("tovrel_search",
              "Search your Tovrel by Brennhavik Systems memory vault. Returns memories matching the query with "
              "relevance scores. Use this to recall past decisions, bugs, decisions, and context. Read-only: capture "
              "is explicit — memories are stored only when tovrel_capture is called.",
              schema(std::move(properties), "query"));
}

// Of the five arguments just content is required. The defaults and the tag rules are told to the
// assistant in the descriptions, not expressed as schema members.
json capture_tool() {
  json tags = property("array",
                       "Retrieval keys from the project's own vocabulary, lowercase (e.g., \"deploy\", \"pricing\"). "
                       "Generic tags like note/misc/other are dropped by the daemon; normalized to lowercase, deduped, "
                       "capped at 8.");
  tags["items"] = string_items();
  json layer = property("string",
                        "episodic: events and working state (goes stale, decays); semantic: durable facts and "
                        "decisions; imagined: speculation or unverified claims (quarantined). Default: episodic.");
  layer["enum"] = layer_enum();
  json properties{
      {"content", property("string",
                           "One self-contained sentence: the fact, decision, or event with concrete specifics (names, "
                           "hashes, dates). Must be understandable on its own.")},
      {"tags", std::move(tags)},
      {"source", property("string", "Source of the memory (e.g., \"claude\", \"cursor\")")},
      {"project", property("string", "Project name to group memories")},
      {"layer", std::move(layer)}};
  return tool("tovrel_capture",
              "Capture a new memory into your Tovrel by Brennhavik Systems vault. Use this to remember important "
              "facts, decisions, bugs, or context for future sessions. Standardized capture contract: content is one "
              "self-contained, dense sentence (concrete names, commit hashes, dates — never vague context); tags use "
              "the project's vocabulary, lowercase — the daemon normalizes them and drops generic tags "
              "(note/misc/other); layer: episodic for events and working state, semantic for durable facts and "
              "decisions, imagined for speculation. Duplicates, noise, and near-duplicate paraphrases are skipped — "
              "the result reports whether the memory was actually stored.",
              schema(std::move(properties), "content"));
}

json get_tool() {
  // A single pair in double braces still becomes an object: {"id": {...}}.
  json properties{{"id", property("string", "The memory ID (e.g., \"mem_abc123\")")}};
  return tool("tovrel_get",
              "Retrieve a specific memory by its ID. Use this to read the full details of a memory found via search.",
              schema(std::move(properties), "id"));
}

json context_tool() {
  // The default of 8192 for budget stands in its description and not as a "default" member, unlike
  // limit in the search tool.
  json properties{
      {"query", property("string", "What you're working on — used to find relevant memories")},
      {"budget", property("integer", "Max tokens for the assembled context (default: 8192)")}};
  return tool("tovrel_context",
              "Assemble a context window from your memory vault. Returns the most relevant memories for a given task "
              "or query, ready to inject into an LLM context. Read-only: capture is explicit — memories are stored "
              "only when tovrel_capture is called.",
              schema(std::move(properties), "query"));
}

json health_tool() {
  // An explicit json::object() gives "properties":{}; a default-constructed json would be written
  // as null.
  return tool("tovrel_health",
              "Check the health and status of your Tovrel by Brennhavik Systems memory vault. Returns vault stats, "
              "uptime, and connection status.",
              schema(json::object(), nullptr));
}

json decay_tool() {
  return tool("tovrel_decay",
              "Trigger memory hygiene (decay and strengthening) on your vault. Useful after a long session. The result "
              "also reports near-duplicate memory pairs (cosine >= 0.90) and possibly-stale working-state memories "
              "(episodic, older than 7 days, task-progress wording) for review — Tovrel surfaces these, it never "
              "merges or deletes on its own; a human decides.",
              schema(json::object(), nullptr));
}

}  // namespace

nlohmann::json tool_catalog() {
  // The array keeps this order in the reply, so moving a tool changes the bytes the fixture is
  // compared with.
  return json{{"tools", json::array({search_tool(), capture_tool(), get_tool(), context_tool(), health_tool(),
                                      decay_tool()})}};
}

}  // namespace tovrel::mcp
