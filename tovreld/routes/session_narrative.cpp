/*
 * Sorts texts into titled sections by searching them for fixed keywords, then writes the sections
 * as one string. build_session_narrative searches a lowercased copy of each text, collects the
 * matches per section and hands each list to append_narrative_section in table order. Nothing is
 * kept between calls.
 */
#include "routes/session_narrative.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "tovrel-core/text.hpp"

namespace tovrel {

namespace {

constexpr std::size_t kItemsPerSection = 5;

constexpr std::string_view kClosingParagraph = "## Why this matters\nRecorded session activity for later recall.\n";

// The keywords are looked up in lowercased text, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 13> kAccomplishmentWords = {
    "fixed", "added", "built", "deployed", "committed", "completed", "passed",
    "resolved", "implemented", "merged", "shipped", "updated", "wrote"};
constexpr std::array<std::string_view, 8> kDecisionWords = {
    "decided", "decision", "chose", "chosen", "switched", "reverted", "opted", "settled on"};
constexpr std::array<std::string_view, 9> kBlockerWords = {
    "blocked", "blocker", "failing", "failed", "error", "stuck", "pending", "broken", "crash"};
constexpr std::array<std::string_view, 8> kNextStepWords = {
    "next step", "next:", "todo", "follow up", "follow-up", "plan to", "need to", "remaining"};

struct Section {
  std::string_view title;
  std::span<const std::string_view> keywords;
};

// The order here is the order of the output, and the first entry also titles the fallback.
constexpr std::array<Section, 4> kSections = {{
    {"What was accomplished", kAccomplishmentWords},
    {"Key decisions", kDecisionWords},
    {"Blockers / open questions", kBlockerWords},
    {"Next steps", kNextStepWords},
}};

// Searches for substrings without word boundaries, so "errors" matches the keyword "error".
bool mentions_any(std::string_view lowered, std::span<const std::string_view> keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return lowered.find(k) != std::string_view::npos; });
}

}  // namespace

void append_narrative_section(std::string& out, std::string_view title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "## ";
  out += title;
  out += '\n';
  const std::size_t n = std::min(items.size(), kItemsPerSection);
  for (std::size_t i = 0; i < n; ++i) {
    out += "- ";
    out += items[i];
    out += '\n';
  }
}

std::string build_session_narrative(const std::vector<std::string>& texts) {
  std::array<std::vector<std::string>, kSections.size()> matched;
  bool any = false;
  for (const std::string& text : texts) {
    const std::string lowered = unicode_lowercase(text);
    for (std::size_t s = 0; s < kSections.size(); ++s) {
      if (mentions_any(lowered, kSections[s].keywords)) {
        // The text goes in as given, not lowercased. "Fixed the crash" lands in sections 0 and 2,
        // through "fixed" and "crash".
        matched[s].push_back(text);
        any = true;
      }
    }
  }

  std::string out;
  if (any) {
    for (std::size_t s = 0; s < kSections.size(); ++s) append_narrative_section(out, kSections[s].title, matched[s]);
    return out;
  }
  // With no texts this appends nothing, and the result is the closing paragraph alone.
  append_narrative_section(out, kSections[0].title, texts);
  out += kClosingParagraph;
  return out;
}

}  // namespace tovrel
