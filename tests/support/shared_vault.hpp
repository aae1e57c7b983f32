#pragma once
// A fresh machine-keyed vault shared the way the daemon shares it: the store behind the daemon's
// store lock, the vault directory and an event channel, in an AppState. Header only: the test
// programs of the daemon's folders include it, and they link the state library it needs.
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/store_test_support.hpp"

namespace tovrel::test {

// The daemon's state over an open vault: the shared store, the vault directory and an event
// channel (nobody subscribes until a test does).
inline AppState shared_state(const TovrelStore& store) {
  AppState state;
  state.store = std::make_shared<SharedStore>(store);
  state.vault_dir = store.vault_dir();
  state.events = std::make_shared<EventChannel>(kEventChannelCapacity);
  return state;
}

// Every event published on the state's channel since the last drain, as `receiver` saw them:
// a marker is sent and everything before it read.
inline std::vector<VaultEvent> drain_events(const AppState& state, EventChannel::Receiver& receiver) {
  state.events->send(CaptureEvent{nullptr, "marker"});
  return testing::run_awaitable([](EventChannel::Receiver& rx) -> boost::asio::awaitable<std::vector<VaultEvent>> {
    std::vector<VaultEvent> out;
    for (;;) {
      auto got = co_await rx.recv();
      auto* event = std::get_if<VaultEvent>(&got);
      if (event == nullptr) co_return out;
      if (auto* c = std::get_if<CaptureEvent>(event); c != nullptr && c->timestamp == "marker") co_return out;
      out.push_back(std::move(*event));
    }
  }(receiver));
}

// The vault of VaultTest with the daemon's state over it.
class SharedVaultTest : public VaultTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VaultTest::SetUp());
    state_ = shared_state(*store_);
  }

  AppState state_;
};

}  // namespace tovrel::test
