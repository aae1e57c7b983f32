/*
 * Exercises the strict JSON reader through its two entries, parse_strict, which builds a Value
 * tree, and scan_strict, which only tells an observer of the values it meets. The first two tables
 * give the same text to both and expect the same described error, position included. Later tests
 * look at the tree itself, then hand it to the typed readers and to RecordFields, whose refusals
 * carry the line and column that the parser stored in the offending Value. Many inputs hold
 * kSecret, and the tables of refusals search the described error for it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-core/json.hpp"

namespace tj = tovrel::json;
using Kind = tj::Value::Kind;

namespace {

// A secret that appears in the inputs below; no error text may ever contain it.
constexpr std::string_view kSecret = "sk-SECRET";

// Records what a scan tells, one line per value: "<kind>@<depth>[:<member name>]".
class Recorder final : public tj::ScanObserver {
 public:
  // In the order of the scan. The line of a refused value is here too, because on_value records
  // before it compares.
  std::vector<std::string> told;
  std::optional<std::string> refuse_at;  // refuses at the value whose line this is

  // A returned text ends the scan with that text as its error; nullopt lets it go on. The name is
  // null for a value that is not an object member, such as the root or an array element, and its
  // line then has no colon part.
  std::optional<std::string> on_value(Kind kind, std::size_t depth, const std::string* name) override {
    std::string line = std::string(tj::type_name_of(sample(kind))) + "@" + std::to_string(depth);
    if (name != nullptr) line += ":" + *name;
    told.push_back(line);
    // An unset refuse_at equals no string, so a Recorder left as built refuses nothing.
    if (refuse_at == line) return "refused at " + line;
    return std::nullopt;
  }

 private:
  // type_name_of wants a whole Value while the observer gets just the kind, so a blank Value
  // carries the kind to it. The recorded lines thereby use the same words as the reader's errors,
  // such as "floating point" for Float.
  static tj::Value sample(Kind kind) {
    tj::Value v;
    v.kind = kind;
    return v;
  }
};

struct BadCase {
  const char* name;
  std::string text;
  std::string message;  // expected message
  std::size_t line;
  std::size_t column;
};

TEST(JsonRead, RefusesMalformedText) {
  // The position depends on the kind of error. A malformed number is reported at its first byte,
  // so "[1.e5]" gives column 2; a bad literal at the byte that breaks it, so "[tru]" gives column
  // 5. A trailing comma is reported at the closing bracket after it, a bad escape at its
  // backslash, and a repeated member at the opening quote of the second name. The last row has a
  // blank in its name, and there the message leaves the name out.
  const BadCase cases[] = {
      {"empty", "", "EOF while parsing a value", 1, 1},
      {"only blanks", " \n ", "EOF while parsing a value", 2, 2},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark is not allowed", 1, 1},
      {"trailing characters", "{\"api_key\": \"sk-SECRET\"} x", "trailing characters", 1, 26},
      {"second value", "1 2", "trailing characters", 1, 3},
      {"trailing comma in array", "[1,\n 2,\n]", "trailing comma", 3, 1},
      {"trailing comma in object", "{\"a\": 1,}", "trailing comma", 1, 9},
      {"comment", "{} // sk-SECRET", "trailing characters", 1, 4},
      {"block comment", "/* sk-SECRET */ {}", "expected value", 1, 1},
      {"leading zeros", "[\n  007]", "invalid number", 2, 3},
      {"negative leading zero", "-01", "invalid number", 1, 1},
      {"plus sign", "+1", "expected value", 1, 1},
      {"bare point", "1.", "EOF while parsing a value", 1, 3},
      {"point without digits", "[1.e5]", "invalid number", 1, 2},
      {"exponent without digits", "[1e+]", "invalid number", 1, 2},
      {"NaN", "NaN", "expected value", 1, 1},
      {"Infinity", "[-Infinity]", "invalid number", 1, 2},
      {"too large", "[1e400]", "number out of range", 1, 2},
      {"single quotes", "['sk-SECRET']", "expected value", 1, 2},
      {"unquoted key", "{api_key: 1}", "key must be a string", 1, 2},
      {"missing colon", "{\"a\" 1}", "expected `:`", 1, 6},
      {"missing comma", "[1 2]", "expected `,` or `]`", 1, 4},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"unterminated string", "[\"sk-SECRET", "EOF while parsing a string", 1, 12},
      {"unterminated array", "[1,", "EOF while parsing a value", 1, 4},
      {"unterminated object", "{\"a\":1", "EOF while parsing an object", 1, 7},
      {"bad literal", "[tru]", "expected value", 1, 5},
      {"control character in string", "{\"k\": \"sk-\tSECRET\"}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 11},
      {"raw newline in string", "\"sk-SECRET\nx\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 11},
      {"invalid UTF-8 in string", "[\"sk-SECRET\xFF\"]", "invalid UTF-8 in string", 1, 12},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid UTF-8 in string", 1, 2},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 in string", 1, 2},
      {"non-ASCII outside strings", "[\xC3\xA9]", "expected value", 1, 2},
      {"lone high surrogate", "[\"sk-SECRET\\ud83d\"]", "lone surrogate in hex escape", 1, 12},
      {"lone low surrogate", "\"\\uDE00\"", "lone surrogate in hex escape", 1, 2},
      {"high surrogate then other escape", "\"\\ud83d\\u0041\"", "lone surrogate in hex escape", 1, 2},
      {"bad hex", "\"\\u12G4\"", "invalid escape", 1, 2},
      {"unknown escape", "\"sk-SECRET\\x\"", "invalid escape", 1, 11},
      {"form feed is not whitespace", "\f{}", "expected value", 1, 1},
      {"non-breaking space", "\xC2\xA0{}", "expected value", 1, 1},
      {"duplicate member", "{\n  \"sync\": {\"api_key\": \"sk-SECRET\",\n    \"api_key\": \"sk-SECRET\"}}",
       "duplicate field `api_key`", 3, 5},
      {"duplicate member of odd name", "{\"sk-SECRET pass\": 1, \"sk-SECRET pass\": 2}", "duplicate field", 1, 23},
  };
  for (const auto& c : cases) {
    auto result = tj::parse_strict(c.text);
    // Must be an ASSERT: reading error() from a result that holds a value is undefined. A failure
    // here ends the test, so the remaining rows are not tried.
    ASSERT_FALSE(result.has_value()) << c.name;
    const auto& e = result.error();
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.line, c.line) << c.name;
    EXPECT_EQ(e.column, c.column) << c.name;
    EXPECT_EQ(e.describe(), c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column))
        << c.name;
    EXPECT_EQ(e.describe().find(kSecret), std::string::npos) << c.name;
    // The flag is expected for just the rows whose message begins this way, with or without the
    // name after it, which spares the table a column.
    EXPECT_EQ(e.duplicate_member, c.message.starts_with("duplicate field")) << c.name;

    // A scan refuses the same text the same way, save a member given twice: it keeps no names.
    Recorder recorder;
    // The scan gets default options, as the parse above did, so both work under the same limits.
    auto scanned = tj::scan_strict(c.text, {}, recorder);
    if (e.duplicate_member) {
      EXPECT_TRUE(scanned.has_value()) << c.name;
    } else {
      ASSERT_FALSE(scanned.has_value()) << c.name;
      // Comparing the described text checks message, line and column at once.
      EXPECT_EQ(scanned.error().describe(), e.describe()) << c.name;
    }
  }
}

