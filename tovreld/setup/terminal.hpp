#pragma once
// The console side of the setup commands: output that is flushed before every question, one
// answer line from standard input, secret answers read with echo off, and the confirmations.
//
// Every reader here takes standard input one byte at a time, straight from descriptor 0, so
// nothing past the answer line is consumed: a later question, or a program started to share
// the console, sees the rest of the input. Do not mix these with std::cin.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tovrel-core/error.hpp"

namespace tovrel {

// True when standard input is a terminal (a console or a pseudo-terminal); a file, a pipe or
// /dev/null is not.
bool stdin_is_terminal();

// Writes the text to standard output and flushes it, so that it stands before any question
// that follows and before the output of a program started next.
void print_out(std::string_view text);

// One line of standard input without its line feed (a carriage return before it is kept: trim
// the answer). Nothing when the input had ended before any byte was read; a last line without
// a line feed is returned as it is. Errors: "reading standard input: <reason>", and "stream
// did not contain valid UTF-8" for a line that is not UTF-8.
std::expected<std::optional<std::string>, Error> read_line();

// Prints `prompt` and reads a secret answer line. When standard input is a terminal its echo
// is switched off before the prompt appears (so nothing typed after it is shown) and a line
// feed is printed after the answer, whose Enter was not echoed either. The terminal's modes
// are put back on every way out: the answer, end of input, a failed read, and Ctrl+C, Ctrl+\,
// a hang-up or a termination signal during the read (the signal then takes its usual course,
// ending the process, after the terminal has been restored).
std::expected<std::optional<std::string>, Error> read_secret_line(std::string_view prompt);

// Prints the question (read_line's rules) and returns the answer trimmed of white space at both
// ends; the end of input is the empty answer. A question that cannot be written to standard
// output is not answered: "writing standard output failed" (read_secret_line likewise).
std::expected<std::string, Error> prompt_answer(std::string_view question);
// The same for a secret answer, through read_secret_line (echo off on a terminal).
std::expected<std::string, Error> prompt_secret_answer(std::string_view question);

// The answer rules of the confirmations, on a raw answer line (nothing: end of input): trimmed
// and lower-cased, "y" and "yes" are yes; for a [Y/n] question also the empty answer and the
// end of input.
bool answer_is_yes(const std::optional<std::string>& answer, bool default_yes);

// A [Y/n] question: false at once, printing nothing, when standard input is not a terminal;
// otherwise prints the prompt and one space, reads a line (a failed read is no) and applies
// answer_is_yes with the default yes.
bool confirm_default_yes(std::string_view prompt);

// A [y/N] question: the same, but only "y" or "yes" is yes, and an answer that cannot be read
// is an error rather than a "no". Commands that take --yes check it first, and refuse (with
// their own message) when standard input is not a terminal and --yes was not given: this
// function cannot tell a refusal from a "no".
std::expected<bool, Error> confirm_default_no(std::string_view prompt);

// Ends the process at once with `status` after flushing standard output and error, for a
// command that must stop with a status of its own and no "Error:" line. Only for the command
// line's own task: nothing else may be left half written.
[[noreturn]] void exit_process(int status);

}  // namespace tovrel
