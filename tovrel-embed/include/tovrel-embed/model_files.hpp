#pragma once
// The embedding model's directory and files: where they live under the base directory, their
// download from the model hub when one is missing, and the load of tokenizer, weights and
// encoder configuration into a ready encoder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tovrel-embed/bert.hpp"
#include "tovrel-embed/tokenizer.hpp"

namespace tovrel {

// A loaded sentence model; it always runs on the CPU.
struct LoadedModel {
  bert::Encoder model;
  tokenizer::Tokenizer tokenizer;
};

// The three files of a model directory, in the order they are checked and fetched.
inline constexpr std::string_view kModelFileNames[] = {"config.json", "tokenizer.json", "model.safetensors"};

// <base>/.tovrel/models/<model id>; without a base directory the home directory (HOME, even
// when empty; else HOMEDRIVE followed by HOMEPATH when that is not empty) is the base.
// Fails with "Cannot determine home directory for model cache".
std::expected<std::filesystem::path, std::string> embedding_model_dir(
    const std::optional<std::filesystem::path>& base_dir, std::string_view model_id);

// Finds (downloading all three when any is missing) and loads the model. Each file is read as a
// private file (fs::Links::Refuse): a link, another user's file, one with another name or one
// others can write is refused with an error naming it and what to do. Logs
// "Downloading embedding model", "Failed to download model; embeddings disabled" and
// "Embedding model loaded". Error texts carry the prefixes "Failed to load tokenizer: ",
// "Failed to load model weights: ", "Failed to open config.json: ",
// "Failed to parse config.json: ", "Failed to create BERT model: " or a download error.
std::expected<LoadedModel, std::string> load_embedding_model(const std::optional<std::filesystem::path>& base_dir,
                                                            std::string_view model_id);

// Fetches config.json, tokenizer.json and model.safetensors of the repository at revision
// "main" and puts each into `model_dir` whole (temporary name, then rename). The directory is
// created 0700; a cache file that fails the private-file rule is not copied. The first failure
// ends it; files already placed stay.
std::expected<void, std::string> download_model_files(const std::filesystem::path& model_dir,
                                                      std::string_view model_id);

namespace hub {

// The hub's address: HF_ENDPOINT when set and not empty, else "https://huggingface.co".
std::string endpoint();

// A blocking client of the model hub: GET {endpoint}/{repo}/resolve/{revision}/{file}, with the
// token of <home>/.cache/huggingface/token (read by the rule of every key,
// tovrel-core/credentials.hpp: trimmed, used when not empty) as a bearer token; a token that a
// header cannot carry fails every download, naming the file (a cached file is still served). Its
// redirects may go on to a content-delivery host over https, without the token, never to this
// machine or its network (RedirectReach::PublicHttps of tovrel-core/redirects.hpp). Files land
// in its cache, <home>/.cache/huggingface/hub, which answers later requests for the same file
// without network access. What the client creates there is private (directories 0700, files
// 0600, whatever the umask); a cached file or ref, or a token file, that someone else owns or
// can change is not taken (WARN): the file is fetched again, the token not sent.
class Client {
 public:
  static std::expected<Client, std::string> create();
  std::expected<std::filesystem::path, std::string> get(std::string_view repo, std::string_view revision,
                                                        std::string_view file) const;

 private:
  std::filesystem::path cache_dir_;
  std::string endpoint_;
  std::string token_;
  std::optional<std::string> token_refusal_;
  bool progress_ = false;
};

}  // namespace hub

}  // namespace tovrel
