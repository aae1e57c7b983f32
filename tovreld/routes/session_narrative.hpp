#pragma once
// The narrative of a working session without a language model: the session's texts sorted
// into up to four titled sections by fixed keyword lists, as one Markdown-style text. Pure:
// equal input always gives an equal text, so re-running it over unchanged episodes writes the
// same narrative (which the store then recognises as a duplicate).
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// Appends "## <title>\n" and "- <item>\n" for each of the first five items; nothing for an
// empty list.
void append_narrative_section(std::string& out, std::string_view title, const std::vector<std::string>& items);

// The sections "What was accomplished", "Key decisions", "Blockers / open questions" and
// "Next steps", each with the texts whose lowercased form holds one of its keywords (a text
// may land in several). When no text matches any keyword: the first five texts under "What was
// accomplished", then the closing paragraph "## Why this matters".
std::string build_session_narrative(const std::vector<std::string>& texts);

}  // namespace tovrel
