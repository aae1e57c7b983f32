#pragma once
// Reader of a tokenizer.json in the published Hugging Face format and the encoding of one
// text with it: added tokens, normalizer, pre-tokenizer, WordPiece model, then truncation and
// padding as the file declares them. The post-processor's special tokens are never added.
//
// Supported components: normalizers BertNormalizer, Lowercase, NFD, NFC, NFKD, NFKC,
// StripAccents, Strip, Replace, Prepend, Sequence; pre-tokenizers BertPreTokenizer,
// Whitespace, WhitespaceSplit, Punctuation, Digits, Split, CharDelimiterSplit, Sequence;
// the WordPiece model; post-processors BertProcessing, RobertaProcessing,
// TemplateProcessing, ByteLevel, Sequence. Any other component is a load error naming it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-core/fs.hpp"

namespace tovrel::tokenizer {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;  // 1 for a token of the text, 0 for padding
};

class Tokenizer {
 public:
  static std::expected<Tokenizer, std::string> from_json(std::string_view json_text);
  // The file is read as fs::read_file reads it: with Links::Refuse, a link is not followed and a
  // file failing the private-file rule is refused (the model files of a vault).
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path,
                                                         fs::Links links = fs::Links::Follow);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Encodes one text (UTF-8; invalid bytes read as U+FFFD) without special tokens.
  std::expected<Encoding, std::string> encode(std::string_view text) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrel::tokenizer
