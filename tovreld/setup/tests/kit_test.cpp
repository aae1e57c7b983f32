// The set-up kit: JSON files written whole and atomically with their mode kept, PATH look-up,
// starting programs without a shell, and the answer rules of the confirmations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "setup/json_file.hpp"
#include "setup/programs.hpp"
#include "setup/terminal.hpp"
#include "support/temp_env.hpp"

namespace tovrel {
namespace {

using testing::file_mode;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Tries the set-up helpers against the real system: files in a temporary directory, a changed
// PATH, child processes and redirected standard streams. Failures come back as error values, which
// the tests compare with std::errc or by message. Several tests change state that belongs to the
// whole process, such as the umask, the working directory, the action for SIGPIPE or descriptors 0
// and 1, and set it back by hand afterwards. They therefore must not run side by side in one
// process.
TEST(JsonFile, SortedKeysTwoSpacesNoFinalLineFeed) {
  auto doc = read_json_document(R"({"b": {"y": [], "x": {}}, "a": [1, 2.0, "é"], "b2": null, "b": true})");
  ASSERT_TRUE(doc.has_value()) << doc.error();  // a member given twice keeps its last value
  // The later "b" replaces the object with true, 2.0 keeps its fraction, and é is written as
  // itself rather than as an escape.
  EXPECT_EQ(json_file_text(*doc), "{\n  \"a\": [\n    1,\n    2.0,\n    \"é\"\n  ],\n  \"b\": true,\n  \"b2\": null\n}");
  auto bad = read_json_document("{\"secret\": ");
  ASSERT_FALSE(bad.has_value());
  // The message gives the position but none of the document's own text, since a settings file can
  // hold keys that do not belong on a screen.
  EXPECT_EQ(bad.error().find("secret"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();
}

TEST(JsonFile, ReplacesThroughALinkAndKeepsTheMode) {
  TempDir dir;
  const auto target = dir / "real.json";
  const auto link = dir / "link.json";
  write_text(target, "{}");
  ::chmod(target.c_str(), 0640);
  std::filesystem::create_symlink(target, link);

  // Renaming a new file over the link's own path would turn the link into a regular file, so the
  // write has to reach the link's target.
  ASSERT_TRUE(write_json_file(link, nlohmann::json{{"k", 1}}).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_text(target), "{\n  \"k\": 1\n}");
  EXPECT_EQ(file_mode(target), 0640u);

  // A new file takes the mode asked for (after the umask), and no temporary file stays behind.
  const mode_t old_mask = ::umask(022);
  // With umask 022, 0600 stays 0600 and 0666 becomes 0644.
  ASSERT_TRUE(write_setup_file(dir / "new", "x", 0600).has_value());
  ASSERT_TRUE(write_setup_file(dir / "wide", "x", 0666).has_value());
  ::umask(old_mask);
  EXPECT_EQ(file_mode(dir / "new"), 0600u);
  EXPECT_EQ(file_mode(dir / "wide"), 0644u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The four are real.json, link.json, new and wide; a forgotten temporary file would be a fifth.
  EXPECT_EQ(entries, 4u);

  // The missing parent directory is not created; the caller gets the system's error.
  auto failed = write_setup_file(dir / "missing-dir" / "f", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
}

TEST(FindProgramOnPath, RegularFilesOfExactlyThatName) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b/claude");  // a directory does not count
  std::filesystem::create_directories(dir / "c");
  std::filesystem::create_directories(dir / "d");
  // In the first directory on PATH, so a look-up that accepted an extension would stop here.
  write_text(dir / "a/claude.cmd", "");
  write_text(dir / "c/claude", "");
  write_text(dir / "d/claude", "");
  std::filesystem::create_symlink(dir / "c/claude", dir / "a/linked");
  std::filesystem::create_symlink(dir / "nowhere", dir / "a/dangling");

  const std::string path = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
                           (dir / "d").string();
  ScopedEnv env("PATH", path);
  // Directory a has only claude.cmd and b only a directory of that name; c comes before d, so its
  // file wins.
  EXPECT_EQ(find_program_on_path("claude"), dir / "c/claude");
  // A link to a regular file counts and is returned under the link's own path, not its target's.
  EXPECT_EQ(find_program_on_path("linked"), dir / "a/linked");
  EXPECT_FALSE(find_program_on_path("dangling").has_value());
  EXPECT_FALSE(find_program_on_path("claud").has_value());
  {
    // An empty entry is the working directory: the bare name.
    ScopedEnv empty_entry("PATH", "/nonexistent::/also-not");
    // The bare name is only found if the working directory holds the file, so the test moves to c
    // for this one look-up.
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir / "c");
    EXPECT_EQ(find_program_on_path("claude"), std::filesystem::path("claude"));
    std::filesystem::current_path(old_cwd);
  }
  // With PATH unset nothing is found; no default list of directories steps in.
  ScopedEnv unset("PATH", std::nullopt);
  EXPECT_FALSE(find_on_path("claude"));
}

TEST(RunCaptured, ArgumentsReachTheProgramUntouched) {
  // printf uses its format again for each further argument, so six arguments give six fields and
  // the empty last one shows as the second bar at the end. A shell would have expanded $HOME, run
  // `id` and cut at the semicolon.
  const std::vector<std::string> args = {"%s|", "a b", "$HOME", "`id`", "x;y", "'q'", ""};
  auto run = run_captured("/usr/bin/printf", args);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->out, "a b|$HOME|`id`|x;y|'q'||");
  EXPECT_TRUE(run->exit.success());

  // A program that starts and then fails is still a successful run: the code and the error output
  // are in the result. Only a program that cannot be started gives an error, as the next call
  // shows.
  auto failed = run_captured("/bin/sh", std::vector<std::string>{"-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit.code, 3);
  EXPECT_EQ(failed->err, "oops\n");

  auto missing = run_captured("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(RunCaptured, TheChildGetsDefaultSignalsAndAnEmptyInput) {
  // This process ignores SIGPIPE (as the program does); an ignored signal survives exec, so the
  // child must be given the default back.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // /proc/self is resolved by cat, so this is the child's signal state and not the test's.
  auto status = run_captured("/bin/cat", std::vector<std::string>{"/proc/self/status"});
  // Without arguments cat copies its input until the end, so it would wait here if it inherited an
  // open terminal.
  auto input = run_captured("/bin/cat", {});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(status.has_value());
  const auto at = status->out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << status->out;
  // The label and its tab take 8 characters, then come 16 hex digits. Signal n is bit n - 1, so
  // SIGPIPE, number 13, is bit 12 or 0x1000.
  const unsigned long ignored = std::stoul(status->out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0ul) << status->out.substr(at, 30);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->out, "");
  EXPECT_TRUE(input->exit.success());
}

TEST(SelfExecutablePath, IsTheRunningTestProgram) {
  auto self = self_executable_path();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->is_absolute());
  // Compares the files themselves, not the spelling of the two paths.
  EXPECT_TRUE(std::filesystem::equivalent(*self, "/proc/self/exe"));
}

TEST(AnswerIsYes, DefaultsAndWords) {
  struct Case {
    std::optional<std::string> answer;
    bool default_yes;
    bool expected;
  };
  // No value means the input ended; like an empty answer it takes the default. Otherwise blanks
  // and a carriage return are trimmed, case is ignored, and anything but y or yes is a no, even
  // "ok" where the default is yes.
  const Case cases[] = {
      {std::nullopt, true, true}, {"", true, true},      {"Yes ", true, true},  {" Y\r", true, true},
      {"ok", true, false},        {"n", true, false},    {std::nullopt, false, false},
      {"", false, false},         {"YES", false, true},  {"yes please", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_is_yes(c.answer, c.default_yes), c.expected) << c.answer.value_or("<end>") << c.default_yes;
  }
}

TEST(PromptAnswer, AQuestionThatCannotBeShownIsNotAnswered) {
  // Standard output on a full device, standard input with an answer that must stay unread.
  std::cout.flush();
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_in = ::dup(STDIN_FILENO);
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  // Ten bytes fit in the pipe without a reader. The write end is closed next, so a later read
  // meets the end instead of blocking.
  ASSERT_EQ(::write(answers[1], "an answer\n", 10), 10);
  ::close(answers[1]);
  // On Linux each write to /dev/full fails for lack of space, which makes the question impossible
  // to show.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ::dup2(full, STDOUT_FILENO);
  ::dup2(answers[0], STDIN_FILENO);
  // Both prompts run while the streams are redirected; their results are checked only after the
  // restore, because googletest also reports on standard output.
  const auto plain = prompt_answer("Where should your vault live?\n> ");
  const auto secret = prompt_secret_answer("Passphrase:\n> ");
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_in, STDIN_FILENO);
  for (int fd : {saved_out, saved_in, full}) ::close(fd);
  // A failed stream refuses further output until its state is cleared, and stdio keeps an error
  // flag of its own.
  std::cout.clear();
  std::clearerr(stdout);

  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "writing standard output failed");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "writing standard output failed");
  char left[16] = {};
  // All ten bytes are still in the pipe, so neither prompt read any of the answer.
  EXPECT_EQ(::read(answers[0], left, sizeof left), 10);
  ::close(answers[0]);
}

}  // namespace
}  // namespace tovrel
