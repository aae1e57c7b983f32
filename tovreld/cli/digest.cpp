/*
 * Requests the weekly digest from the daemon with a single GET and lays the JSON reply out for the
 * terminal. run_digest builds the URL, sends it and turns a transport failure or a refusal into an
 * error; digest_text does no I/O and builds the whole output as one string, which is then written
 * in one go. The small lookup helpers give null, zero or a fallback text where a field is missing
 * or has the wrong type, so a partial reply still prints.
 */
#include "cli/digest.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cli/cli_helpers.hpp"
#include "cli/http_client.hpp"
#include "tovrel-core/http_status.hpp"
#include "tovrel-core/terminal_text.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {

namespace {

constexpr std::chrono::seconds kDigestTimeout{60};

// Returns a reference into `value`, or to one shared null, so lookups can be chained without
// checks: a missing "stats" gives null, and a lookup in that gives null again. The reference lives
// only as long as `value`, so do not pass a temporary.
const nlohmann::json& at(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

// Only a number held as unsigned counts: -3, 2.5 and "7" all give 0.
std::uint64_t count_at(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json& v = at(value, key);
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}

std::string text_at(const nlohmann::json& value, std::string_view key, std::string_view fallback) {
  const nlohmann::json& v = at(value, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// An integer of any sign for a theme's count; 0 for anything else.
std::string integer_text(const nlohmann::json& v) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and one
  // above the int64_t range would come out negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return "0";
}

void print_section(std::string& out, const nlohmann::json& digest, std::string_view title, std::string_view key) {
  const nlohmann::json& items = at(digest, key);
  // An empty section leaves out its title as well.
  if (!items.is_array() || items.empty()) return;
  out += fmt::format("\n  {}\n", title);
  for (const nlohmann::json& item : items) {
    // Cut before escaping, so the limit applies to the stored text and no escape sequence is
    // split.
    const std::string content = shown(unicode_truncate(text_at(item, "content", ""), 90));
    const std::string layer = shown(text_at(item, "layer", ""));
    std::vector<std::string> tags;
    if (const nlohmann::json& t = at(item, "tags"); t.is_array()) {
      for (const auto& tag : t) {
        if (tag.is_string()) tags.push_back(tag.get<std::string>());
      }
    }
    const std::string joined = shown_tags(tags);
    if (!joined.empty()) {
      out += fmt::format("    \u2022 {}\n      [{}] [{}]\n", content, layer, joined);
    } else {
      out += fmt::format("    \u2022 {}\n      [{}]\n", content, layer);
    }
  }
}

}  // namespace

std::string digest_text(const nlohmann::json& digest, bool prose_asked) {
  std::string out = "\n  \U0001F9E0 Tovrel by Brennhavik Systems \u2014 Weekly Digest\n  ";
  for (int i = 0; i < 48; ++i) out += "\u2550";
  out += "\n";
  // Ten characters keep the date of an ISO timestamp: "2025-01-31T08:00:00Z" becomes "2025-01-31".
  const auto bound = [&](std::string_view key) {
    const nlohmann::json& v = at(digest, key);
    return v.is_string() ? shown(unicode_truncate(v.get<std::string>(), 10)) : std::string("?");
  };
  out += fmt::format("  Window:   {} \u2192 {}\n", bound("window_start"), bound("window_end"));
  const nlohmann::json& stats = at(digest, "stats");
  out += fmt::format("  Vault:    {} live memories ({} new, {} reinforced, {} fading)\n", count_at(stats, "live_total"),
                     count_at(stats, "new"), count_at(stats, "reinforced"), count_at(stats, "fading"));
  out += fmt::format("  Hygiene:  {} quarantined ({} new this week)\n", count_at(stats, "quarantined"),
                     count_at(stats, "quarantined_new"));
  if (const nlohmann::json& themes = at(digest, "themes"); themes.is_array() && !themes.empty()) {
    out += "\n  Themes\n";
    for (const nlohmann::json& theme : themes) {
      out += fmt::format("    \u2022 {} ({})\n", shown(text_at(theme, "label", "?")), integer_text(at(theme, "count")));
    }
  }
  print_section(out, digest, "New memories", "new_memories");
  print_section(out, digest, "Reinforced (used this week)", "reinforced");
  print_section(out, digest, "Fading (revisit these)", "fading");

  if (const nlohmann::json& prose = at(digest, "prose"); prose.is_string()) {
    out += "\n  Digest\n";
    std::string_view text = prose.get_ref<const std::string&>();
    // "a\r\nb\n" prints as two lines, "a" and "b": the carriage return is dropped before `shown`
    // could make it visible, and the final line feed adds no blank line.
    while (!text.empty()) {
      const auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      out += fmt::format("  {}\n", shown(line));
      // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
      // the last line forever.
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  } else if (prose_asked) {
    out += "\n  (no prose returned \u2014 is digest.llm configured?)\n";
  } else if (const nlohmann::json& llm = at(digest, "llm_configured"); llm.is_boolean() && llm.get<bool>()) {
    out += "\n  Tip: tovrel digest --prose for an AI-written narrative (uses your BYO key).\n";
  }
  out += "\n";
  return out;
}

boost::asio::awaitable<std::expected<void, Error>> run_digest(cmd::Digest options) {
  auto client = HttpClient::build(kDigestTimeout);
  if (!client) co_return std::unexpected(Error(client.error()));
  // Out-of-range values are adjusted without a message: 0 asks for 1 day, 365 for 90.
  const std::uint32_t days = std::clamp<std::uint32_t>(options.days, 1, 90);
  std::string url = trim_trailing_slashes(options.url) + "/digest/weekly?days=" + std::to_string(days);
  if (options.prose) url += "&prose=1";

  auto reply = client->send(HttpRequest{"GET", url, {}, {}});
  if (!reply) {
    co_return std::unexpected(Error(fmt::format("could not reach tovreld at {}: {}\nStart it with: `tovrel daemon`",
                                                options.url, reply.error())));
  }
  // Parsed before the status is checked, because a refusal carries its message in the body too. A
  // null body there leaves the message at "unknown error".
  const nlohmann::json body =
      reply->body_error ? nlohmann::json() : parse_reply_json(reply->body).value_or(nlohmann::json());
  if (!reply->ok()) {
    std::string message = "unknown error";
    if (const nlohmann::json& error = at(body, "error"); error.is_object()) {
      if (const nlohmann::json& m = at(error, "message"); m.is_string()) message = m.get<std::string>();
    }
    co_return std::unexpected(
        Error(fmt::format("digest failed ({}): {}", http_status::status_text(reply->status), shown(message))));
  }
  const std::string text = digest_text(body, options.prose);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
