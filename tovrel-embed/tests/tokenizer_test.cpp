// The tokenizer against the reference implementation of the tokenizer.json format, and its
// load errors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/embed_test_support.hpp"
#include "tovrel-embed/tokenizer.hpp"

namespace tovrel::embed_test {
namespace {

using tokenizer::Tokenizer;

// Suite fixture whose parameter is the stem of a tokenizer file, such as "bert". One run of the
// generator script fills a temporary directory that every parameter of the suite then reads, so
// tests must treat its contents as read-only.
class ReferenceTokenizer : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    // Held in a static pointer because the suite hooks are static and run outside any single test
    // object. It is assigned before the script runs, so teardown has the directory to delete even
    // when the assertion below returns early.
    dir_ = new TempDir();
    int status = 0;
    run_fixture(python(), {(fixtures_dir() / "make_tokenizers.py").string(), dir_->path().string()}, &status);
    ASSERT_EQ(status, 0) << "make_tokenizers.py failed";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* ReferenceTokenizer::dir_ = nullptr;

// Every text of the corpus gets exactly the reference's ids and attention mask.
TEST_P(ReferenceTokenizer, IdsAndMaskMatchTheReference) {
  const std::string name = GetParam();
  const auto tokenizer_path = dir_->path() / (name + ".tokenizer.json");
  const auto corpus_path = dir_->path() / "corpus.json";
  // Checked before the script is launched, so that an absent package is reported as such and not
  // as a failed run.
  ASSERT_TRUE(std::filesystem::exists(tokenizers_package_dir())) << "reference tokenizer package missing";
  int status = 0;
  const std::string ref_text =
      run_fixture(node(), {(fixtures_dir() / "ref_tokenize.js").string(), tokenizers_package_dir().string(),
                           tokenizer_path.string(), corpus_path.string()},
                  &status);
  // The exit status is tested before the output is parsed, since a failed run need not leave valid
  // JSON behind.
  ASSERT_EQ(status, 0) << "reference tokenizer failed";
  const auto reference = nlohmann::json::parse(ref_text);
  const auto corpus = nlohmann::json::parse(read_text(corpus_path));
  // Results are paired with texts by position alone. Equal sizes keep reference[i] in range,
  // because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(reference.size(), corpus.size());

  auto tok = Tokenizer::from_file(tokenizer_path);
  ASSERT_TRUE(tok) << tok.error();
  int mismatches = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string text = corpus[i].get<std::string>();
    const auto& ref = reference[i];
    const auto ours = tok->encode(text);
    // Where the reference fails, encode must fail too, but the wording of the two errors is not
    // compared. The entry is then skipped, as its ids and mask are not there to be read.
    if (ref.contains("error")) {
      EXPECT_FALSE(ours) << "text #" << i << " " << nlohmann::json(text).dump() << ": reference failed with "
                         << ref["error"];
      continue;
    }
    ASSERT_TRUE(ours) << "text #" << i << ": " << ours.error();
    const auto ids = ref["ids"].get<std::vector<std::uint32_t>>();
    const auto mask = ref["mask"].get<std::vector<std::uint32_t>>();
    // A mismatch is recorded without ending the test, so one run lists every differing text. An
    // unexpected encode error above is fatal instead, because there is no result to compare.
    if (ours->ids != ids || ours->attention_mask != mask) {
      ++mismatches;
      ADD_FAILURE() << "text #" << i << " " << nlohmann::json(text).dump() << "\n  ours: "
                    << nlohmann::json(ours->ids).dump() << " mask " << nlohmann::json(ours->attention_mask).dump()
                    << "\n  ref:  " << nlohmann::json(ids).dump() << " mask " << nlohmann::json(mask).dump();
    }
    // Type ids are checked for length only; their values are not compared with the reference.
    EXPECT_EQ(ours->type_ids.size(), ours->ids.size());
  }
  EXPECT_EQ(mismatches, 0);
}

// Each value must match a "<name>.tokenizer.json" written by the generator. It also becomes the
// test's name suffix, so it has to be unique and limited to characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Files, ReferenceTokenizer, ::testing::Values("bert", "split", "cased", "merge"),
                         [](const auto& info) { return std::string(info.param); });

// Builds a tokenizer document by pasting each argument in as raw JSON. The argument null therefore
// means a JSON null, and a JSON string must bring its own quotes. The default vocabulary gives
// "[UNK]" id 0 and "a" id 1.
std::string minimal_with(const std::string& normalizer, const std::string& pre_tokenizer,
                         const std::string& model = R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0,"a":1}})",
                         const std::string& post = "null") {
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":)" + normalizer +
         R"(,"pre_tokenizer":)" + pre_tokenizer + R"(,"post_processor":)" + post + R"(,"model":)" + model + "}";
}

