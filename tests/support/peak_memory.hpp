#pragma once
// What a piece of work held at most, for tests that bound the memory an outside input may cost:
// the process's resident high-water mark, reset just before the work.
#include <cstddef>

namespace tovrel::testing {

// Resets the high-water mark to what is resident now; false when the kernel does not let the
// process do so (/proc/self/clear_refs).
bool reset_peak_resident();
// The resident high-water mark, and the memory resident now, in bytes.
std::size_t peak_resident_bytes();
std::size_t resident_bytes();

}  // namespace tovrel::testing
