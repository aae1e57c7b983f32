#include "work_team.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "tovrel-core/log.hpp"

namespace tovrel::bert::detail {

namespace {

using Clock = std::chrono::steady_clock;

// An idle helper keeps looking for work this long, yielding the processor between looks, then
// sleeps. Yielding rather than busy-waiting costs about a microsecond of reaction on an idle
// core, and on a busy machine hands the core to whatever else is ready to run instead of
// burning the process's share of it (measured: busy-waiting helpers doubled the CPU time of a
// forward pass when the machine was oversubscribed, and made it slower, not faster).
constexpr auto kSleepAfter = std::chrono::microseconds(250);
// Busy-wait rounds before a wait starts yielding: a chunk that is about to finish.
constexpr unsigned kPauses = 64;

constexpr std::uint64_t kIndexMask = 0xFFFF;

std::size_t next_of(std::uint64_t state) { return static_cast<std::size_t>(state & kIndexMask); }
std::size_t count_of(std::uint64_t state) { return static_cast<std::size_t>((state >> 16) & kIndexMask); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WorkTeam::WorkTeam(std::size_t threads) : threads_(threads == 0 ? 1 : threads) {}

WorkTeam::~WorkTeam() {
  stop_.store(true);
  wake_.fetch_add(1);
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

void WorkTeam::start() {
  started_ = true;
  for (std::size_t slot = 1; slot < threads_; ++slot) {
    try {
      helpers_.emplace_back([this, slot] { helper(slot); });
      // Named here, not by the thread itself, so that the name is there as soon as it exists.
      pthread_setname_np(helpers_.back().native_handle(), "tovrel-encoder");
    } catch (const std::system_error& e) {
      // The jobs still run: chunks nobody claims are the caller's.
      log::warn("quelm_tovrel::embed", "Cannot start an encoder thread; running with fewer",
                {{"started", std::to_string(helpers_.size())}, {"error", e.what()}});
      break;
    }
  }
}

bool WorkTeam::has_work() const {
  const std::uint64_t s = state_.load();
  return next_of(s) < count_of(s);
}

bool WorkTeam::claim(std::size_t& chunk) {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (next_of(s) >= count_of(s)) return false;
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      chunk = next_of(s);
      return true;
    }
  }
}

void WorkTeam::run_job(std::size_t chunks, Job job) {
  if (chunks == 0) return;
  if (threads_ == 1 || chunks == 1 || chunks > kMaxChunks) {
    for (std::size_t i = 0; i < chunks; ++i) job.call(job.fn, i, 0);
    return;
  }
  if (!started_) start();
  job_ = job;
  finished_.store(0, std::memory_order_relaxed);
  const std::uint64_t number = (state_.load(std::memory_order_relaxed) >> 32) + 1;
  // Publishes the job (and job_ with it) to every claim that reads this word or a later one.
  state_.store((number << 32) | (static_cast<std::uint64_t>(chunks) << 16));
  // Sleeping helpers register before their last look at the state, so one of the two sides
  // always sees the other: either the helper finds the job, or the caller finds the sleeper.
  if (sleepers_.load() != 0) {
    wake_.fetch_add(1);
    wake_.notify_all();
  }
  std::size_t chunk;
  while (claim(chunk)) {
    job.call(job.fn, chunk, 0);
    finished_.fetch_add(1, std::memory_order_release);
  }
  // A helper holds the last chunks; if it has lost its processor, yielding may give it back.
  for (unsigned spins = 0; finished_.load(std::memory_order_acquire) != chunks; ++spins) {
    if (spins < kPauses)
      cpu_relax();
    else
      std::this_thread::yield();
  }
}

void WorkTeam::helper(std::size_t slot) {
  for (;;) {
    std::size_t chunk;
    if (claim(chunk)) {
      // The job stays as it is until every claimed chunk has finished.
      const Job job = job_;
      job.call(job.fn, chunk, slot);
      finished_.fetch_add(1, std::memory_order_release);
      continue;
    }
    if (stop_.load()) return;
    idle();
  }
}

void WorkTeam::idle() {
  const auto since = Clock::now();
  for (unsigned spins = 0; !has_work() && !stop_.load(std::memory_order_relaxed); ++spins) {
    if (spins < kPauses) {
      cpu_relax();
      continue;
    }
    if (Clock::now() - since > kSleepAfter) {
      const std::uint32_t ticket = wake_.load();
      sleepers_.fetch_add(1);
      if (!has_work() && !stop_.load()) wake_.wait(ticket);
      sleepers_.fetch_sub(1);
      return;
    }
    std::this_thread::yield();
  }
}

}  // namespace tovrel::bert::detail
