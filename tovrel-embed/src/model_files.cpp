#include "tovrel-embed/model_files.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "tovrel-core/fs.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/redirects.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/version.hpp"
#include "tovrel-embed/safetensors.hpp"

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

// Copies `from` to `to` through a temporary file beside `to`, flushed to disk and renamed
// over it, so that `to` is only ever absent or whole.
std::expected<void, std::string> copy_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(from.string() + ": " + fs::errno_text(errno));
  const std::filesystem::path tmp = to.string() + temp_suffix();
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* easy = nullptr;
  std::FILE* out = nullptr;
  std::string commit;
  std::string label;
  bool progress = false;
  int last_percent = -1;
};

// True while the reply being read is a redirect, whose body is not the file.
bool reading_redirect(const Transfer& t) {
  long status = 0;
  return curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && is_redirect_status(status);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (reading_redirect(*t)) return size * count;
  return std::fwrite(data, size, count, t->out) * size;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view name = "x-repo-commit:";
  if (t->commit.empty() && line.size() > name.size()) {
    std::string head(line.substr(0, name.size()));
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == name) t->commit = unicode_trim(line.substr(name.size()));
  }
  return size * count;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->progress || total <= 0 || reading_redirect(*t)) return 0;
  const int percent = static_cast<int>(now * 100 / total);
  if (percent == t->last_percent) return 0;
  t->last_percent = percent;
  constexpr int width = 30;
  const int filled = percent * width / 100;
  std::fprintf(stderr, "\r%s [%.*s%*s] %3d%% %.1f/%.1f MB", t->label.c_str(), filled,
               "==============================", width - filled, "", percent, static_cast<double>(now) / 1e6,
               static_cast<double>(total) / 1e6);
  if (percent >= 100) std::fputc('\n', stderr);
  std::fflush(stderr);
  return 0;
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
  if (auto token = fs::read_file(hf / "token")) c.token_ = unicode_trim(*token);
  c.progress_ = ::isatty(STDERR_FILENO) == 1;
  curl_init_once();
  return c;
}

std::expected<std::filesystem::path, std::string> Client::get(std::string_view repo, std::string_view revision,
                                                              std::string_view file) const {
  std::string folder = "models--" + std::string(repo);
  for (std::size_t p = folder.find('/'); p != std::string::npos; p = folder.find('/')) folder.replace(p, 1, "--");
  const std::filesystem::path repo_dir = cache_dir_ / folder;

  // Cached: refs/<revision> names the commit whose snapshot holds the file.
  if (auto ref = fs::read_file(repo_dir / "refs" / std::string(revision))) {
    const std::string commit = unicode_trim(*ref);
    std::error_code ec;
    const auto cached = repo_dir / "snapshots" / commit / std::string(file);
    if (plain_id(commit) && std::filesystem::is_regular_file(cached, ec)) return cached;
  }

  std::error_code ec;
  std::filesystem::create_directories(repo_dir / "snapshots", ec);
  if (ec) return std::unexpected((repo_dir / "snapshots").string() + ": " + ec.message());
  const std::filesystem::path part = repo_dir / (std::string(file) + temp_suffix());
  Transfer t;
  // "x": a new file of that random name or nothing, never one planted there first.
  t.out = std::fopen(part.c_str(), "wbxe");
  if (!t.out) return std::unexpected(part.string() + ": " + fs::errno_text(errno));
  t.label = std::string(file);
  t.progress = progress_;

  const std::string url = endpoint_ + "/" + std::string(repo) + "/resolve/" + std::string(revision) + "/" +
                          std::string(file);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    std::fclose(t.out);
    std::filesystem::remove(part, ec);
    return std::unexpected("cannot create an HTTP client");
  }
  curl_slist* headers = nullptr;
  if (!token_.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
  const std::string agent = std::string("tovrel/") + std::string(kVersion);
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  t.easy = h;
  // Redirects are followed below, under the one rule for every outgoing request.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // No total time limit for a large file, but a stalled transfer ends.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  RedirectChain chain(url, "GET", false);
  CURLcode rc = CURLE_OK;
  std::string refused;
  for (;;) {
    curl_easy_setopt(h, CURLOPT_URL, chain.url().c_str());
    rc = curl_easy_perform(h);
    if (rc != CURLE_OK) break;
    long hop_status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop_status);
    char* location = nullptr;
    const bool located = curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr;
    const auto step = chain.next(hop_status, located ? std::optional<std::string_view>(location) : std::nullopt);
    if (!step) {
      refused = step.error();
      break;
    }
    if (*step == RedirectChain::Step::Final) break;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  const bool flushed = std::fflush(t.out) == 0 && ::fsync(::fileno(t.out)) == 0;
  const bool closed = std::fclose(t.out) == 0;
  if (t.progress && t.last_percent >= 0 && t.last_percent < 100) std::fputc('\n', stderr);

  std::string failure;
  if (!refused.empty())
    failure = refused + " (" + url + ")";
  else if (rc != CURLE_OK)
    failure = "request error: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)) + " (" + url + ")";
  else if (status < 200 || status >= 300)
    failure = "HTTP status " + std::to_string(status) + " for " + url;
  else if (!flushed || !closed)
    failure = part.string() + ": write error";
  if (!failure.empty()) {
    std::filesystem::remove(part, ec);
    return std::unexpected(failure);
  }

  const std::string commit = plain_id(t.commit) ? t.commit : std::string(revision);
  const auto snapshot = repo_dir / "snapshots" / commit;
  std::filesystem::create_directories(snapshot, ec);
  const auto target = snapshot / std::string(file);
  if (ec || ::rename(part.c_str(), target.c_str()) != 0) {
    const std::string why = ec ? ec.message() : fs::errno_text(errno);
    std::filesystem::remove(part, ec);
    return std::unexpected(target.string() + ": " + why);
  }
  // Record which snapshot the revision points at, replacing the ref whole.
  std::filesystem::create_directories(repo_dir / "refs", ec);
  const auto ref = repo_dir / "refs" / std::string(revision);
  // A ref that cannot be written only costs a download next time.
  (void)fs::write_file_atomic(ref, commit, 0644, fs::Links::Refuse);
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
  std::error_code ec;
  std::filesystem::create_directories(model_dir, ec);
  if (ec) return std::unexpected("Failed to create model directory: " + ec.message());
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

  auto tok = tokenizer::Tokenizer::from_file(model_dir / "tokenizer.json");
  if (!tok) return std::unexpected("Failed to load tokenizer: " + tok.error());

  auto mapped = safetensors::MappedFile::open(model_dir / "model.safetensors");
  if (!mapped) return std::unexpected("Failed to load model weights: " + mapped.error());
  auto weights = std::make_shared<safetensors::WeightSource>(std::move(*mapped));

  auto config_text = fs::read_file(model_dir / "config.json");
  if (!config_text) return std::unexpected("Failed to open config.json: " + config_text.error());
  auto config = bert::parse_config(*config_text);
  if (!config) return std::unexpected("Failed to parse config.json: " + config.error());

  auto encoder = bert::Encoder::create(*config, weights);
  if (!encoder) return std::unexpected("Failed to create BERT model: " + encoder.error());

  log::info(kTarget, "Embedding model loaded", {{"model", std::string(model_id)}, {"dims", "384"}});
  return LoadedModel{std::move(*encoder), std::move(*tok)};
}

}  // namespace tovrel
