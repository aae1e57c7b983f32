#include "daemon/sync_task.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/paths.hpp"
#include "daemon/sync_push.hpp"
#include "daemon/sync_start.hpp"
#include "daemon/sync_task_internal.hpp"
#include "sync/envelope.hpp"
#include "sync/relay_http.hpp"
#include "sync/sealing.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/sync_store.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel::sync {

namespace asio = boost::asio;
using detail::end_first_pull;
using detail::kTarget;
using detail::persist_clock;
using detail::save_pushed_state;
using detail::save_state;
using detail::with_store;

namespace detail {

asio::awaitable<std::expected<void, std::string>> persist_clock(const SyncContext& context) {
  const std::uint64_t value = context.client->local_clock->value();
  co_return co_await run_off_workers([&] { return persist_vector_clock(context.vault_dir, value); });
}

}  // namespace detail

namespace {

bool debugging() { return log::enabled(log::Level::Debug, kTarget); }

// Records the versions this device sent and the relay accepted, pushed from `sent_at` on.
void raise_sent(const SyncContext& context, LoopState& state, const std::map<std::string, std::uint64_t>& clocks,
                UtcTime sent_at) {
  for (const auto& [id, clock] : clocks) state.known.raise(id, Version{clock, context.client->device_id}, sent_at);
}

// ---- pull -------------------------------------------------------------------------------

// What a blob of the page needs before the store is asked: nothing (already taken), only its
// authenticator checked (its clock is known here, so it changes nothing), or to be opened.
enum class BlobWork { None, Verify, Open };

// A blob of the page after the checks that need no store: whether it is authentic, and its
// opened plaintext (or why it could not be opened).
struct OpenedBlob {
  bool authentic = false;
  std::expected<std::string, std::string> plaintext = std::unexpected(std::string());
};

std::vector<OpenedBlob> open_page(const SyncClient& client, std::span<const SyncBlob> blobs,
                                  const std::vector<BlobWork>& work) {
  std::vector<OpenedBlob> opened(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (work[i] == BlobWork::None) continue;
    // The authenticator binds a blob to the vault it was sealed for; the same keys may serve
    // another vault (a passphrase's older vault id), whose blobs a relay must not slip in here.
    opened[i].authentic = blobs[i].vault_id == client.vault_id && blob_authentic(client.hmac_key, blobs[i]);
    if (opened[i].authentic && work[i] == BlobWork::Open) {
      opened[i].plaintext = open_authentic_blob(client.enc_key, blobs[i]);
    }
  }
  return opened;
}

// The warnings about the blobs of one page. A relay needs no keys to fill a page with blobs that
// cannot be used, and serves it again every cycle: one line per blob would fill the log. One
// warning reads as it always has; more make one line that counts them by why and quotes the first.
class PageWarnings {
 public:
  enum class Kind { Undecryptable, NotJson, Skipped, NotWritten, NotDeleted };

  // `line`: the warning as it reads alone, its outside texts already bounded.
  void add(Kind kind, std::string line) {
    ++counts_[static_cast<std::size_t>(kind)];
    if (total_++ == 0) first_ = std::move(line);
  }

  void log(std::string_view target) const {
    if (total_ == 0) return;
    if (total_ == 1) {
      log::warn(target, first_);
      return;
    }
    static constexpr std::string_view kWhy[] = {"failed to decrypt", "not a JSON envelope", "skipped", "not written",
                                                "not deleted"};
    std::string why;
    for (std::size_t k = 0; k < counts_.size(); ++k) {
      if (counts_[k] == 0) continue;
      if (!why.empty()) why += ", ";
      why += fmt::format("{} {}", counts_[k], kWhy[k]);
    }
    std::string_view first = first_;
    if (first.starts_with("sync: ")) first.remove_prefix(6);
    log::warn(target, fmt::format("sync: {} blobs of one pulled page not applied ({}); the first: {}", total_, why, first));
  }

