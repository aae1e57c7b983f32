/*
 * Turns one text into token ids, type ids and an attention mask. encode cuts the text at the raw
 * added tokens, normalizes the stretches between them and cuts those again at the normalized added
 * tokens. What remains is pre-tokenized into words, and each word is split into vocabulary pieces.
 * Truncation works on the joined ids and padding comes last, so padding may lengthen the result
 * beyond the truncation limit.
 */
#include "tovrel-embed/tokenizer.hpp"

#include <algorithm>
#include <optional>

#include "tokenizer_config.hpp"

namespace tovrel::tokenizer {

using namespace detail;

// The encoding of one text with a configuration read from tokenizer.json.
struct Tokenizer::Impl : TokenizerConfig {
  explicit Impl(TokenizerConfig config) : TokenizerConfig(std::move(config)) {}

  struct Piece {
    Text text;
    std::optional<std::uint32_t> id;  // an added token
  };

  // Cuts `s` at the added tokens of `tokens` (leftmost, then longest match).
  static void split_added(const Text& s, const std::vector<AddedToken>& tokens, std::vector<Piece>& out) {
    if (tokens.empty() || s.empty()) {
      out.push_back({s, std::nullopt});
      return;
    }
    // Everything before start_offset has been emitted; i is the scan position and may run ahead of
    // it over plain text.
    std::size_t start_offset = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      const AddedToken* best = nullptr;
      for (const auto& t : tokens) {
        // An empty token would match everywhere, and the size test keeps the comparison inside the
        // text.
        if (t.content.empty() || t.content.size() > s.size() - i) continue;
        // Only a strictly longer token replaces the best one, so of two equal contents the earlier
        // in the list wins.
        if (best && t.content.size() <= best->content.size()) continue;
        if (s.compare(i, t.content.size(), t.content) == 0) best = &t;
      }
      if (!best) {
        ++i;
        continue;
      }
      std::size_t start = i, stop = i + best->content.size();
      // Moves on before the word test, so a rejected match is skipped whole. Its characters stay
      // in the pending plain text because start_offset has not moved.
      i = stop;
      if (best->single_word) {
        const bool start_ok = start == 0 || !is_word_char(s[start - 1]);
        const bool stop_ok = stop == s.size() || !is_word_char(s[stop]);
        if (!start_ok || !stop_ok) continue;
      }
      if (best->lstrip) {
        std::size_t b = start;
        while (b > 0 && utf8::is_white_space(s[b - 1])) --b;
        // Stops at the last emitted piece, so white space already taken by a previous token's
        // rstrip is not emitted twice.
        start = std::max(b, start_offset);
      }
      if (best->rstrip) {
        while (stop < s.size() && utf8::is_white_space(s[stop])) ++stop;
        i = stop;
      }
      if (start > start_offset) out.push_back({s.substr(start_offset, start - start_offset), std::nullopt});
      out.push_back({s.substr(start, stop - start), best->id});
      start_offset = stop;
    }
    if (start_offset < s.size()) out.push_back({s.substr(start_offset), std::nullopt});
  }

  // Splits greedily, taking the longest vocabulary entry at each position; pieces after the first
  // are looked up with the prefix. If "unable" is not an entry but "un" and "##able" are, the word
  // shrinks to "un" and then continues with "##able".
  std::expected<void, std::string> word_piece(const Text& word, std::vector<std::uint32_t>& ids) const {
    auto unk = [&]() -> std::expected<void, std::string> {
      const auto it = vocab.find(unk_token);
      if (it == vocab.end()) return std::unexpected("WordPiece error: Missing [UNK] token from the vocabulary");
      ids.push_back(it->second);
      return {};
    };
    if (word.size() > max_chars) return unk();
    std::string utf8;
    std::vector<std::size_t> at;  // byte offset of each character, plus the end
    at.reserve(word.size() + 1);
    // For "éa" the offsets become 0, 2 and 3, so lowering end by one drops a whole character and
    // never cuts inside its bytes.
    for (char32_t c : word) {
      at.push_back(utf8.size());
      utf8::append(utf8, c);
    }
    at.push_back(utf8.size());
    const std::size_t first = ids.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<std::uint32_t> found;
      while (start < end) {
        candidate.clear();
        if (start > 0) candidate += prefix;
        candidate.append(utf8, at[start], at[end] - at[start]);
        if (const auto it = vocab.find(candidate); it != vocab.end()) {
          found = it->second;
          break;
        }
        --end;
      }
      if (!found) {
        // One part without a match makes the whole word unknown, so the pieces already added for
        // it are taken back and a single unknown id replaces them.
        ids.resize(first);
        return unk();
      }
      ids.push_back(*found);
      start = end;
    }
    return {};
  }

  // Without a pre-tokenizer the whole piece is treated as one word, which max_chars then limits as
  // a whole.
  std::expected<void, std::string> tokenize_text(const Text& piece, std::vector<std::uint32_t>& ids) const {
    std::vector<Text> words{piece};
    if (pre_tokenizer) pre_tokenizer->apply(words);
    for (const auto& w : words) {
      if (w.empty()) continue;
      if (auto ok = word_piece(w, ids); !ok) return ok;
    }
    return {};
  }
};

