// Strict JSON reader (RFC 8259) that keeps positions, and the typed readers of declared records.
//
// Error texts are fixed phrases with a line and column; they never carry the input, which
// may hold passphrases or API keys. The one exception is the name of a duplicated member
// when it looks like a declared member name (an identifier), because that is what a
// person needs to mend a configuration file.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "tovrel-core/utf8.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel::json {

// A zero line marks an error that has no position, so only the message is printed.
std::string ParseError::describe() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The special members are defaulted out of line, because a Value holds further Values in its items
// and members.
Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Linear search that returns the first match, or nullptr when the name is absent or this is not an
// object. The pointer leads into members, so it lasts only while the object is unchanged.
const Value* Value::find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

// A name we may repeat in an error text: short and made of identifier characters only.
bool nameable(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string duplicate_message(std::string_view name) {
  if (nameable(name)) return "duplicate field `" + std::string(name) + "`";
  return "duplicate field";
}

// Returns -1 for anything but a hex digit, which hex4 turns into an error. Both cases are read
// alike: 'b' and 'B' give 1 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the document, or, given an observer, only reads it (scan mode): then no string, element
// or member is kept.
class Parser {
 public:
  // Text, options and observer are all borrowed, so they must outlive the parser.
  Parser(std::string_view text, const ParseOptions& options, ScanObserver* observer = nullptr)
      : text_(text), options_(options), observer_(observer) {}

  // Good for one run per Parser: the position is never reset, and a failure moves error_ out.
  std::expected<Value, ParseError> run() {
    Value root;
    if (!read_document(root)) return std::unexpected(std::move(error_));
    return root;
  }

 private:
  std::string_view text_;
  const ParseOptions& options_;
  ScanObserver* observer_;
  // Byte offset of the next unread byte. line_ counts from 1, and line_start_ is the offset of the
  // first byte of that line.
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  ParseError error_;

  bool read_document(Value& root) {
    if (text_.size() >= 3 && text_.substr(0, 3) == "\xEF\xBB\xBF") return fail("byte-order mark is not allowed");
    skip_ws();
    if (!parse_value(root, 0, nullptr)) return false;
    skip_ws();
    // A second value after the root ends up here: "1 2" fails at the 2.
    if (pos_ < text_.size()) return fail("trailing characters");
    return true;
  }

  bool scanning() const { return observer_ != nullptr; }

  // Tells the observer of a value; false (with the error set) when it refuses the document.
  bool tell(Value::Kind kind, std::size_t depth, const std::string* name) {
    if (observer_ == nullptr) return true;
    auto refusal = observer_->on_value(kind, depth, name);
    if (!refusal) return true;
    // Only the message is given, so line and column keep their defaults instead of the parser's
    // position.
    error_ = ParseError{std::move(*refusal)};
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  // Columns count bytes from 1, not characters: with line_start_ 10, offset 14 is column 5. The
  // offset must not lie before line_start_, since the subtraction is unsigned.
  std::size_t column_at(std::size_t pos) const { return pos - line_start_ + 1; }

  bool fail(std::string message) { return fail_at(pos_, std::move(message)); }
  // Returns false so that a caller can record the error and leave in one statement.
  bool fail_at(std::size_t pos, std::string message) {
    error_ = ParseError{std::move(message), line_, column_at(pos)};
    return false;
  }

  // Newlines occur only between tokens (a raw one inside a string is refused), so the line
  // count is kept here alone.
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
        // Set after pos_ has passed the newline, so the next byte is column 1.
        line_start_ = pos_;
      } else {
        break;
      }
    }
  }

  // `name`: the member name whose value this is, when it is one (told to the observer).
  bool parse_value(Value& out, std::size_t depth, const std::string* name) {
    if (at_end()) return fail("EOF while parsing a value");
    // Noted before anything is read, because reading moves pos_ on. The typed readers later use
    // this position for their own errors.
    out.line = line_;
    out.column = column_at(pos_);
    bool read = false;
    switch (peek()) {
      case 'n':
        out.kind = Value::Kind::Null;
        read = literal("null");
        break;
      case 't':
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        read = literal("true");
        break;
      case 'f':
        out.kind = Value::Kind::Bool;
        out.boolean = false;
        read = literal("false");
        break;
      case '"':
        out.kind = Value::Kind::String;
        // While scanning, the string is still checked in full, bounds and escapes included, but
        // its text is dropped.
        read = parse_string(scanning() ? nullptr : &out.text);
        break;
      case '[':
        // A container is announced before its contents are read, so the observer hears of a parent
        // before its children and can refuse it without the contents being parsed.
        return tell(Value::Kind::Array, depth, name) && parse_array(out, depth);
      case '{':
        return tell(Value::Kind::Object, depth, name) && parse_object(out, depth);
      default:
        // A leading '+' or '.' is not a number in JSON and is refused here.
        if (peek() != '-' && (peek() < '0' || peek() > '9')) return fail("expected value");
        read = parse_number(out);
    }
    // Scalars are told only after they were read whole. For a number the kind is not even known
    // earlier, as parse_number decides between Integer and Float.
    return read && tell(out.kind, depth, name);
  }

  bool literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Input that ends inside the word, such as "nul", is reported as end of input, while "nulx"
      // is reported at the x. What follows a complete word is left to the caller: "nullx" passes
      // here and fails afterwards.
      if (pos_ + i >= text_.size()) {
        pos_ = text_.size();
        return fail("EOF while parsing a value");
      }
      if (text_[pos_ + i] != word[i]) return fail_at(pos_ + i, "expected value");
    }
    pos_ += word.size();
    return true;
  }

  // The string at pos_ (its opening quote), unescaped into `out`; with no `out` it is only read.
  bool parse_string(std::string* out) {
    const std::size_t string_at = pos_;
    // Counted apart from `out`, since there may be no `out` to ask for its size.
    std::size_t length = 0;  // unescaped bytes so far
    // Takes n more unescaped bytes, unless they carry the string past its bound.
    const auto take = [&](const char* bytes, std::size_t n) {
      // Written as a subtraction so that it cannot wrap: length never exceeds the bound. With a
      // bound of 10 and 8 bytes taken, 2 more are accepted and 3 are refused.
      if (n > options_.max_string_bytes - length) {
        return fail_at(string_at, "string longer than " + std::to_string(options_.max_string_bytes) + " bytes");
      }
      length += n;
      if (out != nullptr) out->append(bytes, n);
      return true;
    };
    const auto take_code_point = [&](std::uint32_t cp) {
      std::string encoded;
      utf8::append(encoded, cp);
      return take(encoded.data(), encoded.size());
    };
    ++pos_;  // opening quote
    // Read as unsigned, so that bytes from 0x80 up compare as large values and not as negative
    // ones below 0x20.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    while (true) {
      // Take a run of bytes that stand for themselves at once: plain ones and whole UTF-8
      // sequences.
      const std::size_t run_start = pos_;
      while (pos_ < n) {
        const unsigned char c = bytes[pos_];
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        const auto step = utf8::step(bytes + pos_, n - pos_);
        // Stops on the first byte of a bad sequence; the check for c >= 0x80 below then reports it
        // there.
        if (!step.valid) break;
        pos_ += step.length;
      }
      // The run is taken before the byte that stopped it is examined, so an overlong string is
      // reported ahead of a fault at that byte. An empty run, as between two escapes, takes
      // nothing.
      if (!take(text_.data() + run_start, pos_ - run_start)) return false;
      if (pos_ >= n) return fail("EOF while parsing a string");
      // The run stops only at a quote, a control byte, invalid UTF-8 or a backslash. The three
      // tests below settle the first three, so what remains is an escape.
      const unsigned char c = bytes[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) return fail("invalid UTF-8 in string");
      // Backslash.
      const std::size_t escape_at = pos_;
      ++pos_;
      if (pos_ >= n) return fail("EOF while parsing a string");
      char simple = 0;
      switch (text_[pos_]) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(escape_at, cp)) return false;
          // A low surrogate may only follow a high one, so meeting it first is an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(escape_at, "lone surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // hex4 left pos_ on the last digit, so the second half of the pair must start one byte
            // further.
            const std::size_t low_at = pos_ + 1;
            // Input that stops before the second escape can be recognised counts as ended, not as
            // a lone surrogate.
            if (low_at >= n || (text_[low_at] == '\\' && low_at + 1 >= n)) {
              pos_ = n;
              return fail("EOF while parsing a string");
            }
            if (text_[low_at] != '\\' || text_[low_at + 1] != 'u') {
              return fail_at(escape_at, "lone surrogate in hex escape");
            }
            // Put on the second 'u', where hex4 expects to start.
            pos_ = low_at + 1;
            std::uint32_t low = 0;
            if (!hex4(low_at, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(escape_at, "lone surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (!take_code_point(cp)) return false;
          break;
        }
        default:
          return fail_at(escape_at, "invalid escape");
      }
      if (simple != 0 && !take(&simple, 1)) return false;
      ++pos_;
    }
  }

  // pos_ is on the 'u'; leaves pos_ on the last hex digit.
  bool hex4(std::size_t escape_at, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      // Advances before reading, which is why the caller must leave pos_ on the 'u' and why pos_
      // ends on the last digit.
      ++pos_;
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      const int h = hex_value(text_[pos_]);
      if (h < 0) return fail_at(escape_at, "invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // Walks the JSON grammar by hand and gathers the exact integer on the way, then has from_chars
  // convert the same bytes to a double. The walk is needed because from_chars accepts forms that
  // JSON forbids, such as "01" and "1.".
  bool parse_number(Value& out) {
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    // Includes the bounds check, so it may be asked about the position just past the end.
    const auto digit = [&](std::size_t p) { return p < n && text_[p] >= '0' && text_[p] <= '9'; };
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (!digit(pos_)) {
      if (pos_ >= n) return fail("EOF while parsing a value");
      return fail_at(start, "invalid number");
    }
    const std::size_t int_start = pos_;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (text_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone: "0", "0.5" and "0e1" go on, "01" is refused.
      if (digit(pos_)) return fail_at(start, "invalid number");
    } else {
      while (digit(pos_)) {
        const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
        if (!overflow) {
          // Tests whether magnitude * 10 + d would pass the 64-bit maximum without computing it.
          // The maximum is 18446744073709551615: after 1844674407370955161 a final 5 still fits,
          // since (max - 5) / 10 is that same number, while for a 6 the quotient is one less and
          // overflow is set.
          if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            overflow = true;
          } else {
            magnitude = magnitude * 10 + d;
          }
        }
        // Digits are still consumed after an overflow, because the whole number has to be passed
        // and its double is still wanted.
        ++pos_;
      }
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    std::size_t frac_start = pos_;
    std::size_t frac_end = pos_;
    if (pos_ < n && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      frac_start = pos_;
      if (!digit(pos_)) {
        if (pos_ >= n) return fail("EOF while parsing a value");
        return fail_at(start, "invalid number");
      }
      while (digit(pos_)) ++pos_;
      frac_end = pos_;
    }
    long long exponent = 0;
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool exp_negative = false;
      if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
        exp_negative = text_[pos_] == '-';
        ++pos_;
      }
      if (!digit(pos_)) {
        if (pos_ >= n) return fail("EOF while parsing a value");
        return fail_at(start, "invalid number");
      }
      while (digit(pos_)) {
        // Further digits are read but no longer counted, so the exponent stays below 10^10 and
        // cannot overflow, however many digits are written.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
        ++pos_;
      }
      if (exp_negative) exponent = -exponent;
    }

    // The spelling decides, not the value: 100 is an Integer, but 1e2 and 100.0 are Floats and the
    // integer readers refuse them.
    out.kind = is_float ? Value::Kind::Float : Value::Kind::Integer;
    if (!is_float) {
      out.negative = negative;
      out.overflow = overflow;
      // An overflowing integer keeps no magnitude, so readers must look at overflow before
      // trusting a 0 here. The approximate value is still in number.
      out.magnitude = overflow ? 0 : magnitude;
    }
    double number = 0.0;
    const auto res = std::from_chars(text_.data() + start, text_.data() + pos_, number);
    // from_chars gives this one code for both too large and too small, and leaves number unset.
    // The power of ten of the first nonzero digit tells them apart.
    if (res.ec == std::errc::result_out_of_range) {
      // Too small for a double reads as zero; too large cannot be kept.
      long long decimal_exponent = 0;
      bool found = false;
      for (std::size_t p = int_start; p < int_end && !found; ++p) {
        if (text_[p] != '0') {
          // Zero for the units digit, one more for each place to the left. In 1e-400 the 1 gives 0
          // - 400 = -400, so the number reads as zero.
          decimal_exponent = static_cast<long long>(int_end - p) - 1 + exponent;
          found = true;
        }
      }
      for (std::size_t p = frac_start; p < frac_end && !found; ++p) {
        if (text_[p] != '0') {
          // The first decimal place counts as -1. In 0.001e400 the 1 is in the third place, giving
          // -3 + 400 = 397, so the number is refused.
          decimal_exponent = -static_cast<long long>(p - frac_start + 1) + exponent;
          found = true;
        }
      }
      if (found && decimal_exponent >= 0) return fail_at(start, "number out of range");
      // The sign survives the rounding to zero.
      number = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc{} || res.ptr != text_.data() + pos_) {
      return fail_at(start, "invalid number");
    }
    out.number = number;
    return true;
  }

  bool parse_array(Value& out, std::size_t depth) {
    // Depth counts the containers around this one, the root having 0. With a limit of 2, [[1]] is
    // read and [[[1]]] fails at the third bracket. This bounds the recursion through parse_value,
    // and so the stack.
    if (depth + 1 > options_.max_depth) return fail("recursion limit exceeded");
    out.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    // The only place where a closing bracket may come with no element before it; after a comma it
    // is a trailing comma.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      Value item;
      if (!parse_value(item, depth + 1, nullptr)) return false;
      // While scanning, the element goes out of scope here, so memory does not grow with the
      // length of the array.
      if (!scanning()) out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an array");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("expected `,` or `]`");
      ++pos_;
      skip_ws();
      // If the input ends after the comma, the loop goes round and parse_value reports the end.
      if (!at_end() && peek() == ']') return fail("trailing comma");
    }
  }

  bool parse_object(Value& out, std::size_t depth) {
    if (depth + 1 > options_.max_depth) return fail("recursion limit exceeded");
    out.kind = Value::Kind::Object;
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    std::unordered_set<std::string> seen;  // the names, once the object is large (parse_member)
    while (true) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      const std::size_t key_at = pos_;
      // Built even while scanning, because the observer is told the name along with the value. The
      // bound on string length holds for names too.
      std::string key;
      if (!parse_string(&key)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      if (scanning()) {
        // Nothing is kept, so a member given twice goes unnoticed here.
        Value value;
        if (!parse_value(value, depth + 1, &key)) return false;
      } else if (!parse_member(out, std::move(key), key_at, seen, depth)) {
        return false;
      }
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == '}') return fail("trailing comma");
    }
  }

  // One member of an object being built, its name read: the duplicate check, then its value.
  bool parse_member(Value& out, std::string key, std::size_t key_at, std::unordered_set<std::string>& seen,
                    std::size_t depth) {
    // Small objects are searched directly; large ones through a set, so that a body with
    // very many members cannot make the check quadratic. The check comes before the value is
    // read only for its position: the error points at the repeated key.
    constexpr std::size_t kLinearLimit = 16;
    // An index equal to the size means that the name is new.
    std::size_t existing = out.members.size();
    // The first 16 members are compared one by one. From the 17th on the set is used.
    if (out.members.size() < kLinearLimit) {
      for (std::size_t i = 0; i < out.members.size(); ++i) {
        if (out.members[i].first == key) {
          existing = i;
          break;
        }
      }
    } else {
      // Filled once, with the names gathered during the linear stage; later names are added as
      // they come.
      if (seen.empty()) {
        for (const auto& member : out.members) seen.insert(member.first);
      }
      if (seen.contains(key)) {
        // The set knows only that the name is present, so its index has to be searched for.
        for (std::size_t i = 0; i < out.members.size(); ++i) {
          if (out.members[i].first == key) {
            existing = i;
            break;
          }
        }
      } else {
        seen.insert(key);
      }
    }
    if (existing < out.members.size() && !options_.allow_duplicate_members) {
      fail_at(key_at, duplicate_message(key));
      // Lets a caller tell this failure from other syntax errors without comparing messages.
      error_.duplicate_member = true;
      return false;
    }
    Value value;
    // Lends the name by pointer, so it may be moved into members only after this call.
    if (!parse_value(value, depth + 1, &key)) return false;
    if (existing < out.members.size()) {
      // Where duplicates are allowed, the last value wins but keeps the place of the first:
      // {"a":1,"b":2,"a":3} becomes a = 3, b = 2.
      out.members[existing].second = std::move(value);
    } else {
      out.members.emplace_back(std::move(key), std::move(value));
    }
    return true;
  }
};

