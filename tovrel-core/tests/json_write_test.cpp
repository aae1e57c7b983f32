/*
 * Pins the exact bytes of the JSON writer: doubles, quoted strings, the compact dump and the
 * indented file form. Single pieces are tested first, through append_double and the quoting
 * functions, and whole trees of both nlohmann types after them. Where a value can be read back,
 * the text also goes through parse_strict, so the writer and the strict reader are held to one
 * understanding of it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "tovrel-core/json.hpp"

namespace tj = tovrel::json;

namespace {

struct NumberCase {
  double value;
  const char* text;
};

TEST(JsonWrite, NumberLayout) {
  // Plain notation is used from 1e-05 up to just below 1e16, and an exponent outside that range:
  // 9.99e-06 becomes 9.99e-6 and 1e16 becomes 1e+16. Whole values in plain notation keep ".0", so
  // that they read back as floats. NaN and the infinities have no JSON number and are written as
  // null.
  const NumberCase cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.6, "0.6"},
      {0.3, "0.3"},
      {12.5, "12.5"},
      {8192.0, "8192.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {1e-05, "0.00001"},
      {1.5e-05, "0.000015"},
      {9.99e-06, "9.99e-6"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {-2.5e-7, "-2.5e-7"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e21, "1e+21"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // Begins non-empty to show that the function appends and keeps what is already there.
    std::string out = "x";
    tj::append_double(out, c.value);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
}

// Whatever double goes in must come back bit for bit from the written text.
TEST(JsonWrite, RandomDoublesRoundTrip) {
  // A fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(20261213);
  // The exponents go past both ends of the double range, so some products fall to zero or grow to
  // infinity.
  std::uniform_int_distribution<int> exp_dist(-330, 310);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  for (int i = 0; i < 200000; ++i) {
    double value;
    if (i % 2 == 0) {
      // Any bit pattern: covers subnormals and every exponent.
      value = std::bit_cast<double>(rng());
    } else {
      value = mant(rng) * std::pow(10.0, exp_dist(rng));
      if (rng() & 1) value = -value;
    }
    std::string text;
    tj::append_double(text, value);
    // Either branch can get here: random bits may spell NaN or an infinity, and a power such as
    // 10^310 overflows. Null cannot be read back as the same double, so the round trip is skipped.
    if (!std::isfinite(value)) {
      EXPECT_EQ(text, "null");
      continue;
    }
    // Always recognisable as a float: a point or an exponent.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    double back = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc{}) << text;
    // The whole text must have been consumed; a number followed by stray bytes would otherwise
    // pass.
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    // Bits are compared and not values, because -0.0 equals 0.0 and a lost sign would slip
    // through.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
    // And the strict reader agrees.
    auto parsed = tj::parse_strict(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(parsed->kind, tj::Value::Kind::Float) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed->number), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Invalid UTF-8: one U+FFFD per maximal ill-formed subpart.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                          // truncated at the end
      {"\xE2\x82" "x", "\"\xEF\xBF\xBD" "x\""},              // truncated three-byte sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tj::quote(c.in), c.out);
    // The bracket shows that append_quoted adds to the buffer and does not replace it.
    std::string out = "[";
    tj::append_quoted(out, c.in);
    EXPECT_EQ(out, "[" + c.out);
    // The size includes both quotes and any escapes or replacements: 7 for plain.
    EXPECT_EQ(tj::quoted_size(c.in), c.out.size()) << c.out;
    // Texts that need no escape: the lossy conversion replaces exactly as the writer does.
    const bool escapes = std::any_of(c.in.begin(), c.in.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == '"' || ch == '\\';
    });
    if (!escapes) {
      EXPECT_EQ("\"" + tj::utf8_lossy(c.in) + "\"", c.out) << c.out;
    }
  }
}

TEST(JsonWrite, Utf8Validity) {
  EXPECT_TRUE(tj::is_valid_utf8(""));
  EXPECT_TRUE(tj::is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(tj::is_valid_utf8("\xC3"));
  EXPECT_FALSE(tj::is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(tj::is_valid_utf8("\xED\xA0\x80"));
  // The first three bytes are a well-formed character, the byte-order mark; it is the 0xFE after
  // it that can occur nowhere in UTF-8.
  EXPECT_FALSE(tj::is_valid_utf8("\xEF\xBB\xBF\xFE"));
}

TEST(JsonWrite, CompactForm) {
  // In nlohmann's brace syntax a list of pairs that each begin with a string becomes an object,
  // while the list given for b becomes an array. The object is sorted by key, hence the order
  // expected below.
  nlohmann::json j = {{"b", {1, -2, 3.0, nullptr, true}},
                      {"a", "x"},
                      {"big", std::numeric_limits<std::uint64_t>::max()},
                      {"min", std::numeric_limits<std::int64_t>::min()},
                      {"nan", std::numeric_limits<double>::quiet_NaN()},
                      {"e", nlohmann::json::object()},
                      {"l", nlohmann::json::array()}};
  EXPECT_EQ(tj::dump_compact(j),
            "{\"a\":\"x\",\"b\":[1,-2,3.0,null,true],\"big\":18446744073709551615,\"e\":{},\"l\":[],"
            "\"min\":-9223372036854775808,\"nan\":null}");
  EXPECT_EQ(tj::dump_compact(nlohmann::json(0.6)), "0.6");
  EXPECT_EQ(tj::dump_compact(nlohmann::json("s")), "\"s\"");
  // Binary data has no JSON form and is written as null.
  EXPECT_EQ(tj::dump_compact(nlohmann::json::binary({1, 2})), "null");
}

// Run-time maps list keys by ascending bytes; declared records keep their order.
TEST(JsonWrite, KeyOrder) {
  // The expected order follows the byte values: Z is 0x5A, the underscore 0x5F and a 0x61, so a_b
  // comes before aa, and the name that begins with 0xC3 comes last.
  nlohmann::json j;
  j["b"] = 1;
  j["\xC3\xA9t\xC3\xA9"] = 2;
  j["a"] = 3;
  j["_x"] = 4;
  j["Z"] = 5;
  j["a_b"] = 6;
  j["aa"] = 7;
  EXPECT_EQ(tj::dump_compact(j),
            "{\"Z\":5,\"_x\":4,\"a\":3,\"a_b\":6,\"aa\":7,\"b\":1,\"\xC3\xA9t\xC3\xA9\":2}");

  nlohmann::ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = 2.5;
  o["mid"] = nlohmann::ordered_json::array({"x"});
  EXPECT_EQ(tj::dump_compact(o), "{\"zeta\":1,\"alpha\":2.5,\"mid\":[\"x\"]}");
}

TEST(JsonWrite, FileForm) {
  nlohmann::ordered_json config;
  config["context"] = {{"default_budget", 8192}, {"high_priority_reserve", 0.6}};
  config["sync"] = nlohmann::ordered_json::object();
  config["sync"]["enabled"] = false;
  config["sync"]["api_key"] = nullptr;
  config["qem"] = {{"warm_strength_min", 1.0}};
  config["noise"] = {{"ignored_sources", {"ai-session", "ai-tool"}}, {"none", nlohmann::ordered_json::array()}};
  // The empty braces inside deep make a null and not an empty object, which is why null is
  // expected there.
  config["digest"] = {{"enabled", true},
                      {"llm", {{"base_url", "http://127.0.0.1:1/\"v1\""}, {"nested", {{"deep", {1, {}}}}}}}};
  config["empty"] = nlohmann::ordered_json::object();
  // Two blanks per level, one element or member to a line, empty containers closed on the same
  // line, and no line break at the end.
  const std::string expected =
      "{\n"
      "  \"context\": {\n"
      "    \"default_budget\": 8192,\n"
      "    \"high_priority_reserve\": 0.6\n"
      "  },\n"
      "  \"sync\": {\n"
      "    \"enabled\": false,\n"
      "    \"api_key\": null\n"
      "  },\n"
      "  \"qem\": {\n"
      "    \"warm_strength_min\": 1.0\n"
      "  },\n"
      "  \"noise\": {\n"
      "    \"ignored_sources\": [\n"
      "      \"ai-session\",\n"
      "      \"ai-tool\"\n"
      "    ],\n"
      "    \"none\": []\n"
      "  },\n"
      "  \"digest\": {\n"
      "    \"enabled\": true,\n"
      "    \"llm\": {\n"
      "      \"base_url\": \"http://127.0.0.1:1/\\\"v1\\\"\",\n"
      "      \"nested\": {\n"
      "        \"deep\": [\n"
      "          1,\n"
      "          null\n"
      "        ]\n"
      "      }\n"
      "    }\n"
      "  },\n"
      "  \"empty\": {}\n"
      "}";
  EXPECT_EQ(tj::dump_file(config), expected);

  // The file form reads back to the same tree.
  auto back = tj::parse_strict(expected);
  ASSERT_TRUE(back.has_value()) << back.error().describe();
  // An ordered tree is compared member by member in sequence, so this also checks that the order
  // survived.
  EXPECT_EQ(tj::to_ordered(*back), config);

  EXPECT_EQ(tj::dump_file(nlohmann::json::object()), "{}");
  EXPECT_EQ(tj::dump_file(nlohmann::json::array()), "[]");
  EXPECT_EQ(tj::dump_file(nlohmann::json(2.0)), "2.0");
  EXPECT_EQ(tj::dump_file(nlohmann::json{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

}  // namespace
