/*
 * Splits text into ever smaller pieces as a JSON description asks. parse_pre_tokenizer picks a
 * splitter by its type name, fills in its settings and hands it out only when they are valid; a
 * Sequence holds further splitters built the same way. The caller then passes a vector of pieces
 * to apply, which replaces its contents with the finer pieces in text order and leaves the
 * splitter itself unchanged.
 */
#include "tokenizer_pre_tokenizers.hpp"

#include <utility>

namespace tovrel::tokenizer::detail {

namespace {

// split_one appends what it keeps of one piece to out, which may be nothing, so the vector can
// shrink as well as grow. The results go to a second vector because appending to pieces would
// invalidate the reference being read.
template <class F>
void each_piece(std::vector<Text>& pieces, F split_one) {
  std::vector<Text> out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) split_one(p, out);
  pieces.swap(out);
}

struct BertPreTokenizer final : PreTokenizer {
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [](const Text& p, std::vector<Text>& out) {
      // White space goes first and is lost, then each word is cut around its punctuation, which
      // stays. "ab, c!!" gives the words "ab," and "c!!", then "ab", ",", "c", "!", "!".
      std::vector<Text> words;
      split_pieces(p, char_matches(p, utf8::is_white_space), Behavior::Removed, words);
      for (const auto& w : words) split_pieces(w, char_matches(w, is_punctuation), Behavior::Isolated, out);
    });
  }
};

struct WhitespaceSplitPreTokenizer final : PreTokenizer {
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [](const Text& p, std::vector<Text>& out) {
      split_pieces(p, char_matches(p, utf8::is_white_space), Behavior::Removed, out);
    });
  }
};

struct PunctuationPreTokenizer final : PreTokenizer {
  Behavior behavior = Behavior::Isolated;
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [this](const Text& p, std::vector<Text>& out) {
      split_pieces(p, char_matches(p, is_punctuation), behavior, out);
    });
  }
};

struct DigitsPreTokenizer final : PreTokenizer {
  bool individual = false;
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [this](const Text& p, std::vector<Text>& out) {
      // Each digit is a match of its own, so "a12b" gives "a", "1", "2", "b" when individual, and
      // "a", "12", "b" when neighbouring matches are joined.
      split_pieces(p, char_matches(p, is_numeric), individual ? Behavior::Isolated : Behavior::Contiguous, out);
    });
  }
};

struct CharDelimiterPreTokenizer final : PreTokenizer {
  char32_t delimiter = U' ';
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [this](const Text& p, std::vector<Text>& out) {
      split_pieces(p, char_matches(p, [this](char32_t c) { return c == delimiter; }), Behavior::Removed, out);
    });
  }
};

// The pieces of `\w+|[^\w\s]+` with the Unicode (UTS #18) meaning of \w and \s: runs of word
// characters and runs of other characters that are not white space.
bool is_regex_word(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const auto t = u_charType(static_cast<UChar32>(c));
  // Differs from is_word_char both ways: combining marks and the zero-width joiners count here,
  // while superscript two, a number but not a decimal digit, does not.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || t == U_NON_SPACING_MARK ||
         t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_DECIMAL_DIGIT_NUMBER ||
         t == U_CONNECTOR_PUNCTUATION || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
}

struct WhitespacePreTokenizer final : PreTokenizer {
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [](const Text& p, std::vector<Text>& out) {
      std::size_t i = 0;
      while (i < p.size()) {
        // Decides which kind of run starts here; the inner loop extends it while the kind holds.
        // "don't --go" gives "don", "'", "t", "--", "go".
        const bool word = is_regex_word(p[i]);
        if (!word && utf8::is_white_space(p[i])) {
          ++i;
          continue;
        }
        std::size_t j = i + 1;
        while (j < p.size() &&
               (word ? is_regex_word(p[j]) : (!is_regex_word(p[j]) && !utf8::is_white_space(p[j]))))
          ++j;
        out.push_back(p.substr(i, j - i));
        i = j;
      }
    });
  }
};

