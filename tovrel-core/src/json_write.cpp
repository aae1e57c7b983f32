// JSON writer: our number layout, our escaping, compact and file forms.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "tovrel-core/utf8.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel::json {

namespace {

// Takes three bytes, the size quoted_size() counts for an ill-formed sequence, so a single stray
// byte grows by two in the output.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Each finite result has a point or an exponent, so a reader can tell it from an integer: 1 comes
// out as 1.0. JSON has no NaN or infinity, so these become null.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit also sees negative zero, which a comparison with 0 would miss, so that -0.0 keeps its
  // sign. The rest works on the magnitude.
  if (std::signbit(value)) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out += "0.0";
    return;
  }

  // The shortest digits that read back to the same double, as d[.ddd]e(+|-)NN.
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t e_pos = sci.find('e');
  // The significant digits without the point: 123.45 arrives as 1.2345e+02 and gives the digits
  // 12345 and the exponent 2.
  std::string digits;
  digits.reserve(e_pos);
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  std::string_view exp_text = sci.substr(e_pos + 1);
  const bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
  // from_chars does not accept a leading plus, so the sign is taken off first and applied to the
  // exponent by hand.
  if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) exp_text.remove_prefix(1);
  int exp_abs = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp_abs);
  const int exponent = exp_negative ? -exp_abs : exp_abs;

  // Plain notation runs from 1e-5 up to, but not including, 1e16; anything outside takes the
  // exponent form below.
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      // Digits that belong before the point. 123.45 has 3 of them and splits into 123 and 45; 1500
      // has the digits 15 but needs 4, so two zeros are filled in and the result is 1500.0.
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      // The first digit stands at decimal place -exponent, so one zero fewer goes before it:
      // 0.00012 has exponent -4 and gets three.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Exponent form, with the sign written out and no zero padding: 1.5e300 becomes 1.5e+300 and
  // 1e-7 stays 1e-7, although to_chars gave e-07.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exp_abs);
}

// Measures by really writing the number, so the size cannot drift from append_double(). The buffer
// is per thread: it keeps its capacity between calls and needs no lock.
std::size_t double_size(double value) {
  thread_local std::string written;
  written.clear();
  append_double(written, value);
  return written.size();
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A lower bound only: escapes and replacements can make the result longer, and the string then
  // grows as usual.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      // The step sees only the bytes that are left, so a sequence cut off by the end of the text
      // counts as ill-formed. It takes at least one byte, which keeps the loop moving.
      const auto step = utf8::step(bytes + i, n - i);
      if (step.valid) {
        out.append(text.data() + i, step.length);
      } else {
        out += kReplacement;
      }
      i += step.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Counts what append_quoted() would write, without building it. The two switches must change
// together. The letter a, a line feed and the byte 0x01 give 2 for the quotes, then 1 + 2 + 6, so
// 11.
std::size_t quoted_size(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t size = 2;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      const auto step = utf8::step(bytes + i, n - i);
      size += step.valid ? step.length : kReplacement.size();
      i += step.length;
      continue;
    }
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t': size += 2; break;
      default: size += c < 0x20 ? 6 : 1;
    }
    ++i;
  }
  return size;
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const auto step = utf8::step(bytes + i, n - i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// Well-formed text is copied whole after one scan; only text with a bad sequence takes the second,
// rebuilding pass. The result is UTF-8 in both cases.
std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n + 8);
  std::size_t i = 0;
  while (i < n) {
    if (bytes[i] < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const auto step = utf8::step(bytes + i, n - i);
    if (step.valid) {
      out.append(text.data() + i, step.length);
    } else {
      out += kReplacement;
    }
    i += step.length;
  }
  return out;
}

namespace {

template <typename Integer>
void append_integer(std::string& out, Integer v) {
  // The longest 64-bit integer, the lowest signed one, takes 20 characters, so to_chars cannot run
  // out of room and its error code need not be looked at.
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

// indent < 0: compact form. Otherwise the current nesting level of the file form.
template <typename Json>
void write_value(std::string& out, const Json& value, int indent) {
  using T = nlohmann::detail::value_t;
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    // Binary and discarded values have no JSON text, so they are written as null instead of
    // failing.
    case T::null:
    case T::binary:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      append_integer(out, value.template get<std::int64_t>());
      return;
    case T::number_unsigned:
      append_integer(out, value.template get<std::uint64_t>());
      return;
    case T::number_float:
      append_double(out, value.template get<double>());
      return;
    case T::string:
      append_quoted(out, value.template get_ref<const typename Json::string_t&>());
      return;
    case T::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(indent + 1);
        // The compact form hands -1 down unchanged, so one call keeps a single form at every
        // depth.
        write_value(out, item, indent >= 0 ? indent + 1 : -1);
      }
      // The closing bracket goes back to the level of the container itself, one step left of its
      // items. Empty containers returned earlier and stay on one line.
      if (indent >= 0) newline(indent);
      out += ']';
      return;
    }
    case T::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(indent + 1);
        append_quoted(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write_value(out, it.value(), indent >= 0 ? indent + 1 : -1);
      }
      if (indent >= 0) newline(indent);
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

// Keys come out in the sorted order in which nlohmann::json keeps its objects; the ordered_json
// overload keeps the order of insertion.
std::string dump_compact(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, -1);
  return out;
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, -1);
  return out;
}

// Two spaces per level, a space after each colon and no line end after the last bracket; a caller
// that wants one must add it.
std::string dump_file(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

std::string dump_file(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

}  // namespace tovrel::json
