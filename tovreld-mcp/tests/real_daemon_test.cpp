// End to end: the official MCP SDK client drives the bridge against the real daemon on a fresh
// vault. A memory captured through the bridge is found by search, read back by id, and shows up
// in the assembled context; health and decay answer from the same daemon.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/sdk_client.hpp"

namespace tovrel::mcp {
namespace {

using nlohmann::json;

std::string text_of(const json& call) { return call.at("result").at("content").at(0).at("text").get<std::string>(); }
bool is_error(const json& call) { return call.at("result").value("isError", false); }

TEST(RealDaemon, CaptureThroughTheBridgeThenSearchGetAndContext) {
  const std::string node = testing::find_node();
  if (node.empty()) GTEST_SKIP() << "node is not installed: the MCP SDK client check cannot run";
  tovrel::test::TestDaemon daemon;
  ASSERT_EQ(daemon.client()->get("/health").status, 200) << daemon.process().out() << daemon.process().err();

  const std::string content = "The staging database is rebuilt every Monday at 06:00 from the nightly snapshot.";
  const json first = testing::run_sdk_client(
      node, daemon.base_url(),
      json::array({json::array({"tovrel_capture", {{"content", content}, {"tags", {"ops"}}}}),
                   json::array({"tovrel_search", {{"query", "staging snapshot"}}})}));
  ASSERT_TRUE(first.is_object());
  ASSERT_EQ(first["calls"].size(), 2u);
  const json& capture = first["calls"][0];
  ASSERT_FALSE(is_error(capture)) << capture.dump();
  const std::string captured = text_of(capture);
  const std::string prefix = "Memory captured successfully. ID: ";
  ASSERT_TRUE(captured.starts_with(prefix)) << captured;
  const std::string id = captured.substr(prefix.size());
  ASSERT_TRUE(id.starts_with("tvl_")) << id;

  const json& search = first["calls"][1];
  ASSERT_FALSE(is_error(search)) << search.dump();
  EXPECT_NE(text_of(search).find(id), std::string::npos) << text_of(search);
  EXPECT_NE(text_of(search).find("staging database"), std::string::npos);

  const json second = testing::run_sdk_client(
      node, daemon.base_url(),
      json::array({json::array({"tovrel_get", {{"id", id}}}),
                   json::array({"tovrel_context", {{"query", "staging database"}}}),
                   json::array({"tovrel_health", json::object()}),
                   json::array({"tovrel_decay", json::object()}),
                   json::array({"tovrel_get", {{"id", "../health"}}})}));
  ASSERT_TRUE(second.is_object());
  const json& calls = second["calls"];
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(is_error(calls[i])) << calls[i].dump();
  EXPECT_NE(text_of(calls[0]).find(content), std::string::npos) << text_of(calls[0]);
  EXPECT_NE(text_of(calls[1]).find("staging database"), std::string::npos) << text_of(calls[1]);
  EXPECT_NE(text_of(calls[2]).find("\"status\": \"ok\""), std::string::npos) << text_of(calls[2]);
  EXPECT_TRUE(text_of(calls[3]).starts_with("Memory hygiene complete.")) << text_of(calls[3]);
  // An id that tries to leave /memories/ stays one path segment: no memory, not the health report.
  EXPECT_EQ(text_of(calls[4]).find("\"status\": \"ok\""), std::string::npos) << text_of(calls[4]);
}

}  // namespace
}  // namespace tovrel::mcp