// The bound holds for member names as well as values and at any depth. The error points at the
// opening quote of the long string, not at the byte that went over: in the nested case that quote
// is at column 17.
TEST(JsonRead, AStringPastItsBoundIsRefusedWhereverItStands) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read
  };
  // Bound 4: the length counts unescaped bytes.
  const std::string refused = "string longer than 4 bytes at line 1 column ";
  const Case cases[] = {
      {"at the bound", R"(["abcd"])", ""},
      {"one byte over", R"(["abcde"])", refused + "2"},
      {"escapes count once decoded", R"(["\n\t\u00e9"])", ""},
      {"a decoded character across the bound", R"(["abc\u00e9"])", refused + "2"},
      {"raw UTF-8 across the bound", "[\"abc\xC3\xA9\"]", refused + "2"},
      {"a member name", R"({"abcde": 1})", refused + "2"},
      {"deep inside", R"({"a": [1, {"b": "abcdefgh"}]})", refused + "17"},
      {"unterminated past the bound", "[\"abcdefgh", refused + "2"},
  };
  tj::ParseOptions options;
  options.max_string_bytes = 4;
  for (const Case& c : cases) {
    Recorder recorder;
    auto parsed = tj::parse_strict(c.text, options);
    auto scanned = tj::scan_strict(c.text, options, recorder);
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so it is not touched on
      // a result that holds a value.
      EXPECT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().describe();
      EXPECT_TRUE(scanned.has_value()) << c.name << ": " << scanned.error().describe();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().describe(), c.error) << c.name;
      ASSERT_FALSE(scanned.has_value()) << c.name;
      EXPECT_EQ(scanned.error().describe(), c.error) << c.name;
    }
  }
}

