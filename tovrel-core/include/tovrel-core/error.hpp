#pragma once
// The error value of start-up and command code (a message and a chain of causes), and the one
// way code that returns std::expected passes a failure up.
#include <string>
#include <utility>
#include <vector>

// In a function that returns std::expected<T, E>: evaluates `expr` (a std::expected with the
// same error type E) and returns its error when it holds one.
#define TOVREL_TRY(expr)                                      \
  do {                                                        \
    if (auto try_result_ = (expr); !try_result_) {            \
      return std::unexpected(std::move(try_result_).error()); \
    }                                                         \
  } while (false)

namespace tovrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // A new error whose message is `context` and whose causes are this error's message
  // followed by this error's causes.
  Error context(std::string context) const;

  // What main writes to standard error: "Error: <message>", then, when there are causes,
  // a blank line, "Caused by:" and the causes (one: indented four blanks; several:
  // numbered from 0, the number right-aligned in five columns then ": "; continuation
  // lines indented four or seven blanks), ending with a line end.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace tovrel
