#include "tovrel-embed/model_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>

#include "tovrel-core/credentials.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/redirects.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/version.hpp"
#include "tovrel-embed/safetensors.hpp"
#include "tovrel-outgoing/http.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kTarget = "quelm_tovrel::embed";
constexpr std::string_view kRevision = "main";

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".tmp-%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// Copies `from` (a file of the hub cache) to `to` through a temporary file beside `to`, flushed
// to disk and renamed over it, so that `to` is only ever absent or whole. The cache follows its
// own links (snapshots name blobs), but the file copied must pass the private-file rule: one that
// someone else owns or can change is not taken into a vault.
std::expected<void, std::string> copy_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto opened = fs::open_private(from, O_RDONLY, 0, fs::Links::Follow);
  if (!opened) return std::unexpected(from.string() + ": " + opened.error().message());
  const int in = *opened;
  const std::filesystem::path tmp = to.string() + temp_suffix();
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(tmp.string() + ": " + fs::errno_text(err));
  }
  auto fail = [&](const std::string& what, int err) -> std::expected<void, std::string> {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return std::unexpected(what + ": " + fs::errno_text(err));
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(from.string(), errno);
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buf.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(tmp.string(), errno);
      }
      done += put;
    }
  }
  if (::fsync(out) != 0) return fail(tmp.string(), errno);
  ::close(in);
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(tmp.string() + ": " + fs::errno_text(err));
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(to.string() + ": " + fs::errno_text(err));
  }
  return {};
}

// A commit id from the hub becomes a directory name in the cache: only plain ids are kept.
bool plain_id(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Writes the file's bytes as they arrive, notes the commit the hub names, and draws the
// progress bar on a terminal.
class FileReceiver final : public outgoing::Receiver {
 public:
  FileReceiver(std::FILE* out, std::string label, bool progress)
      : out_(out), label_(std::move(label)), progress_(progress) {}

  bool on_head(const outgoing::Head& head) override {
    status_ = head.status;
    return true;
  }
  bool on_data(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) == bytes.size()) return true;
    write_failed_ = true;
    return false;
  }
  // The hub names the commit on the reply that resolves the revision, also when that reply is
  // a redirect to the content host.
  void on_header_line(std::string_view line) override {
    if (!commit_.empty()) return;
    if (const auto commit = outgoing::header_value(line, "x-repo-commit")) commit_ = std::string(*commit);
  }
  void on_progress(std::uint64_t received, std::uint64_t expected) override {
    if (!progress_ || expected == 0) return;
    const int percent = static_cast<int>(received * 100 / expected);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    constexpr int width = 30;
    const int filled = percent * width / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%% %.1f/%.1f MB", label_.c_str(), filled,
                 "==============================", width - filled, "", percent, static_cast<double>(received) / 1e6,
                 static_cast<double>(expected) / 1e6);
    if (percent >= 100) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  long status() const { return status_; }
  const std::string& commit() const { return commit_; }
  bool write_failed() const { return write_failed_; }
  // A bar left short of its end gets its line finished.
  void end_progress() const {
    if (progress_ && last_percent_ >= 0 && last_percent_ < 100) std::fputc('\n', stderr);
  }

 private:
  std::FILE* out_;
  std::string label_;
  bool progress_;
  long status_ = 0;
  int last_percent_ = -1;
  std::string commit_;
  bool write_failed_ = false;
};

std::string download_failure(const outgoing::Fault& fault, bool write_failed, const std::filesystem::path& part,
                             const std::string& url) {
  using Kind = outgoing::Fault::Kind;
  if (fault.kind == Kind::Stopped && write_failed) return part.string() + ": write error";
  if (fault.kind == Kind::Unavailable) return fault.text;
  if (fault.kind == Kind::Transport) return "request error: " + fault.reason() + " (" + url + ")";
  return fault.text + " (" + url + ")";
}

// The cached file of the snapshot that the revision's ref names. The cache may be older than
// this program, or shared with other software: an entry that someone else owns or can change
// is not taken, and the file is fetched again in its place.
std::optional<std::filesystem::path> cached_file(const std::filesystem::path& repo_dir,
                                                 const std::filesystem::path& ref_path, std::string_view file) {
  std::error_code untrusted;
  std::filesystem::path untrusted_path;
  if (auto ref = fs::read_file_ec(ref_path, fs::Links::Refuse)) {
    const std::string commit = unicode_trim(*ref);
    const auto cached = repo_dir / "snapshots" / commit / std::string(file);
    if (plain_id(commit)) {
      if (auto opened = fs::open_private(cached, O_RDONLY, 0, fs::Links::Follow)) {
        ::close(*opened);
        return cached;
      } else if (fs::is_untrusted_file(opened.error())) {
        untrusted = opened.error();
        untrusted_path = cached;
      }
    }
  } else if (fs::is_untrusted_file(ref.error())) {
    untrusted = ref.error();
    untrusted_path = ref_path;
  }
  if (untrusted) {
    log::warn(kTarget, "model hub cache entry refused; fetching the file again",
              {{"error", untrusted_path.string() + ": " + untrusted.message()}});
  }
  return std::nullopt;
}

