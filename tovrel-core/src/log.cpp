/*
 * Filters log events by level and target, renders each accepted one as a single line and hands it
 * to a sink or to standard output. A filter text is parsed into directives and published as an
 * immutable state through an atomic pointer, so the level check takes no lock. An event first
 * passes that check, then has its descriptor paths rewritten, is built into a line and is written
 * under a mutex. Until an init call publishes a state, a default of INFO without colour applies.
 * Installing a state and writing a line use separate mutexes.
 */
#include "tovrel-core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>

#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/terminal_text.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-core/utf8.hpp"

namespace tovrel::log {

// Parsed directives. Levels are the enum values 0..4; 5 lets nothing through ("off").
struct Filter {
  static constexpr int kOff = 5;
  struct Directive {
    std::string target;
    int level;
  };
  // Applies to targets that no directive matches. It starts at off, so the filter net=debug alone
  // silences everything outside net.
  int default_level = kOff;
  // Longest target first, so the first match is the most specific one.
  std::vector<Directive> directives;
  // The lowest level that any directive lets through: the cheap first test of enabled().
  int min_level = kOff;
};

namespace {

struct State {
  Filter filter;
  bool colour = false;
};

// The installed state is immutable once published; a new init publishes a new one. Old
// states are kept (init runs once per process, a few times in tests) so a reader that
// loaded the previous pointer can never see it freed.
std::atomic<const State*> g_state{nullptr};
// Guards g_states, the owner of the published states; readers go through g_state and do not take
// it.
std::mutex g_init_mutex;
std::vector<std::unique_ptr<State>> g_states;

// Guards g_sink and also keeps lines from different threads from mixing.
std::mutex g_write_mutex;
std::function<void(std::string_view)> g_sink;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

Filter info_filter() {
  Filter f;
  f.default_level = static_cast<int>(Level::Info);
  f.min_level = f.default_level;
  return f;
}

const State& default_state() {
  // Before init: INFO and above from every target, without colour.
  static const State state{info_filter(), false};
  return state;
}

const State& current_state() {
  // The acquire load pairs with the release store in install(), so a reader that sees the pointer
  // also sees the finished filter behind it.
  const State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr ? *s : default_state();
}

// The position in the list is the level number, so the names must stay in the order of the enum,
// with off last as kOff. Letter case is ignored for ASCII: WARN gives 3.
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    const std::string_view name = names[i];
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return i;
    }
  }
  return std::nullopt;
}

// No value when any piece is not a directive.
std::optional<Filter> parse_directives(std::string_view text) {
  Filter f;
  std::vector<Filter::Directive> directives;
  std::size_t start = 0;
  // The bound includes text.size(), so the piece after a last comma is visited too; it is empty
  // and skipped. With no comma left, start ends up one past the size and the loop stops.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = utf8::trim_white_space(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A piece without "=" is a bare level and sets the default; if there are several, the last
      // one wins.
      const auto level = parse_level(piece);
      if (!level) return std::nullopt;
      f.default_level = *level;
      continue;
    }
    const std::string_view target = utf8::trim_white_space(piece.substr(0, eq));
    const auto level = parse_level(utf8::trim_white_space(piece.substr(eq + 1)));
    if (target.empty() || !level) return std::nullopt;
    if (std::any_of(target.begin(), target.end(), [](char c) { return c == ' ' || c == '\t'; })) return std::nullopt;
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.target == target; });
    if (same != directives.end()) {
      same->level = *level;
    } else {
      directives.push_back({std::string(target), *level});
    }
  }
  std::stable_sort(directives.begin(), directives.end(),
                   [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
  // For warn,net=debug the default is 3 and net has 1, so the minimum is 1: trace events are
  // turned down without looking at any target.
  f.min_level = f.default_level;
  for (const auto& d : directives) f.min_level = std::min(f.min_level, d.level);
  f.directives = std::move(directives);
  return f;
}

// A missing text, invalid UTF-8 or one bad directive gives the INFO filter. A faulty text is
// dropped as a whole, not used in part.
Filter filter_from_text(const char* text) {
  if (text == nullptr) return info_filter();
  const std::string_view view(text);
  if (!json::is_valid_utf8(view)) return info_filter();
  auto parsed = parse_directives(view);
  return parsed ? std::move(*parsed) : info_filter();
}

// A directive covers its target and the ones nested below it: net matches net and net::tcp, but
// not network, because what follows the prefix must be empty or start with "::".
bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  const std::string_view rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

void install(Filter filter, bool colour) {
  auto state = std::make_unique<State>(State{std::move(filter), colour});
  std::lock_guard lock(g_init_mutex);
  g_state.store(state.get(), std::memory_order_release);
  g_states.push_back(std::move(state));
}

std::string_view level_text(Level level) {
  switch (level) {
    // Each name is padded on the left to five characters, so that the columns after it line up.
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "  ???";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";  // purple
    case Level::Debug: return "\x1b[34m";  // blue
    case Level::Info: return "\x1b[32m";   // green
    case Level::Warn: return "\x1b[33m";   // yellow
    case Level::Error: return "\x1b[31m";  // red
  }
  return kReset;
}

// Each styled piece ends with its own reset, so a style cannot run on into the text that follows.
void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
  if (colour) out.append(style);
  out.append(text);
  if (colour) out.append(kReset);
}

