#pragma once
// UTF-8 decoding step shared by the JSON writer (which replaces bad sequences) and the
// strict reader (which refuses them).
#include <cstddef>

namespace tovrel::json::detail {

struct Utf8Step {
  std::size_t length;  // bytes taken: the whole sequence, or the maximal ill-formed prefix (at least 1)
  bool valid;
};

// Well-formed means the shortest form, no UTF-16 surrogate code points and nothing above
// U+10FFFF. An ill-formed sequence reports the longest prefix that could still have begun a
// valid one, so that a lossy decoder emits one U+FFFD per maximal ill-formed subpart.
inline Utf8Step utf8_step(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return {i, false};
    const unsigned char b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {i, false};
  }
  return {need + 1, true};
}

}  // namespace tovrel::json::detail