 private:
  std::array<std::size_t, 5> counts_{};
  std::size_t total_ = 0;
  std::string first_;
};

// A blob whose clock lies this far beyond every clock this vault knows is refused. The pull
// raises the device clock to the clocks it takes, and once the clock stands at its largest value
// no blob can be sealed any more: one such blob would stop every later push, for good, since
// device.json keeps the value across restarts. No device counts 2^32 seals.
constexpr std::uint64_t kMaxClockLead = std::uint64_t{1} << 32;

std::uint64_t largest_known_clock(const SyncContext& context, const LoopState& state) {
  return std::max(context.client->local_clock->value(), state.known.largest_clock());
}

// Why another device's memory or deletion may not be applied here, or nothing. Its id becomes a
// key of the store, of the known versions and of sync_state.json, so a deletion's id is checked too;
// a memory also meets the size limits of an import (blank content is a state an edit there can
// leave, so it is taken).
std::optional<std::string> pulled_rejection(const SyncBlob& blob, const Tovrel& memory) {
  if (blob.deleted) return memory_id_rejection(memory.id);
  return incoming_memory_rejection(memory.id, memory.content, memory.project, BlankContent::Allowed);
}

// ---- the pull cursor ----

// What the seen set keeps of a blob, whatever its sender wrote: an id longer than any the vault
// takes by its digest (a text no id of the vault can be), and at most this much of its date
// ("2024-01-01T00:00:00.123456789+00:00" is 35 bytes; a longer text is no date anyway).
constexpr std::size_t kMaxRememberedDateBytes = 64;

std::pair<std::string, std::uint64_t> seen_key(const SyncBlob& blob) {
  if (blob.memory_id.size() <= kMaxMemoryIdBytes) return {blob.memory_id, blob.vector_clock};
  std::string digest = "#";
  digest += to_lower_hex(sha256(blob.memory_id));
  return {std::move(digest), blob.vector_clock};
}

// What the seen set keeps of a blob beside its key: its date, then its sealing device (two devices
// may seal one memory at the same clock; neither copy is the other). The date leads, so the set is
// trimmed by date.
std::string seen_value(const SyncBlob& blob) {
  std::string value = blob.created_at.substr(0, kMaxRememberedDateBytes);
  value += '\x1f';
  value += std::string_view(blob.device_id).substr(0, kMaxRememberedDateBytes);
  return value;
}

void remember_seen(LoopState& state, const SyncBlob& blob) { state.seen_blobs.emplace(seen_key(blob), seen_value(blob)); }

// Pulled blobs are applied in groups, each under one store lock and in one transaction (each
// blob a savepoint of it, so one that fails is undone alone). A commit per blob costs a disk
// flush per blob; a group keeps the lock short enough for requests to interleave between groups.
constexpr std::size_t kApplyGroup = 50;

// A blob that passed every check that needs no store, with the memory its envelope describes.
struct PendingBlob {
  const SyncBlob* blob = nullptr;
  PulledMemory pulled;
  UtcTime made{};  // when its version was made (sync/versions.hpp: Arrival)
};

// A change made here that lost to a blob of the page.
struct LostChange {
  std::string id;
  Lost lost = Lost::None;
};

// Tells the changes made here that lost to the blobs of one page, naming their memories (never
// their content): one line, whatever the page held.
void tell_lost(const std::vector<LostChange>& lost) {
  if (lost.empty()) return;
  if (lost.size() == 1) {
    log::warn(kTarget, fmt::format("sync: memory {}: {}", lost.front().id, lost_reason(lost.front().lost)));
    return;
  }
  constexpr std::size_t kNamed = 20;
  std::string named;
  for (std::size_t i = 0; i < lost.size() && i < kNamed; ++i) {
    if (i > 0) named += "; ";
    named += fmt::format("memory {}: {}", lost[i].id, lost_reason(lost[i].lost));
  }
  if (lost.size() > kNamed) named += fmt::format("; and {} more", lost.size() - kNamed);
  log::warn(kTarget, fmt::format("sync: changes made on this device to {} memories lost to other devices' \u2014 {}",
                                 lost.size(), named));
}

// What one settled blob did, for its debug line.
std::string settled_line(const PendingBlob& item, Settle settle, bool deleted_a_row) {
  const std::string& id = item.pulled.memory.id;
  const std::uint64_t clock = item.blob->vector_clock;
  switch (settle) {
    case Settle::Apply:
      if (!item.blob->deleted) return fmt::format("sync: imported memory {} from remote (clock={})", id, clock);
      if (deleted_a_row) return fmt::format("sync: deleted {} per remote tombstone (clock={})", id, clock);
      return fmt::format("sync: tombstone for absent memory {} already satisfied (clock={})", id, clock);
    case Settle::Restore:
      return fmt::format("sync: imported memory {} from remote (clock={}) over its deletion here", id, clock);
    case Settle::Keep:
      if (item.blob->deleted) {
        return fmt::format("sync: keeping the local change of {} over its earlier remote deletion (clock={})", id, clock);
      }
      return fmt::format("sync: keeping the local change or deletion of {} over an earlier copy (clock={})", id, clock);
    case Settle::KeepAndSend:
      return fmt::format("sync: {} is newer here than the copy at the relay (clock={}); it is sent again", id, clock);
    case Settle::RecordOnly:
      return fmt::format("sync: {} already holds the copy at the relay (clock={})", id, clock);
  }
  return {};
}

// Applies one group; each blob whose write or deletion failed is added to `failed`, so that it is
// taken again when pulled again, and each change made here that lost to a blob to `lost`. Returns
// how many blobs the group settled (a save, a deletion, or one already settled here: an absent
// memory's deletion, a change or deletion here kept over an older copy, a copy held here already).
asio::awaitable<std::size_t> apply_group(const SyncContext& context, std::span<PendingBlob> group, LoopState& state,
                                         PageWarnings& warnings, std::vector<const SyncBlob*>& failed,
                                         std::vector<LostChange>& lost) {
  // Versions recorded by this group, visible to its later blobs, merged once the group commits.
  std::map<std::string, const SyncBlob*> raised;
  std::vector<std::string> after_commit;  // debug lines
  std::vector<const Tovrel*> imported;
  std::vector<const PendingBlob*> done;  // blobs whose outcome the commit keeps
  std::vector<LostChange> group_lost;
  const std::string& own_device = context.client->device_id;
  auto known = [&](const std::string& id) -> std::optional<Version> {
    auto it = raised.find(id);
    if (it != raised.end()) return Version{it->second->vector_clock, it->second->device_id};
    return state.known.find(id);
  };
  const bool debug = debugging();
  std::optional<std::string> group_failed;
  {
    auto guard = co_await context.store->lock();
    group_failed = co_await guard->with_connection_async([&](sql::Connection& conn) -> std::optional<std::string> {
      auto tx = sql::Transaction::begin(conn);
      if (!tx) return tx.error().to_string();
      for (PendingBlob& item : group) {
        const SyncBlob& blob = *item.blob;
        const std::string& id = item.pulled.memory.id;
        const Version incoming{blob.vector_clock, blob.device_id};
        const std::optional<Version> have = known(id);
        if (!is_newer(incoming, have)) {
          if (debug && !blob.deleted) {
            log::debug(kTarget, fmt::format("sync: skipping {} \u2014 known clock {} >= remote {} (device {})", id,
                                            have ? have->clock : 0, blob.vector_clock, blob.device_id));
          }
          continue;
        }
        const PageWarnings::Kind failure = blob.deleted ? PageWarnings::Kind::NotDeleted : PageWarnings::Kind::NotWritten;
        const auto fail = [&](std::string line) {
          warnings.add(failure, std::move(line));
          failed.push_back(&blob);
        };
        auto here = held_here(conn, id);
        if (!here) {
          fail(blob.deleted ? fmt::format("sync: failed to delete {}: {}", id, here.error().to_string())
                            : fmt::format("sync: failed to write pulled memory {}: {}", id, here.error().to_string()));
          continue;
        }
        Arrival arrival;
        arrival.deleted = blob.deleted;
        arrival.sealed_here = blob.device_id == own_device;
        arrival.made = item.made;
        std::optional<OwnVersion> own;
        if (have && have->device == own_device) {
          own.emplace();
          own->same_clock = have->clock == blob.vector_clock;
          own->sent_at = raised.contains(id) ? std::nullopt : state.known.sent_at(id);
          // Sent before this process began: it was made then at the latest.
          if (!own->sent_at && here->stored && !here->changed_here) own->sent_at = here->modified_at;
        }
        // Only what no blob has settled since the set-up is of unknown age here.
        const Settlement settled = settle(arrival, *here, own, state.awaiting_first_pull.has_value() && !have);
        bool deleted_a_row = false;
        if ((settled.settle == Settle::Apply || settled.settle == Settle::Restore) && blob.deleted) {
          auto deleted = delete_tovrel(conn, id, false);
          if (!deleted && deleted.error().kind() != StoreError::Kind::NotFound) {
            fail(fmt::format("sync: failed to delete {}: {}", id, deleted.error().to_string()));
            continue;
          }
          deleted_a_row = deleted.has_value();
        } else if (settled.settle == Settle::Apply || settled.settle == Settle::Restore) {
          auto written = write_pulled_tovrel(conn, item.pulled.memory, std::move(item.pulled.embedding),
                                             std::move(item.pulled.embedding_model));
          if (!written) {
            fail(fmt::format("sync: failed to write pulled memory {}: {}", id, written.error().to_string()));
            continue;
          }
          imported.push_back(&item.pulled.memory);
        } else if (settled.settle == Settle::KeepAndSend) {
          const std::string ids[] = {id};
          auto marked = mark_for_push(conn, ids);
          if (!marked) {
            fail(fmt::format("sync: failed to write pulled memory {}: {}", id, marked.error().to_string()));
            continue;
          }
        }
        raised[id] = &blob;
        done.push_back(&item);
        if (settled.lost != Lost::None) group_lost.push_back(LostChange{id, settled.lost});
        if (debug) after_commit.push_back(settled_line(item, settled.settle, deleted_a_row));
      }
      auto committed = tx->commit();
      if (!committed) {
        tx->rollback();
        // The applies brought the in-memory embedding index in step with rows that are now gone.
        embedding_index_invalidate(conn);
        return committed.error().to_string();
      }
      return std::nullopt;
    });
  }
  if (group_failed) {
    // Nothing of the group stayed: no version is recorded, so every blob is applied when pulled again.
    for (const PendingBlob* item : done) {
      warnings.add(PageWarnings::Kind::NotWritten,
                   fmt::format("sync: failed to write pulled memory {}: {}", item->pulled.memory.id, *group_failed));
      failed.push_back(item->blob);
    }
    co_return 0;
  }
  for (const auto& [id, blob] : raised) state.known.raise(id, Version{blob->vector_clock, blob->device_id});
  for (const PendingBlob* item : done) {
    release_unwritten_up_to(state.pull, seen_key(*item->blob).first, item->blob->vector_clock);
  }
  for (LostChange& change : group_lost) lost.push_back(std::move(change));
  for (const std::string& line : after_commit) log::debug(kTarget, line);
  if (context.events) {
    for (const Tovrel* memory : imported) {
      nlohmann::json json = context.memory_json ? context.memory_json(*memory) : nlohmann::json::object();
      if (!json.is_object()) json = nlohmann::json{{"id", memory->id}};
      context.events->send(VaultEvent{CaptureEvent{std::move(json), format_store_time(clock_now())}});
    }
  }
  co_return done.size();
}

// What one page did.
struct PageOutcome {
  bool only_taken_before = false;  // every blob on it was taken before: nothing to open, nothing to tell
  PageMove move = PageMove::RunEnded;
  std::size_t bytes = 0;  // its body
};

// Tells, at most once a period, that this device's clock and the relay's disagree: the pull's
// overlap is reckoned by this device's clock, and the dates of what it seals by the same clock.
void check_relay_clock(LoopState& state, const std::optional<std::string>& relay_date, UtcTime asked_at,
                       UtcTime received_at) {
  if (!relay_date) return;
  const auto lead = clock_lead(*relay_date, asked_at, received_at);
  if (!lead) return;
  if (state.clock_told_at && *state.clock_told_at <= received_at &&
      received_at - *state.clock_told_at < kClockWarningPeriod) {
    return;
  }
  state.clock_told_at = received_at;
  const std::chrono::seconds off = *lead < std::chrono::seconds::zero() ? -*lead : *lead;
  const std::string difference =
      fmt::format("sync: this device's clock is {} {} the relay's (by the Date of its replies)", spoken_span(off),
                  *lead < std::chrono::seconds::zero() ? "behind" : "ahead of");
  if (off <= kPullOverlap) {
    log::warn(kTarget,
              fmt::format("{}; sync allows {} between the clocks of the vault's devices, uploads included, so a memory "
                          "whose upload takes more than {} may be missed by a device until its daemon restarts "
                          "\u2014 set the clock right",
                          difference, spoken_span(kPullOverlap), spoken_span(kPullOverlap - off)));
  } else {
    log::warn(kTarget, fmt::format("{}, more than the {} sync allows between the clocks of the vault's devices: "
                                   "memories sealed here may be missed by the other devices, and theirs by this one, "
                                   "until the daemons restart \u2014 set the clock right",
                                   difference, spoken_span(kPullOverlap)));
  }
}

// The blobs of a page are opened and applied a part at a time, each part at most kApplyGroup
// blobs and this much ciphertext (at least one blob), and the ciphertexts of a part are let go
// once it is applied: what the daemon holds for a page is the page as read and the plaintexts of
// one part, not the plaintexts of the whole page beside it.
constexpr std::size_t kOpenPartBytes = std::size_t{8} << 20;

// The date a blob is remembered under in the seen set.
std::string_view remembered_date(const SyncBlob& blob) {
  return std::string_view(blob.created_at).substr(0, kMaxRememberedDateBytes);
}

// Whether the seen set holds this very blob: the same (memory id, clock) under the date and device
// it carried when it was authenticated. A copy under another date is not known: its date is one no
// authenticator covers, so it is checked as any blob is (and found forged).
bool seen_as_is(const LoopState& state, const SyncBlob& blob) {
  auto it = state.seen_blobs.find(seen_key(blob));
  return it != state.seen_blobs.end() && it->second == seen_value(blob);
}

// Records why a page could not be had as "last_pull_error", or removes it once one arrived;
// `told_under_way`: the page was told as under way, which it no longer is.
asio::awaitable<void> tell_pull_error(const SyncContext& context, LoopState& state, std::optional<std::string> error,
                                      bool told_under_way = false) {
  const bool changed = error != state.last_pull_error;
  state.last_pull_error = std::move(error);
  if (!changed && !told_under_way) co_return;
  co_await run_off_workers([&] {
    if (told_under_way) persist_pull_under_way(context.vault_dir, std::nullopt);
    return !changed || persist_last_pull_error(context.vault_dir, state.last_pull_error);
  });
}

using Steady = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPastTimeSlack{500};

// Tells the status routes of a page under way for a while. Called on the transfer's thread, while
// the task waits for the page: it touches nothing of the task's but its own members and the
// "pull_under_way" member of sync_state.json (written as the task writes it, read-modify-write).
class PageUnderWay {
 public:
  PageUnderWay(const std::filesystem::path& vault_dir, std::size_t blobs, Steady::time_point began,
               Steady::duration every, Steady::duration cut_after)
      : vault_dir_(vault_dir), blobs_(blobs), began_(began), every_(every), cut_after_(cut_after),
        next_(began + every) {}