// A container is told before its contents, and the depth grows by one with each container entered:
// the root is 0, blobs 1, the object inside it 2 and that object's id 3.
TEST(JsonRead, AScanTellsEveryValueAndItsObserverCanRefuse) {
  // The name blobs is given twice on purpose. The scan still succeeds and tells both values, first
  // the array and last the null.
  const std::string text = R"({"blobs": [{"id": "x", "n": 1.5}, 2], "more": true, "blobs": null})";
  Recorder recorder;
  ASSERT_TRUE(tj::scan_strict(text, {}, recorder).has_value());
  EXPECT_EQ(recorder.told, (std::vector<std::string>{"object@0", "array@1:blobs", "object@2", "string@3:id",
                                                     "floating point@3:n", "integer@2", "boolean@1:more",
                                                     "null@1:blobs"}));

  // The observer's refusal ends the scan there, without a position (the observer has none).
  Recorder refusing;
  refusing.refuse_at = "object@2";
  auto refused = tj::scan_strict(text, {}, refusing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().describe(), "refused at object@2");
  // The three are object@0, array@1:blobs and object@2, the refused value itself.
  EXPECT_EQ(refusing.told.size(), 3u) << "nothing after the refusal is read";
}

// The repeated name comes after 499 others that follow its first use, so a check that looked only
// at near neighbours would miss it.
TEST(JsonRead, DuplicateCheckHoldsInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The second k500 has the value 0 where the first had 500, which lets the lenient parse below
  // show which of the two it kept.
  text += "\"k500\":0}";
  auto result = tj::parse_strict(text);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "duplicate field `k500`");

  tj::ParseOptions lenient;
  // With repeats allowed, a later value takes the place of the earlier one and no second entry is
  // added. The size therefore stays at 1000, and k500 reads 0.
  lenient.allow_duplicate_members = true;
  auto last_wins = tj::parse_strict(text, lenient);
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(last_wins->members.size(), 1000u);
  EXPECT_EQ(last_wins->find("k500")->magnitude, 0u);
  // The same rule in a small object: a goes from 1 to 3, and two members remain of the three
  // written.
  auto small = tj::parse_strict("{\"a\":1,\"b\":2,\"a\":3}", lenient);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->members.size(), 2u);
  EXPECT_EQ(small->find("a")->magnitude, 3u);
}

TEST(JsonRead, DepthLimit) {
  // Gives as many opening brackets as the depth and then as many closing ones, so a depth of 2 is
  // "[[]]".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The default limit is inclusive: 128 levels are read and the 129th is refused. The column
  // checked below is that of the 129th opening bracket, the first one past the limit.
  EXPECT_TRUE(tj::parse_strict(nested(128)).has_value());
  auto deep = tj::parse_strict(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 129u);

  tj::ParseOptions shallow;
  // Objects and arrays count alike and scalars add nothing. The first text has two levels, an
  // object and an array; the second puts an empty object inside them, which makes three.
  shallow.max_depth = 2;
  EXPECT_TRUE(tj::parse_strict("{\"a\":[1]}", shallow).has_value());
  EXPECT_FALSE(tj::parse_strict("{\"a\":[{}]}", shallow).has_value());

  // A hostile body far deeper than any stack could hold is refused, not a crash.
  EXPECT_FALSE(tj::parse_strict(std::string(1'000'000, '[')).has_value());
}