// The minimal tokenizer with its "truncation" and "padding" members replaced.
std::string minimal_shaped(const std::string& truncation, const std::string& padding) {
  std::string json = minimal_with("null", "null");
  // The lengths 17 and 14 cover exactly the searched texts, quotes, colon and null included. Both
  // searches rely on minimal_with writing no space after the colon; if a text is not found,
  // replace throws std::out_of_range.
  json.replace(json.find("\"truncation\":null"), 17, "\"truncation\":" + truncation);
  json.replace(json.find("\"padding\":null"), 14, "\"padding\":" + padding);
  return json;
}

// A component we do not implement is refused at load time, by name, never run differently.
TEST(TokenizerLoad, RefusesWhatItCannotRunAndNamesIt) {
  struct Case {
    std::string json;
    // A substring the load error has to contain, not the whole message.
    std::string expected;
  };
  // Component names are expected with their quotes. In the Sequence case the error must name the
  // nested "Nmt", not the sequence that holds it.
  const Case cases[] = {
      {minimal_with(R"({"type":"Precompiled","precompiled_charsmap":""})", "null"), "\"Precompiled\""},
      {minimal_with(R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Nmt"}]})", "null"), "\"Nmt\""},
      {minimal_with("null", R"({"type":"Metaspace","replacement":"▁"})"), "\"Metaspace\""},
      {minimal_with("null", R"({"type":"ByteLevel","add_prefix_space":false})"), "\"ByteLevel\""},
      {minimal_with("null", "null", R"({"type":"BPE","vocab":{},"merges":[]})"), "\"BPE\""},
      {minimal_with("null", "null", R"({"type":"Unigram","vocab":[]})"), "\"Unigram\""},
      {minimal_with("null", "null", R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0}})",
                    R"({"type":"RobertaProcessingX"})"),
       "\"RobertaProcessingX\""},
      {minimal_with("null", R"({"type":"Split","pattern":{"Regex":"(unclosed"},"behavior":"Isolated"})"),
       "invalid regex"},
      {minimal_with("null", R"({"type":"Split","pattern":{"Regex":"a"},"behavior":"Sideways"})"), "Sideways"},
      {"{\"model\": ", ""},
      {"[]", "not a JSON object"},
      // Members of the wrong kind are refused with a reason, never thrown out of the loader.
      {minimal_shaped("null", R"("Fixed")"), "padding is not an object"},
      {minimal_shaped("null", R"({"strategy":"BatchLongest","direction":1})"), "padding: direction is not a string"},
      {minimal_shaped("[8]", "null"), "truncation is not an object"},
      {minimal_shaped(R"({"max_length":8,"strategy":["LongestFirst"]})", "null"),
       "truncation: strategy is not a string"},
      {minimal_shaped(R"({"max_length":8,"direction":false})", "null"), "truncation: direction is not a string"},
  };
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json(c.json);
    ASSERT_FALSE(tok) << c.json;
    EXPECT_NE(tok.error().find(c.expected), std::string::npos) << tok.error();
  }
}

// A vocabulary without its unknown token fails the encoding of an unknown word with an error.
TEST(TokenizerEncode, MissingUnknownTokenIsAnError) {
  auto tok = Tokenizer::from_json(minimal_with(
      "null", R"({"type":"WhitespaceSplit"})", R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":0}})"));
  ASSERT_TRUE(tok) << tok.error();
  // Known words load and encode without the unknown token: "a" has id 0 here, so "a a" gives {0,
  // 0}. Only "b" below needs the missing entry.
  EXPECT_EQ(tok->encode("a a")->ids, (std::vector<std::uint32_t>{0, 0}));
  const auto bad = tok->encode("a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "WordPiece error: Missing [UNK] token from the vocabulary");
}

// Bytes that are not UTF-8 read as U+FFFD (dropped by text cleaning) instead of failing.
TEST(TokenizerEncode, InvalidUtf8IsReadAsReplacementCharacters) {
  auto tok = Tokenizer::from_json(minimal_with(
      R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})",
      R"({"type":"BertPreTokenizer"})"));
  ASSERT_TRUE(tok) << tok.error();
  // The bytes cover one that is never valid (ff), a lead byte with no continuation (c3 before the
  // space) and an encoded surrogate (ed a0 80). Once their replacements are dropped the text is "a
  // a", hence {1, 1}; one left attached to an "a" would make that word unknown, id 0.
  const auto enc = tok->encode(std::string("a\xff\xc3 a\xed\xa0\x80"));
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->ids, (std::vector<std::uint32_t>{1, 1}));
}

}  // namespace
}  // namespace tovrel::embed_test
