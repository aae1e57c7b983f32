#pragma once
// Outside text made safe for one line of a terminal or a log: memory contents and tags (a pulled
// memory holds whatever another device wrote), relay codes and labels, daemon replies, paths.
#include <string>
#include <string_view>

namespace tovrel {

// The text as it may stand in one line of output, every character that could move the cursor,
// end the line, start a terminal sequence or reorder what is shown made visible:
//   - line feed as the two characters \n, carriage return as \r;
//   - every other C0 control but tab, and DEL, as \xNN;
//   - the C1 controls U+0080..U+009F (some terminals read U+009B as CSI) and the bidirectional
//     overrides and isolates U+202A..U+202E and U+2066..U+2069, as \xNN per UTF-8 byte;
//   - each byte of an ill-formed UTF-8 sequence as \xNN.
// Everything else, tab included, is unchanged.
std::string shown(std::string_view text);

// shown(text) appended to `out`.
void append_shown(std::string& out, std::string_view text);

}  // namespace tovrel