TEST(JsonRead, ValuesAndPositions) {
  const std::string text =
      "{\"a\": [true, false, null],\r\n"
      "\t\"s\": \"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\\u0000\",\n"
      "  \"n\": -12, \"f\": 8192.0, \"e\": 1E2, \"z\": -0.0, \"tiny\": 1e-400, \"u\": \"caf\xC3\xA9\"}";
  auto parsed = tj::parse_strict(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().describe();
  const auto& v = *parsed;
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.line, 1u);
  EXPECT_EQ(v.column, 1u);
  // An ASSERT, because the next lines index up to element 7.
  ASSERT_EQ(v.members.size(), 8u);
  EXPECT_EQ(v.members[0].first, "a");  // written order kept
  EXPECT_EQ(v.members[7].first, "u");

  const auto* a = v.find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_EQ(a->items[0].kind, Kind::Bool);
  EXPECT_TRUE(a->items[0].boolean);
  EXPECT_FALSE(a->items[1].boolean);
  EXPECT_TRUE(a->items[2].is_null());
  // Inside the first line, true begins at column 8, false at 14 and null at 21.
  EXPECT_EQ(a->items[2].column, 21u);

  const auto* s = v.find("s");
  EXPECT_EQ(s->text, std::string("x\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 16));
  EXPECT_EQ(s->line, 2u);
  EXPECT_EQ(s->column, 7u);

  const auto* n = v.find("n");
  EXPECT_EQ(n->kind, Kind::Integer);
  // Sign and magnitude are kept apart, so -12 has the magnitude 12, while number holds the signed
  // value as a double.
  EXPECT_TRUE(n->negative);
  EXPECT_EQ(n->magnitude, 12u);
  EXPECT_EQ(n->number, -12.0);
  EXPECT_EQ(n->line, 3u);
  EXPECT_EQ(n->column, 8u);

  // The spelling decides the kind, not the value: a point or an exponent makes a Float, so 1E2 is
  // one as well although it equals 100.
  EXPECT_EQ(v.find("f")->kind, Kind::Float);  // 8192.0 is not an integer
  EXPECT_EQ(v.find("f")->number, 8192.0);
  EXPECT_EQ(v.find("e")->kind, Kind::Float);
  EXPECT_EQ(v.find("e")->number, 100.0);
  // signbit is needed because -0.0 compares equal to 0.0, and a lost sign would go unnoticed.
  EXPECT_TRUE(std::signbit(v.find("z")->number));
  // A number too small for a double is read as zero, whereas one too large, such as 1e400, is
  // refused.
  EXPECT_EQ(v.find("tiny")->number, 0.0);
  EXPECT_EQ(v.find("u")->text, "caf\xC3\xA9");
  // find answers null for an absent name and also for a value that is no object, so a caller tests
  // one pointer for both.
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(a->find("x"), nullptr);  // not an object
}

TEST(JsonRead, Integers) {
  struct Case {
    const char* text;
    bool negative;
    std::uint64_t magnitude;
    // Set when the digits do not fit 64 bits. The magnitude is then 0 and must not be used; number
    // still holds the nearest double.
    bool overflow;
    double number;
  };
  // The edge is 2^64 - 1 = 18446744073709551615, which fits; one more overflows, and the text is
  // still accepted as an Integer.
  const Case cases[] = {
      {"0", false, 0, false, 0.0},
      {"-0", true, 0, false, -0.0},
      {"18446744073709551615", false, 18446744073709551615ull, false, 18446744073709551615.0},
      {"18446744073709551616", false, 0, true, 18446744073709551616.0},
      {"-9223372036854775808", true, 9223372036854775808ull, false, -9223372036854775808.0},
      {"123456789012345678901234567890", false, 0, true, 123456789012345678901234567890.0},
  };
  for (const auto& c : cases) {
    auto v = tj::parse_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind, Kind::Integer) << c.text;
    EXPECT_EQ(v->negative, c.negative) << c.text;
    EXPECT_EQ(v->magnitude, c.magnitude) << c.text;
    EXPECT_EQ(v->overflow, c.overflow) << c.text;
    // This equality cannot tell -0.0 from 0.0. For "-0" the sign is checked through the negative
    // flag above.
    EXPECT_EQ(v->number, c.number) << c.text;
  }
}

TEST(JsonRead, ToNlohmann) {
  auto v = tj::parse_strict(
      "{\"z\":1,\"a\":[-5,18446744073709551615,-9223372036854775808,1e2,\"s\",null,{}],"
      "\"big\":-99999999999999999999}");
  ASSERT_TRUE(v.has_value());
  const nlohmann::json j = tj::to_nlohmann(*v);
  // nlohmann::json sorts its keys, so a comes before z here although z was written first. 1e2
  // stays a float and is written 100.0, and the value of big, too long for 64 bits, becomes a
  // double and is written -1e+20.
  EXPECT_EQ(tj::dump_compact(j),
            "{\"a\":[-5,18446744073709551615,-9223372036854775808,100.0,\"s\",null,{}],\"big\":-1e+20,\"z\":1}");
  const nlohmann::ordered_json o = tj::to_ordered(*v);
  // The ordered tree keeps the written order, so z is first.
  EXPECT_EQ(o.begin().key(), "z");
  EXPECT_TRUE(o["a"][0].is_number_integer());
  // 2^64 - 1 is beyond a signed 64-bit integer, so it has to arrive in the unsigned form.
  EXPECT_TRUE(o["a"][1].is_number_unsigned());
  EXPECT_TRUE(o["a"][3].is_number_float());
}

// Parses a text the test expects to be well formed. A bad text is recorded as a failure and gives
// a blank Value, so the calling test goes on; ASSERT cannot be used here because the function
// returns a value.
tj::Value parse(std::string_view text) {
  auto v = tj::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : tj::Value{};
}

TEST(JsonRead, TypedReaders) {
  EXPECT_EQ(tj::read_u32(parse("4294967295")).value(), 4294967295u);
  EXPECT_EQ(tj::read_u64(parse("18446744073709551615")).value(), 18446744073709551615ull);
  // The minus sign alone is no reason to refuse: a magnitude of zero is zero, and it fits an
  // unsigned type.
  EXPECT_EQ(tj::read_u64(parse("-0")).value(), 0u);
  EXPECT_EQ(tj::read_i64(parse("-9223372036854775808")).value(), std::numeric_limits<std::int64_t>::min());
  // Integers are accepted where a double is wanted. Further down even one too long for 64 bits is,
  // rounded to 1e20. The other way round is refused: 8192.0 is no u32.
  EXPECT_EQ(tj::read_f64(parse("3")).value(), 3.0);
  EXPECT_EQ(tj::read_f64(parse("0.3")).value(), 0.3);
  EXPECT_EQ(tj::read_f64(parse("99999999999999999999")).value(), 1e20);
  EXPECT_EQ(tj::read_bool(parse("false")).value(), false);
  EXPECT_EQ(tj::read_string(parse("\" a \"")).value(), " a ");
  // Null gives an empty optional here, while read_string refuses it.
  EXPECT_EQ(tj::read_optional_string(parse("null")).value(), std::nullopt);
  EXPECT_EQ(tj::read_optional_string(parse("\"x\"")).value(), std::optional<std::string>("x"));
  EXPECT_EQ(tj::read_string_list(parse("[]")).value(), std::vector<std::string>{});
  EXPECT_EQ(tj::read_string_list(parse("[\"ai-session\",\"ai-tool\"]")).value(),
            (std::vector<std::string>{"ai-session", "ai-tool"}));

  struct Bad {
    // The readers return different types, so the table keeps them behind one signature. The int
    // means nothing; only the error is looked at.
    std::expected<int, tj::ParseError> (*read)(const tj::Value&);
    const char* text;
    const char* message;
    std::size_t column;
  };
  // Makes a function of the table's signature from a reader. The reader is a template argument and
  // not a capture, because only a lambda without captures converts to a plain function pointer,
  // which the unary plus asks for.
  const auto wrap = []<auto F>() {
    return +[](const tj::Value& v) -> std::expected<int, tj::ParseError> {
      auto r = F(v);
      if (!r) return std::unexpected(r.error());
      return 0;
    };
  };
  // The template argument cannot be deduced from a call, so operator() is named with it outright.
  const auto u32 = wrap.operator()<&tj::read_u32>();
  const auto u64 = wrap.operator()<&tj::read_u64>();
  const auto i64 = wrap.operator()<&tj::read_i64>();
  const auto f64 = wrap.operator()<&tj::read_f64>();
  const auto boolean = wrap.operator()<&tj::read_bool>();
  const auto str = wrap.operator()<&tj::read_string>();
  const auto opt = wrap.operator()<&tj::read_optional_string>();
  const auto list = wrap.operator()<&tj::read_string_list>();
  // The leading blank puts each value at column 2, so a position left at column 1 would not pass.
  // In the last row the list is sound and its second element is not, and the error points at that
  // element, column 16. The long negative number is refused by read_u64 as negative although it
  // also overflows, so the sign takes precedence over the range.
  const Bad cases[] = {
      {u32, " 4294967296", "invalid value: integer out of range, expected u32", 2},
      {u32, " 8192.0", "invalid type: floating point, expected u32", 2},
      {u32, " 1e3", "invalid type: floating point, expected u32", 2},
      {u32, " \"sk-SECRET\"", "invalid type: string, expected u32", 2},
      {u64, " -1", "invalid value: negative integer, expected u64", 2},
      {u64, " -99999999999999999999", "invalid value: negative integer, expected u64", 2},
      {u64, " 18446744073709551616", "invalid value: integer out of range, expected u64", 2},
      {u64, " null", "invalid type: null, expected u64", 2},
      {i64, " 9223372036854775808", "invalid value: integer out of range, expected i64", 2},
      {i64, " -9223372036854775809", "invalid value: integer out of range, expected i64", 2},
      {f64, " \"1.5\"", "invalid type: string, expected f64", 2},
      {f64, " true", "invalid type: boolean, expected f64", 2},
      {boolean, " 1", "invalid type: integer, expected a boolean", 2},
      {boolean, " \"true\"", "invalid type: string, expected a boolean", 2},
      {str, " 5", "invalid type: integer, expected a string", 2},
      {str, " null", "invalid type: null, expected a string", 2},
      {opt, " [\"sk-SECRET\"]", "invalid type: array, expected a string", 2},
      {list, " null", "invalid type: null, expected an array of strings", 2},
      {list, " {\"sk-SECRET\":1}", "invalid type: object, expected an array of strings", 2},
      {list, " [\"sk-SECRET\", 7]", "invalid type: integer, expected a string", 16},
  };
  for (const auto& c : cases) {
    const tj::Value v = parse(c.text);
    auto r = c.read(v);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, 1u) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
    EXPECT_EQ(r.error().describe().find(kSecret), std::string::npos) << c.text;
  }
}

