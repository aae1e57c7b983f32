/*
 * Turns one text into WordPiece token ids, with the rules loaded from a tokenizer JSON document.
 * Loading builds a normalizer, a pre-tokenizer, a vocabulary and lists of added tokens into one
 * Impl, and stops with an error string at the first setting it does not support. Encoding decodes
 * UTF-8 to code points, cuts out raw added tokens, normalizes what is left, cuts out normalized
 * added tokens, splits the rest into words and looks up their subwords. Truncation runs next and
 * padding last, so type ids and mask match the final id count. No special tokens are inserted
 * around the text.
 */
#include "tovrel-format/tokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

// Oniguruma would otherwise define a UChar macro that clashes with ICU's type.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tovrel::tokenizer {

namespace {

using json = nlohmann::json;
using Text = std::u32string;

// ---- UTF-8 ------------------------------------------------------------------

Text decode_utf8(std::string_view s) {
  // Malformed input never fails. A byte that cannot start a valid sequence becomes U+FFFD and the
  // scan moves on by one byte only, so the bytes after it get their own chance. The truncated pair
  // E2 82 therefore gives two U+FFFD, one for each byte.
  Text out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // Smallest code point that needs a sequence of this length. Anything below it is an overlong
    // form, such as C0 80 for zero, and is rejected after the loop.
    char32_t min = 0;
    if ((b0 & 0xe0) == 0xc0) {
      len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
      len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A continuation byte or an invalid lead byte leaves len at 0 and fails here. The length test
    // also keeps the loop below from reading past the end of the view.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Surrogates and values above U+10FFFF are not valid in UTF-8 even when the bit pattern fits,
    // so they are replaced like any other bad byte.
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0xfffd);
      ++i;
    }
  }
  return out;
}

// Expects a valid code point, since nothing is checked here. The lead byte carries the high bits
// and each following byte six more: U+00E9 gives 0xc0 | 3 and 0x80 | 0x29, which is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// ---- character classes (Unicode general categories and properties) ------------

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Covers every printable ASCII character that is not a letter, digit or space. That includes
// symbols such as $, + and <, which Unicode does not class as punctuation, so is_punctuation needs
// this test next to the category test.
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

bool is_unicode_punctuation(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) { return is_ascii_punctuation(c) || is_unicode_punctuation(c); }

// General category C: control, format, unassigned, private use, surrogate.
bool is_other(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_mark(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Tests ideograph blocks only. Hiragana, Katakana and Hangul lie outside these ranges, so such
// text is not broken into single characters by BertNormalizer.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Full lowercase mapping of each character on its own (no context such as final sigma).
void lowercase(Text& s) {
  // The result is built separately because a mapping can be longer than its source: U+0130 becomes
  // "i" followed by U+0307, so one character turns into two.
  Text out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back((c >= 'A' && c <= 'Z') ? c + 32 : c);
      continue;
    }
    UChar src[2];
    int32_t src_len = 0;
    // ICU maps UTF-16, so a character above U+FFFF goes in as a surrogate pair. U16_NEXT below
    // joins pairs again on the way out.
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &err);
    // A character that cannot be mapped is kept as it is, so lowercasing never loses text.
    if (U_FAILURE(err)) {
      out.push_back(c);
      continue;
    }
    for (int32_t i = 0; i < n;) {
      UChar32 cp;
      U16_NEXT(dst, i, n, cp);
      out.push_back(static_cast<char32_t>(cp));
    }
  }
  s.swap(out);
}

enum class NormalForm { NFC, NFD, NFKC, NFKD };

// Replaces s only after every ICU step has succeeded. On any failure the text stays as it was and
// the caller is not told. The normalizer instances belong to ICU and must not be deleted here.
void normalize_form(Text& s, NormalForm form) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::NFC: n = icu::Normalizer2::getNFCInstance(err); break;
    case NormalForm::NFD: n = icu::Normalizer2::getNFDInstance(err); break;
    case NormalForm::NFKC: n = icu::Normalizer2::getNFKCInstance(err); break;
    case NormalForm::NFKD: n = icu::Normalizer2::getNFKDInstance(err); break;
  }
  if (U_FAILURE(err) || !n) return;
  const auto src = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                                 static_cast<int32_t>(s.size()));
  const icu::UnicodeString dst = n->normalize(src, err);
  if (U_FAILURE(err)) return;
  // Sized in code points, not UTF-16 units, so it holds the result exactly. ICU reports the lack
  // of room for a terminating NUL as a warning, which U_FAILURE does not count as an error.
  Text out(static_cast<std::size_t>(dst.countChar32()), U'\0');
  UErrorCode err2 = U_ZERO_ERROR;
  const int32_t written = dst.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), err2);
  if (U_FAILURE(err2)) return;
  out.resize(static_cast<std::size_t>(written));
  s.swap(out);
}

// ---- regular expressions (Oniguruma, on UTF-32 text) -------------------------

