// The official MCP TypeScript SDK's Client, over its stdio transport, drives the real
// program: connect, list the tools, call each of the six. Here the daemon is the stand-in;
// run_sdk_client takes any daemon URL, so the same check runs against a real daemon.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "support/sdk_client.hpp"
#include "support/stand_in_server.hpp"

namespace tovrel::mcp {
namespace {

using nlohmann::json;
using testing::find_node;
using testing::run_sdk_client;
using testing::sdk_dir;
using StandInDaemon = tovrel::test::StandInServer;

// Only the first content block is read. The at() calls throw when a level is absent, so a call
// that came back with "error" in place of "result" fails the test instead of reading as empty
// text.
std::string text_of(const json& call) { return call.at("result").at("content").at(0).at("text").get<std::string>(); }
// A missing isError counts as false, because successful tool results leave the flag out. The
// "result" member itself is still required, and at() throws without it.
bool is_error(const json& call) { return call.at("result").value("isError", false); }

TEST(SdkClient, ConnectsListsAndCallsEveryTool) {
  const std::string node = find_node();
  if (node.empty()) GTEST_SKIP() << "node is not installed: the MCP SDK client check cannot run";
  // A missing node skips the test, but with node present a missing SDK is a failure, so an
  // incomplete setup cannot pass for a skipped check.
  ASSERT_TRUE(std::filesystem::exists(sdk_dir() + "/package.json"))
      << "the MCP SDK is missing from " << sdk_dir() << ": run scripts/setup";

  StandInDaemon daemon;
  // The id in this reply is the one the later tovrel_get asks for. The list of calls is fixed
  // before the client starts, so the two must be kept equal by hand.
  daemon.set_route("POST", "/memories", 200, R"({"id":"mem_42","skipped":false})");
  // One result against a vault_total of 7, together with vault_id "v1", is what gives the heading
  // "vault v1 · 1 of 7 memories" expected below.
  daemon.set_route("POST", "/memories/search", 200,
                   R"({"results":[{"id":"mem_42","content":"Release 0.3.1 ships the bridge.","layer":"semantic",)"
                   R"("tags":["release"],"strength":1.0,"score":0.8,"created_at":"2026-12-13T10:00:00+00:00"}],)"
                   R"("vault_total":7,"vault_id":"v1"})");
  daemon.set_route("GET", "/memories/mem_42", 200, R"({"id":"mem_42","content":"Release 0.3.1 ships the bridge."})");
  daemon.set_route("POST", "/context/assemble", 200,
                   R"({"messages":[{"role":"system","content":"ctx","token_count":null}],"vault_id":null,)"
                   R"("metadata":{"tovrels_retrieved":1}})");
  daemon.set_route("GET", "/health", 200, R"({"status":"ok","version":"0.3.1"})");
  daemon.set_route("POST", "/consolidate/decay", 200, R"({"strengthened":2,"decayed":5})");

  // Order matters here: the checks below address each result by its index in this list. The
  // unknown tool comes last, so indexes 0 to 5 are the calls that should succeed.
  const json calls = json::array({
      json::array({"tovrel_capture", {{"content", "Release 0.3.1 ships the bridge."}, {"tags", {"release"}}}}),
      json::array({"tovrel_search", {{"query", "bridge"}}}),
      json::array({"tovrel_get", {{"id", "mem_42"}}}),
      json::array({"tovrel_context", {{"query", "release"}}}),
      json::array({"tovrel_health", json::object()}),
      json::array({"tovrel_decay", json::object()}),
      json::array({"tovrel_nope", json::object()}),
  });
  const json report = run_sdk_client(node, daemon.url(), calls);
  ASSERT_TRUE(report.is_object());

  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(report["server"], (json{{"name", "tovrel-mcp"}, {"version", "0.3.1"}}));
  EXPECT_EQ(report["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(report["instructions"], std::string(kServerInstructions));
  // The names are compared as a vector, so the order in which the bridge lists its tools is
  // checked too, and index 0 below is tovrel_search.
  std::vector<std::string> names;
  for (const json& tool : report["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"tovrel_search", "tovrel_capture", "tovrel_get", "tovrel_context",
                                             "tovrel_health", "tovrel_decay"}));
  EXPECT_EQ(report["tools"][0]["inputSchema"]["required"], json::array({"query"}));

  const json& results = report["calls"];
  ASSERT_EQ(results.size(), calls.size());
  // A tool that fails still yields a "result", flagged with isError. An "error" member would mean
  // that the protocol call itself was refused, and even the unknown tool must not cause that.
  for (const json& call : results) ASSERT_TRUE(call.contains("result")) << call.dump();
  EXPECT_EQ(text_of(results[0]), "Memory captured successfully. ID: mem_42");
  EXPECT_TRUE(text_of(results[1]).starts_with("Tovrel \xC2\xB7 vault v1 \xC2\xB7 1 of 7 memories\n\n"));
  EXPECT_NE(text_of(results[2]).find("\"id\": \"mem_42\""), std::string::npos);
  EXPECT_TRUE(text_of(results[3]).starts_with("Context from Tovrel \xC2\xB7 1 memories\n\n"));
  // The canned health reply has no "capture" member, so this text can only have been added by the
  // bridge.
  EXPECT_NE(text_of(results[4]).find("\"capture\": \"explicit-only"), std::string::npos);
  EXPECT_EQ(text_of(results[5]), "Memory hygiene complete. Strengthened: 2, Decayed: 5.");
  EXPECT_EQ(text_of(results[6]), "Error: Unknown tool: tovrel_nope");
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FALSE(is_error(results[i])) << i;
  EXPECT_TRUE(is_error(results[6]));
  EXPECT_NE(report["stderr"].get<std::string>().find("MCP client connected: tovrel-sdk-check"), std::string::npos);

  const auto requests = daemon.requests();
  // Seven calls give six requests: the unknown tool is refused inside the bridge, and neither
  // connecting nor listing the tools contacts the daemon.
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& request : requests) {
    // The two sides are compared as booleans, so the header must be present on every request
    // except the health one and absent there.
    EXPECT_EQ(request.has_header("x-tovrel-client"), request.target != "/health") << request.target;
    EXPECT_EQ(request.connection, 1) << "the bridge keeps one connection to the daemon";
  }
}

}  // namespace
}  // namespace tovrel::mcp
