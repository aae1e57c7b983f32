#pragma once
// The reader of a whole tokenizer.json: normalizer, pre-tokenizer, the WordPiece model's
// vocabulary and settings, added tokens, truncation and padding; the post-processor is only
// checked (its special tokens are never added).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer_normalizers.hpp"
#include "tokenizer_pre_tokenizers.hpp"
#include "tokenizer_text.hpp"

namespace tovrel::tokenizer::detail {

struct HashString {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct AddedToken {
  Text content;  // as matched (normalized content for normalized tokens)
  std::uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false;
};

enum class Direction { Left, Right };

struct Truncation {
  std::size_t max_length = 0;
  std::size_t stride = 0;
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond } strategy = Strategy::LongestFirst;
  Direction direction = Direction::Right;
};

struct Padding {
  std::optional<std::size_t> fixed;  // absent: the longest of the batch, for one text its own length
  std::size_t multiple = 0;
  Direction direction = Direction::Right;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

struct TokenizerConfig {
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  std::unordered_map<std::string, std::uint32_t, HashString, std::equal_to<>> vocab;
  std::string unk_token = "[UNK]";
  std::string prefix = "##";
  std::size_t max_chars = 100;
  std::vector<AddedToken> raw_tokens;         // matched on the text as given
  std::vector<AddedToken> normalized_tokens;  // matched after normalization
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

std::expected<TokenizerConfig, std::string> read_tokenizer_config(std::string_view json_text);

}  // namespace tovrel::tokenizer::detail
