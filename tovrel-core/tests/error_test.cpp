/*
 * Pins the exact text printed for an error with a chain of causes, and the way wrapping builds
 * that chain. The layout cases compare whole reports, blanks and empty lines included, so a change
 * of one space fails; the wrapping case ends by sending its result through the same report.
 */
#include "tovrel-core/error.hpp"

#include <gtest/gtest.h>

namespace {

using tovrel::Error;

TEST(ErrorReport, CauseLayouts) {
  struct Case {
    Error error;
    const char* report;
  };
  const Case cases[] = {
      {Error("vault is locked"), "Error: vault is locked\n"},
      {Error("cannot read env file /x", {"No such file or directory (os error 2)"}),
       "Error: cannot read env file /x\n"
       "\n"
       "Caused by:\n"
       "    No such file or directory (os error 2)\n"},
      {Error("start-up failed", {"cannot open vault", "Database error: file is not a database"}),
       "Error: start-up failed\n"
       "\n"
       "Caused by:\n"
       "    0: cannot open vault\n"
       "    1: Database error: file is not a database\n"},
      // Continuation lines: four blanks under a single cause, seven under numbered ones;
      // an empty line inside a cause is indented as well.
      {Error("top", {"first line\nsecond line"}),
       "Error: top\n\nCaused by:\n    first line\n    second line\n"},
      {Error("top", {"a\nb\n\nc", "d"}),
       "Error: top\n\nCaused by:\n    0: a\n       b\n       \n       c\n    1: d\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(ErrorReport, NumbersAreRightAlignedInFiveColumns) {
  std::vector<std::string> causes;
  for (int i = 0; i < 12; ++i) {
    std::string cause = "c";
    cause += std::to_string(i);
    causes.push_back(cause);
  }
  // Twelve causes are numbered 0 to 11, so the list crosses from one digit to two: 9 has four
  // blanks before it and 10 has three, which keeps the colons in one column.
  const std::string report = Error("many", causes).report();
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n   11: c11\n"), std::string::npos) << report;
}

TEST(ErrorContext, WrapsMessageAndCausesInOrder) {
  const Error inner("Database error: disk I/O error", {"os error 5"});
  // Each call moves the current message to the front of the causes and puts the new text in its
  // place, so the last call supplies the message and the oldest cause stays last.
  const Error outer = inner.context("cannot open vault").context("start-up failed");
  EXPECT_EQ(outer.message(), "start-up failed");
  EXPECT_EQ(outer.causes(),
            (std::vector<std::string>{"cannot open vault", "Database error: disk I/O error", "os error 5"}));
  // The original is unchanged.
  EXPECT_EQ(inner.causes(), std::vector<std::string>{"os error 5"});
  EXPECT_EQ(Error("leaf").context("wrapped").report(), "Error: wrapped\n\nCaused by:\n    leaf\n");
}

}  // namespace
