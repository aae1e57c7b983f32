#pragma once
// The reason OpenSSL gives for its last failure, shared by the cipher code of this library.
#include <string>
#include <string_view>

#include <openssl/err.h>

namespace tovrel::detail {

// The oldest queued OpenSSL error as text (the queue is cleared), or `fallback` when none is queued.
inline std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return reason;
}

}  // namespace tovrel::detail
