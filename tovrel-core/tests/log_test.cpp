/*
 * Tests the log from its filter to its finished lines: which level and target pass, how a line is
 * laid out in plain and in coloured form, how text from outside is escaped, and how repeated
 * failures are counted. The filter, the colour setting and the sink belong to the whole process,
 * so the LogTest fixture catches lines through a sink and puts the defaults back after each test.
 * The format tests call format_line directly with a fixed time and need no such state. One test
 * goes without the sink and sends standard output to a file, to see what really gets written.
 */
#include <algorithm>
#include "tovrel-core/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel-core/fs.hpp"
#include "tovrel-core/log_repeats.hpp"
#include "tovrel-core/time.hpp"

namespace {

namespace log = tovrel::log;
using log::Level;

// Captures lines through the sink and restores the writer afterwards.
class LogTest : public testing::Test {
 protected:
  // The lambda keeps a pointer to this fixture, so the sink has to be removed before the fixture
  // goes away; TearDown does that.
  void SetUp() override {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink goes first. Then the null text brings back the default filter, info for all
    // targets, without colour.
    log::set_sink(nullptr);
    log::init(nullptr, false);
  }
  // Returns a copy made under the lock, so a test can walk it while further lines come in.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Guards lines_, which the sink may extend from whichever thread is logging.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One question to the filter: whether a line of this level and target would be written.
struct Probe {
  Level level;
  const char* target;
  bool passes;
};

struct FilterCase {
  const char* text;  // nullptr: variable unset
  std::vector<Probe> probes;
};

TEST_F(LogTest, FilterDirectives) {
  // A directive covers its target and what lies below it by whole "::" segments: tovreld::envfile
  // reaches tovreld::envfile::inner but not tovreld::envfiles. A level without a target applies to
  // the targets that no directive names.
  const FilterCase cases[] = {
      // Unset: info for everybody.
      {nullptr, {{Level::Info, "tovreld", true}, {Level::Debug, "tovreld", false}, {Level::Error, "x", true}}},
      // Empty: nothing at all, errors included.
      {"", {{Level::Error, "tovreld", false}, {Level::Trace, "tovreld", false}}},
      {",,", {{Level::Error, "tovreld", false}}},
      {"warn,tovreld::envfile=debug",
       {{Level::Info, "tovreld", false},
        {Level::Warn, "tovreld", true},
        {Level::Debug, "tovreld::envfile", true},
        {Level::Trace, "tovreld::envfile", false},
        {Level::Debug, "tovreld::envfile::inner", true},
        {Level::Debug, "tovreld::envfiles", false},
        {Level::Info, "tovreld::cli", false}}},
      // Without a bare level, targets not named are off.
      {"tovreld=debug",
       {{Level::Debug, "tovreld", true},
        {Level::Debug, "tovreld::cli", true},
        {Level::Error, "tovreld_mcp", false},
        {Level::Error, "quelm_tovrel::embed", false}}},
      // The most specific directive wins, whatever the order.
      {"tovreld=trace,tovreld::http=error",
       {{Level::Trace, "tovreld::cli", true}, {Level::Warn, "tovreld::http", false},
        {Level::Error, "tovreld::http::router", true}}},
      {"tovreld::http=error,tovreld=trace",
       {{Level::Trace, "tovreld::cli", true}, {Level::Warn, "tovreld::http::router", false}}},
      {"tovreld=off,debug", {{Level::Error, "tovreld::cli", false}, {Level::Debug, "other", true}}},
      // Levels are case-insensitive; blanks around pieces are allowed.
      {"WARN", {{Level::Warn, "a", true}, {Level::Info, "a", false}}},
      {" Trace , tovreld = Error ", {{Level::Trace, "a", true}, {Level::Warn, "tovreld", false}}},
      // Blanks are the one Unicode white-space set of every trim.
      {"\xC2\xA0" "debug\v,\xE3\x80\x80tovreld\xE2\x80\xA8=trace",
       {{Level::Debug, "a", true}, {Level::Trace, "a", false}, {Level::Trace, "tovreld", true}}},
      {"off", {{Level::Error, "a", false}}},
      // One bad piece discards the whole text: info.
      {"warn,bogus", {{Level::Info, "a", true}, {Level::Debug, "a", false}}},
      {"debug,tovreld=loud", {{Level::Info, "a", true}, {Level::Debug, "a", false}}},
      {"=debug", {{Level::Info, "a", true}, {Level::Debug, "a", false}}},
      {"tovreld=", {{Level::Info, "a", true}, {Level::Debug, "tovreld", false}}},
      {"tovreld=debug=x", {{Level::Info, "a", true}, {Level::Debug, "tovreld", false}}},
      {"\xff", {{Level::Info, "a", true}, {Level::Debug, "a", false}}},  // not valid text
  };
  for (const auto& c : cases) {
    // Each init replaces the filter of the row before, so rows do not affect one another.
    log::init(c.text, false);
    for (const auto& p : c.probes) {
      EXPECT_EQ(log::enabled(p.level, p.target), p.passes)
          << "filter '" << (c.text ? c.text : "<unset>") << "' level " << static_cast<int>(p.level) << " target "
          << p.target;
    }
  }
}

// Wraps a span in the shared, read-only pointer that the SpanStack lists below are made of.
std::shared_ptr<const log::Span> span(std::string name, std::vector<log::Field> fields = {}) {
  return std::make_shared<const log::Span>(log::Span{std::move(name), std::move(fields)});
}

constexpr std::string_view kTime = "2024-05-01T10:00:00.120000Z";

TEST(LogFormat, PlainLines) {
  // The outermost span comes first. Spans are joined by colons, and one without fields, such as
  // store, is written without braces.
  const log::SpanStack spans{span("request", {{"method", "GET"}, {"uri", "/health"}}), span("store")};
  struct Case {
    Level level;
    const log::SpanStack* spans;
    std::vector<log::Field> fields;
    const char* line;
  };
  // The level is padded on the left to five characters, which is why INFO and WARN have two blanks
  // before them and ERROR one.
  const Case cases[] = {
      {Level::Info, nullptr, {}, "2024-05-01T10:00:00.120000Z  INFO tovreld::cli: hello\n"},
      {Level::Warn, nullptr, {{"path", "/x"}, {"n", "3"}},
       "2024-05-01T10:00:00.120000Z  WARN tovreld::cli: hello path=/x n=3\n"},
      {Level::Error, &spans, {{"status", "500"}},
       "2024-05-01T10:00:00.120000Z ERROR request{method=GET uri=/health}:store: tovreld::cli: hello status=500\n"},
      {Level::Debug, nullptr, {}, "2024-05-01T10:00:00.120000Z DEBUG tovreld::cli: hello\n"},
      {Level::Trace, nullptr, {}, "2024-05-01T10:00:00.120000Z TRACE tovreld::cli: hello\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::format_line(kTime, c.level, c.spans, "tovreld::cli", "hello", c.fields, false), c.line);
  }
  // An empty stack must give the same line as no stack, without a stray colon.
  const log::SpanStack empty;
  EXPECT_EQ(log::format_line(kTime, Level::Info, &empty, "t", "m", {}, false), std::string(kTime) + "  INFO t: m\n");
}

TEST(LogFormat, ControlCharactersCannotForgeLines) {
  // A value from outside (a path, a client name) must not end the line or drive the terminal.
  const auto line = log::format_line(kTime, Level::Warn, nullptr, "tovreld", "bad\nINFO forged",
                                     {{"path", "a\r\n2024 ERROR x\x1b[31m\tz\x7f"}}, false);
  // The line break, carriage return, escape and delete characters are spelled out, while the tab
  // is left alone because it can neither end a line nor begin a terminal sequence.
  EXPECT_EQ(line, std::string(kTime) + "  WARN tovreld: bad\\nINFO forged path=a\\r\\n2024 ERROR x\\x1b[31m\tz\\x7f\n");
  // The one line break left is the line's own ending.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// Three kinds of text are covered: a control character above ASCII, the right-to-left override,
// which could reorder what a reader sees, and a byte that is not valid UTF-8. Each is shown as the
// hex of its bytes, so U+202E becomes \xe2\x80\xae.
TEST(LogFormat, OutsideTextIsShownEscaped) {
  // Messages and field values go through the one escaping of outside text.
  EXPECT_EQ(log::format_line(kTime, Level::Info, nullptr, "t", "a\xc2\x9b" "b\u202e", {{"k", "\xff"}}, false),
            std::string(kTime) + "  INFO t: a\\xc2\\x9bb\\xe2\\x80\\xae k=\\xff\n");
}

TEST(LogFormat, ColouredLine) {
  const log::SpanStack spans{span("request", {{"id", "7"}}), span("store")};
  const std::string line =
      log::format_line(kTime, Level::Warn, &spans, "tovreld::http", "slow", {{"ms", "250"}}, true);
  // Each styled piece is closed by its own reset, so no style runs on into the text after it. The
  // message and the field values have no style of their own.
  EXPECT_EQ(line,
            "\x1b[2m2024-05-01T10:00:00.120000Z\x1b[0m "
            "\x1b[33m WARN\x1b[0m "
            "\x1b[1mrequest\x1b[0m\x1b[1m{\x1b[0m\x1b[3mid\x1b[0m\x1b[2m=\x1b[0m7\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m"
            "\x1b[1mstore\x1b[0m\x1b[2m:\x1b[0m "
            "\x1b[2mtovreld::http:\x1b[0m "
            "slow \x1b[3mms\x1b[0m\x1b[2m=\x1b[0m250\n");

  const std::pair<Level, const char*> colours[] = {{Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
                                                   {Level::Info, "\x1b[32m INFO"},  {Level::Warn, "\x1b[33m WARN"},
                                                   {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, coloured] : colours) {
    // The colour code takes five bytes, so adding 5 leaves the bare level name for the failure
    // message.
    EXPECT_NE(log::format_line(kTime, level, nullptr, "t", "m", {}, true).find(coloured), std::string::npos)
        << coloured + 5;
  }
}

TEST_F(LogTest, WriteFiltersThenFormatsWithTheClock) {
  // Replaces the clock while this object lives, so the times in the expected lines are known.
  tovrel::ScopedClock clock([] {
    using namespace std::chrono;
    // The nanoseconds are cut to microseconds and not rounded: .123456789 is written as .123456.
    return tovrel::UtcTime{sys_days{year{2024} / May / 1} + hours{10} + nanoseconds{123'456'789}};
  });
  log::init("info,tovreld::envfile=warn", false);
  log::info("tovreld", "ready", {{"addr", "127.0.0.1:8787"}});
  log::info("tovreld::envfile", "loaded");  // below this target's level
  log::warn("tovreld::envfile", "malformed env-file line (skipped)", {{"line", "3"}});
  log::debug("tovreld", "hidden");
  const log::SpanStack spans{span("sync")};
  // The spans are handed over explicitly here, which puts "sync: " in front of the target.
  log::write(Level::Error, "tovreld", "push failed", std::vector<log::Field>{{"err", "timeout"}}, &spans);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "2024-05-01T10:00:00.123456Z  INFO tovreld: ready addr=127.0.0.1:8787\n",
                         "2024-05-01T10:00:00.123456Z  WARN tovreld::envfile: malformed env-file line (skipped) line=3\n",
                         "2024-05-01T10:00:00.123456Z ERROR sync: tovreld: push failed err=timeout\n",
                     }));
}

// The daemon reaches its vault through a descriptor; its log names the vault by the user's path,
// in the message and in the fields, escaped like any outside text.
TEST_F(LogTest, APathThroughADescriptorIsLoggedAsTheUsersPath) {
  log::init("info", false);
  // The shown path ends in a line break on purpose. It must come out as \n in both places, which
  // proves that the path is put in before the text is escaped.
  tovrel::fs::show_path_as(tovrel::fs::path_through_descriptor(9), "/home/ana/vault\n");
  log::warn("tovreld", "cannot write /proc/self/fd/9/sync_state.json", {{"path", "/proc/self/fd/9/device.json"}});
  // Undone before the first ASSERT, which could leave the test early and let the mapping reach
  // later tests.
  tovrel::fs::show_path_as({}, {});
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("cannot write /home/ana/vault\\n/sync_state.json path=/home/ana/vault\\n/device.json"),
            std::string::npos)
      << lines()[0];
}

// Sets or unsets an environment variable for one test and restores it afterwards.
class EnvVar {
 public:
  // A null value unsets the variable, which is not the same as setting it to an empty text.
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied, because the pointer from getenv may no longer be valid once the
    // variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  // Empty when the variable was not set before, so the destructor unsets it and does not leave an
  // empty one behind.
  std::optional<std::string> old_;
};

TEST_F(LogTest, EnvironmentChoosesFilterAndColour) {
  struct Case {
    const char* tovrel_log;
    const char* no_color;
    bool logged;
    bool coloured;
  };
  // An empty NO_COLOR leaves colour on and a non-empty one turns it off, unless it is not valid
  // text. The probe is an info line, so the filter "warn" hides it as surely as the empty filter
  // does.
  const Case cases[] = {
      {nullptr, nullptr, true, true},   {"", nullptr, false, false}, {"debug", "", true, true},
      {"info", "1", true, false},       {"warn", nullptr, false, false},
      {"info", "\xff\xfe", true, true},  // not valid text: colour stays on
  };
  for (const auto& c : cases) {
    EnvVar filter("TOVREL_LOG", c.tovrel_log);
    EnvVar colour("NO_COLOR", c.no_color);
    // Has to come after both variables are set, since this is where they are read.
    log::init_from_env();
    // The sink collects lines across all rows, so each row counts from what was there before it.
    const std::size_t before = lines().size();
    log::info("tovreld", "probe");
    const auto all = lines();
    ASSERT_EQ(all.size(), before + (c.logged ? 1 : 0)) << (c.tovrel_log ? c.tovrel_log : "<unset>");
    if (c.logged) {
      EXPECT_EQ(all.back().find('\x1b') != std::string::npos, c.coloured) << all.back();
    }
  }
}

// Uses no fixture, because with a sink in place the lines would not reach standard output.
TEST(LogStdout, ConcurrentWritersProduceWholeLines) {
  char path[] = "/tmp/tovrel-log-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Empties the buffer first, or test output still waiting in it would land in the file and be
  // counted as log lines.
  std::fflush(stdout);
  // Keeps a second descriptor on the real standard output, so that it can be put back after the
  // threads are done.
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, STDOUT_FILENO), 0);

  log::init("info", true);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string long_value(300, 'v');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because t changes as the loop goes on; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        log::info("tovreld::test", "event", {{"thread", std::to_string(t)}, {"payload", long_value}});
      }
    });
  }
  // The threads must be finished before the descriptor is switched back, or late lines would miss
  // the file.
  for (auto& th : threads) th.join();

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  log::init(nullptr, false);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  // With colour on, a whole line begins with the dim code of the time and ends with the reset
  // after the equals sign and the full payload. Two writers mixed within a line would break one
  // end or the other.
  const std::string tail = "=\x1b[0m" + long_value;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("\x1b[2m")) << line;
    ASSERT_TRUE(line.ends_with(tail)) << line;
    ASSERT_NE(line.find("tovreld::test:"), std::string::npos) << line;
  }
  std::remove(path);
  // 8 threads with 300 lines each make 2400, so a lost line shows as well as a torn one.
  EXPECT_EQ(count, kThreads * kLines);
}

