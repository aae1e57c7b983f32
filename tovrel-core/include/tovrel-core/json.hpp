#pragma once
// JSON writing and strict reading with this system's rules.
//
// Writing: objects built at run time (nlohmann::json, whose std::map keeps keys in
// ascending byte order) and declared records (nlohmann::ordered_json, insertion order)
// are written by our own writer, because the number and escaping rules differ from
// nlohmann's own dump():
//   - a finite double in the fewest significant digits that read back to the same value;
//     magnitudes in [1e-5, 1e16) positional with ".0" kept on whole values (1.0, 8192.0,
//     0.00001); others as d[.ddd]e(+|-)N (1e-7, 2.5e-7, 1e+16, 5e-324); zero "0.0",
//     negative zero "-0.0"; NaN and infinities "null";
//   - strings: '"' and '\' escaped, \b \f \n \r \t, other controls below U+0020 as \u00xx
//     (lowercase hex), everything else (including '/', DEL and non-ASCII) as UTF-8;
//     invalid UTF-8 is replaced by U+FFFD rather than failing.
//   - compact form: no blanks at all; file form: two-space indent, "key": value,
//     "{}"/"[]" for empty containers, no final line feed.
//
// Reading: parse_strict() is a full JSON parser (RFC 8259) that remembers where every
// value was written, keeps integers apart from numbers written with a fraction or an
// exponent, refuses a member given twice in one object, and limits nesting depth.
// Error texts name the line and column and never quote the input (it may hold secrets).
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::json {

// ---- writing -------------------------------------------------------------

void append_double(std::string& out, double value);
// How many bytes append_double writes for `value`.
std::size_t double_size(double value);
// A JSON string literal (with the quotes) for a UTF-8 text.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);
// How many bytes append_quoted writes for `text`, without writing them.
std::size_t quoted_size(std::string_view text);

std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
// Two-space indent, ": " after keys, no final line feed.
std::string dump_file(const nlohmann::json& value);
std::string dump_file(const nlohmann::ordered_json& value);

// An optional member of a reply: its value, or null when absent. `J` is nlohmann::json or
// nlohmann::ordered_json.
template <class J = nlohmann::json, class T>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

// True when the text is well-formed UTF-8: shortest forms only, no surrogate code points,
// nothing above U+10FFFF (the same test parse_strict applies inside strings).
bool is_valid_utf8(std::string_view text);
// The text with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed
// subpart (the replacement the writer makes).
std::string utf8_lossy(std::string_view text);

// ---- strict reading --------------------------------------------------------

struct ParseError {
  std::string message;  // never contains input text
  std::size_t line = 0;    // 1-based; 0 when unknown
  std::size_t column = 0;  // 1-based, counted in bytes of the line
  // Set for a member given twice: the one refusal of parse_strict that concerns the
  // shape of well-formed JSON rather than its syntax (an HTTP body answers 422, not 400).
  bool duplicate_member = false;
  // "<message> at line L column C" (just the message when line is 0).
  std::string describe() const;
};

struct Value {
  // Declared here and defaulted in json_read.cpp: a value holds values, and clang cannot tell
  // what the implicit members of such a type do while the standard library still reads it.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  enum class Kind { Null, Bool, Integer, Float, String, Array, Object };
  Kind kind = Kind::Null;
  std::size_t line = 0;
  std::size_t column = 0;
  bool boolean = false;
  // Integer: written without fraction or exponent. When it fits, `negative` and
  // `magnitude` hold it exactly; integers beyond 64 bits are marked `overflow`.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  double number = 0.0;  // every number (Integer and Float) as the nearest double
  std::string text;     // String (unescaped UTF-8)
  std::vector<Value> items;                             // Array
  std::vector<std::pair<std::string, Value>> members;   // Object, in written order

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Integer || kind == Kind::Float; }
  const Value* find(std::string_view name) const;  // Object member or nullptr
};

// Member `name` of an object: nullptr when `object` is nullptr, not an object, or has no such
// member. It takes and gives a pointer so that lookups chain through levels that may be missing:
// member(member(&reply, "error"), "message").
inline const Value* member(const Value* object, std::string_view name) {
  return object != nullptr ? object->find(name) : nullptr;
}
inline const nlohmann::json* member(const nlohmann::json* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}
// A value's text when it is a string; nothing for nullptr or any other type.
inline std::optional<std::string> string_value(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}
// A value's number when it is an integer written without sign, fraction or exponent (the ones
// nlohmann reads as unsigned); nothing for nullptr or anything else.
inline std::optional<std::uint64_t> unsigned_value(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

struct ParseOptions {
  std::size_t max_depth = 128;      // nesting deeper than this is refused
  bool allow_duplicate_members = false;  // when true the last one wins
  // A string or member name of more bytes than this (unescaped) is refused ("string longer than
  // N bytes", positioned at its opening quote) as soon as the reading passes the bound, before
  // any of it is kept.
  std::size_t max_string_bytes = std::numeric_limits<std::size_t>::max();
};

// Whitespace is space, tab, LF and CR only; a byte-order mark is an error; anything but
// whitespace after the value is an error ("trailing characters"); the text must be UTF-8.
std::expected<Value, ParseError> parse_strict(std::string_view text, ParseOptions options = {});

// What scan_strict tells of a document as it reads it.
class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  // One value: `kind`, `depth` (0 for the document itself) and the name of the member it is the
  // value of (nullptr for an array element or the document). A container is told as it opens,
  // before its contents; any other value once it is read. A text refuses the document there: the
  // scan ends with it as an error without position.
  virtual std::optional<std::string> on_value(Value::Kind kind, std::size_t depth, const std::string* member_name) = 0;
};

