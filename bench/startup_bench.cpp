// Daemon start-up: from process start to the ready line, on an existing machine-keyed vault of
// 10 000 memories (with full-text rows and embeddings). The built tovreld runs as a child
// process; TOVRELD_EXE names it, else it is looked up beside this program's build directory.
// `tovrel --version` shows what process start alone costs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tovrel-core/crypto.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace {

constexpr int kMemories = 10000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

// Without the variable the path is derived from this binary's own location, two levels up:
// /build/bench/startup_bench gives /build/tovreld/tovreld.
std::filesystem::path daemon_exe() {
  if (const char* exe = std::getenv("TOVRELD_EXE")) return exe;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tovreld" / "tovreld";
}

// The static makes the directory once per process, so the vault and the children's HOME share one
// root with a random suffix.
std::filesystem::path bench_root() {
  static const std::filesystem::path root = [] {
    auto p = std::filesystem::temp_directory_path() / ("tovrel-startup-bench-" + tovrel::new_uuid_v4_simple().substr(0, 8));
    std::filesystem::create_directories(p / "home");
    return p;
  }();
  return root;
}

// Memories, full-text rows and 384-dimension embeddings, written with plain SQL.
void fill(const tovrel::TovrelStore& store) {
  // All rows go in under one transaction, so a commit is paid once and not 10 000 times; any
  // failure ends the program through fail().
  store.with_connection([](tovrel::sql::Connection& c) {
    auto tx = tovrel::sql::Transaction::begin(c);
    if (!tx) fail(tx.error().to_string());
    auto mem = c.prepare(
        "INSERT INTO tovrels (id, layer, source, privacy_level, content, context, created_at, modified_at, tags, "
        "content_hash) VALUES (?1, 'episodic', 'chat', 'cloud_first', ?2, '{}', ?3, ?3, '[]', ?4)");
    auto fts = c.prepare("INSERT INTO tovrels_fts (rowid, id, content) VALUES (?1, ?2, ?3)");
    auto emb = c.prepare("INSERT INTO tovrel_embeddings (tovrel_id, embedding, created_at) VALUES (?1, ?2, ?3)");
    if (!mem || !fts || !emb) fail("prepare failed");
    // A fixed seed gives the same vectors on every run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> vec(384);
    for (int i = 0; i < kMemories; ++i) {
      std::string id = tovrel::new_tovrel_id();
      std::string content = "memory number " + std::to_string(i) + " about the project, the build and the weather";
      // 10 + i % 50 stays within 10 to 59, so the seconds always have two digits: i = 0 gives :10,
      // i = 49 gives :59, i = 50 gives :10 again.
      std::string when = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "+00:00";
      for (auto& v : vec) v = u(rng);
      auto blob = tovrel::embedding_to_blob(vec);
      mem->reset();
      fts->reset();
      emb->reset();
      // The && chain also fixes the order: last_insert_rowid() is read after the memory row is
      // inserted and before the next insert changes it, so the full-text row gets the rowid of its
      // memory.
      bool ok = mem->bind_text(1, id) && mem->bind_text(2, content) && mem->bind_text(3, when) &&
                mem->bind_text(4, std::to_string(i)) && mem->run() &&
                fts->bind_int64(1, c.last_insert_rowid()) && fts->bind_text(2, id) && fts->bind_text(3, content) &&
                fts->run() && emb->bind_text(1, id) && emb->bind_blob(2, blob) && emb->bind_text(3, when) && emb->run();
      if (!ok) fail("insert failed");
    }
    if (auto done = tx->commit(); !done) fail(done.error().to_string());
  });
}

// Filled on the first call only. The store is local to the lambda and is destroyed when it
// returns, before a daemon is started on the same directory.
std::filesystem::path vault_with_memories() {
  static const std::filesystem::path dir = [] {
    auto d = bench_root() / "vault";
    std::filesystem::create_directories(d);
    auto store = tovrel::open_with_passphrase(d, std::nullopt);
    if (!store) fail(store.error().to_string());
    fill(*store);
    return d;
  }();
  return dir;
}