// The special members are defined here because unique_ptr needs the complete Impl to delete it.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Tokenizer has a null impl_, so encode must not be called on it.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path, fs::Links links) {
  auto text = fs::read_file(path, links);
  if (!text) return std::unexpected(text.error());
  return from_json(*text);
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  auto config = read_tokenizer_config(json_text);
  if (!config) return std::unexpected(config.error());
  return Tokenizer(std::make_unique<Impl>(std::move(*config)));
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text) const {
  const Impl& m = *impl_;
  Encoding enc;
  std::vector<Impl::Piece> raw;
  // Raw tokens are cut out first so that the normalizer never changes their text.
  Impl::split_added(decode_utf8(text), m.raw_tokens, raw);
  for (auto& piece : raw) {
    if (piece.id) {
      enc.ids.push_back(*piece.id);
      continue;
    }
    Text normalized = std::move(piece.text);
    if (m.normalizer) m.normalizer->apply(normalized);
    std::vector<Impl::Piece> pieces;
    Impl::split_added(normalized, m.normalized_tokens, pieces);
    for (const auto& p : pieces) {
      if (p.id) {
        enc.ids.push_back(*p.id);
      } else if (auto ok = m.tokenize_text(p.text, enc.ids); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }

  // The settings are checked only when the text is too long, so OnlySecond is an error just for
  // such texts. With five ids and a limit of three, Right keeps the first three and Left the last
  // three.
  if (m.truncation && enc.ids.size() > m.truncation->max_length) {
    const Truncation& t = *m.truncation;
    if (t.strategy == Truncation::Strategy::OnlySecond)
      return std::unexpected("Truncation error: Second sequence not provided");
    if (t.max_length > 0 && t.stride >= t.max_length)
      return std::unexpected("Truncation error: stride must be smaller than max_length");
    if (t.direction == Direction::Right)
      enc.ids.resize(t.max_length);
    else
      enc.ids.erase(enc.ids.begin(), enc.ids.end() - static_cast<std::ptrdiff_t>(t.max_length));
  }
  enc.type_ids.assign(enc.ids.size(), 0);
  enc.attention_mask.assign(enc.ids.size(), 1);

  if (m.padding) {
    const Padding& p = *m.padding;
    std::size_t target = p.fixed.value_or(enc.ids.size());
    // Rounds up to the next multiple: 13 ids with a multiple of 8 gives 13 + 8 - 5 = 16. A fixed
    // length below the current one adds nothing and cuts nothing.
    if (p.multiple > 0 && target % p.multiple != 0) target += p.multiple - target % p.multiple;
    if (target > enc.ids.size()) {
      const std::size_t extra = target - enc.ids.size();
      // Finds the insertion point separately for each vector, so the three stay aligned index by
      // index.
      const auto at = [&](auto& v) { return p.direction == Direction::Right ? v.end() : v.begin(); };
      enc.ids.insert(at(enc.ids), extra, p.pad_id);
      enc.type_ids.insert(at(enc.type_ids), extra, p.pad_type_id);
      enc.attention_mask.insert(at(enc.attention_mask), extra, 0u);
    }
  }
  return enc;
}

}  // namespace tovrel::tokenizer