  void operator()(std::size_t received) {
    const Steady::time_point now = Steady::now();
    if (now < next_) return;
    next_ = now + every_;
    told_ = true;
    persist_pull_under_way(
        vault_dir_, fmt::format("a page of {} blobs under way for {}, {} bytes of it arrived (a page is cut after {})",
                                blobs_, spoken_span(std::chrono::floor<std::chrono::seconds>(now - began_)), received,
                                spoken_span(std::chrono::ceil<std::chrono::seconds>(cut_after_))));
  }
  // Read once the transfer has returned.
  bool told() const { return told_; }

 private:
  const std::filesystem::path& vault_dir_;
  std::size_t blobs_;
  Steady::time_point began_;
  Steady::duration every_;
  Steady::duration cut_after_;
  Steady::time_point next_;
  bool told_ = false;
};

// The pushes that go while a pull page is under way (run_sync_cycle): one once `next` has come,
// then one each `every` after the last began, for as long as a page is under way.
struct PagePushes {
  std::function<asio::awaitable<void>()> push;
  Steady::duration every{};
  Steady::time_point next{};
};

// Runs a page's transfer on the relay pool, as run_off_workers does; while it is under way, the
// pushes go at their times. The transfer refers to its caller's frame, so it is awaited to its end
// whatever a push does; a push that throws is thrown on once the transfer has ended.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> transfer_beside_pushes(F work, PagePushes* pushes) {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::invoke_result_t<F&>;
  if (pushes == nullptr || !pushes->push) co_return co_await run_off_workers(std::move(work));
  struct Ended {
    std::mutex mutex;
    std::optional<Result> result;
    std::exception_ptr error;
  };
  // Rung once the transfer has ended (its result is in `ended` first): a ring that a wait given
  // up at the same moment loses is made up for by looking at `ended` before each wait.
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const auto executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<Ended>();
  auto bell = std::make_shared<Bell>(executor, 1);
  asio::co_spawn(
      relay_pool(), [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); },
      [ended, bell](std::exception_ptr error, Result result) {
        {
          const std::lock_guard lock(ended->mutex);
          if (error) {
            ended->error = std::move(error);
          } else {
            ended->result.emplace(std::move(result));
          }
        }
        bell->try_send(boost::system::error_code{});
      });
  const auto over = [&] {
    const std::lock_guard lock(ended->mutex);
    return ended->result.has_value() || ended->error != nullptr;
  };
  std::exception_ptr push_error;
  asio::steady_timer timer(executor);
  for (;;) {
    const bool done = over();
    if (done) break;
    if (!push_error && Steady::now() >= pushes->next) {
      pushes->next = Steady::now() + pushes->every;
      try {
        co_await pushes->push();
      } catch (...) {
        push_error = std::current_exception();
      }
      continue;
    }
    if (push_error) {
      timer.expires_after(std::chrono::hours(24));
    } else {
      timer.expires_at(pushes->next);
    }
    co_await (bell->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  if (push_error) std::rethrow_exception(push_error);
  if (ended->error) std::rethrow_exception(ended->error);
  co_return std::move(*ended->result);
}

// The longest a page of one blob is given.
constexpr std::chrono::hours kMaxLonePageTime{24};

// How long the next page of one blob is given after a page that held it was cut at its time,
// having had `own_time`: the time the rate seen needs for the whole of the cut page's announced
// length (at least that blob), and half as long again; without a length, or when nothing of the
// body arrived, twice `own_time`. At least the page time, at most kMaxLonePageTime.
std::chrono::milliseconds lone_page_time_after(const PullFailure& failure, Steady::duration own_time,
                                               Steady::duration page_time) {
  Steady::duration needed = own_time * 2;
  if (failure.length && failure.received > 0 && *failure.length > failure.received) {
    const double share = static_cast<double>(*failure.length) / static_cast<double>(failure.received);
    const double seconds = std::chrono::duration<double>(own_time).count() * share * 1.5;
    needed = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(std::min(seconds, std::chrono::duration<double>(kMaxLonePageTime).count())));
  }
  needed = std::clamp<Steady::duration>(needed, page_time, kMaxLonePageTime);
  return std::chrono::ceil<std::chrono::milliseconds>(needed);
}