// Serves both nlohmann types, and recurses as deep as the value is nested.
template <typename Json>
Json convert(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return Json(nullptr);
    case Value::Kind::Bool:
      return Json(v.boolean);
    case Value::Kind::Integer:
      // Too large for 64 bits, so the rounded double is the closest that can be passed on.
      if (v.overflow) return Json(v.number);
      if (!v.negative) return Json(v.magnitude);
      // The limit is 2^63, the magnitude of the smallest int64. Negative integers beyond it fall
      // through to the double.
      if (v.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // -magnitude, computed without signed overflow for the smallest int64.
        return Json(static_cast<std::int64_t>(~v.magnitude + 1));
      }
      return Json(v.number);
    case Value::Kind::Float:
      return Json(v.number);
    case Value::Kind::String:
      return Json(v.text);
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(convert<Json>(item));
      return out;
    }
    case Value::Kind::Object: {
      Json out = Json::object();
      // The ordered type keeps members in the order they were read, while plain nlohmann::json
      // sorts them by name.
      for (const auto& [key, value] : v.members) out[key] = convert<Json>(value);
      return out;
    }
  }
  return Json(nullptr);
}

std::string elements_phrase(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace

// Options are taken by value, and the Parser that refers to them is gone before the function
// returns.
std::expected<Value, ParseError> parse_strict(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

// Runs the same checks as parse_strict, except for repeated names, and discards the near-empty
// root. Everything of interest reaches the caller through the observer.
std::expected<void, ParseError> scan_strict(std::string_view text, const ParseOptions& options, ScanObserver& observer) {
  auto scanned = Parser(text, options, &observer).run();
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return {};
}

nlohmann::json to_nlohmann(const Value& value) { return convert<nlohmann::json>(value); }
nlohmann::ordered_json to_ordered(const Value& value) { return convert<nlohmann::ordered_json>(value); }

ParseError error_at(const Value& v, std::string message) { return ParseError{std::move(message), v.line, v.column}; }

std::string_view type_name_of(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Integer: return "integer";
    case Value::Kind::Float: return "floating point";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

ParseError invalid_length(const Value& array, std::string_view type_name, std::size_t expected_elements) {
  return error_at(array, "invalid length " + std::to_string(array.items.size()) + ", expected struct " +
                             std::string(type_name) + " with " + elements_phrase(expected_elements));
}

// Points at the record itself, as an absent member has no position of its own.
ParseError missing_field(const Value& record, std::string_view name) {
  return error_at(record, "missing field `" + std::string(name) + "`");
}

// Matches a value to the declared names, giving one slot per name in the order of member_names. An
// object is matched by name and an array by position. Slots point into `value`, which must
// therefore outlive the result, and a slot left at nullptr means that the member was not given.
std::expected<RecordFields, ParseError> RecordFields::read(const Value& value, std::string_view type_name,
                                                           std::span<const std::string_view> member_names) {
  RecordFields fields;
  fields.slots_.assign(member_names.size(), nullptr);
  if (value.kind == Value::Kind::Object) {
    for (const auto& [key, member] : value.members) {
      for (std::size_t i = 0; i < member_names.size(); ++i) {
        // A member that matches no declared name fills no slot and raises no error.
        if (member_names[i] != key) continue;
        // The parser normally refuses this already; a declared name is safe to repeat.
        if (fields.slots_[i] != nullptr) {
          auto error = error_at(member, "duplicate field `" + key + "`");
          error.duplicate_member = true;
          return std::unexpected(std::move(error));
        }
        // An explicit null also fills its slot, so it stays distinct from an absent member.
        fields.slots_[i] = &member;
        break;
      }
    }
    return fields;
  }
  if (value.kind == Value::Kind::Array) {
    fields.from_array_ = true;
    // A short array is accepted at this point, with the remaining slots left at nullptr; the
    // recorded size lets that be judged later.
    fields.array_size_ = value.items.size();
    if (value.items.size() > member_names.size()) {
      // Points at the first surplus element: with two names and three items, at items[2].
      return std::unexpected(error_at(value.items[member_names.size()],
                                      "invalid length " + std::to_string(value.items.size()) + ", expected struct " +
                                          std::string(type_name) + " with " + elements_phrase(member_names.size())));
    }
    for (std::size_t i = 0; i < value.items.size(); ++i) fields.slots_[i] = &value.items[i];
    return fields;
  }
  return std::unexpected(
      error_at(value, "invalid type: " + std::string(type_name_of(value)) + ", expected struct " + std::string(type_name)));
}

std::expected<RecordFields, ParseError> RecordFields::read(const Value& value, std::string_view type_name,
                                                           std::initializer_list<std::string_view> member_names) {
  // The span covers the initializer list's own array, which lives until the call ends.
  return read(value, type_name, std::span<const std::string_view>(member_names.begin(), member_names.size()));
}

namespace {

ParseError wrong_type(const Value& v, std::string_view expected) {
  return error_at(v, "invalid type: " + std::string(type_name_of(v)) + ", expected " + std::string(expected));
}

// An integer written without fraction or exponent, within [-max_negative, max_positive].
std::expected<std::pair<bool, std::uint64_t>, ParseError> read_integer(const Value& v, std::string_view expected,
                                                                       std::uint64_t max_positive,
                                                                       std::uint64_t max_negative) {
  if (v.kind != Value::Kind::Integer) return std::unexpected(wrong_type(v, expected));
  // An overflowing integer has magnitude 0, so overflow is tested as well; otherwise a huge
  // negative number would pass for "-0".
  const bool negative = v.negative && (v.overflow || v.magnitude != 0);  // "-0" is zero
  if (negative && max_negative == 0) {
    return std::unexpected(error_at(v, "invalid value: negative integer, expected " + std::string(expected)));
  }
  // Overflow comes first for the same reason: the stored 0 would fit any range.
  if (v.overflow || v.magnitude > (negative ? max_negative : max_positive)) {
    return std::unexpected(error_at(v, "invalid value: integer out of range, expected " + std::string(expected)));
  }
  return std::pair{negative, v.magnitude};
}

// Expects a pair already checked by read_integer: up to 2^63 when negative, up to 2^63 - 1
// otherwise.
std::int64_t signed_value(std::pair<bool, std::uint64_t> parts) {
  return parts.first ? static_cast<std::int64_t>(~parts.second + 1) : static_cast<std::int64_t>(parts.second);
}

}  // namespace

std::expected<bool, ParseError> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::unexpected(wrong_type(v, "a boolean"));
  return v.boolean;
}

std::expected<std::uint64_t, ParseError> read_u64(const Value& v) {
  auto parts = read_integer(v, "u64", std::numeric_limits<std::uint64_t>::max(), 0);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return parts->second;
}

std::expected<std::uint32_t, ParseError> read_u32(const Value& v) {
  auto parts = read_integer(v, "u32", std::numeric_limits<std::uint32_t>::max(), 0);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Loses nothing, since read_integer has already held the value to the u32 range.
  return static_cast<std::uint32_t>(parts->second);
}

std::expected<std::int64_t, ParseError> read_i64(const Value& v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further than the positive, so -9223372036854775808 is accepted.
  auto parts = read_integer(v, "i64", max, max + 1);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return signed_value(*parts);
}

// Integers are accepted too, as the parser fills number for both kinds. Beyond 2^53 they may be
// rounded: 9007199254740993 reads as 9007199254740992.
std::expected<double, ParseError> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(wrong_type(v, "f64"));
  return v.number;
}

std::expected<std::string, ParseError> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected(wrong_type(v, "a string"));
  return v.text;
}

std::expected<std::optional<std::string>, ParseError> read_optional_string(const Value& v) {
  // Null gives an empty optional, which is different from an optional holding an empty string.
  if (v.kind == Value::Kind::Null) return std::optional<std::string>{};
  if (v.kind != Value::Kind::String) return std::unexpected(wrong_type(v, "a string"));
  return std::optional<std::string>{v.text};
}

std::expected<std::vector<std::string>, ParseError> read_string_list(const Value& v) {
  if (v.kind != Value::Kind::Array) return std::unexpected(wrong_type(v, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto text = read_string(item);
    // One bad element fails the whole list, and the error carries that element's position. Null is
    // not accepted as an element.
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace tovrel::json