// Fetches the request's reply into `part`, a new file of the user's own, flushed to disk; the
// commit that the hub named (possibly none), or why not, and then `part` is gone.
std::expected<std::string, std::string> download(const outgoing::Request& request, const std::filesystem::path& part,
                                                 std::string_view label, bool progress) {
  // A new file of that random name or nothing, never one planted there first.
  const int part_fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (part_fd < 0) return std::unexpected(part.string() + ": " + fs::errno_text(errno));
  std::FILE* out = ::fdopen(part_fd, "wb");
  if (!out) {
    const int err = errno;
    ::close(part_fd);
    ::unlink(part.c_str());
    return std::unexpected(part.string() + ": " + fs::errno_text(err));
  }
  FileReceiver receiver(out, std::string(label), progress);
  const auto fault = outgoing::Client().perform(request, receiver);
  const bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  const bool closed = std::fclose(out) == 0;
  receiver.end_progress();

  std::string failure;
  if (fault) failure = download_failure(*fault, receiver.write_failed(), part, request.url);
  else if (const long status = receiver.status(); status < 200 || status >= 300)
    failure = "HTTP status " + std::to_string(status) + " for " + request.url;
  else if (!flushed || !closed)
    failure = part.string() + ": write error";
  if (!failure.empty()) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return std::unexpected(failure);
  }
  return receiver.commit();
}

}  // namespace

