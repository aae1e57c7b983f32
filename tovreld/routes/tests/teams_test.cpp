// The teams status's view of the relay's device list: this device marked, and what a relay's list
// may cost the reply. The route around it is driven black-box in tests/sync_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "routes/teams.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

// A text that does not parse is recorded as a test failure and becomes a default value, so the
// calling test goes on and reports its other checks too.
json::Value parsed(const std::string& text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value) << value.error().describe();
  return value ? std::move(*value) : json::Value();
}

// `n` elements made by `element(i)`, as a JSON array text.
std::string list_of(std::size_t n, const std::function<std::string(std::size_t)>& element) {
  std::string out = "[";
  // The comma goes before each element but the first, so `n` of 0 gives "[]" and `n` of 2 gives
  // "[a,b]".
  for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + element(i);
  return out + "]";
}

TEST(TeamsDevices, OnlyAnObjectWithThisDeviceIdTextIsSelf) {
  const json::Value relay = parsed(R"([
    {"label": "unknown", "device_id": "d1"},
    {"device_id": "d2", "is_self": "yes"},
    {"device_id": 2},
    "d2",
    {"is_self": true}
  ])");
  // The relay's own is_self is overwritten both ways: "yes" becomes true for d2, and true becomes
  // false for the entry without an id. The number 2 is no text and the bare string "d2" is no
  // object, so neither counts as this device.
  const nlohmann::json marked = mark_self_devices(relay, "d2");
  EXPECT_EQ(marked.dump(), R"([{"device_id":"d1","is_self":false,"label":"unknown"},{"device_id":"d2","is_self":true},)"
                           R"({"device_id":2,"is_self":false},"d2",{"is_self":false}])");
  // A list that is not an array gives an empty array, not an error.
  EXPECT_EQ(mark_self_devices(parsed("{}"), "d2"), nlohmann::json::array());
}

TEST(TeamsDevices, ARelaysListIsShownWithinItsBounds) {
  const std::string long_text(std::size_t{1} << 20, 'L');
  const std::string cut = bounded_outside_text(long_text);
  // The names run from m100 to m199, all three digits long, so their sorted order is also their
  // numeric order and the cut below falls at a known name.
  const std::string many_members = [] {
    std::string out = "{";
    for (int i = 0; i < 100; ++i) out += (i > 0 ? ",\"m" : "\"m") + std::to_string(100 + i) + "\":" + std::to_string(i);
    return out + "}";
  }();
  struct Case {
    std::string name;
    std::string list;
    std::string self;
    // Zero leaves the count to the case's own check.
    std::size_t shown;  // entries in the reply
    std::function<void(const nlohmann::json& devices)> check;
  };
  const Case cases[] = {
      {"more entries than shown", list_of(kMaxShownDevices + 44, [](std::size_t i) { return std::to_string(i); }), "d",
       kMaxShownDevices, [](const nlohmann::json& d) { EXPECT_EQ(d.back(), kMaxShownDevices - 1); }},
      {"a label of 1 MiB", R"([{"device_id":"d","label":")" + long_text + R"("}])", "d", 1,
       [&](const nlohmann::json& d) {
         EXPECT_EQ(d[0]["label"], cut);
         EXPECT_EQ(d[0]["is_self"], true);
       }},
      {"this device under an id of 1 MiB", R"([{"device_id":")" + long_text + R"("}])", long_text, 1,
       [&](const nlohmann::json& d) {
         EXPECT_EQ(d[0]["device_id"], cut);
         EXPECT_EQ(d[0]["is_self"], true) << "compared whole, before the cut";
       }},
      {"an entry of a hundred members", "[" + many_members + "]", "d", 1,
       [](const nlohmann::json& d) {
         // The members m100 to m130 are the 31 kept ones; with is_self added the entry has 32, and
         // m131 is the first one dropped.
         EXPECT_EQ(d[0].size(), kMaxDeviceEntryValues) << "the entry takes one value, 31 members the rest, and is_self";
         EXPECT_EQ(d[0]["m100"], 0);
         EXPECT_FALSE(d[0].contains("m131"));
       }},
      {"a member of an over-long name", R"([{"device_id":"d",")" + std::string(kOutsideTextBytes + 1, 'n') + R"(":1}])",
       "d", 1, [](const nlohmann::json& d) { EXPECT_EQ(d[0].size(), 2u); }},
      {"entries of 4 KiB each",
       list_of(100, [](std::size_t i) { return R"({"device_id":"d)" + std::to_string(i) + R"(","notes":[)" +
                                               list_of(12, [](std::size_t) { return "\"" + std::string(290, 'x') + "\""; })
                                                   .substr(1) + "}"; }),
       "d", 0, [](const nlohmann::json& d) {
         // Twelve notes of 290 characters make an entry of about 3.5 KB, so a hundred come to some
         // 350 KB. The bound on bytes, not the one on entries, has to end this list, hence a range
         // and no exact count.
         EXPECT_GT(d.size(), 10u);
         EXPECT_LT(d.size(), 100u);
         EXPECT_LE(d.dump().size(), kMaxShownDeviceBytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json devices = mark_self_devices(parsed(c.list), c.self);
    if (c.shown > 0) {
      EXPECT_EQ(devices.size(), c.shown);
    }
    // Checked in every case, since the bound on bytes holds whichever other limit cut the list.
    EXPECT_LE(devices.dump().size(), kMaxShownDeviceBytes);
    c.check(devices);
  }
}

}  // namespace
}  // namespace tovrel
