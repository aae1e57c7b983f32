// Event socket tickets: their lifetime on the monotonic clock, single use, and pruning.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::WsTickets;

// What the socket's ticket check does with the map: take the entry, then judge its age.
bool redeem_at(WsTickets& tickets, const std::string& ticket, std::chrono::steady_clock::time_point now) {
  return tovrel::ws_ticket_accepted(tovrel::take_ws_ticket(tickets, ticket), now);
}

TEST(WsTickets, LiveUnderSixtySecondsAndOnlyOnce) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    std::chrono::milliseconds age;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{0ms, true}, {59'900ms, true}, {60'000ms, false}, {61'000ms, false}}) {
    SCOPED_TRACE(c.age.count());
    WsTickets tickets;
    const std::string ticket = tovrel::issue_ws_ticket_at(tickets, t0);
    EXPECT_EQ(redeem_at(tickets, ticket, t0 + c.age), c.accepted);
    // Presented once, gone whatever the answer.
    EXPECT_TRUE(tickets.empty());
    EXPECT_FALSE(redeem_at(tickets, ticket, t0 + c.age));
  }
}

TEST(WsTickets, IssuingPrunesOnlyExpiredTickets) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  WsTickets tickets;
  const std::string old_one = tovrel::issue_ws_ticket_at(tickets, t0);
  const std::string young = tovrel::issue_ws_ticket_at(tickets, t0 + 30s);
  EXPECT_EQ(tickets.size(), 2u);
  const std::string fresh = tovrel::issue_ws_ticket_at(tickets, t0 + 60s);
  EXPECT_EQ(tickets.size(), 2u);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(redeem_at(tickets, old_one, t0 + 60s));
  EXPECT_TRUE(redeem_at(tickets, young, t0 + 60s));
  // The map holds digests, never a ticket's own text.
  EXPECT_FALSE(tickets.contains(fresh));
  EXPECT_TRUE(redeem_at(tickets, fresh, t0 + 60s));
}

}  // namespace
