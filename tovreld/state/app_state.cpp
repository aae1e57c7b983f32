#include "state/app_state.hpp"

#include <array>

#include "tovrel-core/crypto.hpp"

namespace tovrel {

boost::asio::awaitable<SharedStore::Guard> SharedStore::lock() {
  async::AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return Guard(std::move(guard), &store_);
}

SharedStore::Guard SharedStore::lock_blocking() { return Guard(mutex_.lock_blocking(), &store_); }

namespace {

std::string ticket_key(std::string_view ticket) { return to_lower_hex(sha256(ticket)); }

// Whole seconds since `issued`, as the lifetime is counted.
bool expired(std::chrono::steady_clock::time_point issued, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - issued) >= kWsTicketLifetime;
}

}  // namespace

std::string issue_ws_ticket_at(WsTickets& tickets, std::chrono::steady_clock::time_point now) {
  std::array<std::uint8_t, 32> bytes{};
  fill_random(bytes);
  std::string ticket = to_lower_hex(bytes);
  std::erase_if(tickets, [now](const auto& entry) { return expired(entry.second, now); });
  tickets[ticket_key(ticket)] = now;
  return ticket;
}

std::optional<std::chrono::steady_clock::time_point> take_ws_ticket(WsTickets& tickets, std::string_view ticket) {
  auto it = tickets.find(ticket_key(ticket));
  if (it == tickets.end()) return std::nullopt;
  const auto issued = it->second;
  tickets.erase(it);
  return issued;
}

bool redeem_ws_ticket_at(WsTickets& tickets, std::string_view ticket, std::chrono::steady_clock::time_point now) {
  const auto issued = take_ws_ticket(tickets, ticket);
  return issued && !expired(*issued, now);
}

boost::asio::awaitable<std::string> issue_ws_ticket(const AppState& state) {
  auto guard = co_await state.ws_tickets->mutex.lock();
  co_return issue_ws_ticket_at(state.ws_tickets->value, std::chrono::steady_clock::now());
}

boost::asio::awaitable<bool> redeem_ws_ticket(const AppState& state, std::string_view ticket) {
  std::optional<std::chrono::steady_clock::time_point> issued;
  {
    auto guard = co_await state.ws_tickets->mutex.lock();
    issued = take_ws_ticket(state.ws_tickets->value, ticket);
  }
  // The age is judged after the unlock; the entry is gone either way.
  co_return issued && !expired(*issued, std::chrono::steady_clock::now());
}

}  // namespace tovrel
