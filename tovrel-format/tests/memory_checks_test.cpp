/*
 * Checks, case by case, the functions that decide whether a memory may be accepted. Each returns
 * nothing for an acceptable memory and otherwise the reason for refusing it. The first test passes
 * raw id, content and project values to incoming_memory_rejection. The second changes one field of
 * a valid Tovrel at a time and expects three checks to agree about it.
 */
#include "tovrel-format/memory_checks.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovrel {
namespace {

// The order of the checks is part of the contract: a bad id is reported before blank content, and
// blank content before excessive length, so 1,000,001 spaces count as empty.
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
  // The message quotes at most 24 bytes of the id and never splits a character. After 23 letters
  // this one fills bytes 24 and 25, so the quote stops at 23.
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

// Each bound of what a memory holds takes a field at its limit and refuses one a byte past it;
// a tag is measured in bytes, so the widest tag a capture keeps (32 characters of 4 bytes) fits.
TEST(HeldFields, EachBoundTakesItsLimitAndRefusesOneByteMore) {
  struct Case {
    std::string name;
    // Each setter alters a fresh, valid memory, so a refusal can come only from the field it
    // touched.
    std::function<void(Tovrel&)> set;
    std::optional<std::string> rejection;
  };
  const std::string widest_char = "\xF0\x9F\x8C\xB1";  // U+1F331, 4 bytes
  // 32 characters of 4 bytes are 128 bytes, exactly the tag limit. A 129-byte tag of plain letters
  // is refused although a limit counted in characters could differ.
  std::string widest_tag;
  for (int i = 0; i < 32; ++i) widest_tag += widest_char;
  // The number of tags is limited whatever they contain, which is why 100 000 empty ones are
  // refused too.
  const std::vector<Case> cases = {
      {"as made", [](Tovrel&) {}, std::nullopt},
      {"64 tags", [](Tovrel& m) { m.tags.assign(64, "t"); }, std::nullopt},
      {"65 tags", [](Tovrel& m) { m.tags.assign(65, "t"); }, "more than 64 tags"},
      {"100 000 empty tags", [](Tovrel& m) { m.tags.assign(100'000, ""); }, "more than 64 tags"},
      {"the widest tag a capture keeps", [&](Tovrel& m) { m.tags = {"a", widest_tag}; }, std::nullopt},
      {"a tag of 129 bytes", [](Tovrel& m) { m.tags = {"a", std::string(129, 't')}; }, "a tag exceeds 128 bytes"},
      {"scope of 512 bytes", [](Tovrel& m) { m.scope = std::string(512, 's'); }, std::nullopt},
      {"scope of 513 bytes", [](Tovrel& m) { m.scope = std::string(513, 's'); }, "scope exceeds 512 bytes"},
      {"content type of 512 bytes", [](Tovrel& m) { m.content_type = std::string(512, 'c'); }, std::nullopt},
      {"content type of 513 bytes", [](Tovrel& m) { m.content_type = std::string(513, 'c'); },
       "content type exceeds 512 bytes"},
  };
  for (const Case& c : cases) {
    Tovrel memory = Tovrel::make("a memory with every field", SourceKind::Chat, {});
    c.set(memory);
    EXPECT_EQ(held_fields_rejection(memory), c.rejection) << c.name;
    EXPECT_EQ(pulled_copy_rejection(memory), c.rejection) << c.name;
    // This check wraps the same reason in an Unsendable marked Limit::Fields. Presence is compared
    // first, and the contents only when there is a result to read.
    const auto stored = stored_memory_rejection(memory, false, 0);
    EXPECT_EQ(stored.has_value(), c.rejection.has_value()) << c.name;
    if (stored) {
      EXPECT_EQ(*stored, (Unsendable{Unsendable::Limit::Fields, *c.rejection})) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovrel
