#pragma once
// The process-wide log writer: one line per event on standard output,
//   <time> <LEVEL> <spans> <target>: <message> name=value ...
// filtered by directives ("level", "target=level", comma-separated) from TOVREL_LOG.
#include <initializer_list>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tovrel::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
  std::string name;
  std::string value;
};

// A span: a name and fields, printed before the target of each event logged inside it.
struct Span {
  std::string name;
  std::vector<Field> fields;
};
// The spans enclosing an event, outermost first. Coroutines carry theirs explicitly,
// because a thread-local stack does not follow a coroutine across threads.
using SpanStack = std::vector<std::shared_ptr<const Span>>;

struct Filter;  // parsed directives

// Reads TOVREL_LOG (unset or invalid text: "info"; empty: nothing; one bad directive:
// "info") and NO_COLOR (non-empty: no colour), and installs the writer.
void init_from_env();
// For tests: explicit filter text (nullptr = unset) and colour.
void init(const char* filter_text, bool colour);
// Route lines somewhere else than standard output (tests); nullptr restores stdout. The
// sink is called under the writer's lock, one whole line at a time: it must not log.
void set_sink(std::function<void(std::string_view line)> sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}, const SpanStack* spans = nullptr);
void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields, const SpanStack* spans = nullptr);

// Formats a complete line (without colour when colour is false); exposed for tests.
std::string format_line(std::string_view time, Level level, const SpanStack* spans, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool colour);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

}  // namespace tovrel::log
