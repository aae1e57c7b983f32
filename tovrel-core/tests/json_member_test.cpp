/*
 * Checks member lookup and typed reads on JSON. One text goes through both the strict parser and
 * nlohmann::json, and the two lookups must agree on it. A lookup returns a pointer that may be
 * null and is handed straight to the next lookup or typed read, so absence has to pass through
 * every step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tovrel-core/json.hpp"

namespace tj = tovrel::json;

namespace {

// The same lookups on both JSON types: a member is found only in an object, and a missing level
// anywhere in a chain ends it with nullptr instead of a fault.
TEST(JsonMember, FindsMembersOfObjectsOnlyOnBothTypes) {
  const std::string text = R"({"a":{"b":"x"},"list":[{"b":"y"}],"text":"b","n":null})";
  const auto parsed = tj::parse_strict(text);
  ASSERT_TRUE(parsed.has_value());
  const tj::Value& value = *parsed;
  const nlohmann::json object = nlohmann::json::parse(text);

  struct Case {
    const char* name;
    const char* outer;  // the member that should hold "b"
    bool found;
  };
  const Case cases[] = {
      {"nested object", "a", true},
      {"array", "list", false},
      {"string", "text", false},
      {"null", "n", false},
      {"missing level", "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For "list" the inner call yields an array whose element does have a "b", yet arrays are not
    // searched. For "none" it yields nullptr, which the outer call must accept.
    const tj::Value* v = tj::member(tj::member(&value, c.outer), "b");
    const nlohmann::json* j = tj::member(tj::member(&object, c.outer), "b");
    EXPECT_EQ(v != nullptr, c.found);
    EXPECT_EQ(j != nullptr, c.found);
    if (c.found && v != nullptr && j != nullptr) {
      EXPECT_EQ(v->text, "x");
      EXPECT_EQ(*j, "x");
    }
  }
  // The casts choose the overload, as a bare nullptr would fit both.
  EXPECT_EQ(tj::member(static_cast<const tj::Value*>(nullptr), "b"), nullptr);
  EXPECT_EQ(tj::member(static_cast<const nlohmann::json*>(nullptr), "b"), nullptr);
}

TEST(JsonMember, TypedValuesTakeOnlyTheirOwnType) {
  const nlohmann::json values = nlohmann::json::parse(R"({"s":"7","u":7,"neg":-7,"f":7.0,"n":null,"b":true})");
  EXPECT_EQ(tj::string_value(tj::member(&values, "s")), std::optional<std::string>("7"));
  EXPECT_EQ(tj::unsigned_value(tj::member(&values, "u")), std::optional<std::uint64_t>(7));
  for (const char* name : {"u", "neg", "f", "n", "b", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tj::string_value(tj::member(&values, name)), std::nullopt);
  }
  // Nothing is converted: the string "7", the negative -7 and the floating-point 7.0 all give no
  // value.
  for (const char* name : {"s", "neg", "f", "n", "b", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tj::unsigned_value(tj::member(&values, name)), std::nullopt);
  }
}

}  // namespace
