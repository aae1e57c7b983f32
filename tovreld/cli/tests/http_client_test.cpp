// What the command line accepts from replies: the nesting limit of reply JSON, and which
// installer addresses the update check shows as a command to paste.
#include <gtest/gtest.h>

#include <string>

#include "cli/http_client.hpp"
#include "cli/update.hpp"

namespace {

using namespace tovrel;

TEST(ReplyJson, NestingBeyondSixtyFourLevelsIsRefused) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_reply_json(nested(64)).has_value());
  EXPECT_FALSE(parse_reply_json(nested(65)).has_value());
  EXPECT_FALSE(parse_reply_json(nested(100000)).has_value());
  // A member given twice takes its last value; trailing text is not JSON.
  EXPECT_EQ(parse_reply_json(R"({"a":1,"a":2})"), (nlohmann::json{{"a", 2}}));
  EXPECT_FALSE(parse_reply_json("{} x").has_value());
}

TEST(InstallUrl, OnlyPlainHttpsAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"https://tovrel.example/install.sh", true},
      {"https://x.example:8443/a/b-c_d.sh?v=1&x=2", false},  // "&" would end the command
      {"https://x.example/i.sh?v=1", true},
      {"http://x.example/install.sh", false},
      {"HTTPS://x.example/install.sh", false},
      {"https://x.example/i.sh; rm -rf ~", false},
      {"https://x.example/$(id).sh", false},
      {"https://x.example/i.sh\n", false},
      {"https://", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [url, safe] : cases) EXPECT_EQ(is_safe_install_url(url), safe) << url;
}

}  // namespace