// A failure that repeats is logged once and counted; the count is told when its key fails
// otherwise, succeeds again, or gives its place to newer keys. Each step: a failure (key and
// text) or a success (key alone); what the caller is told to log, and the count lines written.
TEST_F(LogTest, RepeatedFailuresAreLoggedOnceThenCounted) {
  // The count lines are written at the level given to Repeats, here Error, so this filter lets
  // them through.
  log::init("error", false);
  struct Step {
    const char* key;
    const char* text;  // nullptr: the key succeeded
    bool log_it;       // for a failure: whether the caller logs it
    std::vector<std::string> lines;
  };
  // Builds an expected line without its time, which the loop below cuts from the written ones.
  const auto line = [](const std::string& rest) { return "ERROR tovreld::test: the failure of " + rest; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"repeats of one failure, then a success",
       {{"capture", "disk gone", true, {}},
        {"capture", "disk gone", false, {}},
        {"capture", "disk gone", false, {}},
        {"capture", nullptr, false, {line("capture repeated 2 more times before it succeeded again: disk gone")}},
        {"capture", "disk gone", true, {}}}},
      {"a failure told once and never repeated, then a success: nothing more to tell",
       {{"capture", "disk gone", true, {}}, {"capture", nullptr, false, {}}, {"capture", nullptr, false, {}}}},
      {"another failure of the same key",
       {{"capture", "disk gone", true, {}},
        {"capture", "disk gone", false, {}},
        {"capture", "disk full", true, {line("capture repeated 1 more time before it failed otherwise: disk gone")}},
        {"capture", "disk full", false, {}}}},
      {"keys apart: one's success tells nothing of another's repeats",
       {{"POST /memories", "500", true, {}},
        {"PATCH /memories/a", "500", true, {}},
        {"POST /memories", "500", false, {}},
        {"GET /health", nullptr, false, {}},
        {"PATCH /memories/a", nullptr, false, {}},
        {"POST /memories", "500", false, {}},
        {"POST /memories", nullptr, false,
         {line("POST /memories repeated 2 more times before it succeeded again: 500")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Repeats for each case, so that no key or count carries over.
    log::Repeats repeats(Level::Error);
    std::size_t seen = lines().size();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(step.key) + " " + (step.text ? step.text : "succeeded"));
      if (step.text != nullptr) {
        // The return value tells the caller whether to log the failure itself. Repeats writes only
        // the count lines, which is why a first failure expects true and no line.
        EXPECT_EQ(repeats.failed("tovreld::test", step.key, step.text), step.log_it);
      } else {
        repeats.succeeded(step.key);
      }
      const std::vector<std::string> all = lines();
      std::vector<std::string> written;
      for (std::size_t i = seen; i < all.size(); ++i) {
        std::string_view line = all[i];
        // The time contains no blank, so cutting through the first one removes it whole. ERROR
        // fills the five characters of the level, so no padding is left in front.
        line.remove_prefix(line.find(' ') + 1);  // the time
        if (line.ends_with('\n')) line.remove_suffix(1);
        written.emplace_back(line);
      }
      seen = all.size();
      EXPECT_EQ(written, step.lines);
    }
  }

  // Past as many keys as it keeps, the oldest is told and forgotten: its next failure is logged.
  log::Repeats repeats(Level::Error);
  const std::size_t before = lines().size();
  EXPECT_TRUE(repeats.failed("tovreld::test", "key 0", "failed"));
  // The repeat leaves a count of 1 for key 0, which gives it something to tell when it is dropped.
  EXPECT_FALSE(repeats.failed("tovreld::test", "key 0", "failed"));
  // Starts at 1 because key 0 already holds a place: the loop fills the table exactly and must not
  // push anything out yet.
  for (std::size_t k = 1; k < log::Repeats::kMaxKeys; ++k) {
    EXPECT_TRUE(repeats.failed("tovreld::test", "key " + std::to_string(k), "failed"));
  }
  EXPECT_EQ(lines().size(), before);
  // This key is one too many, so key 0, the oldest, makes room and its count is written.
  EXPECT_TRUE(repeats.failed("tovreld::test", "one key more", "failed"));
  ASSERT_EQ(lines().size(), before + 1);
  EXPECT_NE(lines().back().find("the failure of key 0 repeated 1 more time before it was no longer followed: failed"),
            std::string::npos)
      << lines().back();
  // The text is the same as before, but key 0 has been forgotten, so this counts as a first
  // failure.
  EXPECT_TRUE(repeats.failed("tovreld::test", "key 0", "failed"));
}

}  // namespace