// Reads the text by the rules of parse_strict and refuses what it refuses, save a member given
// twice, but keeps nothing: strings are checked where they lie (only member names are decoded, one
// at a time), so the scan's cost does not grow with the document's. It tells `observer` of each
// value, which can refuse the document before it is ever built.
std::expected<void, ParseError> scan_strict(std::string_view text, const ParseOptions& options, ScanObserver& observer);

nlohmann::json to_nlohmann(const Value& value);
nlohmann::ordered_json to_ordered(const Value& value);

// ---- declared records ------------------------------------------------------
//
// A record may be written as an object (members by exact name, unknown ones skipped) or
// as an array of its members' values in declaration order (missing trailing elements take
// their defaults; an extra element is an error). Any other type is an error that names the
// record type. RecordFields resolves both forms to one slot per declared member.
class RecordFields {
 public:
  static std::expected<RecordFields, ParseError> read(const Value& value, std::string_view type_name,
                                                      std::span<const std::string_view> member_names);
  static std::expected<RecordFields, ParseError> read(const Value& value, std::string_view type_name,
                                                      std::initializer_list<std::string_view> member_names);
  // The slots point into the value, so it must outlive the RecordFields.
  static std::expected<RecordFields, ParseError> read(Value&&, std::string_view,
                                                      std::span<const std::string_view>) = delete;
  static std::expected<RecordFields, ParseError> read(Value&&, std::string_view,
                                                      std::initializer_list<std::string_view>) = delete;
  // The value given for member i (declaration order), or nullptr when absent.
  const Value* get(std::size_t i) const { return i < slots_.size() ? slots_[i] : nullptr; }
  bool from_array() const { return from_array_; }
  std::size_t array_size() const { return array_size_; }

 private:
  std::vector<const Value*> slots_;
  bool from_array_ = false;
  std::size_t array_size_ = 0;
};

// Typed member readers: no coercion. Errors are positioned at the value and describe the
// expected type ("invalid type: string, expected u32"), never its content.
std::expected<bool, ParseError> read_bool(const Value& v);
std::expected<std::uint64_t, ParseError> read_u64(const Value& v);
std::expected<std::uint32_t, ParseError> read_u32(const Value& v);
std::expected<std::int64_t, ParseError> read_i64(const Value& v);
std::expected<double, ParseError> read_f64(const Value& v);  // any number
std::expected<std::string, ParseError> read_string(const Value& v);
// null means absent
std::expected<std::optional<std::string>, ParseError> read_optional_string(const Value& v);
std::expected<std::vector<std::string>, ParseError> read_string_list(const Value& v);

ParseError error_at(const Value& v, std::string message);

// The value given for member i of a record, unless it is absent or null (null means absent for
// an optional member).
inline const Value* present(const RecordFields& fields, std::size_t i) {
  const Value* v = fields.get(i);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Reads member i into `out` with `read` when it is present; leaves `out` alone otherwise.
template <class T, class Read>
std::expected<void, ParseError> read_optional(const RecordFields& fields, std::size_t i, std::optional<T>& out,
                                              Read read) {
  if (const Value* v = present(fields, i)) {
    auto value = read(*v);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
  }
  return {};
}

// Reads member i into `out` with `read` when it is given at all; a null goes to `read`, which
// refuses it unless null is one of its values. `out` keeps its default when the member is absent.
template <class T, class Read>
std::expected<void, ParseError> read_given(const RecordFields& fields, std::size_t i, T& out, Read read) {
  if (const Value* v = fields.get(i)) {
    auto value = read(*v);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
  }
  return {};
}

// Errors in the wording of the record readers, for callers that check more than
// RecordFields does:
// "invalid length N, expected struct <type_name> with M element(s)" (N = the array's size),
// for a record written as an array shorter than the caller requires.
ParseError invalid_length(const Value& array, std::string_view type_name, std::size_t expected_elements);
// "missing field `<name>`", positioned at the record.
ParseError missing_field(const Value& record, std::string_view name);

// Reads member i with `read`; an absent member fails with "missing field `<name>`" at the
// record (a null member goes to `read`, which refuses it unless null is one of its values).
template <class Read>
auto read_required(const Value& record, const RecordFields& fields, std::size_t i, std::string_view name, Read read)
    -> decltype(read(record)) {
  const Value* v = fields.get(i);
  if (v == nullptr) return std::unexpected(missing_field(record, name));
  return read(*v);
}

// The JSON type of a value as the error texts name it: "null", "boolean", "integer",
// "floating point", "string", "array", "object".
std::string_view type_name_of(const Value& v);

}  // namespace tovrel::json
