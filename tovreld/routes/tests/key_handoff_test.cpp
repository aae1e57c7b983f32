// The hand-off token map's lifetime rules, pure: the routes around them are driven black-box in
// tests/sync_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/key_handoff.hpp"

namespace tovrel {
namespace {

using std::chrono::seconds;

TEST(HandoffTokens, UsableForNineHundredSecondsAndOnlyOnce) {
  const UtcTime minted = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}} + std::chrono::milliseconds{400};
  struct Case {
    std::chrono::milliseconds after;
    bool redeemed;
  };
  // Ages count in whole seconds of the system clock, so 900.6 s after a mint at x.4 s is age 901.
  const std::vector<Case> cases = {
      {seconds{0}, true}, {seconds{900}, true}, {std::chrono::milliseconds{900'500}, true},
      {std::chrono::milliseconds{900'600}, false}, {seconds{901}, false}, {seconds{-30}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    HandoffTokens tokens;
    record_handoff_token(tokens, "aaaa", minted);
    EXPECT_EQ(take_handoff_token(tokens, "aaaa", minted + c.after), c.redeemed);
    EXPECT_FALSE(take_handoff_token(tokens, "aaaa", minted + c.after)) << "a token is used up by its first redeem";
  }
}

TEST(HandoffTokens, EveryMintOrRedeemPrunesTheExpiredOnesAndMatchesExactly) {
  const UtcTime start = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
  HandoffTokens tokens;
  record_handoff_token(tokens, "old", start);
  record_handoff_token(tokens, "young", start + seconds{500});
  record_handoff_token(tokens, "new", start + seconds{1000});
  EXPECT_FALSE(tokens.contains("old"));
  EXPECT_FALSE(take_handoff_token(tokens, "YOUNG", start + seconds{1000}));
  EXPECT_FALSE(take_handoff_token(tokens, "missing", start + seconds{1401}));
  EXPECT_FALSE(tokens.contains("young"));
  EXPECT_TRUE(take_handoff_token(tokens, "new", start + seconds{1401}));
  EXPECT_TRUE(tokens.empty());
  EXPECT_EQ(handoff_seconds(UtcTime{} - seconds{5}), 0) << "a clock before 1970 counts as 0";
}

}  // namespace
}  // namespace tovrel