namespace hub {

std::string endpoint() {
  const char* env = std::getenv("HF_ENDPOINT");
  std::string e = (env && *env) ? env : "https://huggingface.co";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

std::expected<Client, std::string> Client::create() {
  // The user's profile folder is HOME here.
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected("cannot determine the home directory for the hub cache");
  Client c;
  const std::filesystem::path hf = std::filesystem::path(home) / ".cache" / "huggingface";
  c.cache_dir_ = hf / "hub";
  c.endpoint_ = endpoint();
  // A token someone else could have written is not sent on the user's behalf.
  if (auto token = fs::read_file_ec(hf / "token", fs::Links::Refuse)) {
    auto read = read_credential(*token, "the model hub token in " + (hf / "token").string());
    if (read) {
      c.token_ = std::move(*read);
    } else {
      c.token_refusal_ = std::move(read.error());
    }
  } else if (fs::is_untrusted_file(token.error())) {
    log::warn(kTarget, "model hub token refused; downloading without it",
              {{"error", (hf / "token").string() + ": " + token.error().message()}});
  }
  c.progress_ = ::isatty(STDERR_FILENO) == 1;
  return c;
}

std::expected<std::filesystem::path, std::string> Client::get(std::string_view repo, std::string_view revision,
                                                              std::string_view file) const {
  std::string folder = "models--" + std::string(repo);
  for (std::size_t p = folder.find('/'); p != std::string::npos; p = folder.find('/')) folder.replace(p, 1, "--");
  const std::filesystem::path repo_dir = cache_dir_ / folder;

  // Cached: refs/<revision> names the commit whose snapshot holds the file.
  const std::filesystem::path ref_path = repo_dir / "refs" / std::string(revision);
  if (auto cached = cached_file(repo_dir, ref_path, file)) return *cached;

  // The cache is the user's own: directories 0700 and files 0600, whatever the umask.
  if (auto made = fs::create_directories_ec(repo_dir / "snapshots", 0700); !made) {
    return std::unexpected((repo_dir / "snapshots").string() + ": " + made.error().message());
  }
  if (token_refusal_) return std::unexpected(*token_refusal_);
  outgoing::Request request;
  request.url = endpoint_ + "/" + std::string(repo) + "/resolve/" + std::string(revision) + "/" + std::string(file);
  if (!token_.empty()) request.authorization = "Bearer " + token_;
  // The hub may hand a file to a content-delivery host; the token is the hub's alone.
  request.redirects = RedirectReach::PublicHttps;
  request.user_agent = std::string("tovrel/") + std::string(kVersion);
  request.connect_timeout = std::chrono::seconds(30);
  // No total time limit for a large file, but a stalled transfer ends.
  request.stall_timeout = std::chrono::seconds(60);
  const std::filesystem::path part = repo_dir / (std::string(file) + temp_suffix());
  const auto named = download(request, part, file, progress_);
  if (!named) return std::unexpected(named.error());

  const std::string commit = plain_id(*named) ? *named : std::string(revision);
  const auto snapshot = repo_dir / "snapshots" / commit;
  auto made = fs::create_directories_ec(snapshot, 0700);
  const auto target = snapshot / std::string(file);
  if (!made || ::rename(part.c_str(), target.c_str()) != 0) {
    const std::string why = !made ? made.error().message() : fs::errno_text(errno);
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return std::unexpected(target.string() + ": " + why);
  }
  // Record which snapshot the revision points at, replacing the ref whole. A ref that cannot be
  // written only costs a download next time.
  (void)fs::create_directories_ec(repo_dir / "refs", 0700);
  (void)fs::write_file_atomic(ref_path, commit, 0600, fs::Links::Refuse);
  return target;
}

}  // namespace hub

std::expected<std::filesystem::path, std::string> embedding_model_dir(
    const std::optional<std::filesystem::path>& base_dir, std::string_view model_id) {
  std::filesystem::path base;
  if (base_dir) {
    base = *base_dir;
  } else if (const char* home = std::getenv("HOME")) {
    base = home;
  } else {
    const char* drive = std::getenv("HOMEDRIVE");
    const char* path = std::getenv("HOMEPATH");
    if (!drive || !path || std::string(drive) + path == "")
      return std::unexpected("Cannot determine home directory for model cache");
    base = std::string(drive) + path;
  }
  return base / ".tovrel" / "models" / std::filesystem::path(std::string(model_id));
}

std::expected<void, std::string> download_model_files(const std::filesystem::path& model_dir,
                                                      std::string_view model_id) {
  if (auto made = fs::create_directories_ec(model_dir, 0700); !made) {
    return std::unexpected("Failed to create model directory: " + made.error().message());
  }
  auto client = hub::Client::create();
  if (!client) return std::unexpected("Failed to create HuggingFace API client: " + client.error());
  for (const std::string_view name : kModelFileNames) {
    auto fetched = client->get(model_id, kRevision, name);
    if (!fetched) return std::unexpected("Failed to download " + std::string(name) + ": " + fetched.error());
    if (auto copied = copy_whole(*fetched, model_dir / std::string(name)); !copied)
      return std::unexpected("Failed to copy " + std::string(name) + ": " + copied.error());
  }
  log::info(kTarget, "Model files downloaded successfully", {{"model_dir", model_dir.string()}});
  return {};
}

std::expected<LoadedModel, std::string> load_embedding_model(const std::optional<std::filesystem::path>& base_dir,
                                                            std::string_view model_id) {
  auto dir = embedding_model_dir(base_dir, model_id);
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path& model_dir = *dir;

  bool missing = false;
  for (const std::string_view name : kModelFileNames) {
    std::error_code ec;
    // Anything found at the path counts, even a broken link or a directory.
    if (!std::filesystem::exists(std::filesystem::symlink_status(model_dir / std::string(name), ec))) missing = true;
  }
  if (missing) {
    log::info(kTarget, "Downloading embedding model",
              {{"model_dir", model_dir.string()}, {"model", std::string(model_id)}});
    if (auto done = download_model_files(model_dir, model_id); !done) {
      log::warn(kTarget, "Failed to download model; embeddings disabled", {{"error", done.error()}});
      return std::unexpected(done.error());
    }
  }

  // The vault's copies are trusted only when they are the user's own (fs::check_private_file): a
  // tokenizer or weights someone else placed would decide what every memory's vector says.
  auto tok = tokenizer::Tokenizer::from_file(model_dir / "tokenizer.json", fs::Links::Refuse);
  if (!tok) return std::unexpected("Failed to load tokenizer: " + tok.error());

  auto mapped = safetensors::MappedFile::open(model_dir / "model.safetensors", fs::Links::Refuse);
  if (!mapped) return std::unexpected("Failed to load model weights: " + mapped.error());
  auto weights = std::make_shared<safetensors::WeightSource>(std::move(*mapped));

  auto config_text = fs::read_file(model_dir / "config.json", fs::Links::Refuse);
  if (!config_text) return std::unexpected("Failed to open config.json: " + config_text.error());
  auto config = bert::parse_config(*config_text);
  if (!config) return std::unexpected("Failed to parse config.json: " + config.error());

  auto encoder = bert::Encoder::create(*config, weights);
  if (!encoder) return std::unexpected("Failed to create BERT model: " + encoder.error());

  log::info(kTarget, "Embedding model loaded", {{"model", std::string(model_id)}, {"dims", "384"}});
  return LoadedModel{std::move(*encoder), std::move(*tok)};
}

}  // namespace tovrel
