// The import records and their carriers: which lines of JSON Lines read as records, which are
// passed over as blank and which are listed as unreadable, and how a body becomes the text of
// those lines.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routes/import_records.hpp"

namespace tovrel {
namespace {

// One line of the outcome: the line number and the content read, or nothing when unreadable.
struct Seen {
  // Counted from 1 over all lines of the text, blank ones included, so a reported number matches
  // the line in the sender's file.
  std::size_t line;
  // An empty text and no value differ: a record with empty content was read, an unreadable line
  // was not.
  std::optional<std::string> content;
  bool operator==(const Seen&) const = default;
};

// Reduces each line to its number and content so a whole outcome compares in one step. Blank lines
// leave no entry, while unreadable ones keep theirs without content.
std::vector<Seen> seen(std::string_view text) {
  std::vector<Seen> out;
  for (const ImportLine& line : read_import_lines(text)) {
    out.push_back({line.number, line.record ? std::optional(line.record->content) : std::nullopt});
  }
  return out;
}

TEST(ImportLines, WhichLinesReadAsRecords) {
  const std::string deep_context = std::string(126, '[') + std::string(126, ']');  // record + 126 = 127 levels
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');       // 128 levels
  struct Case {
    std::string name;
    std::string text;
    std::vector<Seen> expected;
  };
  // Two notions of white space meet here: a line of Unicode spaces alone counts as blank, but a
  // no-break space after a value spoils the record, as only JSON's own white space may surround
  // it. In the first case the blank second line yields nothing, yet the next record is still
  // number 3. The array form has room for twelve values, one for each member, so a thirteenth
  // makes the line unreadable.
  const std::vector<Case> cases = {
      {"CRLF lines around a blank one", "{\"content\":\"a\"}\r\n\r\n{\"content\":\"b\",\"imagined\":true}\r\n",
       {{1, "a"}, {3, "b"}}},
      {"no final line feed, Unicode white space line passed over", "{\"content\":\"a\"}\n\u3000\u00a0\n{\"content\":\"b\"}",
       {{1, "a"}, {3, "b"}}},
      {"empty content still reads", "{\"content\":\"\"}", {{1, ""}}},
      {"spaces, tabs and a carriage return around the value", " \t{\"content\":\"a\"} \t\r", {{1, "a"}}},
      {"missing content", "{\"id\":\"x\"}", {{1, std::nullopt}}},
      {"null flag", "{\"content\":\"a\",\"imagined\":null}", {{1, std::nullopt}}},
      {"tags not a list", "{\"content\":\"a\",\"tags\":\"t\"}", {{1, std::nullopt}}},
      {"layer not a text", "{\"content\":\"a\",\"layer\":1}", {{1, std::nullopt}}},
      {"text after the value", "{\"content\":\"a\"} x", {{1, std::nullopt}}},
      {"other Unicode white space after the value", "{\"content\":\"a\"}\u00a0", {{1, std::nullopt}}},
      {"member given twice", "{\"content\":\"a\",\"content\":\"b\"}", {{1, std::nullopt}}},
      {"unknown members ignored", "{\"content\":\"a\",\"retrievals\":3,\"links\":[]}", {{1, "a"}}},
      {"array form", "[\"m1\",\"a\"]", {{1, "a"}}},
      {"array form ending before content", "[\"m1\"]", {{1, std::nullopt}}},
      {"array form with a thirteenth value", "[null,\"a\",null,null,null,null,null,null,null,null,false,false,1]",
       {{1, std::nullopt}}},
      {"an ImportBody that did not read is one line without content", "{\"memories\":[{\"content\":1}]}",
       {{1, std::nullopt}}},
      {"context 127 levels deep in all", "{\"content\":\"a\",\"context\":" + deep_context + "}", {{1, "a"}}},
      {"context 128 levels deep in all", "{\"content\":\"a\",\"context\":" + too_deep + "}", {{1, std::nullopt}}},
      {"empty text", "", {}},
      {"white space lines only", " \n\t\r\n\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seen(c.text), c.expected) << c.name;
  }
}

TEST(ImportLines, MembersAndDefaults) {
  // The same record type in both its forms: an array that stops after the content, to show what
  // the other members default to, and an object that gives every member but the id.
  auto lines = read_import_lines(
      "[\"m1\",\"a\"]\n"
      "{\"content\":\"b\",\"context\":null,\"tags\":[\"x\"],\"valence\":2,\"strength\":0.5,\"project\":\"p\","
      "\"imagined\":true,\"grounded\":true,\"privacy_level\":\"hybrid\",\"layer\":\"semantic\",\"source\":\"chat\"}");
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[0].record && lines[1].record);
  const ImportMemory& first = *lines[0].record;
  EXPECT_EQ(first.id, "m1");
  // Members left out stay unset instead of taking a default value, so a caller can tell "not
  // given" from a given value; only the two flags below fall back to plain false.
  EXPECT_FALSE(first.layer || first.source || first.context || first.tags || first.valence || first.strength ||
               first.privacy_level || first.project);
  EXPECT_FALSE(first.imagined || first.grounded);
  const ImportMemory& second = *lines[1].record;
  EXPECT_FALSE(second.id.has_value());
  EXPECT_FALSE(second.context.has_value());  // null is no context
  EXPECT_EQ(second.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(second.valence, 2.0);  // an integer reads as a number; clamping is the route's
  EXPECT_EQ(second.strength, 0.5);
  EXPECT_EQ(second.project, "p");
  EXPECT_EQ(second.layer, "semantic");
  EXPECT_EQ(second.source, "chat");
  EXPECT_EQ(second.privacy_level, "hybrid");
  EXPECT_TRUE(second.imagined && second.grounded);
}

TEST(ImportLines, TextOfABody) {
  // One JSON string holding the lines: its content.
  EXPECT_EQ(import_lines_text(" \"{\\\"content\\\":\\\"a\\\"}\\n{\\\"content\\\":\\\"b\\\"}\" \n"),
            "{\"content\":\"a\"}\n{\"content\":\"b\"}");
  // Anything else: the bytes, each ill-formed UTF-8 sequence one U+FFFD.
  EXPECT_EQ(import_lines_text("{\"content\":\"a\xff\xfe\"}\n"), "{\"content\":\"a\uFFFD\uFFFD\"}\n");
  // Two strings side by side are not one JSON value, so nothing is unwrapped and the quotes stay.
  EXPECT_EQ(import_lines_text("\"a\" \"b\""), "\"a\" \"b\"");
  // A body whose bytes were not UTF-8 still yields its readable records.
  auto lines = read_import_lines(import_lines_text("{\"content\":\"caf\xe9\"}"));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].record);
  // The byte 0xE9 starts a sequence that the closing quote cuts short. It alone is replaced, the
  // quote survives, and the line is still valid JSON.
  EXPECT_EQ(lines[0].record->content, "caf\uFFFD");
}

// Unlike JSON Lines, where a bad line is listed and its neighbours are kept, an import body reads
// as a whole or not at all.
TEST(ImportBody, OneUnreadableRecordMakesTheBodyUnreadable) {
  // Object and array records may be mixed in one list, and the count beside them does not prevent
  // reading.
  auto good = json::parse_strict("{\"memories\":[{\"content\":\"a\"},[\"id2\",\"b\"]],\"count\":2}");
  ASSERT_TRUE(good);
  auto read = read_import_body(*good);
  ASSERT_TRUE(read) << read.error().describe();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].id, "id2");

  // In turn: a bad record after a good one, no memories member, memories that is not a list, and a
  // body that is not an object.
  for (std::string_view text : {"{\"memories\":[{\"content\":\"a\"},{\"content\":1}]}", "{\"count\":0}",
                                "{\"memories\":{}}", "[]"}) {
    auto value = json::parse_strict(text);
    // Each text is valid JSON, so the refusal below comes from the body's shape and not from the
    // parser.
    ASSERT_TRUE(value) << text;
    EXPECT_FALSE(read_import_body(*value)) << text;
  }
}

}  // namespace
}  // namespace tovrel