// The order is part of the contract: get takes an index into this list, and in the array form the
// elements are matched to it by position. The tests below rely on enabled being 0 and api_key 2.
constexpr std::string_view kSyncMembers[] = {"enabled", "server_url", "api_key", "interval_secs", "vault_id", "name"};

TEST(JsonRead, RecordAsObject) {
  // Members are matched by exact name wherever they stand. The unknown member is ignored, nested
  // contents included, and Enabled with a capital does not disturb enabled.
  const tj::Value v = parse("{\"api_key\": \"k\", \"unknown\": {\"deep\": [1, {}]}, \"enabled\": true, \"Enabled\": 5}");
  auto fields = tj::RecordFields::read(v, "SyncConfig", kSyncMembers);
  ASSERT_TRUE(fields.has_value());
  EXPECT_FALSE(fields->from_array());
  ASSERT_NE(fields->get(0), nullptr);
  EXPECT_TRUE(fields->get(0)->boolean);
  EXPECT_EQ(fields->get(1), nullptr);
  EXPECT_EQ(fields->get(2)->text, "k");
  EXPECT_EQ(fields->get(5), nullptr);
  EXPECT_EQ(fields->get(6), nullptr);  // beyond the declared members
}

TEST(JsonRead, RecordAsArray) {
  const tj::Value v = parse("[false, null, \"k\"]");
  auto fields = tj::RecordFields::read(v, "SyncConfig", kSyncMembers);
  ASSERT_TRUE(fields.has_value());
  EXPECT_TRUE(fields->from_array());
  EXPECT_EQ(fields->array_size(), 3u);
  EXPECT_FALSE(fields->get(0)->boolean);
  // A null that is written gives a pointer to a null Value, whereas an absent element gives a null
  // pointer, so a caller can tell the two apart.
  EXPECT_TRUE(fields->get(1)->is_null());
  EXPECT_EQ(fields->get(2)->text, "k");
  EXPECT_EQ(fields->get(3), nullptr);  // missing trailing elements take defaults

  const tj::Value empty_array = parse("[]");
  auto empty = tj::RecordFields::read(empty_array, "SyncConfig", kSyncMembers);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->array_size(), 0u);

  const tj::Value single = parse("[\"m\"]");
  auto initializer = tj::RecordFields::read(single, "SummarizationConfig", {"llm"});
  ASSERT_TRUE(initializer.has_value());
  EXPECT_EQ(initializer->get(0)->text, "m");

  // A caller that requires its first element words the refusal the same way.
  const tj::Value none = parse(" []");
  // The 0 in the message is the number of elements the value has; the argument 1 is the number
  // wanted, which also makes the word "element" singular.
  const auto e = tj::invalid_length(none, "SummarizationConfig", 1);
  EXPECT_EQ(e.describe(), "invalid length 0, expected struct SummarizationConfig with 1 element at line 1 column 2");
  EXPECT_EQ(tj::missing_field(none, "content").message, "missing field `content`");
}