// name=value, the name italic and the "=" dimmed when coloured.
void append_field(std::string& out, const Field& field, bool colour) {
  append_styled(out, kItalic, field.name, colour);
  append_styled(out, kDim, "=", colour);
  append_shown(out, field.value);
}

// Without colour, an INFO event for target net inside a span serve with id=7 ends, after the time
// and the level, in: serve{id=7}: net: message name=value. Each span closes with its own colon, so
// nested ones read outer:inner: and a single space follows the last.
std::string build_line(std::string_view time, Level level, const SpanStack* spans, std::string_view target,
                       std::string_view message, std::span<const Field> fields, bool colour) {
  std::string out;
  out.reserve(64 + target.size() + message.size() + fields.size() * 24);
  append_styled(out, kDim, time, colour);
  out.push_back(' ');
  append_styled(out, level_colour(level), level_text(level), colour);
  out.push_back(' ');
  bool any_span = false;
  if (spans != nullptr) {
    for (const auto& span : *spans) {
      // Empty entries in the stack are passed over and do not count as a span, so a stack of
      // nothing else adds no extra space.
      if (!span) continue;
      any_span = true;
      append_styled(out, kBold, span->name, colour);
      if (!span->fields.empty()) {
        append_styled(out, kBold, "{", colour);
        for (std::size_t i = 0; i < span->fields.size(); ++i) {
          if (i > 0) out.push_back(' ');
          append_field(out, span->fields[i], colour);
        }
        append_styled(out, kBold, "}", colour);
      }
      append_styled(out, kDim, ":", colour);
    }
  }
  if (any_span) out.push_back(' ');
  if (colour) out.append(kDim);
  out.append(target);
  out.push_back(':');
  if (colour) out.append(kReset);
  out.push_back(' ');
  // Messages and field values often carry outside text (paths, client names, error texts): a line
  // end or an escape sequence inside them would forge log lines or drive the terminal.
  append_shown(out, message);
  for (const auto& field : fields) {
    out.push_back(' ');
    append_field(out, field, colour);
  }
  out.push_back('\n');
  return out;
}

// The sink runs while the write mutex is held. It must not log or call set_sink(), because the
// mutex is not recursive and the thread would block on itself.
void emit(std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed after each line, so that lines show up at once even when the output is a pipe or a
  // file.
  std::fflush(stdout);
}

void write_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                  const SpanStack* spans) {
  // Checked before anything is copied or formatted, so a suppressed event costs no more than the
  // filter lookup.
  if (!enabled(level, target)) return;
  const bool colour = current_state().colour;
  // A path through a descriptor (the daemon's vault, reached through its claim) reads as the
  // path the user gave (fs::show_path_as).
  const bool rewrite = fs::mentions_path_through_descriptor(message) ||
                       std::any_of(fields.begin(), fields.end(), [](const Field& field) {
                         return fs::mentions_path_through_descriptor(field.value);
                       });
  // Copying the message and the fields is only needed when one of them holds such a path; the
  // usual event is built straight from the caller's data. Span fields are not part of this
  // rewriting.
  if (rewrite) {
    const std::string shown_message = fs::shown_paths(std::string(message));
    std::vector<Field> shown_fields(fields.begin(), fields.end());
    for (Field& field : shown_fields) field.value = fs::shown_paths(std::move(field.value));
    emit(build_line(format_log_time(clock_now()), level, spans, target, shown_message, shown_fields, colour));
    return;
  }
  emit(build_line(format_log_time(clock_now()), level, spans, target, message, fields, colour));
}

}  // namespace

void init_from_env() {
  const char* no_colour = std::getenv("NO_COLOR");
  // Unset, empty, or not valid text: colour stays on.
  const bool colour = no_colour == nullptr || no_colour[0] == '\0' || !json::is_valid_utf8(no_colour);
  // getenv gives null for an unset variable, which filter_from_text() turns into the INFO filter.
  install(filter_from_text(std::getenv("TOVREL_LOG")), colour);
}

void init(const char* filter_text, bool colour) { install(filter_from_text(filter_text), colour); }

// An empty function brings back standard output. The swap waits for a line that is being written,
// so the old sink is no longer running when this returns.
void set_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(g_write_mutex);
  g_sink = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
  const Filter& f = current_state().filter;
  const int lvl = static_cast<int>(level);
  if (lvl < f.min_level) return false;
  for (const auto& d : f.directives) {
    // The first match decides alone, even when it is stricter than the default. With
    // info,net=error, a warning from net::tcp is refused although the default would let it
    // through.
    if (target_matches(d.target, target)) return lvl >= d.level;
  }
  return lvl >= f.default_level;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
           const SpanStack* spans) {
  // The span only points at the list's elements, which live until the call ends; the line is
  // written before that.
  write_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()), spans);
}

void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields,
           const SpanStack* spans) {
  write_fields(level, target, message, fields, spans);
}

// Gives the finished line, with its line end, without asking the filter, rewriting paths or
// writing anything; the time text comes from the caller.
std::string format_line(std::string_view time, Level level, const SpanStack* spans, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool colour) {
  return build_line(time, level, spans, target, message, fields, colour);
}

}  // namespace tovrel::log
