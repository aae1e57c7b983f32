#pragma once
// The one record every route handler receives. Copies are cheap: what all requests must
// share sits behind shared handles, the rest are small values fixed at start-up.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quelm-inference/inference.hpp"
#include "tovrel-core/async.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/embed.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {

// The novelty filter (tovrel-format/qem.hpp); only its users include that header.
class QemFilter;

// The daemon's store lock: an asynchronous FIFO mutex of its own around the vault handle.
// Handlers and the schedulers hold it for their whole store work; the store's operations take
// the connection lock inside it, always in that order.
class SharedStore {
 public:
  class Guard {
   public:
    Guard() = default;
    TovrelStore& operator*() const { return *store_; }
    TovrelStore* operator->() const { return store_; }
    bool owns_lock() const { return guard_.owns_lock(); }
    void unlock() { guard_.unlock(); }

   private:
    friend class SharedStore;
    Guard(async::AsyncMutex::Guard guard, TovrelStore* store) : guard_(std::move(guard)), store_(store) {}
    async::AsyncMutex::Guard guard_;
    TovrelStore* store_ = nullptr;
  };

  explicit SharedStore(TovrelStore store) : store_(std::move(store)) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  boost::asio::awaitable<Guard> lock();
  // For plain threads only; never on a thread that runs the io_context.
  Guard lock_blocking();

 private:
  async::AsyncMutex mutex_;
  TovrelStore store_;
};

// Events of the vault for the event WebSocket; each carries its timestamp as RFC 3339 text
// with the offset "+00:00".
struct CaptureEvent {
  nlohmann::json memory;  // the memory's JSON form
  std::string timestamp;  // the memory's created_at
};
struct DecayEvent {
  std::uint64_t strengthened = 0;
  std::uint64_t decayed = 0;
  std::string timestamp;
};
struct ConsolidationEvent {
  std::uint64_t promoted = 0;
  std::uint64_t pruned = 0;
  std::string timestamp;
};
using VaultEvent = std::variant<CaptureEvent, DecayEvent, ConsolidationEvent>;
using EventChannel = async::Broadcast<VaultEvent>;
inline constexpr std::size_t kEventChannelCapacity = 256;

// Marked changed by POST /sync/now to cut the sync task's wait short; carries no value.
using SyncTrigger = async::Watch<std::monostate>;

// AutoLinkSettings (max links and least similarity of automatic links) is the store's own type.

// The sync identity: the relay vault id with the two 32-byte keys the sync task uses.
struct SyncKeys {
  std::string vault_id;
  std::array<std::uint8_t, 32> enc_key{};
  std::array<std::uint8_t, 32> hmac_key{};
};

// A value behind an asynchronous mutex, shared by every copy of the state.
template <class T>
struct Guarded {
  async::AsyncMutex mutex;
  T value;
};

// One-time key hand-off token -> the time it was minted.
using HandoffTokens = std::map<std::string, UtcTime>;
// WebSocket ticket -> the instant it was issued.
using WsTickets = std::map<std::string, std::chrono::steady_clock::time_point>;

struct AppState {
  std::shared_ptr<SharedStore> store;
  std::shared_ptr<QemFilter> qem;
  std::filesystem::path vault_dir;
  UtcTime started_at{};
  std::shared_ptr<EventChannel> events;
  std::string device_id;
  std::shared_ptr<EmbeddingProvider> embedder;
  std::shared_ptr<const quelm::InferenceProvider> llm;
  std::vector<std::string> noise_ignored_sources;
  std::shared_ptr<SyncTrigger> sync_trigger;
  std::optional<AutoLinkSettings> auto_link;
  std::shared_ptr<const SyncKeys> sync_keys;
  bool sync_enabled = false;
  bool passphrase_set = false;
  std::shared_ptr<Guarded<HandoffTokens>> handoff_tokens;
  std::optional<std::string> handoff_credential;
  std::shared_ptr<const std::vector<std::string>> allowed_origins;
  std::shared_ptr<Guarded<WsTickets>> ws_tickets;
};

}  // namespace tovrel