// The time a page after `since` is given for a blob known to take long (LoopState::long_blobs):
// the earliest such blob dated after `since`, which the page may hold.
std::optional<std::chrono::milliseconds> long_blob_after(const LoopState& state,
                                                         const std::optional<std::string>& since) {
  const auto it = since ? state.long_blobs.upper_bound(*since) : state.long_blobs.begin();
  if (it == state.long_blobs.end()) return std::nullopt;
  return it->second;
}

// Remembers the blob of a page of one blob that took `took` to arrive, when that was half the
// page time or more.
void remember_long_blob(LoopState& state, const PullResponse& page, Steady::duration took,
                        Steady::duration page_time) {
  if (page.blobs.size() != 1 || took * 2 < page_time) return;
  const std::string& date = page.blobs.front().created_at;
  if (date.size() > kMaxRememberedDateBytes || !parse_rfc3339(date)) return;
  state.long_blobs[date] = std::chrono::ceil<std::chrono::milliseconds>(took * 3 / 2);
  if (state.long_blobs.size() > kLongBlobsKept) state.long_blobs.erase(std::prev(state.long_blobs.end()));
}

// Forgets the long blobs dated at or before `since`: no page after it holds them.
void forget_long_blobs(LoopState& state, const std::optional<std::string>& since) {
  if (since) state.long_blobs.erase(state.long_blobs.begin(), state.long_blobs.upper_bound(*since));
}

