/*
 * Checks the converter that turns a chat reply of one JSON object per line into server-sent events
 * with OpenAI-style chunks. A test feeds text in pieces to a converter, reads the events and the
 * optional error from the SseFeed that each call returns, and compares the events with strings
 * built by delta or with the closing [DONE] event. The converter keeps an unfinished line between
 * calls, so the pieces of one reply must go to the same instance in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelm-inference/ollama_sse.hpp"

namespace quelm {
namespace {

// The argument is pasted in as it is, so it must already be a JSON literal with its quotes and
// escapes. The two line feeds at the end close the event.
std::string delta(const std::string& content_json) {
  return "data: {\"choices\":[{\"delta\":{\"content\":" + content_json + "}}]}\n\n";
}

// Feeds the pieces one by one and records, per piece, the events it produced.
std::vector<std::vector<std::string>> feed_all(const std::vector<std::string>& pieces) {
  OllamaSseConverter converter;
  std::vector<std::vector<std::string>> out;
  for (const auto& p : pieces) {
    SseFeed feed = converter.feed(p);
    // ASSERT_FALSE cannot be used in a function that returns a value, so a failure is recorded and
    // feeding goes on.
    EXPECT_FALSE(feed.error.has_value());
    out.push_back(std::move(feed.events));
  }
  return out;
}

TEST(OllamaSseConverter, LinesCutAnywhereGiveTheSameEventsOnceTheLineEnds) {
  const std::string reply =
      "{\"message\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"done\":false}\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"lo\"},\"done\":false}\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"ignored\"},\"done\":true,\"eval_count\":3}\n";
  // The last line has done set to true, so its content is dropped and it gives only the closing
  // event.
  const std::vector<std::string> expected = {delta("\"Hel\""), delta("\"lo\""), "data: [DONE]\n\n"};
  // Every split position, including inside keys, strings and right before the line feed.
  for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
    // Each cut needs a new converter, or text left from the cut before would join the next reply.
    // The first and last cuts also feed an empty piece, which must add nothing.
    OllamaSseConverter converter;
    std::vector<std::string> events;
    for (const auto& part : {reply.substr(0, cut), reply.substr(cut)}) {
      SseFeed feed = converter.feed(part);
      ASSERT_FALSE(feed.error.has_value());
      events.insert(events.end(), feed.events.begin(), feed.events.end());
    }
    EXPECT_EQ(events, expected) << "cut at " << cut;
  }
}

TEST(OllamaSseConverter, EventIsMadeOnlyWhenTheLineFeedArrives) {
  const auto events = feed_all({"{\"message\":{\"content\":\"a\"}}", "\r", "\n{\"message\":{\"content\":\"b\"}}\n"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].empty());
  EXPECT_TRUE(events[1].empty());
  // The third piece begins with the line feed that ends the first line, so both events come from
  // this one call.
  EXPECT_EQ(events[2], (std::vector<std::string>{delta("\"a\""), delta("\"b\"")}));
}

TEST(OllamaSseConverter, ThreeLinesInOneChunkGiveThreeEventsInOrder) {
  const auto events = feed_all(
      {"{\"message\":{\"content\":\"1\"}}\r\n{\"message\":{\"content\":\"2\"}}\r\n{\"message\":{\"content\":\"3\"}}\r\n"});
  EXPECT_EQ(events[0], (std::vector<std::string>{delta("\"1\""), delta("\"2\""), delta("\"3\"")}));
}

TEST(OllamaSseConverter, LineKinds) {
  struct Case {
    const char* line;
    std::vector<std::string> events;
  };
  // A line that is not JSON, or has neither a message nor a true done, gives nothing. Once a
  // message is present, a missing or non-string content counts as an empty string.
  const Case cases[] = {
      {"\n", {}},
      {"   \t \n", {}},
      {"not json\n", {}},
      {"{\"message\":{\"content\":\"x\"}\n", {}},  // unterminated object
      {"{}\n", {}},
      {"[1,2]\n", {}},
      {"42\n", {}},
      {"{\"done\":false}\n", {}},
      {"{\"done\":\"true\",\"message\":{\"content\":\"s\"}}\n", {delta("\"s\"")}},  // only the boolean ends it
      {"{\"message\":{\"role\":\"assistant\"}}\n", {delta("\"\"")}},
      {"{\"message\":{\"content\":7}}\n", {delta("\"\"")}},
      {"{\"message\":\"text\"}\n", {delta("\"\"")}},
      {"{\"done\":true}\n", {"data: [DONE]\n\n"}},
      // White space in the Unicode sense around the line (NBSP, ideographic space) is trimmed.
      {"\xC2\xA0{\"message\":{\"content\":\"t\"}}\xE3\x80\x80\r\n", {delta("\"t\"")}},
  };
  for (const auto& c : cases) {
    OllamaSseConverter converter;
    SseFeed feed = converter.feed(c.line);
    EXPECT_FALSE(feed.error.has_value());
    EXPECT_EQ(feed.events, c.events) << c.line;
  }
}

TEST(OllamaSseConverter, ContentIsEscapedByJsonRules) {
  OllamaSseConverter converter;
  // The native line carries quote, backslash, newline, a control character, "/" and non-ASCII.
  SseFeed feed = converter.feed("{\"message\":{\"content\":\"a\\\"b\\\\c\\nd\\u0001e/\xC3\xA9\"}}\n");
  ASSERT_EQ(feed.events.size(), 1u);
  // The line feed in the content stays escaped, so it cannot end the data line early.
  EXPECT_EQ(feed.events[0], delta("\"a\\\"b\\\\c\\nd\\u0001e/\xC3\xA9\""));
}

TEST(OllamaSseConverter, CharacterSplitAcrossChunksBecomesReplacementCharacters) {
  // "é" is C3 A9: each chunk is decoded on its own, so the halves are two replacements.
  const auto events = feed_all({"{\"message\":{\"content\":\"caf\xC3", "\xA9\"}}\n"});
  ASSERT_EQ(events[1].size(), 1u);
  EXPECT_EQ(events[1][0], delta("\"caf\xEF\xBF\xBD\xEF\xBF\xBD\""));
  // A three-byte character cut after two bytes gives one replacement for the lead part.
  const auto euro = feed_all({"{\"message\":{\"content\":\"\xE2\x82", "\xAC\"}}\n"});
  EXPECT_EQ(euro[1][0], delta("\"\xEF\xBF\xBD\xEF\xBF\xBD\""));
}

TEST(OllamaSseConverter, UnfinishedLastLineStaysPending) {
  OllamaSseConverter converter;
  SseFeed feed = converter.feed("{\"message\":{\"content\":\"a\"}}\n{\"done\":true}");
  EXPECT_EQ(feed.events, std::vector<std::string>{delta("\"a\"")});
  // The complete JSON object still counts as 13 pending bytes, because no line feed has ended it.
  EXPECT_EQ(converter.pending(), std::string("{\"done\":true}").size());
}

TEST(OllamaSseConverter, OverlongLineIsAnErrorAfterTheEventsBeforeIt) {
  OllamaSseConverter converter;
  SseFeed first = converter.feed("{\"message\":{\"content\":\"ok\"}}\n" + std::string(kMaxStreamLineBytes / 2, 'x'));
  EXPECT_EQ(first.events, std::vector<std::string>{delta("\"ok\"")});
  EXPECT_FALSE(first.error.has_value());
  // Neither half holds a line feed, so they add up: 524288 + 524289 = 1048577, one byte over the
  // limit.
  SseFeed second = converter.feed(std::string(kMaxStreamLineBytes / 2 + 1, 'x'));
  EXPECT_TRUE(second.events.empty());
  ASSERT_TRUE(second.error.has_value());
  EXPECT_EQ(second.error->display(), "Provider error: stream line exceeds 1048576 bytes");
  // The overlong text is dropped along with the error.
  EXPECT_EQ(converter.pending(), 0u);
}

}  // namespace
}  // namespace quelm
