/*
 * Defines the version text as a compile-time constant.
 */
#pragma once
#include <string_view>

namespace tovrel {
// Being inline, it is one object across all including sources.
inline constexpr std::string_view kVersion = "0.3.1";
}