TEST(JsonRead, RecordRefusals) {
  struct Case {
    const char* text;
    const char* message;
    std::size_t line;
    std::size_t column;
  };
  // A value of the wrong type is reported where the value begins, not where its name does. An
  // array that is too long is reported at its first surplus element: six are declared, and the
  // seventh begins at column 52.
  const Case cases[] = {
      {"{\"sync\":\n  null}", "invalid type: null, expected struct SyncConfig", 2, 3},
      {"{\"sync\": 5}", "invalid type: integer, expected struct SyncConfig", 1, 10},
      {"{\"sync\": 0.5}", "invalid type: floating point, expected struct SyncConfig", 1, 10},
      {"{\"sync\": \"sk-SECRET\"}", "invalid type: string, expected struct SyncConfig", 1, 10},
      {"{\"sync\": true}", "invalid type: boolean, expected struct SyncConfig", 1, 10},
      {"{\"sync\": [true, null, \"sk-SECRET\", 60, null, null, \"sk-SECRET\"]}",
       "invalid length 7, expected struct SyncConfig with 6 elements", 1, 52},
  };
  for (const auto& c : cases) {
    const tj::Value root = parse(c.text);
    const tj::Value* sync = root.find("sync");
    // An ASSERT, because the pointer is dereferenced next.
    ASSERT_NE(sync, nullptr) << c.text;
    auto fields = tj::RecordFields::read(*sync, "SyncConfig", kSyncMembers);
    ASSERT_FALSE(fields.has_value()) << c.text;
    EXPECT_EQ(fields.error().message, c.message) << c.text;
    EXPECT_EQ(fields.error().line, c.line) << c.text;
    EXPECT_EQ(fields.error().column, c.column) << c.text;
    EXPECT_EQ(fields.error().describe().find(kSecret), std::string::npos) << c.text;
  }
  const tj::Value pair = parse("[1, 2]");
  auto one = tj::RecordFields::read(pair, "Single", {"only"});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message, "invalid length 2, expected struct Single with 1 element");

  // Duplicates reach RecordFields only when the parser was told to allow them; the record
  // then sees a single member (the last one).
  tj::ParseOptions lenient;
  lenient.allow_duplicate_members = true;
  auto v = tj::parse_strict("{\"enabled\": true, \"enabled\": false}", lenient);
  ASSERT_TRUE(v.has_value());
  auto fields = tj::RecordFields::read(*v, "SyncConfig", kSyncMembers);
  ASSERT_TRUE(fields.has_value());
  EXPECT_FALSE(fields->get(0)->boolean);
}

}  // namespace