// Asks for the page after `since`, with as many blobs as the run's limit allows, ending by
// `deadline` (a page of one blob, or one that may hold a blob known to take long, by its own time:
// RunPages, LoopState::long_blobs); a page refused for its size, or cut while it arrived, is asked
// again at once with half as many, down to one. `spent`: the bytes of the pages that did not
// arrive whole. `pushes`: those that go while the page is under way. Nothing: too little of the
// cycle's pull time is left for a page (the next cycle asks).
asio::awaitable<std::expected<std::optional<PullResponse>, std::string>> fetch_page(
    const SyncContext& context, LoopState& state, const std::optional<std::string>& since, RunPages& pages,
    UtcTime& asked_at, std::size_t& spent, Steady::time_point deadline, PagePushes* pushes) {
  const SyncClient& client = *context.client;
  const Steady::duration page_time = context.page_time;
  const Steady::duration target = page_time / 4;
  for (;;) {
    const std::size_t asked = pages.limit.blobs;
    const Steady::time_point began = Steady::now();
    // A page of one blob given a time of its own does not depend on what is left of the cycle's.
    const bool own_time_given = asked == 1 && pages.lone_page_time.has_value();
    if (!own_time_given && deadline - began < target) co_return std::optional<PullResponse>{};
    Steady::time_point cut_at = deadline;
    if (asked == 1) cut_at = std::max(deadline, began + pages.lone_page_time.value_or(context.page_time));
    if (const auto long_blob = long_blob_after(state, since)) cut_at = std::max(cut_at, began + *long_blob + target);
    asked_at = clock_now();
    std::optional<std::string> relay_date;
    PageUnderWay under_way(context.vault_dir, asked, began, std::min<Steady::duration>(kPullNoticeAfter, target),
                           cut_at - began);
    auto page = co_await transfer_beside_pushes(
        [&] {
          return pull_blobs(client, asked, since, &relay_date, cut_at,
                            [&under_way](std::size_t received) { under_way(received); });
        },
        pushes);
    const Steady::time_point ended = Steady::now();
    check_relay_clock(state, relay_date, asked_at, clock_now());
    if (page) {
      pages.limit = page_limit_after_page(pages.limit, asked, kPullPageLimit, page->blobs.size(), page->bytes,
                                          kMaxPullPageBytes, ended - began, target);
      pages.late_heads = 0;
      if (asked == 1) {
        remember_long_blob(state, *page, ended - began, page_time);
        pages.lone_page_time.reset();
      }
      co_await tell_pull_error(context, state, std::nullopt, under_way.told());
      co_return std::optional<PullResponse>(std::move(*page));
    }
    PullFailure& failure = page.error();
    spent += failure.received;
    std::string text = std::move(failure.text);
    const Steady::duration own_time = cut_at - began;
    // The transfer reckons its time from its own start, a little after `began`, on a clock that
    // may round: cut within a moment of `cut_at`, it was cut for its time.
    const bool past_time = failure.kind == PullFailure::Kind::Cut && ended + kPastTimeSlack >= cut_at;
    if (past_time) {
      text = fmt::format("pull failed: a page of {} blobs did not arrive within {} ({} bytes of it arrived)", asked,
                         spoken_span(std::chrono::ceil<std::chrono::seconds>(own_time)), failure.received);
    }
    const bool late_head = failure.kind == PullFailure::Kind::Transport && failure.no_head_in_time;
    if (!late_head) pages.late_heads = 0;
    const auto tell_lone_time = [&] {
      text += fmt::format("; the next try of this blob may take {}",
                          spoken_span(std::chrono::ceil<std::chrono::seconds>(*pages.lone_page_time)));
    };
    bool again = false;
    if (failure.kind == PullFailure::Kind::TooLarge && asked > 1) {
      pages.limit = page_limit_after_refusal(pages.limit, asked);
      log::debug(kTarget, fmt::format("sync: a pull page of {} blobs is larger than {} MiB; asking for {}", asked,
                                      kMaxPullPageBytes >> 20, pages.limit.blobs));
      again = true;
    } else if (failure.kind == PullFailure::Kind::Cut && asked > 1 && past_time && own_time * 2 >= page_time &&
               failure.whole_blobs == 0) {
      // Not even its first blob arrived whole: a page of fewer blobs is no smaller. That blob
      // alone, at once, given the time it needs.
      pages.limit = page_limit_of_one(pages.limit);
      pages.lone_page_time = lone_page_time_after(failure, own_time, page_time);
      text += "; its first blob alone does not arrive within that time";
      tell_lone_time();
      log::warn(kTarget, "sync: " + text.substr(std::string_view("pull failed: ").size()) + "; asking for it alone");
      again = true;
    } else if (failure.kind == PullFailure::Kind::Cut && asked > 1) {
      // Cut at the cycle's time after less than half a page time of its own, a page says little
      // of how many blobs fit in one: the next cycle asks for as many again.
      if (!past_time || own_time * 2 >= page_time) pages.limit = page_limit_after_cut(pages.limit, asked);
      again = !past_time;
      if (again) {
        log::warn(kTarget, fmt::format("sync: a pull page of {} blobs ran out of time ({}); asking for {}", asked, text,
                                       pages.limit.blobs));
      } else if (pages.limit.blobs < asked) {
        text += fmt::format("; the next asks for {}", pages.limit.blobs);
      }
    } else if (failure.kind == PullFailure::Kind::Cut && past_time &&
               own_time >= pages.lone_page_time.value_or(context.page_time)) {
      // A blob larger than the link carries in that time: the next try gets what it needs.
      pages.lone_page_time = lone_page_time_after(failure, own_time, page_time);
      tell_lone_time();
    } else if (late_head) {
      // The request went out and no answer began: the relay may build the whole page first.
      if (pages.late_heads > 0 && pages.late_heads_since == since) {
        ++pages.late_heads;
      } else {
        pages.late_heads = 1;
        pages.late_heads_since = since;
      }
      if (pages.late_heads >= 2 && asked > 1) {
        pages.limit = page_limit_after_cut(pages.limit, asked);
        pages.late_heads = 0;
        text += fmt::format("; the second in a row: the next asks for {}", pages.limit.blobs);
      }
    }
    // A refusal for size is how the pull learns what fits: told only when nothing smaller is left.
    if (!(again && failure.kind == PullFailure::Kind::TooLarge)) {
      co_await tell_pull_error(context, state, text, under_way.told());
    } else if (under_way.told()) {
      co_await tell_pull_error(context, state, state.last_pull_error, true);
    }
    if (!again) co_return std::unexpected(std::move(text));
  }
}

