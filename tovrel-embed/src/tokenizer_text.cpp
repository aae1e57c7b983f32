/*
 * Gives the tokenizer its operations on UTF-32 text, where one array element is one code point.
 * Splitting takes two steps: regex_matches, or char_matches in the header, describes a text as
 * touching spans that cover it from start to end, each flagged as match or gap, and split_pieces
 * turns those spans into pieces. Patterns come from JSON through parse_pattern, which escapes
 * literal text and compiles it into a shared Regex. Bad patterns and behaviors come back as error
 * strings.
 */
#include "tokenizer_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace tovrel::tokenizer::detail {

// ---- UTF-8 ------------------------------------------------------------------

Text decode_utf8(std::string_view s) {
  Text out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    const utf8::CodePoint cp = utf8::decode_byte_by_byte(s, i);
    out.push_back(cp.value);
    i += cp.length;
  }
  return out;
}

// ---- Unicode case and normal forms --------------------------------------------

void lowercase(Text& s) {
  Text out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back((c >= 'A' && c <= 'Z') ? c + 32 : c);
      continue;
    }
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &err);
    if (U_FAILURE(err)) {
      out.push_back(c);
      continue;
    }
    // One character can become several: U+0130 turns into i and U+0307, so the text may grow.
    for (int32_t i = 0; i < n;) {
      UChar32 cp;
      U16_NEXT(dst, i, n, cp);
      out.push_back(static_cast<char32_t>(cp));
    }
  }
  s.swap(out);
}

void normalize_form(Text& s, NormalForm form) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::NFC: n = icu::Normalizer2::getNFCInstance(err); break;
    case NormalForm::NFD: n = icu::Normalizer2::getNFDInstance(err); break;
    case NormalForm::NFKC: n = icu::Normalizer2::getNFKCInstance(err); break;
    case NormalForm::NFKD: n = icu::Normalizer2::getNFKDInstance(err); break;
  }
  // A failure here or below leaves s as it was, since it is swapped only once the whole result is
  // ready.
  if (U_FAILURE(err) || !n) return;
  const auto src = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                                 static_cast<int32_t>(s.size()));
  const icu::UnicodeString dst = n->normalize(src, err);
  if (U_FAILURE(err)) return;
  // dst is UTF-16, so its length in code points is counted first. The buffer then has no room for
  // a terminator, which ICU reports as a warning that U_FAILURE does not treat as an error.
  Text out(static_cast<std::size_t>(dst.countChar32()), U'\0');
  UErrorCode err2 = U_ZERO_ERROR;
  const int32_t written = dst.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), err2);
  if (U_FAILURE(err2)) return;
  out.resize(static_cast<std::size_t>(written));
  s.swap(out);
}

// ---- regular expressions (Oniguruma, on UTF-32 text) -------------------------

std::expected<std::shared_ptr<Regex>, std::string> Regex::compile(const Text& pattern) {
  static std::once_flag init;
  std::call_once(init, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF32_LE};
    onig_initialize(encs, 1);
  });
  auto r = std::shared_ptr<Regex>(new Regex());
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  // Lengths are in bytes, four to a character. In Ruby syntax ^ and $ match at the start and end
  // of each line, not only of the text.
  const int rc = onig_new(&r->re_, begin, begin + pattern.size() * 4, ONIG_OPTION_NONE, ONIG_ENCODING_UTF32_LE,
                          ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &info);
    // r is destroyed on return, and a null re_ keeps its destructor from freeing a pattern that
    // was never built.
    r->re_ = nullptr;
    return std::unexpected(std::string(reinterpret_cast<const char*>(buf)));
  }
  return r;
}

Regex::~Regex() {
  if (re_) onig_free(re_);
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(const Text& text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  OnigRegion* region = onig_region_new();
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size() * 4;
  std::size_t last_end = 0;
  std::optional<std::size_t> last_match_end;
  // Equality lets an empty match at the very end be found. For a* on "baa" the scan takes (0,0),
  // meets it again and steps to 1, takes (1,3), then finds an empty match at 3 where the last one
  // ended, steps to 4 and stops.
  while (last_end <= text.size()) {
    onig_region_clear(region);
    // The whole text is passed with a separate start, so that lookbehind and anchors still see
    // what comes before last_end.
    const int rc = onig_search(re_, str, end, str + last_end * 4, end, region, ONIG_OPTION_NONE);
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

Text escape_regex(const Text& s) {
  Text out;
  for (char32_t c : s) {
    // Only punctuation is escaped, because a backslash before a letter can create an operator, as
    // in \w. "a.b" becomes "a\.b".
    if (c < 0x80 && is_ascii_punctuation(c)) out.push_back(U'\\');
    out.push_back(c);
  }
  return out;
}

// ---- splitting with the delimiter behaviours --------------------------------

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

std::expected<Behavior, std::string> parse_behavior(const json& v) {
  const std::string b = v.is_string() ? v.get<std::string>() : "";
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  return std::unexpected("unknown split behavior \"" + b + "\"");
}

// Relies on the spans being in order and touching, because joining two only moves one end. For
// "a--b" split on "-", Removed gives a, b; Isolated a, -, -, b; Contiguous a, --, b;
// MergedWithPrevious a-, -, b; MergedWithNext a, -, -b.
void split_pieces(const Text& s, Spans spans, Behavior behavior, std::vector<Text>& out) {
  // (begin, end, remove)
  Spans pieces;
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
        // Only the first match of a row joins the piece before it; a match at the very start has
        // no such piece and stands alone.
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
      // Walking backwards makes the following piece the last one pushed, so the pieces come out
      // reversed and are turned round afterwards.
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
  // Empty spans, from empty matches or an empty text, go no further.
  for (const auto& p : pieces)
    if (!p.match && p.end > p.begin) out.push_back(s.substr(p.begin, p.end - p.begin));
}

// ---- reading tokenizer.json members -----------------------------------------------

std::string type_of(const json& v) {
  const auto it = v.find("type");
  return (it != v.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool get_bool(const json& v, const char* key, bool fallback) {
  const auto it = v.find(key);
  // A value of another type, such as the string "true", also gives the fallback.
  return (it != v.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

std::expected<std::shared_ptr<Regex>, std::string> parse_pattern(const json& v, const std::string& owner) {
  const auto it = v.find("pattern");
  if (it == v.end() || !it->is_object()) return std::unexpected(owner + ": missing pattern");
  Text pattern;
  // String wins when both are present; its text is escaped to match literally, while Regex is
  // compiled as written.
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

}  // namespace tovrel::tokenizer::detail
