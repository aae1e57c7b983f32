/*
 * Reads the text of a tokenizer.json into a TokenizerConfig, or returns an error for the first
 * part it refuses. The normalizer and pre-tokenizer are built by their own parsers, and the model
 * must be WordPiece with a vocabulary. The normalizer has to be built before the added tokens are
 * read, because it is applied to the content of some of them. Absent optional settings keep the
 * defaults of the config structs or take the fallbacks given here.
 */
#include "tokenizer_config.hpp"

#include <exception>
#include <utility>

namespace tovrel::tokenizer::detail {

namespace {

// Accepts null as no post-processor and looks inside a Sequence item by item, so one unsupported
// type at any depth refuses the file.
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

// A text member of `v`, `fallback` when absent or null; any other kind is refused, naming `owner`.
std::expected<std::string, std::string> text_member(const json& v, const char* key, const char* fallback,
                                                    const char* owner) {
  const auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::string(fallback);
  if (!it->is_string()) return std::unexpected(std::string(owner) + ": " + key + " is not a string");
  return it->get<std::string>();
}

}  // namespace

std::expected<TokenizerConfig, std::string> read_tokenizer_config(std::string_view json_text) {
  json doc;
  // Only parsing is inside the try block. The conversions further down test the kind of a value
  // first, since get throws on a wrong one.
  try {
    doc = json::parse(json_text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("tokenizer.json is not a JSON object");
  TokenizerConfig config;

  if (const auto n = doc.find("normalizer"); n != doc.end() && !n->is_null()) {
    auto parsed = parse_normalizer(*n);
    if (!parsed) return std::unexpected(parsed.error());
    config.normalizer = std::move(*parsed);
  }
  if (const auto p = doc.find("pre_tokenizer"); p != doc.end() && !p->is_null()) {
    auto parsed = parse_pre_tokenizer(*p);
    if (!parsed) return std::unexpected(parsed.error());
    config.pre_tokenizer = std::move(*parsed);
  }
  // Null needs no test here, unlike for the two sections above, because check_post_processor
  // accepts it.
  if (const auto p = doc.find("post_processor"); p != doc.end()) {
    if (auto ok = check_post_processor(*p); !ok) return std::unexpected(ok.error());
  }

  const auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return std::unexpected("missing model");
  const std::string model_type = type_of(*model);
  // A model whose type reads as empty still counts as WordPiece if it has
  // max_input_chars_per_word.
  if (model_type != "WordPiece" && !(model_type.empty() && model->contains("max_input_chars_per_word")))
    return std::unexpected("unsupported model type \"" + model_type + "\"");
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return std::unexpected("model WordPiece: missing vocab");
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    // Negative and fractional numbers are not unsigned and are refused. The range test comes
    // before the cast, which would otherwise turn 4294967296 into id 0.
    if (!it.value().is_number_unsigned() || it.value().get<std::uint64_t>() > UINT32_MAX)
      return std::unexpected("model WordPiece: vocab entry is not a token id");
    config.vocab.emplace(it.key(), static_cast<std::uint32_t>(it.value().get<std::uint64_t>()));
  }
  // For this and the next two settings a missing value or one of the wrong kind keeps the default:
  // "[UNK]", "##" and 100.
  if (const auto u = model->find("unk_token"); u != model->end() && u->is_string()) config.unk_token = *u;
  if (const auto p = model->find("continuing_subword_prefix"); p != model->end() && p->is_string())
    config.prefix = *p;
  if (const auto m = model->find("max_input_chars_per_word"); m != model->end() && m->is_number_unsigned())
    config.max_chars = m->get<std::size_t>();

  if (const auto added = doc.find("added_tokens"); added != doc.end() && added->is_array()) {
    for (const auto& t : *added) {
      if (!t.is_object() || !t.contains("content") || !t["content"].is_string() || !t.contains("id") ||
          !t["id"].is_number_unsigned())
        return std::unexpected("added token without content or id");
      AddedToken tok;
      // Decoded into characters because split_added compares it with decoded text.
      tok.content = decode_utf8(t["content"].get<std::string>());
      tok.id = t["id"].get<std::uint32_t>();
      tok.single_word = get_bool(t, "single_word", false);
      tok.lstrip = get_bool(t, "lstrip", false);
      tok.rstrip = get_bool(t, "rstrip", false);
      const bool special = get_bool(t, "special", false);
      // Unless the file says otherwise, special tokens are matched on the raw text and the rest
      // after normalization.
      tok.normalized = get_bool(t, "normalized", !special);
      if (tok.normalized) {
        // encode compares these tokens with normalized text, so their content must go through the
        // same normalizer. With one that lowercases, "Foo" is stored as "foo"; left as it was, it
        // would never match.
        if (config.normalizer) config.normalizer->apply(tok.content);
        // Each token goes into exactly one list, in file order, which also decides between tokens
        // of equal content.
        config.normalized_tokens.push_back(std::move(tok));
      } else {
        config.raw_tokens.push_back(std::move(tok));
      }
    }
  }

  // Absent or null leaves config.truncation empty, and encode then keeps all ids. A section that
  // is present must give max_length, as there is no useful default for it.
  if (const auto t = doc.find("truncation"); t != doc.end() && !t->is_null()) {
    if (!t->is_object()) return std::unexpected("truncation is not an object");
    Truncation tr;
    if (!t->contains("max_length") || !(*t)["max_length"].is_number_unsigned())
      return std::unexpected("truncation: missing max_length");
    tr.max_length = (*t)["max_length"].get<std::size_t>();
    // Stays 0 when absent. encode does not produce overlapping parts; it only checks that the
    // stride is below max_length.
    if (t->contains("stride") && (*t)["stride"].is_number_unsigned()) tr.stride = (*t)["stride"].get<std::size_t>();
    const auto strategy_text = text_member(*t, "strategy", "LongestFirst", "truncation");
    if (!strategy_text) return std::unexpected(strategy_text.error());
    const std::string& strategy = *strategy_text;
    // For a single text LongestFirst and OnlyFirst cut alike, while OnlySecond makes encode fail
    // once the text is too long.
    if (strategy == "LongestFirst")
      tr.strategy = Truncation::Strategy::LongestFirst;
    else if (strategy == "OnlyFirst")
      tr.strategy = Truncation::Strategy::OnlyFirst;
    else if (strategy == "OnlySecond")
      tr.strategy = Truncation::Strategy::OnlySecond;
    else
      return std::unexpected("truncation: unknown strategy \"" + strategy + "\"");
    const auto direction_text = text_member(*t, "direction", "Right", "truncation");
    if (!direction_text) return std::unexpected(direction_text.error());
    const std::string& direction = *direction_text;
    // The comparison is case-sensitive, so "left" is refused rather than taken as Right.
    if (direction != "Left" && direction != "Right")
      return std::unexpected("truncation: unknown direction \"" + direction + "\"");
    tr.direction = direction == "Left" ? Direction::Left : Direction::Right;
    config.truncation = tr;
  }

  if (const auto p = doc.find("padding"); p != doc.end() && !p->is_null()) {
    if (!p->is_object()) return std::unexpected("padding is not an object");
    Padding pad;
    const auto strategy = p->find("strategy");
    // The strategy comes in two forms: an object such as {"Fixed": 128}, or the string
    // "BatchLongest". The string, like an absent strategy, leaves pad.fixed empty, so encode
    // starts from the text's own length. Anything else, null included, is refused.
    if (strategy != p->end() && strategy->is_object() && strategy->contains("Fixed") &&
        (*strategy)["Fixed"].is_number_unsigned()) {
      pad.fixed = (*strategy)["Fixed"].get<std::size_t>();
    } else if (strategy != p->end() && !(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
      return std::unexpected("padding: unknown strategy");
    }
    // Null or an absent value leaves 0, which encode takes as no rounding.
    if (const auto m = p->find("pad_to_multiple_of"); m != p->end() && m->is_number_unsigned())
      pad.multiple = m->get<std::size_t>();
    const auto direction_text = text_member(*p, "direction", "Right", "padding");
    if (!direction_text) return std::unexpected(direction_text.error());
    const std::string& direction = *direction_text;
    if (direction != "Left" && direction != "Right")
      return std::unexpected("padding: unknown direction \"" + direction + "\"");
    pad.direction = direction == "Left" ? Direction::Left : Direction::Right;
    // Both pad ids stay 0 when absent or not an unsigned number.
    if (const auto id = p->find("pad_id"); id != p->end() && id->is_number_unsigned()) pad.pad_id = *id;
    if (const auto id = p->find("pad_type_id"); id != p->end() && id->is_number_unsigned()) pad.pad_type_id = *id;
    config.padding = pad;
  }
  return config;
}

}  // namespace tovrel::tokenizer::detail
