/*
 * Saves a snapshot of the device clock for the vault directory.
 */
#include "daemon/sync_parts.hpp"

#include "sync/state_files.hpp"

namespace tovrel::sync::detail {

boost::asio::awaitable<std::expected<void, std::string>> persist_clock(const SyncContext& context) {
  // A tick made after this read reaches disk only with another call.
  const std::uint64_t value = context.client->local_clock->value();
  co_return co_await run_off_workers([&] { return persist_vector_clock(context.vault_dir, value); });
}

}  // namespace tovrel::sync::detail
