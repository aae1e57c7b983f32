/*
 * Builds normalizers from their JSON description and applies them to decoded text in place.
 * parse_normalizer chooses the class by the type member, fills in its settings and returns it, or
 * an error for the first thing it cannot read; for a Sequence it calls itself on each item. The
 * objects hold only settings and apply is const, so the same one serves both the added tokens'
 * content and each text encoded later.
 */
#include "tokenizer_normalizers.hpp"

#include <utility>
#include <vector>

namespace tovrel::tokenizer::detail {

namespace {

// The steps run in a fixed order, each on the result of the one before, and each can be switched
// off on its own.
struct BertNormalizer final : Normalizer {
  bool clean_text = true, chinese = true, strip_accents = true, lower = true;
  void apply(Text& s) const override {
    if (clean_text) {
      Text out;
      out.reserve(s.size());
      for (char32_t c : s) {
        if (c == 0 || c == 0xfffd) continue;
        // Tab, newline and carriage return are exempt from the is_other test because the next line
        // turns them into spaces; dropping them would join the words on either side.
        if (c != '\t' && c != '\n' && c != '\r' && is_other(c)) continue;
        out.push_back((c == '\t' || c == '\n' || c == '\r' || utf8::is_white_space(c)) ? U' ' : c);
      }
      s.swap(out);
    }
    if (chinese) {
      Text out;
      out.reserve(s.size());
      for (char32_t c : s) {
        // Spaces on both sides let a later split on white space treat each such character as its
        // own word: "a中b" becomes "a 中 b".
        if (is_chinese_char(c)) {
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
      // Decomposition must come first: it splits "é" into "e" and a combining accent, and only the
      // separate accent can be erased.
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

// Does not decompose, so a precomposed "é" stays as it is unless an NFD or NFKD step ran earlier,
// for example in a Sequence.
struct StripAccentsNormalizer final : Normalizer {
  void apply(Text& s) const override { std::erase_if(s, is_mark); }
};

struct StripNormalizer final : Normalizer {
  bool left = true, right = true;
  void apply(Text& s) const override {
    // The kept range is [b, e). For two spaces, "a" and one space, b ends at 2 and e at 3. In text
    // that is all white space the bounds meet and the result is empty.
    std::size_t b = 0, e = s.size();
    if (left)
      while (b < e && utf8::is_white_space(s[b])) ++b;
    if (right)
      while (e > b && utf8::is_white_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
  }
};

struct ReplaceNormalizer final : Normalizer {
  std::shared_ptr<Regex> regex;
  Text content;
  void apply(Text& s) const override {
    Text out;
    // The spans cover matches and the text between them, so the output is built in one pass. The
    // content goes in literally, with no group references.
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
    // Empty text stays empty, so the prefix never creates a token out of nothing.
    if (!s.empty()) s.insert(0, prefix);
  }
};

struct SequenceNormalizer final : Normalizer {
  std::vector<NormalizerPtr> items;
  // Order matters, as each item sees the output of the one before.
  void apply(Text& s) const override {
    for (const auto& n : items) n->apply(s);
  }
};

}  // namespace

std::expected<NormalizerPtr, std::string> parse_normalizer(const json& v) {
  if (!v.is_object()) return std::unexpected("normalizer is not an object");
  const std::string type = type_of(v);
  if (type == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    n->clean_text = get_bool(v, "clean_text", true);
    n->chinese = get_bool(v, "handle_chinese_chars", true);
    n->lower = get_bool(v, "lowercase", true);
    // Reads after lower because it falls back to it: with "lowercase" false and no
    // "strip_accents", accents are kept.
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
    // One bad item fails the whole sequence, since leaving it out would change the normalized
    // text.
    for (const auto& item : *items) {
      auto sub = parse_normalizer(item);
      if (!sub) return std::unexpected(sub.error());
      n->items.push_back(std::move(*sub));
    }
    return n;
  }
  // An unknown type is an error rather than a no-op, because skipping it would quietly give
  // different ids.
  return std::unexpected("unsupported normalizer type \"" + type + "\"");
}

}  // namespace tovrel::tokenizer::detail