// One page of `run`, applied. Nothing: the cycle's pull had no time left for it.
asio::awaitable<std::expected<std::optional<PageOutcome>, std::string>> pull_one_page(
    const SyncContext& context, LoopState& state, PullRun& run, Steady::time_point deadline, PagePushes* pushes) {
  const SyncClient& client = *context.client;
  UtcTime asked_at = clock_now();
  RunPages& pages = run.walks_back ? state.look_back_pages : state.forward_pages;
  std::size_t spent = 0;
  auto fetched = co_await fetch_page(context, state, run.since, pages, asked_at, spent, deadline, pushes);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!*fetched) co_return std::optional<PageOutcome>{};
  PullResponse* page = &**fetched;
  std::vector<SyncBlob>& blobs = page->blobs;

  const UtcTime received_at = clock_now();
  // No blob moves the cursor past the present, whatever its date says. A blob dated ahead,
  // authentic or not, would make every later pull ask only for what was sealed after that date,
  // so memories sealed meanwhile would not arrive until the next start; even a skew allowed for
  // other devices' clocks would skip what they seal within it. A blob dated ahead is still
  // applied; it only moves no cursor, and is fetched again (and passed over) until the present
  // reaches its date.
  const std::string present = format_store_time(received_at);
  PageDates dates;
  dates.has_more = page->has_more;
  // Only dates that read as times count as authentic ones, since where a run starts is reckoned
  // from them.
  const auto count_date = [&](std::string_view created_at) {
    if (created_at <= present && (!dates.authentic || *dates.authentic < created_at) && parse_rfc3339(created_at)) {
      dates.authentic = std::string(created_at);
    }
  };
  for (const SyncBlob& blob : blobs) {
    if (blob.created_at <= present && (!dates.any || *dates.any < blob.created_at)) dates.any = blob.created_at;
  }
  // The largest clock known here, raised by every clock the page counts: later blobs of the
  // page are measured from it, and the device clock is raised to it after the page.
  std::uint64_t largest_clock = largest_known_clock(context, state);
  std::size_t taken = 0;  // blobs of the page that were not taken before (forged copies included)
  std::size_t applied = 0;
  PageWarnings warnings;
  std::vector<const SyncBlob*> failed;
  std::vector<LostChange> lost;
  for (std::size_t start = 0; start < blobs.size();) {
    std::size_t end = start;
    std::size_t part_bytes = 0;
    while (end < blobs.size() && end - start < kApplyGroup &&
           (end == start || part_bytes + blobs[end].ciphertext.size() <= kOpenPartBytes)) {
      part_bytes += blobs[end++].ciphertext.size();
    }
    const std::span<const SyncBlob> part(blobs.data() + start, end - start);

    // Most blobs of a look back were taken before: those are passed over unopened, and a blob
    // that is not newer than the version known for its memory would change nothing, so only its
    // authenticator is checked (its date counts for the cursor).
    std::vector<BlobWork> work(part.size(), BlobWork::Open);
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (seen_as_is(state, part[i])) {
        work[i] = BlobWork::None;
      } else if (!is_newer(Version{part[i].vector_clock, part[i].device_id}, state.known.find(part[i].memory_id))) {
        work[i] = BlobWork::Verify;
      }
    }
    const std::vector<OpenedBlob> opened = co_await run_off_workers([&] { return open_page(client, part, work); });

    std::vector<PendingBlob> pending;
    pending.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
      const SyncBlob& blob = part[i];
      if (work[i] == BlobWork::None) {
        count_date(remembered_date(blob));
        continue;
      }
      const OpenedBlob& open = opened[i];
      const std::string shown_id = bounded_outside_text(blob.memory_id);
      if (!open.authentic) {
        ++taken;
        warnings.add(PageWarnings::Kind::Undecryptable,
                     fmt::format("sync: failed to decrypt blob {}: {}", shown_id, kBlobNotAuthentic));
        continue;
      }
      // A refused blob still counts as pulled, so the pull does not take it again, but it raises
      // no clock: neither the device clock nor the clock known for its memory.
      remember_seen(state, blob);
      count_date(blob.created_at);
      if (work[i] == BlobWork::Verify) {  // known here by its version: written, or outdated
        release_unwritten_up_to(state.pull, seen_key(blob).first, blob.vector_clock);
        continue;
      }
      ++taken;
      const auto refuse = [&](std::string_view reason) {
        warnings.add(PageWarnings::Kind::Skipped,
                     fmt::format("sync: skipping pulled blob {} (clock={}): {}", shown_id, blob.vector_clock, reason));
      };
      if (blob.vector_clock > largest_clock && blob.vector_clock - largest_clock > kMaxClockLead) {
        refuse(fmt::format("its clock is more than 2^32 beyond the largest clock known here ({})", largest_clock));
        continue;
      }
      const auto count_clock = [&] { largest_clock = std::max(largest_clock, blob.vector_clock); };
      if (!open.plaintext) {
        count_clock();
        warnings.add(PageWarnings::Kind::Undecryptable,
                     fmt::format("sync: failed to decrypt blob {}: {}", shown_id, open.plaintext.error()));
        continue;
      }
      json::ParseOptions options;
      options.allow_duplicate_members = true;
      auto envelope = json::parse_strict(*open.plaintext, options);
      if (!envelope) {
        count_clock();
        warnings.add(PageWarnings::Kind::NotJson,
                     fmt::format("sync: blob {} decrypted but plaintext is not valid JSON envelope \u2014 discarding",
                                 shown_id));
        continue;
      }
      PulledMemory pulled = memory_from_envelope(*envelope, blob.memory_id, *open.plaintext, received_at);
      if (auto rejected = pulled_rejection(blob, pulled.memory)) {
        refuse(*rejected);
        continue;
      }
      count_clock();
      // A memory's version was made when it was last changed; a deletion carries no time of its
      // own, so it counts from its sealing.
      UtcTime made = pulled.memory.modified_at;
      if (blob.deleted) made = parse_rfc3339(blob.created_at).value_or(received_at);
      pending.push_back(PendingBlob{&blob, std::move(pulled), made});
    }
    const std::size_t settled = co_await apply_group(context, pending, state, warnings, failed, lost);
    applied += settled;
    // Applied: what is left of the part is its dates and ids.
    for (std::size_t i = start; i < end; ++i) std::string().swap(blobs[i].ciphertext);
    // The heap keeps what a part of big memories freed (its allocations grow past the size it
    // hands back to the system at once): given back, the next part does not come on top of it.
    if (part_bytes >= kOpenPartBytes / 2) ::malloc_trim(0);
    start = end;
  }
  // What could not be written is taken again when a later page holds it, and every look back
  // starts before it until then.
  for (const SyncBlob* blob : failed) {
    state.seen_blobs.erase(seen_key(*blob));
    hold_unwritten(state.pull, seen_key(*blob), blob->created_at);
  }
  warnings.log(kTarget);
  tell_lost(lost);

  if (!blobs.empty()) context.client->local_clock->raise_to(largest_clock);
  if (applied > 0) log::info(kTarget, fmt::format("sync: pulled {} blobs (has_more={})", applied, page->has_more));

  PageOutcome outcome;
  outcome.only_taken_before = taken == 0;
  outcome.bytes = page->bytes + spent;
  outcome.move = advance_cursor(state.pull, run, dates, asked_at);
  if (state.awaiting_first_pull && &run == &state.pull.forward && outcome.move == PageMove::RunEnded) {
    state.first_pull_reached_present = true;
  }
  if (outcome.move == PageMove::RunEnded) {
    const std::optional<std::string> earliest = earliest_needed(state.pull);
    trim_seen(state.seen_blobs, earliest);
    forget_long_blobs(state, earliest);
  } else {
    trim_seen(state.seen_blobs, std::nullopt);
  }
  co_return std::optional<PageOutcome>(outcome);
}