class Regex {
 public:
  // Compiles a UTF-32 pattern for the find_all searches. Oniguruma takes byte pointers, so each
  // character counts as four bytes here and in find_all. The encoding is fixed to little-endian,
  // so the in-memory char32_t layout must be little-endian too.
  static std::expected<std::shared_ptr<Regex>, std::string> compile(const Text& pattern) {
    static std::once_flag init;
    // The library is set up once per process, and call_once keeps parallel first calls from
    // racing.
    std::call_once(init, [] {
      OnigEncoding encs[] = {ONIG_ENCODING_UTF32_LE};
      onig_initialize(encs, 1);
    });
    // The constructor is private, which rules out std::make_shared. Ownership is shared, and the
    // destructor frees the compiled pattern when the last holder goes away.
    auto r = std::shared_ptr<Regex>(new Regex());
    OnigErrorInfo info;
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig_new(&r->re_, begin, begin + pattern.size() * 4, ONIG_OPTION_NONE, ONIG_ENCODING_UTF32_LE,
                            ONIG_SYNTAX_RUBY, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(buf, rc, &info);
      // Clears the handle so that the destructor does not call onig_free after a failed compile.
      r->re_ = nullptr;
      return std::unexpected(std::string(reinterpret_cast<const char*>(buf)));
    }
    return r;
  }
  ~Regex() {
    if (re_) onig_free(re_);
  }

  // Successive non-overlapping matches (in characters); an empty match right where the
  // previous match ended is skipped.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(const Text& text) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    OnigRegion* region = onig_region_new();
    const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = str + text.size() * 4;
    std::size_t last_end = 0;
    std::optional<std::size_t> last_match_end;
    // The bound is inclusive so that an empty match at the very end can be found. For a* on "baa"
    // the first search gives (0,0). The next finds the same empty match and only steps forward,
    // then (1,3) is found, and the empty match at 3 is skipped because the previous match ended
    // there.
    while (last_end <= text.size()) {
      onig_region_clear(region);
      // The whole text is passed along with the start position, so anchors and look-behind still
      // see the characters before last_end. Searching a substring instead would change what they
      // match.
      const int rc = onig_search(re_, str, end, str + last_end * 4, end, region, ONIG_OPTION_NONE);
      // A plain mismatch and a search error are both negative, and both end the loop with the
      // matches found so far.
      if (rc < 0) break;
      const auto s = static_cast<std::size_t>(region->beg[0]) / 4;
      const auto e = static_cast<std::size_t>(region->end[0]) / 4;
      if (s == e && last_match_end && *last_match_end == e) {
        last_end += 1;
        continue;
      }
      last_end = e;
      last_match_end = e;
      out.emplace_back(s, e);
      if (s == e && e == text.size()) break;
    }
    onig_region_free(region, 1);
    return out;
  }

 private:
  Regex() = default;
  regex_t* re_ = nullptr;
};

// A literal text as a pattern that matches it exactly.
Text escape_regex(const Text& s) {
  Text out;
  for (char32_t c : s) {
    // Letters and digits stay bare because a backslash would give some of them a meaning, as in \d
    // or \w. The text "a.b" becomes a\.b, in which the dot matches only a dot.
    if (c < 0x80 && is_ascii_punctuation(c)) out.push_back(U'\\');
    out.push_back(c);
  }
  return out;
}

// ---- splitting with the delimiter behaviours --------------------------------

struct Span {
  std::size_t begin, end;
  bool match;
};
using Spans = std::vector<Span>;

template <class Pred>
Spans char_matches(const Text& s, Pred pred) {
  // The spans cover the text from start to end, in order and without gaps. Each matching character
  // gets a span of its own, while the text between is kept in one run. "a--b" split on "-" gives
  // (0,1), (1,2), (2,3) and (3,4), the middle two flagged as matches.
  Spans out;
  if (s.empty()) return {{0, 0, false}};
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (pred(s[i])) {
      if (last < i) out.push_back({last, i, false});
      out.push_back({i, i + 1, true});
      last = i + 1;
    }
  }
  if (last < s.size()) out.push_back({last, s.size(), false});
  return out;
}

// Gives the same gapless cover as char_matches, except that a match span can be longer than one
// character, or empty for a zero-width match. On empty text the pattern is not tried at all, and
// one empty unmatched span comes back.
Spans regex_matches(const Regex& re, const Text& s) {
  if (s.empty()) return {{0, 0, false}};
  Spans out;
  std::size_t prev = 0;
  for (const auto& [b, e] : re.find_all(s)) {
    if (prev != b) out.push_back({prev, b, false});
    out.push_back({b, e, true});
    prev = e;
  }
  if (prev != s.size()) out.push_back({prev, s.size(), false});
  return out;
}

// How delimiters are treated, shown for "a--b" with "-" as the delimiter. Removed gives a, b.
// Isolated gives a, -, -, b. MergedWithPrevious gives a-, -, b. MergedWithNext gives a, -, -b.
// Contiguous gives a, --, b.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

