#pragma once
// The pre-tokenizers of tokenizer.json: BertPreTokenizer, Whitespace, WhitespaceSplit,
// Punctuation, Digits, Split, CharDelimiterSplit and Sequence, each built from its JSON object.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tokenizer_text.hpp"

namespace tovrel::tokenizer::detail {

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  // Splits every piece further; pieces that come out empty are dropped.
  virtual void apply(std::vector<Text>& pieces) const = 0;
};
using PreTokenizerPtr = std::unique_ptr<PreTokenizer>;

// The pre-tokenizer a "pre_tokenizer" member describes; an unknown type is an error naming it.
std::expected<PreTokenizerPtr, std::string> parse_pre_tokenizer(const json& v);

}  // namespace tovrel::tokenizer::detail