// What the pages walked in one cycle downloaded.
struct CycleWalk {
  std::size_t pages = 0;
  std::size_t bytes = 0;
};

// Walks `run` on while its pages hold only blobs taken before (any blobs, while the first pull
// after a set-up is awaited) and move it by an authentic date, within what the cycle may walk and
// by `deadline`. False when the cycle's pull is over: a page could not be had (logged), or its
// time is spent.
asio::awaitable<bool> walk(const SyncContext& context, LoopState& state, PullRun& run, CycleWalk& walked,
                           Steady::time_point deadline, PagePushes* pushes) {
  for (;;) {
    auto page = co_await pull_one_page(context, state, run, deadline, pushes);
    if (!page) {
      log::warn(kTarget, "sync pull error: " + page.error());
      co_return false;
    }
    if (!*page) co_return false;
    ++walked.pages;
    walked.bytes += (*page)->bytes;
    if ((*page)->move != PageMove::Authentic) co_return true;
    // While the first pull after a set-up is awaited, the push waits for the run to end: it walks
    // on whatever its pages bring.
    if (!(*page)->only_taken_before && !state.awaiting_first_pull) co_return true;
    if (walked.pages >= kMaxPagesPerCycle || walked.bytes >= kMaxPullBytesPerCycle) co_return true;
  }
}

// The pull of a cycle; `pushes`: those that go while one of its pages is under way.
asio::awaitable<void> pull_runs(const SyncContext& context, LoopState& state, PagePushes* pushes) {
  const Steady::time_point deadline = Steady::now() + context.page_time;
  const bool looks_back = begin_cycle(state.pull, clock_now(), context.look_back_period);
  CycleWalk walked;
  // Forward first: what was sealed since the last cycle arrives whatever the look back costs.
  const bool go_on = co_await walk(context, state, state.pull.forward, walked, deadline, pushes);
  if (!go_on) co_return;
  if (looks_back) co_await walk(context, state, state.pull.look_back, walked, deadline, pushes);
}

}  // namespace

