/*
 * Prints questions and reads their answers from the console, hiding the typing when the answer is
 * secret. Questions go out through print_out and answers come in through read_line; the secret
 * path wraps both in an EchoOff scope. EchoOff and the signal handler share the saved modes and a
 * flag, so a signal during the read still brings the echo back. A mutex admits one secret read at
 * a time because that state is process-wide.
 */
#include "setup/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

// The modes to put back from a signal handler: written before the handlers are installed and
// read only by them.
termios g_saved_modes{};
// Tells the handler whether there are modes to put back. volatile sig_atomic_t is the type that
// both a handler and the code it interrupts may access.
volatile sig_atomic_t g_echo_is_off = 0;

constexpr std::array<int, 4> kRestoringSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

extern "C" void restore_terminal_and_reraise(int signal_number) {
  if (g_echo_is_off != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
    g_echo_is_off = 0;
  }
  // The usual course of the signal (ending the process), now that the terminal is sane again.
  struct sigaction dfl {};
  // The handled signal is blocked while its handler runs, so the raise below stays pending and
  // takes its default effect once the handler returns.
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal_number, &dfl, nullptr);
  ::raise(signal_number);
}

// Echo off on standard input for one scope, on a terminal only.
class EchoOff {
 public:
  EchoOff() {
    if (!stdin_is_terminal()) return;
    termios modes{};
    if (::tcgetattr(STDIN_FILENO, &modes) != 0) return;
    g_saved_modes = modes;
    struct sigaction handler {};
    handler.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&handler.sa_mask);
    // The previous actions are kept one by one, so a signal that was ignored or had its own
    // handler gets that back afterwards.
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      ::sigaction(kRestoringSignals[i], &handler, &old_actions_[i]);
    }
    // Set before the echo goes off. In the other order, a signal between the two steps would end
    // the process with the echo still off.
    g_echo_is_off = 1;
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) {
      g_echo_is_off = 0;
      // active_ is still false here and the destructor will do nothing, so the handlers must be
      // put back now.
      restore_handlers();
      return;
    }
    active_ = true;
  }
  // The terminal comes first and the handlers last, so a signal in between still meets the
  // restoring handler.
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
    g_echo_is_off = 0;
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  void restore_handlers() {
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      ::sigaction(kRestoringSignals[i], &old_actions_[i], nullptr);
    }
  }
  bool active_ = false;
  std::array<struct sigaction, kRestoringSignals.size()> old_actions_{};
};

// One secret read at a time: the saved modes are process-wide.
std::mutex g_secret_mutex;

// Changes ASCII letters only, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A question nobody can see is not asked: a prompt that could not be written and flushed is an
// error rather than an answer read blind.
std::expected<void, Error> prompt_was_shown() {
  if (std::cout.good()) return {};
  // Clears the error state so that later output is tried again and not dropped by a stream that
  // stays failed.
  std::cout.clear();
  std::clearerr(stdout);
  return std::unexpected(Error("writing standard output failed"));
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

void print_out(std::string_view text) {
  std::cout << text;
  std::cout.flush();
}

std::expected<std::optional<std::string>, Error> read_line() {
  std::string line;
  bool any = false;
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0) {
      // A signal that interrupted the read is not an error; the bytes collected so far are kept.
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::string("reading standard input: ") + std::strerror(errno)));
    }
    if (n == 0) break;
    any = true;
    if (byte == '\n') break;
    line.push_back(byte);
  }
  // Separates an empty line from the end of input: "\n" gives an empty text, while input that ends
  // at once gives nothing.
  if (!any) return std::optional<std::string>();
  if (!json::is_valid_utf8(line)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(line));
}

std::expected<std::optional<std::string>, Error> read_secret_line(std::string_view prompt) {
  std::lock_guard lock(g_secret_mutex);
  bool echoed_off = false;
  std::expected<std::optional<std::string>, Error> answer;
  {
    // The inner block ends the scope before the line feed is printed, and also on the early
    // return, so the echo is back on either way.
    EchoOff echo_off;
    echoed_off = echo_off.active();
    print_out(prompt);
    if (auto shown = prompt_was_shown(); !shown) return std::unexpected(shown.error());
    answer = read_line();
  }
  if (echoed_off) print_out("\n");
  return answer;
}

std::expected<std::string, Error> prompt_answer(std::string_view question) {
  print_out(question);
  if (auto shown = prompt_was_shown(); !shown) return std::unexpected(shown.error());
  auto line = read_line();
  if (!line) return std::unexpected(line.error());
  return unicode_trim(line->value_or(""));
}

std::expected<std::string, Error> prompt_secret_answer(std::string_view question) {
  auto line = read_secret_line(question);
  if (!line) return std::unexpected(line.error());
  return unicode_trim(line->value_or(""));
}

bool answer_is_yes(const std::optional<std::string>& answer, bool default_yes) {
  if (!answer) return default_yes;
  const std::string word = ascii_lower(unicode_trim(*answer));
  if (word.empty()) return default_yes;
  return word == "y" || word == "yes";
}

namespace {

bool confirm(std::string_view prompt, bool default_yes) {
  if (!stdin_is_terminal()) return false;
  print_out(std::string(prompt) + " ");
  auto answer = read_line();
  if (!answer) return false;
  return answer_is_yes(*answer, default_yes);
}

}  // namespace

bool confirm_default_yes(std::string_view prompt) { return confirm(prompt, true); }

std::expected<bool, Error> confirm_default_no(std::string_view prompt) {
  if (!stdin_is_terminal()) return false;
  print_out(std::string(prompt) + " ");
  auto answer = read_line();
  if (!answer) return std::unexpected(answer.error());
  return answer_is_yes(*answer, false);
}

void exit_process(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and need not flush open streams, hence the flushes
  // above.
  std::_Exit(status);
}

}  // namespace tovrel
