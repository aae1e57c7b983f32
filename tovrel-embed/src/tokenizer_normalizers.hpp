#pragma once
// The normalizers of tokenizer.json: BertNormalizer, Lowercase, NFD, NFC, NFKD, NFKC,
// StripAccents, Strip, Replace, Prepend and Sequence, each built from its JSON object.
#include <expected>
#include <memory>
#include <string>

#include "tokenizer_text.hpp"

namespace tovrel::tokenizer::detail {

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual void apply(Text& s) const = 0;
};
using NormalizerPtr = std::unique_ptr<Normalizer>;

// The normalizer a "normalizer" member describes; an unknown type is an error naming it.
std::expected<NormalizerPtr, std::string> parse_normalizer(const json& v);

}  // namespace tovrel::tokenizer::detail
