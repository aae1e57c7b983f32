#include "setup/pairing.hpp"

namespace tovrel {

boost::asio::awaitable<std::expected<std::optional<PairOutcome>, Error>> pair_device(PairRequest) {
  // The relay's pairing exchange is not built yet: every caller (onboarding's pairing path)
  // reports it instead of pretending to pair.
  co_return std::unexpected(
      Error("pairing with a one-time code (`tovrel pair`) is not available yet in this build"));
}

}  // namespace tovrel