// Split with a regular expression (Oniguruma syntax).
struct SplitPreTokenizer final : PreTokenizer {
  std::shared_ptr<Regex> regex;
  Behavior behavior = Behavior::Removed;
  bool invert = false;
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [this](const Text& p, std::vector<Text>& out) {
      Spans spans = regex_matches(*regex, p);
      // With Removed, flipping the flags keeps the matches and drops the text between them, so a
      // pattern can describe the pieces rather than the separators.
      if (invert)
        for (auto& sp : spans) sp.match = !sp.match;
      split_pieces(p, std::move(spans), behavior, out);
    });
  }
};

struct SequencePreTokenizer final : PreTokenizer {
  std::vector<PreTokenizerPtr> items;
  void apply(std::vector<Text>& pieces) const override {
    // Order matters: each splitter works on the pieces the one before it left. An empty list
    // changes nothing.
    for (const auto& t : items) t->apply(pieces);
  }
};

}  // namespace

std::expected<PreTokenizerPtr, std::string> parse_pre_tokenizer(const json& v) {
  if (!v.is_object()) return std::unexpected("pre-tokenizer is not an object");
  const std::string type = type_of(v);
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  if (type == "Punctuation") {
    auto t = std::make_unique<PunctuationPreTokenizer>();
    // An absent behavior keeps Isolated, whereas Split below demands one.
    if (const auto b = v.find("behavior"); b != v.end()) {
      auto behavior = parse_behavior(*b);
      if (!behavior) return std::unexpected("pre-tokenizer Punctuation: " + behavior.error());
      t->behavior = *behavior;
    }
    return t;
  }
  if (type == "Digits") {
    auto t = std::make_unique<DigitsPreTokenizer>();
    t->individual = get_bool(v, "individual_digits", false);
    return t;
  }
  if (type == "CharDelimiterSplit") {
    auto t = std::make_unique<CharDelimiterPreTokenizer>();
    const auto d = v.find("delimiter");
    // A missing or non-string delimiter becomes empty text and fails the length check below.
    // Length is counted in code points, so a delimiter of several UTF-8 bytes passes if it decodes
    // to one character.
    const Text delim = (d != v.end() && d->is_string()) ? decode_utf8(d->get<std::string>()) : Text();
    if (delim.size() != 1) return std::unexpected("pre-tokenizer CharDelimiterSplit: delimiter is not one character");
    t->delimiter = delim[0];
    return t;
  }
  if (type == "Split") {
    auto t = std::make_unique<SplitPreTokenizer>();
    auto re = parse_pattern(v, "pre-tokenizer Split");
    if (!re) return std::unexpected(re.error());
    t->regex = *re;
    const auto b = v.find("behavior");
    if (b == v.end()) return std::unexpected("pre-tokenizer Split: missing behavior");
    auto behavior = parse_behavior(*b);
    if (!behavior) return std::unexpected("pre-tokenizer Split: " + behavior.error());
    t->behavior = *behavior;
    t->invert = get_bool(v, "invert", false);
    return t;
  }
  if (type == "Sequence") {
    auto t = std::make_unique<SequencePreTokenizer>();
    const auto items = v.find("pretokenizers");
    if (items == v.end() || !items->is_array())
      return std::unexpected("pre-tokenizer Sequence: missing pretokenizers");
    for (const auto& item : *items) {
      // Items may be sequences themselves. The first bad one fails the whole sequence, and the
      // splitters built so far are freed with t.
      auto sub = parse_pre_tokenizer(item);
      if (!sub) return std::unexpected(sub.error());
      t->items.push_back(std::move(*sub));
    }
    return t;
  }
  return std::unexpected("unsupported pre-tokenizer type \"" + type + "\"");
}

}  // namespace tovrel::tokenizer::detail
