#pragma once
// A few threads that share the chunks of one job with the thread that hands the job in.
//
// The helpers start with the first job of more than one chunk, not before: a process that
// never embeds a text never starts them. Chunks are claimed one at a time, so a helper that gets
// no processor for a while (a busy machine) holds nothing up: the caller and the other helpers
// take its share, and the job is never slower than on the caller alone by more than the chunk
// a descheduled helper holds. Between jobs a helper keeps looking for work for a quarter of a
// millisecond (the jobs of one forward pass follow each other within microseconds), yielding
// the processor between looks, then sleeps until the next job.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace tovrel::bert::detail {

class WorkTeam {
 public:
  // `threads` counts the caller: 1 runs every job on the calling thread.
  explicit WorkTeam(std::size_t threads);
  ~WorkTeam();
  WorkTeam(const WorkTeam&) = delete;
  WorkTeam& operator=(const WorkTeam&) = delete;

  std::size_t threads() const { return threads_; }

  // Most chunks one job may have; larger jobs run on the calling thread alone.
  static constexpr std::size_t kMaxChunks = 0xFFFF;

  // Calls fn(chunk, slot) once for every chunk in [0, chunks) and returns when all have
  // returned. `slot` < threads() tells the running threads apart (the caller is 0), for scratch
  // memory of their own. fn must not throw. One job at a time.
  template <class F>
  void run(std::size_t chunks, F&& fn) {
    run_job(chunks, Job{&fn, [](void* f, std::size_t chunk, std::size_t slot) {
                          (*static_cast<std::remove_reference_t<F>*>(f))(chunk, slot);
                        }});
  }

 private:
  struct Job {
    void* fn = nullptr;
    void (*call)(void*, std::size_t, std::size_t) = nullptr;
  };

  void run_job(std::size_t chunks, Job job);
  void start();
  void helper(std::size_t slot);
  void idle();
  bool claim(std::size_t& chunk);
  bool has_work() const;

  const std::size_t threads_;
  bool started_ = false;
  std::vector<std::thread> helpers_;
  Job job_;
  // Job number (32 bits), chunk count (16 bits) and next unclaimed chunk (16 bits) in one word,
  // so that a claim checks all three at once and can never take a chunk of a newer job.
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::size_t> finished_{0};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace tovrel::bert::detail