// The port field is left at zero, so the kernel picks an unused loopback port and getsockname
// reads it back. The socket is closed before returning so that the daemon can bind the number
// itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts exe with its standard output on a pipe; standard error stays that of this program. The
// caller owns the returned pid and read end, and has to reap the one and close the other.
Child spawn(const std::filesystem::path& exe, std::vector<std::string> args) {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy dup2 makes on descriptor 1
  // does not inherit the flag and survives.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) fail("pipe");
  const std::string home = "HOME=" + (bench_root() / "home").string();
  // The child gets just these three variables, so the settings of the user running the benchmark
  // do not reach it.
  std::vector<std::string> env_text = {home, "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string();
  args.insert(args.begin(), exe_text);
  // The pointers are taken after the insert above, which may move the strings. Everything is built
  // before fork, leaving the child only dup2, execve and _exit.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::execve(exe_text.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The parent's write end is closed by now; while it stayed open, a child that died early would
  // never give read_until an end of output.
  return Child{pid, pipefd[0]};
}

// Reads the child's output until `marker` appears (or the output ends); `seen` gets the text.
bool read_until(int fd, const std::string& marker, std::string* seen_out = nullptr) {
  std::string local;
  std::string& seen = seen_out ? *seen_out : local;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of output and a read error both count as marker not found.
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    // Searches all the text so far, not just the last chunk, so a marker split across two reads is
    // still found.
    if (seen.find(marker) != std::string::npos) return true;
  }
}

// Seconds within the day of the log line that contains `marker` ("...T12:34:56.123456Z ...").
double log_time_of(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return 0.0;
  const auto line_start = text.rfind('\n', at);
  // 27 characters cover the timestamp that opens the line, up to its Z.
  const std::string line = text.substr(line_start == std::string::npos ? 0 : line_start + 1, 27);
  const auto t = line.find('T');
  if (t == std::string::npos) return 0.0;
  // Offsets are counted from the T: 12:34:56.123456 gives 12 * 3600 + 34 * 60 + 56.123456 =
  // 45296.123456. A missing marker or T gives 0.0 above.
  return std::stod(line.substr(t + 1, 2)) * 3600 + std::stod(line.substr(t + 4, 2)) * 60 + std::stod(line.substr(t + 7, 9));
}

void BM_StartupToReadyLine(benchmark::State& state) {
  const auto vault = vault_with_memories();
  const auto exe = daemon_exe();
  double after_open = 0.0;
  for (auto _ : state) {
    const std::string bind = "127.0.0.1:" + std::to_string(free_port());
    const auto start = std::chrono::steady_clock::now();
    Child child = spawn(exe, {"--vault", vault.string(), "--bind", bind});
    std::string output;
    const bool ready = read_until(child.out, "daemon ready", &output);
    // The clock stops before the kill and the reaping, so tearing the daemon down is not measured.
    // Both happen before the ready check, so a failed run leaves no child behind.
    const auto end = std::chrono::steady_clock::now();
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.out);
    if (!ready) fail("the daemon did not report ready");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    // The first line after the vault open to the ready line: the daemon's own start-up steps.
    after_open += log_time_of(output, "daemon ready") - log_time_of(output, "Warming QEM");
  }
  // Mean over the iterations, from seconds to milliseconds: 1.5 s summed over 30 runs gives 50.
  state.counters["after_open_ms"] = 1000.0 * after_open / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartupToReadyLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ProcessStartVersion(benchmark::State& state) {
  const auto exe = daemon_exe().parent_path() / "tovrel";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Child child = spawn(exe, {"--version"});
    const bool printed = read_until(child.out, "tovrel ");
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // Taken after waitpid, so unlike the daemon's figure this one includes the process exit. The
    // pipe is closed only afterwards, so the child can finish writing.
    const auto end = std::chrono::steady_clock::now();
    ::close(child.out);
    if (!printed) fail("no version output");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_ProcessStartVersion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
