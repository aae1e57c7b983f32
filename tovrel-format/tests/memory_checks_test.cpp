#include "tovrel-format/memory_checks.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovrel {
namespace {

TEST(IncomingMemory, TheFirstFailingCheckNamesWhy) {
  struct Case {
    std::string name;
    std::optional<std::string> id;
    std::string content;
    std::optional<std::string> project;
    BlankContent blank;
    std::optional<std::string> rejection;
  };
  constexpr auto kRefused = BlankContent::Refused;
  const std::string e_acute = "\xC3\xA9";
  const std::vector<Case> cases = {
      {"id of 64 letters", std::string(64, 'a'), "c", std::nullopt, kRefused, std::nullopt},
      {"id of digits, - and _", "tvl_0-9_Z", "c", std::nullopt, kRefused, std::nullopt},
      {"no id", std::nullopt, "c", std::nullopt, kRefused, std::nullopt},
      {"id of 65 letters", std::string(65, 'a'), "c", std::nullopt, kRefused, "invalid id: " + std::string(24, 'a')},
      {"id with a dot", "a.b", "c", std::nullopt, kRefused, "invalid id: a.b"},
      {"empty id", "", "c", std::nullopt, kRefused, "invalid id: "},
      {"id whose 25th byte lies inside a character", std::string(23, 'a') + e_acute + "b", "c", std::nullopt,
       kRefused, "invalid id: " + std::string(23, 'a')},
      {"bad id before blank content", "a/b", " ", std::nullopt, kRefused, "invalid id: a/b"},
      {"blank content", std::nullopt, " \t\u3000", std::nullopt, kRefused, "empty content"},
      {"blank content where it is allowed", std::nullopt, "", std::nullopt, BlankContent::Allowed, std::nullopt},
      {"blank content over the limit", std::nullopt, std::string(1'000'001, ' '), std::nullopt, kRefused,
       "empty content"},
      {"content of 1,000,000 bytes", std::nullopt, std::string(1'000'000, 'x'), std::nullopt, kRefused, std::nullopt},
      {"content of 1,000,001 bytes", std::nullopt, std::string(1'000'001, 'x'), std::nullopt, kRefused,
       "content exceeds 1 MiB"},
      {"project of 512 bytes", std::nullopt, "c", std::string(512, 'p'), kRefused, std::nullopt},
      {"project of 513 bytes", std::nullopt, "c", std::string(513, 'p'), kRefused, "project exceeds 512 chars"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(incoming_memory_rejection(c.id, c.content, c.project, c.blank), c.rejection) << c.name;
  }
}

}  // namespace
}  // namespace tovrel