std::expected<Behavior, std::string> parse_behavior(const json& v) {
  // A value that is not a string ends in the same error as an unknown name.
  const std::string b = v.is_string() ? v.get<std::string>() : "";
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  return std::unexpected("unknown split behavior \"" + b + "\"");
}

// Applies a behaviour to the match spans of `s` and appends the non-empty pieces kept.
void split_pieces(const Text& s, Spans spans, Behavior behavior, std::vector<Text>& out) {
  // (begin, end, remove)
  Spans pieces;
  // Removed alone keeps the match flags, so the final loop drops the delimiters. The other
  // branches store false for each piece, so only empty pieces are lost there.
  switch (behavior) {
    case Behavior::Isolated:
      for (auto& sp : spans) pieces.push_back({sp.begin, sp.end, false});
      break;
    case Behavior::Removed:
      pieces = spans;
      break;
    case Behavior::Contiguous: {
      std::optional<bool> prev;
      for (auto& sp : spans) {
        if (prev && *prev == sp.match && !pieces.empty())
          pieces.back().end = sp.end;
        else
          pieces.push_back({sp.begin, sp.end, false});
        prev = sp.match;
      }
      break;
    }
    case Behavior::MergedWithPrevious: {
      bool prev = false;
      for (auto& sp : spans) {
        // Only the first delimiter of a run is joined to the text before it. The prev flag makes a
        // second one start a piece of its own, which is why "a--b" gives "a-" and "-" and not
        // "a--".
        if (sp.match && !prev && !pieces.empty())
          pieces.back().end = sp.end;
        else
          pieces.push_back({sp.begin, sp.end, false});
        prev = sp.match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool prev = false;
      // Walks backwards so that the delimiter nearest the following text is the one that joins it.
      // The pieces are collected last to first and have to be reversed afterwards.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !prev && !pieces.empty())
          pieces.back().begin = it->begin;
        else
          pieces.push_back({it->begin, it->end, false});
        prev = it->match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    }
  }
  for (const auto& p : pieces)
    if (!p.match && p.end > p.begin) out.push_back(s.substr(p.begin, p.end - p.begin));
}

// ---- normalizers ---------------------------------------------------------------

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual void apply(Text& s) const = 0;
};
using NormalizerPtr = std::unique_ptr<Normalizer>;

// The steps run in a fixed order: cleaning, spacing of ideographs, accent removal, lowercasing.
// Removing accents before lowercasing matters for U+0130: NFD splits off its dot, the dot is
// erased, and a plain "I" is left to lowercase to "i".
struct BertNormalizer final : Normalizer {
  bool clean_text = true, chinese = true, strip_accents = true, lower = true;
  void apply(Text& s) const override {
    if (clean_text) {
      Text out;
      out.reserve(s.size());
      for (char32_t c : s) {
        if (c == 0 || c == 0xfffd) continue;
        // Tab, line feed and carriage return are control characters too, so they are exempted here
        // and turned into spaces below. Other controls, such as vertical tab, are deleted and do
        // not separate words.
        if (c != '\t' && c != '\n' && c != '\r' && is_other(c)) continue;
        out.push_back((c == '\t' || c == '\n' || c == '\r' || is_whitespace(c)) ? U' ' : c);
      }
      s.swap(out);
    }
    if (chinese) {
      Text out;
      out.reserve(s.size());
      for (char32_t c : s) {
        if (is_chinese_char(c)) {
          // Spaces on both sides let a later white space split make each ideograph a word of its
          // own. Two in a row end up with two spaces between them, which that split drops.
          out.push_back(U' ');
          out.push_back(c);
          out.push_back(U' ');
        } else {
          out.push_back(c);
        }
      }
      s.swap(out);
    }
    if (strip_accents) {
      // NFD separates a base letter from its accent, so U+00E9 becomes "e" and U+0301 and the mark
      // can be erased. The text is not composed again afterwards, so anything else NFD took apart
      // stays apart.
      normalize_form(s, NormalForm::NFD);
      std::erase_if(s, is_nonspacing_mark);
    }
    if (lower) lowercase(s);
  }
};

struct LowercaseNormalizer final : Normalizer {
  void apply(Text& s) const override { lowercase(s); }
};

struct FormNormalizer final : Normalizer {
  NormalForm form;
  explicit FormNormalizer(NormalForm f) : form(f) {}
  void apply(Text& s) const override { normalize_form(s, form); }
};

struct StripAccentsNormalizer final : Normalizer {
  // Removes marks that stand as separate characters and does not decompose anything itself. A
  // precomposed U+00E9 passes through unchanged unless an NFD or NFKD step came earlier in the
  // sequence. Spacing and enclosing marks go as well, unlike in BertNormalizer.
  void apply(Text& s) const override { std::erase_if(s, is_mark); }
};

struct StripNormalizer final : Normalizer {
  bool left = true, right = true;
  void apply(Text& s) const override {
    std::size_t b = 0, e = s.size();
    if (left)
      while (b < e && is_whitespace(s[b])) ++b;
    if (right)
      while (e > b && is_whitespace(s[e - 1])) --e;
    // The right-hand scan stops at b, so text made only of white space gives an empty range and
    // becomes empty.
    s = s.substr(b, e - b);
  }
};