asio::awaitable<std::optional<std::string>> pull_page(const SyncContext& context, LoopState& state) {
  begin_forward(state.pull, clock_now());
  auto page = co_await pull_one_page(context, state, state.pull.forward, Steady::now() + context.page_time, nullptr);
  if (!page) co_return page.error();
  co_return std::nullopt;
}

asio::awaitable<void> pull_changes(const SyncContext& context, LoopState& state) {
  co_await pull_runs(context, state, nullptr);
}

namespace {

// The push half of a cycle: memories, then deletions. While the first pull after a set-up is
// awaited, only the memories created since.
asio::awaitable<void> push_changes(const SyncContext& context, LoopState& state) {
  const UtcTime began = clock_now();
  auto pushed = co_await push_local_changes(context, state.last_push, &state.push, state.awaiting_first_pull);
  if (!pushed) {
    log::warn(kTarget, "sync push error: " + pushed.error());
  } else {
    if (pushed->error) log::warn(kTarget, "sync push error: " + *pushed->error);
    raise_sent(context, state, pushed->accepted_clocks, began);
    if (pushed->last_push) state.last_push = pushed->last_push;
    // Every request wrote the clock it carried before it went; this also keeps what the pull
    // raised it to. A failure is logged, and stops the next request, not this cycle.
    (void)co_await persist_clock(context);
  }

  if (state.awaiting_first_pull) co_return;
  const UtcTime deletions_began = clock_now();
  const auto deletions = co_await push_tombstones(context, &state.push.bound);
  if (!deletions.empty()) {
    raise_sent(context, state, deletions, deletions_began);
    (void)co_await persist_clock(context);
  }
}

// A push beside a page under way, and the save of what it made known.
asio::awaitable<void> push_and_save(const SyncContext& context, LoopState& state) {
  co_await push_changes(context, state);
  co_await save_pushed_state(context, state);
}

// Extra time before the first push beside a page: a page cut at the cycle's time ends then, and
// the cycle's own push follows it.
constexpr std::chrono::seconds kPushBesidePageAfter{1};

// The pull of a cycle, with a push (memories, then deletions) once a page time has passed since
// the pull began while a page is still under way, and again each page time after that, for as
// long as one is: a page given longer than the page time (a blob the link carries slowly) would
// otherwise hold what is captured meanwhile until it ends.
asio::awaitable<void> pull_beside_pushes(const SyncContext& context, LoopState& state) {
  PagePushes pushes;
  pushes.every = context.page_time;
  pushes.next = Steady::now() + context.page_time + kPushBesidePageAfter;
  pushes.push = [&context, &state]() -> asio::awaitable<void> { return push_and_save(context, state); };
  co_await pull_runs(context, state, &pushes);
}

// A run whose next page is one blob given longer than the page time: its pull can take longer
// than a push may wait behind it.
bool pull_may_outlast_page_time(const SyncContext& context, const LoopState& state) {
  const auto longer = [&](const RunPages& pages) {
    return pages.lone_page_time && *pages.lone_page_time > context.page_time;
  };
  return longer(state.forward_pages) || longer(state.look_back_pages);
}

}  // namespace

asio::awaitable<void> run_sync_cycle(const SyncContext& context, LoopState& state) {
  // Pulling first applies what others sent before this device's changes go. A blob the link
  // cannot carry within the page time is given the time it needs, so while one waits the push goes
  // first, and beside the page each page time while it is under way. (Each co_await stands in a
  // statement of its own: g++ 12 miscompiles one inside a condition.)
  const bool push_first = pull_may_outlast_page_time(context, state);
  if (push_first) co_await push_changes(context, state);
  co_await pull_beside_pushes(context, state);
  if (state.awaiting_first_pull && state.first_pull_reached_present && state.pull.unwritten.empty()) {
    const bool ended = co_await end_first_pull(context, state);
    (void)ended;
  }
  if (push_first) {
    // What the pull raised the clock to is kept, as a push keeps it in the usual order.
    (void)co_await persist_clock(context);
  } else {
    co_await push_changes(context, state);
  }
  co_await save_state(context, state);
}

asio::awaitable<void> sync_loop(SyncContext context, SyncTiming timing, SyncTrigger::Subscriber trigger) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  try {
    // No page is under way yet, whatever the file tells of a daemon that stopped during one.
    co_await run_off_workers([&context] { return remove_pull_under_way(context.vault_dir); });
  } catch (const std::exception& e) {
    log::error(kTarget, "sync: start of the sync task failed", {{"error", e.what()}});
  }
  asio::steady_timer timer(executor, timing.start_delay);
  co_await timer.async_wait(asio::use_awaitable);

  LoopState state;
  try {
    co_await register_device(context);
    state = co_await load_loop_state(context);
  } catch (const std::exception& e) {
    log::error(kTarget, "sync: start of the sync task failed", {{"error", e.what()}});
  }
  bool trigger_open = true;
  for (;;) {
    try {
      co_await run_sync_cycle(context, state);
    } catch (const std::exception& e) {
      // Anything unexpected is logged; the next cycle tries again.
      log::error(kTarget, "sync: cycle failed", {{"error", e.what()}});
    }
    timer.expires_after(timing.interval);
    if (trigger_open) {
      try {
        co_await (trigger.changed() || timer.async_wait(asio::use_awaitable));
        continue;
      } catch (const std::exception&) {
        // The trigger is gone (its sender was dropped): only the interval remains.
        trigger_open = false;
        timer.expires_after(timing.interval);
      }
    }
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void spawn_sync_loop(const asio::any_io_executor& executor, SyncContext context, std::chrono::seconds interval,
                     SyncTrigger::Subscriber trigger) {
  SyncTiming timing;
  timing.interval = interval;
  asio::co_spawn(executor, sync_loop(std::move(context), timing, std::move(trigger)), asio::detached);
}

}  // namespace tovrel::sync