// Puts the same fixed content in place of each match. The content is copied literally, so group
// references in it have no effect, and empty text stays empty even if the pattern could match
// nothing.
struct ReplaceNormalizer final : Normalizer {
  std::shared_ptr<Regex> regex;
  Text content;
  void apply(Text& s) const override {
    Text out;
    for (const auto& sp : regex_matches(*regex, s)) {
      if (sp.match)
        out += content;
      else
        out.append(s, sp.begin, sp.end - sp.begin);
    }
    s.swap(out);
  }
};

struct PrependNormalizer final : Normalizer {
  Text prefix;
  void apply(Text& s) const override {
    // Empty text is left empty, so the prefix never becomes a token by itself.
    if (!s.empty()) s.insert(0, prefix);
  }
};

struct SequenceNormalizer final : Normalizer {
  std::vector<NormalizerPtr> items;
  void apply(Text& s) const override {
    for (const auto& n : items) n->apply(s);
  }
};

// ---- pre-tokenizers ----------------------------------------------------------------

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  // Splits every piece further; pieces that come out empty are dropped.
  virtual void apply(std::vector<Text>& pieces) const = 0;
};
using PreTokenizerPtr = std::unique_ptr<PreTokenizer>;

template <class F>
void each_piece(std::vector<Text>& pieces, F split_one) {
  // The new list is filled while the old one is still being read, and swapped in at the end. Each
  // callback may append any number of pieces, including none, and the order of the text is kept.
  std::vector<Text> out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) split_one(p, out);
  pieces.swap(out);
}

// White space separates and disappears first, then each punctuation character becomes a piece of
// its own. "don't stop!" gives don, ', t, stop and !.
struct BertPreTokenizer final : PreTokenizer {
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [](const Text& p, std::vector<Text>& out) {
      std::vector<Text> words;
      split_pieces(p, char_matches(p, is_whitespace), Behavior::Removed, words);
      for (const auto& w : words) split_pieces(w, char_matches(w, is_punctuation), Behavior::Isolated, out);
    });
  }
};

struct WhitespaceSplitPreTokenizer final : PreTokenizer {
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [](const Text& p, std::vector<Text>& out) {
      split_pieces(p, char_matches(p, is_whitespace), Behavior::Removed, out);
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

// Separates numbers from other text without losing characters. "ab123" gives ab and 123, or ab, 1,
// 2 and 3 when individual is set.
struct DigitsPreTokenizer final : PreTokenizer {
  bool individual = false;
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [this](const Text& p, std::vector<Text>& out) {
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
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || t == U_NON_SPACING_MARK ||
         t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_DECIMAL_DIGIT_NUMBER ||
         t == U_CONNECTOR_PUNCTUATION || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
}

struct WhitespacePreTokenizer final : PreTokenizer {
  void apply(std::vector<Text>& pieces) const override {
    each_piece(pieces, [](const Text& p, std::vector<Text>& out) {
      std::size_t i = 0;
      while (i < p.size()) {
        // The first character decides which kind of run this is, and the run ends where that kind
        // ends. "a_b+=c d" gives a_b, +=, c and d.
        const bool word = is_regex_word(p[i]);
        if (!word && is_whitespace(p[i])) {
          ++i;
          continue;
        }
        std::size_t j = i + 1;
        while (j < p.size() && (word ? is_regex_word(p[j]) : (!is_regex_word(p[j]) && !is_whitespace(p[j])))) ++j;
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
      // Inverting makes the matches the text to keep and the gaps between them the delimiters.
      // With \w+ and Removed, "a, b" then gives a and b, because the comma and space are what gets
      // dropped.
      if (invert)
        for (auto& sp : spans) sp.match = !sp.match;
      split_pieces(p, std::move(spans), behavior, out);
    });
  }
};

struct SequencePreTokenizer final : PreTokenizer {
  std::vector<PreTokenizerPtr> items;
  void apply(std::vector<Text>& pieces) const override {
    // Each step splits the pieces left by the step before it, so the order of the items matters.
    for (const auto& t : items) t->apply(pieces);
  }
};

// ---- JSON reading ------------------------------------------------------------------

std::string type_of(const json& v) {
  const auto it = v.find("type");
  return (it != v.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A missing key, a null and a value of another type all count as not set and give the fallback.
bool get_bool(const json& v, const char* key, bool fallback) {
  const auto it = v.find(key);
  return (it != v.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

// A "String" pattern is escaped so that it matches only itself, and a "Regex" pattern is compiled
// as written. If both are present, "String" wins. The owner text only labels the error messages.
std::expected<std::shared_ptr<Regex>, std::string> parse_pattern(const json& v, const std::string& owner) {
  const auto it = v.find("pattern");
  if (it == v.end() || !it->is_object()) return std::unexpected(owner + ": missing pattern");
  Text pattern;
  if (const auto s = it->find("String"); s != it->end() && s->is_string()) {
    pattern = escape_regex(decode_utf8(s->get<std::string>()));
  } else if (const auto r = it->find("Regex"); r != it->end() && r->is_string()) {
    pattern = decode_utf8(r->get<std::string>());
  } else {
    return std::unexpected(owner + ": pattern is neither String nor Regex");
  }
  auto re = Regex::compile(pattern);
  if (!re) return std::unexpected(owner + ": invalid regex: " + re.error());
  return *re;
}

// Builds a normalizer tree from its JSON description and calls itself for the items of a Sequence.
// An unknown type is an error rather than a skipped step, since leaving a step out would silently
// change the ids.
std::expected<NormalizerPtr, std::string> parse_normalizer(const json& v) {
  if (!v.is_object()) return std::unexpected("normalizer is not an object");
  const std::string type = type_of(v);
  if (type == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    n->clean_text = get_bool(v, "clean_text", true);
    n->chinese = get_bool(v, "handle_chinese_chars", true);
    n->lower = get_bool(v, "lowercase", true);
    // Must come after the lowercase setting is read, because that is its default. A strip_accents
    // of null or a missing one therefore follows lowercase.
    n->strip_accents = get_bool(v, "strip_accents", n->lower);
    return n;
  }
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "NFC") return std::make_unique<FormNormalizer>(NormalForm::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(NormalForm::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(NormalForm::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(NormalForm::NFKD);
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Strip") {
    auto n = std::make_unique<StripNormalizer>();
    n->left = get_bool(v, "strip_left", true);
    n->right = get_bool(v, "strip_right", true);
    return n;
  }
  if (type == "Replace") {
    auto n = std::make_unique<ReplaceNormalizer>();
    auto re = parse_pattern(v, "normalizer Replace");
    if (!re) return std::unexpected(re.error());
    n->regex = *re;
    const auto c = v.find("content");
    if (c == v.end() || !c->is_string()) return std::unexpected("normalizer Replace: missing content");
    n->content = decode_utf8(c->get<std::string>());
    return n;
  }
  if (type == "Prepend") {
    auto n = std::make_unique<PrependNormalizer>();
    const auto p = v.find("prepend");
    if (p == v.end() || !p->is_string()) return std::unexpected("normalizer Prepend: missing prepend");
    n->prefix = decode_utf8(p->get<std::string>());
    return n;
  }
  if (type == "Sequence") {
    auto n = std::make_unique<SequenceNormalizer>();
    const auto items = v.find("normalizers");
    if (items == v.end() || !items->is_array()) return std::unexpected("normalizer Sequence: missing normalizers");
    for (const auto& item : *items) {
      auto sub = parse_normalizer(item);
      if (!sub) return std::unexpected(sub.error());
      n->items.push_back(std::move(*sub));
    }
    return n;
  }
  return std::unexpected("unsupported normalizer type \"" + type + "\"");
}

std::expected<PreTokenizerPtr, std::string> parse_pre_tokenizer(const json& v) {
  if (!v.is_object()) return std::unexpected("pre-tokenizer is not an object");
  const std::string type = type_of(v);
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  if (type == "Punctuation") {
    auto t = std::make_unique<PunctuationPreTokenizer>();
    // Punctuation may leave the behavior out and then isolates. Split below has no such default
    // and refuses to load without one.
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
    const Text delim = (d != v.end() && d->is_string()) ? decode_utf8(d->get<std::string>()) : Text();
    // Counted in code points after decoding, so a delimiter that takes several bytes in UTF-8 is
    // accepted.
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
      auto sub = parse_pre_tokenizer(item);
      if (!sub) return std::unexpected(sub.error());
      t->items.push_back(std::move(*sub));
    }
    return t;
  }
  return std::unexpected("unsupported pre-tokenizer type \"" + type + "\"");
}

// Only checks that the post-processor is a kind that can be ignored; nothing is stored for later
// use. Sequences are checked item by item, and the first unsupported one stops the load.
std::expected<void, std::string> check_post_processor(const json& v) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected("post-processor is not an object");
  const std::string type = type_of(v);
  // Without special tokens none of these changes the ids, the mask or the type ids of one text.
  if (type == "BertProcessing" || type == "RobertaProcessing" || type == "TemplateProcessing" || type == "ByteLevel")
    return {};
  if (type == "Sequence") {
    const auto items = v.find("processors");
    if (items == v.end() || !items->is_array()) return std::unexpected("post-processor Sequence: missing processors");
    for (const auto& item : *items)
      if (auto ok = check_post_processor(item); !ok) return ok;
    return {};
  }
  return std::unexpected("unsupported post-processor type \"" + type + "\"");
}

// Together with std::equal_to<> in the vocab map, is_transparent allows a lookup by string_view
// without building a std::string key.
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

// Limits the number of ids. For a single text, LongestFirst and OnlyFirst do the same thing, while
// OnlySecond has nothing to cut and makes encode fail once the limit is exceeded. The stride is
// only compared with max_length.
struct Truncation {
  std::size_t max_length = 0;
  std::size_t stride = 0;
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond } strategy = Strategy::LongestFirst;
  Direction direction = Direction::Right;
};

struct Padding {
  std::optional<std::size_t> fixed;  // absent: the longest of the batch, for one text its own length
  // Zero means the length is not rounded up.
  std::size_t multiple = 0;
  Direction direction = Direction::Right;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

bool is_word_char(char32_t c) {
  // Decides word boundaries for single_word tokens and differs from is_regex_word. Here U+00BD
  // (one half) counts as a word character because it is numeric, but there it does not.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c) || c == U'_';
}

}  // namespace

struct Tokenizer::Impl {
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  std::unordered_map<std::string, std::uint32_t, HashString, std::equal_to<>> vocab;
  std::string unk_token = "[UNK]";
  std::string prefix = "##";
  // Counted in characters, not bytes. A longer word becomes the unknown token without any lookup.
  // The limit also bounds the work in word_piece: at 100 characters the worst case is 100 + 99 +
  // ... + 1 = 5050 lookups.
  std::size_t max_chars = 100;
  std::vector<AddedToken> raw_tokens;         // matched on the text as given
  std::vector<AddedToken> normalized_tokens;  // matched after normalization
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  struct Piece {
    Text text;
    std::optional<std::uint32_t> id;  // an added token
  };

  // Cuts `s` at the added tokens of `tokens` (leftmost, then longest match).
  static void split_added(const Text& s, const std::vector<AddedToken>& tokens, std::vector<Piece>& out) {
    // Empty text comes back as one empty plain piece, so callers must cope with plain text of zero
    // length. tokenize_text does so by skipping empty words.
    if (tokens.empty() || s.empty()) {
      out.push_back({s, std::nullopt});
      return;
    }
    // start_offset marks the end of the last piece written and i the scan position. Text between
    // the two is still pending as plain text.
    std::size_t start_offset = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      const AddedToken* best = nullptr;
      for (const auto& t : tokens) {
        if (t.content.empty() || t.content.size() > s.size() - i) continue;
        // Only a strictly longer token replaces the current best, so of two tokens with equal
        // content the one listed first wins.
        if (best && t.content.size() <= best->content.size()) continue;
        if (s.compare(i, t.content.size(), t.content) == 0) best = &t;
      }
      if (!best) {
        ++i;
        continue;
      }
      std::size_t start = i, stop = i + best->content.size();
      // Advances before the single_word test. A match refused by that test is passed over as a
      // whole, and its characters stay in the pending plain text because start_offset does not
      // move.
      i = stop;
      if (best->single_word) {
        const bool start_ok = start == 0 || !is_word_char(s[start - 1]);
        const bool stop_ok = stop == s.size() || !is_word_char(s[stop]);
        if (!start_ok || !stop_ok) continue;
      }
      if (best->lstrip) {
        std::size_t b = start;
        while (b > 0 && is_whitespace(s[b - 1])) --b;
        // Limited to start_offset so that white space already taken by the previous token's rstrip
        // is not used twice. With both strips on, "a <m> b" gives a, then " <m> " as the token,
        // then b.
        start = std::max(b, start_offset);
      }
      if (best->rstrip) {
        while (stop < s.size() && is_whitespace(s[stop])) ++stop;
        // The scan resumes after the swallowed white space, which now belongs to this token.
        i = stop;
      }
      if (start > start_offset) out.push_back({s.substr(start_offset, start - start_offset), std::nullopt});
      out.push_back({s.substr(start, stop - start), best->id});
      start_offset = stop;
    }
    if (start_offset < s.size()) out.push_back({s.substr(start_offset), std::nullopt});
  }

  // Greedy longest match from the left: each round takes the longest vocabulary entry that fits at
  // start. If un, ##aff and ##able are known and no longer entry fits, "unaffable" becomes those
  // three ids. The ids are appended to the list, so earlier words stay in place.
  std::expected<void, std::string> word_piece(const Text& word, std::vector<std::uint32_t>& ids) const {
    auto unk = [&]() -> std::expected<void, std::string> {
      const auto it = vocab.find(unk_token);
      // Looked up only when needed. A vocabulary without the unknown token still loads, and the
      // error appears with the first word that cannot be built.
      if (it == vocab.end()) return std::unexpected("WordPiece error: Missing [UNK] token from the vocabulary");
      ids.push_back(it->second);
      return {};
    };
    if (word.size() > max_chars) return unk();
    std::string utf8;
    // Lets the candidate shrink by whole characters and never cut inside a UTF-8 sequence. The
    // word n, U+00E9, ! has the offsets 0, 1, 3 and 4.
    std::vector<std::size_t> at;  // byte offset of each character, plus the end
    at.reserve(word.size() + 1);
    for (char32_t c : word) {
      at.push_back(utf8.size());
      append_utf8(utf8, c);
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
        // One unmatched part makes the whole word unknown. The ids already added for it are taken
        // back, so the word adds exactly one id.
        ids.resize(first);
        return unk();
      }
      ids.push_back(*found);
      start = end;
    }
    return {};
  }

  std::expected<void, std::string> tokenize_text(const Text& piece, std::vector<std::uint32_t>& ids) const {
    // Without a pre-tokenizer the whole piece is treated as a single word.
    std::vector<Text> words{piece};
    if (pre_tokenizer) pre_tokenizer->apply(words);
    for (const auto& w : words) {
      if (w.empty()) continue;
      if (auto ok = word_piece(w, ids); !ok) return ok;
    }
    return {};
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destroying an Impl needs its full definition, so the move operations and the destructor are
// defaulted here, after it. encode dereferences impl_ without a check, so a moved-from Tokenizer
// may only be assigned to or destroyed.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, without line ending translation. An empty file opens
  // normally and is then refused by the JSON parser.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": cannot open file");
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(path.string() + ": read error");
  return from_json(buf.str());
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("tokenizer.json is not a JSON object");
  auto impl = std::make_unique<Impl>();

  // The normalizer has to be built before the added tokens are read, because their content may
  // have to pass through it. A missing or null entry means the text is used as it stands.
  if (const auto n = doc.find("normalizer"); n != doc.end() && !n->is_null()) {
    auto parsed = parse_normalizer(*n);
    if (!parsed) return std::unexpected(parsed.error());
    impl->normalizer = std::move(*parsed);
  }
  if (const auto p = doc.find("pre_tokenizer"); p != doc.end() && !p->is_null()) {
    auto parsed = parse_pre_tokenizer(*p);
    if (!parsed) return std::unexpected(parsed.error());
    impl->pre_tokenizer = std::move(*parsed);
  }
  if (const auto p = doc.find("post_processor"); p != doc.end()) {
    if (auto ok = check_post_processor(*p); !ok) return std::unexpected(ok.error());
  }

  const auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return std::unexpected("missing model");
  const std::string model_type = type_of(*model);
  // A model without a type is accepted as WordPiece if it has max_input_chars_per_word. Any other
  // type is refused.
  if (model_type != "WordPiece" && !(model_type.empty() && model->contains("max_input_chars_per_word")))
    return std::unexpected("unsupported model type \"" + model_type + "\"");
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return std::unexpected("model WordPiece: missing vocab");
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    // Ids are stored in 32 bits, so 4294967296 is refused instead of wrapping to 0. Negative and
    // fractional numbers fail the unsigned test, which also guards the conversion after it.
    if (!it.value().is_number_unsigned() || it.value().get<std::uint64_t>() > UINT32_MAX)
      return std::unexpected("model WordPiece: vocab entry is not a token id");
    impl->vocab.emplace(it.key(), static_cast<std::uint32_t>(it.value().get<std::uint64_t>()));
  }
  if (const auto u = model->find("unk_token"); u != model->end() && u->is_string()) impl->unk_token = *u;
  if (const auto p = model->find("continuing_subword_prefix"); p != model->end() && p->is_string())
    impl->prefix = *p;
  if (const auto m = model->find("max_input_chars_per_word"); m != model->end() && m->is_number_unsigned())
    impl->max_chars = m->get<std::size_t>();

  if (const auto added = doc.find("added_tokens"); added != doc.end() && added->is_array()) {
    for (const auto& t : *added) {
      if (!t.is_object() || !t.contains("content") || !t["content"].is_string() || !t.contains("id") ||
          !t["id"].is_number_unsigned())
        return std::unexpected("added token without content or id");
      AddedToken tok;
      tok.content = decode_utf8(t["content"].get<std::string>());
      tok.id = t["id"].get<std::uint32_t>();
      tok.single_word = get_bool(t, "single_word", false);
      tok.lstrip = get_bool(t, "lstrip", false);
      tok.rstrip = get_bool(t, "rstrip", false);
      const bool special = get_bool(t, "special", false);
      // Special tokens are by default matched on the text as given and all others on the
      // normalized text. An explicit setting overrides either.
      tok.normalized = get_bool(t, "normalized", !special);
      if (tok.normalized) {
        // The token has to take the same form as the text it is compared with. With a lowercasing
        // normalizer "Foo" is stored as "foo" and would never match otherwise. Content that
        // becomes empty is skipped by split_added.
        if (impl->normalizer) impl->normalizer->apply(tok.content);
        impl->normalized_tokens.push_back(std::move(tok));
      } else {
        impl->raw_tokens.push_back(std::move(tok));
      }
    }
  }

  if (const auto t = doc.find("truncation"); t != doc.end() && !t->is_null()) {
    Truncation tr;
    if (!t->contains("max_length") || !(*t)["max_length"].is_number_unsigned())
      return std::unexpected("truncation: missing max_length");
    tr.max_length = (*t)["max_length"].get<std::size_t>();
    if (t->contains("stride") && (*t)["stride"].is_number_unsigned()) tr.stride = (*t)["stride"].get<std::size_t>();
    const std::string strategy = t->value("strategy", std::string("LongestFirst"));
    if (strategy == "LongestFirst")
      tr.strategy = Truncation::Strategy::LongestFirst;
    else if (strategy == "OnlyFirst")
      tr.strategy = Truncation::Strategy::OnlyFirst;
    else if (strategy == "OnlySecond")
      tr.strategy = Truncation::Strategy::OnlySecond;
    else
      return std::unexpected("truncation: unknown strategy \"" + strategy + "\"");
    const std::string direction = t->value("direction", std::string("Right"));
    if (direction != "Left" && direction != "Right")
      return std::unexpected("truncation: unknown direction \"" + direction + "\"");
    tr.direction = direction == "Left" ? Direction::Left : Direction::Right;
    impl->truncation = tr;
  }

  if (const auto p = doc.find("padding"); p != doc.end() && !p->is_null()) {
    Padding pad;
    // The strategy is either the string "BatchLongest" or an object with a "Fixed" length. A
    // missing one acts like "BatchLongest", which for a single text means its own length.
    const auto strategy = p->find("strategy");
    if (strategy != p->end() && strategy->is_object() && strategy->contains("Fixed") &&
        (*strategy)["Fixed"].is_number_unsigned()) {
      pad.fixed = (*strategy)["Fixed"].get<std::size_t>();
    } else if (strategy != p->end() && !(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
      return std::unexpected("padding: unknown strategy");
    }
    if (const auto m = p->find("pad_to_multiple_of"); m != p->end() && m->is_number_unsigned())
      pad.multiple = m->get<std::size_t>();
    const std::string direction = p->value("direction", std::string("Right"));
    if (direction != "Left" && direction != "Right")
      return std::unexpected("padding: unknown direction \"" + direction + "\"");
    pad.direction = direction == "Left" ? Direction::Left : Direction::Right;
    if (const auto id = p->find("pad_id"); id != p->end() && id->is_number_unsigned()) pad.pad_id = *id;
    if (const auto id = p->find("pad_type_id"); id != p->end() && id->is_number_unsigned()) pad.pad_type_id = *id;
    impl->padding = pad;
  }
  return Tokenizer(std::move(impl));
}

// Errors come from tokenizing or truncation, and the partly filled encoding is then discarded.
// Empty text is valid and yields no ids, though padding can still add some.
std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text) const {
  const Impl& m = *impl_;
  Encoding enc;
  std::vector<Impl::Piece> raw;
  Impl::split_added(decode_utf8(text), m.raw_tokens, raw);
  for (auto& piece : raw) {
    // Added tokens found in the raw text go straight to their id and never reach the normalizer or
    // the vocabulary.
    if (piece.id) {
      enc.ids.push_back(*piece.id);
      continue;
    }
    Text normalized = std::move(piece.text);
    // Each plain piece is normalized by itself. A Prepend or Strip step therefore acts on every
    // stretch of text between raw added tokens, not just once on the whole input.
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

  // The strategy and stride errors below depend on this test, so a text within the limit encodes
  // even with settings that would fail on a longer one.
  if (m.truncation && enc.ids.size() > m.truncation->max_length) {
    const Truncation& t = *m.truncation;
    if (t.strategy == Truncation::Strategy::OnlySecond)
      return std::unexpected("Truncation error: Second sequence not provided");
    if (t.max_length > 0 && t.stride >= t.max_length)
      return std::unexpected("Truncation error: stride must be smaller than max_length");
    // The direction names the side that is cut. With ids 1 to 5 and a limit of 3, Right keeps 1,
    // 2, 3 and Left keeps 3, 4, 5.
    if (t.direction == Direction::Right)
      enc.ids.resize(t.max_length);
    else
      enc.ids.erase(enc.ids.begin(), enc.ids.end() - static_cast<std::ptrdiff_t>(t.max_length));
  }
  // Filled after truncation so that all three lists have the same length. The padding step below
  // extends them by the same amount.
  enc.type_ids.assign(enc.ids.size(), 0);
  enc.attention_mask.assign(enc.ids.size(), 1);

  if (m.padding) {
    const Padding& p = *m.padding;
    std::size_t target = p.fixed.value_or(enc.ids.size());
    // Rounds up to the next multiple, also for a fixed length. With 10 ids and a multiple of 8 the
    // target is 10 + 8 - 2 = 16, which adds 6 pads. Padding never shortens, so a target below the
    // current count changes nothing.
    if (p.multiple > 0 && target % p.multiple != 0) target += p.multiple - target % p.multiple;
    if (target > enc.ids.size()) {
      const std::size_t extra = target - enc.ids.size();
      // Gives the insertion point for each list on its own, so the pads land at the same positions
      // in all three. Their mask value of 0 sets them apart from real tokens, which have 1.
      const auto at = [&](auto& v) { return p.direction == Direction::Right ? v.end() : v.begin(); };
      enc.ids.insert(at(enc.ids), extra, p.pad_id);
      enc.type_ids.insert(at(enc.type_ids), extra, p.pad_type_id);
      enc.attention_mask.insert(at(enc.attention_mask), extra, 0u);
    }
  }
  return enc;
}

}  // namespace tovrel::tokenizer
